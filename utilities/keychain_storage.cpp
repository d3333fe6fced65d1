/*
 * Keeps objects in the keychain as archives and answers repeated reads from a least-recently-used
 * cache in memory. A call with good arguments starts on the serial cache queue and goes on to the
 * serial keychain queue when the keychain is needed; an object read there comes back to the cache
 * queue to be cached. A generation per key and one epoch per store, touched on the cache queue,
 * tell a late step whether its result is still current. The cache has its own mutex as well,
 * because a reset empties it from the caller's thread.
 */
#include "utilities/keychain_storage.h"

#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "utilities/keychain_utils.h"

// ---- cache

std::optional<platform::Value> DVUKeychainCache::objectForKey(const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // splice moves the node without copying it, so the iterator kept in entries_ stays valid while
  // the key becomes the most recent.
  order_.splice(order_.begin(), order_, it->second.second);
  return it->second.first;
}

void DVUKeychainCache::setObject(platform::Value object, const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.first = std::move(object);
    order_.splice(order_.begin(), order_, it->second.second);
    return;
  }
  // The list node has to exist first, because the map entry keeps an iterator to it.
  order_.push_front(key);
  entries_.emplace(key, std::make_pair(std::move(object), order_.begin()));
  // The new key is at the front, so the back is the one unused for longest. With a limit of 2 and
  // a, b stored in that order, adding c makes the size 3 and drops a.
  if (limit_ > 0 && entries_.size() > limit_) {
    // The map entry goes first: its key is read from the list node that pop_back destroys.
    entries_.erase(order_.back());
    order_.pop_back();
  }
}

void DVUKeychainCache::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.second);
  entries_.erase(it);
}

void DVUKeychainCache::removeAllObjects() {
  std::lock_guard lock(lock_);
  entries_.clear();
  order_.clear();
}

size_t DVUKeychainCache::count() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// ---- store

namespace {

platform::Error keyError() { return DVUKeychainError("Key must be a non-nil string."); }

// Whether a decoded value is an instance of the named class.
bool isOfClass(const platform::Value& value, const std::string& name) {
  // A map with $class is judged by that name alone, so an object naming another class does not
  // pass as an NSDictionary.
  if (value.isMap() && value.contains("$class")) return value["$class"].asString() == name;
  if (name == "NSString") return value.isString();
  if (name == "NSNumber") return value.isNumber();
  if (name == "NSData") return value.isBytes();
  if (name == "NSDate") return value.isDate();
  if (name == "NSArray") return value.isList();
  if (name == "NSDictionary") return value.isMap();
  return false;
}

}  // namespace

DVUKeychainStorage::DVUKeychainStorage(std::string service)
    : DVUKeychainStorage(std::move(service), std::make_shared<DVUKeychainCache>(5)) {}

DVUKeychainStorage::DVUKeychainStorage(std::string service, std::shared_ptr<DVUKeychainCache> cache)
    : keychainQueue_(
          platform::Env::current().queues->makeSerial("com.dvu.KeychainStorage.Keychain")),
      inMemoryCacheQueue_(
          platform::Env::current().queues->makeSerial("com.dvu.KeychainStorage.InMemoryCache")),
      service_(std::move(service)),
      shared_(std::make_shared<Shared>()) {
  // A null cache becomes one without a limit, so the blocks can use shared_->cache unchecked.
  shared_->cache = cache ? std::move(cache) : std::make_shared<DVUKeychainCache>();
}

void DVUKeychainStorage::setKeychainRef(std::optional<std::string> keychainRef) {
  std::lock_guard lock(refLock_);
  keychainRef_ = std::move(keychainRef);
}

std::optional<std::string> DVUKeychainStorage::keychainRef() const {
  std::lock_guard lock(refLock_);
  return keychainRef_;
}

platform::Value DVUKeychainStorage::keychainQueryWithKey(
    const std::string& key, const std::optional<std::string>& accessGroup) const {
  platform::Value query{{platform::kSecClass, platform::kSecClassGenericPassword},
                        {platform::kSecAttrService, service_},
                        {platform::kSecAttrAccount, key}};
  if (accessGroup) query.set(platform::kSecAttrAccessGroup, *accessGroup);
  query.set(platform::kSecUseDataProtectionKeychain, true);
  // The reference is copied under its lock when the query is built, so a later setKeychainRef does
  // not change calls already queued.
  if (auto ref = keychainRef()) {
    query.set(platform::kSecUseKeychain, *ref);
    query.set(platform::kSecMatchSearchList, platform::Value::list({*ref}));
  }
  return query;
}

platform::Result<platform::Value> DVUKeychainStorage::unarchivedObjectOfClass(
    const std::string& objectClass, const platform::Bytes& data) {
  std::vector<std::string> classes;
  if (!objectClass.empty()) classes.push_back(objectClass);
  return unarchivedObjectOfClasses(classes, data);
}

platform::Result<platform::Value> DVUKeychainStorage::unarchivedObjectOfClasses(
    const std::vector<std::string>& objectClasses, const platform::Bytes& data) {
  std::vector<std::string> allowed;
  for (const auto& name : objectClasses) {
    if (!name.empty()) allowed.push_back(name);
  }
  // Taken from the unfiltered list, unlike `allowed`: {"", "X"} lets X be decoded but sets no
  // expected class, and the check below is then skipped.
  const std::string objectClass = objectClasses.empty() ? std::string() : objectClasses.front();
  auto object = platform::archive::unarchive(data, allowed);
  if (!object.ok()) {
    return DVUKeychainError(platform::format("Failed to decode keychain item: %@: %@",
                                             "NSInvalidUnarchiveOperationException",
                                             object.error().localizedDescription()));
  }
  // The archive may hold an allowed class other than the expected one.
  if (!objectClass.empty() && !isOfClass(object.value(), objectClass)) {
    return DVUKeychainError(platform::format(
        "Failed to decode keychain item: %@: %@", "NSInvalidUnarchiveOperationException",
        platform::format("value is not of the expected class %@", objectClass)));
  }
  return object;
}

void DVUKeychainStorage::getObjectForKey(const platform::Value& key, const std::string& objectClass,
                                         const std::optional<std::string>& accessGroup,
                                         ObjectCompletion completionHandler) {
  getObjectForKey(key, std::vector<std::string>{objectClass}, accessGroup,
                  std::move(completionHandler));
}

void DVUKeychainStorage::getObjectForKey(const platform::Value& key,
                                         const std::vector<std::string>& objectClasses,
                                         const std::optional<std::string>& accessGroup,
                                         ObjectCompletion completionHandler) {
  if (!key.isString()) {
    // Refusals are posted too, so the completion does not run inside the caller's own stack frame.
    inMemoryCacheQueue_->async(
        [completionHandler] { completionHandler(std::nullopt, keyError()); });
    return;
  }
  std::string k = *key.stringIf();
  platform::Value query = keychainQueryWithKey(k, accessGroup);
  // The blocks capture these copies and not `this`, so they can still run after the store is
  // destroyed.
  auto shared = shared_;
  auto keychainQueue = keychainQueue_;
  auto cacheQueue = inMemoryCacheQueue_;
  cacheQueue->async([=] {
    if (auto cached = shared->cache->objectForKey(k)) {
      completionHandler(cached, std::nullopt);
      return;
    }
    // Both counters are noted before the keychain is read. If the generation is 1 here and a write
    // makes it 2 meanwhile, the comparison at the end fails: the caller still gets the object that
    // was read, but it is not cached.
    uint64_t generation = shared->generations[k];
    uint64_t epoch = shared->epoch;
    keychainQueue->async([=] {
      auto item = DVUKeychainUtils::getItemWithQuery(query);
      if (!item.ok()) return completionHandler(std::nullopt, item.error());
      // A missing item is an answer without an error. It is not cached, so the next read asks the
      // keychain again.
      if (!*item) return completionHandler(std::nullopt, std::nullopt);
      auto object = unarchivedObjectOfClasses(objectClasses, **item);
      if (!object.ok()) return completionHandler(std::nullopt, object.error());
      platform::Value value = std::move(object).value();
      cacheQueue->async([=] {
        // Only when no write, removal or reset of the key came in between.
        if (shared->generations[k] == generation && shared->epoch == epoch) {
          shared->cache->setObject(value, k);
        }
        completionHandler(value, std::nullopt);
      });
    });
  });
}

void DVUKeychainStorage::setObject(const std::optional<platform::Value>& object,
                                   const platform::Value& key,
                                   const std::optional<std::string>& accessGroup,
                                   ObjectCompletion completionHandler) {
  if (!key.isString()) {
    inMemoryCacheQueue_->async(
        [completionHandler] { completionHandler(std::nullopt, keyError()); });
    return;
  }
  if (!object) {
    inMemoryCacheQueue_->async([completionHandler] {
      completionHandler(std::nullopt, DVUKeychainError("Object must not be nil."));
    });
    return;
  }
  std::string k = *key.stringIf();
  platform::Value query = keychainQueryWithKey(k, accessGroup);
  platform::Value value = *object;
  auto shared = shared_;
  auto keychainQueue = keychainQueue_;
  auto cacheQueue = inMemoryCacheQueue_;
  cacheQueue->async([=] {
    // Readers see the new object at once, before the keychain has it.
    uint64_t generation = ++shared->generations[k];
    uint64_t epoch = shared->epoch;
    shared->cache->setObject(value, k);
    // Keychain work is posted from the cache queue and both queues are serial, so writes reach the
    // keychain in the order in which they changed the cache.
    keychainQueue->async([=] {
      auto forget = [=] {
        // A failed write must not leave its object answering reads; a newer write stays.
        cacheQueue->async([=] {
          // If write 1 fails after write 2 has raised the generation to 2, then 2 == 1 is false
          // and the object of write 2 stays.
          if (shared->generations[k] == generation && shared->epoch == epoch) {
            // A read that missed the cache while this write was pending noted the same generation;
            // the bump keeps it from caching its result.
            ++shared->generations[k];
            shared->cache->removeObjectForKey(k);
          }
        });
      };
      auto archived = platform::archive::archive(value);
      if (!archived.ok()) {
        // Posted before the completion runs, so a read started by the completion queues up behind
        // the removal and cannot be given the failed object.
        forget();
        return completionHandler(std::nullopt, archived.error());
      }
      auto status = DVUKeychainUtils::setItem(archived.value(), query);
      if (!status.ok()) {
        forget();
        return completionHandler(std::nullopt, status.error());
      }
      completionHandler(value, std::nullopt);
    });
  });
}

void DVUKeychainStorage::removeObjectForKey(const platform::Value& key,
                                            const std::optional<std::string>& accessGroup,
                                            ErrorCompletion completionHandler) {
  if (!key.isString()) {
    inMemoryCacheQueue_->async([completionHandler] { completionHandler(keyError()); });
    return;
  }
  std::string k = *key.stringIf();
  platform::Value query = keychainQueryWithKey(k, accessGroup);
  auto shared = shared_;
  auto keychainQueue = keychainQueue_;
  inMemoryCacheQueue_->async([=] {
    // The bump stops a read already under way from putting the object back. If the keychain then
    // refuses the removal, the cache entry stays gone and the next read fetches the item again.
    ++shared->generations[k];
    shared->cache->removeObjectForKey(k);
    keychainQueue->async([=] {
      auto status = DVUKeychainUtils::removeItemWithQuery(query);
      completionHandler(status.ok() ? std::nullopt
                                    : std::optional<platform::Error>(status.error()));
    });
  });
}

void DVUKeychainStorage::resetInMemoryCache() {
  shared_->cache->removeAllObjects();
  // Reads in flight must not refill it; the epoch is read and bumped on the cache queue.
  auto shared = shared_;
  inMemoryCacheQueue_->async([shared] { ++shared->epoch; });
}
