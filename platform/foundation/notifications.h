// The notification center: named notifications with an optional sender and a user-info
// Value, posted from any thread, delivered to observers synchronously or on their queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"

namespace platform {

// A sender is compared by identity; any shared object can be one.
using Sender = std::shared_ptr<const void>;

struct Notification {
  std::string name;
  Sender object;
  Value userInfo;
};

// Removes its observer when destroyed. Move-only; a default token observes nothing.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(ObserverToken&&) noexcept = default;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken();

  // Removes the observer now. After it returns the handler is not running on another thread
  // (a handler may remove itself) and is never called again, even for deliveries already
  // queued.
  void reset();
  bool active() const { return entry_ != nullptr; }

  struct Entry;

 private:
  friend class NotificationCenter;
  struct State;
  ObserverToken(std::weak_ptr<State> state, std::shared_ptr<Entry> entry);
  std::weak_ptr<State> state_;
  std::shared_ptr<Entry> entry_;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes `name` (empty: every name) from `sender` (null: any sender). With no queue the
  // handler runs on the posting thread during post; with one it runs there asynchronously.
  [[nodiscard]] ObserverToken addObserver(const std::string& name, Sender sender, QueuePtr queue,
                                          Handler handler);
  [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler) {
    return addObserver(name, nullptr, nullptr, std::move(handler));
  }

  // Delivers to the observers registered when the post starts, in registration order. Observers
  // may add or remove observers and post again from their handlers.
  void post(const Notification& notification);
  void post(const std::string& name, Sender sender = nullptr, Value userInfo = {}) {
    post(Notification{name, std::move(sender), std::move(userInfo)});
  }

  size_t observerCount() const;

 private:
  std::shared_ptr<ObserverToken::State> state_;
};

}  // namespace platform
