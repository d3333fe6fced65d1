/*
 * Checks the channel messages from two sides: the records by themselves and the instance handlers
 * over a live channel. The record tests build lists by hand or pass values through the instance
 * codec, then compare fields, bytes, hashes and printed text. The fixture tests create a player,
 * call its channels by player id, and look at the player or its pipeline to see what the call did.
 * A successful call without a result replies with a list holding one null, and a refused one with
 * a list of three whose first element is the code.
 */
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

// The suffix is the player's id as text, which keeps the channels of two players apart. Without
// one, the name must not end in a stray dot.
TEST(InstanceChannels, NamesEndInTheSuffix) {
  EXPECT_EQ(FVPVideoPlayerInstanceChannelName("seekTo", "7"),
            "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.seekTo.7");
  EXPECT_EQ(FVPVideoPlayerInstanceChannelName("play", ""),
            "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.play");
}

TEST(TrackRecords, AudioRecordRoundTripsThroughItsList) {
  // The order is index, displayName, languageCode, isSelected, commonMetadataTitle. The two nulls
  // must become empty optionals and turn back into nulls, or the final comparison with this list
  // fails.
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

// Pins the lenient reading of track records. The fraction of 3.9 is dropped, not rounded up, and
// text or an infinity, which has no integer value, gives 0. In each case the record itself is
// still accepted.
TEST(TrackRecords, NumbersReadAsTheirKindWhateverWayTheyWereWritten) {
  struct Case {
    List list;
    int64_t index;
    bool selected;
  };
  for (const auto& c : std::vector<Case>{
           {{3.9, Value(), Value(), 1}, 3, true},
           {{int64_t{4}, Value(), Value(), 0}, 4, false},
           {{"5", Value(), Value(), "yes"}, 0, false},
           {{std::numeric_limits<double>::infinity(), Value(), Value(), true}, 0, true},
       }) {
    auto record = FVPMediaSelectionAudioTrackData::fromList(c.list);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->index, c.index) << Value(c.list).description();
    EXPECT_EQ(record->isSelected, c.selected) << Value(c.list).description();
  }
}

TEST(TrackRecords, EqualityHashAndDescription) {
  auto a = FVPMediaSelectionAudioTrackData::makeWithIndex(0, "English", "en", true, "Main");
  auto b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // Flips one field of the copy, so the inequality can only come from isSelected.
  b.isSelected = false;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.description(),
            "FVPMediaSelectionAudioTrackData(index: 0, displayName: English, languageCode: en, "
            "isSelected: true, commonMetadataTitle: Main)");

  // Both records start out identical, so the bitrate is the only possible difference. One holds an
  // integer and the other a double of the same value. As they compare equal they must also hash
  // alike, or a hashed container could hold both.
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
  // The asset tracks are left absent and the other list filled, so the bytes show both how a null
  // field and how a list of records is written.
  FVPNativeVideoTrackData data{std::nullopt, std::vector{v0, v1}};
  auto codec = FVPGetVideoPlayerInstanceMessagesCodec();
  // toValue wraps the record as a value the codec recognises, which is what puts the marker in
  // front of the field list.
  auto bytes = codec->encode(pigeon::toValue(data));
  ASSERT_TRUE(bytes.ok());
  // Marker 132, a list of two: null, then a list of two records of marker 130.
  ASSERT_GE(bytes->size(), 7u);
  // The size check above keeps these six bytes and the read at index 6 inside the buffer. In the
  // standard message format 12 tags a list, the byte after it is a short list's length, and 0 is
  // null. The first 12, 2 is therefore the record's two fields and the second is the two tracks.
  EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 6)), (Bytes{132, 12, 2, 0, 12, 2}));
  EXPECT_EQ((*bytes)[6], 130);
  auto decoded = codec->decode(*bytes);
  ASSERT_TRUE(decoded.ok());
  // Decoding gives a general Value. This step turns it into the typed record, and it can fail
  // separately, hence the second check.
  auto back = pigeon::as<FVPNativeVideoTrackData>(*decoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

// Equal records hash alike; a record that differs in any one field is unequal and (with the
// fields fed in order after the type name) hashes differently.
template <class T>
void expectEqualityAndHash(const T& base, const std::vector<std::pair<const char*, T>>& changed) {
  // Uses a new hasher for each record. Since hash() adds to whatever the hasher has already taken
  // in, a shared one would make equal records come out different.
  auto hashOf = [](const T& r) {
    pigeon::Hasher h;
    r.hash(h);
    return h.finalize();
  };
  // A separate object, so that equality has to come from the contents and not from identity.
  const T copy = base;
  EXPECT_TRUE(base == copy) << T::kTypeName;
  EXPECT_EQ(hashOf(base), hashOf(copy)) << T::kTypeName;
  // The label is only for failure messages and need not be a field's name. Unequal hashes are not
  // guaranteed for unequal records in general, so this relies on the chosen values not colliding.
  for (const auto& [field, other] : changed) {
    EXPECT_FALSE(base == other) << T::kTypeName << " " << field;
    EXPECT_NE(hashOf(base), hashOf(other)) << T::kTypeName << " " << field;
  }
}

TEST(HostRecords, CompareFieldByFieldHashAlikeWhenEqualAndPrintEveryField) {
  expectEqualityAndHash(PlatformVideoViewCreationParams{7},
                        {{"playerId", PlatformVideoViewCreationParams{8}}});
  const CreationOptions options{"https://clips.invalid/level_complete.mp4",
                                {{Value("X-Session-Token"), Value("abc")}}};
  // The last case changes one letter of a header's value, "abc" to "abd". Equality and hash must
  // therefore reach the values inside the map, not just its size or keys.
  expectEqualityAndHash(
      options,
      {{"uri", CreationOptions{"https://clips.invalid/other.mp4", options.httpHeaders}},
       {"httpHeaders", CreationOptions{options.uri, {}}},
       {"header value", CreationOptions{options.uri, {{Value("X-Session-Token"), Value("abd")}}}}});
  // Each case changes one id and keeps the other, so a comparison that skipped either field would
  // be caught.
  expectEqualityAndHash(TexturePlayerIds{3, 4}, {{"playerId", TexturePlayerIds{5, 4}},
                                                 {"textureId", TexturePlayerIds{3, 5}}});
  // Map order does not matter to equality or hash.
  const CreationOptions ab{"u", {{Value("a"), Value("1")}, {Value("b"), Value("2")}}};
  // The same two headers in reverse order. If the hash depended on the order of entries, these
  // equal records would hash apart.
  const CreationOptions ba{"u", {{Value("b"), Value("2")}, {Value("a"), Value("1")}}};
  EXPECT_TRUE(ab == ba);
  pigeon::Hasher h1, h2;
  ab.hash(h1);
  ba.hash(h2);
  EXPECT_EQ(h1.finalize(), h2.finalize());

  struct Case {
    std::string text;
    std::string expected;
  };
  // The expected text for the empty headers is built from Value's own description, so the test
  // fixes the record's layout without fixing how a map prints.
  for (const auto& c : std::vector<Case>{
           {PlatformVideoViewCreationParams{-2}.description(),
            "PlatformVideoViewCreationParams(playerId: -2)"},
           {TexturePlayerIds{3, 12}.description(), "TexturePlayerIds(playerId: 3, textureId: 12)"},
           {CreationOptions{"file:///tmp/level.mp4", {}}.description(),
            "CreationOptions(uri: file:///tmp/level.mp4, httpHeaders: " +
                Value(platform::Map{}).description() + ")"},
       }) {
    EXPECT_EQ(c.text, c.expected);
  }
  EXPECT_NE(options.description().find("X-Session-Token"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this prefix. The headers that follow are left open.
  EXPECT_EQ(
      options.description().rfind("CreationOptions(uri: https://clips.invalid/level_complete.mp4, "
                                  "httpHeaders: ",
                                  0),
      0u);
}

// The three fromList calls return different Result types, so each row stores just the outcome and
// one table serves them all.
TEST(HostRecords, ListsWithAMissingOrMistypedFieldAreRefused) {
  struct Case {
    const char* what;
    bool ok;
  };
  // Well-formed lists come first. They show that the refusals below are due to the spoiled field
  // and not to the shape of the list.
  for (const auto& c : std::vector<Case>{
           {"view params", PlatformVideoViewCreationParams::fromList({7}).ok()},
           {"options", CreationOptions::fromList({"file:///a.mp4", Value::map()}).ok()},
           {"player ids", TexturePlayerIds::fromList({1, 2}).ok()},
       }) {
    EXPECT_TRUE(c.ok) << c.what;
  }
  // Covers absent fields, nulls and wrong types. Host records do not fall back to a default: text
  // "7" is refused as a player id, where a track record would read text as 0.
  for (const auto& c : std::vector<Case>{
           {"view params, none", PlatformVideoViewCreationParams::fromList({}).ok()},
           {"view params, text", PlatformVideoViewCreationParams::fromList({"7"}).ok()},
           {"options, no uri", CreationOptions::fromList({Value(), Value::map()}).ok()},
           {"options, uri a number", CreationOptions::fromList({5, Value::map()}).ok()},
           {"options, headers a list", CreationOptions::fromList({"u", Value::list({})}).ok()},
           {"options, a header name not text",
            CreationOptions::fromList({"u", Value(platform::Map{{Value(1), Value("v")}})}).ok()},
           {"options, a header value not text",
            CreationOptions::fromList({"u", Value(platform::Map{{Value("k"), Value(2)}})}).ok()},
           {"player ids, no player", TexturePlayerIds::fromList({Value(), 2}).ok()},
           {"player ids, no texture", TexturePlayerIds::fromList({1}).ok()},
           {"player ids, texture text", TexturePlayerIds::fromList({1, "2"}).ok()},
       }) {
    EXPECT_FALSE(c.ok) << c.what;
  }
}

TEST(TrackRecords, AssetTrackRecordRoundTripsComparesHashesAndPrints) {
  FVPAssetVideoTrackData a;
  a.trackId = 2;
  a.label = "Main";
  a.width = Value(1920);
  a.height = Value(1080);
  a.frameRate = Value(29.97);
  a.codec = "avc1";
  a.isSelected = true;
  // Written with its marker and read back, alone and inside the native record.
  auto codec = FVPGetVideoPlayerInstanceMessagesCodec();
  // The second track is left at its defaults, so the round trip also has to preserve null numbers
  // and absent strings.
  FVPNativeVideoTrackData native{std::vector{a, FVPAssetVideoTrackData{}}, std::nullopt};
  auto bytes = codec->encode(pigeon::toValue(native));
  ASSERT_TRUE(bytes.ok());
  // Reads as record 132 with two fields, the first being a list of two whose first element has
  // marker 131. The null for the absent second field comes after both tracks and so lies outside
  // these six bytes.
  EXPECT_EQ((Bytes(bytes->begin(), bytes->begin() + 6)), (Bytes{132, 12, 2, 12, 2, 131}));
  auto decoded = codec->decode(*bytes);
  ASSERT_TRUE(decoded.ok());
  auto back = pigeon::as<FVPNativeVideoTrackData>(*decoded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, native);
  // The decoded numbers must hash like the originals, whatever kind the codec gives back.
  EXPECT_EQ(back->hash(), native.hash());
  ASSERT_TRUE(back->assetTracks);
  EXPECT_EQ(back->assetTracks->at(0).label, std::optional<std::string>("Main"));
  EXPECT_EQ(back->assetTracks->at(1), FVPAssetVideoTrackData{});

  // Copies the full record, applies one edit and returns the copy. The original stays as it was
  // and can be compared with each variant.
  auto changed = [&](const std::function<void(FVPAssetVideoTrackData&)>& f) {
    auto r = a;
    f(r);
    return r;
  };
  struct Case {
    const char* field;
    FVPAssetVideoTrackData other;
  };
  // One row for each of the seven fields. Some replace a value and others remove it, as with label
  // and height, so a value must also differ from null.
  for (const auto& c : std::vector<Case>{
           {"trackId", changed([](auto& r) { r.trackId = 3; })},
           {"label", changed([](auto& r) { r.label.reset(); })},
           {"width", changed([](auto& r) { r.width = Value(1280); })},
           {"height", changed([](auto& r) { r.height = Value(); })},
           {"frameRate", changed([](auto& r) { r.frameRate = Value(30.0); })},
           {"codec", changed([](auto& r) { r.codec = "hvc1"; })},
           {"isSelected", changed([](auto& r) { r.isSelected = false; })},
       }) {
    EXPECT_FALSE(a == c.other) << c.field;
    EXPECT_NE(a.hash(), c.other.hash()) << c.field;
    // The change shows in the native record holding it too.
    FVPNativeVideoTrackData holding{std::vector{c.other, FVPAssetVideoTrackData{}}, std::nullopt};
    // The enclosing record must compare and hash its tracks by content. Here both lists have two
    // tracks and only a field of the first differs.
    EXPECT_FALSE(holding == native) << c.field;
    EXPECT_NE(holding.hash(), native.hash()) << c.field;
  }
  // Numbers compare as numbers, whichever way they were encoded.
  EXPECT_EQ(a, changed([](auto& r) { r.width = Value(1920.0); }));
  // The width is 1920 in one record and 1920.0 in the other. They count as equal, so their hashes
  // must agree.
  EXPECT_EQ(a.hash(), changed([](auto& r) { r.width = Value(1920.0); }).hash());

  EXPECT_EQ(FVPAssetVideoTrackData{}.description(),
            "FVPAssetVideoTrackData(trackId: 0, label: (null), width: (null), height: (null), "
            "frameRate: (null), codec: (null), isSelected: false)");
  // The number texts come from Value, so this fixes the field names, their order and the
  // separators but not how numbers are formatted.
  EXPECT_EQ(a.description(),
            "FVPAssetVideoTrackData(trackId: 2, label: Main, width: " + Value(1920).description() +
                ", height: " + Value(1080).description() +
                ", frameRate: " + Value(29.97).description() + ", codec: avc1, isSelected: true)");
  EXPECT_EQ(FVPNativeVideoTrackData{}.description(),
            "FVPNativeVideoTrackData(assetTracks: (null), mediaSelectionTracks: (null))");
  // One list has a single track and the other is present but empty. The empty one must print "()",
  // not the "(null)" of an absent list.
  FVPNativeVideoTrackData one{std::vector{FVPAssetVideoTrackData{}},
                              std::vector<FVPMediaSelectionVideoTrackData>{}};
  EXPECT_EQ(one.description(), "FVPNativeVideoTrackData(assetTracks: (" +
                                   FVPAssetVideoTrackData{}.description() +
                                   "), mediaSelectionTracks: ())");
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
  // The starting values are nonzero or true, so that zero is a visible change. For volume, 0.5 is
  // set and seen to be in force, then the null argument must bring it to 0.0. The checks look at
  // live state and are run twice, before and after the null call.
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
    // Guards against an empty pass: if the first call had no effect, the state might already read
    // as zero and the null call would prove nothing.
    ASSERT_FALSE(c.readAsZero()) << c.method;
    EXPECT_EQ(call(ids.playerId, c.method, {Value()}), Value::list({Value()})) << c.method;
    EXPECT_TRUE(c.readAsZero()) << c.method;
  }
  // Index 0 is a track the clip does not offer choices of: the call runs and answers.
  EXPECT_EQ(call(ids.playerId, "selectAudioTrack", {Value()}), Value::list({Value()}));
}

// A null argument is accepted as zero, but a missing or unusable one is not. NaN has no integer
// value, and 1e19 is above the int64 limit of about 9.22e18. Handler arguments are thus stricter
// than track record fields, where an infinity quietly reads as 0.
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
           {"selectVideoTrack", {"fast"}},
           {"selectVideoTrack", {1e19}},
           {"setPreventsDisplaySleepDuringVideoPlayback", {"yes"}},
       }) {
    Value reply = call(ids.playerId, c.method, c.args);
    ASSERT_TRUE(reply.listIf()) << c.method;
    // The size tells the two replies apart, three elements for an error and one for success. It is
    // asserted before the code is read from the first place.
    ASSERT_EQ(reply.listIf()->size(), 3u) << c.method << " " << reply.description();
    EXPECT_EQ(reply[0], Value("invalid-argument")) << c.method;
  }
  // The refusal has to come before the player is touched, so none of the bad seeks may have
  // reached the pipeline.
  EXPECT_TRUE(backend->pipelines()[0].seeks.empty());
  // A message that is no argument list runs nothing.
  for (const char* method : {"play", "seekTo"}) {
    // Sent directly through the peer because the message itself is text, not a list of arguments.
    // Even "play", which needs no argument, must refuse it.
    auto reply =
        peer->sendMessage(FVPVideoPlayerInstanceChannelName(method, std::to_string(ids.playerId)),
                          Value("1000"), *FVPGetVideoPlayerInstanceMessagesCodec());
    ASSERT_TRUE(reply && reply->listIf() && reply->listIf()->size() == 3u) << method;
    EXPECT_EQ((*reply)[0], Value("invalid-argument")) << method;
  }
  EXPECT_TRUE(backend->pipelines()[0].seeks.empty());
  // Shows that the refused "play" had no effect, beyond having been answered with an error.
  EXPECT_FALSE(playerFor(ids.playerId)->isPlaying());
}

TEST_F(InstanceApi, NumbersConvertAsTheDartSideMayEncodeThem) {
  auto ids = createTexture();
  env.drain();
  auto player = playerFor(ids.playerId);
  EXPECT_EQ(call(ids.playerId, "setVolume", {1}), Value::list({Value()}));
  EXPECT_EQ(player->player()->volume(), 1.0f);
  // The fraction is cut off and not rounded, so the position read back is 2500 and not 2501.
  EXPECT_EQ(call(ids.playerId, "seekTo", {2500.9}), Value::list({Value()}));
  EXPECT_EQ(call(ids.playerId, "getPosition"), Value::list({2500}));
  EXPECT_EQ(call(ids.playerId, "setLooping", {1}), Value::list({Value()}));
  EXPECT_TRUE(player->isLooping());
  // A boolean read as a number is one or zero.
  for (const auto& [flag, volume] :
       std::vector<std::pair<bool, float>>{{false, 0.0f}, {true, 1.0f}}) {
    // The volume is 1.0 from the call above, so false moves it to 0.0 and true moves it back. Each
    // step is a real change.
    EXPECT_EQ(call(ids.playerId, "setVolume", {flag}), Value::list({Value()}));
    EXPECT_EQ(player->player()->volume(), volume) << flag;
  }
}

TEST_F(InstanceApi, SetUpWithoutAnApiRemovesAllThirteenHandlers) {
  auto ids = createView();
  // The suffix must be the one the handlers were installed under, here the player's id. Another
  // suffix would name other channels and leave these in place.
  SetUpFVPVideoPlayerInstanceApiWithSuffix(engine->binaryMessenger(), nullptr, std::to_string(ids));
  for (const char* method :
       {"setLooping", "setVolume", "setPlaybackSpeed", "play", "getPosition", "seekTo", "pause",
        "dispose", "getAudioTracks", "selectAudioTrack", "getVideoTracks", "selectVideoTrack",
        "setPreventsDisplaySleepDuringVideoPlayback"}) {
    // A null reply means that nobody answered. A handler still in place would reply with a list,
    // of one element for success or three for an error.
    EXPECT_TRUE(call(ids, method, {1}).isNull()) << method;
  }
}

}  // namespace
}  // namespace plugins::video_player
