/*
 * Puts a checking layer between callers and the platform's key-value store. Reads and writes first
 * test the key, and writes also test that the value is a property list, so refused calls log a
 * numbered warning and leave the store untouched. One lazily built instance, guarded by a mutex,
 * serves the standard defaults.
 */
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

// Pads to six digits, so 3 becomes "I-DVU000003".
std::string code(long n) { return platform::format("I-DVU%06ld", n); }

std::mutex gSharedLock;
std::unique_ptr<DVUUserDefaults> gShared;

}  // namespace

namespace utilities {

// Recurses through lists and map values, so one bad item at any depth rejects the whole value; an
// empty list or map passes.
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

// Destroys the shared instance, so references handed out earlier dangle; the next
// standardUserDefaults() call builds a new one.
void DVUUserDefaults::resetForTesting() {
  std::lock_guard lock(gSharedLock);
  gShared.reset();
}

DVUUserDefaults::DVUUserDefaults() : DVUUserDefaults(std::nullopt) {}

DVUUserDefaults::DVUUserDefaults(std::optional<std::string> suiteName) {
  if (suiteName && suiteName->empty()) suiteName.reset();
  // Without a defaults store in the environment, userDefaults_ stays null: reads then give null
  // and writes do nothing.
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
  // Must come before the property list check, which returns false for null and would turn a
  // removal into a refusal.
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
