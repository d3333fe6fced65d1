/*
 * Turns SecItem-style dictionaries into checked requests and runs them against an ItemStore. Each
 * public call first has parse() reject bad input, so the store is not touched by a malformed
 * request. It then lists the items of one class inside a single store transaction and filters them
 * in memory with matches(). Uniqueness is enforced here by sameItem(), before anything is inserted
 * or replaced. attributeTable() drives both the parsing and the identity rules, so the calls agree
 * on which attribute belongs to which class.
 */
#include "platform/keychain/item_keychain.h"

#include <algorithm>

namespace platform::keychain {
namespace {

// An update has two entries because its two dictionaries obey different rules: the query must name
// a class, while the change set must not.
enum class Call { CopyMatching, Add, UpdateQuery, UpdateChanges, Delete };

struct Parsed {
  std::string itemClass;
  Map attributes;
  // Empty optional means no data was given, which differs from empty data: an update leaves the
  // stored bytes alone in the first case and clears them in the second.
  std::optional<Bytes> data;
  bool returnData = false;
  bool returnAttributes = false;
  bool limitAll = false;
};

const AttributeInfo* findAttribute(const std::string& name) {
  for (const auto& info : attributeTable()) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return value == a; });
}

// The attribute's value in its one stored form, or nullopt when the type is wrong.
std::optional<Value> normalise(const AttributeInfo& info, const Value& value) {
  switch (info.kind) {
    case AttributeKind::Text:
      if (!value.isString()) return std::nullopt;
      break;
    case AttributeKind::Data:
      // A string and a byte value with the same content end up alike: "ab" is kept as the bytes 61
      // 62, so an item added with one form can be found with the other.
      if (const auto* s = value.stringIf()) return Value(Bytes(s->begin(), s->end()));
      if (!value.isBytes()) return std::nullopt;
      break;
    case AttributeKind::Integer:
      if (!value.isInt()) return std::nullopt;
      break;
  }
  const std::string name = info.name;
  // Dereferencing stringIf() here and in the next two checks relies on the table listing these
  // attributes as Text, since the switch has already turned away non-strings for that kind.
  if (name == kSecAttrAccessible &&
      !oneOf(*value.stringIf(), {kSecAttrAccessibleWhenUnlocked, kSecAttrAccessibleAfterFirstUnlock,
                                 kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                 kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
                                 kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly})) {
    return std::nullopt;
  }
  if (name == kSecAttrKeyType &&
      !oneOf(*value.stringIf(), {kSecAttrKeyTypeRSA, kSecAttrKeyTypeECSECPrimeRandom})) {
    return std::nullopt;
  }
  if (name == kSecAttrKeyClass &&
      !oneOf(*value.stringIf(),
             {kSecAttrKeyClassPublic, kSecAttrKeyClassPrivate, kSecAttrKeyClassSymmetric})) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> flag(const Value& value) {
  if (!value.isBool() && !value.isInt()) return std::nullopt;
  return value.asBool();
}

// Fills `out` key by key and stops at the first key that breaks a rule, so after a failure `out`
// may be half filled and must be discarded. Success is zero, which lets callers write `if (status
// = parse(...)) return status`.
OSStatus parse(const Value& dictionary, Call call, Parsed* out) {
  const Map* map = dictionary.mapIf();
  if (!map) return errSecParam;
  if (call != Call::UpdateChanges) {
    const std::string* itemClass =
        (*map).count(Value(kSecClass)) ? map->at(Value(kSecClass)).stringIf() : nullptr;
    if (!itemClass || !oneOf(*itemClass, {kSecClassGenericPassword, kSecClassKey})) {
      return errSecParam;
    }
    out->itemClass = *itemClass;
  } else if (map->empty()) {
    return errSecParam;
  }
  const bool genericPassword = out->itemClass == kSecClassGenericPassword;
  for (const auto& [keyValue, value] : *map) {
    const std::string* key = keyValue.stringIf();
    if (!key) return errSecParam;
    if (*key == kSecClass) {
      // Refusing the class in a change set keeps an update from moving an item to another class.
      if (call == Call::UpdateChanges) return errSecParam;
      continue;
    }
    if (const AttributeInfo* info = findAttribute(*key)) {
      // In a change set the item class comes from the query, so both kinds pass here
      // and are checked against the matched items' class.
      if (call != Call::UpdateChanges && !(genericPassword ? info->genericPassword : info->key)) {
        return errSecParam;
      }
      auto normalised = normalise(*info, value);
      if (!normalised) return errSecParam;
      out->attributes[keyValue] = *normalised;
      continue;
    }
    if (*key == kSecValueData) {
      // Data can be written but not searched for: in a search, an update query or a delete it is
      // an error, not a filter.
      if (call != Call::Add && call != Call::UpdateChanges) return errSecParam;
      if (const auto* s = value.stringIf()) {
        out->data = Bytes(s->begin(), s->end());
      } else if (const auto* b = value.bytesIf()) {
        out->data = *b;
      } else {
        return errSecParam;
      }
      continue;
    }
    if (*key == kSecReturnData || *key == kSecReturnAttributes) {
      // Update and delete have no result to fill, so the return keys are refused there.
      if (call != Call::CopyMatching && call != Call::Add) return errSecParam;
      auto on = flag(value);
      if (!on) return errSecParam;
      (*key == kSecReturnData ? out->returnData : out->returnAttributes) = *on;
      continue;
    }
    if (*key == kSecMatchLimit) {
      if (call != Call::CopyMatching) return errSecParam;
      const std::string* limit = value.stringIf();
      if (!limit || !oneOf(*limit, {kSecMatchLimitOne, kSecMatchLimitAll})) return errSecParam;
      out->limitAll = *limit == kSecMatchLimitAll;
      continue;
    }
    if (*key == kSecUseDataProtectionKeychain) {
      // The value must still be a bool or an integer, although it is then dropped. The two keys in
      // the next check are skipped with no look at their values.
      if (call == Call::UpdateChanges || !flag(value)) return errSecParam;
      continue;
    }
    if (*key == kSecUseKeychain || *key == kSecMatchSearchList) {
      if (call == Call::UpdateChanges) return errSecParam;
      continue;
    }
    return errSecParam;
  }
  return errSecSuccess;
}

// An attribute the item lacks counts as a mismatch, while attributes the query leaves out are not
// compared. A query without attributes therefore matches every item passed in, so a remove() with
// only the class deletes the whole class.
bool matches(const Item& item, const Parsed& query) {
  for (const auto& [key, value] : query.attributes) {
    auto it = item.attributes.find(key);
    if (it == item.attributes.end() || !it->second.identical(value)) return false;
  }
  return true;
}

bool sameItem(const Item& a, const Item& b) {
  if (a.itemClass != b.itemClass) return false;
  const bool genericPassword = a.itemClass == kSecClassGenericPassword;
  for (const auto& info : attributeTable()) {
    if (!(genericPassword ? info.identifiesGenericPassword : info.identifiesKey)) continue;
    const Value name(info.name);
    auto ia = a.attributes.find(name);
    auto ib = b.attributes.find(name);
    const bool hasA = ia != a.attributes.end();
    const bool hasB = ib != b.attributes.end();
    // Absent on both sides counts as equal, absent on one side as different. Two passwords with
    // the same service and account are distinct items when only one has an access group.
    if (hasA != hasB) return false;
    if (hasA && !ia->second.identical(ib->second)) return false;
  }
  return true;
}

Value attributesOf(const Item& item) {
  Map out = item.attributes;
  // Item keeps its class outside the attribute map, so it is put back for the caller.
  out[Value(kSecClass)] = Value(item.itemClass);
  return Value(std::move(out));
}

// Both flags give the attribute map with the data inside it, data alone gives the bare bytes, and
// neither gives a default Value.
Value resultOf(const Item& item, const Parsed& query) {
  if (query.returnAttributes) {
    Value out = attributesOf(item);
    if (query.returnData) out.set(Value(kSecValueData), Value(item.data));
    return out;
  }
  if (query.returnData) return Value(item.data);
  return Value();
}

}  // namespace

bool sameIdentity(const Item& a, const Item& b) { return sameItem(a, b); }

Value attributesAndDataOf(const Item& item) {
  Value out = attributesOf(item);
  out.set(Value(kSecValueData), Value(item.data));
  return out;
}

const std::vector<AttributeInfo>& attributeTable() {
  using enum AttributeKind;
  // Built once and never changed, so the pointers findAttribute() returns into it stay valid. The
  // identity columns decide what counts as a duplicate; changing one changes which stored items
  // clash.
  static const std::vector<AttributeInfo> table = {
      // name, column, kind, generic password, key, identifies generic password, identifies key
      {kSecAttrService, "service", Text, true, false, true, false},
      {kSecAttrAccount, "account", Text, true, false, true, false},
      {kSecAttrGeneric, "generic", Data, true, false, false, false},
      {kSecAttrAccessGroup, "access_group", Text, true, true, true, true},
      {kSecAttrAccessible, "accessible", Text, true, true, false, false},
      {kSecAttrLabel, "label", Text, true, true, false, false},
      {kSecAttrApplicationTag, "application_tag", Data, false, true, false, true},
      {kSecAttrApplicationLabel, "application_label", Data, false, true, false, true},
      {kSecAttrKeyType, "key_type", Text, false, true, false, true},
      {kSecAttrKeyClass, "key_class", Text, false, true, false, true},
      {kSecAttrKeySizeInBits, "key_size", Integer, false, true, false, true},
  };
  return table;
}

OSStatus ItemKeychain::copyMatching(const Value& query, Value* result) {
  Parsed parsed;
  if (OSStatus status = parse(query, Call::CopyMatching, &parsed)) return status;
  // Collected outside the lambda and handed over only once the transaction has succeeded, so
  // `*result` keeps its old value on any failure.
  Value found;
  OSStatus status = store_.transaction([&]() -> OSStatus {
    std::vector<StoredItem> items;
    if (OSStatus s = store_.list(parsed.itemClass, &items)) return s;
    List all;
    for (const auto& stored : items) {
      if (!matches(stored.item, parsed)) continue;
      if (!parsed.limitAll) {
        // Without kSecMatchLimitAll the first match in the store's list order wins and is returned
        // by itself, not in a list.
        found = resultOf(stored.item, parsed);
        return errSecSuccess;
      }
      all.push_back(resultOf(stored.item, parsed));
    }
    if (all.empty()) return errSecItemNotFound;
    found = Value(std::move(all));
    return errSecSuccess;
  });
  if (status == errSecSuccess && result) *result = std::move(found);
  return status;
}

OSStatus ItemKeychain::add(const Value& attributes, Value* result) {
  Parsed parsed;
  if (OSStatus status = parse(attributes, Call::Add, &parsed)) return status;
  Item item{parsed.itemClass, parsed.attributes, parsed.data.value_or(Bytes{})};
  // try_emplace keeps a value the caller gave. Filling in the default before the insert means the
  // stored item and the returned attributes both carry it.
  item.attributes.try_emplace(Value(kSecAttrAccessible), Value(kSecAttrAccessibleWhenUnlocked));
  OSStatus status = store_.transaction([&]() -> OSStatus {
    std::vector<StoredItem> items;
    if (OSStatus s = store_.list(item.itemClass, &items)) return s;
    for (const auto& stored : items) {
      // Only identifying attributes count, so an item differing just in label, accessibility or
      // data is still a duplicate.
      if (sameItem(stored.item, item)) return errSecDuplicateItem;
    }
    return store_.insert(item);
  });
  if (status == errSecSuccess && result) *result = resultOf(item, parsed);
  return status;
}

OSStatus ItemKeychain::update(const Value& query, const Value& changes) {
  Parsed parsed;
  if (OSStatus status = parse(query, Call::UpdateQuery, &parsed)) return status;
  Parsed change;
  change.itemClass = parsed.itemClass;
  if (OSStatus status = parse(changes, Call::UpdateChanges, &change)) return status;
  const bool genericPassword = parsed.itemClass == kSecClassGenericPassword;
  for (const auto& [key, value] : change.attributes) {
    // Not null: parse() puts only keys found in the table into `attributes`.
    const AttributeInfo* info = findAttribute(*key.stringIf());
    if (!(genericPassword ? info->genericPassword : info->key)) return errSecParam;
  }
  return store_.transaction([&]() -> OSStatus {
    std::vector<StoredItem> items;
    if (OSStatus s = store_.list(parsed.itemClass, &items)) return s;
    std::vector<size_t> changed;
    // Changes are made to the listed copies first; nothing reaches the store until every clash
    // check has passed.
    for (size_t i = 0; i < items.size(); ++i) {
      if (!matches(items[i].item, parsed)) continue;
      Item& item = items[i].item;
      for (const auto& [key, value] : change.attributes) item.attributes[key] = value;
      if (change.data) item.data = *change.data;
      changed.push_back(i);
    }
    if (changed.empty()) return errSecItemNotFound;
    // A change of identifying attributes must not make two items the same.
    for (size_t i : changed) {
      for (size_t j = 0; j < items.size(); ++j) {
        // Comparing after all copies are changed also catches clashes among the updated items.
        // With accounts "a" and "b" under one service, setting account "c" on both makes items 0
        // and 1 the same, and the update ends with errSecDuplicateItem before any replace.
        if (j != i && sameItem(items[i].item, items[j].item)) return errSecDuplicateItem;
      }
    }
    for (size_t i : changed) {
      // A failure partway must be returned, as the non-zero status is what makes the transaction
      // undo the earlier replacements.
      if (OSStatus s = store_.replace(items[i].id, items[i].item)) return s;
    }
    return errSecSuccess;
  });
}

OSStatus ItemKeychain::remove(const Value& query) {
  Parsed parsed;
  if (OSStatus status = parse(query, Call::Delete, &parsed)) return status;
  return store_.transaction([&]() -> OSStatus {
    std::vector<StoredItem> items;
    if (OSStatus s = store_.list(parsed.itemClass, &items)) return s;
    bool any = false;
    for (const auto& stored : items) {
      if (!matches(stored.item, parsed)) continue;
      // Returning the error rolls back the erasures already done, so a delete removes all its
      // matches or none.
      if (OSStatus s = store_.erase(stored.id)) return s;
      any = true;
    }
    return any ? errSecSuccess : errSecItemNotFound;
  });
}

}  // namespace platform::keychain
