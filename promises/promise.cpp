#include "promises/promise.h"

#include <atomic>
#include <memory>
#include <vector>

#include "platform/env/env.h"

namespace promises::detail {

void raiseInvalidParameter(const char* name) {
  raise(platform::format("Invalid parameter not satisfying: %@", name));
}

void raise(const std::string& reason) {
  throw platform::Exception(platform::kInternalInconsistencyException, reason);
}

std::string describeError(const platform::Error& error) {
  return platform::format("Error Domain=%@ Code=%ld \"%@\"", error.domain, error.code,
                          error.localizedDescription());
}

std::string describeAddress(const void* address) { return platform::format("%p", address); }

namespace {

// Holds the group for one piece of queued work. It leaves once: when the work has run, or
// when the queue drops the work without running it.
class GroupLease {
 public:
  GroupLease() { PRMPromiseBase::dispatchGroup().enter(); }
  ~GroupLease() { release(); }
  GroupLease(const GroupLease&) = delete;
  GroupLease& operator=(const GroupLease&) = delete;
  void release() {
    if (!released_.exchange(true)) PRMPromiseBase::dispatchGroup().leave();
  }

 private:
  std::atomic<bool> released_{false};
};

}  // namespace

void asyncInGroup(const platform::QueuePtr& queue, std::function<void()> block) {
  auto lease = std::make_shared<GroupLease>();
  queue->async([lease, block = std::move(block)] {
    block();
    lease->release();
  });
}

namespace {
// The releases waiting for the outermost one on this thread; null when none runs. A plain
// pointer: it must stay usable while the thread's other locals are destroyed.
thread_local std::vector<std::shared_ptr<void>>* tReleasing = nullptr;
}  // namespace

void releaseLater(std::shared_ptr<void> held) {
  if (tReleasing) {
    tReleasing->push_back(std::move(held));
    return;
  }
  std::vector<std::shared_ptr<void>> waiting;
  tReleasing = &waiting;
  held.reset();
  while (!waiting.empty()) {
    std::shared_ptr<void> next = std::move(waiting.back());
    waiting.pop_back();
    next.reset();
  }
  tReleasing = nullptr;
}

}  // namespace promises::detail

namespace {

std::mutex gDefaultQueueLock;
platform::QueuePtr gDefaultQueue;

}  // namespace

platform::QueuePtr PRMPromiseBase::defaultDispatchQueue() {
  {
    std::lock_guard lock(gDefaultQueueLock);
    if (gDefaultQueue) return gDefaultQueue;
  }
  return platform::Env::current().mainQueue();
}

void PRMPromiseBase::setDefaultDispatchQueue(platform::QueuePtr queue) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  std::lock_guard lock(gDefaultQueueLock);
  gDefaultQueue = std::move(queue);
}

platform::DispatchGroup& PRMPromiseBase::dispatchGroup() {
  // Created once and never destroyed: promises may settle during static destruction.
  static auto* group = new platform::DispatchGroup();
  return *group;
}

void PRMPromiseBase::resetForTesting() {
  std::lock_guard lock(gDefaultQueueLock);
  gDefaultQueue = nullptr;
}
