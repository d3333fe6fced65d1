// The media objects the player reaches through small interfaces, their defaults over the
// media framework, and the track geometry and timing helpers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/view.h"
#include "platform/media/media.h"

namespace plugins::video_player {

namespace media = platform::media;

// Apart from the destructor it is pure virtual, so code that takes this type also runs with an
// asset that has no framework object behind it. A caller that needs the AVURLAsset must cast down
// to FVPDefaultAVAsset, and a dynamic cast gives null for other implementations.
class FVPAVAsset {
 public:
  virtual ~FVPAVAsset() = default;
  // The error is an out-parameter beside the returned status. The default wrapper around a null
  // asset answers Unknown.
  virtual media::AVKeyValueStatus statusOfValueForKey(const std::string& key,
                                                      platform::Error* error) = 0;
  // Don't count on the handler as a signal that is sure to come: with a null asset inside, the
  // default wrapper drops it uncalled.
  virtual void loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys,
                                               platform::Block handler) = 0;
  // The completion takes the tracks and an optional error together, so look at the error before
  // reading an empty vector as "no such tracks". Over a null asset the default wrapper leaves this
  // completion uncalled too.
  virtual void loadTracksWithMediaType(
      const std::string& mediaType,
      std::function<void(std::vector<std::shared_ptr<media::AVAssetTrack>>,
                         std::optional<platform::Error>)>
          completion) = 0;
  // Returns the tracks by value; a media type the asset lacks gives an empty vector, so check the
  // size before taking the first element.
  virtual std::vector<std::shared_ptr<media::AVAssetTrack>> tracksWithMediaType(
      const std::string& mediaType) = 0;
  // A value over a timescale, not plain seconds: 3000/1000 is 3 s. The default wrapper around a
  // null asset gives an invalid time, so test isValid() before computing with it.
  virtual media::CMTime duration() = 0;
};

class FVPAVPlayerItem {
 public:
  virtual ~FVPAVPlayerItem() = default;
  virtual std::shared_ptr<FVPAVAsset> asset() = 0;
  // No value means that no composition is set. The result is a copy, so a renderSize changed on it
  // reaches the item only through setVideoComposition.
  virtual std::optional<media::AVMutableVideoComposition> videoComposition() = 0;
  virtual void setVideoComposition(std::optional<media::AVMutableVideoComposition> composition) = 0;
};

// The video output the texture takes frames from; its calls come from the raster thread.
class FVPPixelBufferSource {
 public:
  virtual ~FVPPixelBufferSource() = default;
  // Comes first for a frame: it turns host seconds into the item time that the next two methods
  // take as their argument.
  virtual media::CMTime itemTimeForHostTime(double hostSeconds) = 0;
  virtual bool hasNewPixelBufferForItemTime(media::CMTime itemTime) = 0;
  // Hands back the buffer and, through the out-parameter, the time at which it is to be shown,
  // which is separate from the time asked for.
  virtual media::PixelBufferRef copyPixelBufferForItemTime(media::CMTime itemTime,
                                                           media::CMTime* itemTimeForDisplay) = 0;
  virtual std::shared_ptr<media::AVPlayerItemVideoOutput> videoOutput() = 0;
};

// The pieces made here build on one another: asset, then item, then player. Take them from one
// factory, since an implementation may accept only its own kinds, as the default one does.
class FVPAVFactory {
 public:
  virtual ~FVPAVFactory() = default;
  virtual std::shared_ptr<FVPAVAsset> URLAssetWithURL(const platform::URL& url,
                                                      const platform::Value& options) = 0;
  // Can be null, so check the item before using it.
  virtual std::shared_ptr<FVPAVPlayerItem> playerItemWithAsset(
      const std::shared_ptr<FVPAVAsset>& asset) = 0;
  // A player that isn't null doesn't prove that the item was accepted: for a foreign item the
  // default factory returns a player whose currentItem() is empty.
  virtual std::shared_ptr<media::AVPlayer> playerWithPlayerItem(
      const std::shared_ptr<FVPAVPlayerItem>& item) = 0;
  virtual std::shared_ptr<FVPPixelBufferSource> videoOutputWithOutputSettings(
      const platform::Value& settings) = 0;
};

class FVPViewProvider {
 public:
  virtual ~FVPViewProvider() = default;
  // None for a headless engine.
  virtual std::shared_ptr<platform::appkit::View> view() = 0;
};

class FVPAssetProvider {
 public:
  virtual ~FVPAssetProvider() = default;
  // An empty optional means that no key was found, so test the result before dereferencing it.
  virtual std::optional<std::string> lookupKeyForAsset(const std::string& asset) = 0;
  virtual std::optional<std::string> lookupKeyForAsset(const std::string& asset,
                                                       const std::string& package) = 0;
};

// ---- defaults over the media framework

class FVPDefaultAVAsset : public FVPAVAsset {
 public:
  // A null asset is accepted: the wrapper then answers with Unknown, no tracks and an invalid
  // time.
  explicit FVPDefaultAVAsset(std::shared_ptr<media::AVURLAsset> asset) : asset_(std::move(asset)) {}
  // Compare this pointer, not the wrapper's, to tell whether two wrappers stand for the same
  // asset.
  const std::shared_ptr<media::AVURLAsset>& asset() const { return asset_; }

  media::AVKeyValueStatus statusOfValueForKey(const std::string& key,
                                              platform::Error* error) override;
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys,
                                       platform::Block handler) override;
  void loadTracksWithMediaType(const std::string& mediaType,
                               std::function<void(std::vector<std::shared_ptr<media::AVAssetTrack>>,
                                                  std::optional<platform::Error>)>
                                   completion) override;
  std::vector<std::shared_ptr<media::AVAssetTrack>> tracksWithMediaType(
      const std::string& mediaType) override;
  media::CMTime duration() override;

 private:
  std::shared_ptr<media::AVURLAsset> asset_;
};

class FVPDefaultAVPlayerItem : public FVPAVPlayerItem {
 public:
  // A null item is accepted as well. asset() then still returns a wrapper, but one with a null
  // AVURLAsset inside, and a composition set on it is not kept.
  explicit FVPDefaultAVPlayerItem(std::shared_ptr<media::AVPlayerItem> item)
      : playerItem_(std::move(item)) {}
  const std::shared_ptr<media::AVPlayerItem>& playerItem() const { return playerItem_; }
  // A new wrapper on every call.
  std::shared_ptr<FVPAVAsset> asset() override;
  std::optional<media::AVMutableVideoComposition> videoComposition() override;
  void setVideoComposition(std::optional<media::AVMutableVideoComposition> composition) override;

 private:
  std::shared_ptr<media::AVPlayerItem> playerItem_;
};

class FVPDefaultAVPlayerItemVideoOutput : public FVPPixelBufferSource {
 public:
  // The framework output is made here, once, from the settings; the methods below work on that
  // same object for the wrapper's whole life.
  explicit FVPDefaultAVPlayerItemVideoOutput(const platform::Value& settings)
      : videoOutput_(media::AVPlayerItemVideoOutput::initWithOutputSettings(settings)) {}
  media::CMTime itemTimeForHostTime(double hostSeconds) override;
  bool hasNewPixelBufferForItemTime(media::CMTime itemTime) override;
  media::PixelBufferRef copyPixelBufferForItemTime(media::CMTime itemTime,
                                                   media::CMTime* itemTimeForDisplay) override;
  std::shared_ptr<media::AVPlayerItemVideoOutput> videoOutput() override { return videoOutput_; }

 private:
  // Const because the raster thread calls in while other threads may ask for videoOutput(): the
  // pointer can't be reassigned under either of them.
  const std::shared_ptr<media::AVPlayerItemVideoOutput> videoOutput_;
};

class FVPDefaultAVFactory : public FVPAVFactory {
 public:
  std::shared_ptr<FVPAVAsset> URLAssetWithURL(const platform::URL& url,
                                              const platform::Value& options) override;
  // The asset must come from this factory; another kind gives no item.
  std::shared_ptr<FVPAVPlayerItem> playerItemWithAsset(
      const std::shared_ptr<FVPAVAsset>& asset) override;
  std::shared_ptr<media::AVPlayer> playerWithPlayerItem(
      const std::shared_ptr<FVPAVPlayerItem>& item) override;
  std::shared_ptr<FVPPixelBufferSource> videoOutputWithOutputSettings(
      const platform::Value& settings) override;
};

// The native view of platform-view mode: its backing layer is a player layer.
class FVPNativeVideoView : public platform::appkit::View {
 public:
  // After construction the view wants a layer, and layer() is set and bound to the given player.
  explicit FVPNativeVideoView(std::shared_ptr<media::AVPlayer> player);
  const std::shared_ptr<media::AVPlayerLayer>& layer() const { return layer_; }

 private:
  std::shared_ptr<media::AVPlayerLayer> makeBackingLayer();
  // Held with its player-layer type, so that layer() can give access to the player without a cast.
  std::shared_ptr<media::AVPlayerLayer> layer_;
};

// The track's preferred transform with the translation that keeps a turned or mirrored
// picture inside its frame; transforms that are no quarter-turn multiple come back unchanged.
media::CGAffineTransform FVPGetStandardizedTrackTransform(media::CGAffineTransform transform,
                                                          media::CGSize size);
// Valid, finite, determinate and above zero; the rounded flag is ignored.
bool FVPFrameDurationIsValid(media::CMTime time);

}  // namespace plugins::video_player
