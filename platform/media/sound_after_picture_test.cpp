// A clip whose sound runs on after its last picture: a seek into that stretch stays where it was
// asked to land and shows the last picture, found by stepping back a frame at a time.
#include <gtest/gtest.h>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class SoundAfterPicture : public testing::GstMediaFixture {};

TEST_F(SoundAfterPicture, ASeekPastTheLastPictureShowsItAndStaysWhereItLanded) {
  // A second of pictures, 0 to 24; the last is at 0.96 s.
  struct Case {
    const char* name;
    int audioFrames;
    double to;
  };
  for (const auto& c :
       std::vector<Case>{{"a frame past it", 30, 1.0}, {"most of a second past it", 50, 1.9}}) {
    SCOPED_TRACE(c.name);
    ClipPlan plan;
    plan.frames = 25;
    plan.audioLanguages = {""};
    plan.audioFrames = c.audioFrames;
    std::string error;
    ASSERT_TRUE(makeClip(path("sound_runs_on.mp4"), plan, &error)) << error;
    auto player = open(fileUrl("sound_runs_on.mp4"));
    ASSERT_TRUE(waitReady(player));
    ASSERT_TRUE(waitSeek(player, c.to));
    EXPECT_EQ(shownNumber(player), 24);
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), c.to, 0.001);
    player->replaceCurrentItemWithPlayerItem(nullptr);
  }
}

}  // namespace
}  // namespace platform::media
