// Test helpers: players on the GStreamer backend, of the build's clips or files a test writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/media/media_test_support.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::media::testing {

// A whole HTTP/1.1 reply that sends `body` in chunks of 4 KiB, with or without the last, empty
// chunk that says it is whole.
inline std::string chunkedHttpReply(const std::string& body, const std::string& contentType,
                                    bool lastChunk = true) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string piece = body.substr(at, 4096);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  if (lastChunk) out += "0\r\n\r\n";
  return out;
}

// A composition of one layer that `t` turns, shown at `renderSize`.
inline AVMutableVideoComposition turning(const CGAffineTransform& t, CGSize renderSize) {
  AVMutableVideoCompositionLayerInstruction layer;
  layer.setTransform(t, kCMTimeZero);
  AVMutableVideoCompositionInstruction instruction;
  instruction.layerInstructions = {layer};
  AVMutableVideoComposition composition;
  composition.instructions = {instruction};
  composition.renderSize = renderSize;
  return composition;
}

// Keeps an eye on the pipelines it hands out.
class CountingBackend : public MediaBackend {
 public:
  explicit CountingBackend(std::shared_ptr<MediaBackend> inner) : inner_(std::move(inner)) {}
  LoadCancel loadInfo(const MediaRequest& r, std::function<void(Result<MediaInfo>)> done) override {
    // Held: the asset's load never ends, so only the pipeline decides the item.
    if (holdInfo) {
      held.push_back(std::move(done));
      return {};
    }
    return inner_->loadInfo(r, std::move(done));
  }
  std::shared_ptr<Pipeline> makePipeline(const MediaRequest& r,
                                         std::weak_ptr<PipelineListener> l) override {
    auto p = inner_->makePipeline(r, std::move(l));
    made.push_back(p);
    return p;
  }
  size_t alive() const {
    size_t n = 0;
    for (const auto& w : made) n += !w.expired();
    return n;
  }
  std::vector<std::weak_ptr<Pipeline>> made;
  bool holdInfo = false;
  std::vector<std::function<void(Result<MediaInfo>)>> held;

 private:
  std::shared_ptr<MediaBackend> inner_;
};

// Players of the build's clips and of files a test writes, on the real backend.
class GstMediaFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gstHasElements(clipElements())) {
      skipReason() = "GStreamer or one of its elements for the test clips is missing";
      return;
    }
    for (const char* name : {"plain.mp4", "silent.mp4", "rotated.mp4", "two_audio.mp4"}) {
      if (testing::testClip(name).empty()) {
        skipReason() = std::string("The test clip ") + name + " could not be made";
        return;
      }
    }
    dir() = std::make_unique<testkit::TempDir>("razivozev-media");
  }
  static void TearDownTestSuite() { dir().reset(); }
  static std::string& skipReason() {
    static std::string r;
    return r;
  }
  static std::unique_ptr<testkit::TempDir>& dir() {
    static std::unique_ptr<testkit::TempDir> d;
    return d;
  }
  // A file the test writes, or a clip made at build time.
  static std::filesystem::path path(const std::string& name) {
    auto clip = testing::testClip(name);
    return clip.empty() ? dir()->path() / name : clip;
  }
  static std::string fileUrl(const std::string& name) { return "file://" + path(name).string(); }

  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  }

  std::shared_ptr<AVPlayer> open(const std::string& url, const Value& options = {}) {
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(url), options);
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    item->addOutput(output);
    auto player = AVPlayer::playerWithPlayerItem(item);
    return player;
  }
  bool waitFor(const std::function<bool()>& done, double seconds = testkit::kHangSeconds) {
    return testing::waitFor([this] { env.drain(); }, done, seconds);
  }
  bool waitReady(const std::shared_ptr<AVPlayer>& player) {
    return waitFor(
               [&] { return player->currentItem()->status() != AVPlayerItemStatus::Unknown; }) &&
           player->currentItem()->status() == AVPlayerItemStatus::ReadyToPlay;
  }
  bool waitSeek(const std::shared_ptr<AVPlayer>& player, double seconds) {
    bool done = false;
    player->seekToTime(CMTimeMakeWithSeconds(seconds, 1000), kCMTimeZero, kCMTimeZero,
                       [&](bool) { done = true; });
    return waitFor([&] { return done; });
  }
  // Plays the player's item until it ends or fails: the ends it announced meanwhile.
  int playToTheEnd(const std::shared_ptr<AVPlayer>& player) {
    auto item = player->currentItem();
    int ended = 0;
    auto token = env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification, item,
                                                 nullptr, [&](const Notification&) { ++ended; });
    player->play();
    EXPECT_TRUE(waitFor([&] { return ended > 0 || item->status() == AVPlayerItemStatus::Failed; }));
    env.drain();
    return ended;
  }
  // A fresh caches folder for downloads, or a file where it goes so that none can be made.
  void makeCachesFolder(bool blocked) {
    const auto caches = env.roots().caches();
    std::filesystem::remove_all(caches);
    std::filesystem::create_directories(caches.parent_path());
    if (blocked) std::ofstream(caches) << "not a folder";
  }
  // The number the output's frame for the player's current time shows.
  int shownNumber(const std::shared_ptr<AVPlayer>& player) {
    PixelBufferRef frame;
    waitFor([&] {
      frame = output->copyPixelBufferForItemTime(player->currentTime());
      return frame != nullptr;
    });
    return frame ? readFrameNumber(*frame) : -1;
  }

  testkit::ScopedEnv env;
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>(makeGstBackend());
  ScopedBackend scoped{backend};
  std::shared_ptr<AVPlayerItemVideoOutput> output =
      AVPlayerItemVideoOutput::initWithOutputSettings(Value::map());
};

}  // namespace platform::media::testing
