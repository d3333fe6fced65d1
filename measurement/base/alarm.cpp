/*
 * Keeps at most one pending timer in a state block shared with the queued callback. Arming first
 * clears the earlier timer, then stores the new token, due time and block under one lock; firing
 * checks that it is still current, clears the state and only then runs the block. Callbacks hold
 * the state weakly, so one that runs after the alarm is gone does nothing.
 */
#include "measurement/base/alarm.h"

#include <cmath>

#include "measurement/base/monitor.h"
#include "platform/env/env.h"

struct APMAlarm::State {
  mutable std::mutex mutex;
  platform::TimerToken token;
  std::optional<double> scheduled;
  // Raised at each arming and captured by the callback. Arm twice and the first callback carries 1
  // while the state says 2, so it returns without firing.
  uint64_t generation = 0;
  platform::Block block;
};

namespace {
// Far enough to mean "not in this process's life", near enough for the timer's arithmetic.
constexpr double kMaxDelay = 1e9;
}  // namespace

APMAlarm::APMAlarm(platform::QueuePtr queue, std::string name)
    : queue_(std::move(queue)),
      name_(name.empty() ? "Timer" : std::move(name)),
      state_(std::make_shared<State>()) {}

APMAlarm::~APMAlarm() {
  std::lock_guard lock(state_->mutex);
  // Cancelling under the lock means a callback that already holds the state sees the cancelled
  // token and returns.
  state_->token.cancel();
  state_->block = nullptr;
}

void APMAlarm::runAfterDelay(double delay, platform::Block block) {
  auto monitor = APMMonitor::shared();
  if (!block) {
    monitor->logWithLevel(1, 2000, name_ + " tried to schedule an empty block");
    return;
  }
  cancel();
  if (!(delay > 0)) delay = 0;  // also catches NaN
  if (delay > kMaxDelay) delay = kMaxDelay;
  {
    // The token is stored before a timer on another thread can fire and look at it.
    std::lock_guard lock(state_->mutex);
    uint64_t generation = ++state_->generation;
    state_->scheduled = platform::Env::current().now() + delay;
    state_->block = std::move(block);
    std::weak_ptr<State> weak = state_;
    // On the wall clock: a date set forward brings the timer on, one set back puts it off.
    state_->token = queue_->afterWallTime(delay, [weak, name = name_, generation] {
      if (auto state = weak.lock()) fire(*state, name, generation);
    });
  }
  monitor->logWithLevel(7, 2002, name_ + " scheduled to fire in approx. (s)",
                        APMLogContexts{APMLogContext(delay)});
}

void APMAlarm::fire(State& state, const std::string& name, uint64_t generation) {
  platform::Block block;
  {
    std::lock_guard lock(state.mutex);
    if (generation != state.generation || state.token.cancelled()) return;
    // Copied out because the cancel below clears the stored block.
    block = state.block;
  }
  APMMonitor::shared()->logWithLevel(7, 2001, name + " fired");
  cancel(state, name);
  // Runs with the mutex released and the state already cleared, so the block may arm this same
  // alarm again without deadlock.
  if (block) block();
}

void APMAlarm::cancel() { cancel(*state_, name_); }

void APMAlarm::cancel(State& state, const std::string& name) {
  bool wasActive;
  {
    std::lock_guard lock(state.mutex);
    // With nothing scheduled, cancel is silent; a first arming therefore logs no cancellation.
    if (!state.scheduled) return;
    wasActive = state.token.valid() && !state.token.cancelled();
  }
  auto monitor = APMMonitor::shared();
  monitor->logWithLevel(7, 2003, name + " canceled");
  if (!wasActive) monitor->logWithLevel(4, 2004, name + " is not active");
  std::lock_guard lock(state.mutex);
  state.token.cancel();
  state.token = platform::TimerToken();
  state.scheduled.reset();
  state.block = nullptr;
}

bool APMAlarm::hasActiveTimer() const {
  std::lock_guard lock(state_->mutex);
  return state_->token.valid() && !state_->token.cancelled();
}

std::optional<double> APMAlarm::scheduledTimestamp() const {
  std::lock_guard lock(state_->mutex);
  return state_->scheduled;
}
