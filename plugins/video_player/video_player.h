// One player: the media player with its BGRA video output, the observation of its item and
// player, the reports to its event listener, the rotation fix for turned video tracks, and the
// thirteen per-player operations, track listing and selection among them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/foundation/notifications.h"
#include "plugins/video_player/av_factory.h"
#include "plugins/video_player/event_bridge.h"
#include "plugins/video_player/messages.h"

namespace plugins::video_player {

// The engine's view, through the registrar.
class FVPDefaultViewProvider : public FVPViewProvider {
 public:
  explicit FVPDefaultViewProvider(std::shared_ptr<platform::flutter::FlutterPluginRegistrar> r)
      : registrar_(std::move(r)) {}
  std::shared_ptr<platform::appkit::View> view() override {
    return registrar_ ? registrar_->view() : nullptr;
  }

 private:
  std::shared_ptr<platform::flutter::FlutterPluginRegistrar> registrar_;
};

// Milliseconds of a media time: value × 1000 / time scale truncated toward zero and saturated
// at the 64-bit limits; an indefinite time gives the smallest value plus one, a time scale of
// 0 gives 0.
int64_t millisecondsFromTime(media::CMTime time);
// Truncated toward zero, saturated at the 64-bit limits; NaN gives 0.
int64_t saturatingInt64(double value);

class FVPVideoPlayer : public FVPVideoPlayerInstanceApi,
                       public media::KeyValueObserver,
                       public std::enable_shared_from_this<FVPVideoPlayer> {
 public:
  static std::shared_ptr<FVPVideoPlayer> initWithPlayerItem(
      const std::shared_ptr<FVPAVPlayerItem>& item, const std::shared_ptr<FVPAVFactory>& avFactory,
      const std::shared_ptr<FVPViewProvider>& viewProvider);
  ~FVPVideoPlayer() override;

  bool disposed() const { return disposed_; }
  bool isLooping() const { return isLooping_; }
  bool isPlaying() const { return isPlaying_; }
  bool isInitialized() const { return isInitialized_; }
  const std::shared_ptr<media::AVPlayer>& player() const { return player_; }
  const std::shared_ptr<FVPVideoEventListener>& eventListener() const { return eventListener_; }
  // The first listener reports the item's status at once and installs the observers.
  void setEventListener(std::shared_ptr<FVPVideoEventListener> listener);
  void setOnDisposed(std::function<void()> onDisposed) { onDisposed_ = std::move(onDisposed); }
  const std::shared_ptr<FVPPixelBufferSource>& pixelBufferSource() const {
    return pixelBufferSource_;
  }
  const std::shared_ptr<FVPViewProvider>& viewProvider() const { return viewProvider_; }
  std::optional<double> targetPlaybackSpeed() const { return targetPlaybackSpeed_; }
  media::CGAffineTransform preferredTransform() const { return preferredTransform_; }
  // Milliseconds of the current item's asset duration.
  int64_t duration() const;

  // FVPVideoPlayerInstanceApi.
  void setLooping(bool looping, FVPError& error) override;
  void setVolume(double volume, FVPError& error) override;
  // Kept as asked; a NaN or infinite rate never reaches the media player's pipeline.
  void setPlaybackSpeed(double speed, FVPError& error) override;
  void playWithError(FVPError& error) override;
  int64_t position(FVPError& error) override;
  void seekTo(int64_t position, std::function<void(FVPError)> completion) override;
  void pauseWithError(FVPError& error) override;
  void disposeWithError(FVPError& error) override;
  std::vector<FVPMediaSelectionAudioTrackData> getAudioTracks(FVPError& error) override;
  void selectAudioTrackAtIndex(int64_t index, FVPError& error) override;
  void getVideoTracks(
      std::function<void(std::optional<FVPNativeVideoTrackData>, FVPError)> completion) override;
  void selectVideoTrackWithBitrate(int64_t bitrate, FVPError& error) override;
  void setPreventsDisplaySleepDuringVideoPlayback(bool prevents, FVPError& error) override;

  void observeValueForKeyPath(const std::string& keyPath, media::KeyValueObservable& object,
                              void* context) override;

  media::AVMutableVideoComposition videoCompositionWithTransform(
      const media::CGAffineTransform& transform, const std::shared_ptr<FVPAVAsset>& asset,
      const std::shared_ptr<media::AVAssetTrack>& videoTrack);

  static FVPMediaSelectionVideoTrackData createVideoTrackDataWithIndex(
      int64_t index, std::optional<std::string> label, double peakBitRate, media::CGSize videoSize,
      double frameRate, std::optional<std::string> codec, bool isSelected);
  static std::optional<std::string> codecStringFromFourCharCode(uint32_t code);

 protected:
  FVPVideoPlayer(const std::shared_ptr<FVPAVPlayerItem>& item,
                 const std::shared_ptr<FVPAVFactory>& avFactory,
                 const std::shared_ptr<FVPViewProvider>& viewProvider);
  // Starts the asset's track load; needs the object to be owned already.
  void loadTracks(const std::shared_ptr<FVPAVPlayerItem>& item);
  // The track load has ended, whether it set a composition or not.
  void tracksDidSettle();
  virtual void updatePlayingState();
  void updateRate();
  void reportStatusForPlayerItem(media::AVPlayerItem& item);
  // bufferingEnd or bufferingStart, as the current item stands.
  void reportBuffering();
  void reportInitialized();
  void sendFailedToLoadVideoEvent();
  void itemDidPlayToEndTime(const std::shared_ptr<media::AVPlayerItem>& item);
  void removeKeyValueObservers();

 private:
  bool listenersRegistered_ = false;
  bool disposed_ = false;
  bool isLooping_ = false;
  std::atomic<bool> isPlaying_{false};
  bool isInitialized_ = false;
  // The initialized report waits for the track step, which may change the size shown.
  bool tracksSettled_ = false;
  // A buffering change of the ready item came while that report waited.
  bool bufferingHeld_ = false;
  std::shared_ptr<media::AVPlayer> player_;
  std::shared_ptr<FVPVideoEventListener> eventListener_;
  std::function<void()> onDisposed_;
  std::shared_ptr<FVPPixelBufferSource> pixelBufferSource_;
  std::shared_ptr<FVPViewProvider> viewProvider_;
  std::optional<double> targetPlaybackSpeed_;
  media::CGAffineTransform preferredTransform_{};
  // The observed item: the player's current item goes at disposal, the observations with it.
  std::shared_ptr<media::AVPlayerItem> observedItem_;
  platform::ObserverToken endObserver_;
};

}  // namespace plugins::video_player
