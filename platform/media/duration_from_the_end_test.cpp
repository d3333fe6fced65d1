// Media that declares no duration (a fragmented MP4 without its length, Matroska as written to
// a pipe) shows only the length of its first part when it is ready. As it plays on, its
// duration grows ahead of the position, and at its end it is the media's true length: the
// position never runs past the duration and never snaps back to it.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class DurationFromTheEnd : public testing::GstMediaFixture {};

TEST_F(DurationFromTheEnd, MediaWithoutADeclaredDurationEndsWithItsTrueOne) {
  struct Case {
    const char* name;
    ClipFormat format;
    std::vector<std::string> elements;
  };
  ClipPlan plan;
  plan.frames = 77;  // 3.08 seconds
  plan.audioLanguages = {""};
  for (const auto& c : std::vector<Case>{
           {"fragmented_without_length.mp4",
            ClipFormat::FragmentedMp4WithoutLength,
            {"mp4mux", "qtdemux"}},
           {"stream.mkv", ClipFormat::MatroskaStream, {"matroskamux", "matroskademux"}},
           // Declared: the duration is right from the start.
           {"fragmented.mp4", ClipFormat::FragmentedMp4, {"mp4mux", "qtdemux"}},
       }) {
    SCOPED_TRACE(c.name);
    if (!gstHasElements(c.elements)) {
      std::cerr << "skipped " << c.name << ": an element is missing\n";
      continue;
    }
    std::string error;
    ASSERT_TRUE(makeClipAs(path(c.name), plan, c.format, &error)) << error;
    auto player = open(fileUrl(c.name));
    auto item = player->currentItem();
    ASSERT_TRUE(waitReady(player));
    int ended = 0;
    auto token = env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification, item,
                                                 nullptr, [&](const Notification&) { ++ended; });
    player->play();
    // The furthest position seen before the end: playback goes on past the first part.
    double furthest = 0;
    ASSERT_TRUE(waitFor([&] {
      if (ended > 0 || item->status() == AVPlayerItemStatus::Failed) return true;
      furthest = std::max(furthest, CMTimeGetSeconds(player->currentTime()));
      return false;
    }));
    EXPECT_GE(furthest, 2.0);
    env.drain();
    EXPECT_EQ(ended, 1);
    const double duration = CMTimeGetSeconds(item->duration());
    EXPECT_NEAR(duration, 3.08, 0.1);
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(item->asset()->duration()), duration);
    EXPECT_DOUBLE_EQ(CMTimeGetSeconds(player->currentTime()), duration);
    EXPECT_LE(furthest, duration);
  }
}

}  // namespace
}  // namespace platform::media
