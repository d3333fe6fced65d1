// The player made into an engine texture: frames are pulled from the video output for the
// next display refresh, paced by the display link, which runs only while the player plays or
// waits for a frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/flutter/engine.h"
#include "plugins/video_player/display_link.h"
#include "plugins/video_player/frame_updater.h"
#include "plugins/video_player/video_player.h"

namespace plugins::video_player {

class FVPTextureBasedVideoPlayer : public FVPVideoPlayer, public platform::flutter::FlutterTexture {
 public:
  static std::shared_ptr<FVPTextureBasedVideoPlayer> initWithPlayerItem(
      const std::shared_ptr<FVPAVPlayerItem>& item,
      const std::shared_ptr<FVPFrameUpdater>& frameUpdater,
      const std::shared_ptr<FVPDisplayLink>& displayLink,
      const std::shared_ptr<FVPAVFactory>& avFactory,
      const std::shared_ptr<FVPViewProvider>& viewProvider);

  // Also makes the player wait for its first frame.
  void setTextureIdentifier(int64_t textureIdentifier);
  void expectFrame();

  void updatePlayingState() override;
  // A seek that moves the time waits for the frame at the new time.
  void seekTo(int64_t position, std::function<void(FVPError)> completion) override;
  void disposeWithError(FVPError& error) override;

  // The engine's raster thread.
  platform::flutter::PixelBufferRef copyPixelBuffer() override;
  void onTextureUnregistered(const std::shared_ptr<FlutterTexture>& texture) override;

  const std::shared_ptr<FVPFrameUpdater>& frameUpdater() const { return frameUpdater_; }
  std::shared_ptr<FVPDisplayLink> displayLink() const;
  bool selfRefresh() const;
  bool waitingForFrame() const;
  const std::shared_ptr<media::AVPlayerLayer>& playerLayer() const { return playerLayer_; }

 private:
  FVPTextureBasedVideoPlayer(const std::shared_ptr<FVPAVPlayerItem>& item,
                             const std::shared_ptr<FVPFrameUpdater>& frameUpdater,
                             const std::shared_ptr<FVPDisplayLink>& displayLink,
                             const std::shared_ptr<FVPAVFactory>& avFactory,
                             const std::shared_ptr<FVPViewProvider>& viewProvider);
  void setLinkRunningLocked(bool running);

  const std::shared_ptr<FVPFrameUpdater> frameUpdater_;
  const std::shared_ptr<media::AVPlayerLayer> playerLayer_;
  platform::QueuePtr main_;
  // Guards what the main queue and the raster thread share: the link, the pacing fields and
  // the latest buffer.
  mutable std::mutex mutex_;
  std::shared_ptr<FVPDisplayLink> displayLink_;
  platform::flutter::PixelBufferRef latestPixelBuffer_;
  double targetTime_ = 0;
  bool selfRefresh_ = true;
  double startTime_ = 0;
  int32_t framesCount_ = 0;
  double latestDuration_ = 0;
  bool waitingForFrame_ = false;
  // Set at disposal: the raster thread stops touching the output and the link.
  bool closed_ = false;
};

}  // namespace plugins::video_player
