// Objects kept in the keychain as generic-password items of one service, one item per key,
// each holding the object as a keyed archive, with a small in-memory cache in front.
// Completions run on the store's private queues, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// The in-memory cache: key to decoded object, keeping at most `countLimit` entries and
// dropping the least recently used first.
class DVUKeychainCache {
 public:
  explicit DVUKeychainCache(size_t countLimit = 0) : limit_(countLimit) {}
  std::optional<platform::Value> objectForKey(const std::string& key);
  void setObject(platform::Value object, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  size_t count() const;

 private:
  mutable std::mutex lock_;
  size_t limit_;                  // 0: no limit
  std::list<std::string> order_;  // most recent first
  std::map<std::string, std::pair<platform::Value, std::list<std::string>::iterator>> entries_;
};

class DVUKeychainStorage {
 public:
  // nullopt object: nothing stored. Error set: the call failed.
  using ObjectCompletion =
      std::function<void(std::optional<platform::Value>, std::optional<platform::Error>)>;
  using ErrorCompletion = std::function<void(std::optional<platform::Error>)>;

  // A cache of five entries.
  explicit DVUKeychainStorage(std::string service);
  DVUKeychainStorage(std::string service, std::shared_ptr<DVUKeychainCache> cache);

  // The key must be a string (an empty one passes). `objectClass` is the archived class the
  // object must have; empty accepts the plain property-list types only.
  void getObjectForKey(const platform::Value& key, const std::string& objectClass,
                       const std::optional<std::string>& accessGroup,
                       ObjectCompletion completionHandler);
  // The same for an object that holds objects of further archived classes: the first class is
  // the one the object must have, the others may appear inside it.
  void getObjectForKey(const platform::Value& key, const std::vector<std::string>& objectClasses,
                       const std::optional<std::string>& accessGroup,
                       ObjectCompletion completionHandler);
  // The object is archived and written; completion(the object) on success.
  void setObject(const std::optional<platform::Value>& object, const platform::Value& key,
                 const std::optional<std::string>& accessGroup, ObjectCompletion completionHandler);
  // A missing item counts as removed.
  void removeObjectForKey(const platform::Value& key, const std::optional<std::string>& accessGroup,
                          ErrorCompletion completionHandler);
  // Empties the cache at once, on the caller's thread.
  void resetInMemoryCache();

  // Secure keyed unarchiving of `data` into `objectClass`.
  static platform::Result<platform::Value> unarchivedObjectOfClass(const std::string& objectClass,
                                                                   const platform::Bytes& data);
  static platform::Result<platform::Value> unarchivedObjectOfClasses(
      const std::vector<std::string>& objectClasses, const platform::Bytes& data);

  // Limits queries to the named keychain.
  void setKeychainRef(std::optional<std::string> keychainRef);
  std::optional<std::string> keychainRef() const;
  const std::string& service() const { return service_; }
  platform::Value keychainQueryWithKey(const std::string& key,
                                       const std::optional<std::string>& accessGroup) const;

 private:
  // Shared with the blocks on the queues, so work in flight outlives the store.
  struct Shared {
    std::shared_ptr<DVUKeychainCache> cache;
    // Touched on the cache queue only: bumped by every write, removal and reset of a key, so
    // a read that started before one never caches what it read.
    std::map<std::string, uint64_t> generations;
    uint64_t epoch = 0;
  };

  platform::QueuePtr keychainQueue_;
  platform::QueuePtr inMemoryCacheQueue_;
  std::string service_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex refLock_;
  std::optional<std::string> keychainRef_;
};
