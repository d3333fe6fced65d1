// The Dart side's key-value preferences, kept in the platform's user defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/defaults.h"
#include "platform/flutter/engine.h"
#include "plugins/host/shared_preferences/messages.h"

namespace plugins::host::shared_preferences {

// Booleans, numbers, strings, and lists of those (nested, or empty).
bool isTypeCompatible(const platform::Value& value);

class SharedPreferencesPlugin : public UserDefaultsApi {
 public:
  // Sets up both APIs: this one and the legacy one.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  void set(const std::string& key, const platform::Value& value,
           const SharedPreferencesPigeonOptions& options) override;
  void clear(const std::optional<platform::List>& allowList,
             const SharedPreferencesPigeonOptions& options) override;
  platform::Map getAll(const std::optional<platform::List>& allowList,
                       const SharedPreferencesPigeonOptions& options) override;
  platform::Value getValue(const std::string& key,
                           const SharedPreferencesPigeonOptions& options) override;
  platform::List getKeys(const std::optional<platform::List>& allowList,
                         const SharedPreferencesPigeonOptions& options) override;
};

class LegacySharedPreferencesPlugin : public LegacyUserDefaultsApi {
 public:
  // Sets up only the legacy API.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  void remove(const std::string& key) override;
  void setBool(const std::string& key, bool value) override;
  void setDouble(const std::string& key, double value) override;
  void setValue(const std::string& key, const platform::Value& value) override;
  platform::Map getAll(const std::string& prefix,
                       const std::optional<platform::List>& allowList) override;
  bool clear(const std::string& prefix, const std::optional<platform::List>& allowList) override;
};

// The defaults of the suite, or the standard ones; throws the "Argument Error" FlutterError
// when the platform refuses the suite name.
std::shared_ptr<platform::UserDefaults> getUserDefaults(
    const SharedPreferencesPigeonOptions& options);
// The suite's (or the application's) own stored values that pass the allow list and are
// type-compatible.
platform::Map getAllPrefs(const std::optional<platform::List>& allowList,
                          const SharedPreferencesPigeonOptions& options);

}  // namespace plugins::host::shared_preferences
