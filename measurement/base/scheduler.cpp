#include "measurement/base/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "measurement/base/monitor.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"

namespace {

// The exception in flight, as a log context.
APMLogContext currentException() { return APMLogContext::exception(std::current_exception()); }

// A count every queue thread changes: an atomic, with the lock taken only to wake a waiter
// when the count reaches zero.
struct QueuedWorkCount {
  std::atomic<long> pending{0};
  // Counted blocks running now, and whether a quit has closed the work; both sequentially
  // consistent, so that a block that starts as the work closes is either seen running or
  // sees the close.
  std::atomic<long> running{0};
  std::atomic<bool> closed{false};
  std::mutex mutex;
  std::condition_variable done;

  void enter() { pending.fetch_add(1, std::memory_order_relaxed); }
  void leave() {
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
  void stopRunning() {
    running.fetch_sub(1);
    if (closed.load()) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
};

QueuedWorkCount& queuedWork() {
  static QueuedWorkCount* count = new QueuedWorkCount();  // used until exit
  return *count;
}

std::atomic<long>& pendingEventCount() {
  static std::atomic<long> count{0};
  return count;
}

// One event on its way: counted while any block carrying it is queued or running.
struct EventInFlight {
  EventInFlight() { pendingEventCount().fetch_add(1, std::memory_order_relaxed); }
  ~EventInFlight() { pendingEventCount().fetch_sub(1, std::memory_order_acq_rel); }
  EventInFlight(const EventInFlight&) = delete;
  EventInFlight& operator=(const EventInFlight&) = delete;
};

// The event of the entry block running on this thread, until a block it queues takes it over.
thread_local std::shared_ptr<EventInFlight> handedOver;
// Counted blocks running on this thread: a close made from inside one does not wait for it.
thread_local long runningHere = 0;

// The events of blocks dropped after the work was closed: they never reach the road, so they
// stay counted among the events left.
struct LeftBehind {
  std::mutex mutex;
  std::vector<std::shared_ptr<EventInFlight>> events;
};

LeftBehind& leftBehind() {
  static auto* left = new LeftBehind();  // used until exit
  return *left;
}

void keepAsLeft(std::shared_ptr<EventInFlight> event) {
  if (!event) return;
  std::lock_guard lock(leftBehind().mutex);
  leftBehind().events.push_back(std::move(event));
}

// The engine's requests waiting for their replies, by the order they were sent.
struct PendingRequest {
  std::string name;
  std::chrono::steady_clock::time_point sentAt;
  bool answered = false;  // its reply has come and is being handled
};
struct PendingRequests {
  std::mutex mutex;
  uint64_t last = 0;
  std::map<uint64_t, PendingRequest> waiting;
  std::vector<std::string> cancelled;  // by the quit's close
};

PendingRequests& pendingRequestNames() {
  static auto* requests = new PendingRequests();  // used until exit
  return *requests;
}

// One counted block: entered when made, left once, after the block has run (even when it
// throws) or when it is destroyed unrun.
class CountedBlock {
 public:
  CountedBlock(platform::Block block, std::shared_ptr<EventInFlight> event, bool passesEvent)
      : block_(std::move(block)), event_(std::move(event)), passesEvent_(passesEvent) {
    queuedWork().enter();
  }
  ~CountedBlock() { leave(); }
  CountedBlock(const CountedBlock&) = delete;
  CountedBlock& operator=(const CountedBlock&) = delete;

  void run() {
    // Counted as running before the close is looked at: see QueuedWorkCount.
    struct Running {
      Running() {
        queuedWork().running.fetch_add(1);
        ++runningHere;
      }
      ~Running() {
        --runningHere;
        queuedWork().stopRunning();
      }
    } running;
    if (queuedWork().closed.load()) {
      keepAsLeft(std::move(event_));
      block_ = nullptr;
      leave();
      return;
    }
    struct Leave {
      CountedBlock* self;
      std::shared_ptr<EventInFlight> previous;
      ~Leave() {
        handedOver = std::move(previous);
        self->event_.reset();
        self->leave();
      }
    } leave{this, std::move(handedOver)};
    if (passesEvent_) handedOver = event_;
    platform::Block block = std::move(block_);
    if (block) block();
  }

 private:
  void leave() {
    if (!left_.exchange(true)) queuedWork().leave();
  }
  platform::Block block_;
  std::shared_ptr<EventInFlight> event_;
  const bool passesEvent_;
  std::atomic<bool> left_{false};
};

}  // namespace

APMScheduler::APMScheduler(const std::string& workerQueueLabel)
    : queue_(platform::Env::current().queues->makeSerial(workerQueueLabel)) {}

std::shared_ptr<APMScheduler> APMScheduler::initWithWorkerQueueLabel(const std::string& label) {
  return std::make_shared<APMScheduler>(label);
}

void APMScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Block block) {
  if (!block) {
    APMMonitor::shared()->logWithLevel(
        1, 30005,
        platform::format("Nil block dispatched asynchronously on worker queue. Block ID=%@.",
                         blockID));
    return;
  }
  queue_->async(APMQueuedWork::counted([blockID, block = std::move(block)] {
    try {
      block();
    } catch (...) {
      APMMonitor::shared()->logWithLevel(
          1, 30000, platform::format("Exception on worker queue. Block ID=%@. Exception", blockID),
          APMLogContexts{currentException()});
    }
  }));
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID,
                                                    const platform::Block& block) {
  if (!block) {
    APMMonitor::shared()->logWithLevel(
        1, 30002,
        platform::format("Nil block dispatched synchronously on worker queue. Block ID=%@.",
                         blockID));
    return;
  }
  bool completed = false;
  auto wrapper = [&] {
    try {
      block();
      completed = true;
    } catch (...) {
      APMMonitor::shared()->logWithLevel(
          1, 30003,
          platform::format(
              "Exception on worker queue when processing sync block. Block ID=%@. Exception",
              blockID),
          APMLogContexts{currentException()});
    }
  };
  if (queue_->isCurrent()) {
    wrapper();  // a sync onto our own queue would wait forever
  } else {
    queue_->sync(wrapper);
  }
  if (!completed) {
    APMMonitor::shared()->logWithLevel(
        4, 30004, platform::format("Synchronous task failed. Block ID=%@", blockID));
  }
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  platform::DispatchQueue* current = platform::DispatchQueue::current();
  if (!current || !current->isMain()) return true;
  APMMonitor::shared()->logWithLevel(
      1, 30001,
      platform::format("Method %@ should execute on background thread",
                       methodName.empty() ? std::string("<empty method name>") : methodName),
      APMLogContexts{APMLogContext()});
  return false;
}

platform::Block APMQueuedWork::counted(platform::Block block) {
  // Only the first block queued takes the event over: later ones are other work.
  auto counted = std::make_shared<CountedBlock>(std::move(block), std::move(handedOver), false);
  handedOver.reset();
  return [counted] { counted->run(); };
}

platform::Block APMQueuedWork::countedEvent(platform::Block block) {
  auto counted =
      std::make_shared<CountedBlock>(std::move(block), std::make_shared<EventInFlight>(), true);
  return [counted] { counted->run(); };
}

long APMQueuedWork::pendingEvents() { return pendingEventCount().load(std::memory_order_acquire); }

bool APMQueuedWork::waitUntilDone(double seconds) {
  QueuedWorkCount& count = queuedWork();
  std::unique_lock lock(count.mutex);
  return count.done.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                             [&] { return count.pending.load(std::memory_order_acquire) == 0; });
}

long APMQueuedWork::pending() { return queuedWork().pending.load(std::memory_order_acquire); }

APMQueuedWork::Request::Request(std::string what) {
  queuedWork().enter();
  PendingRequests& requests = pendingRequestNames();
  std::lock_guard lock(requests.mutex);
  id_ = ++requests.last;
  requests.waiting.emplace(id_, PendingRequest{std::move(what), std::chrono::steady_clock::now()});
}

APMQueuedWork::Request::~Request() { done(); }

bool APMQueuedWork::Request::answer() {
  PendingRequests& requests = pendingRequestNames();
  std::lock_guard lock(requests.mutex);
  auto it = requests.waiting.find(id_);
  if (it == requests.waiting.end() || it->second.answered) return false;
  it->second.answered = true;
  // Running before the lock goes: a close that comes next waits for this handler.
  queuedWork().running.fetch_add(1);
  ++runningHere;
  return true;
}

void APMQueuedWork::Request::done() {
  bool answered = false;
  {
    PendingRequests& requests = pendingRequestNames();
    std::lock_guard lock(requests.mutex);
    auto it = requests.waiting.find(id_);
    if (it == requests.waiting.end()) return;
    answered = it->second.answered;
    requests.waiting.erase(it);
  }
  if (answered) {
    --runningHere;
    queuedWork().stopRunning();
  }
  queuedWork().leave();
}

std::shared_ptr<APMQueuedWork::Request> APMQueuedWork::request(std::string what) {
  return std::make_shared<Request>(std::move(what));
}

std::vector<std::string> APMQueuedWork::pendingRequests() {
  PendingRequests& requests = pendingRequestNames();
  std::lock_guard lock(requests.mutex);
  std::vector<std::string> names;
  for (const auto& [id, request] : requests.waiting) names.push_back(request.name);
  return names;
}

std::optional<std::chrono::steady_clock::time_point> APMQueuedWork::repliesDueBy(double seconds) {
  PendingRequests& requests = pendingRequestNames();
  std::lock_guard lock(requests.mutex);
  // The last one sent is due last.
  if (requests.waiting.empty()) return std::nullopt;
  return requests.waiting.rbegin()->second.sentAt +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(std::max(seconds, 0.0)));
}

bool APMQueuedWork::close(double seconds) {
  QueuedWorkCount& count = queuedWork();
  count.closed.store(true);
  size_t cancelled = 0;
  {
    PendingRequests& requests = pendingRequestNames();
    std::lock_guard lock(requests.mutex);
    for (auto it = requests.waiting.begin(); it != requests.waiting.end();) {
      if (it->second.answered) {
        ++it;
        continue;
      }
      requests.cancelled.push_back(std::move(it->second.name));
      it = requests.waiting.erase(it);
      ++cancelled;
    }
  }
  for (size_t i = 0; i < cancelled; ++i) count.leave();
  const long mine = runningHere;
  std::unique_lock lock(count.mutex);
  return count.done.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                             [&] { return count.running.load() <= mine; });
}

bool APMQueuedWork::isClosed() { return queuedWork().closed.load(); }

std::vector<std::string> APMQueuedWork::cancelledRequests() {
  PendingRequests& requests = pendingRequestNames();
  std::lock_guard lock(requests.mutex);
  return requests.cancelled;
}

void APMQueuedWork::reopenForTesting() {
  queuedWork().closed.store(false);
  {
    PendingRequests& requests = pendingRequestNames();
    std::lock_guard lock(requests.mutex);
    requests.cancelled.clear();
  }
  std::vector<std::shared_ptr<EventInFlight>> events;
  {
    std::lock_guard lock(leftBehind().mutex);
    events.swap(leftBehind().events);
  }
}
