// The thread-backed queues: one worker thread per serial queue (it exits after a while idle
// and is spawned again by the next block), an on-demand pool per global queue, one timer
// thread for `after` on the monotonic clock and one for `afterWallTime` on the wall clock, and
// the main queue pumped by RunLoop.
//
// Lifetime: a serial queue with runnable work is kept alive by its worker until that work has
// run, so dropping the last reference to a busy queue never loses its blocks. Blocks held by a
// suspended queue are dropped with the queue. `after` keeps its queue alive until it fires.

#include "platform/dispatch/dispatch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// How long an idle worker waits for more work before its thread exits.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Threads a global queue may run at once; blocks that wait on each other need several.
constexpr int kMaxGlobalThreads = 64;

thread_local DispatchQueue* tCurrent = nullptr;
// Every queue the thread holds, innermost last. A block that syncs onto another queue keeps
// holding its own, so a sync back onto it must be refused as well.
thread_local std::vector<DispatchQueue*> tHeld;

bool heldByThisThread(const DispatchQueue* queue) {
  return std::find(tHeld.begin(), tHeld.end(), queue) != tHeld.end();
}

// Every thread the queues start, counted so that exit can wait for them. Never destroyed:
// a thread may still be leaving when the process's statics go.
struct Threads {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;
  std::atomic<bool> closing{false};
  // Called on the shutting-down thread to wake each sleeper so that it sees `closing`.
  std::map<uint64_t, std::function<void()>> wakers;
  uint64_t nextWaker = 0;

  static Threads& shared() {
    static Threads* threads = new Threads;
    return *threads;
  }

  // Counts a thread about to start; false once shutting down, when none may start.
  bool admit() {
    std::lock_guard lock(mu);
    if (closing) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    --running;
    ended.notify_all();
  }
};

bool closing() { return Threads::shared().closing.load(); }

}  // namespace

void runQueuedBlock(const Block& block, const std::string& label) {
  try {
    block();
  } catch (const Exception& e) {
    std::fprintf(stderr, "dispatch: block on queue \"%s\" raised %s: %s\n", label.c_str(),
                 e.name().c_str(), e.reason().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dispatch: block on queue \"%s\" raised: %s\n", label.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "dispatch: block on queue \"%s\" raised an unknown exception\n",
                 label.c_str());
  }
}

namespace {

[[noreturn]] void refuseSync(const std::string& label) {
  throw Exception(kInternalInconsistencyException,
                  "dispatch_sync onto queue \"" + label +
                      "\" from a block it is already running would deadlock");
}

// Non-finite, negative or absurd delays would overflow the clock arithmetic.
std::chrono::nanoseconds delayFor(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(seconds, kMaxSeconds) * 1e9));
}

// ---------------------------------------------------------------------------------------
// The timer threads, one per clock: each waits on its own clock, so a wall-clock timer sees the
// date set forward or back and a monotonic one never does.

template <class Clock>
class TimerThread {
 public:
  static TimerThread& shared() {
    // Never destroyed: timers may still be pending while the process exits.
    static TimerThread* timers = new TimerThread;
    return *timers;
  }

  static typename Clock::time_point dueAfter(double seconds) {
    return Clock::now() + std::chrono::duration_cast<typename Clock::duration>(delayFor(seconds));
  }

  void add(typename Clock::time_point due, std::shared_ptr<std::atomic<bool>> cancelled,
           std::function<void()> fire) {
    std::vector<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      if (closing()) return;
      // Cancelled timers otherwise sit here, holding their queue, until they come due.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.cancelled->load()) {
          dropped.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      entries_.emplace(std::make_pair(due, seq_++), Entry{std::move(cancelled), std::move(fire)});
      if (!started_ && Threads::shared().admit()) {
        started_ = true;
        try {
          std::thread([this] { loop(); }).detach();
        } catch (...) {
          started_ = false;
          Threads::shared().leave();
          throw;
        }
      }
    }
    cv_.notify_one();
  }

  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::function<void()> fire;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closing()) {
        auto dropped = std::move(entries_);
        entries_.clear();
        lock.unlock();
        dropped.clear();
        break;
      }
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be pruned while the lock is released.
      const typename Clock::time_point due = first->first.first;
      if (!first->second.cancelled->load() && due > Clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (!entry.cancelled->load()) entry.fire();
      entry = Entry{};
      lock.lock();
    }
    Threads::shared().leave();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<typename Clock::time_point, uint64_t>, Entry> entries_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

using MonotonicTimers = TimerThread<SteadyClock>;
using WallTimers = TimerThread<WallClock>;

// ---------------------------------------------------------------------------------------
// Serial queues, and the main queue, which is a serial queue drained by the run loop.

class SerialQueue final : public DispatchQueue {
 public:
  enum class Driver { Thread, RunLoop };

  SerialQueue(std::string label, Driver driver)
      : state_(std::make_shared<State>(std::move(label), driver)) {
    state_->owner = this;
  }

  ~SerialQueue() override {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      state_->owner = nullptr;
      dropped.swap(state_->items);
    }
    state_->workCv.notify_all();
  }

  const std::string& label() const override { return state_->label; }
  bool isMain() const override { return state_->driver == Driver::RunLoop; }
  bool isCurrent() const override { return heldByThisThread(this); }

  void async(Block block) override {
    // After shutdown no worker runs it; the block goes now, while what it holds is alive.
    if (state_->driver == Driver::Thread && closing()) return;
    std::shared_ptr<DispatchQueue> unwound;
    std::unique_lock lock(state_->mu);
    state_->items.push_back(Item{std::move(block), nullptr});
    scheduleOrUnwind(unwound);
  }

  void sync(const Block& block) override {
    if (isCurrent()) refuseSync(state_->label);
    if (state_->driver == Driver::Thread && closing()) {
      // No worker will hand the queue over any more; the caller runs it, as a sync does.
      CurrentScope scope(this);
      block();
      return;
    }
    std::shared_ptr<DispatchQueue> unwound;
    {
      std::unique_lock lock(state_->mu);
      // An idle queue is taken on the spot; the main queue only while no run loop pumps it,
      // so that its blocks stay on the run loop's thread.
      bool idle = !state_->busy && state_->items.empty() && state_->suspended == 0;
      if (idle && (state_->driver == Driver::Thread || state_->pumps == 0)) {
        state_->busy = true;
      } else {
        bool granted = false;
        state_->items.push_back(Item{nullptr, &granted});
        scheduleOrUnwind(unwound);
        state_->syncCv.wait(lock, [&] { return granted; });
      }
    }
    struct Release {
      SerialQueue* queue;
      ~Release() {
        std::unique_lock lock(queue->state_->mu);
        queue->state_->busy = false;
        try {
          queue->schedule();
        } catch (const std::exception& e) {
          // Whatever is queued runs once a later call manages to start the worker.
          std::fprintf(stderr, "dispatch: no worker for queue \"%s\": %s\n",
                       queue->state_->label.c_str(), e.what());
        }
      }
    } release{this};
    CurrentScope scope(this);
    block();
  }

  TimerToken after(double seconds, Block block) override {
    return arm<MonotonicTimers>(seconds, std::move(block));
  }

  TimerToken afterWallTime(double seconds, Block block) override {
    return arm<WallTimers>(seconds, std::move(block));
  }

  void suspend() override {
    std::lock_guard lock(state_->mu);
    ++state_->suspended;
  }

  void resume() override {
    std::unique_lock lock(state_->mu);
    if (state_->suspended == 0) {
      throw Exception(kInternalInconsistencyException,
                      "Over-resume of queue \"" + state_->label + "\"");
    }
    --state_->suspended;
    schedule();
  }

  // The run loop side. Runs main-queue blocks on the calling thread until stop(), or until
  // `deadline` passes or nothing is left to wait for when one is given.
  int pump(std::optional<SteadyClock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    ++state_->pumps;
    int code = 0;
    for (;;) {
      if (state_->stopRequested) {
        state_->stopRequested = false;
        code = state_->stopCode;
        break;
      }
      if (runOne(*state_, lock)) continue;
      if (!deadline) {
        state_->workCv.wait(lock);
        continue;
      }
      auto now = SteadyClock::now();
      if (now >= *deadline) break;
      auto wakeAt = *deadline;
      if (!state_->busy && state_->items.empty()) {
        // Nothing queued: wait only for a live timer of this queue, and only until it is due.
        std::optional<SteadyClock::time_point> nextTimer;
        for (auto it = state_->timers.begin(); it != state_->timers.end();) {
          if (it->second.cancelled->load()) {
            it = state_->timers.erase(it);
            continue;
          }
          if (!nextTimer || it->second.due < *nextTimer) nextTimer = it->second.due;
          ++it;
        }
        if (!nextTimer) break;
        auto untilDue = *nextTimer - now + std::chrono::milliseconds(20);
        if (now + untilDue >= *deadline) break;
        // At least a moment, so that a timer late to arrive is not waited for by spinning.
        auto pause = std::max<SteadyClock::duration>(untilDue, std::chrono::milliseconds(1));
        wakeAt = std::min(wakeAt, now + pause);
      }
      state_->workCv.wait_until(lock, wakeAt);
    }
    --state_->pumps;
    return code;
  }

  void stop(int code) {
    {
      std::lock_guard lock(state_->mu);
      state_->stopRequested = true;
      state_->stopCode = code;
    }
    state_->workCv.notify_all();
  }

 private:
  template <class Timers>
  TimerToken arm(double seconds, Block block) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto due = Timers::dueAfter(seconds);
    Block guarded = [cancelled, block = std::move(block)] {
      if (!cancelled->load()) block();
    };
    if (isMain()) {
      // The run loop's runFor waits for main-queue timers, so it needs to know of them. For a
      // wall-clock timer the monotonic time is what it would be with the date left alone.
      uint64_t id;
      {
        std::lock_guard lock(state_->mu);
        id = state_->nextTimer++;
        state_->timers.emplace(id, TimerRecord{MonotonicTimers::dueAfter(seconds), cancelled});
      }
      auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
      Timers::shared().add(due, cancelled, [self, id, guarded = std::move(guarded)] {
        std::unique_lock lock(self->state_->mu);
        self->state_->timers.erase(id);
        self->state_->items.push_back(Item{guarded, nullptr});
        self->schedule();
      });
    } else {
      Timers::shared().add(
          due, cancelled,
          [self = shared_from_this(), guarded = std::move(guarded)] { self->async(guarded); });
    }
    return TimerToken(cancelled);
  }

  struct Item {
    Block block;
    bool* granted;  // a waiting sync caller's flag instead of a block
  };
  struct TimerRecord {
    SteadyClock::time_point due;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct State {
    State(std::string l, Driver d) : label(std::move(l)), driver(d) {}
    const std::string label;
    const Driver driver;
    std::mutex mu;
    std::condition_variable workCv;  // the worker or the run loop waits here
    std::condition_variable syncCv;  // sync callers wait here
    std::deque<Item> items;
    int suspended = 0;
    bool busy = false;  // a block, or a sync caller, holds the queue
    bool workerAlive = false;
    bool workerWaiting = false;
    bool closed = false;
    SerialQueue* owner = nullptr;
    // Set while work is runnable so that the queue outlives its last outside reference.
    std::shared_ptr<DispatchQueue> keepAlive;
    // Run loop only.
    int pumps = 0;
    bool stopRequested = false;
    int stopCode = 0;
    uint64_t nextTimer = 0;
    std::map<uint64_t, TimerRecord> timers;

    bool runnable() const { return !busy && suspended == 0 && !items.empty(); }
  };

  // Called with the lock held after anything that may make work runnable. Throws only when
  // no worker thread can be started.
  void schedule() {
    State& st = *state_;
    if (st.items.empty() || st.suspended > 0) return;
    if (!st.keepAlive && st.driver == Driver::Thread) st.keepAlive = shared_from_this();
    if (st.busy) return;
    if (st.driver == Driver::RunLoop) {
      st.workCv.notify_all();
    } else if (st.workerWaiting) {
      st.workCv.notify_one();
    } else if (!st.workerAlive) {
      auto admitted = admitWorker();
      if (!admitted) return;
      st.workerAlive = true;
      try {
        std::thread(worker, state_, *admitted).detach();
      } catch (...) {
        st.workerAlive = false;
        dismissWorker(*admitted);
        throw;
      }
    }
  }

  // Counts the worker about to start and lets shutdown wake it; false once shutting down.
  // Called with the queue's lock held.
  std::optional<uint64_t> admitWorker() {
    auto& threads = Threads::shared();
    std::lock_guard lock(threads.mu);
    if (threads.closing) return std::nullopt;
    ++threads.running;
    std::weak_ptr<State> weak = state_;
    const uint64_t id = threads.nextWaker++;
    threads.wakers[id] = [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard lock(st->mu);
        st->workCv.notify_all();
      }
    };
    return id;
  }

  static void dismissWorker(uint64_t id) {
    auto& threads = Threads::shared();
    std::function<void()> waker;
    {
      std::lock_guard lock(threads.mu);
      auto it = threads.wakers.find(id);
      if (it != threads.wakers.end()) {
        waker = std::move(it->second);
        threads.wakers.erase(it);
      }
    }
    threads.leave();
  }

  // schedule() for a call that has just queued an item: when no worker can be started the
  // item is taken back and the caller gets the error. `unwound` outlives the lock, as it may
  // hold the last reference.
  void scheduleOrUnwind(std::shared_ptr<DispatchQueue>& unwound) {
    try {
      schedule();
    } catch (...) {
      state_->items.pop_back();
      if (state_->items.empty()) unwound = std::move(state_->keepAlive);
      throw;
    }
  }

  // Runs or hands over the front item; false when nothing is runnable.
  static bool runOne(State& st, std::unique_lock<std::mutex>& lock) {
    if (!st.runnable()) return false;
    Item item = std::move(st.items.front());
    st.items.pop_front();
    st.busy = true;
    if (item.granted) {
      *item.granted = true;
      st.syncCv.notify_all();
      return true;
    }
    DispatchQueue* queue = st.owner;
    lock.unlock();
    {
      CurrentScope scope(queue);
      runQueuedBlock(item.block, st.label);
      item.block = nullptr;  // captures die outside the lock
    }
    lock.lock();
    st.busy = false;
    return true;
  }

  static void worker(std::shared_ptr<State> state, uint64_t id) {
    State& st = *state;
    std::unique_lock lock(st.mu);
    for (;;) {
      if (closing()) {
        // Exit: the running block has finished; what is queued is dropped, and a sync
        // caller waiting for the queue is let through to run its own block.
        std::deque<Item> dropped;
        dropped.swap(st.items);
        for (auto& item : dropped) {
          if (item.granted) *item.granted = true;
        }
        st.syncCv.notify_all();
        auto last = std::move(st.keepAlive);
        lock.unlock();
        dropped.clear();
        last.reset();
        lock.lock();
        break;
      }
      if (runOne(st, lock)) continue;
      if (st.keepAlive && (st.items.empty() || st.suspended > 0)) {
        // Dropping the last reference runs the destructor, which takes the lock.
        auto last = std::move(st.keepAlive);
        lock.unlock();
        last.reset();
        lock.lock();
        continue;
      }
      if (st.closed) break;
      st.workerWaiting = true;
      bool woken = st.workCv.wait_for(lock, kLinger,
                                      [&] { return st.runnable() || st.closed || closing(); });
      st.workerWaiting = false;
      if (!woken) break;
    }
    st.workerAlive = false;
    lock.unlock();
    dismissWorker(id);
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// Global queues: concurrent, threads made on demand and retired when idle.

class GlobalQueue final : public DispatchQueue {
 public:
  explicit GlobalQueue(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  bool isCurrent() const override { return heldByThisThread(this); }

  void async(Block block) override {
    if (closing()) return;
    std::unique_lock lock(mu_);
    items_.push_back(std::move(block));
    if (static_cast<int>(items_.size()) > idle_ && threads_ < kMaxGlobalThreads) {
      if (!Threads::shared().admit()) {
        items_.pop_back();
        return;
      }
      ++threads_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        --threads_;
        Threads::shared().leave();
        if (threads_ > 0) return;  // the running threads will get to it
        throw;
      }
    } else {
      cv_.notify_one();
    }
  }

  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // Concurrent: the block runs on the caller's thread at once.
  void sync(const Block& block) override {
    CurrentScope scope(this);
    block();
  }

  TimerToken after(double seconds, Block block) override {
    return arm<MonotonicTimers>(seconds, std::move(block));
  }

  TimerToken afterWallTime(double seconds, Block block) override {
    return arm<WallTimers>(seconds, std::move(block));
  }

  // Global queues cannot be suspended.
  void suspend() override {}
  void resume() override {}

 private:
  template <class Timers>
  TimerToken arm(double seconds, Block block) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    Timers::shared().add(Timers::dueAfter(seconds), cancelled,
                         [this, cancelled, block = std::move(block)] {
                           async([cancelled, block] {
                             if (!cancelled->load()) block();
                           });
                         });
    return TimerToken(cancelled);
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closing()) {
        std::deque<Block> dropped;
        dropped.swap(items_);
        lock.unlock();
        dropped.clear();
        lock.lock();
        break;
      }
      if (items_.empty()) {
        ++idle_;
        bool woken = cv_.wait_for(lock, kLinger, [&] { return !items_.empty() || closing(); });
        --idle_;
        if (!woken) break;
        continue;
      }
      Block block = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      {
        CurrentScope scope(this);
        runQueuedBlock(block, label_);
        block = nullptr;
      }
      lock.lock();
    }
    --threads_;
    lock.unlock();
    Threads::shared().leave();
  }

  const std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> items_;
  int threads_ = 0;
  int idle_ = 0;
};

// Process-wide queues; never destroyed, as detached workers may run them at exit.
const std::shared_ptr<SerialQueue>& mainSerialQueue() {
  static auto* queue = new std::shared_ptr<SerialQueue>(
      std::make_shared<SerialQueue>("com.apple.main-thread", SerialQueue::Driver::RunLoop));
  return *queue;
}

std::array<std::shared_ptr<GlobalQueue>, 5>& globalQueues() {
  static auto* queues = new std::array<std::shared_ptr<GlobalQueue>, 5>{
      std::make_shared<GlobalQueue>("com.apple.root.background-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.utility-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.default-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.user-initiated-qos"),
      std::make_shared<GlobalQueue>("com.apple.root.user-interactive-qos"),
  };
  return *queues;
}

QueuePtr globalQueue(QueuePriority priority) {
  auto& queues = globalQueues();
  auto index = static_cast<size_t>(priority);
  return queues[index < queues.size() ? index : 2];
}

class ThreadQueueFactory final : public QueueFactory {
 public:
  QueuePtr makeSerial(const std::string& label) override {
    return std::make_shared<SerialQueue>(label, SerialQueue::Driver::Thread);
  }
  QueuePtr global(QueuePriority priority) override { return globalQueue(priority); }
  QueuePtr main() override { return mainSerialQueue(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------

DispatchQueue* DispatchQueue::current() { return tCurrent; }

namespace {

#ifdef NDEBUG
std::atomic<bool> gQueueChecks{false};
#else
std::atomic<bool> gQueueChecks{true};
#endif
std::mutex gQueueCheckMutex;
std::function<void(const std::string&)> gQueueCheckFailure;

}  // namespace

bool queueChecksEnabled() { return gQueueChecks.load(std::memory_order_relaxed); }

void setQueueChecksEnabled(bool enabled) { gQueueChecks.store(enabled); }

void setQueueCheckFailureHandlerForTesting(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(gQueueCheckMutex);
  gQueueCheckFailure = std::move(handler);
}

std::weak_ptr<DispatchQueue> currentQueueBinding() {
  return tCurrent ? tCurrent->weak_from_this() : std::weak_ptr<DispatchQueue>();
}

void assertOnQueue(const DispatchQueue& queue, const char* caller) {
  if (!queueChecksEnabled() || queue.isCurrent()) return;
  std::string message = std::string(caller) + " runs off its queue \"" + queue.label() + "\"";
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(gQueueCheckMutex);
    handler = gQueueCheckFailure;
  }
  if (handler) {
    handler(message);
    return;
  }
  std::fprintf(stderr, "queue check failed: %s\n", message.c_str());
  std::abort();
}

void assertOnQueue(const std::weak_ptr<DispatchQueue>& queue, const char* caller) {
  if (!queueChecksEnabled()) return;
  if (QueuePtr bound = queue.lock()) assertOnQueue(*bound, caller);
}

DispatchQueue::CurrentScope::CurrentScope(DispatchQueue* queue) : previous_(tCurrent) {
  tHeld.push_back(queue);
  tCurrent = queue;
}

DispatchQueue::CurrentScope::~CurrentScope() {
  tHeld.pop_back();
  tCurrent = previous_;
}

std::shared_ptr<QueueFactory> makeThreadQueueFactory() {
  return std::make_shared<ThreadQueueFactory>();
}

bool shutdownQueues(double seconds) {
  auto& threads = Threads::shared();
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(threads.mu);
    threads.closing = true;
    for (auto& [id, waker] : threads.wakers) wakers.push_back(waker);
  }
  // Sleepers wake to see the flag; running blocks finish first.
  for (auto& waker : wakers) waker();
  for (auto& queue : globalQueues()) queue->wake();
  MonotonicTimers::shared().wake();
  WallTimers::shared().wake();
  std::unique_lock lock(threads.mu);
  return threads.ended.wait_for(lock, delayFor(seconds), [&] { return threads.running == 0; });
}

int RunLoop::run() { return mainSerialQueue()->pump(std::nullopt); }

void RunLoop::runFor(double seconds) {
  auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delayFor(seconds));
  mainSerialQueue()->pump(deadline);
}

void RunLoop::stop(int code) { mainSerialQueue()->stop(code); }

// ---------------------------------------------------------------------------------------

struct DispatchGroup::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<QueuePtr, Block>> notifies;

  // False when there was nothing to leave.
  bool release() {
    std::vector<std::pair<QueuePtr, Block>> ready;
    {
      std::lock_guard lock(mu);
      if (count == 0) return false;
      if (--count > 0) return true;
      ready.swap(notifies);
    }
    cv.notify_all();
    for (auto& [queue, block] : ready) queue->async(std::move(block));
    return true;
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard lock(state_->mu);
  ++state_->count;
}

void DispatchGroup::leave() {
  if (!state_->release()) {
    throw Exception(kInternalInconsistencyException, "Unbalanced call to dispatch_group_leave()");
  }
}

void DispatchGroup::notify(const QueuePtr& queue, Block block) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->count > 0) {
      state_->notifies.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool DispatchGroup::wait(double seconds) const {
  std::unique_lock lock(state_->mu);
  auto done = [&] { return state_->count == 0; };
  if (seconds < 0) {
    state_->cv.wait(lock, done);
    return true;
  }
  return state_->cv.wait_for(lock, delayFor(seconds), done);
}

long DispatchGroup::count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

void DispatchGroup::async(const QueuePtr& queue, Block block) {
  enter();
  // The group is left even when the block throws; the queue reports the exception.
  queue->async([state = state_, block = std::move(block)] {
    struct Leave {
      State* state;
      ~Leave() { state->release(); }
    } leave{state.get()};
    block();
  });
}

}  // namespace platform
