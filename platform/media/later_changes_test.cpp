// What a caller sees of settings changed once playback runs, of frames asked for at a time that
// is no number, and of a file with more than one picture track.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class LaterChanges : public testing::GstMediaFixture {};

TEST_F(LaterChanges, ABitRateCapChangedWhilePlayingMovesTheStreamToTheVariantItAllows) {
  if (!gstHasElements({"hlsdemux", "hlssink2", "videoscale", "tsdemux"})) {
    GTEST_SKIP() << "an element for adaptive streams is missing";
  }
  const auto hls = dir()->path() / "later_hls";
  std::filesystem::create_directories(hls);
  std::string error;
  ClipPlan clip;
  clip.frames = 250;
  ASSERT_TRUE(makeHls(hls, clip, {{320, 240, 600000, 600000}, {160, 120, 150000, 150000}}, &error))
      << error;
  const std::string url = "file://" + (hls / "master.m3u8").string();
  struct Case {
    const char* name;
    double first;  // the cap the item starts with; 0 or below: none
    int firstWidth;
    double later;  // the cap set once frames of the first variant are shown
    int laterWidth;
  };
  for (const auto& c : std::vector<Case>{
           {"a cap lifted with 0", 200000, 160, 0, 320},
           {"a cap lifted with a negative rate", 200000, 160, -1, 320},
           {"a cap set on a stream without one", 0, 320, 200000, 160},
       }) {
    SCOPED_TRACE(c.name);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(url));
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    item->setPreferredPeakBitRate(c.first);
    item->addOutput(output);
    auto player = AVPlayer::playerWithPlayerItem(item);
    ASSERT_TRUE(waitReady(player));
    player->play();
    PixelBufferRef frame;
    ASSERT_TRUE(waitFor(
        [&] {
          if (auto f = output->copyPixelBufferForItemTime(player->currentTime())) frame = f;
          return frame && frame->width == c.firstWidth;
        },
        60));
    item->setPreferredPeakBitRate(c.later);
    // The demuxer moves at a later segment of its own choosing; only a hang ends the wait.
    EXPECT_TRUE(waitFor(
        [&] {
          if (auto f = output->copyPixelBufferForItemTime(player->currentTime())) frame = f;
          return frame->width == c.laterWidth;
        },
        60))
        << "still " << frame->width << " wide at " << CMTimeGetSeconds(player->currentTime());
    player->pause();
  }
}

TEST_F(LaterChanges, AFrameAskedForAtATimeThatIsNoNumberIsTheNewestMade) {
  for (const auto& [name, time] : std::vector<std::pair<const char*, CMTime>>{
           {"invalid", kCMTimeInvalid}, {"indefinite", kCMTimeIndefinite}}) {
    SCOPED_TRACE(name);
    auto player = open(fileUrl("plain.mp4"));
    ASSERT_TRUE(waitReady(player));
    // Frame 0 is shown; the frames played after it are made but not asked for.
    ASSERT_EQ(shownNumber(player), 0);
    player->play();
    ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.6; }));
    player->pause();
    const auto newest = output->copyPixelBufferForItemTime(time);
    ASSERT_TRUE(newest);
    const int number = readFrameNumber(*newest);
    EXPECT_GE(number, 10);
    // Nothing newer is left to show at the time playback stands.
    EXPECT_EQ(shownNumber(player), number);
  }
}

// A Matroska file with one picture track per size, in order.
bool makeTracks(const std::filesystem::path& out, const std::vector<CGSize>& sizes) {
  std::string description;
  for (size_t i = 0; i < sizes.size(); ++i) {
    description += "videotestsrc num-buffers=25 ! video/x-raw,width=" +
                   std::to_string(static_cast<int>(sizes[i].width)) +
                   ",height=" + std::to_string(static_cast<int>(sizes[i].height)) +
                   ",framerate=25/1 ! videoconvert ! openh264enc ! h264parse ! mux.video_" +
                   std::to_string(i) + " ";
  }
  description += "matroskamux name=mux ! filesink location=\"" + out.string() + "\"";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return false;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool done = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return done;
}

TEST_F(LaterChanges, OfSeveralPictureTracksTheFirstGivesThePresentationSize) {
  if (!gstHasElements({"matroskamux", "openh264enc", "videotestsrc"})) {
    GTEST_SKIP() << "an element for the file is missing";
  }
  struct Case {
    const char* name;
    std::vector<CGSize> sizes;
  };
  for (const auto& c : std::vector<Case>{
           {"large_first.mkv", {{320, 240}, {160, 120}}},
           {"small_first.mkv", {{160, 120}, {320, 240}}},
           {"three.mkv", {{176, 144}, {320, 240}, {160, 120}}},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(makeTracks(path(c.name), c.sizes));
    auto player = open(fileUrl(c.name));
    ASSERT_TRUE(waitReady(player));
    auto tracks = player->currentItem()->asset()->tracksWithMediaType(AVMediaTypeVideo);
    ASSERT_EQ(tracks.size(), c.sizes.size());
    for (size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i]->naturalSize(), c.sizes[i]);
    EXPECT_EQ(player->currentItem()->presentationSize(), c.sizes[0]);
  }
}

}  // namespace
}  // namespace platform::media
