#include "utilities/user_defaults.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/env/env.h"
#include "utilities/logger.h"

namespace {

constexpr const char* kCategory = "[DavaziUtilities/UserDefaults]";

bool validKey(const platform::Value& key) { return key.isString() && !key.stringIf()->empty(); }

std::string code(long n) { return platform::format("I-DVU%06ld", n); }

// Reads a string the way the platform's string-to-number conversions do: leading blanks,
// then as much of a number as there is; no number at all reads as 0.
double leadingDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

long leadingInteger(const std::string& s) {
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  return static_cast<long>(v);
}

bool leadingBool(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::mutex gSharedLock;
std::unique_ptr<DVUUserDefaults> gShared;

}  // namespace

namespace utilities {

bool isPropertyList(const platform::Value& value) {
  switch (value.type()) {
    case platform::Value::Type::Bool:
    case platform::Value::Type::Int:
    case platform::Value::Type::Double:
    case platform::Value::Type::String:
    case platform::Value::Type::Bytes:
    case platform::Value::Type::Date:
      return true;
    case platform::Value::Type::List:
      for (const auto& item : *value.listIf()) {
        if (!isPropertyList(item)) return false;
      }
      return true;
    case platform::Value::Type::Map:
      for (const auto& [k, v] : *value.mapIf()) {
        if (!k.isString() || !isPropertyList(v)) return false;
      }
      return true;
    default:  // null and the typed numeric lists
      return false;
  }
}

}  // namespace utilities

DVUUserDefaults& DVUUserDefaults::standardUserDefaults() {
  std::lock_guard lock(gSharedLock);
  if (!gShared) gShared = std::make_unique<DVUUserDefaults>();
  return *gShared;
}

void DVUUserDefaults::resetForTesting() {
  std::lock_guard lock(gSharedLock);
  gShared.reset();
}

DVUUserDefaults::DVUUserDefaults() : DVUUserDefaults(std::nullopt) {}

DVUUserDefaults::DVUUserDefaults(std::optional<std::string> suiteName) {
  if (suiteName && suiteName->empty()) suiteName.reset();
  auto domains = platform::Env::current().defaults;
  if (domains) userDefaults_ = platform::UserDefaults::make(domains, suiteName);
}

platform::Value DVUUserDefaults::objectForKey(const platform::Value& key) const {
  if (!validKey(key)) {
    DVUOSLogWarning(kDVULogSubsystem, "<DavaziUtilities>", false, code(1),
                    "Cannot get object for invalid user default key.");
    return {};
  }
  if (!userDefaults_) return {};
  return userDefaults_->objectForKey(*key.stringIf());
}

void DVUUserDefaults::setObject(const platform::Value& value, const platform::Value& key) {
  if (!validKey(key)) {
    DVUOSLogWarning(kDVULogSubsystem, kCategory, false, code(2),
                    "Cannot set object for invalid user default key.");
    return;
  }
  if (!userDefaults_) return;
  if (value.isNull()) {
    (void)userDefaults_->removeObjectForKey(*key.stringIf());
    return;
  }
  if (!utilities::isPropertyList(value)) {
    DVUOSLogWarning(kDVULogSubsystem, kCategory, false, code(3),
                    "Cannot set invalid object to user defaults. Must be a string, number, array, "
                    "dictionary, date, or data. Value: %@",
                    value);
    return;
  }
  (void)userDefaults_->setObject(value, *key.stringIf());
}

void DVUUserDefaults::removeObjectForKey(const platform::Value& key) { setObject({}, key); }

platform::Value DVUUserDefaults::numericObjectForKey(const platform::Value& key) const {
  platform::Value v = objectForKey(key);
  return v.isNumber() || v.isString() ? v : platform::Value();
}

long DVUUserDefaults::integerForKey(const platform::Value& key) const {
  platform::Value v = numericObjectForKey(key);
  if (v.isString()) return leadingInteger(*v.stringIf());
  return static_cast<long>(v.asInt());
}

float DVUUserDefaults::floatForKey(const platform::Value& key) const {
  return static_cast<float>(doubleForKey(key));
}

double DVUUserDefaults::doubleForKey(const platform::Value& key) const {
  platform::Value v = numericObjectForKey(key);
  if (v.isString()) return leadingDouble(*v.stringIf());
  return v.asDouble();
}

bool DVUUserDefaults::boolForKey(const platform::Value& key) const {
  platform::Value v = numericObjectForKey(key);
  if (v.isString()) return leadingBool(*v.stringIf());
  return v.asBool();
}

std::optional<std::string> DVUUserDefaults::stringForKey(const platform::Value& key) const {
  platform::Value v = objectForKey(key);
  if (v.isString()) return *v.stringIf();
  if (v.isBool()) return std::string(*v.boolIf() ? "1" : "0");
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

platform::Value DVUUserDefaults::arrayForKey(const platform::Value& key) const {
  platform::Value v = objectForKey(key);
  return v.isList() ? v : platform::Value();
}

platform::Value DVUUserDefaults::dictionaryForKey(const platform::Value& key) const {
  platform::Value v = objectForKey(key);
  return v.isMap() ? v : platform::Value();
}

void DVUUserDefaults::setInteger(long value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}
void DVUUserDefaults::setFloat(float value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}
void DVUUserDefaults::setDouble(double value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}
void DVUUserDefaults::setBool(bool value, const platform::Value& key) {
  setObject(platform::Value(value), key);
}
