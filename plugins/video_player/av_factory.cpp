/*
 * Puts the media library's assets, items, outputs and players behind the player's own interfaces,
 * and adds the native view and two helpers for track geometry and frame timing. The factory
 * creates the wrappers, and later steps unwrap them again: an asset becomes an item, and an item
 * becomes a player. Asset and item wrappers may hold nothing, in which case their getters return
 * neutral values.
 */
#include "plugins/video_player/av_factory.h"

namespace plugins::video_player {

// ---- defaults

media::AVKeyValueStatus FVPDefaultAVAsset::statusOfValueForKey(const std::string& key,
                                                               platform::Error* error) {
  return asset_ ? asset_->statusOfValueForKey(key, error) : media::AVKeyValueStatus::Unknown;
}

void FVPDefaultAVAsset::loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys,
                                                        platform::Block handler) {
  if (asset_) asset_->loadValuesAsynchronouslyForKeys(keys, std::move(handler));
}

void FVPDefaultAVAsset::loadTracksWithMediaType(
    const std::string& mediaType,
    std::function<void(std::vector<std::shared_ptr<media::AVAssetTrack>>,
                       std::optional<platform::Error>)>
        completion) {
  if (asset_) asset_->loadTracksWithMediaType(mediaType, std::move(completion));
}

std::vector<std::shared_ptr<media::AVAssetTrack>> FVPDefaultAVAsset::tracksWithMediaType(
    const std::string& mediaType) {
  return asset_ ? asset_->tracksWithMediaType(mediaType)
                : std::vector<std::shared_ptr<media::AVAssetTrack>>{};
}

media::CMTime FVPDefaultAVAsset::duration() {
  // All fields zero means the valid flag is not set either, so FVPFrameDurationIsValid rejects
  // this value instead of taking it for a real length of zero.
  return asset_ ? asset_->duration() : media::CMTime{0, 0, 0, 0};
}

std::shared_ptr<FVPAVAsset> FVPDefaultAVPlayerItem::asset() {
  // Each call makes a new wrapper, so two results for one item are different pointers. The result
  // is non-null even without an item; it then wraps no asset.
  return std::make_shared<FVPDefaultAVAsset>(playerItem_ ? playerItem_->asset() : nullptr);
}

std::optional<media::AVMutableVideoComposition> FVPDefaultAVPlayerItem::videoComposition() {
  return playerItem_ ? playerItem_->videoComposition() : std::nullopt;
}

void FVPDefaultAVPlayerItem::setVideoComposition(
    std::optional<media::AVMutableVideoComposition> composition) {
  if (playerItem_) playerItem_->setVideoComposition(std::move(composition));
}

media::CMTime FVPDefaultAVPlayerItemVideoOutput::itemTimeForHostTime(double hostSeconds) {
  return videoOutput_->itemTimeForHostTime(hostSeconds);
}

bool FVPDefaultAVPlayerItemVideoOutput::hasNewPixelBufferForItemTime(media::CMTime itemTime) {
  return videoOutput_->hasNewPixelBufferForItemTime(itemTime);
}

media::PixelBufferRef FVPDefaultAVPlayerItemVideoOutput::copyPixelBufferForItemTime(
    media::CMTime itemTime, media::CMTime* itemTimeForDisplay) {
  return videoOutput_->copyPixelBufferForItemTime(itemTime, itemTimeForDisplay);
}

std::shared_ptr<FVPAVAsset> FVPDefaultAVFactory::URLAssetWithURL(const platform::URL& url,
                                                                 const platform::Value& options) {
  return std::make_shared<FVPDefaultAVAsset>(media::AVURLAsset::URLAssetWithURL(url, options));
}

std::shared_ptr<FVPAVPlayerItem> FVPDefaultAVFactory::playerItemWithAsset(
    const std::shared_ptr<FVPAVAsset>& asset) {
  // Only an asset wrapped by this factory's own type can be unwrapped. A null pointer or another
  // FVPAVAsset implementation fails the cast and yields no item.
  auto wrapped = std::dynamic_pointer_cast<FVPDefaultAVAsset>(asset);
  if (!wrapped) return nullptr;
  return std::make_shared<FVPDefaultAVPlayerItem>(
      media::AVPlayerItem::playerItemWithAsset(wrapped->asset()));
}

std::shared_ptr<media::AVPlayer> FVPDefaultAVFactory::playerWithPlayerItem(
    const std::shared_ptr<FVPAVPlayerItem>& item) {
  // An item of another type, or null, still gives a call for a player, just one without an item.
  auto wrapped = std::dynamic_pointer_cast<FVPDefaultAVPlayerItem>(item);
  return media::AVPlayer::playerWithPlayerItem(wrapped ? wrapped->playerItem() : nullptr);
}

std::shared_ptr<FVPPixelBufferSource> FVPDefaultAVFactory::videoOutputWithOutputSettings(
    const platform::Value& settings) {
  return std::make_shared<FVPDefaultAVPlayerItemVideoOutput>(settings);
}

// ---- native view

FVPNativeVideoView::FVPNativeVideoView(std::shared_ptr<media::AVPlayer> player) {
  setWantsLayer(true);
  // The layer starts without a player and receives it on the next line. Inside a constructor this
  // call resolves to this class's makeBackingLayer, not to an override in a derived class.
  layer_ = makeBackingLayer();
  layer_->setPlayer(std::move(player));
}

std::shared_ptr<media::AVPlayerLayer> FVPNativeVideoView::makeBackingLayer() {
  return std::make_shared<media::AVPlayerLayer>(nullptr);
}

// ---- geometry and timing

media::CGAffineTransform FVPGetStandardizedTrackTransform(media::CGAffineTransform t,
                                                          media::CGSize size) {
  // The flags say which side of the track, if any, becomes each translation, so that the turned
  // picture lands back at the origin. Take 90 degrees on a 1920 by 1080 track: x becomes -y,
  // spanning -1080 to 0, and y becomes the old x, spanning 0 to 1920. Moving x by the height,
  // 1080, brings both ranges to start at 0, hence (h, 0).
  struct Row {
    double a, b, c, d;
    bool txIsWidth, txIsHeight, tyIsWidth, tyIsHeight;
  };
  // Exact comparisons: only true quarter-turn multiples get a new translation.
  static constexpr Row kRows[] = {
      {1, 0, 0, 1, false, false, false, false},  // none
      {-1, 0, 0, -1, true, false, false, true},  // 180 degrees: (w, h)
      {0, -1, 1, 0, false, false, true, false},  // 270 degrees: (0, w)
      {0, 1, -1, 0, false, true, false, false},  // 90 degrees: (h, 0)
      {-1, 0, 0, 1, true, false, false, false},  // mirrored across the vertical axis: (w, 0)
      {1, 0, 0, -1, false, false, false, true},  // mirrored across the horizontal axis: (0, h)
      {0, -1, -1, 0, false, true, true, false},  // turned and mirrored: (h, w)
      {0, 1, 1, 0, false, false, false, false},  // turned and mirrored: (0, 0)
  };
  for (const auto& r : kRows) {
    if (t.a == r.a && t.b == r.b && t.c == r.c && t.d == r.d) {
      // The track's own translation is overwritten, not added to, so a wrong offset in the file
      // has no effect for these eight matrices.
      t.tx = r.txIsWidth ? size.width : (r.txIsHeight ? size.height : 0);
      t.ty = r.tyIsWidth ? size.width : (r.tyIsHeight ? size.height : 0);
      return t;
    }
  }
  // Anything else, such as a scaled matrix or a turn by 45 degrees, keeps the translation it came
  // with.
  return t;
}

bool FVPFrameDurationIsValid(media::CMTime time) {
  constexpr uint32_t kMask = media::kCMTimeFlags_Valid | media::kCMTimeFlags_PositiveInfinity |
                             media::kCMTimeFlags_NegativeInfinity | media::kCMTimeFlags_Indefinite;
  // The masked flags must equal Valid alone, so an infinite or indefinite time fails even though
  // it also carries the valid flag, while flags outside the mask are ignored. The comparison then
  // rules out zero and negative durations: 1/30 of a second passes, 0/30 does not.
  return (time.flags & kMask) == media::kCMTimeFlags_Valid &&
         media::CMTimeCompare(time, media::kCMTimeZero) > 0;
}

}  // namespace plugins::video_player
