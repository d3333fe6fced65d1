// The engine's small key-value store over the platform's preferences for one suite, or for
// the application's own preferences. Writes go through at once; `synchronize` also keeps the
// suite's preferences file out of backups. A change the preferences cannot store (a folder
// that cannot be written) is kept in memory, for every object of that suite, and read back from
// there for the process's life, with one error line that says where saving failed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "utilities/typed_defaults.h"

namespace platform {
class PreferenceDomains;
}

class APMUserDefaults
    : public utilities::TypedDefaults<APMUserDefaults, std::string, utilities::StrictReading> {
 public:
  // The application's own preferences, made once per process; there is no suite file of its
  // own to exclude from backup.
  static std::shared_ptr<APMUserDefaults> sharedUserDefaults();
  static void resetForTesting();

  APMUserDefaults() : APMUserDefaults(std::nullopt) {}
  // No name or an empty one means the application's own preferences.
  explicit APMUserDefaults(std::optional<std::string> suiteName);

  const std::optional<std::string>& suiteName() const { return suiteName_; }
  // The domain every call uses: the suite, or the current application.
  const std::string& applicationIdentifier() const { return applicationIdentifier_; }

  // Null for an absent key or an empty one (logged).
  platform::Value objectForKey(const std::string& key) const;
  // Null removes; anything but a property-list value is refused with a warning.
  void setObject(const platform::Value& value, const std::string& key);
  // The typed readers and writers (removeObjectForKey, integerForKey, numberForKey...) come
  // from TypedDefaults, reading values strictly.

  // Removes every key of the domain.
  void clearAllData();
  // Makes the next read look at the file again, and excludes the suite's file from backup
  // once it exists. Changes kept in memory are tried again first.
  void synchronize();

  bool isPreferenceFileExcluded() const;
  void setIsPreferenceFileExcluded(bool excluded);

 private:
  std::shared_ptr<platform::PreferenceDomains> domains() const;
  // Keeps what could not be stored, or forgets it once stored; logs the first failure.
  void noteStored(const std::map<std::string, platform::Value>& changes,
                  const platform::Status& stored,
                  const std::shared_ptr<platform::PreferenceDomains>& store);
  // Stores the changes kept in memory; true when none is left.
  bool saveUnsaved(const std::shared_ptr<platform::PreferenceDomains>& store);

  std::optional<std::string> suiteName_;
  std::string applicationIdentifier_;
  mutable std::mutex mutex_;  // guards preferenceFileExcluded_
  bool preferenceFileExcluded_ = false;
};
