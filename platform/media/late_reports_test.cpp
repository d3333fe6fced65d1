// Answers that arrive after the one who asked has moved on: a load's answer meeting its cancel,
// and pipeline reports or an asset's failure queued before the item let go of its player or was
// freed. Each is dropped: nothing changes, nothing is announced.
#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "platform/media/media.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

constexpr const char* kUrl = "file:///clips/bonus_round.mp4";

FakeMedia threeSeconds() {
  FakeMedia clip;
  clip.info.duration = CMTimeMake(3000, 1000);
  TrackInfo video;
  video.trackID = 1;
  video.mediaType = AVMediaTypeVideo;
  clip.info.tracks = {video};
  return clip;
}

class Seen : public KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string& key, KeyValueObservable&, void*) override {
    keys.push_back(key);
  }
  std::vector<std::string> keys;
};

TEST(LateReports, ALoadAnswerThatMeetsItsCancelIsDropped) {
  struct Case {
    const char* name;
    bool loadAgain;  // a new load is asked for before the old answer arrives
  };
  for (const auto& c : std::vector<Case>{{"cancelled", false}, {"loaded again", true}}) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    FakeMedia clip = threeSeconds();
    clip.holdInfo = true;
    backend->add(kUrl, clip);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(kUrl));
    int answered = 0;
    asset->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [&] { ++answered; });
    // The answer is on its way to the main queue when the cancel comes.
    backend->releaseInfo(kUrl);
    asset->cancelLoading();
    int answeredAgain = 0;
    if (c.loadAgain) {
      asset->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [&] { ++answeredAgain; });
    }
    env.drain();
    EXPECT_EQ(answered, 1) << "the cancel answers the waiting handler once";
    EXPECT_EQ(answeredAgain, 0);
    EXPECT_EQ(asset->statusOfValueForKey("duration", nullptr),
              c.loadAgain ? AVKeyValueStatus::Loading : AVKeyValueStatus::Cancelled);
    EXPECT_TRUE(asset->tracksWithMediaType(AVMediaTypeVideo).empty());
    if (c.loadAgain) {
      // The new load's own answer is taken.
      backend->releaseInfo(kUrl);
      env.drain();
      EXPECT_EQ(answeredAgain, 1);
      EXPECT_EQ(asset->statusOfValueForKey("duration", nullptr), AVKeyValueStatus::Loaded);
      EXPECT_EQ(CMTimeCompare(asset->duration(), CMTimeMake(3, 1)), 0);
      EXPECT_EQ(asset->tracksWithMediaType(AVMediaTypeVideo).size(), 1u);
    }
  }
}

enum class LetGo { Replaced, Freed };

TEST(LateReports, PipelineReportsQueuedBeforeTheItemLetGoChangeNothing) {
  for (LetGo letGo : {LetGo::Replaced, LetGo::Freed}) {
    SCOPED_TRACE(letGo == LetGo::Replaced ? "replaced" : "freed");
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    backend->add(kUrl, threeSeconds());
    auto item = AVPlayerItem::playerItemWithAsset(AVURLAsset::URLAssetWithURL(*URL::parse(kUrl)));
    auto player = AVPlayer::playerWithPlayerItem(item);
    env.drain();
    ASSERT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
    auto seen = std::make_shared<Seen>();
    for (const char* key : {"status", "loadedTimeRanges", "playbackLikelyToKeepUp"}) {
      item->addObserver(seen, key, nullptr);
    }
    std::weak_ptr<AVPlayerItem> weakItem = item;
    // Reports the pipeline sent while still running, queued for the main queue.
    backend->setBuffering(kUrl, false, {CMTimeRange{kCMTimeZero, CMTimeMake(1, 1)}});
    backend->failPlayback(kUrl, Error(kMediaErrorDomain, kMediaErrorInternal, "too late"));
    player->replaceCurrentItemWithPlayerItem(nullptr);
    if (letGo == LetGo::Freed) {
      for (const char* key : {"status", "loadedTimeRanges", "playbackLikelyToKeepUp"}) {
        item->removeObserver(seen.get(), key);
      }
      item.reset();
      ASSERT_TRUE(weakItem.expired());
    }
    env.drain();
    EXPECT_TRUE(seen->keys.empty()) << ::testing::PrintToString(seen->keys);
    EXPECT_EQ(backend->livePipelines(), 0u);
    if (item) {
      EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
      EXPECT_FALSE(item->error());
      EXPECT_TRUE(item->isPlaybackLikelyToKeepUp());
      EXPECT_TRUE(item->loadedTimeRanges().empty());
    }
  }
}

TEST(LateReports, AnAssetFailureArrivingAfterTheItemLetGoFailsNothing) {
  for (LetGo letGo : {LetGo::Replaced, LetGo::Freed}) {
    SCOPED_TRACE(letGo == LetGo::Replaced ? "replaced" : "freed");
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    FakeMedia clip = threeSeconds();
    clip.loadError = Error(kMediaErrorDomain, kMediaErrorCannotDecode, "No index in the file");
    clip.holdInfo = true;
    clip.holdPipeline = true;
    backend->add(kUrl, clip);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(kUrl));
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    auto seen = std::make_shared<Seen>();
    item->addObserver(seen, "status", nullptr);
    auto player = AVPlayer::playerWithPlayerItem(item);
    env.drain();
    player->replaceCurrentItemWithPlayerItem(nullptr);
    std::weak_ptr<AVPlayerItem> weakItem = item;
    if (letGo == LetGo::Freed) {
      item->removeObserver(seen.get(), "status");
      item.reset();
      ASSERT_TRUE(weakItem.expired());
    }
    backend->releaseInfo(kUrl);
    env.drain();
    // The asset knows of its failure; the item that let go of its player is not failed by it.
    EXPECT_EQ(asset->statusOfValueForKey("tracks", nullptr), AVKeyValueStatus::Failed);
    EXPECT_TRUE(seen->keys.empty()) << ::testing::PrintToString(seen->keys);
    if (item) {
      EXPECT_EQ(item->status(), AVPlayerItemStatus::Unknown);
      EXPECT_FALSE(item->error());
      item->removeObserver(seen.get(), "status");
    }
  }
}

}  // namespace
}  // namespace platform::media
