// Queues that run on the test's thread, only when the test drains them, with timers driven by
// a fake clock: the same code runs the same way every time. `after` counts on the clock's time
// since boot and `afterWallTime` on its date, so a test that sets the date forward or back
// moves only the latter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "testing/fake_clock.h"

namespace testkit {

class ManualScheduler : public platform::QueueFactory {
 public:
  // Owns a FakeClock of its own.
  ManualScheduler();
  explicit ManualScheduler(std::shared_ptr<FakeClock> clock);
  ~ManualScheduler() override;
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  platform::QueuePtr makeSerial(const std::string& label) override;
  // Global queues run one block at a time too, since everything runs on one thread.
  platform::QueuePtr global(
      platform::QueuePriority priority = platform::QueuePriority::Default) override;
  platform::QueuePtr main() override;

  // Runs the queued blocks and the timers already due until nothing is runnable: FIFO within
  // a queue, one block per queue per round across queues in the order they were made; due
  // timers one at a time in due order, each once the queues have drained. Answers the number
  // of blocks run.
  size_t runUntilIdle();
  // Runs as runUntilIdle does but stops after `limit` blocks, so a test can bound work that
  // might never go idle and then look at what is still pending.
  size_t runAtMost(size_t limit);
  // Moves the clock `seconds` forward (negative throws std::invalid_argument), stopping at
  // each timer's due time in due order to fire it and drain. Answers the number of blocks run.
  // Date and time since boot move together.
  size_t advance(double seconds);
  // Blocks queued and not yet run, including those held by suspended queues.
  size_t pending() const;
  // Timers neither fired nor cancelled.
  size_t pendingTimers() const;

  const std::shared_ptr<FakeClock>& clock() const { return clock_; }

 private:
  struct Core;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Core> core_;
};

}  // namespace testkit
