// The clock of texture mode: a display link that wakes its callback on the main queue once
// per display refresh while it runs, and the factory the plugin makes links with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/media/display_link.h"
#include "plugins/video_player/av_factory.h"

namespace plugins::video_player {

class FVPDisplayLink {
 public:
  virtual ~FVPDisplayLink() = default;
  virtual bool running() const = 0;
  virtual void setRunning(bool running) = 0;
  // Seconds between refreshes.
  virtual double duration() const = 0;
};

class DisplayLinkFactory {
 public:
  virtual ~DisplayLinkFactory() = default;
  virtual std::shared_ptr<FVPDisplayLink> displayLink(
      const std::shared_ptr<FVPViewProvider>& viewProvider, std::function<void()> callback) = 0;
};

// Over the platform's display link: its ticks arrive on the link's own queue and are merged
// into one run of the callback on the main queue, as a data-add dispatch source would.
class FVPCoreVideoDisplayLink : public FVPDisplayLink {
 public:
  FVPCoreVideoDisplayLink(const std::shared_ptr<FVPViewProvider>& viewProvider,
                          std::function<void()> callback);
  ~FVPCoreVideoDisplayLink() override;
  bool running() const override;
  void setRunning(bool running) override;
  double duration() const override;

 private:
  struct Source;
  std::weak_ptr<FVPViewProvider> viewProvider_;
  std::shared_ptr<Source> source_;
  std::shared_ptr<platform::media::CVDisplayLink> displayLink_;
};

class DefaultDisplayLinkFactory : public DisplayLinkFactory {
 public:
  std::shared_ptr<FVPDisplayLink> displayLink(const std::shared_ptr<FVPViewProvider>& viewProvider,
                                              std::function<void()> callback) override {
    return std::make_shared<FVPCoreVideoDisplayLink>(viewProvider, std::move(callback));
  }
};

}  // namespace plugins::video_player
