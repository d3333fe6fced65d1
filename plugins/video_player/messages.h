// The package's copies of the generated channel code: the plugin's host API with its three
// records, and the per-player instance API with its four track records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flutter/pigeon.h"

namespace plugins::video_player {

// The same text is the package part of the instance channel names, as in
// "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.play", so the two have to
// change together.
inline constexpr const char* kPackage = "video_player_avfoundation";

using FlutterError = platform::flutter::FlutterError;
// The error slot of an instance-API method: none unless the call fails.
using FVPError = std::optional<FlutterError>;

// ---- host API

struct PlatformVideoViewCreationParams {
  // The byte the codec writes ahead of the record's list. Both codecs in this header number from
  // 129, so one byte stands for different records: 129 is this one in the plugin's codec and the
  // audio track in the instance codec. Decode a message with the codec that encoded it.
  static constexpr uint8_t kMarker = 129;
  static constexpr const char* kTypeName = "PlatformVideoViewCreationParams";
  int64_t playerId = 0;

  platform::List toList() const;
  // Reads by position and does not fill gaps: {7} gives player 7, while an empty list or {"7"}
  // gives a failed Result. Check ok() before using the record.
  static platform::Result<PlatformVideoViewCreationParams> fromList(const platform::List& list);
  bool operator==(const PlatformVideoViewCreationParams& o) const;
  // Feeds the caller's hasher and leaves finalize() to the caller, unlike the track records below,
  // whose hash() returns the finished number.
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
  std::string description() const;
};

struct CreationOptions {
  static constexpr uint8_t kMarker = 130;
  static constexpr const char* kTypeName = "CreationOptions";
  std::string uri;
  // The map type itself accepts keys and values of other kinds. The text rule is kept by fromList,
  // which refuses {1: "v"} and {"k": 2}; a map assigned directly does not pass through that check.
  platform::Map httpHeaders;  // string to string

  platform::List toList() const;
  static platform::Result<CreationOptions> fromList(const platform::List& list);
  bool operator==(const CreationOptions& o) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
  std::string description() const;
};

struct TexturePlayerIds {
  static constexpr uint8_t kMarker = 131;
  static constexpr const char* kTypeName = "TexturePlayerIds";
  int64_t playerId = 0;
  int64_t textureId = 0;

  platform::List toList() const;
  // Both ids are required: {1, 2} is read, but {1}, {null, 2} and {1, "2"} are refused.
  static platform::Result<TexturePlayerIds> fromList(const platform::List& list);
  bool operator==(const TexturePlayerIds& o) const;
  void hash(platform::flutter::pigeon::Hasher& hasher) const;
  std::string description() const;
};

using VideoPlayerPluginMessagesPigeonCodec =
    platform::flutter::pigeon::Codec<PlatformVideoViewCreationParams, CreationOptions,
                                     TexturePlayerIds>;

// Failures are thrown as pigeon::PigeonError.
class AVFoundationVideoPlayerApi {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~AVFoundationVideoPlayerApi() = default;
  virtual void initialize() = 0;
  // Returns the player id alone, where the texture variant has to return the texture id as well.
  virtual int64_t createForPlatformView(const CreationOptions& options) = 0;
  virtual TexturePlayerIds createForTextureView(const CreationOptions& options) = 0;
  virtual void setMixWithOthers(bool mixWithOthers) = 0;
  // An empty result is an ordinary answer, separate from failure, which leaves by exception.
  virtual std::optional<std::string> fileURLForAsset(const std::string& asset,
                                                     const std::optional<std::string>& package) = 0;
};

struct AVFoundationVideoPlayerApiSetup {
  // Installs the five handlers (each holding `api`), or removes them for null.
  static void setUp(const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
                    std::shared_ptr<AVFoundationVideoPlayerApi> api, std::string_view suffix = {});
};

// ---- per-player instance API

struct FVPMediaSelectionAudioTrackData {
  static constexpr uint8_t kMarker = 129;
  static constexpr const char* kTypeName = "FVPMediaSelectionAudioTrackData";
  // Reading is lenient here, unlike in the host records: 3.9 becomes 3, while the text "5" or an
  // infinity becomes 0, and fromList still succeeds.
  int64_t index = 0;
  std::optional<std::string> displayName;
  std::optional<std::string> languageCode;
  // Read from a boolean or a number: 1 gives true and 0 gives false. Text such as "yes" gives
  // false.
  bool isSelected = false;
  std::optional<std::string> commonMetadataTitle;

  // Takes the values in field order, which is also their order in the list.
  static FVPMediaSelectionAudioTrackData makeWithIndex(int64_t index,
                                                       std::optional<std::string> displayName,
                                                       std::optional<std::string> languageCode,
                                                       bool isSelected,
                                                       std::optional<std::string> title);
  platform::List toList() const;
  static platform::Result<FVPMediaSelectionAudioTrackData> fromList(const platform::List& list);
  bool operator==(const FVPMediaSelectionAudioTrackData& o) const;
  uint64_t hash() const;
  std::string description() const;
};

// Number fields hold null or a number.
struct FVPMediaSelectionVideoTrackData {
  static constexpr uint8_t kMarker = 130;
  static constexpr const char* kTypeName = "FVPMediaSelectionVideoTrackData";
  int64_t variantIndex = 0;
  std::optional<std::string> label;
  // Kept as a Value so that null stays distinct from zero. Integer 1000 and double 1000.0 compare
  // equal and hash alike, so the way a number was encoded does not matter.
  platform::Value bitrate;
  platform::Value width;
  platform::Value height;
  platform::Value frameRate;
  std::optional<std::string> codec;
  bool isSelected = false;

  platform::List toList() const;
  static platform::Result<FVPMediaSelectionVideoTrackData> fromList(const platform::List& list);
  bool operator==(const FVPMediaSelectionVideoTrackData& o) const;
  uint64_t hash() const;
  std::string description() const;
};

struct FVPAssetVideoTrackData {
  static constexpr uint8_t kMarker = 131;
  static constexpr const char* kTypeName = "FVPAssetVideoTrackData";
  int64_t trackId = 0;
  std::optional<std::string> label;
  platform::Value width;
  platform::Value height;
  platform::Value frameRate;
  std::optional<std::string> codec;
  bool isSelected = false;

  platform::List toList() const;
  static platform::Result<FVPAssetVideoTrackData> fromList(const platform::List& list);
  bool operator==(const FVPAssetVideoTrackData& o) const;
  uint64_t hash() const;
  std::string description() const;
};

// Carries two lists of tracks, each of which may be absent. Absent and empty are different states:
// the first is encoded as null and prints "(null)", the second prints "()".
struct FVPNativeVideoTrackData {
  static constexpr uint8_t kMarker = 132;
  static constexpr const char* kTypeName = "FVPNativeVideoTrackData";
  // First in the encoded list, so when it is absent a null holds its place and
  // mediaSelectionTracks stays second.
  std::optional<std::vector<FVPAssetVideoTrackData>> assetTracks;
  std::optional<std::vector<FVPMediaSelectionVideoTrackData>> mediaSelectionTracks;

  platform::List toList() const;
  static platform::Result<FVPNativeVideoTrackData> fromList(const platform::List& list);
  bool operator==(const FVPNativeVideoTrackData& o) const;
  uint64_t hash() const;
  std::string description() const;
};

using FVPVideoPlayerInstanceMessagesPigeonCodec =
    platform::flutter::pigeon::Codec<FVPMediaSelectionAudioTrackData,
                                     FVPMediaSelectionVideoTrackData, FVPAssetVideoTrackData,
                                     FVPNativeVideoTrackData>;
// The codec for the per-player channels. Both ends have to use it, since its markers 129 to 132
// overlap those of the plugin's codec.
std::shared_ptr<platform::flutter::FlutterStandardMessageCodec>
FVPGetVideoPlayerInstanceMessagesCodec();

// What one player answers on its own channels. Failures are reported through the FVPError slot or
// the completion's FVPError, not thrown as in the host API. Some channel names are shorter than or
// differ from the method names: "play", "pause", "dispose", "getPosition", "selectAudioTrack" and
// "selectVideoTrack".
class FVPVideoPlayerInstanceApi {
 public:
  virtual ~FVPVideoPlayerInstanceApi() = default;
  virtual void setLooping(bool looping, FVPError& error) = 0;
  virtual void setVolume(double volume, FVPError& error) = 0;
  virtual void setPlaybackSpeed(double speed, FVPError& error) = 0;
  virtual void playWithError(FVPError& error) = 0;
  virtual int64_t position(FVPError& error) = 0;
  // Finishes through the completion, not on return, and an empty FVPError means success. A
  // fractional argument loses its fraction on the way in: 2500.9 arrives as 2500.
  virtual void seekTo(int64_t position, std::function<void(FVPError)> completion) = 0;
  virtual void pauseWithError(FVPError& error) = 0;
  virtual void disposeWithError(FVPError& error) = 0;
  virtual std::vector<FVPMediaSelectionAudioTrackData> getAudioTracks(FVPError& error) = 0;
  virtual void selectAudioTrackAtIndex(int64_t index, FVPError& error) = 0;
  // The track data is optional so that the completion can deliver an error without any.
  virtual void getVideoTracks(
      std::function<void(std::optional<FVPNativeVideoTrackData>, FVPError)> completion) = 0;
  // A null argument arrives as 0, which sets the item's preferred peak bit rate to 0 and so undoes
  // an earlier choice.
  virtual void selectVideoTrackWithBitrate(int64_t bitrate, FVPError& error) = 0;
  virtual void setPreventsDisplaySleepDuringVideoPlayback(bool prevents, FVPError& error) = 0;
};

// "dev.flutter.pigeon.video_player_avfoundation.VideoPlayerInstanceApi.<method>" and, for a
// non-empty suffix, "." and the suffix.
std::string FVPVideoPlayerInstanceChannelName(std::string_view method, std::string_view suffix);

// Installs the thirteen handlers (each holding `api`), or removes them for null. A null
// argument reads as NO, 0.0 or 0; a missing one, or one that is not a number, is answered with
// an "invalid-argument" error.
void SetUpFVPVideoPlayerInstanceApiWithSuffix(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    std::shared_ptr<FVPVideoPlayerInstanceApi> api, std::string_view suffix);

}  // namespace plugins::video_player
