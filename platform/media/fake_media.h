// A scripted media backend for tests: resources are described up front, time follows the
// environment's clock (a fake one in tests), frames are small buffers numbered by their
// position, and every request a pipeline gets is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/media.h"

namespace platform::media {

struct FakeMedia {
  MediaInfo info;
  double frameRate = 30;
  // The pixel size of the frames handed out, before any turn.
  CGSize frameSize{16, 9};
  std::optional<Error> loadError;  // the asset's load fails with it
  std::optional<Error> playError;  // the pipeline fails with it instead of becoming ready
  bool holdInfo = false;           // the asset's load waits for releaseInfo
  bool holdPipeline = false;       // the pipeline waits for releasePipeline
};

// The frame number a fake frame carries in its first two bytes.
int64_t fakeFrameNumber(const flutter::PixelBuffer& buffer);

class FakeMediaBackend : public MediaBackend,
                         public std::enable_shared_from_this<FakeMediaBackend> {
 public:
  struct Seek {
    CMTime target;
    CMTime toleranceBefore;
    CMTime toleranceAfter;
  };
  struct PipelineRecord {
    MediaRequest request;
    double rate = 0;
    float volume = 1;
    double peakBitRate = 0;
    size_t audioOption = 0;
    CGAffineTransform transform = CGAffineTransformIdentity;
    std::vector<Seek> seeks;
    bool ready = false;
    bool stopped = false;
    size_t framesMade = 0;
  };

  void add(const std::string& url, FakeMedia media);
  // Lets held loads and pipelines of `url` go on.
  void releaseInfo(const std::string& url);
  void releasePipeline(const std::string& url);
  // Reports to the live pipelines of `url`.
  void failPlayback(const std::string& url, const Error& error);
  void setBuffering(const std::string& url, bool likelyToKeepUp, std::vector<CMTimeRange> loaded);

  std::vector<MediaRequest> infoRequests() const;
  // The addresses of the held loads that were cancelled, in order.
  std::vector<std::string> cancelledLoads() const;
  // Every pipeline made, oldest first.
  std::vector<PipelineRecord> pipelines() const;
  size_t livePipelines() const;

  LoadCancel loadInfo(const MediaRequest& request,
                      std::function<void(Result<MediaInfo>)> done) override;
  std::shared_ptr<Pipeline> makePipeline(const MediaRequest& request,
                                         std::weak_ptr<PipelineListener> listener) override;

  class FakePipeline;

 private:
  std::optional<FakeMedia> find(const std::string& url) const;

  mutable std::mutex mutex_;
  std::map<std::string, FakeMedia> media_;
  std::vector<MediaRequest> infoRequests_;
  struct HeldLoad {
    uint64_t id;
    std::string url;
    std::function<void()> finish;
  };
  std::vector<HeldLoad> heldInfo_;
  uint64_t nextLoad_ = 0;
  std::vector<std::string> cancelledLoads_;
  std::vector<std::shared_ptr<FakePipeline>> pipelines_;
};

// Makes no pipeline, as where no media framework can start: each pipeline asked for fails at
// once with `error`; loads answer `info`, or fail with `error` when `failLoads`.
class RefusingMediaBackend : public MediaBackend {
 public:
  LoadCancel loadInfo(const MediaRequest&, std::function<void(Result<MediaInfo>)> done) override {
    if (failLoads) {
      done(error);
    } else {
      done(info);
    }
    return {};
  }
  std::shared_ptr<Pipeline> makePipeline(const MediaRequest&,
                                         std::weak_ptr<PipelineListener> listener) override {
    ++asked;
    if (auto l = listener.lock()) l->pipelineFailed(error);
    return nullptr;
  }

  Error error{kMediaErrorDomain, kMediaErrorNoBackend, "No pipeline for this clip"};
  MediaInfo info;
  bool failLoads = true;
  int asked = 0;
};

}  // namespace platform::media
