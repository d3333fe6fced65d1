/*
 * Queues blocks and timers on hand-driven queues, drains them, and compares what ran, in what
 * order and at what time, with fixed traces and counts. Queued work waits until a test calls
 * runUntilIdle, runAtMost, advance or sync, so expectations placed between those calls see a
 * settled state. Blocks report through locals captured by reference, which must therefore be alive
 * whenever the scheduler drains. Time moves either through the scheduler, which fires timers on
 * the way, or by setting the clock's date and time since boot separately.
 */
#include "testing/manual_scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"

namespace testkit {
namespace {

using platform::QueuePtr;
using Trace = std::vector<std::string>;

// Blocks that queue more blocks and timers across several queues: the trace must come out the
// same on every run.
Trace runBusyScenario() {
  ManualScheduler scheduler;
  Trace trace;
  auto a = scheduler.makeSerial("com.test.a");
  auto b = scheduler.makeSerial("com.test.b");
  auto main = scheduler.main();
  auto global = scheduler.global();
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop has ended by the time the block runs; the
    // queues and the trace outlive both drains below and are taken by reference.
    a->async([&, i] {
      trace.push_back("a" + std::to_string(i));
      b->async([&, i] { trace.push_back("b<-a" + std::to_string(i)); });
    });
  }
  main->async([&] {
    trace.push_back("main");
    // Set from inside a running block, so the delay counts from the moment main is drained. The
    // clock has not moved by then, which puts the timer at 1 second, inside the advance(2) that
    // follows.
    a->after(1, [&] { trace.push_back("a@1"); });
  });
  global->async([&] { trace.push_back("global"); });
  scheduler.runUntilIdle();
  scheduler.advance(2);
  return trace;
}

TEST(ManualScheduler, RunsQueuesRoundRobinAndFifoTheSameWayEveryTime) {
  Trace first = runBusyScenario();
  // Queues take turns in the order they were made (main, globals, then ours), one block
  // per turn, so a block queued on a later queue runs in the same round; each queue keeps its
  // own order.
  EXPECT_EQ(first, (Trace{"main", "global", "a0", "b<-a0", "a1", "b<-a1", "a2", "b<-a2", "a@1"}));
  // Each call builds a new scheduler, clock and set of queues, so a difference from the first
  // trace could only come from ordering that depends on something outside the scenario.
  for (int run = 0; run < 3; ++run) EXPECT_EQ(runBusyScenario(), first);
}

TEST(ManualScheduler, CountsWhatRanAndWhatIsPending) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.count");
  EXPECT_EQ(scheduler.runUntilIdle(), 0u);
  for (int i = 0; i < 4; ++i) queue->async([] {});
  // Timers are counted apart from blocks: this one shows up in pendingTimers and not in pending,
  // and runUntilIdle leaves it alone because the clock is still short of its 5 seconds.
  queue->after(5, [] {});
  EXPECT_EQ(scheduler.pending(), 4u);
  EXPECT_EQ(scheduler.pendingTimers(), 1u);
  EXPECT_EQ(scheduler.runUntilIdle(), 4u);
  EXPECT_EQ(scheduler.pending(), 0u);
  // The timer's block counts as a block run, so reaching the due time answers 1 although nothing
  // was queued beforehand.
  EXPECT_EQ(scheduler.advance(5), 1u);
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

TEST(ManualScheduler, RunAtMostBoundsWorkThatNeverGoesIdle) {
  ManualScheduler scheduler;
  auto a = scheduler.makeSerial("com.test.a");
  auto b = scheduler.makeSerial("com.test.b");
  // A block that always queues its successor.
  std::function<void()> again = [&] { a->async(again); };
  a->async(again);
  b->async([] {});
  // The turns are a, b, then a five more times: 1 + 1 + 5 = 7. The last a has queued its
  // successor, which is the single block still pending. runUntilIdle would not return here.
  EXPECT_EQ(scheduler.runAtMost(7), 7u);
  EXPECT_EQ(scheduler.pending(), 1u);
  // A limit of zero runs nothing even though a block is waiting.
  EXPECT_EQ(scheduler.runAtMost(0), 0u);
  // Work that does go idle stops short of the bound.
  ManualScheduler idle;
  auto queue = idle.makeSerial("com.test.idle");
  for (int i = 0; i < 3; ++i) queue->async([] {});
  EXPECT_EQ(idle.runAtMost(10), 3u);
  EXPECT_EQ(idle.pending(), 0u);
}

TEST(ManualScheduler, TimersFireInDueOrderAtTheirOwnTimeUnlessCancelled) {
  ManualScheduler scheduler;
  auto clock = scheduler.clock();
  // Firing times are recorded relative to this reading, because the default clock does not start
  // its date at zero. Subtracting two dates can round, hence the comparisons within 1e-6.
  const double start = clock->now();
  auto a = scheduler.makeSerial("com.test.a");
  auto b = scheduler.makeSerial("com.test.b");
  std::vector<std::pair<std::string, double>> fired;
  auto record = [&](std::string name) {
    // The name is copied into the returned block, since the parameter is gone once record returns;
    // the block runs much later, during advance.
    return [&, name] { fired.emplace_back(name, clock->now() - start); };
  };
  struct Case {
    QueuePtr queue;
    double delay;
    const char* name;
    bool cancel;
  };
  // The list is deliberately out of due order and has two ties. At 1 second b1 was set before a1
  // and fires first, though a is the older queue; at 0 the negative delay counts as already due
  // and follows a0.
  std::vector<Case> cases = {
      {a, 3.0, "a3", false},          {b, 1.0, "b1", false}, {a, 1.0, "a1", false},
      {b, 2.0, "b2-cancelled", true}, {a, 0.0, "a0", false}, {b, 10.0, "b10", false},
      {a, -4.0, "negative", false},
  };
  for (const auto& c : cases) {
    // The token goes out of scope at the end of each pass, and the timers that were not cancelled
    // still fire: dropping a token does not cancel its timer.
    auto token = c.queue->after(c.delay, record(c.name));
    if (c.cancel) token.cancel();
  }
  // A timer set by a firing timer, due inside the window, fires in the same advance.
  a->after(2.5, [&] { b->after(0.25, record("b2.75-chained")); });

  scheduler.advance(3);
  const std::vector<std::pair<std::string, double>> expected = {
      {"a0", 0.0}, {"negative", 0.0},       {"b1", 1.0},
      {"a1", 1.0}, {"b2.75-chained", 2.75}, {"a3", 3.0},
  };
  ASSERT_EQ(fired.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fired[i].first, expected[i].first);
    EXPECT_NEAR(fired[i].second, expected[i].second, 1e-6) << fired[i].first;
  }
  EXPECT_NEAR(clock->now() - start, 3.0, 1e-6);
  // Only b10 is left: the cancelled timer no longer counts. The further 7 seconds bring the clock
  // to exactly 10, and a timer due at the very end of the window fires.
  EXPECT_EQ(scheduler.pendingTimers(), 1u);
  scheduler.advance(7);
  EXPECT_EQ(fired.back().first, "b10");
}

TEST(ManualScheduler, CancellingAfterTheTimerIsDueButBeforeItRunsStillStopsIt) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.late-cancel");
  bool ran = false;
  // Suspending before the due time opens a gap between the timer coming due and its block running,
  // which is where the cancellation has to take effect.
  queue->suspend();
  auto token = queue->after(1, [&] { ran = true; });
  scheduler.advance(1);  // due and queued, but held by the suspended queue
  token.cancel();
  queue->resume();
  scheduler.runUntilIdle();
  EXPECT_FALSE(ran);
}

TEST(ManualScheduler, DelaysCountOnTimeSinceBootAndWallTimersOnTheDate) {
  struct Case {
    const char* name;
    bool wall;          // afterWallTime instead of after
    double dateStep;    // the date set forward (or back) by this much, alone
    double uptimeStep;  // then time since boot set forward by this much, alone
    double advance;     // then both moved together
    bool fires;
  };
  // The timers are set for 60 seconds, so a step of 61 is just enough to pass the due time. With
  // the date set back by 3600, a wall timer needs 3600 + 60 = 3660 seconds of advance; after 60
  // its date is still 3540 short of the start, while a plain delay has fired.
  const Case cases[] = {
      {"delay, date set forward", false, 61, 0, 0, false},
      {"delay, date set back", false, -3600, 0, 60, true},
      {"delay, time since boot passes", false, 0, 61, 0, true},
      {"wall timer, date set forward", true, 61, 0, 0, true},
      {"wall timer, date set back", true, -3600, 0, 60, false},
      {"wall timer, date set back, then the step passes", true, -3600, 0, 3660, true},
      {"wall timer, time since boot alone", true, 0, 61, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler scheduler;
    auto queue = scheduler.makeSerial("com.test.set");
    bool ran = false;
    if (c.wall) {
      queue->afterWallTime(60, [&] { ran = true; });
    } else {
      queue->after(60, [&] { ran = true; });
    }
    auto& clock = *scheduler.clock();
    // Setting the clock directly moves one reading and fires nothing by itself. The runUntilIdle
    // below picks up a timer that has become due this way, and advance(0) in the rows without a
    // further step adds no time.
    clock.setNow(clock.now() + c.dateStep);
    clock.setUptime(clock.uptime() + c.uptimeStep);
    scheduler.runUntilIdle();
    scheduler.advance(c.advance);
    EXPECT_EQ(ran, c.fires);
    // A timer that did not fire must still be waiting, which tells a late timer from one that was
    // lost.
    EXPECT_EQ(scheduler.pendingTimers(), c.fires ? 0u : 1u);
  }
}

TEST(ManualScheduler, TimersOfBothClocksFireInDueOrderWhileTimeAdvances) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.both");
  std::vector<std::string> fired;
  queue->afterWallTime(2, [&] { fired.push_back("wall 2"); });
  queue->after(3, [&] { fired.push_back("delay 3"); });
  queue->after(1, [&] { fired.push_back("delay 1"); });
  queue->afterWallTime(1, [&] { fired.push_back("wall 1"); });
  // The two kinds of timer share one due order while the date and time since boot move together:
  // both due at 1 come first, in the order they were set, then wall 2, then delay 3.
  scheduler.advance(3);
  EXPECT_EQ(fired, (std::vector<std::string>{"delay 1", "wall 1", "wall 2", "delay 3"}));
}

TEST(ManualScheduler, SyncRunsAfterQueuedBlocksAndRefusesAQueueTheThreadHolds) {
  ManualScheduler scheduler;
  auto x = scheduler.makeSerial("com.test.x");
  auto y = scheduler.makeSerial("com.test.y");
  auto global = scheduler.global();
  std::vector<std::string> trace;
  x->async([&] { trace.push_back("queued"); });
  // Calling sync drains the block queued earlier on x before running its own, without a separate
  // call to the scheduler. While its block runs, x is the current queue for this thread.
  x->sync([&] {
    trace.push_back("sync");
    EXPECT_TRUE(x->isCurrent());
    EXPECT_EQ(platform::DispatchQueue::current(), x.get());
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"queued", "sync"}));

  struct Case {
    const char* name;
    std::function<void()> attempt;
    bool refused;
  };
  // These attempts run inside a block of x. Waiting for x there could never end, whether asked
  // directly or through y, so it is refused; y is free, and a global queue may be entered again
  // from itself.
  std::vector<Case> cases = {
      {"direct", [&] { x->sync([] {}); }, true},
      {"nested through y", [&] { y->sync([&] { x->sync([] {}); }); }, true},
      {"other queue", [&] { y->sync([] {}); }, false},
      {"global inside global", [&] { global->sync([&] { global->sync([] {}); }); }, false},
  };
  for (const auto& c : cases) {
    bool refused = false;
    x->async([&] {
      // The exception is caught inside the block because one that escapes a block is swallowed by
      // the drain and would not reach the test. In the nested case it must first travel out
      // through y->sync.
      try {
        c.attempt();
      } catch (const platform::Exception& e) {
        refused = e.name() == platform::kInternalInconsistencyException;
      }
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(refused, c.refused) << c.name;
  }
  EXPECT_FALSE(x->isCurrent());
}

TEST(ManualScheduler, SuspendedQueuesHoldWorkAndResumeInOrder) {
  ManualScheduler scheduler;
  auto held = scheduler.makeSerial("com.test.held");
  auto free = scheduler.makeSerial("com.test.free");
  std::vector<std::string> trace;
  // Suspensions count: two calls need two resumes. After the first resume the three blocks stay
  // pending and nothing runs; the second releases them in their original order, and a third, with
  // no suspension left to undo, throws.
  held->suspend();
  held->suspend();
  for (int i = 0; i < 3; ++i) held->async([&, i] { trace.push_back("held" + std::to_string(i)); });
  free->async([&] { trace.push_back("free"); });
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  held->resume();
  EXPECT_EQ(scheduler.runUntilIdle(), 0u);
  EXPECT_EQ(scheduler.pending(), 3u);
  held->resume();
  EXPECT_EQ(scheduler.runUntilIdle(), 3u);
  EXPECT_EQ(trace, (std::vector<std::string>{"free", "held0", "held1", "held2"}));
  EXPECT_THROW(held->resume(), platform::Exception);
}

// A sync onto a suspended queue waits, as on real queues, for whatever resumes it; when
// nothing queued can, it is refused instead of hanging the test.
TEST(ManualScheduler, SyncOntoASuspendedQueueWaitsForTheResume) {
  ManualScheduler scheduler;
  auto held = scheduler.makeSerial("com.test.held");
  auto starter = scheduler.makeSerial("com.test.starter");
  std::vector<std::string> trace;
  held->suspend();
  held->async([&] { trace.push_back("queued before"); });
  starter->async([&] {
    trace.push_back("start-up");
    held->resume();
  });
  // The waiting sync runs work from other queues: starter's block resumes held, held's earlier
  // block then goes first, and the sync block comes last.
  held->sync([&] { trace.push_back("sync"); });
  EXPECT_EQ(trace, (std::vector<std::string>{"start-up", "queued before", "sync"}));

  held->suspend();
  bool ran = false;
  try {
    // No block or timer is left that could resume the queue, so waiting would never end. The
    // exception's reason carries the queue's label to show which one was stuck.
    held->sync([&] { ran = true; });
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
    EXPECT_NE(e.reason().find("com.test.held"), std::string::npos) << e.reason();
  }
  EXPECT_FALSE(ran);
  // A timer already due counts as work that may resume it.
  starter->after(0, [&] { held->resume(); });
  held->sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ManualScheduler, AThrowingBlockDoesNotStopTheQueue) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.throwing");
  bool after = false;
  queue->async([] { throw std::runtime_error("boom"); });
  queue->async([&] { after = true; });
  ::testing::internal::CaptureStderr();
  // The block that throws counts as run, giving 2. Its exception goes to stderr with the queue's
  // label, which is why stderr is captured around the drain.
  EXPECT_EQ(scheduler.runUntilIdle(), 2u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(err.find("com.test.throwing"), std::string::npos) << err;
}

TEST(ManualScheduler, WorkOfADroppedQueueStillRunsAndQueuesMayOutliveTheScheduler) {
  QueuePtr survivor;
  {
    ManualScheduler scheduler;
    bool ran = false;
    auto queue = scheduler.makeSerial("com.test.dropped");
    queue->async([&] { ran = true; });
    // Dropping the last handle the test holds must not discard the block: the scheduler has to
    // keep a queue with pending work going by itself.
    queue.reset();
    scheduler.runUntilIdle();
    EXPECT_TRUE(ran);
    survivor = scheduler.makeSerial("com.test.survivor");
    // Left pending on purpose, a block and a timer, so that the scheduler is destroyed with work
    // outstanding while a handle to the queue survives.
    survivor->async([] {});
    survivor->after(1, [] {});
  }
  // Nothing runs any more, and nothing breaks.
  survivor->async([] {});
  survivor->after(1, [] {});
  survivor->sync([] {});
}

TEST(ManualScheduler, BlocksPostedFromOtherThreadsRunOnTheDrainingThread) {
  ManualScheduler scheduler;
  auto queue = scheduler.makeSerial("com.test.posted");
  std::vector<std::thread::id> ranOn;
  std::thread poster([&] {
    for (int i = 0; i < 10; ++i) queue->async([&] { ranOn.push_back(std::this_thread::get_id()); });
  });
  // Joining before the drain guarantees that the ten blocks are queued and makes the count exact.
  // The vector needs no lock, since the blocks append to it on the draining thread and not on the
  // poster.
  poster.join();
  EXPECT_EQ(scheduler.runUntilIdle(), 10u);
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(100.0, 5.0);
  // Advancing moves both readings by the same amount: 100 + 2.5 for the date and 5 + 2.5 for time
  // since boot.
  clock.advance(2.5);
  EXPECT_DOUBLE_EQ(clock.now(), 102.5);
  EXPECT_DOUBLE_EQ(clock.uptime(), 7.5);
  // The date may be set back; time since boot does not follow.
  clock.setNow(50.0);
  EXPECT_DOUBLE_EQ(clock.now(), 50.0);
  EXPECT_DOUBLE_EQ(clock.uptime(), 7.5);
  EXPECT_THROW(clock.advance(-1), std::invalid_argument);
  EXPECT_EQ(clock.secondsFromGMT(0), 0);
  EXPECT_EQ(clock.timeZoneName(), "GMT");
  clock.setTimeZone(3600, "Europe/Ljubljana");
  // The offset is fixed whatever moment is asked about; there are no daylight saving changes to
  // account for.
  EXPECT_EQ(clock.secondsFromGMT(1e9), 3600);
  EXPECT_EQ(clock.timeZoneName(), "Europe/Ljubljana");
}

TEST(ManualScheduler, SharesTheClockItIsGiven) {
  auto clock = std::make_shared<FakeClock>(1000.0);
  ManualScheduler scheduler(clock);
  EXPECT_EQ(scheduler.clock(), clock);
  // The caller's own pointer sees the move, so code handed the same clock agrees with the
  // scheduler about the time.
  scheduler.advance(30);
  EXPECT_DOUBLE_EQ(clock->now(), 1030.0);
}

}  // namespace
}  // namespace testkit
