// A pipeline's readiness that reaches an item whose asset has failed meanwhile fails the item
// with the asset's error: it never turns ready, never waits on the failed asset again, and its
// status is announced once.
#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "platform/media/media.h"
#include "testing/manual_scheduler.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

constexpr const char* kUrl = "file:///clips/secret_level.mp4";

class Seen : public KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string& key, KeyValueObservable&, void*) override {
    keys.push_back(key);
  }
  std::vector<std::string> keys;
};

TEST(ReadyAfterAssetFailure, TheItemFailsWithTheAssetsErrorOnceAndWaitsForNothing) {
  const Error broken(kMediaErrorDomain, kMediaErrorCannotDecode, "No index in the file");
  enum class Before {
    Failed,           // the asset's load failed before the item was played
    CancelledFailed,  // the load was cancelled; readiness asked again and that load failed
    CancelledLoaded,  // the same, the second load ending well
  };
  struct Case {
    const char* name;
    Before before;
    AVPlayerItemStatus status;
  };
  for (const auto& c : std::vector<Case>{
           {"failed first", Before::Failed, AVPlayerItemStatus::Failed},
           {"cancelled, then failed", Before::CancelledFailed, AVPlayerItemStatus::Failed},
           {"cancelled, then loaded", Before::CancelledLoaded, AVPlayerItemStatus::ReadyToPlay},
       }) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    FakeMedia clip;
    clip.info.duration = CMTimeMake(4000, 1000);
    clip.loadError = broken;
    clip.holdInfo = c.before != Before::Failed;
    backend->add(kUrl, clip);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(kUrl));
    if (c.before == Before::Failed) {
      asset->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, nullptr);
      env.drain();
      ASSERT_EQ(asset->statusOfValueForKey("tracks", nullptr), AVKeyValueStatus::Failed);
    }
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    auto seen = std::make_shared<Seen>();
    item->addObserver(seen, "status", nullptr);
    // The pipeline is ready at once; its report reaches the item after the asset's news.
    auto player = AVPlayer::playerWithPlayerItem(item);
    env.drain();
    if (c.before != Before::Failed) {
      ASSERT_EQ(item->status(), AVPlayerItemStatus::Unknown) << "readiness waits for the asset";
      asset->cancelLoading();
      if (c.before == Before::CancelledLoaded) {
        FakeMedia whole = clip;
        whole.loadError.reset();
        backend->add(kUrl, whole);
      }
      // The readiness still waiting asks for the load again.
      env.drain();
      ASSERT_EQ(item->status(), AVPlayerItemStatus::Unknown);
      ASSERT_EQ(asset->statusOfValueForKey("tracks", nullptr), AVKeyValueStatus::Loading);
      backend->releaseInfo(kUrl);
    }
    // Bounded: an item that kept waiting on its failed asset would never leave the queue idle.
    env.scheduler().runAtMost(10000);
    EXPECT_EQ(env.scheduler().pending(), 0u);
    EXPECT_EQ(item->status(), c.status);
    EXPECT_EQ(seen->keys, std::vector<std::string>{"status"});
    if (c.status == AVPlayerItemStatus::Failed) {
      ASSERT_TRUE(item->error());
      EXPECT_EQ(item->error()->code, kMediaErrorCannotDecode);
      EXPECT_EQ(item->error()->localizedDescription(), "No index in the file");
      EXPECT_EQ(CMTimeCompare(item->duration(), kCMTimeIndefinite), 0);
    } else {
      EXPECT_FALSE(item->error());
      EXPECT_EQ(CMTimeCompare(item->duration(), CMTimeMake(4, 1)), 0);
    }
    item->removeObserver(seen.get(), "status");
  }
}

}  // namespace
}  // namespace platform::media
