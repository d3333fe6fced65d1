// Marks a player's texture once per display refresh and remembers the refresh period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/flutter/engine.h"
#include "plugins/video_player/display_link.h"

namespace plugins::video_player {

class FVPFrameUpdater {
 public:
  explicit FVPFrameUpdater(std::weak_ptr<platform::flutter::FlutterTextureRegistry> registry)
      : registry_(std::move(registry)) {}
  static std::shared_ptr<FVPFrameUpdater> initWithRegistry(
      std::weak_ptr<platform::flutter::FlutterTextureRegistry> registry) {
    return std::make_shared<FVPFrameUpdater>(std::move(registry));
  }

  int64_t textureIdentifier() const { return textureIdentifier_; }
  void setTextureIdentifier(int64_t id) { textureIdentifier_ = id; }
  std::shared_ptr<platform::flutter::FlutterTextureRegistry> registry() const {
    return registry_.lock();
  }
  // Held weakly: the link's callback reaches this updater, and neither keeps the other alive.
  std::shared_ptr<FVPDisplayLink> displayLink() const { return displayLink_.lock(); }
  void setDisplayLink(std::weak_ptr<FVPDisplayLink> link) { displayLink_ = std::move(link); }
  // Written on the main queue, read on the raster thread.
  double frameDuration() const { return frameDuration_; }

  // The link's callback, on the main queue.
  void displayLinkFired() {
    if (auto link = displayLink()) frameDuration_ = link->duration();
    if (auto r = registry()) r->textureFrameAvailable(textureIdentifier_);
  }

 private:
  std::atomic<int64_t> textureIdentifier_{0};
  std::weak_ptr<platform::flutter::FlutterTextureRegistry> registry_;
  std::weak_ptr<FVPDisplayLink> displayLink_;
  std::atomic<double> frameDuration_{0};
};

}  // namespace plugins::video_player
