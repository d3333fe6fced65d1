// The end of an item is announced only when its media was decoded to its end. Sound that its
// decoder gives up on part way, or a file cut short of the length its header declares, fails
// as incomplete and stays where playback stopped; the same files whole play to their end.
#include <gtest/gtest.h>

#include <functional>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class PlayedWhole : public testing::GstMediaFixture {};

TEST_F(PlayedWhole, OnlyMediaDecodedToItsEndIsPlayedToTheEnd) {
  struct Case {
    const char* name;
    ClipFormat format;
    std::vector<std::string> elements;
    // Damage done to the whole file; none leaves it whole.
    std::function<bool(const std::filesystem::path&)> damage;
  };
  const std::vector<std::string> flac = {"flacenc", "flacparse", "flacdec"};
  const std::vector<std::string> mp3 = {"lamemp3enc", "xingmux", "mpegaudioparse"};
  const auto cut = [](double fraction) {
    return [fraction](const std::filesystem::path& p) { return cutFile(p, fraction); };
  };
  const std::vector<Case> cases = {
      {"whole.flac", ClipFormat::Flac, flac, nullptr},
      {"flipped.flac", ClipFormat::Flac, flac,
       [](const std::filesystem::path& p) { return flipBits(p, 20, 7); }},
      {"whole.mp3", ClipFormat::Mp3, mp3, nullptr},
      // The parser trusts the length its header gives only while the file is near it; below
      // that it guesses a shorter duration from the bytes there are.
      {"cut_10.mp3", ClipFormat::Mp3, mp3, cut(0.1)},
      {"cut_50.mp3", ClipFormat::Mp3, mp3, cut(0.5)},
      {"cut_80.mp3", ClipFormat::Mp3, mp3, cut(0.8)},
      {"cut_90.mp3", ClipFormat::Mp3, mp3, cut(0.9)},
  };
  ClipPlan plan;
  plan.frames = 75;  // three seconds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!gstHasElements(c.elements)) {
      std::cerr << "skipped " << c.name << ": an element is missing\n";
      continue;
    }
    std::string error;
    ASSERT_TRUE(makeClipAs(path(c.name), plan, c.format, &error)) << error;
    if (c.damage) {
      ASSERT_TRUE(c.damage(path(c.name)));
    }
    auto player = open(fileUrl(c.name));
    auto item = player->currentItem();
    ASSERT_TRUE(waitReady(player));
    const int ended = playToTheEnd(player);
    const double duration = CMTimeGetSeconds(item->duration());
    const double at = CMTimeGetSeconds(player->currentTime());
    if (!c.damage) {
      EXPECT_EQ(ended, 1);
      EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
      EXPECT_NEAR(duration, 3.0, 0.1);
      EXPECT_NEAR(at, duration, 0.05);
      continue;
    }
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->description, "The media is incomplete");
    // Where the sound stopped, never the end it did not reach.
    EXPECT_LT(at, 2.9) << "of " << duration;
  }
}

}  // namespace
}  // namespace platform::media
