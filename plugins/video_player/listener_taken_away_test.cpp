// A player whose listener was taken away after it began listening: what happens meanwhile reaches
// no one and raises nothing, and news after a new listener is set reach that one alone.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using ListenerTakenAway = VideoFixture;

std::string regions(std::vector<std::pair<int64_t, int64_t>> pairs) {
  List list;
  for (const auto& [start, length] : pairs) list.push_back(Value::list({start, length}));
  return "bufferingUpdate " + Value(list).description();
}

TEST_F(ListenerTakenAway, TracksThatSettleWithoutAListenerReportNothing) {
  struct Case {
    const char* name;
    bool takenAway;
    std::vector<std::string> reports;
  };
  for (const auto& c : std::vector<Case>{
           {"kept", false, {"initialized 10000 1920x1080"}},
           {"taken away", true, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto player = makePlayer();
    auto item = player->player()->currentItem();
    // The item is ready while the track step still runs: the listener hears nothing yet.
    while (item->status() != media::AVPlayerItemStatus::ReadyToPlay &&
           env.scheduler().runAtMost(1) == 1) {
    }
    ASSERT_EQ(item->status(), media::AVPlayerItemStatus::ReadyToPlay);
    auto listener = std::make_shared<RecordingListener>();
    player->setEventListener(listener);
    ASSERT_TRUE(listener->reports.empty());
    if (c.takenAway) player->setEventListener(nullptr);
    // A queued block that raises is only written to the error output, so that is read too.
    ::testing::internal::CaptureStderr();
    env.drain();
    const std::string raised = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(raised.find("raised"), std::string::npos) << raised;
    EXPECT_EQ(listener->reports, c.reports);
    EXPECT_EQ(player->isInitialized(), !c.takenAway);
    FVPError ignored;
    player->disposeWithError(ignored);
    env.drain();
  }
}

TEST_F(ListenerTakenAway, BufferingNewsReachOnlyTheListenerSetAtTheTime) {
  enum class Then { Kept, TakenAway, Replaced };
  struct Case {
    const char* name;
    Then then;
    std::vector<std::string> first;   // what the first listener hears after it was initialized
    std::vector<std::string> second;  // what a listener set after the first news hears
  };
  const auto three = regions({{0, 3000}});
  const auto ten = regions({{0, 10000}});
  for (const auto& c : std::vector<Case>{
           {"kept", Then::Kept, {three, "bufferingStart", ten, "bufferingEnd"}, {}},
           {"taken away", Then::TakenAway, {}, {}},
           {"taken away, then another set", Then::Replaced, {}, {ten, "bufferingEnd"}},
       }) {
    SCOPED_TRACE(c.name);
    auto player = makePlayer();
    env.drain();
    auto first = std::make_shared<RecordingListener>();
    player->setEventListener(first);
    ASSERT_EQ(first->reports, std::vector<std::string>{"initialized 10000 1920x1080"});
    first->reports.clear();
    if (c.then != Then::Kept) player->setEventListener(nullptr);
    // Loaded ranges change and playback falls behind.
    backend->setBuffering(kClip, false,
                          {media::CMTimeRangeMake(media::kCMTimeZero, media::CMTimeMake(3, 1))});
    env.drain();
    auto second = std::make_shared<RecordingListener>();
    if (c.then == Then::Replaced) player->setEventListener(second);
    backend->setBuffering(kClip, true,
                          {media::CMTimeRangeMake(media::kCMTimeZero, media::CMTimeMake(10, 1))});
    env.drain();
    EXPECT_EQ(first->reports, c.first);
    EXPECT_EQ(second->reports, c.second);
    FVPError ignored;
    player->disposeWithError(ignored);
    env.drain();
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
