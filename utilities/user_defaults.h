// A user-defaults store for one suite, or the application's standard defaults, that checks
// every key and value before it reaches the platform's store and reads numbers leniently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/defaults.h"
#include "platform/foundation/value.h"

class DVUUserDefaults {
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
  void removeObjectForKey(const platform::Value& key);

  // The value when it is a number or a string, else null.
  platform::Value numericObjectForKey(const platform::Value& key) const;
  long integerForKey(const platform::Value& key) const;
  float floatForKey(const platform::Value& key) const;
  double doubleForKey(const platform::Value& key) const;
  bool boolForKey(const platform::Value& key) const;
  // A string as it is, a number as its text, anything else nullopt.
  std::optional<std::string> stringForKey(const platform::Value& key) const;
  platform::Value arrayForKey(const platform::Value& key) const;
  platform::Value dictionaryForKey(const platform::Value& key) const;

  void setInteger(long value, const platform::Value& key);
  void setFloat(float value, const platform::Value& key);
  void setDouble(double value, const platform::Value& key);
  void setBool(bool value, const platform::Value& key);

 private:
  std::shared_ptr<platform::UserDefaults> userDefaults_;
};

namespace utilities {

// Whether a value can be stored in a binary property list: strings, numbers, dates, data,
// lists and maps with string keys, nested.
bool isPropertyList(const platform::Value& value);

}  // namespace utilities
