#include "plugins/host/shared_preferences/shared_preferences_plugin.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/log/log.h"

namespace plugins::host::shared_preferences {

using platform::List;
using platform::Map;
using platform::Value;
using platform::flutter::FlutterError;
using platform::flutter::FlutterPluginRegistrar;

bool isTypeCompatible(const Value& value) {
  if (value.isBool() || value.isInt() || value.isDouble() || value.isString()) return true;
  if (const List* list = value.listIf()) {
    for (const auto& item : *list) {
      if (!isTypeCompatible(item)) return false;
    }
    return true;
  }
  return false;
}

namespace {

const SharedPreferencesPigeonOptions kStandard{};

// A store that refuses a change must not look like success to the Dart side.
void check(const platform::Status& status, const std::string& key) {
  if (status.ok()) return;
  throw FlutterError::errorWithCode(
      "Invalid Value",
      "The value for key '" + key + "' cannot be changed: " + status.error().description,
      Value(""));
}

std::set<Value> setOf(const List& list) { return std::set<Value>(list.begin(), list.end()); }

// Changes of the legacy API that the standard defaults could not save, kept for the process as
// the platform's own cache keeps them: key to value, null for a removal.
struct Unsaved {
  std::mutex mutex;
  std::weak_ptr<const platform::PreferenceDomains> owner;  // a new store starts with none
  std::map<std::string, Value> changes;
  bool reported = false;
};

Unsaved& unsaved() {
  static auto* instance = new Unsaved;
  return *instance;
}

// Call with the mutex held: the changes kept for `store`.
std::map<std::string, Value>& changesOf(Unsaved& kept,
                                        const std::shared_ptr<platform::PreferenceDomains>& store) {
  if (kept.owner.lock() != store) {
    kept.owner = store;
    kept.changes.clear();
    kept.reported = false;
  }
  return kept.changes;
}

// Stores a legacy change (null removes) and answers no error for a store that cannot save
// it: the change is kept in memory, and the first such failure is logged once with where.
void storeLegacy(const std::string& key, const Value& value) {
  auto defaults = getUserDefaults(kStandard);
  const platform::Status stored =
      value.isNull() ? defaults->removeObjectForKey(key) : defaults->setObject(value, key);
  // A value no preference can hold is the caller's error, saved or not.
  if (!stored.ok() && stored.error().code == platform::PreferenceDomains::kInvalidValue) {
    check(stored, key);
  }
  auto store = platform::Env::current().defaults;
  Unsaved& kept = unsaved();
  std::string where;
  {
    std::lock_guard lock(kept.mutex);
    auto& changes = changesOf(kept, store);
    if (stored.ok()) {
      changes.erase(key);
      return;
    }
    changes[key] = value;
    if (kept.reported) return;
    kept.reported = true;
    where = store ? store->domainPath(store->bundleIdentifier()).parent_path().string() : "";
  }
  platform::log::Logger("shared_preferences", "SharedPreferencesPlugin")
      .write(platform::log::Type::Error,
             "Cannot save preferences in " + (where.empty() ? std::string("memory") : where) +
                 ": " + stored.error().localizedDescription() +
                 ". Changes are kept in memory until the application quits");
}

}  // namespace

std::shared_ptr<platform::UserDefaults> getUserDefaults(
    const SharedPreferencesPigeonOptions& options) {
  auto defaults =
      platform::UserDefaults::make(platform::Env::current().defaults, options.suiteName);
  if (!defaults) {
    throw FlutterError::errorWithCode(
        "Argument Error",
        "The provided Suite Name '" + options.suiteName.value_or("") + "' does not exist",
        Value(""));
  }
  return defaults;
}

Map getAllPrefs(const std::optional<List>& allowList,
                const SharedPreferencesPigeonOptions& options) {
  std::string domain;
  // An empty suite name stands for the standard defaults, as the platform reads it.
  if (options.suiteName && !options.suiteName->empty()) {
    domain = *options.suiteName;
  } else if (auto bundle = platform::Env::current().bundle) {
    domain = bundle->bundleIdentifier();
  }
  if (domain.empty()) return {};
  auto defaults = getUserDefaults(options);
  // Only the domain's own stored values: never launch arguments, global or registered ones.
  Map stored = defaults->persistentDomainForName(domain);
  std::optional<std::set<Value>> allowed;
  if (allowList) allowed = setOf(*allowList);
  Map out;
  for (const auto& [key, value] : stored) {
    if (allowed && !allowed->count(key)) continue;
    if (isTypeCompatible(value)) out.emplace(key, value);
  }
  return out;
}

// ---- the current API

void SharedPreferencesPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  UserDefaultsApiSetup::setUp(registrar->messenger(), std::make_shared<SharedPreferencesPlugin>());
  LegacyUserDefaultsApiSetup::setUp(registrar->messenger(),
                                    std::make_shared<LegacySharedPreferencesPlugin>());
}

void SharedPreferencesPlugin::set(const std::string& key, const Value& value,
                                  const SharedPreferencesPigeonOptions& options) {
  check(getUserDefaults(options)->setObject(value, key), key);
}

void SharedPreferencesPlugin::clear(const std::optional<List>& allowList,
                                    const SharedPreferencesPigeonOptions& options) {
  auto defaults = getUserDefaults(options);
  if (allowList) {
    for (const auto& key : *allowList) {
      if (const std::string* k = key.stringIf()) check(defaults->removeObjectForKey(*k), *k);
    }
    return;
  }
  for (const auto& [key, value] : defaults->dictionaryRepresentation()) {
    if (const std::string* k = key.stringIf()) check(defaults->removeObjectForKey(*k), *k);
  }
}

Map SharedPreferencesPlugin::getAll(const std::optional<List>& allowList,
                                    const SharedPreferencesPigeonOptions& options) {
  return getAllPrefs(allowList, options);
}

Value SharedPreferencesPlugin::getValue(const std::string& key,
                                        const SharedPreferencesPigeonOptions& options) {
  Value value = getUserDefaults(options)->objectForKey(key);
  return isTypeCompatible(value) ? value : Value();
}

List SharedPreferencesPlugin::getKeys(const std::optional<List>& allowList,
                                      const SharedPreferencesPigeonOptions& options) {
  List keys;
  for (const auto& [key, value] : getAllPrefs(allowList, options)) keys.push_back(key);
  return keys;
}

// ---- the legacy API

void LegacySharedPreferencesPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  LegacyUserDefaultsApiSetup::setUp(registrar->messenger(),
                                    std::make_shared<LegacySharedPreferencesPlugin>());
}

void LegacySharedPreferencesPlugin::remove(const std::string& key) { storeLegacy(key, Value()); }

void LegacySharedPreferencesPlugin::setBool(const std::string& key, bool value) {
  storeLegacy(key, Value(value));
}

void LegacySharedPreferencesPlugin::setDouble(const std::string& key, double value) {
  storeLegacy(key, Value(value));
}

void LegacySharedPreferencesPlugin::setValue(const std::string& key, const Value& value) {
  storeLegacy(key, value);
}

Map LegacySharedPreferencesPlugin::getAll(const std::string& prefix,
                                          const std::optional<List>& allowList) {
  Map all = getAllPrefs(allowList, kStandard);
  {
    // What could not be saved is answered as if it had been.
    Unsaved& kept = unsaved();
    std::lock_guard lock(kept.mutex);
    std::optional<std::set<Value>> allowed;
    if (allowList) allowed = setOf(*allowList);
    for (const auto& [key, value] : changesOf(kept, platform::Env::current().defaults)) {
      if (allowed && !allowed->count(Value(key))) continue;
      all.erase(Value(key));
      if (!value.isNull() && isTypeCompatible(value)) all.emplace(Value(key), value);
    }
  }
  Map out;
  for (auto& [key, value] : all) {
    const std::string* k = key.stringIf();
    if (k && k->starts_with(prefix)) out.emplace(key, value);
  }
  return out;
}

bool LegacySharedPreferencesPlugin::clear(const std::string& prefix,
                                          const std::optional<List>& allowList) {
  for (const auto& [key, value] : getAll(prefix, allowList)) storeLegacy(key.asString(), Value());
  return true;
}

}  // namespace plugins::host::shared_preferences
