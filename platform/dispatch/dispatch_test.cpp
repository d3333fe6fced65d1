/*
 * Exercises the thread-backed queues, the main run loop and the queue-binding checks through their
 * public interface. Blocks run on queue threads and record into the test's locals, and the test's
 * thread waits on a latch, a sync or a join before it reads the plain ones, which is what orders
 * those reads after the writes. The blocks capture those locals by reference, so a new test must
 * likewise see its last block through before it returns. Short sleeps appear only where the
 * expected result is that nothing happens. Main and global queues are shared by the whole process,
 * so state left on them would reach later tests.
 */
#include "platform/dispatch/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "testing/wait.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits that should end far sooner, so a large value costs time only when
// something hangs.
constexpr double kGenerous = testkit::kHangSeconds;

// Waits on the test's thread for `count` signals from queued blocks.
class Latch {
 public:
  // Needs one signal per expected event; surplus signals are harmless, because both sides test for
  // zero or below.
  explicit Latch(int count) : count_(count) {}
  void signal() {
    std::lock_guard lock(mu_);
    // Notified with the mutex held: the waiter cannot return, and so destroy the latch, until this
    // call is done with the condition variable.
    if (--count_ <= 0) cv_.notify_all();
  }
  bool wait(double seconds = kGenerous) {
    std::unique_lock lock(mu_);
    // The predicate covers a signal that came before the wait as well as spurious wakeups. A
    // timeout answers false, so a lost block fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

class ThreadQueues : public ::testing::Test {
 protected:
  std::shared_ptr<QueueFactory> factory_ = makeThreadQueueFactory();
};

// Four threads post 2000 numbered blocks each, so the latch expects 8000 signals. Only the order
// within one producer is checked, as the interleaving between producers is up to the scheduler.
TEST_F(ThreadQueues, SerialQueueKeepsEachProducersOrderAndRunsOneBlockAtATime) {
  auto queue = factory_->makeSerial("com.test.fifo");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // Has no lock of its own: it relies on the queue running one block at a time, and the test reads
  // it only after the latch opens.
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  Latch done(kProducers * kPerProducer);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        queue->async([&, p, i] {
          // fetch_add returns the value before the addition, so anything but 0 means another block
          // was still between the two counter updates.
          if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
          seen[p].push_back(i);
          inside.fetch_sub(1);
          done.signal();
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(overlap.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST_F(ThreadQueues, SyncWaitsForEarlierBlocksAndRunsOnTheCaller) {
  auto queue = factory_->makeSerial("com.test.sync");
  std::vector<int> order;
  Latch gate(1);
  // Holds the queue so that the second block is normally still waiting when sync is called. A sync
  // that jumped ahead would put 3 before 1 or 2.
  queue->async([&] {
    gate.wait();
    order.push_back(1);
  });
  queue->async([&] { order.push_back(2); });
  // Opens the gate from another thread, since the test's thread may already be blocked inside sync
  // by then.
  std::thread opener([&] { gate.signal(); });
  std::thread::id ranOn;
  queue->sync([&] {
    order.push_back(3);
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_EQ(DispatchQueue::current(), queue.get());
  });
  opener.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // The mark of the current queue must go when sync returns, or later code on this thread would
  // still seem to run on the queue.
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(DispatchQueue::current(), nullptr);
}

// Each case runs `attempt` inside a block of `outer`; a sync onto any queue the thread holds
// must throw instead of deadlocking, and the queues must keep working afterwards.
TEST_F(ThreadQueues, SyncOntoAQueueTheThreadHoldsIsRefused) {
  auto x = factory_->makeSerial("com.test.x");
  auto y = factory_->makeSerial("com.test.y");
  auto z = factory_->makeSerial("com.test.z");
  struct Case {
    const char* name;
    std::function<void()> attempt;
  };
  // The thread holds x in every case, because the attempts run in a block of x. In "two levels
  // deep" it goes x, y, z and then x again; the innermost sync throws, and the exception unwinds
  // through z and y to the catch below. "back onto y inside y" is refused because of y, not x.
  std::vector<Case> cases = {
      {"direct", [&] { x->sync([] {}); }},
      {"nested through y", [&] { y->sync([&] { x->sync([] {}); }); }},
      {"back onto y inside y", [&] { y->sync([&] { y->sync([] {}); }); }},
      {"two levels deep", [&] { y->sync([&] { z->sync([&] { x->sync([] {}); }); }); }},
  };
  for (const auto& c : cases) {
    std::string name;
    std::string reason;
    Latch done(1);
    x->async([&] {
      // Caught inside the block, because an exception that leaves an async block stops at the
      // queue and would never reach the test.
      try {
        c.attempt();
      } catch (const Exception& e) {
        name = e.name();
        reason = e.reason();
      }
      done.signal();
    });
    ASSERT_TRUE(done.wait()) << c.name;
    EXPECT_EQ(name, kInternalInconsistencyException) << c.name;
    EXPECT_THAT(reason, ::testing::HasSubstr("com.test.")) << c.name;
    int ran = 0;
    // Shows that unwinding released the queues: one still marked as held or busy would throw or
    // hang here, and the count would not reach 3.
    for (auto& queue : {x, y, z}) queue->sync([&] { ++ran; });
    EXPECT_EQ(ran, 3) << c.name;
  }
}

// One thread can hold several queues at once. isCurrent answers true for both, while
// DispatchQueue::current() names only the innermost, here y.
TEST_F(ThreadQueues, SyncFromAnotherQueueWorksAndBothCountAsCurrent) {
  auto x = factory_->makeSerial("com.test.outer");
  auto y = factory_->makeSerial("com.test.inner");
  int value = 0;
  bool outerHeld = false;
  bool innerHeld = false;
  DispatchQueue* innermost = nullptr;
  x->sync([&] {
    y->sync([&] {
      value = 42;
      outerHeld = x->isCurrent();
      innerHeld = y->isCurrent();
      innermost = DispatchQueue::current();
    });
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(outerHeld);
  EXPECT_TRUE(innerHeld);
  EXPECT_EQ(innermost, y.get());
}

TEST_F(ThreadQueues, AnExceptionInABlockIsReportedAndTheQueueCarriesOn) {
  auto queue = factory_->makeSerial("com.test.throws");
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* expected;
  };
  // Covers the three forms a report can take: name and reason for a platform exception, what() for
  // a standard one, and a fixed text for a thrown value that carries no message, such as the int
  // 7.
  std::vector<Case> cases = {
      {"platform", [] { throw Exception("NSRangeException", "index 3 beyond bounds"); },
       "NSRangeException: index 3 beyond bounds"},
      {"standard", [] { throw std::runtime_error("disk full"); }, "disk full"},
      {"other", [] { throw 7; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    Latch done(1);
    ::testing::internal::CaptureStderr();
    queue->async(c.raise);
    // Queued behind the throwing block on the same serial queue, so its signal proves both that
    // the queue carried on and that the report was written before the capture is read.
    queue->async([&] { done.signal(); });
    ASSERT_TRUE(done.wait()) << c.name;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("com.test.throws")) << c.name;
    EXPECT_THAT(err, ::testing::HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
  }
}

// Unlike async, sync has a caller to hand the exception to, so it must come through with its type
// intact. The second sync would hang if the first had left the queue taken.
TEST_F(ThreadQueues, AnExceptionInASyncBlockReachesTheCallerAndFreesTheQueue) {
  auto queue = factory_->makeSerial("com.test.syncthrow");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("bad"); }), std::runtime_error);
  int ran = 0;
  queue->sync([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST_F(ThreadQueues, SuspendedQueueHoldsWorkUntilEveryResume) {
  auto queue = factory_->makeSerial("com.test.suspend");
  queue->suspend();
  queue->suspend();
  std::vector<int> order;
  std::atomic<int> ran{0};
  Latch done(5);
  for (int i = 0; i < 5; ++i) {
    queue->async([&, i] {
      order.push_back(i);
      ran.fetch_add(1);
      done.signal();
    });
  }
  // A correct queue never runs them; the pause only gives a wrong one the chance to.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ran.load(), 0);
  // Two suspends need two resumes: this one takes the depth from 2 to 1, so the queue must still
  // hold its work.
  queue->resume();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ran.load(), 0);
  queue->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The depth is back at 0 here, so one more resume has no suspend to match and must throw rather
  // than go negative.
  EXPECT_THROW(queue->resume(), Exception);
}

TEST_F(ThreadQueues, SuspendLetsTheRunningBlockFinish) {
  auto queue = factory_->makeSerial("com.test.suspendrunning");
  Latch started(1);
  Latch release(1);
  std::atomic<int> later{0};
  queue->async([&] {
    started.signal();
    release.wait();
  });
  queue->async([&] { later = 1; });
  // Makes sure that the first block is running before the suspend; otherwise the suspend could
  // catch it still queued and the case would test something else.
  ASSERT_TRUE(started.wait());
  queue->suspend();
  release.signal();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(later.load(), 0);
  queue->resume();
  // An empty sync serves as a fence: it returns only after the blocks queued before it, so the
  // later one has run by then.
  queue->sync([] {});
  EXPECT_EQ(later.load(), 1);
}

TEST_F(ThreadQueues, DroppingABusyQueueStillRunsItsWork) {
  auto queue = factory_->makeSerial("com.test.dropped");
  Latch gate(1);
  Latch done(1);
  std::atomic<int> ran{0};
  // Keeps the queue busy while the test gives up its reference, so the 100 counting blocks are
  // still queued at that moment. The signalling block goes in last and, by FIFO order, reports
  // that all of them ran.
  queue->async([&] { gate.wait(); });
  for (int i = 0; i < 100; ++i) queue->async([&] { ran.fetch_add(1); });
  queue->async([&] { done.signal(); });
  std::weak_ptr<DispatchQueue> weak = queue;
  queue.reset();
  gate.signal();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(ran.load(), 100);
}

TEST_F(ThreadQueues, DroppingASuspendedQueueDropsItsWork) {
  auto queue = factory_->makeSerial("com.test.droppedsuspended");
  queue->suspend();
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  queue->async([sentinel] { ++*sentinel; });
  // Leaves the queued block as the sole owner of the int, so the weak pointer expires exactly when
  // that block is destroyed, whether or not it ran.
  sentinel.reset();
  ASSERT_FALSE(watch.expired());
  queue.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ThreadQueues, TimersFireInDueOrderAndCancelledOnesNever) {
  auto queue = factory_->makeSerial("com.test.timers");
  std::vector<std::string> fired;
  Latch done(1);
  // Gaps wide enough that no pause between these calls can reorder the due times.
  auto cancelled = queue->after(0.1, [&] { fired.push_back("cancelled"); });
  queue->after(0.4, [&] { fired.push_back("late"); });
  queue->after(0.05, [&] { fired.push_back("early"); });
  // The last is due after all others, and the timer thread fires in due order.
  queue->after(0.6, [&] {
    fired.push_back("last");
    done.signal();
  });
  // Well ahead of the 0.1 s due time. Had the cancel no effect, "cancelled" would land between
  // "early" and "late", before the latch opens at 0.6 s.
  cancelled.cancel();
  EXPECT_TRUE(cancelled.cancelled());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late", "last"}));
}

TEST_F(ThreadQueues, WallClockTimersFireOnTheirQueueAndCancelledOnesNever) {
  // Runs on a serial and a global queue, as the two kinds may deliver timers differently. The
  // cancelled timer is due first, at 0.02 s against 0.05 s.
  for (const QueuePtr& queue : {factory_->makeSerial("com.test.wall"), factory_->global()}) {
    SCOPED_TRACE(queue->label());
    Latch done(1);
    std::atomic<bool> onQueue = false;
    auto cancelled = queue->afterWallTime(0.02, [] { FAIL(); });
    cancelled.cancel();
    queue->afterWallTime(0.05, [&] {
      onQueue = queue->isCurrent();
      done.signal();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(onQueue);
  }
}

TEST_F(ThreadQueues, OddDelaysRunPromptlyOrNeverOverflow) {
  auto queue = factory_->makeSerial("com.test.delays");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negative, zero and NaN delays must all count as due now. The latch expects two signals, one
  // from each clock's timer.
  for (double delay : {-5.0, 0.0, nan}) {
    Latch done(2);
    queue->after(delay, [&] { done.signal(); });
    queue->afterWallTime(delay, [&] { done.signal(); });
    EXPECT_TRUE(done.wait()) << delay;
  }
  // Infinity has no representable due time; a plain conversion to clock ticks could overflow into
  // the past and fire the block at once.
  auto far = queue->after(std::numeric_limits<double>::infinity(), [] { FAIL(); });
  auto farOnTheWallClock =
      queue->afterWallTime(std::numeric_limits<double>::infinity(), [] { FAIL(); });
  EXPECT_TRUE(far.valid());
  far.cancel();
  farOnTheWallClock.cancel();
}

TEST_F(ThreadQueues, GlobalQueuesRunBlocksThatWaitOnEachOther) {
  auto global = factory_->global(QueuePriority::Utility);
  EXPECT_EQ(global, factory_->global(QueuePriority::Utility));
  EXPECT_NE(global, factory_->global(QueuePriority::Background));
  Latch first(1);
  Latch both(2);
  // Waits for a block queued after it, so the queue has to run both at the same time; on a single
  // worker this would deadlock until the latch times out.
  global->async([&] {
    first.wait();
    both.signal();
  });
  global->async([&] {
    first.signal();
    both.signal();
  });
  ASSERT_TRUE(both.wait());
  // Concurrent: a sync onto the global queue from its own block is fine.
  Latch nested(1);
  global->async([&] { global->sync([&] { nested.signal(); }); });
  EXPECT_TRUE(nested.wait());
}

TEST_F(ThreadQueues, AGlobalQueueIgnoresSuspendAndIsNeverMain) {
  auto global = factory_->global(QueuePriority::Default);
  EXPECT_FALSE(global->isMain());
  global->suspend();
  Latch ran(1);
  global->async([&] { ran.signal(); });
  EXPECT_TRUE(ran.wait()) << "a global queue cannot be suspended";
  global->resume();
  // A priority out of range falls back to the default queue.
  EXPECT_EQ(factory_->global(static_cast<QueuePriority>(99)), global);
}

TEST(RunLoop, RunForPumpsMainQueueWorkOnTheCallingThread) {
  auto main = makeThreadQueueFactory()->main();
  EXPECT_TRUE(main->isMain());
  EXPECT_EQ(main->label(), "com.apple.main-thread");
  std::vector<std::thread::id> ranOn;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) main->async([&] { ranOn.push_back(std::this_thread::get_id()); });
  });
  // Joined before the loop starts, so all three blocks are already queued; runFor returns once it
  // finds no work and could otherwise miss late ones.
  poster.join();
  auto start = std::chrono::steady_clock::now();
  RunLoop::runFor(kGenerous);
  // It returns as soon as nothing is left, long before the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(kGenerous / 2));
  ASSERT_EQ(ranOn.size(), 3u);
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(RunLoop, RunForWaitsForALiveMainQueueTimerButNotACancelledOne) {
  auto main = makeThreadQueueFactory()->main();
  bool fired = false;
  auto cancelled = main->after(30, [] { FAIL(); });
  // A cancelled timer must not count as work left, or the loop would keep waiting for it after
  // both live timers, one on each clock, have fired.
  cancelled.cancel();
  main->after(0.02, [&] { fired = true; });
  bool firedOnTheWallClock = false;
  main->afterWallTime(0.03, [&] { firedOnTheWallClock = true; });
  auto start = std::chrono::steady_clock::now();
  RunLoop::runFor(kGenerous);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(firedOnTheWallClock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(kGenerous / 2));
}

TEST(RunLoop, RunReturnsTheStopCodeAndRefusesASyncOntoMainFromMain) {
  auto main = makeThreadQueueFactory()->main();
  bool refused = false;
  std::thread worker([&] {
    // A sync from another thread waits for the run loop to run it.
    main->sync([&] {
      try {
        main->sync([] {});
      } catch (const Exception&) {
        refused = true;
      }
    });
    // Posted only after the sync has returned, so the refusal is recorded before the loop ends.
    // Stopping from a block also means that run() is surely active when the code 7 arrives.
    main->async([] { RunLoop::stop(7); });
  });
  EXPECT_EQ(RunLoop::run(), 7);
  worker.join();
  EXPECT_TRUE(refused);
}

TEST(RunLoop, AStopSentBeforeRunIsNotLost) {
  std::thread stopper([] { RunLoop::stop(3); });
  // The join guarantees that the stop comes before run(). If it were forgotten, run() would never
  // return, as nothing else stops it.
  stopper.join();
  EXPECT_EQ(RunLoop::run(), 3);
}

// An object bound to a queue passes its checks only on a thread that holds that queue.
TEST_F(ThreadQueues, QueueChecksPassOnTheBoundQueueAndNameTheCallerOffIt) {
  auto bound = factory_->makeSerial("com.test.bound");
  auto other = factory_->makeSerial("com.test.other");
  std::vector<std::string> failures;
  std::mutex mu;
  // Records the message in place of the abort, so that one process can go through failing and
  // passing cases alike.
  setQueueCheckFailureHandlerForTesting([&](const std::string& message) {
    std::lock_guard lock(mu);
    failures.push_back(message);
  });
  struct Case {
    const char* name;
    bool enabled;
    std::function<void(const std::weak_ptr<DispatchQueue>&)> call;
    std::weak_ptr<DispatchQueue> binding;
    bool fails;
  };
  auto check = [](const std::weak_ptr<DispatchQueue>& queue) { assertOnQueue(queue, "reader"); };
  // "in a sync from the queue" passes although the innermost queue is `other`: the check asks
  // whether the thread holds the bound queue, not whether that is the current one. Cases that use
  // `check` directly run on the test's thread, which holds no queue.
  const Case cases[] = {
      {"on the queue", true, [&](auto q) { bound->sync([&] { check(q); }); }, bound, false},
      {"off every queue", true, check, bound, true},
      {"on another queue", true, [&](auto q) { other->sync([&] { check(q); }); }, bound, true},
      {"in a sync from the queue", true,
       [&](auto q) { bound->sync([&] { other->sync([&] { check(q); }); }); }, bound, false},
      {"bound to no queue", true, check, {}, false},
      {"checks off", false, check, bound, false},
  };
  // The switch is process-wide, so its value is kept and put back for the tests that follow.
  bool wasEnabled = queueChecksEnabled();
  for (const Case& c : cases) {
    failures.clear();
    setQueueChecksEnabled(c.enabled);
    c.call(c.binding);
    if (c.fails) {
      EXPECT_THAT(failures, ::testing::ElementsAre("reader runs off its queue \"com.test.bound\""))
          << c.name;
    } else {
      EXPECT_THAT(failures, ::testing::IsEmpty()) << c.name;
    }
  }
  setQueueChecksEnabled(wasEnabled);
  // The handler captures `failures` and `mu` by reference, so it must be gone before they are.
  setQueueCheckFailureHandlerForTesting(nullptr);
}

TEST_F(ThreadQueues, AnObjectMadeOnAQueueBindsToItAndOneMadeOffEveryQueueToNone) {
  auto queue = factory_->makeSerial("com.test.binding");
  std::weak_ptr<DispatchQueue> binding;
  queue->sync([&] { binding = currentQueueBinding(); });
  // The binding is weak, so it does not keep the queue alive; locking it must give back the same
  // object while the test still owns the queue.
  EXPECT_EQ(binding.lock(), queue);
  EXPECT_TRUE(currentQueueBinding().expired());
}

}  // namespace
}  // namespace platform
