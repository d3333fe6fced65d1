#include "testing/manual_scheduler.h"

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"

namespace testkit {

namespace {

class ManualQueue;

struct CoreState {
  std::shared_ptr<FakeClock> clock;
  mutable std::mutex mu;
  std::vector<std::weak_ptr<ManualQueue>> queues;  // in the order they were made
  struct Timer {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<ManualQueue> queue;
    platform::Block block;
  };
  // The timers of one clock, keyed by due time, then by the order of the calls that set them.
  using Timers = std::map<std::pair<double, uint64_t>, Timer>;
  // after() counts on time since boot, afterWallTime() on the date.
  enum Timeline : size_t { kMonotonic = 0, kWall = 1 };
  std::array<Timers, 2> timers;
  uint64_t timerSeq = 0;
  bool closed = false;

  double nowOn(size_t timeline) const { return timeline == kWall ? clock->now() : clock->uptime(); }
  // The first live timer of each clock, with how long until it is due (negative: overdue).
  // Call with `mu` held.
  struct Next {
    size_t timeline;
    Timers::iterator timer;
    double remaining;
  };
  std::optional<Next> nextTimerLocked() {
    std::optional<Next> next;
    for (size_t t = 0; t < timers.size(); ++t) {
      auto it = timers[t].begin();
      while (it != timers[t].end() && it->second.cancelled->load()) ++it;
      if (it == timers[t].end()) continue;
      double remaining = it->first.first - nowOn(t);
      // Due together, timers fire in the order they were set, whatever their clocks.
      if (!next || remaining < next->remaining ||
          (remaining == next->remaining && it->first.second < next->timer->first.second)) {
        next = Next{t, it, remaining};
      }
    }
    return next;
  }

  virtual ~CoreState() = default;
  // Runs one round of every queue's work, or else releases one due timer; false when
  // nothing could run.
  virtual bool step() = 0;
};

class ManualQueue final : public platform::DispatchQueue {
 public:
  enum class Kind { Serial, Global, Main };

  ManualQueue(std::shared_ptr<CoreState> core, std::string label, Kind kind)
      : core_(std::move(core)), label_(std::move(label)), kind_(kind) {}

  const std::string& label() const override { return label_; }
  bool isMain() const override { return kind_ == Kind::Main; }

  bool isCurrent() const override {
    std::lock_guard lock(core_->mu);
    return depth_ > 0 && runner_ == std::this_thread::get_id();
  }

  void async(platform::Block block) override {
    std::lock_guard lock(core_->mu);
    pushLocked(block);
  }

  // Runs inline on the caller's thread after the blocks queued before it, as a serial queue
  // would. A sync onto a queue this thread already holds is refused, as it would deadlock on
  // real queues, and so is one onto a suspended queue that nothing left to run resumes.
  void sync(const platform::Block& block) override {
    if (kind_ != Kind::Global && isCurrent()) {
      throw platform::Exception(platform::kInternalInconsistencyException,
                                "dispatch_sync onto queue \"" + label_ +
                                    "\" from a block it is already running would deadlock");
    }
    if (kind_ != Kind::Global) {
      for (;;) {
        while (runOne()) {
        }
        {
          std::lock_guard lock(core_->mu);
          if (suspended_ == 0 || core_->closed) break;
        }
        // A suspended queue holds the sync too. On real queues another thread would resume
        // it; here that can only be work of other queues, so run it while there is any.
        if (!core_->step()) {
          throw platform::Exception(platform::kInternalInconsistencyException,
                                    "dispatch_sync onto suspended queue \"" + label_ +
                                        "\" would wait forever: nothing left can resume it");
        }
      }
    }
    enter();
    struct Exit {
      ManualQueue* queue;
      ~Exit() { queue->exit(); }
    } exit{this};
    CurrentScope scope(this);
    block();
  }

  platform::TimerToken after(double seconds, platform::Block block) override {
    return arm(CoreState::kMonotonic, seconds, std::move(block));
  }

  platform::TimerToken afterWallTime(double seconds, platform::Block block) override {
    return arm(CoreState::kWall, seconds, std::move(block));
  }

  void suspend() override {
    if (kind_ == Kind::Global) return;  // global queues cannot be suspended
    std::shared_ptr<ManualQueue> hold;
    std::lock_guard lock(core_->mu);
    ++suspended_;
    hold = std::move(keepAlive_);
  }

  void resume() override {
    if (kind_ == Kind::Global) return;
    std::lock_guard lock(core_->mu);
    if (suspended_ == 0) {
      throw platform::Exception(platform::kInternalInconsistencyException,
                                "Over-resume of queue \"" + label_ + "\"");
    }
    --suspended_;
    holdWhileRunnableLocked();
  }

  // Called with the core's lock held. Once the scheduler is gone the block is left with the
  // caller, to die outside the lock.
  void pushLocked(platform::Block& block) {
    if (core_->closed) return;
    items_.push_back(std::move(block));
    holdWhileRunnableLocked();
  }
  size_t queuedLocked() const { return items_.size(); }

  // Runs the front block if the queue can run one now.
  bool runOne() {
    platform::Block block;
    {
      std::lock_guard lock(core_->mu);
      if (suspended_ > 0 || depth_ > 0 || items_.empty()) return false;
      block = std::move(items_.front());
      items_.pop_front();
      ++depth_;
      runner_ = std::this_thread::get_id();
    }
    {
      CurrentScope scope(this);
      platform::runQueuedBlock(block, label_);
      block = nullptr;
    }
    exit();
    return true;
  }

  // The scheduler is going away: drop everything so that nothing keeps anything alive.
  std::deque<platform::Block> closeLocked(std::shared_ptr<ManualQueue>& keepAlive) {
    keepAlive = std::move(keepAlive_);
    std::deque<platform::Block> dropped;
    dropped.swap(items_);
    return dropped;
  }

 private:
  platform::TimerToken arm(size_t timeline, double seconds, platform::Block block) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(core_->mu);
    if (core_->closed) return platform::TimerToken(cancelled);
    double due = core_->nowOn(timeline) + (seconds > 0 ? seconds : 0);
    core_->timers[timeline].emplace(std::make_pair(due, core_->timerSeq++),
                                    CoreState::Timer{cancelled, self(), std::move(block)});
    return platform::TimerToken(cancelled);
  }

  std::shared_ptr<ManualQueue> self() {
    return std::static_pointer_cast<ManualQueue>(shared_from_this());
  }

  // Runnable work keeps the queue alive, as a worker thread would.
  void holdWhileRunnableLocked() {
    if (!keepAlive_ && suspended_ == 0 && !items_.empty()) keepAlive_ = self();
  }

  void enter() {
    std::lock_guard lock(core_->mu);
    ++depth_;
    runner_ = std::this_thread::get_id();
  }

  void exit() {
    std::shared_ptr<ManualQueue> last;
    {
      std::lock_guard lock(core_->mu);
      --depth_;
      if (items_.empty() || suspended_ > 0) last = std::move(keepAlive_);
    }
  }

  std::shared_ptr<CoreState> core_;
  const std::string label_;
  const Kind kind_;
  std::deque<platform::Block> items_;
  int suspended_ = 0;
  int depth_ = 0;
  std::thread::id runner_;
  std::shared_ptr<ManualQueue> keepAlive_;
};

const char* const kGlobalLabels[] = {
    "com.apple.root.background-qos",       "com.apple.root.utility-qos",
    "com.apple.root.default-qos",          "com.apple.root.user-initiated-qos",
    "com.apple.root.user-interactive-qos",
};

}  // namespace

struct ManualScheduler::Core : CoreState {
  std::shared_ptr<ManualQueue> main;
  std::array<std::shared_ptr<ManualQueue>, 5> globals;

  std::shared_ptr<ManualQueue> make(std::string label, ManualQueue::Kind kind) {
    auto queue = std::make_shared<ManualQueue>(shared(), std::move(label), kind);
    std::lock_guard lock(mu);
    queues.push_back(queue);
    return queue;
  }
  std::shared_ptr<CoreState> shared();
  std::weak_ptr<Core> weakSelf;

  // Moves the earliest timer due by now onto its queue; false when none is due.
  bool releaseOneDueTimer() {
    // Declared first so that what the timers hold dies outside the lock.
    std::vector<CoreState::Timer> done;
    std::lock_guard lock(mu);
    // Cancelled timers at the front go now, so that they hold nothing while waiting.
    for (auto& line : timers) {
      while (!line.empty() && line.begin()->second.cancelled->load()) {
        done.push_back(std::move(line.begin()->second));
        line.erase(line.begin());
      }
    }
    auto next = nextTimerLocked();
    if (!next || next->remaining > 0) return false;
    done.push_back(std::move(next->timer->second));
    timers[next->timeline].erase(next->timer);
    CoreState::Timer& timer = done.back();
    platform::Block guarded = [cancelled = timer.cancelled, block = std::move(timer.block)] {
      if (!cancelled->load()) block();
    };
    timer.queue->pushLocked(guarded);
    return true;
  }

  bool step() override {
    bool any = false;
    for (auto& queue : liveQueues()) any = queue->runOne() || any;
    return any || releaseOneDueTimer();
  }

  std::vector<std::shared_ptr<ManualQueue>> liveQueues() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<ManualQueue>> live;
    std::vector<std::weak_ptr<ManualQueue>> kept;
    for (auto& weak : queues) {
      if (auto queue = weak.lock()) {
        live.push_back(std::move(queue));
        kept.push_back(weak);
      }
    }
    queues.swap(kept);
    return live;
  }
};

std::shared_ptr<CoreState> ManualScheduler::Core::shared() { return weakSelf.lock(); }

ManualScheduler::ManualScheduler() : ManualScheduler(std::make_shared<FakeClock>()) {}

ManualScheduler::ManualScheduler(std::shared_ptr<FakeClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<FakeClock>()),
      core_(std::make_shared<Core>()) {
  core_->clock = clock_;
  core_->weakSelf = core_;
  core_->main = core_->make("com.apple.main-thread", ManualQueue::Kind::Main);
  for (size_t i = 0; i < core_->globals.size(); ++i) {
    core_->globals[i] = core_->make(kGlobalLabels[i], ManualQueue::Kind::Global);
  }
}

ManualScheduler::~ManualScheduler() {
  // Queues may outlive the scheduler in the objects that hold them; they simply never run.
  std::vector<std::deque<platform::Block>> blocks;
  std::vector<std::shared_ptr<ManualQueue>> holds;
  std::array<CoreState::Timers, 2> timers;
  auto live = core_->liveQueues();
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    timers.swap(core_->timers);
    for (auto& queue : live) {
      holds.emplace_back();
      blocks.push_back(queue->closeLocked(holds.back()));
    }
  }
  core_->main.reset();
  for (auto& global : core_->globals) global.reset();
}

platform::QueuePtr ManualScheduler::makeSerial(const std::string& label) {
  return core_->make(label, ManualQueue::Kind::Serial);
}

platform::QueuePtr ManualScheduler::global(platform::QueuePriority priority) {
  auto index = static_cast<size_t>(priority);
  return core_->globals[index < core_->globals.size() ? index : 2];
}

platform::QueuePtr ManualScheduler::main() { return core_->main; }

size_t ManualScheduler::runUntilIdle() { return runAtMost(std::numeric_limits<size_t>::max()); }

size_t ManualScheduler::runAtMost(size_t limit) {
  size_t ran = 0;
  while (ran < limit) {
    bool any = false;
    for (auto& queue : core_->liveQueues()) {
      if (ran == limit) return ran;
      if (queue->runOne()) {
        ++ran;
        any = true;
      }
    }
    // Due timers fire one at a time, each after the work before it has drained, so that
    // timers due together fire in the order they were set, whatever their queues.
    if (!any && !core_->releaseOneDueTimer()) return ran;
  }
  return ran;
}

size_t ManualScheduler::advance(double seconds) {
  if (!(seconds >= 0)) throw std::invalid_argument("ManualScheduler cannot move time backwards");
  // Date and time since boot move together: the target is kept on the latter.
  const double target = clock_->uptime() + seconds;
  size_t ran = runUntilIdle();
  for (;;) {
    double step;
    {
      std::lock_guard lock(core_->mu);
      auto next = core_->nextTimerLocked();
      if (!next || clock_->uptime() + next->remaining > target) break;
      step = next->remaining;
    }
    if (step > 0) clock_->advance(step);
    ran += runUntilIdle();
  }
  double now = clock_->uptime();
  if (target > now) clock_->advance(target - now);
  return ran + runUntilIdle();
}

size_t ManualScheduler::pending() const {
  auto live = core_->liveQueues();
  std::lock_guard lock(core_->mu);
  size_t count = 0;
  for (auto& queue : live) count += queue->queuedLocked();
  return count;
}

size_t ManualScheduler::pendingTimers() const {
  std::lock_guard lock(core_->mu);
  size_t count = 0;
  for (auto& line : core_->timers) {
    for (auto& [key, timer] : line) {
      if (!timer.cancelled->load()) ++count;
    }
  }
  return count;
}

}  // namespace testkit
