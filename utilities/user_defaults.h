// A user-defaults store for one suite, or the application's standard defaults, that checks
// every key and value before it reaches the platform's store and reads numbers leniently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/defaults.h"
#include "platform/foundation/value.h"
#include "utilities/typed_defaults.h"

class DVUUserDefaults : public utilities::TypedDefaults<DVUUserDefaults, platform::Value,
                                                        utilities::LenientReading, long> {
 public:
  // The shared instance over the standard defaults, created on first use.
  static DVUUserDefaults& standardUserDefaults();
  static void resetForTesting();

  // The standard defaults.
  DVUUserDefaults();
  // A non-empty name opens that suite; an empty or missing one the standard defaults. A suite
  // the platform refuses leaves an object that stores nothing and reads nil.
  explicit DVUUserDefaults(std::optional<std::string> suiteName);

  std::shared_ptr<platform::UserDefaults> userDefaults() const { return userDefaults_; }

  // Keys must be strings of at least one character; others are refused with a warning.
  platform::Value objectForKey(const platform::Value& key) const;
  // Null removes the key; a value that is not a property list is refused with a warning.
  void setObject(const platform::Value& value, const platform::Value& key);
  // The typed readers and writers (removeObjectForKey, numericObjectForKey, integerForKey...)
  // come from TypedDefaults, reading numbers leniently.

 private:
  std::shared_ptr<platform::UserDefaults> userDefaults_;
};

namespace utilities {

// Whether a value can be stored in a binary property list: strings, numbers, dates, data,
// lists and maps with string keys, nested.
bool isPropertyList(const platform::Value& value);

}  // namespace utilities
