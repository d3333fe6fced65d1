/*
 * Turns a player's video output into a texture the engine can draw. The display link fires the
 * frame updater, which marks the texture; the raster thread then calls copyPixelBuffer, which
 * takes the frame for the next refresh and keeps it for later calls. The link runs while the
 * player plays or a frame is awaited, so a first frame or a seek starts it and the copied frame
 * stops it again. One mutex covers what both threads use, and disposal sets closed_ under it
 * before anything is torn down.
 */
#include "plugins/video_player/texture_based_video_player.h"

#include <cmath>

#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/log/log.h"

namespace plugins::video_player {

std::shared_ptr<FVPTextureBasedVideoPlayer> FVPTextureBasedVideoPlayer::initWithPlayerItem(
    const std::shared_ptr<FVPAVPlayerItem>& item,
    const std::shared_ptr<FVPFrameUpdater>& frameUpdater,
    const std::shared_ptr<FVPDisplayLink>& displayLink,
    const std::shared_ptr<FVPAVFactory>& avFactory,
    const std::shared_ptr<FVPViewProvider>& viewProvider) {
  std::shared_ptr<FVPTextureBasedVideoPlayer> player(
      new FVPTextureBasedVideoPlayer(item, frameUpdater, displayLink, avFactory, viewProvider));
  // Called only once a shared_ptr owns the object, since weak_from_this gives nothing inside a
  // constructor.
  player->loadTracks(item);
  return player;
}

FVPTextureBasedVideoPlayer::FVPTextureBasedVideoPlayer(
    const std::shared_ptr<FVPAVPlayerItem>& item,
    const std::shared_ptr<FVPFrameUpdater>& frameUpdater,
    const std::shared_ptr<FVPDisplayLink>& displayLink,
    const std::shared_ptr<FVPAVFactory>& avFactory,
    const std::shared_ptr<FVPViewProvider>& viewProvider)
    : FVPVideoPlayer(item, avFactory, viewProvider),
      frameUpdater_(frameUpdater),
      playerLayer_(media::AVPlayerLayer::playerLayerWithPlayer(player())),
      main_(platform::Env::current().mainQueue()),
      displayLink_(displayLink) {
  frameUpdater_->setDisplayLink(displayLink_);
  // A headless engine has no view to put the layer in.
  if (viewProvider && viewProvider->view()) playerLayer_->addedToSuperlayer();
}

std::shared_ptr<FVPDisplayLink> FVPTextureBasedVideoPlayer::displayLink() const {
  std::lock_guard lock(mutex_);
  return displayLink_;
}

bool FVPTextureBasedVideoPlayer::selfRefresh() const {
  std::lock_guard lock(mutex_);
  return selfRefresh_;
}

bool FVPTextureBasedVideoPlayer::waitingForFrame() const {
  std::lock_guard lock(mutex_);
  return waitingForFrame_;
}

// mutex_ must be held. After disposal the link is gone and this does nothing.
void FVPTextureBasedVideoPlayer::setLinkRunningLocked(bool running) {
  if (displayLink_) displayLink_->setRunning(running);
}

void FVPTextureBasedVideoPlayer::setTextureIdentifier(int64_t textureIdentifier) {
  frameUpdater_->setTextureIdentifier(textureIdentifier);
  expectFrame();
}

void FVPTextureBasedVideoPlayer::expectFrame() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  waitingForFrame_ = true;
  setLinkRunningLocked(true);
}

void FVPTextureBasedVideoPlayer::updatePlayingState() {
  FVPVideoPlayer::updatePlayingState();
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // A paused player keeps its link while a frame is awaited; stopping it here would leave the old
  // picture on screen.
  setLinkRunningLocked(isPlaying() || waitingForFrame_);
}

void FVPTextureBasedVideoPlayer::seekTo(int64_t position,
                                        std::function<void(FVPError)> completion) {
  // Taken before the seek starts, so the completion can tell whether the time moved: a seek from 0
  // to 0 awaits no frame, one from 0 to 5000 does.
  const media::CMTime noted = player() ? player()->currentTime() : media::kCMTimeZero;
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  FVPVideoPlayer::seekTo(position, [weak, noted, completion](FVPError error) {
    if (auto self = std::static_pointer_cast<FVPTextureBasedVideoPlayer>(weak.lock())) {
      if (!self->disposed() && media::CMTimeCompare(self->player()->currentTime(), noted) != 0) {
        self->expectFrame();
      }
    }
    if (completion) completion(error);
  });
}

void FVPTextureBasedVideoPlayer::disposeWithError(FVPError& error) {
  if (disposed()) return;
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Called without the lock: the mutex is not recursive, and updatePlayingState and expectFrame
  // take it too.
  FVPVideoPlayer::disposeWithError(error);
  playerLayer_->removeFromSuperlayer();
  // Declared outside the locked block, so that the link and the frame are released after the mutex
  // is.
  std::shared_ptr<FVPDisplayLink> link;
  platform::flutter::PixelBufferRef frame;
  {
    std::lock_guard lock(mutex_);
    setLinkRunningLocked(false);
    link = std::move(displayLink_);
    // A disposed player shows nothing again; its frame goes now, not when the last reference
    // to the player does.
    frame = std::move(latestPixelBuffer_);
  }
}

platform::flutter::PixelBufferRef FVPTextureBasedVideoPlayer::copyPixelBuffer() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  const double now = media::CACurrentMediaTime();
  const double duration = frameUpdater_->frameDuration();
  const double half = 0.5 * duration;
  // The target runs one period ahead and is reset when it is more than half a period off. At 60 Hz
  // a first call at 1 s finds the target at 0, resets it to 1 s and asks for 1.0167 s; a call one
  // period later finds it on time and asks for 1.0333 s.
  if (std::fabs(targetTime_ - now) > half) targetTime_ = now;
  targetTime_ += duration;

  const auto& source = pixelBufferSource();
  const media::CMTime itemTime =
      source ? source->itemTimeForHostTime(targetTime_) : media::kCMTimeZero;
  if (source && source->hasNewPixelBufferForItemTime(itemTime)) {
    if (auto buffer = source->copyPixelBufferForItemTime(itemTime, nullptr)) {
      latestPixelBuffer_ = std::move(buffer);
      // Cleared only once a buffer was copied; if the copy gives none, the link keeps running and
      // a later refresh tries again.
      if (waitingForFrame_) {
        waitingForFrame_ = false;
        if (!isPlaying()) setLinkRunningLocked(false);
      }
    }
  }

  if (displayLink_ && displayLink_->running() && selfRefresh_) {
    // latestDuration_ starts at 0, so the first call passes this test and begins the measurement.
    if (std::fabs(duration - latestDuration_) >= latestDuration_ * static_cast<double>(0.01f)) {
      startTime_ = now;
      framesCount_ = 0;
      latestDuration_ = duration;
    }
    // The first call leaves the count at 1, so the eleventh finds 10, with ten intervals passed.
    // At 60 Hz an average under 8.3 ms means the copies outrun the display, and self-refresh goes
    // off for good.
    if (framesCount_ == 10) {
      const double average = (now - startTime_) / 10.0;
      if (average < half) {
        platform::log::Logger("video_player", "FVPTextureBasedVideoPlayer")
            .write(platform::log::Type::Default,
                   platform::format("Warning: measured average duration between frames is "
                                    "unexpectedly short (%f/%f), please report this to "
                                    "https://issues.razivozev.invalid/video.",
                                    average, duration));
        selfRefresh_ = false;
      }
      startTime_ = now;
      framesCount_ = 0;
    }
    ++framesCount_;
    std::weak_ptr<FVPFrameUpdater> updater = frameUpdater_;
    main_->async([updater] {
      auto u = updater.lock();
      if (!u) return;
      if (auto registry = u->registry()) registry->textureFrameAvailable(u->textureIdentifier());
    });
  }
  return latestPixelBuffer_;
}

// Disposal is passed to the main queue; the weak reference keeps the waiting task from holding the
// player alive.
void FVPTextureBasedVideoPlayer::onTextureUnregistered(const std::shared_ptr<FlutterTexture>&) {
  std::weak_ptr<FVPVideoPlayer> weak = weak_from_this();
  main_->async([weak] {
    auto self = weak.lock();
    if (!self || self->disposed()) return;
    FVPError error;
    self->disposeWithError(error);
  });
}

}  // namespace plugins::video_player
