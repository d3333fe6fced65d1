/*
 * Implements the two objects an SDK holds: a property describing it, and a client bound to that
 * property by name. The property's setters store values under its mutex, and proto() later gathers
 * them, a diversion key and the delegate's additions into one message. The client keeps no flag
 * values itself: it passes the property's name to the manager, which does the work. Manager and
 * delegates are held weakly, so each use first locks the pointer and has an answer ready for when
 * the object is gone.
 */
#include "measurement/experiments/client.h"

#include "measurement/base/monitor.h"
#include "measurement/experiments/manager.h"
#include "platform/foundation/format.h"

namespace {

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

// A function-local static is built on first use, so a provider can be set even while other globals
// are still being initialized.
std::mutex& providerMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the one provider shared by all properties; hold providerMutex() while
// reading or replacing it.
std::function<std::string()>& diversionKeyProvider() {
  static std::function<std::string()> provider;
  return provider;
}

}  // namespace

// --- APMESDKProperty

std::shared_ptr<APMESDKProperty> APMESDKProperty::initWithName(const std::string& name) {
  if (name.empty()) {
    logLine(1, 860000, "Cannot init SDK property with invalid name");
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<APMESDKProperty>(new APMESDKProperty(name));
}

void APMESDKProperty::setDiversionKeyProvider(std::function<std::string()> provider) {
  std::lock_guard lock(providerMutex());
  diversionKeyProvider() = std::move(provider);
}

int64_t APMESDKProperty::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
void APMESDKProperty::setVersion(int64_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}
// Returns a copy, because a reference would outlive the lock and could be read while setAppID
// replaces the string.
std::string APMESDKProperty::appID() const {
  std::lock_guard lock(mutex_);
  return appID_;
}
void APMESDKProperty::setAppID(std::string appID) {
  std::lock_guard lock(mutex_);
  appID_ = std::move(appID);
}
std::string APMESDKProperty::diversionKey() const {
  std::lock_guard lock(mutex_);
  return diversionKey_;
}
void APMESDKProperty::setDiversionKey(std::string diversionKey) {
  std::lock_guard lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}
std::map<std::string, std::string> APMESDKProperty::customProperties() const {
  std::lock_guard lock(mutex_);
  return customProperties_;
}
void APMESDKProperty::setCustomProperties(std::map<std::string, std::string> customProperties) {
  std::lock_guard lock(mutex_);
  customProperties_ = std::move(customProperties);
}
// The shared pointer returned keeps the delegate alive for the caller after the mutex is released;
// null means none was set or it has been destroyed.
std::shared_ptr<APMESDKPropertyProviderDelegate> APMESDKProperty::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}
void APMESDKProperty::setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Reads through the locking getters and never holds mutex_ itself. The mutex is not recursive, so
// holding it here would deadlock those getters, and also a delegate that reads the property it is
// handed.
std::shared_ptr<APMPBClientProperty> APMESDKProperty::proto() const {
  std::string key = diversionKey();
  if (key.empty()) {
    std::function<std::string()> provider;
    {
      std::lock_guard lock(providerMutex());
      // Copied under the lock but called outside it, so that a slow provider blocks nobody and one
      // that sets a new provider does not deadlock. Its key is not stored in the property; the
      // next call asks again.
      provider = diversionKeyProvider();
    }
    if (provider) key = provider();
  }
  if (key.empty()) {
    logLine(1, 860001, "Diversion key is empty");
    return nullptr;
  }
  auto message = APMPBClientProperty::initWithMessageInfo(nullptr);
  NANOSetString(message.get(), 0, name_);
  // Key "ab12c" and name "ads" give "ab12c-ads".
  NANOSetString(message.get(), 1, platform::format("%@-%@", key, name_));
  NANOSetInt64(message.get(), 2, version());
  NANOSetString(message.get(), 3, appID());
  auto custom = customProperties();
  if (auto d = delegate(); d && d->respondsToSelector("dynamicCustomPropertiesForSDKProperty:")) {
    // The delegate's value wins over a set property of the same key. The merge is into a local
    // copy, so customProperties_ stays as it was.
    for (auto& [k, v] : d->dynamicCustomPropertiesForSDKProperty(*this)) custom[k] = v;
  }
  // With no custom properties the field is left unset instead of being sent as an empty array.
  if (!custom.empty()) {
    std::vector<std::shared_ptr<APMPBCustomProperty>> items;
    for (const auto& [k, v] : custom) {
      auto item = APMPBCustomProperty::initWithMessageInfo(nullptr);
      NANOSetString(item.get(), 0, k);
      NANOSetString(item.get(), 1, v);
      items.push_back(std::move(item));
    }
    NANOSetArray(message.get(), 4, items);
  }
  return message;
}

// --- APMEClient

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(
    std::shared_ptr<APMESDKProperty> property, std::vector<std::shared_ptr<APMPBFlag>> defaultFlags,
    std::weak_ptr<APMEManager> manager) {
  // SDKName() dereferences the property without a check and relies on this refusal. The manager is
  // not tested here; the methods cope with its absence.
  if (!property) {
    logLine(0, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  return std::shared_ptr<APMEClient>(
      new APMEClient(std::move(property), std::move(defaultFlags), std::move(manager)));
}

platform::Value APMEClient::valueForFlag(const std::string& flagName) const {
  if (flagName.empty()) {
    logLine(0, 830002, "Cannot get value for empty flag name");
    return {};
  }
  auto manager = manager_.lock();
  return manager ? manager->flagValueForFlagName(flagName, SDKName()) : platform::Value();
}

platform::Value APMEClient::objectForKeyedSubscript(const std::string& flagName) const {
  return valueForFlag(flagName);
}

platform::Result<bool> APMEClient::activateLatestSnapshot() {
  auto manager = manager_.lock();
  // A manager that is gone gives false, the same answer as nothing pending, and not an error.
  if (!manager) return false;
  return manager->activateSnapshotOfSDK(SDKName());
}

bool APMEClient::hasStaleSnapshot() const {
  auto manager = manager_.lock();
  // Status 1 is the one counted as stale; other statuses, and a missing manager, give false.
  return manager && manager->activatedSnapshotStatusOfSDKName(SDKName()) == 1;
}

void APMEClient::resetToDefaults() {
  if (auto manager = manager_.lock()) manager->resetToDefaultsOfSDKName(SDKName());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// The client does not keep the delegate alive; whoever sets it must own it.
void APMEClient::setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}
