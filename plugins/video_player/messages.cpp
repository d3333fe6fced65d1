/*
 * Carries the plugin's records and method calls over Flutter message channels: each record becomes
 * a list whose positions are its fields, and each API method gets a channel whose handler unpacks
 * the arguments, calls the api and replies. The host records refuse a bad field with an error,
 * while the track records replace it with a default, so a damaged track list still yields a
 * record. Each toList and its fromList share one field order and must change together. Both set-up
 * functions hold the api by shared pointer inside the handlers, and both accept a null api, which
 * leaves no working handler.
 */
#include "plugins/video_player/messages.h"

#include <cmath>
#include <functional>

namespace plugins::video_player {

namespace pigeon = platform::flutter::pigeon;
namespace objc = platform::flutter::pigeon::objc;
using platform::List;
using platform::Map;
using platform::Value;

namespace {

// No text becomes a null Value instead of being left out, so the fields after it keep their
// positions in the list.
Value optionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

std::string describe(const std::optional<std::string>& s) { return s ? *s : "(null)"; }
std::string describe(const Value& v) { return v.isNull() ? "(null)" : v.description(); }
const char* describe(bool b) { return b ? "true" : "false"; }

// The object-runtime readers: a missing or null element, or one of another type, gives none.
Value element(const List& list, size_t i) { return objc::getNullableObjectAtIndex(list, i); }
int64_t integerAt(const List& list, size_t i) {
  Value v = element(list, i);
  if (const int64_t* n = v.intIf()) return *n;
  if (const double* d = v.doubleIf()) {
    // Converting a double outside the int64_t range is undefined in C++, and the range ends near
    // 9.22e18. The limit sits just below that, so NaN, the infinities and larger values fall
    // through to 0.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
  }
  return 0;
}
// Integers count as flags too, so 1 and -1 read as true and 0 as false. Doubles have no branch
// here, and whatever else arrives reads as false.
bool boolAt(const List& list, size_t i) {
  Value v = element(list, i);
  if (const bool* b = v.boolIf()) return *b;
  if (const int64_t* n = v.intIf()) return *n != 0;
  return false;
}
// A missing element, a null and a value of another type all end up as no text, the same state that
// optionalText writes out as null.
std::optional<std::string> textAt(const List& list, size_t i) {
  Value v = element(list, i);
  if (const std::string* s = v.stringIf()) return *s;
  return std::nullopt;
}
// Hands the number on as a Value without converting it, so an integer stays an integer and a
// double keeps its fraction. Anything else becomes null: 1920 is kept, but the text "1920" is not.
Value numberAt(const List& list, size_t i) {
  Value v = element(list, i);
  return v.isNumber() ? v : Value();
}

// Seeds a record's hash with its type name, so that two record types with the same field values
// start from different numbers. The string_view makes the hash depend on the characters, not on
// the pointer. std::hash need only agree within one run, so do not store the result.
uint64_t classHash(const char* typeName) { return std::hash<std::string_view>{}(typeName); }
// The result depends on field order: starting from 1, folding 2 then 3 gives 33 and then 1026,
// while 3 then 2 gives 34 and then 1056. Overflow simply wraps, because the type is unsigned.
uint64_t fold(uint64_t h, uint64_t field) { return h * 31 + field; }
// These overloads wrap each kind of field in a Value, so one deepHash serves them all. Having
// exact overloads for int64_t and bool keeps a flag from being hashed as an integer.
uint64_t hashOf(int64_t n) { return objc::deepHash(Value(n)); }
uint64_t hashOf(bool b) { return objc::deepHash(Value(b)); }
uint64_t hashOf(const Value& v) { return objc::deepHash(v); }
uint64_t hashOf(const std::optional<std::string>& s) { return objc::deepHash(optionalText(s)); }

// Keeps "no list" apart from "empty list": the first is written as null, the second as a list with
// no elements. recordsAt reads them back as the same two states.
template <class T>
Value recordList(const std::optional<std::vector<T>>& records) {
  if (!records) return Value();
  List l;
  for (const auto& r : *records) l.push_back(pigeon::toValue(r));
  return Value(std::move(l));
}

// Reads a slot of nested records. A slot that holds no list gives none, while an empty list gives
// an empty vector.
template <class T>
std::optional<std::vector<T>> recordsAt(const List& list, size_t i) {
  Value v = element(list, i);
  const List* l = v.listIf();
  if (!l) return std::nullopt;
  std::vector<T> out;
  for (const auto& e : *l) {
    // An element that does not convert is skipped without failing the rest, so the result can be
    // shorter than the input: three elements with one refused give two records, and later ones
    // move up a position.
    auto r = pigeon::as<T>(e);
    if (r.ok()) out.push_back(std::move(*r));
  }
  return out;
}

// Prints none as "(null)", an empty vector as "()" and two records as "(a, b)"; the separator goes
// before every element but the first.
template <class T>
std::string describeRecords(const std::optional<std::vector<T>>& records) {
  if (!records) return "(null)";
  std::string s = "(";
  for (size_t i = 0; i < records->size(); ++i) {
    s += (i ? ", " : "") + (*records)[i].description();
  }
  return s + ")";
}

}  // namespace

// ---- host API records

List PlatformVideoViewCreationParams::toList() const { return {Value(playerId)}; }

// Strict reading: if the id cannot be read, its error is returned and no record is built.
platform::Result<PlatformVideoViewCreationParams> PlatformVideoViewCreationParams::fromList(
    const List& list) {
  auto id = pigeon::at<int64_t>(list, 0);
  if (!id.ok()) return id.error();
  return PlatformVideoViewCreationParams{*id};
}

// Equality and hash both hand the whole record to the pigeon helpers. Replace them only as a pair,
// since equal records must hash alike.
bool PlatformVideoViewCreationParams::operator==(const PlatformVideoViewCreationParams& o) const {
  return pigeon::recordEquals(*this, o);
}
void PlatformVideoViewCreationParams::hash(pigeon::Hasher& hasher) const {
  pigeon::recordHash(*this, hasher);
}
std::string PlatformVideoViewCreationParams::description() const {
  return "PlatformVideoViewCreationParams(playerId: " + std::to_string(playerId) + ")";
}

List CreationOptions::toList() const { return {Value(uri), Value(httpHeaders)}; }

// Fields are checked in list order and the first failure is returned, so a bad uri hides a problem
// with the headers.
platform::Result<CreationOptions> CreationOptions::fromList(const List& list) {
  auto uri = pigeon::at<std::string>(list, 0);
  if (!uri.ok()) return uri.error();
  auto headers = pigeon::at<Map>(list, 1);
  if (!headers.ok()) return headers.error();
  // Reading the slot as a Map says nothing about what the map holds, so each pair is checked. One
  // key or value that is not a string refuses the whole record; an empty map passes.
  for (const auto& [k, v] : *headers) {
    if (!k.isString() || !v.isString()) {
      return pigeon::contractError("httpHeaders must map strings to strings");
    }
  }
  return CreationOptions{*uri, *headers};
}

bool CreationOptions::operator==(const CreationOptions& o) const {
  return pigeon::recordEquals(*this, o);
}
void CreationOptions::hash(pigeon::Hasher& hasher) const { pigeon::recordHash(*this, hasher); }
std::string CreationOptions::description() const {
  return "CreationOptions(uri: " + uri + ", httpHeaders: " + Value(httpHeaders).description() + ")";
}

List TexturePlayerIds::toList() const { return {Value(playerId), Value(textureId)}; }

// Both slots are integers, so swapping them would pass every check here. Keep the player id first
// and the texture id second, as toList writes them.
platform::Result<TexturePlayerIds> TexturePlayerIds::fromList(const List& list) {
  auto player = pigeon::at<int64_t>(list, 0);
  if (!player.ok()) return player.error();
  auto texture = pigeon::at<int64_t>(list, 1);
  if (!texture.ok()) return texture.error();
  return TexturePlayerIds{*player, *texture};
}

bool TexturePlayerIds::operator==(const TexturePlayerIds& o) const {
  return pigeon::recordEquals(*this, o);
}
void TexturePlayerIds::hash(pigeon::Hasher& hasher) const { pigeon::recordHash(*this, hasher); }
std::string TexturePlayerIds::description() const {
  return "TexturePlayerIds(playerId: " + std::to_string(playerId) +
         ", textureId: " + std::to_string(textureId) + ")";
}

// Registers the host-level methods, one channel each. Every handler captures its own copy of the
// api pointer, so the api lives at least as long as a registered handler.
void AVFoundationVideoPlayerApiSetup::setUp(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<AVFoundationVideoPlayerApi> api, std::string_view suffix) {
  auto codec = VideoPlayerPluginMessagesPigeonCodec::sharedInstance();
  // Captures the suffix by reference, which is fine because it is called only while this function
  // runs; no handler captures it.
  auto name = [&](const char* method) {
    return pigeon::channelName(kPackage, "AVFoundationVideoPlayerApi", method, suffix);
  };
  using Handler = pigeon::Handler;
  // With a null api, each method is registered with an empty Handler. The lambda built around the
  // null pointer is dropped here, so it never gets to dereference it.
  auto make = [&](Handler h) { return api ? std::move(h) : Handler(); };
  pigeon::setUpMethod(messenger, name("initialize"), codec,
                      make([api](const List&, const pigeon::Reply& reply) {
                        api->initialize();
                        reply.success();
                      }));
  pigeon::setUpMethod(messenger, name("createForPlatformView"), codec,
                      make([api](const List& args, const pigeon::Reply& reply) {
                        // There is no refusal branch as in the instance handlers: a failed Result
                        // is left to pigeon::take.
                        auto options = pigeon::take(pigeon::at<CreationOptions>(args, 0));
                        reply.success(Value(api->createForPlatformView(options)));
                      }));
  pigeon::setUpMethod(messenger, name("createForTextureView"), codec,
                      make([api](const List& args, const pigeon::Reply& reply) {
                        auto options = pigeon::take(pigeon::at<CreationOptions>(args, 0));
                        // The platform view call replies with its result directly, but this one
                        // returns a record, which must go through toValue before it can be sent.
                        reply.success(pigeon::toValue(api->createForTextureView(options)));
                      }));
  pigeon::setUpMethod(messenger, name("setMixWithOthers"), codec,
                      make([api](const List& args, const pigeon::Reply& reply) {
                        api->setMixWithOthers(pigeon::take(pigeon::at<bool>(args, 0)));
                        reply.success();
                      }));
  pigeon::setUpMethod(messenger, name("getAssetUrl"), codec,
                      make([api](const List& args, const pigeon::Reply& reply) {
                        auto asset = pigeon::take(pigeon::at<std::string>(args, 0));
                        // The package may be left out, so it is read as optional, unlike the asset
                        // name before it.
                        auto package = pigeon::take(pigeon::optionalAt<std::string>(args, 1));
                        auto url = api->fileURLForAsset(asset, package);
                        // An asset without a URL is not an error: the reply is a success carrying
                        // null.
                        reply.success(url ? Value(*url) : Value());
                      }));
}

// ---- track records

FVPMediaSelectionAudioTrackData FVPMediaSelectionAudioTrackData::makeWithIndex(
    int64_t index, std::optional<std::string> displayName, std::optional<std::string> languageCode,
    bool isSelected, std::optional<std::string> title) {
  // The braced values are matched by position, so their order must follow the struct's fields.
  return {index, std::move(displayName), std::move(languageCode), isSelected, std::move(title)};
}

List FVPMediaSelectionAudioTrackData::toList() const {
  return {Value(index), optionalText(displayName), optionalText(languageCode), Value(isSelected),
          optionalText(commonMetadataTitle)};
}

// Never returns an error: an empty list gives index 0, no texts and an unselected track.
platform::Result<FVPMediaSelectionAudioTrackData> FVPMediaSelectionAudioTrackData::fromList(
    const List& list) {
  return makeWithIndex(integerAt(list, 0), textAt(list, 1), textAt(list, 2), boolAt(list, 3),
                       textAt(list, 4));
}

// Compares the same five fields that hash() folds in. A field added to one must be added to the
// other, or equal records could hash differently.
bool FVPMediaSelectionAudioTrackData::operator==(const FVPMediaSelectionAudioTrackData& o) const {
  return index == o.index && displayName == o.displayName && languageCode == o.languageCode &&
         isSelected == o.isSelected && commonMetadataTitle == o.commonMetadataTitle;
}

uint64_t FVPMediaSelectionAudioTrackData::hash() const {
  uint64_t h = classHash(kTypeName);
  h = fold(h, hashOf(index));
  h = fold(h, hashOf(displayName));
  h = fold(h, hashOf(languageCode));
  h = fold(h, hashOf(isSelected));
  return fold(h, hashOf(commonMetadataTitle));
}

std::string FVPMediaSelectionAudioTrackData::description() const {
  return "FVPMediaSelectionAudioTrackData(index: " + std::to_string(index) +
         ", displayName: " + describe(displayName) + ", languageCode: " + describe(languageCode) +
         ", isSelected: " + describe(isSelected) +
         ", commonMetadataTitle: " + describe(commonMetadataTitle) + ")";
}

// The four numeric fields are Values already and go out unchanged, null included, so an unknown
// width still takes up its slot.
List FVPMediaSelectionVideoTrackData::toList() const {
  return {Value(variantIndex), optionalText(label), bitrate,          width, height,
          frameRate,           optionalText(codec), Value(isSelected)};
}

// The indices repeat toList's order, with codec at 6 after the four numbers. A number slot of the
// wrong type becomes null, while a bad variantIndex becomes 0.
platform::Result<FVPMediaSelectionVideoTrackData> FVPMediaSelectionVideoTrackData::fromList(
    const List& list) {
  FVPMediaSelectionVideoTrackData r;
  r.variantIndex = integerAt(list, 0);
  r.label = textAt(list, 1);
  r.bitrate = numberAt(list, 2);
  r.width = numberAt(list, 3);
  r.height = numberAt(list, 4);
  r.frameRate = numberAt(list, 5);
  r.codec = textAt(list, 6);
  r.isSelected = boolAt(list, 7);
  return r;
}

// The numeric fields are Values and go through deepEquals, the counterpart of the deepHash used by
// hash(); the plain fields compare with ==.
bool FVPMediaSelectionVideoTrackData::operator==(const FVPMediaSelectionVideoTrackData& o) const {
  return variantIndex == o.variantIndex && label == o.label &&
         objc::deepEquals(bitrate, o.bitrate) && objc::deepEquals(width, o.width) &&
         objc::deepEquals(height, o.height) && objc::deepEquals(frameRate, o.frameRate) &&
         codec == o.codec && isSelected == o.isSelected;
}

uint64_t FVPMediaSelectionVideoTrackData::hash() const {
  uint64_t h = classHash(kTypeName);
  h = fold(h, hashOf(variantIndex));
  h = fold(h, hashOf(label));
  h = fold(h, hashOf(bitrate));
  h = fold(h, hashOf(width));
  h = fold(h, hashOf(height));
  h = fold(h, hashOf(frameRate));
  h = fold(h, hashOf(codec));
  return fold(h, hashOf(isSelected));
}

std::string FVPMediaSelectionVideoTrackData::description() const {
  return "FVPMediaSelectionVideoTrackData(variantIndex: " + std::to_string(variantIndex) +
         ", label: " + describe(label) + ", bitrate: " + describe(bitrate) +
         ", width: " + describe(width) + ", height: " + describe(height) +
         ", frameRate: " + describe(frameRate) + ", codec: " + describe(codec) +
         ", isSelected: " + describe(isSelected) + ")";
}

List FVPAssetVideoTrackData::toList() const {
  return {Value(trackId),      optionalText(label), width, height, frameRate,
          optionalText(codec), Value(isSelected)};
}

// This layout has no bit rate, so from width on each index is one lower than in the media
// selection record: width is 2 here and 3 there. The list carries no type tag, so a mix-up would
// not be noticed.
platform::Result<FVPAssetVideoTrackData> FVPAssetVideoTrackData::fromList(const List& list) {
  FVPAssetVideoTrackData r;
  r.trackId = integerAt(list, 0);
  r.label = textAt(list, 1);
  r.width = numberAt(list, 2);
  r.height = numberAt(list, 3);
  r.frameRate = numberAt(list, 4);
  r.codec = textAt(list, 5);
  r.isSelected = boolAt(list, 6);
  return r;
}

// A null number takes part in the comparison like any other value, since deepEquals receives the
// Values as they are.
bool FVPAssetVideoTrackData::operator==(const FVPAssetVideoTrackData& o) const {
  return trackId == o.trackId && label == o.label && objc::deepEquals(width, o.width) &&
         objc::deepEquals(height, o.height) && objc::deepEquals(frameRate, o.frameRate) &&
         codec == o.codec && isSelected == o.isSelected;
}

uint64_t FVPAssetVideoTrackData::hash() const {
  uint64_t h = classHash(kTypeName);
  h = fold(h, hashOf(trackId));
  h = fold(h, hashOf(label));
  h = fold(h, hashOf(width));
  h = fold(h, hashOf(height));
  h = fold(h, hashOf(frameRate));
  h = fold(h, hashOf(codec));
  return fold(h, hashOf(isSelected));
}

std::string FVPAssetVideoTrackData::description() const {
  return "FVPAssetVideoTrackData(trackId: " + std::to_string(trackId) +
         ", label: " + describe(label) + ", width: " + describe(width) +
         ", height: " + describe(height) + ", frameRate: " + describe(frameRate) +
         ", codec: " + describe(codec) + ", isSelected: " + describe(isSelected) + ")";
}

// Always two slots, asset tracks first; a list that is none is sent as null, so the other one
// keeps its position.
List FVPNativeVideoTrackData::toList() const {
  return {recordList(assetTracks), recordList(mediaSelectionTracks)};
}

platform::Result<FVPNativeVideoTrackData> FVPNativeVideoTrackData::fromList(const List& list) {
  return FVPNativeVideoTrackData{recordsAt<FVPAssetVideoTrackData>(list, 0),
                                 recordsAt<FVPMediaSelectionVideoTrackData>(list, 1)};
}

// None and an empty vector are unequal, and the order of the tracks counts.
bool FVPNativeVideoTrackData::operator==(const FVPNativeVideoTrackData& o) const {
  return assetTracks == o.assetTracks && mediaSelectionTracks == o.mediaSelectionTracks;
}

uint64_t FVPNativeVideoTrackData::hash() const {
  // None hashes to 0 and an empty vector to 1, matching the difference that operator== makes. A
  // vector with one record whose hash is 5 gives 1 * 31 + 5 = 36.
  auto listHash = [](const auto& records) -> uint64_t {
    if (!records) return 0;
    uint64_t h = 1;
    for (const auto& r : *records) h = fold(h, r.hash());
    return h;
  };
  uint64_t h = classHash(kTypeName);
  h = fold(h, listHash(assetTracks));
  return fold(h, listHash(mediaSelectionTracks));
}

std::string FVPNativeVideoTrackData::description() const {
  return "FVPNativeVideoTrackData(assetTracks: " + describeRecords(assetTracks) +
         ", mediaSelectionTracks: " + describeRecords(mediaSelectionTracks) + ")";
}

std::shared_ptr<platform::flutter::FlutterStandardMessageCodec>
FVPGetVideoPlayerInstanceMessagesCodec() {
  return FVPVideoPlayerInstanceMessagesPigeonCodec::sharedInstance();
}

// ---- instance API channels

std::string FVPVideoPlayerInstanceChannelName(std::string_view method, std::string_view suffix) {
  // The sending side must build exactly the same string, so the prefix and method names are part
  // of the protocol: changing either breaks the connection.
  return "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi." +
         std::string(method) + objc::suffix(suffix);
}

namespace {

using platform::flutter::FlutterReply;
using Api = FVPVideoPlayerInstanceApi;
using Handler = std::function<void(Api& api, const List& args, const FlutterReply& reply)>;

// One code covers both refused arguments and a message that is no list; only the text tells them
// apart.
FlutterError invalidArgument(const std::string& text) {
  return FlutterError::errorWithCode("invalid-argument", text);
}

// Argument readers, converting as a number object would: a null argument reads as NO, 0.0 or
// 0, and any number converts. A missing argument or one that is not a number is refused.
std::optional<double> numberArg(const List& args, size_t i) {
  if (i >= args.size()) return std::nullopt;
  const Value& v = args[i];
  if (v.isNull()) return 0.0;
  if (const double* d = v.doubleIf()) return *d;
  if (const int64_t* n = v.intIf()) return static_cast<double>(*n);
  if (const bool* b = v.boolIf()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}
// A real boolean is taken directly; otherwise the number rule applies, so null and 0 read as false
// and 0.5 as true. A text or a missing argument gives none.
std::optional<bool> boolArg(const List& args, size_t i) {
  if (i < args.size()) {
    if (const bool* b = args[i].boolIf()) return *b;
  }
  auto n = numberArg(args, i);
  if (!n) return std::nullopt;
  return *n != 0;
}
std::optional<double> doubleArg(const List& args, size_t i) { return numberArg(args, i); }
// Integers are returned before the detour through double, which is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
std::optional<int64_t> intArg(const List& args, size_t i) {
  if (i < args.size()) {
    if (const int64_t* n = args[i].intIf()) return *n;
  }
  auto n = numberArg(args, i);
  // Truncated toward zero; what no 64-bit integer holds is refused.
  if (!n || !std::isfinite(*n) || std::fabs(*n) >= 9.2e18) return std::nullopt;
  // The checks above make this cast defined. A position of 1500.9 becomes 1500.
  return static_cast<int64_t>(*n);
}

// Methods without a result leave it at the default null Value. The error and the result are both
// passed on, and wrapResult forms the reply from the pair.
void replyDone(const FlutterReply& reply, const FVPError& error, const Value& result = {}) {
  reply(objc::wrapResult(result, error));
}

// When the argument is none, this has already sent the refusal, so the caller must return at once;
// going on would answer the same call twice.
template <class T>
bool require(const std::optional<T>& arg, const char* what, const FlutterReply& reply) {
  if (arg) return true;
  replyDone(reply, invalidArgument(std::string("Expected ") + what));
  return false;
}

}  // namespace

void SetUpFVPVideoPlayerInstanceApiWithSuffix(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<FVPVideoPlayerInstanceApi> api, std::string_view suffix) {
  // The handlers capture nothing and receive the api with each call, so this table can be built
  // even when the api is null.
  const std::pair<const char*, Handler> methods[] = {
      {"setLooping",
       [](Api& api, const List& args, const FlutterReply& reply) {
         auto looping = boolArg(args, 0);
         if (!require(looping, "a boolean", reply)) return;
         FVPError error;
         api.setLooping(*looping, error);
         replyDone(reply, error);
       }},
      {"setVolume",
       [](Api& api, const List& args, const FlutterReply& reply) {
         auto volume = doubleArg(args, 0);
         if (!require(volume, "a volume", reply)) return;
         // The error is an out parameter: it starts empty, the api may fill it, and the reply is
         // sent after the call returns.
         FVPError error;
         api.setVolume(*volume, error);
         replyDone(reply, error);
       }},
      {"setPlaybackSpeed",
       [](Api& api, const List& args, const FlutterReply& reply) {
         auto speed = doubleArg(args, 0);
         if (!require(speed, "a speed", reply)) return;
         FVPError error;
         api.setPlaybackSpeed(*speed, error);
         replyDone(reply, error);
       }},
      {"play",
       [](Api& api, const List&, const FlutterReply& reply) {
         FVPError error;
         api.playWithError(error);
         replyDone(reply, error);
       }},
      {"getPosition",
       [](Api& api, const List&, const FlutterReply& reply) {
         FVPError error;
         int64_t position = api.position(error);
         replyDone(reply, error, Value(position));
       }},
      {"seekTo",
       [](Api& api, const List& args, const FlutterReply& reply) {
         auto position = intArg(args, 0);
         if (!require(position, "a position in milliseconds", reply)) return;
         // The reply is sent from the completion callback, which may run after this handler has
         // returned. It is therefore captured by value, as the reference parameter would be gone
         // by then.
         api.seekTo(*position, [reply](FVPError error) { replyDone(reply, error); });
       }},
      {"pause",
       [](Api& api, const List&, const FlutterReply& reply) {
         FVPError error;
         api.pauseWithError(error);
         replyDone(reply, error);
       }},
      {"dispose",
       [](Api& api, const List&, const FlutterReply& reply) {
         FVPError error;
         // Only the player is told to dispose; this handler does not itself remove the channel
         // handlers. Calling the set-up function with a null api and the same suffix does that.
         api.disposeWithError(error);
         replyDone(reply, error);
       }},
      {"getAudioTracks",
       [](Api& api, const List&, const FlutterReply& reply) {
         FVPError error;
         auto tracks = api.getAudioTracks(error);
         // With no audio tracks the reply carries an empty list, not null.
         List l;
         for (const auto& t : tracks) l.push_back(pigeon::toValue(t));
         replyDone(reply, error, Value(std::move(l)));
       }},
      {"selectAudioTrack",
       [](Api& api, const List& args, const FlutterReply& reply) {
         // Only the type is checked here, not the range, so -1 or an index past the last track
         // reaches the api.
         auto index = intArg(args, 0);
         if (!require(index, "a track index", reply)) return;
         FVPError error;
         api.selectAudioTrackAtIndex(*index, error);
         replyDone(reply, error);
       }},
      {"getVideoTracks",
       [](Api& api, const List&, const FlutterReply& reply) {
         // Answers from the callback, as seekTo does, with its own copy of the reply. Missing data
         // is sent as null next to whatever error came with it.
         api.getVideoTracks([reply](std::optional<FVPNativeVideoTrackData> data, FVPError error) {
           replyDone(reply, error, data ? pigeon::toValue(*data) : Value());
         });
       }},
      {"selectVideoTrack",
       [](Api& api, const List& args, const FlutterReply& reply) {
         // A null bit rate reaches the api as 0, while a missing one is refused.
         auto bitrate = intArg(args, 0);
         if (!require(bitrate, "a bit rate", reply)) return;
         FVPError error;
         api.selectVideoTrackWithBitrate(*bitrate, error);
         replyDone(reply, error);
       }},
      {"setPreventsDisplaySleepDuringVideoPlayback",
       [](Api& api, const List& args, const FlutterReply& reply) {
         auto prevents = boolArg(args, 0);
         if (!require(prevents, "a boolean", reply)) return;
         FVPError error;
         api.setPreventsDisplaySleepDuringVideoPlayback(*prevents, error);
         replyDone(reply, error);
       }},
  };
  auto codec = FVPGetVideoPlayerInstanceMessagesCodec();
  for (const auto& [method, handler] : methods) {
    platform::flutter::FlutterBasicMessageChannel channel(
        FVPVideoPlayerInstanceChannelName(method, suffix), messenger, codec);
    // A null api clears the handler of every method in the table, which undoes an earlier set-up
    // made with the same suffix.
    if (!api) {
      channel.setMessageHandler(nullptr);
      continue;
    }
    // The table is local to this function, so the handler is copied into the lambda. The captured
    // api pointer keeps the api alive while the channel handler exists.
    channel.setMessageHandler([api, handler = handler](const Value& message, FlutterReply reply) {
      // A null message counts as an empty argument list: "play" then runs normally, while
      // "setVolume" is refused because argument 0 is missing.
      static const List kNoArguments;
      const List* args = message.listIf();
      // Any other message that is not a list is answered with an error before the api is touched,
      // so the sender is not left waiting.
      if (!args && !message.isNull()) {
        replyDone(reply, invalidArgument("The message is not an argument list"));
        return;
      }
      handler(*api, args ? *args : kNoArguments, reply);
    });
  }
}

}  // namespace plugins::video_player
