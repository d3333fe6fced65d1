#include "plugins/video_player/av_factory.h"

#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "testing/scoped_env.h"

namespace plugins::video_player {
namespace {

using media::CGAffineTransform;
using media::CMTime;

TEST(TrackTransform, EveryQuarterTurnGetsItsTranslation) {
  const media::CGSize size{1920, 1080};
  struct Case {
    CGAffineTransform in;
    double tx, ty;
  };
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
  rounded.flags |= media::kCMTimeFlags_HasBeenRounded;
  struct Case {
    CMTime time;
    bool valid;
  };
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

TEST(NativeView, ShowsItsPlayerThroughItsBackingLayer) {
  testkit::ScopedEnv env;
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
