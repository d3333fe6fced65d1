/*
 * Checks the serial worker queue, the alarm and the count of queued work that a quit relies on.
 * The scheduler and alarm tests run on a test environment where blocks wait for `drain` and timers
 * for `advance`, so order, times and log codes can be compared exactly. The queued work tests use
 * real threads instead, and hold blocks on promises to fix which step comes first. The work count,
 * the event count and the closed flag are shared by the whole process, so the looping cases first
 * wait for the count to reach zero, and the ones that close the work reopen it.
 */
#include "measurement/base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "measurement/base/alarm.h"
#include "measurement/base/counted_reply.h"
#include "measurement/base/test_support.h"
#include "platform/foundation/error.h"
#include "testing/wait.h"

namespace {

class SchedulerTest : public apmtest::MeasurementTest {
 protected:
  // Built after the base fixture, so its queue comes from the Env that is current by then, the one
  // `env().drain()` runs.
  APMScheduler scheduler{"com.davazi.measurement.worker"};
};

TEST_F(SchedulerTest, RunsBlocksInOrderOnTheLabelledQueue) {
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    scheduler.scheduleOnWorkerQueueBlockID("APMTest:" + std::to_string(i), [&, i] {
      EXPECT_TRUE(scheduler.workerQueue()->isCurrent());
      ran.push_back(i);
    });
  }
  // Nothing may run inside the schedule call itself; without this check, blocks run at once would
  // also give 0, 1, 2.
  EXPECT_TRUE(ran.empty());
  env().drain();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(scheduler.workerQueue()->label(), "com.davazi.measurement.worker");
}

TEST_F(SchedulerTest, FailuresAreLoggedAndSwallowed) {
  struct Case {
    const char* name;
    bool sync;
    platform::Block block;
    // The exact codes in order. A throwing sync block logs twice: 30003 where the exception is
    // caught, then 30004 because `completed` stayed false. An empty sync block returns before that
    // check, so it logs 30002 alone.
    std::vector<int64_t> codes;
  };
  const Case cases[] = {
      {"empty async", false, nullptr, {30005}},
      {"empty sync", true, nullptr, {30002}},
      {"throwing async", false, [] { throw std::runtime_error("boom"); }, {30000}},
      {"throwing sync",
       true,
       [] { throw platform::Exception("NSInternalInconsistencyException", "bad"); },
       {30003, 30004}},
      {"throwing a non-exception", false, [] { throw 7; }, {30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged().clear();
    bool nextRan = false;
    if (c.sync) {
      scheduler.dispatchSyncOnWorkerQueueBlockID("APMTest:1", c.block);
    } else {
      scheduler.scheduleOnWorkerQueueBlockID("APMTest:1", c.block);
    }
    // Queued behind the failing block, to show that the failure did not stop the queue.
    scheduler.scheduleOnWorkerQueueBlockID("APMTest:2", [&] { nextRan = true; });
    env().drain();
    EXPECT_EQ(logged().codes(), c.codes);
    EXPECT_TRUE(nextRan);
  }
  // The log is cleared at the start of each case, so this finds the line of the last one, which
  // throws an int: even then the message names the block.
  const auto* line = logged().find(30000);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->message, "Exception on worker queue. Block ID=APMTest:1. Exception");
}

TEST_F(SchedulerTest, ExceptionContextCarriesTheExceptionName) {
  scheduler.scheduleOnWorkerQueueBlockID(
      "APMTest:3", [] { throw platform::Exception("NSRangeException", "index 9 beyond bounds"); });
  env().drain();
  const auto* line = logged().find(30000);
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->contexts.size(), 1u);
  // The context is made from the exception in flight, so the name and the reason stay in separate
  // fields rather than in the message.
  EXPECT_EQ(line->contexts[0].kind(), APMLogContext::Kind::Exception);
  EXPECT_EQ(line->contexts[0].text(), "NSRangeException");
  EXPECT_EQ(line->contexts[0].reason(), "index 9 beyond bounds");
}

TEST_F(SchedulerTest, SyncFromTheWorkerQueueRunsInPlace) {
  bool inner = false;
  scheduler.scheduleOnWorkerQueueBlockID("APMTest:4", [&] {
    // The outer block occupies the serial queue here, so a real sync would wait for a block that
    // cannot start until the outer one ends. `isCurrent()` picks the direct call.
    scheduler.dispatchSyncOnWorkerQueueBlockID("APMTest:5", [&] { inner = true; });
  });
  env().drain();
  EXPECT_TRUE(inner);
  EXPECT_FALSE(logged().has(30004));
}

TEST_F(SchedulerTest, MainThreadGuard) {
  // Two ways to pass: the test's own thread is not running the main queue, and the worker block
  // below has a current queue that is not the main one.
  EXPECT_TRUE(APMScheduler::checkOnBackgroundThreadWithMethodName("fetch"));
  scheduler.scheduleOnWorkerQueueBlockID("APMTest:6", [] {
    EXPECT_TRUE(APMScheduler::checkOnBackgroundThreadWithMethodName("fetch"));
  });
  env().drain();
  EXPECT_TRUE(logged().codes().empty());

  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"", "Method <empty method name> should execute on background thread"},
      {"uploadData", "Method uploadData should execute on background thread"},
  };
  for (const auto& c : cases) {
    logged().clear();
    // Starts as true so that a block that did not run fails the check below.
    bool answer = true;
    env().env().mainQueue()->async(
        [&] { answer = APMScheduler::checkOnBackgroundThreadWithMethodName(c.name); });
    env().drain();
    EXPECT_FALSE(answer);
    ASSERT_EQ(logged().codes(), (std::vector<int64_t>{30001}));
    EXPECT_EQ(logged().lines()[0].message, c.message);
  }
}

class AlarmTest : public apmtest::MeasurementTest {
 protected:
  platform::QueuePtr queue = env().env().queues->makeSerial("com.davazi.measurement.worker");
  // Returns once `f` has run on the alarm's queue, so `f` may capture the caller's locals by
  // reference and the test can look at the alarm straight afterwards.
  void onQueue(const std::function<void()>& f) {
    queue->async(f);
    env().drain();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : logged().lines()) out.push_back(l.message);
    return out;
  }
};

TEST_F(AlarmTest, FiresOnceAfterTheDelayOnItsQueue) {
  APMAlarm alarm(queue, "Measurement timer");
  int fired = 0;
  onQueue([&] {
    alarm.runAfterDelay(15, [&] {
      EXPECT_TRUE(queue->isCurrent());
      ++fired;
    });
  });
  EXPECT_TRUE(alarm.hasActiveTimer());
  EXPECT_EQ(alarm.scheduledTimestamp(), std::optional<double>(env().clock().now() + 15));
  // Just short of the 15 seconds; the next step of 0.2 brings the time to 15.1, past the due date.
  env().scheduler().advance(14.9);
  EXPECT_EQ(fired, 0);
  env().scheduler().advance(0.2);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(alarm.hasActiveTimer());
  EXPECT_FALSE(alarm.scheduledTimestamp().has_value());
  env().scheduler().advance(100);
  EXPECT_EQ(fired, 1);
  // Firing also puts the timer away, which logs the same "canceled" line as a cancel by hand.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Measurement timer scheduled to fire in approx. (s)",
                                      "Measurement timer fired", "Measurement timer canceled"}));
}

TEST_F(AlarmTest, FollowsTheDateWhenItIsSetForwardOrBack) {
  struct Case {
    const char* name;
    // With a delay of 60, a step of 61 puts the date past the due time with no time passing. A
    // step of -3600 leaves the due date 3660 seconds away: 61 seconds are not enough though the
    // delay has run out, and 3661 are.
    double dateStep;  // the date alone set forward or back by this much
    double advance;   // then time moves on
    bool fires;
  };
  const Case cases[] = {
      {"date set forward past the due time", 61, 0, true},
      {"date set back: the delay runs out, the due date is not reached", -3600, 61, false},
      {"date set back, then the due date is reached", -3600, 3661, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMAlarm alarm(queue, "T");
    bool fired = false;
    onQueue([&] { alarm.runAfterDelay(60, [&] { fired = true; }); });
    // Moves the date without running any timer time; `advance` then moves the time on. Both are
    // relative to the present date, so what an earlier case did to the clock does not matter.
    env().clock().setNow(env().clock().now() + c.dateStep);
    env().scheduler().advance(c.advance);
    EXPECT_EQ(fired, c.fires);
    EXPECT_EQ(alarm.hasActiveTimer(), !c.fires);
  }
}

TEST_F(AlarmTest, ArmingAgainReplacesThePendingTimer) {
  APMAlarm alarm(queue, "");
  std::vector<int> fired;
  onQueue([&] {
    alarm.runAfterDelay(10, [&] { fired.push_back(1); });
    // Arming again cancels the first timer before it sets the second.
    alarm.runAfterDelay(20, [&] { fired.push_back(2); });
  });
  env().scheduler().advance(30);
  EXPECT_EQ(fired, (std::vector<int>{2}));
  // Scheduled, canceled by the second arming, scheduled again, fired, canceled after firing. The
  // advance of 30 passes both due times, so a first timer still alive would have added a 1 to
  // `fired`.
  EXPECT_EQ(logged().codes(), (std::vector<int64_t>{2002, 2003, 2002, 2001, 2003}));
  // An alarm with an empty name is logged as "Timer".
  EXPECT_EQ(logged().lines()[1].message, "Timer canceled");
}

TEST_F(AlarmTest, CancelTwiceLogsOnce) {
  APMAlarm alarm(queue, "T");
  bool fired = false;
  onQueue([&] {
    alarm.runAfterDelay(5, [&] { fired = true; });
    alarm.cancel();
    // Finds no active timer, so it adds no second 2003.
    alarm.cancel();
  });
  env().scheduler().advance(10);
  EXPECT_FALSE(fired);
  EXPECT_EQ(logged().codes(), (std::vector<int64_t>{2002, 2003}));
}

TEST_F(AlarmTest, EmptyBlockIsRefusedAndReleasingCancels) {
  bool fired = false;
  {
    APMAlarm alarm(queue, "T");
    onQueue([&] { alarm.runAfterDelay(5, nullptr); });
    // The refusal is the only line: no 2002, since no timer was set.
    EXPECT_EQ(logged().codes(), (std::vector<int64_t>{2000}));
    EXPECT_EQ(logged().lines()[0].message, "T tried to schedule an empty block");
    EXPECT_FALSE(alarm.hasActiveTimer());
    // Armed when the scope ends, so the alarm's destruction has to cancel it; the advance below
    // passes the 5 seconds.
    onQueue([&] { alarm.runAfterDelay(5, [&] { fired = true; }); });
  }
  env().scheduler().advance(10);
  EXPECT_FALSE(fired);
}

TEST_F(AlarmTest, DelayThatIsNotANumberFiresAtOnce) {
  APMAlarm alarm(queue, "T");
  bool fired = false;
  onQueue([&] { alarm.runAfterDelay(std::nan(""), [&] { fired = true; }); });
  // Moves no time on, so the alarm has to be due already.
  env().scheduler().advance(0);
  EXPECT_TRUE(fired);
}

// A delay beyond any process's life (an infinite or absurd interval) is held at a far date
// instead of overflowing the timer into a date that has passed.
TEST_F(AlarmTest, ADelayBeyondAnyLifetimeIsHeldFarAway) {
  for (double delay : {1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(delay);
    APMAlarm alarm(queue, "T");
    bool fired = false;
    onQueue([&] { alarm.runAfterDelay(delay, [&] { fired = true; }); });
    // The delay is cut to 1e9 seconds, about 31 years, which can still be added to the date. The
    // advance of 1e6 seconds, about eleven days, stays far below it.
    EXPECT_EQ(alarm.scheduledTimestamp(), std::optional<double>(env().clock().now() + 1e9));
    env().scheduler().advance(1e6);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(alarm.hasActiveTimer());
  }
}

// Thread-backed queues: a quit waits on them from another thread, as it does in the process.
class QueuedWorkTest : public ::testing::Test {
 protected:
  // The closed flag, the cancelled names and the events left behind outlive the fixture and would
  // reach the next test. Done in the destructor so that it also happens when an ASSERT leaves the
  // test early.
  ~QueuedWorkTest() override { APMQueuedWork::reopenForTesting(); }
  std::shared_ptr<platform::QueueFactory> queues_ = platform::makeThreadQueueFactory();
  platform::QueuePtr first_ = queues_->makeSerial("queued.first");
  platform::QueuePtr second_ = queues_->makeSerial("queued.second");
};

TEST_F(QueuedWorkTest, WorkQueuedByCountedWorkIsWaitedForToo) {
  std::atomic<int> ran{0};
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  // Three hops across two queues; each block queues the next before it ends.
  first_->async(APMQueuedWork::counted([&, started] {
    started.wait();
    ++ran;
    second_->async(APMQueuedWork::counted([&] {
      ++ran;
      first_->async(APMQueuedWork::counted([&] { ++ran; }));
    }));
  }));
  // The first hop is held on `go`, so it is still counted here. Later hops are entered while the
  // block that queues them is running, before that block leaves the count.
  EXPECT_GE(APMQueuedWork::pending(), 1);
  go.set_value();
  ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(APMQueuedWork::pending(), 0);
}

TEST_F(QueuedWorkTest, StuckWorkIsLeftAfterTheWaitAndCountedUntilItEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first_->async(APMQueuedWork::counted([released] { released.wait(); }));
  first_->async(APMQueuedWork::counted([] {}));
  EXPECT_FALSE(APMQueuedWork::waitUntilDone(0.05));
  // The serial queue cannot start the empty block while the first one waits, so both are counted,
  // the running one and the queued one.
  EXPECT_EQ(APMQueuedWork::pending(), 2);
  release.set_value();
  // Also leaves the shared count at zero for the tests that follow.
  EXPECT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
}

TEST_F(QueuedWorkTest, AnEventCountsUntilTheHopItsEntryQueuedHasRun) {
  // What is left behind after a wait that ends too soon is told in events, not blocks.
  struct Case {
    const char* name;
    int hops;        // counted blocks the entry block queues on the second queue
    bool queuesAny;  // false: the entry drops the event (no engine to take it)
  };
  for (const Case& c : {Case{"one hop", 1, true}, Case{"a hop then other work", 3, true},
                        Case{"dropped at the entry", 0, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The second queue is held, as a slow worker queue is.
    second_->async(APMQueuedWork::counted([released] { released.wait(); }));
    for (int event = 0; event < 4; ++event) {
      first_->async(APMQueuedWork::countedEvent([&, c] {
        // `counted` moves the event out of `handedOver`, so the first hop carries it and the
        // second and third carry none.
        for (int hop = 0; hop < c.hops; ++hop) second_->async(APMQueuedWork::counted([] {}));
      }));
    }
    // Made on the test's thread, where no event is being handed over. It has run before the marker
    // below, so it adds nothing to the expected counts.
    first_->async(APMQueuedWork::counted([] {}));
    // The entry blocks run; their hops wait behind the held block.
    std::promise<void> entriesDone;
    // Not counted on purpose: a counted block could still be in the count just after its promise
    // is set. Being last on a serial queue, it shows that the entry blocks have ended and left.
    first_->async([&] { entriesDone.set_value(); });
    entriesDone.get_future().wait();
    EXPECT_FALSE(APMQueuedWork::waitUntilDone(0.05));
    // One for each event, however many hops it queued. With no hop the entry block was the last
    // holder, and its end let the event go.
    EXPECT_EQ(APMQueuedWork::pendingEvents(), c.queuesAny ? 4 : 0);
    // The held block plus the hops behind it: 5 for one hop, 13 for three, 1 when the events were
    // dropped.
    EXPECT_EQ(APMQueuedWork::pending(), 1 + 4 * c.hops);
    release.set_value();
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    // Can be read at once after the wait, because a block lets its event go before it leaves the
    // count.
    EXPECT_EQ(APMQueuedWork::pendingEvents(), 0);
  }
  // An event dropped before its entry ran is no longer counted.
  {
    platform::Block dropped = APMQueuedWork::countedEvent([] {});
    EXPECT_EQ(APMQueuedWork::pendingEvents(), 1);
  }
  EXPECT_EQ(APMQueuedWork::pendingEvents(), 0);
}

TEST_F(QueuedWorkTest, TheReplyOfARequestIsWaitedForUntilItsHandlerAndTheWorkItStartsHaveRun) {
  struct Case {
    const char* name;
    bool answered;  // false: the reply never comes and the handler goes unrun (a cancel)
  };
  for (const Case& c : {Case{"answered", true}, Case{"never answered", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    std::atomic<int> handled{0}, followedUp{0};
    DVUNetworkCompletionHandler handler =
        APMCountedReply("upload", [&](const auto&, const auto&, const auto&) {
          ++handled;
          // Work the handler starts (another upload, say) is waited for too.
          second_->async(APMQueuedWork::counted([&] { ++followedUp; }));
        });
    // The request waits from the moment the handler is made, before anything is sent or queued.
    EXPECT_EQ(APMQueuedWork::pendingRequests(), std::vector<std::string>{"upload"});
    EXPECT_FALSE(APMQueuedWork::waitUntilDone(0.05));
    if (c.answered) {
      first_->async([handler] { handler(std::nullopt, std::nullopt, std::nullopt); });
    }
    // In the unanswered case this is the last handle, so the request's destructor ends its count.
    // In the answered one the queued block has its own copy, which keeps the request alive until
    // the reply is handled.
    handler = nullptr;
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    EXPECT_EQ(handled.load(), c.answered ? 1 : 0);
    // The follow-up is entered from inside the handler, while the request still counts, so the
    // wait cannot end between the two.
    EXPECT_EQ(followedUp.load(), c.answered ? 1 : 0);
    EXPECT_TRUE(APMQueuedWork::pendingRequests().empty());
  }
}

TEST_F(QueuedWorkTest, AClosedQuitStartsNothingMoreAndCountsWhatItLeavesExactly) {
  struct Case {
    const char* name;
    bool releasedDuringClose;  // the running block ends within the close's wait
  };
  for (const Case& c :
       {Case{"running work ends in time", true}, Case{"running work outlasts the wait", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    // Holds the first queue, so that what is queued on it below has not started when the work is
    // closed.
    first_->async(APMQueuedWork::counted([&started, released] {
      started.set_value();
      released.wait();
    }));
    // Four events wait behind it: two still at their entry, two already handed to the road.
    for (int event = 0; event < 2; ++event)
      first_->async(APMQueuedWork::countedEvent([&] { ++ran; }));
    for (int event = 0; event < 2; ++event) {
      std::promise<void> entered;
      second_->async(APMQueuedWork::countedEvent([&] {
        first_->async(APMQueuedWork::counted([&] { ++ran; }));
        entered.set_value();
      }));
      // Once the entry block has got this far its hop holds the event, so this event is left on
      // the road and not at its entry.
      entered.get_future().wait();
    }
    // Dropped like the others but carries no event, which is why four events are left and not
    // five.
    first_->async(APMQueuedWork::counted([&] { ++ran; }));
    // The block must be running before the close. If it had not started, the close would have
    // nothing to wait for and the block itself would be dropped.
    started.get_future().wait();
    std::thread releaser;
    // Let go only once the work is closed, so that nothing behind it could start before.
    if (c.releasedDuringClose) {
      releaser = std::thread([&release] {
        while (!APMQueuedWork::isClosed()) std::this_thread::yield();
        release.set_value();
      });
    }
    // The wait is for running blocks only, so the queued ones do not make it fail. The held block
    // either ends within the 20 seconds or is still running after 0.05.
    EXPECT_EQ(APMQueuedWork::close(c.releasedDuringClose ? 20 : 0.05), c.releasedDuringClose);
    EXPECT_TRUE(APMQueuedWork::isClosed());
    // Four in both cases: an event counts whether its block still sits in the queue or has already
    // been dropped and its event kept as left.
    EXPECT_EQ(APMQueuedWork::pendingEvents(), 4);
    if (releaser.joinable()) releaser.join();
    if (!c.releasedDuringClose) release.set_value();
    // The queues drop what is left when its turn comes; its events stay counted as left.
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    EXPECT_EQ(ran.load(), 0);
    // The blocks are gone by now, so the events are held only by the list of those left behind;
    // `reopenForTesting` empties it and brings the count to zero.
    EXPECT_EQ(APMQueuedWork::pendingEvents(), 4);
    APMQueuedWork::reopenForTesting();
    EXPECT_EQ(APMQueuedWork::pendingEvents(), 0);
  }
}

// A quit's close and a request's reply meet once: a reply whose handling has begun is waited
// for and never called cancelled; one that comes after the close is cancelled and not handled.
TEST_F(QueuedWorkTest, AReplyAndAQuitsCancelMeetOnceAndTheQuitSaysWhichCameFirst) {
  struct Case {
    const char* name;
    bool replyFirst;  // the handler has begun when the quit closes the work
    std::vector<std::string> cancelled;
    int handled;
  };
  const Case cases[] = {
      {"the reply first", true, {}, 1},
      {"the cancel first", false, {"upload"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    std::promise<void> begun, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> handled{0};
    DVUNetworkCompletionHandler handler =
        APMCountedReply("upload", [&, released](const auto&, const auto&, const auto&) {
          begun.set_value();
          released.wait();
          ++handled;
        });
    auto reply = [handler] { handler(std::nullopt, std::nullopt, std::nullopt); };
    std::thread releaser;
    if (c.replyFirst) {
      first_->async(reply);
      // The reply counts as answered before its handler is called, so from here on the close can
      // no longer cancel it.
      begun.get_future().wait();
      // Let go only once the work is closed: the close finds the handler running.
      releaser = std::thread([&release] {
        while (!APMQueuedWork::isClosed()) std::this_thread::yield();
        release.set_value();
      });
    }
    // True for different reasons: with the reply first it waits until the handler has ended, and
    // with the cancel first nothing is running and it returns at once.
    EXPECT_TRUE(APMQueuedWork::close(testkit::kHangSeconds));
    if (releaser.joinable()) releaser.join();
    // The handler the close waited for has ended; a reply that comes only now is not handled.
    EXPECT_EQ(handled.load(), c.handled);
    if (!c.replyFirst) {
      // Set before the late reply, so that a handler called by mistake would show up in `handled`
      // instead of blocking the queue.
      release.set_value();
      first_->async(reply);
      std::promise<void> idle;
      // Runs after the late reply on the same serial queue, so that reply has been turned away by
      // the time `handled` is checked again.
      first_->async([&idle] { idle.set_value(); });
      idle.get_future().wait();
    }
    EXPECT_EQ(handled.load(), c.handled);
    EXPECT_EQ(APMQueuedWork::cancelledRequests(), c.cancelled);
    handler = nullptr;
    // `reply` still holds a copy of the handler, so the list is not empty because the last handle
    // went: the handled request was ended by its `done`, the other was erased by the close.
    EXPECT_TRUE(APMQueuedWork::pendingRequests().empty());
    // The close already took the cancelled request out of the count, and its later `done` finds no
    // entry, so it is not subtracted twice.
    EXPECT_TRUE(APMQueuedWork::waitUntilDone(testkit::kHangSeconds));
    APMQueuedWork::reopenForTesting();
  }
}

TEST(QueuedWork, WorkDroppedUnrunOrThrowingIsNoLongerCounted) {
  // This test has no fixture, so it compares with the count it finds instead of zero.
  const long before = APMQueuedWork::pending();
  {
    platform::Block dropped = APMQueuedWork::counted([] { FAIL() << "never runs"; });
    platform::Block copy = dropped;
    // Copies of the returned block share one counted block, so two handles add one, and the count
    // falls when the last of them goes.
    EXPECT_EQ(APMQueuedWork::pending(), before + 1);
  }
  EXPECT_EQ(APMQueuedWork::pending(), before);
  platform::Block throwing = APMQueuedWork::counted([] { throw std::runtime_error("boom"); });
  // `counted` does not catch: the exception reaches the caller, and the count is left while the
  // stack unwinds.
  EXPECT_THROW(throwing(), std::runtime_error);
  EXPECT_EQ(APMQueuedWork::pending(), before);
  throwing();  // a second run does nothing and counts nothing
  EXPECT_EQ(APMQueuedWork::pending(), before);
}

}  // namespace
