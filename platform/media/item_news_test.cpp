// What an item announces from its pipeline's reports: loading news only when the loaded ranges
// change, and the end only for an item that has not failed; and how an ended item answers seeks.
#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "platform/media/media.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

// Drives an AVPlayerItem and its AVPlayer over a scripted FakeMediaBackend, so each report arrives
// when a test chooses. A test stages a report through the backend or moves the scheduler's clock,
// then drains the environment, and only then looks at what observers and notifications recorded.
// The backend is scoped before the item and player are made. Each case builds its own environment
// and backend, so nothing carries over; the URL is the key that ties the clip, the item and the
// staged reports together.
constexpr const char* kUrl = "file:///clips/treasure_room.mp4";

class Seen : public KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string& key, KeyValueObservable&, void*) override {
    keys.push_back(key);
  }
  std::vector<std::string> keys;
};

// Members are destroyed in reverse order, so the player and item go first, while the scoped
// backend and the environment still stand.
struct Playing {
  testkit::ScopedEnv env;
  std::shared_ptr<FakeMediaBackend> backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped{backend};
  std::shared_ptr<AVPlayerItem> item;
  std::shared_ptr<AVPlayer> player;

  // The clip lasts 2000/1000 = 2 seconds; the drain delivers the queued loading work, so tests
  // start from an item that has settled.
  Playing() {
    FakeMedia clip;
    clip.info.duration = CMTimeMake(2000, 1000);
    backend->add(kUrl, clip);
    item = AVPlayerItem::playerItemWithAsset(AVURLAsset::URLAssetWithURL(*URL::parse(kUrl)));
    player = AVPlayer::playerWithPlayerItem(item);
    env.drain();
  }
};

// Both arguments are milliseconds: range(1000, 250) starts at 1 s and ends at 1.25 s.
CMTimeRange range(int64_t startMs, int64_t lengthMs) {
  return CMTimeRange{CMTimeMake(startMs, 1000), CMTimeMake(lengthMs, 1000)};
}

TEST(ItemNews, LoadedRangesAreAnnouncedOnlyWhenTheyChange) {
  struct Case {
    const char* name;
    std::vector<CMTimeRange> next;
    bool announced;
  };
  const std::vector<CMTimeRange> first = {range(0, 500), range(1000, 250)};
  // The second case equals the first ranges by value though its fields differ: 45000/90000 is
  // 500/1000 and 1/4 is 250/1000. A field-by-field comparison would announce it wrongly.
  for (const auto& c : std::vector<Case>{
           {"the same ranges", first, false},
           {"the same ranges in other time scales",
            {CMTimeRange{CMTimeMake(0, 90000), CMTimeMake(45000, 90000)},
             CMTimeRange{CMTimeMake(1, 1), CMTimeMake(1, 4)}},
            false},
           {"a later start", {range(0, 500), range(1100, 250)}, true},
           {"a longer range", {range(0, 500), range(1000, 300)}, true},
           {"one range fewer", {range(0, 500)}, true},
           {"none", {}, true},
       }) {
    SCOPED_TRACE(c.name);
    Playing p;
    ASSERT_EQ(p.item->status(), AVPlayerItemStatus::ReadyToPlay);
    // This first report is drained before the observer is added, so its own announcement is not
    // counted below.
    p.backend->setBuffering(kUrl, true, first);
    p.env.drain();
    auto seen = std::make_shared<Seen>();
    p.item->addObserver(seen, "loadedTimeRanges", nullptr);
    // The buffering flag stays true, leaving the ranges as the only difference between the two
    // reports.
    p.backend->setBuffering(kUrl, true, c.next);
    p.env.drain();
    EXPECT_EQ(seen->keys.size(), c.announced ? 1u : 0u);
    // Asserted rather than expected, because the loop below indexes the wanted ranges by the
    // item's count.
    ASSERT_EQ(p.item->loadedTimeRanges().size(), (c.announced ? c.next : first).size());
    for (size_t i = 0; i < p.item->loadedTimeRanges().size(); ++i) {
      const auto& want = (c.announced ? c.next : first)[i];
      EXPECT_EQ(CMTimeCompare(p.item->loadedTimeRanges()[i].start, want.start), 0) << i;
      EXPECT_EQ(CMTimeCompare(p.item->loadedTimeRanges()[i].duration, want.duration), 0) << i;
    }
    p.item->removeObserver(seen.get(), "loadedTimeRanges");
  }
}

TEST(ItemNews, OnlyAnItemThatHasNotFailedAnnouncesItsEnd) {
  for (bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst ? "failed while playing" : "played through");
    Playing p;
    // Declared before the token, so the counter outlives the handler that captures it by
    // reference.
    int ended = 0;
    auto token = p.env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification, p.item,
                                                   nullptr, [&](const Notification&) { ++ended; });
    p.player->play();
    if (failFirst) {
      p.backend->failPlayback(kUrl, Error(kMediaErrorDomain, kMediaErrorInternal, "lost"));
      // The failure has to reach the item before the clock passes the clip's end, or the end could
      // be announced first.
      p.env.drain();
      ASSERT_EQ(p.item->status(), AVPlayerItemStatus::Failed);
    }
    // Three seconds carry the 2-second clip past its end.
    p.env.scheduler().advance(3);
    p.env.drain();
    EXPECT_EQ(ended, failFirst ? 0 : 1);
    // A failure leaves the rate at 1, so a rate of 0 shows that the end was handled.
    EXPECT_EQ(p.player->rate(), failFirst ? 1.0f : 0.0f) << "the end pauses the player";
  }
}

TEST(ItemNews, AnEndedItemThatLetGoOfItsPlayerEndsItsSeeksUnfinished) {
  Playing p;
  int ended = 0;
  auto token = p.env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification, p.item,
                                                 nullptr, [&](const Notification&) { ++ended; });
  p.player->play();
  p.env.scheduler().advance(3);
  p.env.drain();
  ASSERT_EQ(ended, 1);
  // From here the item has no player to carry out a seek, yet each handler must still be answered.
  p.player->replaceCurrentItemWithPlayerItem(nullptr);
  std::vector<bool> finished;
  // One target is the clip's end and one its start; both answer false, and seeking to the end does
  // not announce it a second time.
  for (double seconds : {2.0, 0.0}) {
    p.item->seekToTime(CMTimeMakeWithSeconds(seconds, 1000),
                       [&](bool done) { finished.push_back(done); });
  }
  EXPECT_TRUE(finished.empty()) << "never from inside the call";
  p.env.drain();
  EXPECT_EQ(finished, (std::vector<bool>{false, false}));
  EXPECT_EQ(ended, 1);
}

// A short clip can play to its end before its asset is examined: the end waits for the item to
// be ready, and is never announced for one that fails or was moved from its end meanwhile.
TEST(ItemNews, AnEndThatComesBeforeTheItemIsReadyIsAnnouncedAfterIt) {
  enum class Then { Loads, Fails, SoughtBackThenLoads };
  struct Case {
    const char* name;
    Then then;
    std::vector<std::string> news;
  };
  for (const auto& c : std::vector<Case>{
           {"the asset loads", Then::Loads, {"ready", "end"}},
           {"the asset fails", Then::Fails, {"failed"}},
           {"sought back first", Then::SoughtBackThenLoads, {"ready"}},
       }) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    FakeMedia clip;
    clip.info.duration = CMTimeMake(1000, 1000);
    // Holds back the asset's answer until releaseInfo, so the 1-second clip can run out while the
    // status is still Unknown.
    clip.holdInfo = true;
    if (c.then == Then::Fails)
      clip.loadError = Error(kMediaErrorDomain, kMediaErrorCannotDecode, "No index in the file");
    backend->add(kUrl, clip);
    auto item = AVPlayerItem::playerItemWithAsset(AVURLAsset::URLAssetWithURL(*URL::parse(kUrl)));
    std::vector<std::string> news;
    // Writes into the same list as the end handler, which makes the order of the two kinds of news
    // checkable. Any status other than ReadyToPlay is recorded as "failed".
    class Status : public KeyValueObserver {
     public:
      explicit Status(std::vector<std::string>& news) : news_(news) {}
      void observeValueForKeyPath(const std::string&, KeyValueObservable& o, void*) override {
        // The cast holds because this observer is added only to an AVPlayerItem.
        auto& item = static_cast<AVPlayerItem&>(o);
        news_.push_back(item.status() == AVPlayerItemStatus::ReadyToPlay ? "ready" : "failed");
      }

     private:
      std::vector<std::string>& news_;
    };
    auto status = std::make_shared<Status>(news);
    item->addObserver(status, "status", nullptr);
    auto token = env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification, item,
                                                 nullptr,
                                                 [&](const Notification&) { news.push_back("end"); });
    auto player = AVPlayer::playerWithPlayerItem(item);
    player->play();
    env.drain();
    env.scheduler().advance(2);
    env.drain();
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Unknown);
    EXPECT_EQ(news, std::vector<std::string>{}) << "nothing before the item is ready";
    if (c.then == Then::SoughtBackThenLoads) {
      // Leaving the end cancels the announcement that was waiting, so the release below yields
      // "ready" alone.
      item->seekToTime(kCMTimeZero, nullptr);
      env.drain();
    }
    backend->releaseInfo(kUrl);
    env.drain();
    EXPECT_EQ(news, c.news);
    item->removeObserver(status.get(), "status");
  }
}

}  // namespace
}  // namespace platform::media
