#include "measurement/base/user_defaults.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "measurement/base/file_locations.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "utilities/logger.h"
#include "utilities/user_defaults.h"

using platform::Value;

namespace {

constexpr const char* kLogSubsystem = "com.davazi.rozororu.analytics";
constexpr const char* kLogCategory = "<DezAzizeduruvi>";

std::string messageCode(long code) { return platform::format("I-ACS%06ld", code); }

std::mutex gSharedMutex;
std::shared_ptr<APMUserDefaults> gShared;

}  // namespace

std::shared_ptr<APMUserDefaults> APMUserDefaults::sharedUserDefaults() {
  std::lock_guard lock(gSharedMutex);
  if (!gShared) {
    gShared = std::make_shared<APMUserDefaults>();
    gShared->setIsPreferenceFileExcluded(true);
  }
  return gShared;
}

void APMUserDefaults::resetForTesting() {
  std::lock_guard lock(gSharedMutex);
  gShared.reset();
}

APMUserDefaults::APMUserDefaults(std::optional<std::string> suiteName)
    : suiteName_(std::move(suiteName)),
      applicationIdentifier_(suiteName_ && !suiteName_->empty()
                                 ? *suiteName_
                                 : std::string(platform::PreferenceDomains::kCurrentApplication)) {}

std::shared_ptr<platform::PreferenceDomains> APMUserDefaults::domains() const {
  return platform::Env::current().defaults;
}

Value APMUserDefaults::objectForKey(const std::string& key) const {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41001),
                    "Cannot get object for invalid user default key.");
    return Value();
  }
  auto store = domains();
  return store ? store->copyAppValue(key, applicationIdentifier_) : Value();
}

void APMUserDefaults::setObject(const Value& value, const std::string& key) {
  if (key.empty()) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41002),
                    "Cannot set object for invalid user default key.");
    return;
  }
  auto store = domains();
  if (!store) return;
  if (value.isNull()) {
    (void)store->remove(applicationIdentifier_, key);
    return;
  }
  if (!utilities::isPropertyList(value)) {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41003),
                    "Cannot set invalid object to user defaults. Must be a string or number or "
                    "an array. Value %@",
                    value);
    return;
  }
  (void)store->set(applicationIdentifier_, key, value);
}

void APMUserDefaults::clearAllData() {
  auto store = domains();
  if (!store) return;
  std::vector<std::string> keys = store->keys(applicationIdentifier_);
  if (keys.empty()) return;
  (void)store->setMultiple(applicationIdentifier_, {}, keys);
}

void APMUserDefaults::synchronize() {
  auto store = domains();
  if (store && !store->synchronize(applicationIdentifier_).ok()) {
    DVUOSLogError(kLogSubsystem, kLogCategory, false, messageCode(41004),
                  "Cannot synchronize user defaults to disk");
  }
  std::string path = APMFilePathForPreferencesName(suiteName_.value_or(std::string()));
  std::lock_guard lock(mutex_);
  if (preferenceFileExcluded_ || path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  platform::Status excluded = APMExcludeFilePathFromBackup(path);
  if (excluded.ok()) {
    preferenceFileExcluded_ = true;
  } else {
    DVUOSLogWarning(kLogSubsystem, kLogCategory, false, messageCode(41000),
                    "Failed to exclude preferences file from backup. Error code %@",
                    Value(excluded.error().code));
  }
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard lock(mutex_);
  return preferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  std::lock_guard lock(mutex_);
  preferenceFileExcluded_ = excluded;
}
