// The media framework stand-in: URL assets, player items, players, video outputs and player
// layers, over a backend that does the real work (a GStreamer pipeline in production, a
// scripted fake in tests).
//
// Threads: the objects are used on the main queue. Loads complete, key-value changes are
// announced and seeks complete there too: a backend's reports hop to the main queue before
// they touch an object. Only the video output's frame calls and the time mapping run on
// other threads (the engine's raster thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/flutter/engine.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/media/core_media.h"

namespace platform::media {

using PixelBufferRef = flutter::PixelBufferRef;

inline constexpr const char* AVMediaTypeVideo = "vide";
inline constexpr const char* AVMediaTypeAudio = "soun";
inline constexpr const char* AVMediaCharacteristicAudible = "public.audible";
inline constexpr const char* AVURLAssetHTTPHeaderFieldsKey = "AVURLAssetHTTPHeaderFieldsKey";
inline constexpr const char* AVPlayerItemDidPlayToEndTimeNotification =
    "AVPlayerItemDidPlayToEndTimeNotification";
// Error user-info keys: a text, and a nested error as {"domain", "code", "description",
// "userInfo"}.
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* kMediaErrorDomain = "com.razivozev.media";

// Video output settings: keys and the values this platform knows.
inline constexpr const char* kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
inline constexpr const char* kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
inline constexpr const char* AVVideoColorPropertiesKey = "AVVideoColorPropertiesKey";
inline constexpr const char* AVVideoColorPrimariesKey = "ColorPrimaries";
inline constexpr const char* AVVideoTransferFunctionKey = "TransferFunction";
inline constexpr const char* AVVideoYCbCrMatrixKey = "YCbCrMatrix";
inline constexpr const char* AVVideoColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* AVVideoTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* AVVideoYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
// 32-bit BGRA, the one format the outputs deliver.
inline constexpr uint32_t kCVPixelFormatType_32BGRA = 0x42475241;

enum MediaErrorCode : int64_t {
  kMediaErrorCannotOpen = 1,    // missing file, unreachable or refusing server
  kMediaErrorCannotDecode = 2,  // not media, truncated, or no decoder
  kMediaErrorNoBackend = 3,     // no media framework on this machine
  kMediaErrorInternal = 4,
};

// The error's failure reason and underlying error, when it carries them.
std::optional<std::string> failureReason(const Error& error);
std::optional<Error> underlyingError(const Error& error);
Value errorValue(const Error& error);

enum class AVKeyValueStatus : int64_t {
  Unknown = 0,
  Loading = 1,
  Loaded = 2,
  Failed = 3,
  Cancelled = 4,
};
enum class AVPlayerItemStatus : int64_t { Unknown = 0, ReadyToPlay = 1, Failed = 2 };
enum class AVPlayerActionAtItemEnd : int64_t { Advance = 0, Pause = 1, None = 2 };

// ---- what a backend learns of a resource

struct TrackInfo {
  int32_t trackID = 0;
  std::string mediaType;  // AVMediaTypeVideo or AVMediaTypeAudio
  CGAffineTransform preferredTransform = CGAffineTransformIdentity;
  CGSize naturalSize;
  CMTime minFrameDuration = kCMTimeInvalid;
  float nominalFrameRate = 0;
};

struct AudioOptionInfo {
  std::string displayName;
  std::optional<std::string> languageCode;
  std::optional<std::string> title;
};

struct AVAssetVariantVideoAttributes {
  CGSize presentationSize;
  double nominalFrameRate = 0;
  std::vector<uint32_t> codecTypes;  // four-character codes
};

struct AVAssetVariant {
  double peakBitRate = 0;
  std::optional<AVAssetVariantVideoAttributes> videoAttributes;
};

struct MediaInfo {
  CMTime duration = kCMTimeIndefinite;
  std::vector<TrackInfo> tracks;
  // The audible selection group; none when the resource offers no choice of audio.
  std::vector<AudioOptionInfo> audioOptions;
  size_t selectedAudioOption = 0;
  // The renditions of an adaptive stream; empty for anything else.
  std::vector<AVAssetVariant> variants;
  CGSize presentationSize;
  bool canPlayFastForward = true;
  bool canPlaySlowForward = true;
};

struct MediaRequest {
  URL url;
  std::map<std::string, std::string> httpHeaders;
};

// A decoded frame: its buffer, presentation time and a number that changes with every frame.
struct VideoFrame {
  PixelBufferRef buffer;
  CMTime time = kCMTimeInvalid;
  uint64_t serial = 0;
};

// ---- the backend

// Reports of a pipeline; called from any thread, never after Pipeline::stop returns.
class PipelineListener {
 public:
  virtual ~PipelineListener() = default;
  virtual void pipelineReady(const MediaInfo& info) = 0;
  virtual void pipelineFailed(const Error& error) = 0;
  // `loaded`: every range loaded so far, in stream time.
  virtual void pipelineBuffering(bool likelyToKeepUp, std::vector<CMTimeRange> loaded) = 0;
  virtual void pipelineEnded() = 0;
  // The media runs longer than the duration `pipelineReady` gave: media that declares no
  // duration shows its length as it plays, and at its end.
  virtual void pipelineDurationChanged(CMTime duration) = 0;
};

// One item's playback. Every call may come before the pipeline is ready; it then takes effect
// once it is. frameAt and currentTime are called from any thread.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // 0 pauses.
  virtual void setRate(double rate) = 0;
  // `done` runs once, on any thread, with false when the seek was superseded or failed.
  virtual void seek(CMTime target, CMTime toleranceBefore, CMTime toleranceAfter,
                    std::function<void(bool finished)> done) = 0;
  virtual CMTime currentTime() const = 0;
  virtual void setVolume(float volume) = 0;
  // 0 lifts the cap.
  virtual void setPreferredPeakBitRate(double bitsPerSecond) = 0;
  virtual void selectAudioOption(size_t index) = 0;
  // Frames come out turned by `transform` (a quarter-turn multiple, possibly mirrored).
  virtual void setVideoTransform(const CGAffineTransform& transform) = 0;
  // The newest frame at or before `itemTime`; an empty frame when none is decoded.
  virtual VideoFrame frameAt(CMTime itemTime) = 0;
  // Ends playback and frees the pipeline's threads; no report follows.
  virtual void stop() = 0;
};

// Stops a load that has not ended; from any thread, any number of times. Empty when the load
// ended before it was handed back.
using LoadCancel = std::function<void()>;

class MediaBackend {
 public:
  virtual ~MediaBackend() = default;
  // Learns what the resource holds; `done` runs once, on any thread, unless the load is
  // cancelled first. Loads run independently of one another.
  virtual LoadCancel loadInfo(const MediaRequest& request,
                              std::function<void(Result<MediaInfo>)> done) = 0;
  // A pipeline that starts loading at once and reports to `listener` (held weakly).
  virtual std::shared_ptr<Pipeline> makePipeline(const MediaRequest& request,
                                                 std::weak_ptr<PipelineListener> listener) = 0;
};

// The process's backend; setBackend(nullptr) restores the default one.
std::shared_ptr<MediaBackend> currentBackend();
void setBackend(std::shared_ptr<MediaBackend> backend);
// The default: GStreamer when it is built in, else a backend that fails every load.
std::shared_ptr<MediaBackend> makeDefaultBackend();

// Installs a backend for a scope and puts the default back after.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<MediaBackend> backend) { setBackend(std::move(backend)); }
  ~ScopedBackend() { setBackend(nullptr); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
};

// ---- key-value observing

class KeyValueObservable;

class KeyValueObserver {
 public:
  virtual ~KeyValueObserver() = default;
  virtual void observeValueForKeyPath(const std::string& keyPath, KeyValueObservable& object,
                                      void* context) = 0;
};

class KeyValueObservable {
 public:
  virtual ~KeyValueObservable() = default;
  // The object holds the observer weakly.
  void addObserver(std::weak_ptr<KeyValueObserver> observer, const std::string& keyPath,
                   void* context);
  void removeObserver(const KeyValueObserver* observer, const std::string& keyPath);
  size_t observationCount() const;

 protected:
  // Tells the key path's observers, on the calling thread. Observers may add or remove
  // observations while they run.
  void didChangeValueForKey(const std::string& keyPath);

 private:
  struct Observation {
    std::weak_ptr<KeyValueObserver> observer;
    const KeyValueObserver* identity;
    std::string keyPath;
    void* context;
  };
  mutable std::mutex mutex_;
  std::vector<Observation> observations_;
};

// ---- assets

class AVAssetTrack {
 public:
  explicit AVAssetTrack(TrackInfo info) : info_(std::move(info)) {}
  int32_t trackID() const { return info_.trackID; }
  const std::string& mediaType() const { return info_.mediaType; }
  CGAffineTransform preferredTransform() const { return info_.preferredTransform; }
  CGSize naturalSize() const { return info_.naturalSize; }
  CMTime minFrameDuration() const { return info_.minFrameDuration; }
  float nominalFrameRate() const { return info_.nominalFrameRate; }
  // A track's values come with its asset's: every key is loaded.
  AVKeyValueStatus statusOfValueForKey(const std::string& key, Error* error = nullptr) const;
  // `handler` runs on the main queue.
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys, Block handler);

 private:
  TrackInfo info_;
};

class AVMediaSelectionOption {
 public:
  AVMediaSelectionOption(size_t index, AudioOptionInfo info)
      : index_(index), info_(std::move(info)) {}
  size_t index() const { return index_; }
  const std::string& displayName() const { return info_.displayName; }
  // The option's locale's language code.
  const std::optional<std::string>& languageCode() const { return info_.languageCode; }
  // The common-metadata title.
  const std::optional<std::string>& commonMetadataTitle() const { return info_.title; }
  bool isEqual(const AVMediaSelectionOption& other) const {
    return index_ == other.index_ && info_.displayName == other.info_.displayName;
  }

 private:
  size_t index_;
  AudioOptionInfo info_;
};

class AVMediaSelectionGroup {
 public:
  explicit AVMediaSelectionGroup(std::vector<std::shared_ptr<AVMediaSelectionOption>> options)
      : options_(std::move(options)) {}
  const std::vector<std::shared_ptr<AVMediaSelectionOption>>& options() const { return options_; }

 private:
  std::vector<std::shared_ptr<AVMediaSelectionOption>> options_;
};

class AVURLAsset : public std::enable_shared_from_this<AVURLAsset> {
 public:
  // `options` may hold AVURLAssetHTTPHeaderFieldsKey: a map of header names to values.
  static std::shared_ptr<AVURLAsset> URLAssetWithURL(const platform::URL& url,
                                                     const Value& options = {});

  const platform::URL& url() const { return request_.url; }
  const MediaRequest& request() const { return request_; }

  AVKeyValueStatus statusOfValueForKey(const std::string& key, Error* error = nullptr) const;
  // Loads every key at once; `handler` runs on the main queue when loading ends. A load that
  // was cancelled starts again.
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys, Block handler);
  // Stops a load under way: every key is then cancelled and the waiting handlers run.
  void cancelLoading();
  void loadTracksWithMediaType(
      const std::string& mediaType,
      std::function<void(std::vector<std::shared_ptr<AVAssetTrack>>, std::optional<Error>)>
          completion);
  // What is loaded so far; empty before.
  std::vector<std::shared_ptr<AVAssetTrack>> tracksWithMediaType(const std::string& type) const;
  // kCMTimeZero until loaded.
  CMTime duration() const;
  // A longer duration than the load found, learnt from playing the media; ignored before the
  // load ends.
  void extendDuration(CMTime duration);
  std::shared_ptr<AVMediaSelectionGroup> mediaSelectionGroupForMediaCharacteristic(
      const std::string& characteristic) const;
  std::vector<AVAssetVariant> variants() const;

 private:
  explicit AVURLAsset(MediaRequest request) : request_(std::move(request)) {}
  void finishLoading(uint64_t generation, Result<MediaInfo> info);

  const MediaRequest request_;
  mutable std::mutex mutex_;
  AVKeyValueStatus status_ = AVKeyValueStatus::Unknown;
  std::optional<Error> error_;
  MediaInfo info_;
  std::vector<std::shared_ptr<AVAssetTrack>> tracks_;
  std::shared_ptr<AVMediaSelectionGroup> audible_;
  std::vector<Block> waiting_;
  LoadCancel cancel_;
  // Tells a load's late answer from the current one's.
  uint64_t generation_ = 0;
};

// ---- video compositions

struct AVMutableVideoCompositionLayerInstruction {
  int32_t trackID = 0;
  CGAffineTransform transform = CGAffineTransformIdentity;
  CMTime atTime = kCMTimeZero;
  void setTransform(const CGAffineTransform& t, CMTime time) { transform = t, atTime = time; }
};

struct AVMutableVideoCompositionInstruction {
  CMTimeRange timeRange{kCMTimeZero, kCMTimeZero};
  std::vector<AVMutableVideoCompositionLayerInstruction> layerInstructions;
};

struct AVMutableVideoComposition {
  std::vector<AVMutableVideoCompositionInstruction> instructions;
  CGSize renderSize;
  CMTime frameDuration = kCMTimeInvalid;
  int32_t sourceTrackIDForFrameTiming = 0;
};

// ---- items, outputs, players

class AVPlayer;
class AVPlayerItemVideoOutput;

class AVPlayerItem : public KeyValueObservable, public std::enable_shared_from_this<AVPlayerItem> {
 public:
  static std::shared_ptr<AVPlayerItem> playerItemWithAsset(std::shared_ptr<AVURLAsset> asset);
  ~AVPlayerItem() override;

  const std::shared_ptr<AVURLAsset>& asset() const { return asset_; }
  AVPlayerItemStatus status() const { return status_; }
  const std::optional<Error>& error() const { return error_; }
  // The video's size as shown: the composition's render size when one is set.
  CGSize presentationSize() const;
  const std::vector<CMTimeRange>& loadedTimeRanges() const { return loadedTimeRanges_; }
  bool isPlaybackLikelyToKeepUp() const { return likelyToKeepUp_; }
  bool canPlayFastForward() const { return info_.canPlayFastForward; }
  bool canPlaySlowForward() const { return info_.canPlaySlowForward; }
  CMTime duration() const;
  CMTime currentTime() const;

  const std::optional<AVMutableVideoComposition>& videoComposition() const { return composition_; }
  void setVideoComposition(std::optional<AVMutableVideoComposition> composition);

  void addOutput(const std::shared_ptr<AVPlayerItemVideoOutput>& output);
  const std::vector<std::shared_ptr<AVPlayerItemVideoOutput>>& outputs() const { return outputs_; }

  // Exact seek; `completion` runs once, on the main queue: unfinished at once when the item has
  // failed, or when it fails before the seek ends.
  void seekToTime(CMTime time, std::function<void(bool finished)> completion);
  void seekToTime(CMTime time, CMTime toleranceBefore, CMTime toleranceAfter,
                  std::function<void(bool finished)> completion);

  // The selected option of the item's audible group; none before the item is ready.
  std::shared_ptr<AVMediaSelectionOption> selectedMediaOptionInMediaSelectionGroup(
      const AVMediaSelectionGroup& group) const;
  void selectMediaOption(const std::shared_ptr<AVMediaSelectionOption>& option,
                         const AVMediaSelectionGroup& group);

  double preferredPeakBitRate() const { return preferredPeakBitRate_; }
  void setPreferredPeakBitRate(double bitsPerSecond);

  // From any thread: the item time shown at a host time, and the frame for an item time.
  CMTime itemTimeForHostTime(double hostSeconds) const;
  VideoFrame frameAt(CMTime itemTime) const;

 private:
  friend class AVPlayer;
  class Listener;
  explicit AVPlayerItem(std::shared_ptr<AVURLAsset> asset);
  void attach(const std::shared_ptr<AVPlayer>& player);
  void detach();
  void applyRate(double rate);
  std::shared_ptr<Pipeline> pipeline() const;
  // Fails the item with its asset's load error, when the load failed.
  bool failIfAssetFailed();
  void onReady(const MediaInfo& info);
  void onFailed(const Error& error);
  void onBuffering(bool likely, std::vector<CMTimeRange> loaded);
  void onEnded();
  void onDurationChanged(CMTime duration);
  // Runs a seek's completion unless it already ran.
  static void finishSeek(std::function<void(bool)>& completion, bool finished);

  const std::shared_ptr<AVURLAsset> asset_;
  QueuePtr main_;
  std::weak_ptr<AVPlayer> player_;
  std::shared_ptr<Listener> listener_;
  mutable std::mutex mutex_;  // guards pipeline_ and the rate for other threads
  std::shared_ptr<Pipeline> pipeline_;
  std::atomic<double> rate_{0};
  AVPlayerItemStatus status_ = AVPlayerItemStatus::Unknown;
  std::optional<Error> error_;
  MediaInfo info_;
  std::vector<CMTimeRange> loadedTimeRanges_;
  bool likelyToKeepUp_ = false;
  // Played to the end and not moved since.
  bool ended_ = false;
  std::optional<AVMutableVideoComposition> composition_;
  std::vector<std::shared_ptr<AVPlayerItemVideoOutput>> outputs_;
  double preferredPeakBitRate_ = 0;
  size_t selectedAudioOption_ = 0;
  // Completions of seeks the pipeline has not answered yet.
  std::vector<std::shared_ptr<std::function<void(bool)>>> pendingSeeks_;
};

// Pulls frames of the item it is added to. Its calls are safe from any thread.
class AVPlayerItemVideoOutput {
 public:
  static std::shared_ptr<AVPlayerItemVideoOutput> initWithOutputSettings(Value settings);
  explicit AVPlayerItemVideoOutput(Value settings) : settings_(std::move(settings)) {}
  const Value& outputSettings() const { return settings_; }

  CMTime itemTimeForHostTime(double hostSeconds) const;
  // True when the frame for `itemTime` is not the one copied last.
  bool hasNewPixelBufferForItemTime(CMTime itemTime) const;
  // The frame for `itemTime`, or null when the item has none.
  PixelBufferRef copyPixelBufferForItemTime(CMTime itemTime, CMTime* itemTimeForDisplay = nullptr);

 private:
  friend class AVPlayerItem;
  void attach(std::weak_ptr<AVPlayerItem> item);
  std::shared_ptr<AVPlayerItem> item() const;

  Value settings_;
  mutable std::mutex mutex_;
  std::weak_ptr<AVPlayerItem> item_;
  uint64_t lastSerial_ = 0;
};

class AVPlayer : public KeyValueObservable, public std::enable_shared_from_this<AVPlayer> {
 public:
  static std::shared_ptr<AVPlayer> playerWithPlayerItem(std::shared_ptr<AVPlayerItem> item);
  ~AVPlayer() override;

  const std::shared_ptr<AVPlayerItem>& currentItem() const { return item_; }
  // Null stops the item's playback for good.
  void replaceCurrentItemWithPlayerItem(std::shared_ptr<AVPlayerItem> item);

  float rate() const { return rate_; }
  // NaN and infinite rates are left out: the rate stays as it was.
  void setRate(float rate);
  void play() { setRate(1.0f); }
  void pause() { setRate(0.0f); }
  float volume() const { return volume_; }
  void setVolume(float volume);
  CMTime currentTime() const;
  // `completion` runs on the main queue.
  void seekToTime(CMTime time, CMTime toleranceBefore, CMTime toleranceAfter,
                  std::function<void(bool finished)> completion);

  AVPlayerActionAtItemEnd actionAtItemEnd() const { return actionAtItemEnd_; }
  void setActionAtItemEnd(AVPlayerActionAtItemEnd action) { actionAtItemEnd_ = action; }
  bool preventsDisplaySleepDuringVideoPlayback() const { return preventsDisplaySleep_; }
  void setPreventsDisplaySleepDuringVideoPlayback(bool prevents) {
    preventsDisplaySleep_ = prevents;
  }

 private:
  friend class AVPlayerItem;
  AVPlayer() = default;
  std::shared_ptr<AVPlayerItem> item_;
  float rate_ = 0;
  float volume_ = 1;
  AVPlayerActionAtItemEnd actionAtItemEnd_ = AVPlayerActionAtItemEnd::Pause;
  bool preventsDisplaySleep_ = true;
};

// The layer that shows a player's picture.
class AVPlayerLayer {
 public:
  static std::shared_ptr<AVPlayerLayer> playerLayerWithPlayer(std::shared_ptr<AVPlayer> player) {
    return std::make_shared<AVPlayerLayer>(std::move(player));
  }
  explicit AVPlayerLayer(std::shared_ptr<AVPlayer> player) : player_(std::move(player)) {}
  const std::shared_ptr<AVPlayer>& player() const { return player_; }
  void setPlayer(std::shared_ptr<AVPlayer> player) { player_ = std::move(player); }
  bool inSuperlayer() const { return inSuperlayer_; }
  void addedToSuperlayer() { inSuperlayer_ = true; }
  void removeFromSuperlayer() { inSuperlayer_ = false; }

 private:
  std::shared_ptr<AVPlayer> player_;
  bool inSuperlayer_ = false;
};

}  // namespace platform::media
