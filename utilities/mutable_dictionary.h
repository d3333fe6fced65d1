// A dictionary that any thread may use: every access runs on the dictionary's own serial
// queue "DVUMutableDictionary", reads waiting for their answer and writes queued without
// waiting, so a read sees every write made before it from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/foundation/value.h"
#include "utilities/logger.h"

namespace utilities::detail {

// What counts as nil for the kinds of keys and values the dictionary holds.
inline bool isNil(const platform::Value& v) { return v.isNull(); }
template <class T>
bool isNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}
template <class S>
bool isNil(const std::function<S>& f) {
  return !f;
}
template <class T>
bool isNil(const std::optional<T>& o) {
  return !o.has_value();
}
template <class T>
bool isNil(const T&) {
  return false;
}

std::string describeEntries(const std::map<std::string, std::string>& entries);
void logIgnoredWrite(long code, const char* selector, const char* reason);

template <class T>
std::string describe(const T& v) {
  if constexpr (std::is_constructible_v<platform::Value, const T&>) {
    return platform::Value(v).description();
  } else {
    return "<object>";
  }
}

}  // namespace utilities::detail

template <class Key = platform::Value, class Object = platform::Value>
class DVUMutableDictionaryOf {
 public:
  using Content = std::map<Key, Object>;

  DVUMutableDictionaryOf()
      : state_(std::make_shared<State>()),
        queue_(platform::Env::current().queues->makeSerial("DVUMutableDictionary")) {}

  // The value, or nullopt; a nil key answers at once without touching the queue.
  std::optional<Object> objectForKey(const Key& key) const {
    if (utilities::detail::isNil(key)) return std::nullopt;
    std::optional<Object> result;
    queue_->sync([&] {
      auto it = state_->objects.find(key);
      if (it != state_->objects.end()) result = it->second;
    });
    return result;
  }
  std::optional<Object> objectForKeyedSubscript(const Key& key) const { return objectForKey(key); }

  // A nil key or a nil value is refused with a warning.
  void setObject(Object object, Key key) {
    if (utilities::detail::isNil(key)) {
      return utilities::detail::logIgnoredWrite(903000, "setObject:forKey:", "the key is nil");
    }
    if (utilities::detail::isNil(object)) {
      return utilities::detail::logIgnoredWrite(903001, "setObject:forKey:", "the object is nil");
    }
    write([key = std::move(key), object = std::move(object)](Content& c) {
      c.insert_or_assign(key, object);
    });
  }
  // A nil value removes the key.
  void setObjectForKeyedSubscript(std::optional<Object> object, Key key) {
    if (utilities::detail::isNil(key)) {
      return utilities::detail::logIgnoredWrite(903000,
                                                "setObject:forKeyedSubscript:", "the key is nil");
    }
    if (!object || utilities::detail::isNil(*object)) {
      write([key = std::move(key)](Content& c) { c.erase(key); });
    } else {
      write([key = std::move(key), object = std::move(*object)](Content& c) {
        c.insert_or_assign(key, object);
      });
    }
  }
  void removeObjectForKey(Key key) {
    if (utilities::detail::isNil(key)) {
      return utilities::detail::logIgnoredWrite(903000, "removeObjectForKey:", "the key is nil");
    }
    write([key = std::move(key)](Content& c) { c.erase(key); });
  }
  void removeAllObjects() {
    write([](Content& c) { c.clear(); });
  }

  size_t count() const {
    size_t n = 0;
    queue_->sync([&] { n = state_->objects.size(); });
    return n;
  }
  // A copy that later writes do not change.
  Content dictionary() const {
    Content copy;
    queue_->sync([&] { copy = state_->objects; });
    return copy;
  }
  std::string description() const {
    std::map<std::string, std::string> entries;
    queue_->sync([&] {
      for (const auto& [k, v] : state_->objects) {
        entries.emplace(utilities::detail::describe(k), utilities::detail::describe(v));
      }
    });
    return utilities::detail::describeEntries(entries);
  }

 private:
  struct State {
    Content objects;
  };
  void write(std::function<void(Content&)> change) {
    // The queued write holds the content, so it completes even if the dictionary goes away.
    queue_->async([state = state_, change = std::move(change)] { change(state->objects); });
  }

  std::shared_ptr<State> state_;
  platform::QueuePtr queue_;
};

using DVUMutableDictionary = DVUMutableDictionaryOf<>;
