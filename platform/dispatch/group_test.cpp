/*
 * Covers the group's counting, its notification and its waits. Most cases drive the queues from
 * the test's thread with a ManualScheduler, so nothing runs until it is told to and the order is
 * exact; the last one uses real threads to test waiting that blocks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "testing/manual_scheduler.h"
#include "testing/wait.h"

namespace platform {
namespace {

TEST(DispatchGroup, NotifyRunsOnceEveryMemberHasLeft) {
  testkit::ManualScheduler scheduler;
  auto a = scheduler.makeSerial("com.test.a");
  auto b = scheduler.makeSerial("com.test.b");
  auto main = scheduler.main();
  DispatchGroup group;
  std::vector<std::string> trace;
  group.async(a, [&] { trace.push_back("a"); });
  group.async(b, [&] { trace.push_back("b"); });
  // A member entered by hand, with no block behind it. Once a and b have run it alone keeps the
  // count at 1, so the notification has to stay back until the explicit leave.
  group.enter();
  group.notify(main, [&] { trace.push_back("notified"); });
  EXPECT_EQ(group.count(), 3);
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
  // A wait of zero seconds merely polls the count.
  EXPECT_FALSE(group.wait(0));
  group.leave();
  EXPECT_TRUE(group.wait(0));
  scheduler.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "notified"}));
  // Notify on an empty group is queued at once.
  group.notify(main, [&] { trace.push_back("again"); });
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  EXPECT_EQ(trace.back(), "again");
}

TEST(DispatchGroup, AThrowingMemberStillLeaves) {
  testkit::ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.member");
  DispatchGroup group;
  ::testing::internal::CaptureStderr();
  // The group must leave even when the block throws, or the count would stay at 1 and no wait or
  // notify could complete.
  group.async(queue, [] { throw std::runtime_error("member failed"); });
  scheduler.runUntilIdle();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(group.count(), 0);
  EXPECT_TRUE(group.wait(0));
}

TEST(DispatchGroup, MoreLeavesThanEntersThrow) {
  DispatchGroup group;
  group.enter();
  group.leave();
  try {
    group.leave();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInternalInconsistencyException);
  }
  // The refused leave must not push the count below zero.
  EXPECT_EQ(group.count(), 0);
}

TEST(DispatchGroup, WaitOnThreadQueuesReturnsWhenWorkEndsOrTimesOut) {
  auto factory = makeThreadQueueFactory();
  auto queue = factory->makeSerial("com.test.wait");
  DispatchGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) group.async(queue, [&] { ran.fetch_add(1); });
  EXPECT_TRUE(group.wait(testkit::kHangSeconds));
  EXPECT_EQ(ran.load(), 50);
  // Nothing will leave during the next wait, so it has to time out.
  group.enter();
  EXPECT_FALSE(group.wait(0.02));
  group.leave();
  EXPECT_TRUE(group.wait(-1));
}

}  // namespace
}  // namespace platform
