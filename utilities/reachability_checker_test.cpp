/*
 * Drives the checker through substitute operation tables to check its flag mapping, change
 * reports, failed starts, table-swap rule and refusal of an empty host; the last test uses the
 * default table on the loopback host. The fixture builds checkers over ScriptedApi, whose create
 * slot keeps the watch in a static so that a test can push flags into it. FailingApi reuses those
 * slots and arms a refusal on the new watch. Results are read from StatusLog and from the captured
 * log, after the environment has been drained.
 */
#include "utilities/reachability_checker.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "utilities/logger.h"
#include "utilities/network_test_support.h"

namespace {

namespace net = platform::net;

// A table of platform operations over one scripted watch, so each slot can be made to fail.
struct ScriptedApi {
  // Static because the table's slots are plain function pointers and carry no object of their own.
  static inline std::shared_ptr<net::ScriptedReachability> watch;
  static inline bool failCreate = false;
  static inline int released = 0;
  static inline std::string createdFor;

  static DVUReachabilityHandle create(const char* host) {
    // Recorded before the failure check, so the host is known even when creation is refused.
    createdFor = host;
    if (failCreate) return nullptr;
    // The static shares ownership, so the test can still push flags after the checker has released
    // its handle.
    watch = std::make_shared<net::ScriptedReachability>(host);
    return watch;
  }
  // Uses the handle without a null check: the checker calls the later slots only after create has
  // returned a handle.
  static bool setCallback(const DVUReachabilityHandle& h, std::function<void(uint32_t)> cb) {
    return h->setCallback(std::move(cb));
  }
  static bool schedule(const DVUReachabilityHandle& h, platform::QueuePtr q) {
    return h->schedule(std::move(q));
  }
  static void unschedule(const DVUReachabilityHandle& h, platform::QueuePtr) { h->unschedule(); }
  static void release(DVUReachabilityHandle& h) {
    // Counted so that a test can tell whether a handle was given back, and how often.
    ++released;
    h.reset();
  }
  // Has static storage, so the raw table pointer held by a checker stays valid for the whole run.
  static constexpr DVUReachabilityApi table = {create, setCallback, schedule, unschedule, release};
};

// Keeps the statuses in order of arrival, so an unwanted repeat would show up as an extra entry.
struct StatusLog : DVUReachabilityDelegate {
  std::vector<int> statuses;
  void reachability(DVUReachabilityChecker&, int status) override { statuses.push_back(status); }
};

class ReachabilityCheckerTest : public ::testing::Test {
 protected:
  // The ScriptedApi statics outlive a single test, so leftovers from the one before are cleared
  // here.
  void SetUp() override {
    DVULoggerResetForTesting();
    // The monitoring and status-change lines that the tests look for are logged at debug level.
    DVUSetLoggerLevel(DVULoggerLevelDebug);
    ScriptedApi::watch.reset();
    ScriptedApi::failCreate = false;
    ScriptedApi::released = 0;
  }
  std::shared_ptr<DVUReachabilityChecker> makeChecker() {
    auto checker = DVUReachabilityChecker::create(delegate_, "example.org");
    EXPECT_TRUE(checker);
    // Swapped in before start(), because a running checker refuses a new table.
    checker->setReachabilityApi(&ScriptedApi::table);
    return checker;
  }
  bool logged(const std::string& fragment) {
    // Drains first, so that lines still queued are in the log before it is searched.
    env_.drain();
    return env_.log().contains(fragment);
  }

  testkit::ScopedEnv env_;
  std::shared_ptr<StatusLog> delegate_ = std::make_shared<StatusLog>();
};

// Required turns a reachable host into Disconnected, on-demand or on-traffic turns it back, and
// intervention undoes that again. Intervention without required changes nothing, and on-demand
// without reachable is not enough.
TEST_F(ReachabilityCheckerTest, StatusFollowsTheFlags) {
  using net::kReachabilityFlagsConnectionOnDemand;
  using net::kReachabilityFlagsConnectionOnTraffic;
  using net::kReachabilityFlagsConnectionRequired;
  using net::kReachabilityFlagsInterventionRequired;
  using net::kReachabilityFlagsReachable;
  struct Case {
    uint32_t flags;
    int status;
  };
  const std::vector<Case> cases = {
      {kReachabilityFlagsReachable, kDVUReachabilityConnected},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired,
       kDVUReachabilityDisconnected},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired |
           kReachabilityFlagsConnectionOnDemand,
       kDVUReachabilityConnected},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired |
           kReachabilityFlagsConnectionOnTraffic,
       kDVUReachabilityConnected},
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired |
           kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsInterventionRequired,
       kDVUReachabilityDisconnected},
      {kReachabilityFlagsReachable | kReachabilityFlagsInterventionRequired,
       kDVUReachabilityConnected},
      {kReachabilityFlagsConnectionOnDemand, kDVUReachabilityDisconnected},
      {0, kDVUReachabilityDisconnected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DVUReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
  }
}

TEST_F(ReachabilityCheckerTest, ReportsEachStatusChangeOnce) {
  auto checker = makeChecker();
  ASSERT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  EXPECT_EQ(ScriptedApi::createdFor, "example.org");
  EXPECT_TRUE(logged("I-REA902003"));
  // The second 0 and the 2 with an extra bit repeat the status before them, so five reports give
  // three entries: Disconnected, Connected, Disconnected.
  for (uint32_t flags : {0u, 0u, 2u, 2u | 1u << 17, 0u}) ScriptedApi::watch->setFlags(flags);
  checker->reachabilityFlagsChanged(0);  // same status again: nothing
  env_.drain();
  EXPECT_EQ(delegate_->statuses,
            (std::vector<int>{kDVUReachabilityDisconnected, kDVUReachabilityConnected,
                              kDVUReachabilityDisconnected}));
  EXPECT_TRUE(logged("Network status has changed. Code:2, status:Connected"));
  EXPECT_TRUE(logged("Network status has changed. Code:1, status:Disconnected"));

  // start while running answers YES again and logs again.
  EXPECT_TRUE(checker->start());
  checker->stop();
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), kDVUReachabilityUnknown);
  // start() ran twice but made only one handle, so one release is due.
  EXPECT_EQ(ScriptedApi::released, 1);
  ScriptedApi::watch->setFlags(2);
  env_.drain();
  EXPECT_EQ(delegate_->statuses.size(), 3u);  // a stopped checker hears nothing
}

// Creates through ScriptedApi, then makes the later slots fail as the case says.
struct FailingApi {
  // Copied onto the watch when it is created, so these must be set before start().
  static inline bool failCallback = false;
  static inline bool failSchedule = false;
  static DVUReachabilityHandle create(const char* host) {
    auto handle = ScriptedApi::create(host);
    // With failCreate set there is no new watch, and the static may be null or left from an
    // earlier case, so it is not touched.
    if (handle) {
      ScriptedApi::watch->failSetCallback = failCallback;
      ScriptedApi::watch->failSchedule = failSchedule;
    }
    return handle;
  }
  static constexpr DVUReachabilityApi table = {create, ScriptedApi::setCallback,
                                               ScriptedApi::schedule, ScriptedApi::unschedule,
                                               ScriptedApi::release};
};

// The cases follow the steps of start(): create, callback, schedule. The first has nothing to
// release and no error line, because start() returns before the branch that does both.
TEST_F(ReachabilityCheckerTest, StartFailsCleanly) {
  struct Case {
    const char* name;
    bool failCreate;
    bool failCallback;
    bool failSchedule;
    int released;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no handle", true, false, false, 0, nullptr},
      {"callback refused", false, true, false, 1, "I-REA902002"},
      {"scheduling refused", false, false, true, 1, "I-REA902002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.log().clear();
    // SetUp runs once per test, not once per case, so the counter and the failure switches are set
    // again here.
    ScriptedApi::released = 0;
    ScriptedApi::failCreate = c.failCreate;
    FailingApi::failCallback = c.failCallback;
    FailingApi::failSchedule = c.failSchedule;
    auto checker = DVUReachabilityChecker::create(delegate_, "example.org");
    checker->setReachabilityApi(&FailingApi::table);
    EXPECT_FALSE(checker->start());
    EXPECT_FALSE(checker->isActive());
    EXPECT_EQ(ScriptedApi::released, c.released);
    if (c.line) {
      EXPECT_TRUE(logged(c.line));
    }
    // start() logs this line only on its way to returning true.
    EXPECT_FALSE(logged("I-REA902003"));
  }
}

TEST_F(ReachabilityCheckerTest, TheTableCannotChangeWhileRunning) {
  auto checker = makeChecker();
  ASSERT_TRUE(checker->start());
  // Refused while the handle exists, so the scripted table stays; the same call after stop() takes
  // effect.
  checker->setReachabilityApi(DVUDefaultReachabilityApi());
  EXPECT_EQ(checker->reachabilityApi(), &ScriptedApi::table);
  EXPECT_TRUE(logged("I-REA902000"));
  checker->stop();
  checker->setReachabilityApi(DVUDefaultReachabilityApi());
  EXPECT_EQ(checker->reachabilityApi(), DVUDefaultReachabilityApi());
}

TEST_F(ReachabilityCheckerTest, AnEmptyHostMakesNoChecker) {
  EXPECT_FALSE(DVUReachabilityChecker::create(delegate_, ""));
  EXPECT_TRUE(logged("I-REA902001"));
  EXPECT_TRUE(logged("Invalid host specified"));
}

TEST_F(ReachabilityCheckerTest, TheDefaultTableWatchesTheMachine) {
  // No table is swapped in, so real platform operations run and the test has to wait for a report
  // instead of pushing flags.
  auto checker = DVUReachabilityChecker::create(delegate_, "127.0.0.1");
  ASSERT_TRUE(checker->start());
  // The loopback host is reachable at once; the report arrives on the main queue.
  EXPECT_TRUE(utilities::testing::pumpUntil(env_, [&] { return !delegate_->statuses.empty(); }));
  EXPECT_EQ(delegate_->statuses, std::vector<int>{kDVUReachabilityConnected});
  checker->stop();
}

}  // namespace
