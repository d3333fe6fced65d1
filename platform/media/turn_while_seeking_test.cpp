// A turn set on a paused item while a seek is under way, before or after another seek that waits
// for it: the waiting seek lands where it was asked, finished, and its frame shows turned.
#include <gtest/gtest.h>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class TurnWhileSeeking : public testing::GstMediaFixture {};

TEST_F(TurnWhileSeeking, TheWaitingSeekLandsAndItsFrameShowsTurned) {
  // silent.mp4: 320 by 240, frame n at n / 25 s, its number in eight bars across the middle.
  const CGSize size{320, 240};
  struct Case {
    const char* name;
    CGAffineTransform turn;  // moved back into view
    CGSize shown;
    // Where the shown frame has the upright point (x, y).
    std::function<std::pair<double, double>(double, double)> at;
  };
  const std::vector<Case> cases{
      {"a quarter clockwise",
       {0, 1, -1, 0, 240, 0},
       {240, 320},
       [](double x, double y) {
         return std::pair{240 - y, x};
       }},
      {"a quarter counterclockwise",
       {0, -1, 1, 0, 0, 320},
       {240, 320},
       [](double x, double y) {
         return std::pair{y, 320 - x};
       }},
      {"half", {-1, 0, 0, -1, 320, 240}, {320, 240}, [](double x, double y) {
         return std::pair{320 - x, 240 - y};
       }}};
  for (const bool turnBetween : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(turnBetween ? "turned between the seeks" : "turned after them");
      auto player = open(fileUrl("silent.mp4"));
      auto item = player->currentItem();
      ASSERT_TRUE(waitReady(player));
      const auto composition = testing::turning(c.turn, c.shown);
      // The second seek waits while the first one's frame is made; the turn comes meanwhile.
      int firstDone = 0, secondDone = 0;
      bool secondFinished = false;
      player->seekToTime(CMTimeMakeWithSeconds(0.2, 1000), kCMTimeZero, kCMTimeZero,
                         [&](bool) { ++firstDone; });
      if (turnBetween) item->setVideoComposition(composition);
      player->seekToTime(CMTimeMakeWithSeconds(0.4, 1000), kCMTimeZero, kCMTimeZero,
                         [&](bool f) { secondFinished = f, ++secondDone; });
      if (!turnBetween) item->setVideoComposition(composition);
      ASSERT_TRUE(waitFor([&] { return firstDone + secondDone == 2; }));
      EXPECT_TRUE(secondFinished);
      EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 0.4, 0.001);
      PixelBufferRef frame;
      waitFor([&] {
        frame = output->copyPixelBufferForItemTime(player->currentTime());
        return frame && frame->width == c.shown.width && frame->height == c.shown.height;
      });
      ASSERT_TRUE(frame && frame->width == c.shown.width && frame->height == c.shown.height)
          << "no turned frame";
      int number = 0;
      for (int bar = 0; bar < 8; ++bar) {
        const auto [x, y] = c.at((2 * bar + 1) * size.width / 16, size.height / 2);
        const uint8_t* p = frame->pixels.data() + static_cast<size_t>(y) * frame->bytesPerRow +
                           static_cast<size_t>(x) * 4;
        number = (number << 1) | ((p[0] + p[1] + p[2]) / 3 > 128);
      }
      EXPECT_EQ(number, 10);
      player->replaceCurrentItemWithPlayerItem(nullptr);
    }
}

}  // namespace
}  // namespace platform::media
