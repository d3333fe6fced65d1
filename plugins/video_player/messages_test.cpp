#include "plugins/video_player/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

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

TEST_F(InstanceApi, NullArgumentsReadAsNoZeroOrNothing) {
  auto ids = createTexture();
  env.drain();
  auto player = playerFor(ids.playerId);
  auto item = player->player()->currentItem();
  // Each call first sets what the null argument must undo.
  struct Case {
    const char* method;
    List before;
    std::function<bool()> readAsZero;
  };
  for (const auto& c : std::vector<Case>{
           {"setLooping", {true}, [&] { return !player->isLooping(); }},
           {"setVolume", {0.5}, [&] { return player->player()->volume() == 0.0f; }},
           {"setPlaybackSpeed", {1.5}, [&] { return player->targetPlaybackSpeed() == 0.0; }},
           {"seekTo", {4000}, [&] { return call(ids.playerId, "getPosition")[0] == Value(0); }},
           {"selectVideoTrack", {800000}, [&] { return item->preferredPeakBitRate() == 0; }},
           {"setPreventsDisplaySleepDuringVideoPlayback",
            {true},
            [&] { return !player->player()->preventsDisplaySleepDuringVideoPlayback(); }},
       }) {
    ASSERT_EQ(call(ids.playerId, c.method, c.before), Value::list({Value()})) << c.method;
    ASSERT_FALSE(c.readAsZero()) << c.method;
    EXPECT_EQ(call(ids.playerId, c.method, {Value()}), Value::list({Value()})) << c.method;
    EXPECT_TRUE(c.readAsZero()) << c.method;
  }
  // Index 0 is a track the clip does not offer choices of: the call runs and answers.
  EXPECT_EQ(call(ids.playerId, "selectAudioTrack", {Value()}), Value::list({Value()}));
}

TEST_F(InstanceApi, MissingOrNonNumericArgumentsAreRefused) {
  auto ids = createTexture();
  struct Case {
    const char* method;
    List args;
  };
  for (const auto& c : std::vector<Case>{
           {"seekTo", {}},
           {"seekTo", {"1000"}},
           {"seekTo", {Value::list({1})}},
           {"seekTo", {std::numeric_limits<double>::quiet_NaN()}},
           {"selectAudioTrack", {}},
           {"setVolume", {"loud"}},
           {"setLooping", {}},
           {"setPlaybackSpeed", {Value::map()}},
       }) {
    Value reply = call(ids.playerId, c.method, c.args);
    ASSERT_TRUE(reply.listIf()) << c.method;
    ASSERT_EQ(reply.listIf()->size(), 3u) << c.method << " " << reply.description();
    EXPECT_EQ(reply[0], Value("invalid-argument")) << c.method;
  }
  EXPECT_TRUE(backend->pipelines()[0].seeks.empty());
  // A message that is no argument list runs nothing.
  for (const char* method : {"play", "seekTo"}) {
    auto reply =
        peer->sendMessage(FVPVideoPlayerInstanceChannelName(method, std::to_string(ids.playerId)),
                          Value("1000"), *FVPGetVideoPlayerInstanceMessagesCodec());
    ASSERT_TRUE(reply && reply->listIf() && reply->listIf()->size() == 3u) << method;
    EXPECT_EQ((*reply)[0], Value("invalid-argument")) << method;
  }
  EXPECT_TRUE(backend->pipelines()[0].seeks.empty());
  EXPECT_FALSE(playerFor(ids.playerId)->isPlaying());
}

TEST_F(InstanceApi, NumbersConvertAsTheDartSideMayEncodeThem) {
  auto ids = createTexture();
  env.drain();
  auto player = playerFor(ids.playerId);
  EXPECT_EQ(call(ids.playerId, "setVolume", {1}), Value::list({Value()}));
  EXPECT_EQ(player->player()->volume(), 1.0f);
  EXPECT_EQ(call(ids.playerId, "seekTo", {2500.9}), Value::list({Value()}));
  EXPECT_EQ(call(ids.playerId, "getPosition"), Value::list({2500}));
  EXPECT_EQ(call(ids.playerId, "setLooping", {1}), Value::list({Value()}));
  EXPECT_TRUE(player->isLooping());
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
