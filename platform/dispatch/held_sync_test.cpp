// A sync onto a suspended queue waits until it is resumed; the run loop gives held work its
// whole time but does not wait for a timer that comes due after its deadline; a timer token of
// no timer does nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "testing/wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(HeldSync, ASyncOntoASuspendedIdleQueueRunsOnlyOnceItIsResumed) {
  auto queue = makeThreadQueueFactory()->makeSerial("com.test.heldsync");
  queue->suspend();
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread caller([&] {
    queue->sync([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  // A correct queue never runs it; the pause only gives a wrong one the chance to.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ran.load());
  queue->resume();
  const auto callerID = caller.get_id();
  caller.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ranOn, callerID) << "a sync runs on its caller's thread";
}

TEST(HeldSync, TheRunLoopEndsAtItsDeadlineRatherThanWaitForALaterTimer) {
  auto main = makeThreadQueueFactory()->main();
  bool fired = false;
  auto later = main->after(testkit::kHangSeconds * 2, [&] { fired = true; });
  const auto start = std::chrono::steady_clock::now();
  RunLoop::runFor(testkit::kHangSeconds);
  // Nothing can come before the deadline, so it returns at once, long before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::duration<double>(testkit::kHangSeconds / 2));
  EXPECT_FALSE(fired);
  later.cancel();
}

TEST(HeldSync, TheRunLoopWaitsOutItsTimeWhileItsQueuedWorkIsHeld) {
  auto main = makeThreadQueueFactory()->main();
  bool ran = false;
  main->suspend();
  main->async([&] { ran = true; });
  const auto start = std::chrono::steady_clock::now();
  RunLoop::runFor(0.2);
  // Work is left, so the whole time is given to it, and none of it runs while held.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(0.2));
  EXPECT_FALSE(ran);
  main->resume();
  RunLoop::runFor(testkit::kHangSeconds);
  EXPECT_TRUE(ran);
}

TEST(HeldSync, ADefaultTimerTokenIsInert) {
  const TimerToken token;
  EXPECT_FALSE(token.valid());
  token.cancel();
  EXPECT_FALSE(token.cancelled());
  // A token of a timer is live and shares its flag with its copies.
  const TimerToken live(std::make_shared<std::atomic<bool>>(false));
  const TimerToken copy = live;
  EXPECT_TRUE(live.valid());
  EXPECT_FALSE(copy.cancelled());
  live.cancel();
  EXPECT_TRUE(copy.cancelled());
}

}  // namespace
}  // namespace platform
