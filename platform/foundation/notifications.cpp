/*
 * Keeps a list of observer entries and hands a posted notification to the ones that match. post
 * copies the matching entries under the center's mutex and calls them without it, directly or on
 * their queue; the entry's own mutex then decides whether the handler may still run. Tokens hold
 * the entry strongly but the center's state weakly, so they can outlive the center, and their
 * reset first unlists the entry, then waits for calls on other threads.
 */
#include "platform/foundation/notifications.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

namespace platform {

struct ObserverToken::Entry {
  std::string name;
  std::weak_ptr<const void> sender;
  // Kept apart from `sender`, which may expire: a dead sender must go on matching nothing, not
  // turn into any sender.
  bool anySender = true;
  QueuePtr queue;
  NotificationCenter::Handler handler;

  std::mutex mutex;
  std::condition_variable idle;
  bool active = true;
  std::multiset<std::thread::id> running;

  bool matches(const Notification& n) const {
    if (!name.empty() && name != n.name) return false;
    if (anySender) return true;
    // Owner comparison: a later object at the same address is a different sender.
    return n.object && !sender.owner_before(n.object) && !n.object.owner_before(sender);
  }

  // Runs the handler unless the observer was removed, counting the call so that removal on
  // another thread waits for it to finish.
  void deliver(const Notification& n) {
    {
      std::lock_guard lock(mutex);
      if (!active) return;
      running.insert(std::this_thread::get_id());
    }
    struct Done {
      Entry* e;
      ~Done() {
        std::lock_guard lock(e->mutex);
        // Erasing by iterator drops one record; erasing by value would also drop those of outer
        // calls on this thread, made when a handler posts again.
        e->running.erase(e->running.find(std::this_thread::get_id()));
        e->idle.notify_all();
      }
    } done{this};
    handler(n);
  }

  void end() {
    std::unique_lock lock(mutex);
    active = false;
    auto self = std::this_thread::get_id();
    // Calls on this thread are not waited for, or a handler removing itself would block forever:
    // with {A, A} running, A goes on at once, with {A, B} it waits for B.
    idle.wait(lock, [&] { return running.size() == running.count(self); });
  }
};

struct ObserverToken::State {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
};

ObserverToken::ObserverToken(std::weak_ptr<State> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ObserverToken::~ObserverToken() { reset(); }

void ObserverToken::reset() {
  if (!entry_) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    std::erase(state->entries, entry_);
  }
  // Runs after the state mutex is released, since a handler being waited for may need it to add an
  // observer or post.
  entry_->end();
  entry_.reset();
  state_.reset();
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<ObserverToken::State>()) {}

ObserverToken NotificationCenter::addObserver(const std::string& name, Sender sender,
                                              QueuePtr queue, Handler handler) {
  auto entry = std::make_shared<ObserverToken::Entry>();
  entry->name = name;
  entry->anySender = sender == nullptr;
  entry->sender = sender;
  entry->queue = std::move(queue);
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(state_->mutex);
    state_->entries.push_back(entry);
  }
  return ObserverToken(state_, entry);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<ObserverToken::Entry>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->entries) {
      if (e->matches(notification)) targets.push_back(e);
    }
  }
  for (const auto& e : targets) {
    if (!e->handler) continue;
    if (e->queue) {
      // The queued block holds the entry, not the center, and checks it is still wanted.
      e->queue->async([e, notification] { e->deliver(notification); });
    } else {
      e->deliver(notification);
    }
  }
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace platform
