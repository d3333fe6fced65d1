/*
 * Chooses the media backend: the GStreamer one when gstAvailable() allows it, otherwise a fallback
 * whose loads and pipelines fail at once with one shared error.
 */
#include "platform/media/gst_backend.h"
#include "platform/media/media.h"

namespace platform::media {

namespace {

// Used where GStreamer cannot start: every load fails with a readable error.
class NoBackend : public MediaBackend {
 public:
  LoadCancel loadInfo(const MediaRequest&, std::function<void(Result<MediaInfo>)> done) override {
    done(error());
    return {};
  }
  std::shared_ptr<Pipeline> makePipeline(const MediaRequest&,
                                         std::weak_ptr<PipelineListener> listener) override {
    // The listener hears of the failure before the caller receives the null pipeline, still inside
    // this call.
    if (auto l = listener.lock()) l->pipelineFailed(error());
    return nullptr;
  }

 private:
  static Error error() {
    return Error(kMediaErrorDomain, kMediaErrorNoBackend, "No media framework is available");
  }
};

}  // namespace

std::shared_ptr<MediaBackend> makeDefaultBackend() {
  if (gstAvailable()) return makeGstBackend();
  return std::make_shared<NoBackend>();
}

}  // namespace platform::media
