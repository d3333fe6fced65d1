// Where a seek lands and what it shows: before the start is the start; a seek free to land
// anywhere lands on the nearest keyframe (one a second here), a bounded one exactly.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

// Each test opens the same local clip in a new player, seeks it, pumps until the completion
// handler has run, and then checks the handler's flag and the player's time. Two of the tests also
// compare the number of the frame on show, so a right time over a wrong picture still fails.
class SeekLandings : public testing::GstMediaFixture {};

TEST_F(SeekLandings, ASeekLandsWhereItsToleranceAllowsAndShowsThatFrame) {
  struct Case {
    const char* name;
    double target;
    CMTime tolerance;  // before and after
    double lands;
    int frame;
  };
  // At 25 frames a second, 1.3 s falls in frame 32, which runs from 1.28 to 1.32. One frame's
  // tolerance reaches only from 1.26 to 1.34, where there is no keyframe, while an unbounded seek
  // may go back to the one at 1.0, frame 25.
  for (const auto& c : std::vector<Case>{
           {"before the start", -0.5, kCMTimeZero, 0, 0},
           {"anywhere, near a keyframe", 1.3, kCMTimePositiveInfinity, 1.0, 25},
           {"a frame's tolerance", 1.3, CMTimeMake(1, 25), 1.3, 32},
       }) {
    SCOPED_TRACE(c.name);
    auto player = open(fileUrl("silent.mp4"));
    ASSERT_TRUE(waitReady(player));
    // Empty until the handler runs, so a seek that ended unfinished is told apart from one still
    // under way.
    std::optional<bool> finished;
    player->seekToTime(CMTimeMakeWithSeconds(c.target, 1000), c.tolerance, c.tolerance,
                       [&](bool f) { finished = f; });
    ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
    EXPECT_EQ(finished, std::optional<bool>(true));
    // Just over half a frame of 0.04 s: a time told as the start of frame 32, 1.28, still passes
    // for 1.3.
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), c.lands, 0.021);
    EXPECT_EQ(shownNumber(player), c.frame);
  }
}

TEST_F(SeekLandings, OfTwoSeeksAskedWhileLoadingTheFirstEndsUnfinishedAndTheSecondLands) {
  auto player = open(fileUrl("silent.mp4"));
  std::optional<bool> first, second;
  // Nothing waits for readiness first, so both seeks are asked while the item still loads.
  player->seekToTime(CMTimeMake(4, 10), kCMTimeZero, kCMTimeZero, [&](bool f) { first = f; });
  player->seekToTime(CMTimeMake(12, 10), kCMTimeZero, kCMTimeZero, [&](bool f) { second = f; });
  ASSERT_TRUE(waitFor([&] { return first.has_value() && second.has_value(); }));
  EXPECT_EQ(first, std::optional<bool>(false));
  EXPECT_EQ(second, std::optional<bool>(true));
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 1.2, 0.021);
  EXPECT_EQ(shownNumber(player), 30);
}

TEST_F(SeekLandings, TheTimeIsTheTargetsFromTheSeekOn) {
  // Whatever the pipeline is doing when asked, the time it tells is the target's at once, then
  // where the seek lands.
  enum class Before { Paused, Playing, Ended };
  struct Case {
    const char* name;
    Before before;
    double target;
  };
  // The playing case seeks back to 0.1 after passing 0.3, so playback running on cannot be
  // mistaken for the target.
  for (const auto& c : std::vector<Case>{{"paused", Before::Paused, 1.3},
                                         {"playing", Before::Playing, 0.1},
                                         {"at its end", Before::Ended, 0.8}}) {
    SCOPED_TRACE(c.name);
    auto player = open(fileUrl("silent.mp4"));
    ASSERT_TRUE(waitReady(player));
    if (c.before == Before::Playing) {
      player->play();
      ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.3; }));
    } else if (c.before == Before::Ended) {
      ASSERT_EQ(playToTheEnd(player), 1);
    }
    std::optional<bool> finished;
    player->seekToTime(CMTimeMakeWithSeconds(c.target, 1000), kCMTimeZero, kCMTimeZero,
                       [&](bool f) { finished = f; });
    // Checked before anything is pumped, so this is the time told while the seek is pending.
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(player->currentTime()), c.target);
    ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
    EXPECT_EQ(finished, std::optional<bool>(true));
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), c.target, 0.021);
    player->replaceCurrentItemWithPlayerItem(nullptr);
  }
}

}  // namespace
}  // namespace platform::media
