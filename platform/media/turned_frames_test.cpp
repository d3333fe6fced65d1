// A track's display matrix, read from the file, and the frames shown through a composition that
// undoes it: every turn and mirror lands upright, and a turn changed while paused shows at once.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

// Shows numbered frames through compositions that turn or mirror them, and samples the shown
// pixels to tell whether the picture landed as asked. `through` builds the composition from a
// matrix, `frameSized` waits for a frame of its size, and `read` finds each upright point again by
// the same matrix, so a frame reads right only if the player applied that matrix. A frame's size
// has to be confirmed before it is read, since `read` checks no bounds. Clips run at 25 frames a
// second, so a seek to 0.4 s expects number 10.
class TurnedFrames : public testing::GstMediaFixture {
 protected:
  // A composition showing the track through `t`, moved back into view.
  static AVMutableVideoComposition through(const CGAffineTransform& t, CGSize size) {
    // The box around the four mapped corners gives both the shift and the shown size; the offsets
    // of `t` itself are not used. A quarter clockwise maps (x, y) to (-y, x), so 320 by 240 spans
    // x from -240 to 0 and y from 0 to 320: the shift is (240, 0) and the size 240 by 320.
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (const auto& [x, y] :
         {std::pair{0.0, 0.0}, {size.width, 0.0}, {0.0, size.height}, {size.width, size.height}}) {
      const double tx = t.a * x + t.c * y, ty = t.b * x + t.d * y;
      minX = first ? tx : std::min(minX, tx);
      minY = first ? ty : std::min(minY, ty);
      maxX = first ? tx : std::max(maxX, tx);
      maxY = first ? ty : std::max(maxY, ty);
      first = false;
    }
    AVMutableVideoCompositionLayerInstruction layer;
    layer.setTransform({t.a, t.b, t.c, t.d, -minX, -minY}, kCMTimeZero);
    AVMutableVideoCompositionInstruction instruction;
    instruction.layerInstructions = {layer};
    AVMutableVideoComposition composition;
    composition.instructions = {instruction};
    composition.renderSize = {maxX - minX, maxY - minY};
    return composition;
  }

  // What a shown frame says of the upright frame it came from, read through `t`: the number its
  // bars show, and whether the corner mark sits where `t` puts the top left corner.
  struct Reading {
    // No reading gives -1, as eight bars make 0 to 255, so it marks a frame that never came.
    int number = -1;
    bool markInPlace = false;
  };
  static Reading read(const flutter::PixelBuffer& shown, const CGAffineTransform& t, CGSize size) {
    const auto composition = through(t, size);
    const auto& m = composition.instructions[0].layerInstructions[0].transform;
    // Takes an upright point to its shown pixel. Callers sample inside the picture: a mirrored x
    // of 0 would map to 320, one past the row. Averaging the first three bytes makes their colour
    // order irrelevant, and the fourth is ignored.
    auto bright = [&](double x, double y) {
      const auto sx = static_cast<size_t>(std::floor(m.a * x + m.c * y + m.tx));
      const auto sy = static_cast<size_t>(std::floor(m.b * x + m.d * y + m.ty));
      const uint8_t* p = shown.pixels.data() + sy * shown.bytesPerRow + sx * 4;
      return (p[0] + p[1] + p[2]) / 3 > 128;
    };
    Reading r;
    r.number = 0;
    for (int bar = 0; bar < 8; ++bar) {
      // Bar 0 is the highest bit. At a width of 320 the bar centres are 20, 60 and so on to 300;
      // number 10 is 00001010, so only bars 4 and 6, at 180 and 260, are light.
      r.number = (r.number << 1) | (bright((2 * bar + 1) * size.width / 16, size.height / 2));
    }
    // Bar 0 is dark for frames below 128: only the mark lights its top, never its bottom.
    r.markInPlace = bright(size.width / 16, size.height / 16) &&
                    !bright(size.width / 16, size.height * 15 / 16);
    return r;
  }

  // The next frame shown whose size is `size`.
  PixelBufferRef frameSized(const std::shared_ptr<AVPlayer>& player, CGSize size) {
    PixelBufferRef frame;
    waitFor([&] {
      frame = output->copyPixelBufferForItemTime(player->currentTime());
      return frame && frame->width == size.width && frame->height == size.height;
    });
    // The wait may run out with a frame of another size still in hand, so the size is checked
    // again and null returned. Size alone cannot tell a half turn or a plain mirror from the
    // upright picture.
    return frame && frame->width == size.width && frame->height == size.height ? frame : nullptr;
  }
};

TEST_F(TurnedFrames, EachMatrixIsTheTrackTransformAndItsCompositionShowsTheFrameUpright) {
  const CGSize size{320, 240};
  struct Case {
    const char* name;
    CGAffineTransform matrix;
  };
  for (const auto& c : std::vector<Case>{{"upright", {1, 0, 0, 1, 0, 0}},
                                         {"a quarter clockwise", {0, 1, -1, 0, 0, 0}},
                                         {"half", {-1, 0, 0, -1, 0, 0}},
                                         {"a quarter counterclockwise", {0, -1, 1, 0, 0, 0}},
                                         {"mirrored", {-1, 0, 0, 1, 0, 0}},
                                         {"upside down", {1, 0, 0, -1, 0, 0}},
                                         {"mirrored on the diagonal", {0, 1, 1, 0, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    ClipPlan plan;
    plan.frames = 20;
    // The matrix goes into the file itself, without offsets, so that the track's transform can be
    // compared with it exactly.
    plan.display = c.matrix;
    const auto file = dir()->path() / "turned.mp4";
    std::string error;
    ASSERT_TRUE(makeClip(file, plan, &error)) << error;
    auto player = open("file://" + file.string());
    ASSERT_TRUE(waitReady(player));
    auto tracks = player->currentItem()->asset()->tracksWithMediaType(AVMediaTypeVideo);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->preferredTransform(), c.matrix);
    const auto composition = through(c.matrix, size);
    player->currentItem()->setVideoComposition(composition);
    // The composition is set before the seek, so the frame made for 0.4 s already has to go
    // through it.
    ASSERT_TRUE(waitSeek(player, 0.4));
    auto frame = frameSized(player, composition.renderSize);
    ASSERT_TRUE(frame);
    const Reading r = read(*frame, c.matrix, size);
    EXPECT_EQ(r.number, 10);
    EXPECT_TRUE(r.markInPlace);
  }
}

TEST_F(TurnedFrames, ATurnSetWhileLoadingPausedOrPlayingShowsOnTheNextFrameAndATurnBackUndoesIt) {
  const CGSize size{320, 240};
  const CGAffineTransform quarter{0, 1, -1, 0, 0, 0};
  const CGSize turned{240, 320};
  enum class When { Loading, Paused, Playing };
  struct Case {
    const char* name;
    When when;
  };
  for (const auto& c : std::vector<Case>{{"while loading", When::Loading},
                                         {"while paused", When::Paused},
                                         {"while playing", When::Playing}}) {
    SCOPED_TRACE(c.name);
    auto player = open(fileUrl("silent.mp4"));
    auto item = player->currentItem();
    // Set before the player is ready, so the turn has to survive loading and apply to the first
    // frame, number 0.
    if (c.when == When::Loading) item->setVideoComposition(through(quarter, size));
    ASSERT_TRUE(waitReady(player));
    int expected = 0;
    if (c.when == When::Paused) {
      ASSERT_TRUE(waitSeek(player, 0.4));
      // An upright frame has to be out before the turn, so that the turn must replace a frame
      // already shown, with no seek or playback to prompt it.
      ASSERT_TRUE(frameSized(player, size));
      item->setVideoComposition(through(quarter, size));
      expected = 10;
    } else if (c.when == When::Playing) {
      player->play();
      ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.3; }));
      item->setVideoComposition(through(quarter, size));
    }
    // A quarter turn swaps width and height, so a frame of 240 by 320 cannot be one from before
    // the turn.
    auto frame = frameSized(player, turned);
    ASSERT_TRUE(frame) << "no turned frame";
    const Reading r = read(*frame, quarter, size);
    EXPECT_TRUE(r.markInPlace);
    if (c.when == When::Playing) {
      // The turn came at 0.3 s or later, and 0.3 * 25 is 7.5, which falls within frame 7; a lower
      // number means an old frame was turned.
      EXPECT_GE(r.number, 7) << "a frame from before the turn";
      // Paused so that the position read below holds still while the upright frame is awaited.
      player->pause();
    } else {
      EXPECT_EQ(r.number, expected);
    }
    // Back upright, where it stands.
    const double at = CMTimeGetSeconds(player->currentTime());
    item->setVideoComposition(std::nullopt);
    auto upright = frameSized(player, size);
    ASSERT_TRUE(upright) << "no upright frame";
    // The position may fall between two frame starts, hence the tolerance of one: 0.39 s gives
    // 9.75 while frame 9 is showing.
    EXPECT_NEAR(readFrameNumber(*upright), at * 25, 1);
    // Removing the composition must redraw the frame without moving the player.
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), at, 0.001);
  }
}

TEST_F(TurnedFrames, EveryTurnAndMirrorOfACompositionShowsTheUprightFrameThroughIt) {
  // Whatever the track says, a composition may turn or mirror it any of eight ways, whatever
  // the format its decoder hands out: 4:2:0, 4:2:2 or GBR planes.
  const CGSize size{320, 240};
  std::vector<std::string> clips = {"silent.mp4"};
  for (const auto& [format, name] : {std::pair{ClipFormat::Matroska422, "yuv422.mkv"},
                                     std::pair{ClipFormat::MatroskaGbr, "gbr.mkv"}}) {
    std::string error;
    // A format that cannot be made here is skipped, while silent.mp4 is still tested.
    if (!makeClipAs(path(name), ClipPlan{}, format, &error)) {
      std::cerr << "skipped " << name << ": " << error << "\n";
      continue;
    }
    clips.push_back(name);
  }
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip);
    auto player = open(fileUrl(clip));
    ASSERT_TRUE(waitReady(player));
    ASSERT_TRUE(waitSeek(player, 0.4));
    // One paused player takes all eight in turn, with no seek between them, so each has to replace
    // the frame left by the one before.
    for (const auto& t : std::vector<CGAffineTransform>{{0, 1, -1, 0, 0, 0},
                                                        {-1, 0, 0, -1, 0, 0},
                                                        {0, -1, 1, 0, 0, 0},
                                                        {-1, 0, 0, 1, 0, 0},
                                                        {1, 0, 0, -1, 0, 0},
                                                        {0, 1, 1, 0, 0, 0},
                                                        {0, -1, -1, 0, 0, 0},
                                                        {1, 0, 0, 1, 0, 0}}) {
      SCOPED_TRACE(::testing::PrintToString(std::vector<double>{t.a, t.b, t.c, t.d}));
      const auto composition = through(t, size);
      player->currentItem()->setVideoComposition(composition);
      // Each turn makes a new frame; the one shown once it is there reads upright through it.
      PixelBufferRef frame;
      // Kept outside the wait so that the checks after it report the last reading.
      Reading r;
      waitFor([&] {
        frame = frameSized(player, composition.renderSize);
        if (!frame) return false;
        // Neighbours in the list can share a size, so a frame left from the previous turn may get
        // this far. A mirrored frame read as upside down gives its bars in reverse, 01010000 or 80
        // instead of 10, and the wait goes on.
        r = read(*frame, t, size);
        return r.number == 10 && r.markInPlace;
      });
      EXPECT_EQ(r.number, 10);
      EXPECT_TRUE(r.markInPlace);
    }
  }
}

}  // namespace
}  // namespace platform::media
