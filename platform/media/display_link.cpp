/*
 * Makes a periodic callback out of one-shot timers on a serial queue. start() arms the first tick
 * one period ahead, and a tick that still counts arms its successor before it runs the callback.
 * One mutex guards the state shared by callers and ticks, and a generation number ties each tick
 * to the run that armed it.
 */
#include "platform/media/display_link.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/media/core_media.h"

namespace platform::media {

std::shared_ptr<CVDisplayLink> CVDisplayLink::createWithActiveCGDisplays(double refreshRate) {
  return std::shared_ptr<CVDisplayLink>(new CVDisplayLink(refreshRate));
}

CVDisplayLink::CVDisplayLink(double refreshRate)
    : queue_(Env::current().queues->makeSerial("com.razivozev.media.displaylink")),
      period_(refreshRate > 0 ? 1.0 / refreshRate : 1.0 / kDefaultRefreshRate) {}

CVDisplayLink::~CVDisplayLink() { timer_.cancel(); }

void CVDisplayLink::setOutputCallback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

void CVDisplayLink::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  // A tick left over from an earlier run carries an older number and is dropped, so a restart
  // never leaves two chains of ticks.
  ++generation_;
  schedule(generation_, CACurrentMediaTime() + period_);
}

void CVDisplayLink::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  ++generation_;
  timer_.cancel();
}

bool CVDisplayLink::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

double CVDisplayLink::refreshPeriod() const {
  std::lock_guard lock(mutex_);
  return period_;
}

void CVDisplayLink::setRefreshRate(double refreshRate) {
  // A rate of zero or less keeps the current period. A new period leaves the pending tick where it
  // is.
  if (refreshRate <= 0) return;
  std::lock_guard lock(mutex_);
  period_ = 1.0 / refreshRate;
}

// Called with the mutex held. Deadlines advance by whole periods, so a late tick does not
// shift the ones after it.
void CVDisplayLink::schedule(uint64_t generation, double due) {
  std::weak_ptr<CVDisplayLink> weak = weak_from_this();
  const double wait = std::max(0.0, due - CACurrentMediaTime());
  timer_ = queue_->after(wait, [weak, generation, due] {
    if (auto self = weak.lock()) self->tick(generation, due);
  });
}

void CVDisplayLink::tick(uint64_t generation, double due) {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;
    const double now = CACurrentMediaTime();
    // At 60 Hz, a tick due at 1.000 but run at 1.010 arms 1.0167; one run at 1.050 arms 1.0667.
    double next = due + period_;
    // After a stall, skip the refreshes that are already gone.
    if (next <= now) next = now + period_;
    schedule(generation, next);
    callback = callback_;
  }
  // The mutex is free here, so the callback can call stop() or setRefreshRate() without deadlock.
  if (callback) callback();
}

}  // namespace platform::media
