#include "plugins/video_player/messages.h"

#include <gtest/gtest.h>

#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Bytes;
using platform::List;
using platform::Value;

TEST(InstanceChannels, NamesEndInTheSuffix) {
  EXPECT_EQ(FVPVideoPlayerInstanceChannelName("seekTo", "7"),
            "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.seekTo.7");
  EXPECT_EQ(FVPVideoPlayerInstanceChannelName("play", ""),
            "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.play");
}

TEST(TrackRecords, AudioRecordRoundTripsThroughItsList) {
  List list{3, Value(), "en", true, Value()};
  auto record = FVPMediaSelectionAudioTrackData::fromList(list);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->index, 3);
  EXPECT_FALSE(record->displayName);
  EXPECT_EQ(record->languageCode, "en");
  EXPECT_TRUE(record->isSelected);
  EXPECT_FALSE(record->commonMetadataTitle);
  EXPECT_EQ(Value(record->toList()), Value(list));
}

TEST(TrackRecords, EqualityHashAndDescription) {
  auto a = FVPMediaSelectionAudioTrackData::makeWithIndex(0, "English", "en", true, "Main");
  auto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.isSelected = false;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.description(),
            "FVPMediaSelectionAudioTrackData(index: 0, displayName: English, languageCode: en, "
            "isSelected: true, commonMetadataTitle: Main)");

  FVPMediaSelectionVideoTrackData x, y;
  x.bitrate = Value(1000);
  y.bitrate = Value(1000.0);
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hash(), y.hash());
  EXPECT_NE(x.description().find("isSelected: false"), std::string::npos);
}

TEST(TrackRecords, NativeTrackDataIsWrittenWithNestedMarkers) {
  FVPMediaSelectionVideoTrackData v0, v1;
  v0.variantIndex = 0;
  v1.variantIndex = 1;
  FVPNativeVideoTrackData data{std::nullopt, std::vector{v0, v1}};
  auto codec = FVPGetVideoPlayerInstanceMessagesCodec();
  auto bytes = codec->encode(pigeon::toValue(data));
  ASSERT_TRUE(bytes.ok());
  // Marker 132, a list of two: null, then a list of two records of marker 130.
  ASSERT_GE(bytes->size(), 7u);
  EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 6)), (Bytes{132, 12, 2, 0, 12, 2}));
  EXPECT_EQ((*bytes)[6], 130);
  auto decoded = codec->decode(*bytes);
  ASSERT_TRUE(decoded.ok());
  auto back = pigeon::as<FVPNativeVideoTrackData>(*decoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

using InstanceApi = testing::VideoFixture;

TEST_F(InstanceApi, NullOrMistypedArgumentsAreRefusedNotReadAsZero) {
  auto ids = createTexture();
  struct Case {
    const char* method;
    List args;
  };
  for (const auto& c : std::vector<Case>{
           {"seekTo", {Value()}},
           {"seekTo", {}},
           {"seekTo", {"1000"}},
           {"selectAudioTrack", {Value()}},
           {"selectVideoTrack", {Value()}},
           {"setVolume", {Value()}},
           {"setLooping", {Value()}},
           {"setPlaybackSpeed", {Value()}},
       }) {
    Value reply = call(ids.playerId, c.method, c.args);
    ASSERT_TRUE(reply.listIf()) << c.method;
    ASSERT_EQ(reply.listIf()->size(), 3u) << c.method << " " << reply.description();
    EXPECT_EQ(reply[0], Value("invalid-argument")) << c.method;
  }
  EXPECT_TRUE(backend->pipelines()[0].seeks.empty());
}

TEST_F(InstanceApi, SetUpWithoutAnApiRemovesAllThirteenHandlers) {
  auto ids = createView();
  SetUpFVPVideoPlayerInstanceApiWithSuffix(engine->binaryMessenger(), nullptr, std::to_string(ids));
  for (const char* method :
       {"setLooping", "setVolume", "setPlaybackSpeed", "play", "getPosition", "seekTo", "pause",
        "dispose", "getAudioTracks", "selectAudioTrack", "getVideoTracks", "selectVideoTrack",
        "setPreventsDisplaySleepDuringVideoPlayback"}) {
    EXPECT_TRUE(call(ids, method, {1}).isNull()) << method;
  }
}

}  // namespace
}  // namespace plugins::video_player
