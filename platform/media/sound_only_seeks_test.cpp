// Items with sound and no picture: a seek lands where it was asked, shows no picture, and
// playing goes on from there to the end.
#include <gtest/gtest.h>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class SoundOnlySeeks : public testing::GstMediaFixture {};

TEST_F(SoundOnlySeeks, ASeekLandsWhereAskedWithoutAPictureAndPlayingGoesOnFromThere) {
  // Two seconds of sound.
  ClipPlan plan;
  // Fifty frames at 25 a second make the two seconds that the duration check below expects, though
  // no picture is written for these formats.
  plan.frames = 50;
  plan.audioLanguages = {""};
  int tried = 0;
  for (const auto& format : clipFormats()) {
    if (format.hasVideo) continue;
    SCOPED_TRACE(format.name);
    std::string error;
    // A format that can't be made on this machine is passed over, so the others are still tried.
    if (!makeClipAs(path(format.name), plan, format.format, &error)) {
      std::cerr << "skipped " << format.name << ": " << error << "\n";
      continue;
    }
    ++tried;
    auto player = open(fileUrl(format.name));
    ASSERT_TRUE(waitReady(player));
    auto item = player->currentItem();
    ASSERT_TRUE(item->asset()->tracksWithMediaType(AVMediaTypeVideo).empty());
    // Forward first, then back from 1.2 to 0.6, so the play to the end below starts at 0.6 s.
    for (const double to : {1.2, 0.6}) {
      bool finished = false, done = false;
      player->seekToTime(CMTimeMakeWithSeconds(to, 1000), kCMTimeZero, kCMTimeZero,
                         [&](bool f) { finished = f, done = true; });
      ASSERT_TRUE(waitFor([&] { return done; }));
      EXPECT_TRUE(finished);
      EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), to, 0.03);
      EXPECT_FALSE(output->copyPixelBufferForItemTime(player->currentTime()));
    }
    EXPECT_EQ(playToTheEnd(player), 1);
    EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
    // Playing must stop exactly at the item's own duration, while that duration may be anywhere
    // from 1.9 to 2.1 s.
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), CMTimeGetSeconds(item->duration()), 0.001);
    EXPECT_NEAR(CMTimeGetSeconds(item->duration()), 2.0, 0.1);
    player->replaceCurrentItemWithPlayerItem(nullptr);
  }
  // Without this, a run in which every format was passed over would count as a pass.
  if (tried == 0) GTEST_SKIP() << "no sound-only format can be made here";
}

}  // namespace
}  // namespace platform::media
