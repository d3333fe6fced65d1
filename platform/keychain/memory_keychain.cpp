/*
 * Keeps keychain items in process memory and lets a caller inject statuses per operation. Each
 * copyMatching, add, update or remove call goes through State::enter first, which counts it and
 * may supply a status to return at once; otherwise ItemKeychain handles it over the MemoryStore.
 * The store's mutex covers the items and State's covers the counts and injected statuses; enter
 * releases the latter before the store is used.
 */
#include <deque>
#include <map>
#include <mutex>

#include "platform/keychain/item_keychain.h"
#include "platform/keychain/keychain.h"

namespace platform {
namespace {

class MemoryStore : public keychain::ItemStore {
 public:
  // Holds mutex_ for the whole of body, so list, insert, replace and erase take no lock themselves
  // and rely on being called from inside it. Body must not call transaction or snapshot, which
  // lock the same non-recursive mutex.
  OSStatus transaction(const std::function<OSStatus()>& body) override {
    std::lock_guard lock(mutex_);
    auto saved = items_;
    // Ids roll back with the items: if nextId_ is 5 and body inserts two items before failing, 5
    // and 6 are handed out again.
    auto savedNext = nextId_;
    OSStatus status = body();
    if (status != errSecSuccess) {
      items_ = std::move(saved);
      nextId_ = savedNext;
    }
    return status;
  }
  // Appends copies in insertion order without clearing out; a class with no items still succeeds.
  OSStatus list(const std::string& itemClass, std::vector<keychain::StoredItem>* out) override {
    for (const auto& stored : items_) {
      if (stored.item.itemClass == itemClass) out->push_back(stored);
    }
    return errSecSuccess;
  }
  OSStatus insert(const keychain::Item& item) override {
    items_.push_back({nextId_++, item});
    return errSecSuccess;
  }
  // An unknown id changes nothing and still returns success, as in erase.
  OSStatus replace(int64_t id, const keychain::Item& item) override {
    for (auto& stored : items_) {
      if (stored.id == id) stored.item = item;
    }
    return errSecSuccess;
  }
  OSStatus erase(int64_t id) override {
    std::erase_if(items_, [&](const keychain::StoredItem& s) { return s.id == id; });
    return errSecSuccess;
  }
  List snapshot() {
    std::lock_guard lock(mutex_);
    List out;
    for (const auto& stored : items_) {
      // Works on a copy, so the class and data entries never reach the stored attributes.
      Map attributes = stored.item.attributes;
      attributes[Value(kSecClass)] = Value(stored.item.itemClass);
      attributes[Value(kSecValueData)] = Value(stored.item.data);
      out.emplace_back(std::move(attributes));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<keychain::StoredItem> items_;
  int64_t nextId_ = 1;
};

}  // namespace

struct MemoryKeychain::State {
  MemoryStore store;
  // Built from store, so it must stay declared after it.
  keychain::ItemKeychain semantics{store};
  mutable std::mutex mutex;  // guards what follows
  std::map<Operation, std::deque<OSStatus>> next;
  std::map<Operation, OSStatus> always;
  std::map<Operation, int> calls;

  // The injected status of this call, if any.
  std::optional<OSStatus> enter(Operation operation) {
    std::lock_guard lock(mutex);
    ++calls[operation];
    auto& queued = next[operation];
    if (!queued.empty()) {
      OSStatus status = queued.front();
      queued.pop_front();
      return status;
    }
    // Queued statuses come first: failNext with A and B plus failAlways with C yields A, B, then C
    // on every later call.
    if (auto it = always.find(operation); it != always.end()) return it->second;
    return std::nullopt;
  }
};

MemoryKeychain::MemoryKeychain() : state_(std::make_unique<State>()) {}
MemoryKeychain::~MemoryKeychain() = default;

OSStatus MemoryKeychain::copyMatching(const Value& query, Value* result) {
  // Tests for presence, not value: an injected errSecSuccess also returns here, leaving result and
  // the store untouched.
  if (auto injected = state_->enter(Operation::CopyMatching)) return *injected;
  return state_->semantics.copyMatching(query, result);
}

OSStatus MemoryKeychain::add(const Value& attributes, Value* result) {
  if (auto injected = state_->enter(Operation::Add)) return *injected;
  return state_->semantics.add(attributes, result);
}

OSStatus MemoryKeychain::update(const Value& query, const Value& changes) {
  if (auto injected = state_->enter(Operation::Update)) return *injected;
  return state_->semantics.update(query, changes);
}

OSStatus MemoryKeychain::remove(const Value& query) {
  if (auto injected = state_->enter(Operation::Delete)) return *injected;
  return state_->semantics.remove(query);
}

void MemoryKeychain::failNext(Operation operation, OSStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->next[operation].push_back(status);
}

void MemoryKeychain::failAlways(Operation operation, OSStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->always[operation] = status;
}

// Call counts survive this.
void MemoryKeychain::clearFailures() {
  std::lock_guard lock(state_->mutex);
  state_->next.clear();
  state_->always.clear();
}

int MemoryKeychain::calls(Operation operation) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->calls.find(operation);
  return it == state_->calls.end() ? 0 : it->second;
}

// Bypasses enter, so it is neither counted nor affected by injected statuses.
List MemoryKeychain::items() const { return state_->store.snapshot(); }

std::shared_ptr<MemoryKeychain> makeMemoryKeychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace platform
