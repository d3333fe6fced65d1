/*
 * Checks what stopping the thread-backed queues does to running, queued, delayed and later work,
 * and that idle threads end too. Each scenario is a plain function that counts its failures and
 * returns them; a death test runs it in a child process and expects that count as exit code 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "testing/wait.h"

namespace platform {
namespace {

// Shutting down is for good, so each case runs in a child process of its own.
class ShutdownQueues : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters where threads may already be running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Counts failures by hand, because a googletest assertion failing in the child would not be
// recorded in the parent.
void expect(bool ok, const char* what, int& failures) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int runningBlockFinishesAndQueuedWorkIsDropped() {
  int failures = 0;
  auto queues = makeThreadQueueFactory();
  auto queue = queues->makeSerial("com.razivozev.tests.exit");
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> finished{false}, queuedRan{false}, timerRan{false}, lateRan{false};
  queue->async([&] {
    {
      std::lock_guard lock(mutex);
      started = true;
    }
    cv.notify_all();
    // Still busy when shutdown begins; shutdown must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  queue->async([&] { queuedRan = true; });
  queue->after(0.05, [&] { timerRan = true; });
  queues->global()->after(0.05, [&] { timerRan = true; });
  {
    std::unique_lock lock(mutex);
    // Shutdown must find the first block running; a block still queued would be dropped and
    // `finished` would stay false.
    cv.wait(lock, [&] { return started; });
  }
  expect(shutdownQueues(testkit::kHangSeconds), "every thread ended", failures);
  expect(finished, "the running block finished first", failures);

  // Shared by the three late blocks, so the weak pointer expires only when all of them have been
  // destroyed.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  queue->async([held, &lateRan] { lateRan = true; });
  queues->global()->async([held, &lateRan] { lateRan = true; });
  queues->makeSerial("com.razivozev.tests.new")->async([held, &lateRan] { lateRan = true; });
  held.reset();
  expect(watch.expired(), "work refused after shutdown is let go at once", failures);
  bool synced = false;
  queue->sync([&] { synced = queue->isCurrent(); });
  expect(synced, "a sync still runs, on the caller, as the queue", failures);
  // Outlasts the 0.05 s timers, so one that survived shutdown would have fired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expect(!queuedRan, "queued work never ran", failures);
  expect(!timerRan, "timers never fired", failures);
  expect(!lateRan, "later work never ran", failures);
  return failures;
}

TEST_F(ShutdownQueues, RunningBlocksFinishAndNothingElseRuns) {
  EXPECT_EXIT(std::exit(runningBlockFinishesAndQueuedWorkIsDropped()), ::testing::ExitedWithCode(0),
              "");
}

int idleWorkersEnd() {
  int failures = 0;
  auto queues = makeThreadQueueFactory();
  // Workers that just ran something linger, waiting for more.
  std::atomic<int> ran{0};
  // Keeps the serial queues owned, so shutdown meets live idle queues rather than dropped ones.
  std::vector<QueuePtr> keep;
  for (int i = 0; i < 8; ++i) {
    keep.push_back(queues->makeSerial("com.razivozev.tests.idle" + std::to_string(i)));
    keep.back()->sync([&] { ++ran; });
    keep.back()->async([&] { ++ran; });
    // The third increment of the round; 8 rounds of 3 give the 24 awaited below.
    queues->global()->async([&] { ++ran; });
  }
  while (ran < 24) std::this_thread::yield();
  expect(shutdownQueues(testkit::kHangSeconds), "every thread ended", failures);
  return failures;
}

TEST_F(ShutdownQueues, IdleAndLingeringWorkersEnd) {
  EXPECT_EXIT(std::exit(idleWorkersEnd()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
