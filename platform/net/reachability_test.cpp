/*
 * Checks the flags given for loopback hosts, the first report of a real watch, and the filtering
 * of repeated flags by a scripted one. Callbacks arrive on a queue's thread, so a small log
 * collects them under a mutex and the tests block on it until enough have come. None of the cases
 * depends on the machine having a network.
 */
#include "platform/net/reachability.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "testing/wait.h"

namespace platform::net {
namespace {

class FlagLog {
 public:
  Reachability::Callback callback() {
    // The callback captures this, so the log must outlive the reports that use it.
    return [this](uint32_t flags) {
      std::lock_guard<std::mutex> lock(mutex_);
      flags_.push_back(flags);
      changed_.notify_all();
    };
  }
  std::vector<uint32_t> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // At the deadline this returns whatever has arrived, so a missing report shows up as a short
    // vector in the caller's checks rather than as a hang.
    changed_.wait_until(lock, testkit::hangDeadline(), [&] { return flags_.size() >= count; });
    return flags_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> flags_;
};

TEST(Reachability, LoopbackHostsAreLocalAndDirect) {
  const uint32_t local =
      kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_EQ(currentReachabilityFlags(host), local) << host;
  }
}

TEST(Reachability, TheWatchReportsTheCurrentFlagsOnceScheduled) {
  auto queues = makeThreadQueueFactory();
  auto watch = Reachability::createWithName("127.0.0.1");
  ASSERT_TRUE(watch);
  FlagLog log;
  ASSERT_TRUE(watch->setCallback(log.callback()));
  ASSERT_TRUE(watch->schedule(queues->makeSerial("reachability")));
  auto seen = log.waitFor(1);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0] & kReachabilityFlagsReachable);
  watch->unschedule();
  EXPECT_FALSE(Reachability::createWithName(""));
}

TEST(Reachability, ScriptedWatchReportsOnlyChanges) {
  auto queues = makeThreadQueueFactory();
  auto scripted = std::make_shared<ScriptedReachability>("example.org");
  setReachabilityFactory([scripted](const std::string& host) {
    EXPECT_EQ(host, "example.org");
    return scripted;
  });
  auto watch = Reachability::createWithName("example.org");
  // Restored straight away, before the first assertion that can leave the test, so later tests get
  // the netlink watch again.
  setReachabilityFactory(nullptr);
  ASSERT_EQ(watch, scripted);

  FlagLog log;
  watch->setCallback(log.callback());
  scripted->setFlags(kReachabilityFlagsReachable);  // not scheduled yet: nobody hears it
  ASSERT_TRUE(watch->schedule(queues->makeSerial("reachability")));
  scripted->setFlags(kReachabilityFlagsReachable);  // no change
  scripted->setFlags(0);
  auto seen = log.waitFor(2);
  // Schedule reports the stored Reachable flag, the repeated set is dropped, and the change to 0
  // is reported: two entries, in the order of the serial queue.
  EXPECT_EQ(seen, (std::vector<uint32_t>{kReachabilityFlagsReachable, 0}));

  scripted->failSchedule = true;
  watch->unschedule();
  EXPECT_FALSE(watch->schedule(queues->makeSerial("again")));
}

}  // namespace
}  // namespace platform::net
