// Queues, timers, groups, once and locks: the libdispatch stand-in.
//
// A DispatchQueue is serial unless it is a global queue. Real queues are thread-backed;
// testkit::ManualScheduler supplies queues that run on the test's thread when drained.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

using Block = std::function<void()>;

// A cancellable handle for delayed work. Copies share one flag; a default token is inert.
class TimerToken {
 public:
  TimerToken() = default;
  explicit TimerToken(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }
  bool valid() const { return cancelled_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

enum class QueuePriority { Background, Utility, Default, UserInitiated, UserInteractive };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  virtual ~DispatchQueue() = default;

  virtual const std::string& label() const = 0;
  // Queues the block; blocks of one serial queue run one at a time in FIFO order.
  virtual void async(Block block) = 0;
  // Runs the block on the queue and waits for it. A sync onto the queue the caller is
  // running on would deadlock: it throws platform::Exception instead.
  virtual void sync(const Block& block) = 0;
  // Runs the block on the queue after `seconds` unless the token is cancelled. The delay runs
  // on a monotonic clock: setting the date forward or back neither brings it on nor puts it off.
  virtual TimerToken after(double seconds, Block block) = 0;
  // The same with the delay on the wall clock: the block runs once the date has reached the
  // date of the call plus `seconds`, so a date set forward brings it on and one set back puts
  // it off.
  virtual TimerToken afterWallTime(double seconds, Block block) = 0;
  // A suspended queue holds its work (a running block finishes) until resumed. Calls nest.
  virtual void suspend() = 0;
  virtual void resume() = 0;
  // True while the calling thread runs a block of this queue.
  virtual bool isCurrent() const = 0;
  virtual bool isMain() const { return false; }

  // The queue whose block the calling thread runs, or nullptr.
  static DispatchQueue* current();
  // Marks the calling thread as running `queue` for the scope's life; for implementations.
  class CurrentScope {
   public:
    explicit CurrentScope(DispatchQueue* queue);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    DispatchQueue* previous_;
  };
};

using QueuePtr = std::shared_ptr<DispatchQueue>;

// Queue discipline. An object bound to a queue checks at its entry points that the calling
// thread runs that queue. The checks are on in debug builds and wherever a test turns them on;
// a failed check is a programmer error: it names the caller and the queue on stderr and aborts.
bool queueChecksEnabled();
void setQueueChecksEnabled(bool enabled);
// What a failed check does instead of aborting, for tests of the checks; null puts abort back.
void setQueueCheckFailureHandlerForTesting(std::function<void(const std::string&)> handler);
// The queue the calling thread runs, as an object made there binds to it; empty off every
// queue (an object that tools or benchmarks make off every queue is bound to none).
std::weak_ptr<DispatchQueue> currentQueueBinding();
// Checks that the calling thread runs `queue`; an empty binding or a queue gone passes.
void assertOnQueue(const std::weak_ptr<DispatchQueue>& queue, const char* caller);
void assertOnQueue(const DispatchQueue& queue, const char* caller);

// Makes queues. Env holds one; production's is thread-backed, tests use the ManualScheduler.
class QueueFactory {
 public:
  virtual ~QueueFactory() = default;
  virtual QueuePtr makeSerial(const std::string& label) = 0;
  virtual QueuePtr global(QueuePriority priority = QueuePriority::Default) = 0;
  virtual QueuePtr main() = 0;
};

// Runs a queued block for a queue implementation: an exception stops here, reported as one
// line on stderr, so that the queue carries on.
void runQueuedBlock(const Block& block, const std::string& label);

// The production factory: one thread per serial queue (idle threads exit), a shared pool
// for the global queues, one timer thread per clock, and a main queue pumped by the RunLoop. Every
// factory hands out the same process-wide main and global queues. A serial queue dropped with
// work queued still runs that work; work held by a dropped suspended queue is dropped.
std::shared_ptr<QueueFactory> makeThreadQueueFactory();
// Stops the thread-backed queues for the process's exit, so that no queue, pool or timer
// thread outlives what its blocks use: running blocks finish, queued and later work is
// dropped (a later sync runs on the caller), timers stop firing. Waits up to `seconds` for
// the threads to end and answers whether they all did. Call it from the main thread once
// the run loop has returned; the queues stay stopped for the life of the process.
bool shutdownQueues(double seconds);

// The main run loop: `main` pumps it on the process's first thread until stop() is called.
class RunLoop {
 public:
  // Runs the main queue's blocks on the calling thread until stop(); returns the stop code.
  static int run();
  // Runs queued main-queue work until none is left or `seconds` pass. Live main-queue timers
  // due within the window count as work left.
  static void runFor(double seconds);
  // Ends run(); a stop with no run loop running ends the next run at once, so a stop sent
  // from another thread just before run() is never lost.
  static void stop(int code = 0);
};

// Counts outstanding work; notify runs once the count reaches zero.
class DispatchGroup {
 public:
  DispatchGroup();
  void enter();
  void leave();  // more leaves than enters throws platform::Exception
  // Queues `block` on `queue` when the count is zero (now, if it already is).
  void notify(const QueuePtr& queue, Block block);
  // Waits for zero up to `seconds` (negative: forever); true when reached.
  bool wait(double seconds = -1) const;
  long count() const;
  // Runs `block` on `queue` inside enter/leave.
  void async(const QueuePtr& queue, Block block);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// dispatch_once.
using Once = std::once_flag;
template <class F>
void callOnce(Once& once, F&& f) {
  std::call_once(once, std::forward<F>(f));
}

// os_unfair_lock and friends.
using Lock = std::mutex;
using RecursiveLock = std::recursive_mutex;

}  // namespace platform
