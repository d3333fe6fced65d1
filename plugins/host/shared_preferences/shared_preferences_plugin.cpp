#include "plugins/host/shared_preferences/shared_preferences_plugin.h"

#include <set>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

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

void LegacySharedPreferencesPlugin::remove(const std::string& key) {
  check(getUserDefaults(kStandard)->removeObjectForKey(key), key);
}

void LegacySharedPreferencesPlugin::setBool(const std::string& key, bool value) {
  check(getUserDefaults(kStandard)->setObject(Value(value), key), key);
}

void LegacySharedPreferencesPlugin::setDouble(const std::string& key, double value) {
  check(getUserDefaults(kStandard)->setObject(Value(value), key), key);
}

void LegacySharedPreferencesPlugin::setValue(const std::string& key, const Value& value) {
  check(getUserDefaults(kStandard)->setObject(value, key), key);
}

Map LegacySharedPreferencesPlugin::getAll(const std::string& prefix,
                                          const std::optional<List>& allowList) {
  Map out;
  for (auto& [key, value] : getAllPrefs(allowList, kStandard)) {
    const std::string* k = key.stringIf();
    if (k && k->starts_with(prefix)) out.emplace(key, value);
  }
  return out;
}

bool LegacySharedPreferencesPlugin::clear(const std::string& prefix,
                                          const std::optional<List>& allowList) {
  auto defaults = getUserDefaults(kStandard);
  for (const auto& [key, value] : getAll(prefix, allowList)) {
    check(defaults->removeObjectForKey(key.asString()), key.asString());
  }
  return true;
}

}  // namespace plugins::host::shared_preferences
