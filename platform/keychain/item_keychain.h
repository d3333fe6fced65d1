// The SecItem semantics shared by the file and memory keychains: query checks, matching,
// identity and results, over a small store of items that each keychain provides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"

namespace platform::keychain {

enum class AttributeKind { Text, Data, Integer };

struct AttributeInfo {
  const char* name;    // the kSec* key
  const char* column;  // the file keychain's column
  AttributeKind kind;
  bool genericPassword;  // belongs to generic passwords
  bool key;              // belongs to keys
  bool identifiesGenericPassword;
  bool identifiesKey;
};

const std::vector<AttributeInfo>& attributeTable();

struct Item {
  std::string itemClass;  // kSecClassGenericPassword or kSecClassKey
  Map attributes;         // normalised attribute values, kSecClass excluded
  Bytes data;
};

struct StoredItem {
  int64_t id = 0;
  Item item;
};

// Whether two items are the same item: same class and identifying attributes.
bool sameIdentity(const Item& a, const Item& b);
// The item as copyMatching answers it with attributes and data.
Value attributesAndDataOf(const Item& item);

// What a keychain keeps; every call happens inside transaction().
class ItemStore {
 public:
  virtual ~ItemStore() = default;
  // Runs `body` atomically; a non-zero status from `body` rolls back what it changed.
  virtual OSStatus transaction(const std::function<OSStatus()>& body) = 0;
  virtual OSStatus list(const std::string& itemClass, std::vector<StoredItem>* out) = 0;
  virtual OSStatus insert(const Item& item) = 0;
  virtual OSStatus replace(int64_t id, const Item& item) = 0;
  virtual OSStatus erase(int64_t id) = 0;
};

// The four SecItem calls over one store.
class ItemKeychain {
 public:
  explicit ItemKeychain(ItemStore& store) : store_(store) {}
  OSStatus copyMatching(const Value& query, Value* result);
  OSStatus add(const Value& attributes, Value* result);
  OSStatus update(const Value& query, const Value& changes);
  OSStatus remove(const Value& query);

 private:
  ItemStore& store_;
};

// A keychain over a store of its own, built from the store's arguments.
template <class Store>
class StoreKeychain : public Keychain {
 public:
  template <class... Args>
  explicit StoreKeychain(Args&&... args)
      : store_(std::forward<Args>(args)...), semantics_(store_) {}

  OSStatus copyMatching(const Value& query, Value* result) override {
    return semantics_.copyMatching(query, result);
  }
  OSStatus add(const Value& attributes, Value* result) override {
    return semantics_.add(attributes, result);
  }
  OSStatus update(const Value& query, const Value& changes) override {
    return semantics_.update(query, changes);
  }
  OSStatus remove(const Value& query) override { return semantics_.remove(query); }

  Store& store() { return store_; }

 private:
  Store store_;
  ItemKeychain semantics_;
};

}  // namespace platform::keychain
