// A one-shot wall-clock timer on a given queue (the engine's upload timer). Arming, cancelling
// and firing all happen on that queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

class APMAlarm {
 public:
  // An empty name reads "Timer" in log lines.
  APMAlarm(platform::QueuePtr queue, std::string name);
  // Releasing an alarm cancels it.
  ~APMAlarm();
  APMAlarm(const APMAlarm&) = delete;
  APMAlarm& operator=(const APMAlarm&) = delete;

  // Replaces any pending timer. An empty block logs 2000 and changes nothing. A delay that
  // is negative or not a number fires at once.
  void runAfterDelay(double delay, platform::Block block);
  void cancel();
  bool hasActiveTimer() const;
  // Seconds since 1970 when the armed timer is due; nothing when not armed.
  std::optional<double> scheduledTimestamp() const;
  const std::string& name() const { return name_; }

 private:
  struct State;
  // Static, so a timer that outlives the alarm object touches only the shared state.
  static void fire(State& state, const std::string& name, uint64_t generation);
  static void cancel(State& state, const std::string& name);

  platform::QueuePtr queue_;
  std::string name_;
  std::shared_ptr<State> state_;
};
