// The typed readers and writers that every key-value store of the system offers over its own
// objectForKey and setObject, written once. A store derives from TypedDefaults with itself,
// its key type and how it reads stored values: strictly (a value reads as a type only when it
// is stored as one) or leniently (strings read as numbers the way the platform's string
// conversions read them, and numbers as their text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace utilities {

// Numbers as their own kind; anything else reads as 0, false or nothing.
struct StrictReading {
  static constexpr bool kLenient = false;
  static int64_t integer(const platform::Value& value) { return value.asInt(); }
  static double number(const platform::Value& value) { return value.asDouble(); }
  static bool boolean(const platform::Value& value) { return value.asBool(); }
  static std::optional<std::string> string(const platform::Value& value);
};

// Numbers and strings alike: a string reads as much of a number as it starts with.
struct LenientReading {
  static constexpr bool kLenient = true;
  // The value when it is a number or a string, else null.
  static platform::Value numeric(const platform::Value& value) {
    return value.isNumber() || value.isString() ? value : platform::Value();
  }
  static int64_t integer(const platform::Value& value);
  static double number(const platform::Value& value);
  static bool boolean(const platform::Value& value);
  // A string as it is, a number as its text, a boolean as "1" or "0".
  static std::optional<std::string> string(const platform::Value& value);
};

template <class Store, class Key, class Reading, class Integer = int64_t>
class TypedDefaults {
 public:
  Integer integerForKey(const Key& key) const {
    return static_cast<Integer>(Reading::integer(stored(key)));
  }
  float floatForKey(const Key& key) const {
    return static_cast<float>(Reading::number(stored(key)));
  }
  double doubleForKey(const Key& key) const { return Reading::number(stored(key)); }
  bool boolForKey(const Key& key) const { return Reading::boolean(stored(key)); }
  std::optional<std::string> stringForKey(const Key& key) const {
    return Reading::string(stored(key));
  }
  // The stored object when it is a number, else null.
  platform::Value numberForKey(const Key& key) const requires(!Reading::kLenient) {
    platform::Value value = stored(key);
    return value.isNumber() ? value : platform::Value();
  }
  // The stored object when it is a number or a string, else null.
  platform::Value numericObjectForKey(const Key& key) const requires(Reading::kLenient) {
    return Reading::numeric(stored(key));
  }
  // The stored object when it has that kind, else null.
  platform::Value arrayForKey(const Key& key) const {
    platform::Value value = stored(key);
    return value.isList() ? value : platform::Value();
  }
  platform::Value dictionaryForKey(const Key& key) const {
    platform::Value value = stored(key);
    return value.isMap() ? value : platform::Value();
  }

  void setInteger(Integer value, const Key& key) { store(platform::Value(value), key); }
  void setFloat(float value, const Key& key) { store(platform::Value(value), key); }
  void setDouble(double value, const Key& key) { store(platform::Value(value), key); }
  void setBool(bool value, const Key& key) { store(platform::Value(value), key); }
  void removeObjectForKey(const Key& key) { store(platform::Value(), key); }

 private:
  platform::Value stored(const Key& key) const {
    return static_cast<const Store&>(*this).objectForKey(key);
  }
  void store(const platform::Value& value, const Key& key) {
    static_cast<Store&>(*this).setObject(value, key);
  }
};

}  // namespace utilities
