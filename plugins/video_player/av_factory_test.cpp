/*
 * Checks the geometry and timing helpers against tables of cases, and the default wrappers against
 * a fake media backend. The wrapper tests build asset, item and player through
 * FVPDefaultAVFactory, then cast down to the default types to compare the framework objects
 * inside. Tests that use media first create a ScopedEnv, whose drain() runs queued work, and those
 * that need a backend install it before making media objects. OtherAsset and OtherItem are minimal
 * implementations for showing what the factory does with pieces it didn't make.
 */
#include "plugins/video_player/av_factory.h"

#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "testing/scoped_env.h"

namespace plugins::video_player {
namespace {

using media::CGAffineTransform;
using media::CMTime;

// The expected translation is what moves the turned picture back to start at 0,0. For {0, 1, -1,
// 0}, x' = -y + tx and y' = x + ty; y runs from 0 to 1080, so x' would run from -1080 to 0 and
// needs tx = 1080, while ty stays 0.
TEST(TrackTransform, EveryQuarterTurnGetsItsTranslation) {
  const media::CGSize size{1920, 1080};
  struct Case {
    CGAffineTransform in;
    double tx, ty;
  };
  // The inputs carry a translation of 7,7 to show that it is replaced, not added to. The last row,
  // with 0.9999 in place of 1, keeps its 7,7: a near miss isn't rounded to a quarter turn.
  for (const auto& c : std::vector<Case>{
           {{1, 0, 0, 1, 7, 7}, 0, 0},
           {{-1, 0, 0, -1, 7, 7}, 1920, 1080},
           {{0, -1, 1, 0, 7, 7}, 0, 1920},
           {{0, 1, -1, 0, 7, 7}, 1080, 0},
           {{-1, 0, 0, 1, 7, 7}, 1920, 0},
           {{1, 0, 0, -1, 7, 7}, 0, 1080},
           {{0, -1, -1, 0, 7, 7}, 1080, 1920},
           {{0, 1, 1, 0, 7, 7}, 0, 0},
           {{0.9999, 0, 0, 1, 7, 7}, 7, 7},
       }) {
    auto out = FVPGetStandardizedTrackTransform(c.in, size);
    EXPECT_EQ(out.tx, c.tx) << c.in.a << " " << c.in.b << " " << c.in.c << " " << c.in.d;
    EXPECT_EQ(out.ty, c.ty) << c.in.a << " " << c.in.b << " " << c.in.c << " " << c.in.d;
    EXPECT_EQ(out.a, c.in.a);
    EXPECT_EQ(out.d, c.in.d);
  }
}

TEST(FrameDuration, OnlyFinitePositiveTimesAreValid) {
  CMTime rounded = media::CMTimeMake(1, 30);
  // Or-ed in, so that the flag marking the time as valid stays set.
  rounded.flags |= media::kCMTimeFlags_HasBeenRounded;
  struct Case {
    CMTime time;
    bool valid;
  };
  // Zero and -1/30 are valid, finite times, so these two rows fail on the sign of the value alone.
  for (const auto& c : std::vector<Case>{
           {media::CMTimeMake(1, 30), true},
           {rounded, true},
           {media::kCMTimeInvalid, false},
           {media::kCMTimeIndefinite, false},
           {media::kCMTimePositiveInfinity, false},
           {media::kCMTimeZero, false},
           {media::CMTimeMake(-1, 30), false},
       }) {
    EXPECT_EQ(FVPFrameDurationIsValid(c.time), c.valid)
        << c.time.value << "/" << c.time.timescale << " flags " << c.time.flags;
  }
}

// Shared pointers compare by address: two wrappers differ while the AVURLAsset they hold is one
// and the same.
TEST(DefaultWrappers, EachAskForAnItemsAssetGivesANewWrapperOfTheSameAsset) {
  testkit::ScopedEnv env;
  FVPDefaultAVFactory factory;
  auto asset = factory.URLAssetWithURL(*platform::URL::parse("file:///tmp/level_complete.mp4"),
                                       platform::Value());
  auto item = std::dynamic_pointer_cast<FVPDefaultAVPlayerItem>(factory.playerItemWithAsset(asset));
  ASSERT_TRUE(item);
  auto a = std::dynamic_pointer_cast<FVPDefaultAVAsset>(item->asset());
  auto b = std::dynamic_pointer_cast<FVPDefaultAVAsset>(item->asset());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->asset(), b->asset());
}

TEST(DefaultWrappers, PassTheAssetsTracksAndTheItemsCompositionThrough) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<media::FakeMediaBackend>();
  media::ScopedBackend scoped(backend);
  media::FakeMedia clip;
  // 3000 units of 1/1000 s, a clip of 3 s.
  clip.info.duration = media::CMTimeMake(3000, 1000);
  media::TrackInfo video;
  video.trackID = 1;
  video.mediaType = media::AVMediaTypeVideo;
  video.naturalSize = {640, 360};
  clip.info.tracks = {video};
  // The clip is found by this string, so it must match the URL given to the factory below.
  backend->add("file:///tmp/level_complete.mp4", clip);
  FVPDefaultAVFactory factory;
  auto asset = factory.URLAssetWithURL(*platform::URL::parse("file:///tmp/level_complete.mp4"),
                                       platform::Value());
  auto item = factory.playerItemWithAsset(asset);
  auto player = factory.playerWithPlayerItem(item);
  ASSERT_TRUE(player->currentItem());
  // Lets the work queued by making the player run before the tracks are read.
  env.drain();
  // Asked through a fresh wrapper rather than the first one, so the tracks must come from the
  // shared asset underneath.
  auto tracks = item->asset()->tracksWithMediaType(media::AVMediaTypeVideo);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]->naturalSize(), (media::CGSize{640, 360}));
  EXPECT_TRUE(item->asset()->tracksWithMediaType(media::AVMediaTypeAudio).empty());

  EXPECT_FALSE(item->videoComposition());
  media::AVMutableVideoComposition composition;
  composition.renderSize = {360, 640};
  item->setVideoComposition(composition);
  auto back = item->videoComposition();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->renderSize, (media::CGSize{360, 640}));
  // Reading back through the same wrapper would also succeed if it merely remembered the value;
  // the framework item itself has to hold it.
  auto wrapped = std::dynamic_pointer_cast<FVPDefaultAVPlayerItem>(item);
  ASSERT_TRUE(wrapped && wrapped->playerItem()->videoComposition());
  EXPECT_EQ(wrapped->playerItem()->videoComposition()->renderSize, (media::CGSize{360, 640}));
}

// Wrappers of nothing, and pieces another factory made, answer as empty ones rather than fail.
class OtherAsset : public FVPAVAsset {
 public:
  media::AVKeyValueStatus statusOfValueForKey(const std::string&, platform::Error*) override {
    // Claims to be loaded, so the factory's refusal below comes from the asset's type and not from
    // its state.
    return media::AVKeyValueStatus::Loaded;
  }
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>&, platform::Block) override {}
  void loadTracksWithMediaType(const std::string&,
                               std::function<void(std::vector<std::shared_ptr<media::AVAssetTrack>>,
                                                  std::optional<platform::Error>)>) override {}
  std::vector<std::shared_ptr<media::AVAssetTrack>> tracksWithMediaType(
      const std::string&) override {
    return {};
  }
  CMTime duration() override { return media::kCMTimeZero; }
};
class OtherItem : public FVPAVPlayerItem {
 public:
  std::shared_ptr<FVPAVAsset> asset() override { return std::make_shared<OtherAsset>(); }
  std::optional<media::AVMutableVideoComposition> videoComposition() override {
    return std::nullopt;
  }
  void setVideoComposition(std::optional<media::AVMutableVideoComposition>) override {}
};

TEST(DefaultWrappers, WrappersOfNothingAndForeignPiecesAnswerEmpty) {
  testkit::ScopedEnv env;
  FVPDefaultAVAsset none(nullptr);
  platform::Error error;
  EXPECT_EQ(none.statusOfValueForKey("tracks", &error), media::AVKeyValueStatus::Unknown);
  EXPECT_TRUE(none.tracksWithMediaType(media::AVMediaTypeVideo).empty());
  EXPECT_FALSE(none.duration().isValid());
  // One flag serves both callbacks, and it is read after a drain so that a late call would show up
  // too.
  bool called = false;
  none.loadValuesAsynchronouslyForKeys({"tracks"}, [&] { called = true; });
  none.loadTracksWithMediaType(media::AVMediaTypeVideo,
                               [&](auto, std::optional<platform::Error>) { called = true; });
  env.drain();
  EXPECT_FALSE(called);

  FVPDefaultAVPlayerItem noItem(nullptr);
  // The wrapper itself is there even for a null item; what is empty is the asset inside it.
  auto asset = std::dynamic_pointer_cast<FVPDefaultAVAsset>(noItem.asset());
  ASSERT_TRUE(asset);
  EXPECT_FALSE(asset->asset());
  noItem.setVideoComposition(media::AVMutableVideoComposition{});
  EXPECT_FALSE(noItem.videoComposition());

  FVPDefaultAVFactory factory;
  EXPECT_FALSE(factory.playerItemWithAsset(std::make_shared<OtherAsset>()));
  // A foreign asset gives no item, but a foreign item still gives a player, just one with nothing
  // to play.
  auto player = factory.playerWithPlayerItem(std::make_shared<OtherItem>());
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->currentItem());
}

TEST(NativeView, ShowsItsPlayerThroughItsBackingLayer) {
  testkit::ScopedEnv env;
  // No clip is added to the backend: tying the layer to its player doesn't depend on playable
  // media.
  auto backend = std::make_shared<media::FakeMediaBackend>();
  media::ScopedBackend scoped(backend);
  auto player = media::AVPlayer::playerWithPlayerItem(media::AVPlayerItem::playerItemWithAsset(
      media::AVURLAsset::URLAssetWithURL(*platform::URL::parse("file:///tmp/a.mp4"))));
  FVPNativeVideoView view(player);
  EXPECT_TRUE(view.wantsLayer());
  ASSERT_TRUE(view.layer());
  EXPECT_EQ(view.layer()->player(), player);
}

}  // namespace
}  // namespace plugins::video_player
