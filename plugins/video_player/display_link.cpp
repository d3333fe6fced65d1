#include "plugins/video_player/display_link.h"

#include "platform/appkit/screen.h"
#include "platform/env/env.h"

namespace plugins::video_player {

// What the link's ticks reach; the link holds it strongly, the ticks only weakly.
struct FVPCoreVideoDisplayLink::Source {
  platform::QueuePtr main;
  std::function<void()> callback;
  std::atomic<bool> pending{false};
};

FVPCoreVideoDisplayLink::FVPCoreVideoDisplayLink(const std::shared_ptr<FVPViewProvider>& provider,
                                                 std::function<void()> callback)
    : viewProvider_(provider), source_(std::make_shared<Source>()) {
  source_->main = platform::Env::current().mainQueue();
  source_->callback = std::move(callback);
  displayLink_ = platform::media::CVDisplayLink::createWithActiveCGDisplays();
  std::weak_ptr<Source> weak = source_;
  displayLink_->setOutputCallback([weak] {
    auto source = weak.lock();
    // Ticks that come before the main queue ran the callback merge into that one run.
    if (!source || source->pending.exchange(true)) return;
    source->main->async([weak] {
      auto source = weak.lock();
      if (!source) return;
      source->pending = false;
      if (source->callback) source->callback();
    });
  });
}

FVPCoreVideoDisplayLink::~FVPCoreVideoDisplayLink() {
  displayLink_->stop();
  displayLink_->setOutputCallback(nullptr);
}

bool FVPCoreVideoDisplayLink::running() const { return displayLink_->isRunning(); }

void FVPCoreVideoDisplayLink::setRunning(bool running) {
  if (running == this->running()) return;
  if (running) {
    // The engine runs headless, so its view has no window: the main screen sets the pace.
    if (auto screen = platform::appkit::mainScreen()) {
      displayLink_->setRefreshRate(screen->refreshRate());
    }
    displayLink_->start();
  } else {
    displayLink_->stop();
  }
}

double FVPCoreVideoDisplayLink::duration() const { return displayLink_->refreshPeriod(); }

}  // namespace plugins::video_player
