/*
 * Takes consent dictionaries, keeps the entries with a known type and an exact status, and merges
 * them into the state held by APMConsentSettingsUtil if their source ranks high enough. Each
 * accepted call writes the whole merged state and its source number to the preferences suite. A
 * new process starts with an empty state, so the first intake call reloads what was stored before
 * ranking the new settings. The engine is reached through an optional delegate. One mutex guards
 * the two shared pointers below, not the consent state or a whole intake call.
 */
#include "measurement/consent/analytics_consent.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/base/user_defaults.h"
#include "measurement/consent/consent_settings_util.h"

using platform::Value;

namespace {

// Not recursive: delegate() and userDefaults() both take it, so neither may be called while it is
// held.
std::mutex gMutex;
std::shared_ptr<APMUserDefaults> gUserDefaults;
std::shared_ptr<APMConsentEntryDelegate> gDelegate;

// The comma expression registers the reset during static initialization and gives the constant its
// value.
const bool resetRegistered =
    (APMAddResetForTesting([] { APMAnalyticsConsent::resetForTesting(); }), true);

// Returns a copy made under the lock, so calls on the engine run unlocked and the object outlives
// a concurrent setDelegate(nullptr).
std::shared_ptr<APMConsentEntryDelegate> delegate() {
  std::lock_guard lock(gMutex);
  return gDelegate;
}

Value storedDictionary(const char* key) {
  return APMAnalyticsConsent::userDefaults()->dictionaryForKey(key);
}

// A key that is not text counts as unknown.
bool isKnownType(const Value& key) {
  const auto* name = key.stringIf();
  if (!name) return false;
  for (const auto& type : APMAllConsentTypes()) {
    if (*name == type) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<APMUserDefaults> APMAnalyticsConsent::userDefaults() {
  std::lock_guard lock(gMutex);
  if (!gUserDefaults) gUserDefaults = std::make_shared<APMUserDefaults>(std::string(kSuiteName));
  return gUserDefaults;
}

void APMAnalyticsConsent::setDelegate(std::shared_ptr<APMConsentEntryDelegate> delegate) {
  std::lock_guard lock(gMutex);
  gDelegate = std::move(delegate);
}

// An unrecognised key counts as first party. The plist and 1PStart sources never come from here.
int64_t APMAnalyticsConsent::consentSourceForKey(const std::string& key) {
  if (key == kConsentSettingsTCFKey) return kAPMConsentSourceTCF;
  if (key == kConsentSettings3PKey) return kAPMConsentSource3P;
  return kAPMConsentSource1P;
}

void APMAnalyticsConsent::setConsent(const Value& consent) {
  setConsent(consent, kConsentSettings1PKey);
}

void APMAnalyticsConsent::setConsent(const Value& consent, const std::string& key) {
  // No source yet means nothing was loaded or set in this process. Without the reload, a first
  // call would neither be ranked against the stored choice nor merged with it.
  if (APMConsentSettingsUtil::consentSource() == kAPMConsentSourceNone) {
    loadPersistedConsentSettings();
  }
  auto engine = delegate();
  auto monitor = APMMonitor::shared();
  if (engine) {
    if (const auto* entries = consent.mapIf()) {
      for (const auto& [name, value] : *entries) {
        // This pass only counts unknown types; consentSettingsFromDictionary below is what drops
        // them.
        if (!isKnownType(name)) engine->incrementDiagnosticsSignal("invalid_consent_type", "");
      }
    }
  }

  // The result is a map even when consent is not a dictionary, so mapIf() can be dereferenced in
  // the loop.
  Value settings = APMConsentSettingsUtil::consentSettingsFromDictionary(consent);
  Value accepted = Value::map();
  for (const auto& [type, value] : *settings.mapIf()) {
    // Exact spelling at intake, although the state compares without regard to case.
    const auto* text = value.stringIf();
    if (text && (*text == kAPMConsentStatusGranted || *text == kAPMConsentStatusDenied)) {
      accepted.set(type, value);
      continue;
    }
    monitor->logWithLevel(
        3, 25042,
        "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting", value);
    if (engine) engine->incrementDiagnosticsSignal("invalid_consent_status", "");
  }
  // Checked before the rank, so a call with nothing usable reports 25041 and never 25043.
  if (accepted.empty()) {
    monitor->logWithLevel(3, 25041, "Discarding empty consent settings");
    return;
  }

  int64_t source = consentSourceForKey(key);
  // Equal ranks pass: 3P after TCF is accepted, while 1P after 3P stops here with state and
  // storage untouched.
  if (!APMConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    monitor->logWithLevel(3, 25043, "Ignoring lower priority consent settings");
    return;
  }

  // Must be read before updateSettings, which may overwrite the value the change is measured
  // against.
  bool adUserDataWasDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  APMConsentSettingsUtil::updateSettings(accepted, source);
  // Stores the merged state, not just the accepted entries, so types set by earlier calls are kept
  // too.
  persistConsentSettings(APMConsentSettingsUtil::consentSettings(), source);

  if (key == kConsentSettings3PKey) {
    monitor->logWithLevel(8, 25055, APMConsentSettingsUtil::description());
  }
  if (engine && engine->hasConsentDefaults() &&
      APMConsentSettingsUtil::didAdUserDataConsentChange(adUserDataWasDenied)) {
    engine->logInternalEventWithOrigin("auto", "_dcu", Value{{"_r", int64_t{1}}});
  }
  // Only a call that itself names ad personalization sends the property; the value comes from the
  // updated state.
  if (engine && accepted.contains(Value(kAPMConsentTypeAdPersonalization))) {
    Value personalization = APMConsentSettingsUtil::adPersonalization();
    if (!personalization.isNull()) {
      engine->setUserPropertyString(personalization.asBool() ? "YES" : "NO",
                                    "allow_personalized_ads");
    }
  }
}

void APMAnalyticsConsent::persistConsentSettings(const Value& settings, int64_t source) {
  auto store = userDefaults();
  // TCF has to be tested first, because its 5 would also pass the second test. Sources 10 and 20
  // share the 3P key, 30 and 40 the first-party key.
  const char* key = source == kAPMConsentSourceTCF     ? kConsentSettingsTCFKey
                    : source <= kAPMConsentSourcePlist ? kConsentSettings3PKey
                                                       : kConsentSettings1PKey;
  store->setObject(settings, key);
  store->setInteger(source, kConsentSourceKey);
}

int64_t APMAnalyticsConsent::persistedConsentSource() {
  Value stored = userDefaults()->numberForKey(kConsentSourceKey);
  return stored.isNull() ? kAPMConsentSourceNone : stored.asInt(kAPMConsentSourceNone);
}

void APMAnalyticsConsent::loadPersistedConsentSettings() {
  int64_t persisted = persistedConsentSource();
  if (persisted == kAPMConsentSourceNone) return;
  // A number no writer stores (a damaged file) could outrank every later choice for good:
  // the settings found then take the rank of the key they are stored under.
  const bool written = persisted == kAPMConsentSourceTCF || persisted == kAPMConsentSource3P ||
                       persisted == kAPMConsentSourcePlist || persisted == kAPMConsentSource1P ||
                       persisted == kAPMConsentSource1PStart;
  static constexpr std::pair<const char*, int64_t> kOrder[] = {
      {kConsentSettingsTCFKey, kAPMConsentSourceTCF},
      {kConsentSettings3PKey, kAPMConsentSourcePlist},
      {kConsentSettings1PKey, kAPMConsentSource1PStart},
  };
  // The first dictionary found wins and the others are not merged in. The cap is the weakest rank
  // its key may carry: 30 stored with 3P settings becomes min(30, 20) = 20, and an unwritten 1
  // with first-party settings becomes 40.
  for (const auto& [key, cap] : kOrder) {
    Value settings = storedDictionary(key);
    if (settings.isNull()) continue;
    APMConsentSettingsUtil::setConsentSettings(settings);
    APMConsentSettingsUtil::setConsentSource(written ? std::min(persisted, cap) : cap);
    return;
  }
  // With no dictionary stored, a valid source still restores its rank; any other number leaves the
  // state without a source.
  if (written) APMConsentSettingsUtil::setConsentSource(persisted);
}

Value APMAnalyticsConsent::consentSettingsTCF() { return storedDictionary(kConsentSettingsTCFKey); }
Value APMAnalyticsConsent::consentSettings3P() { return storedDictionary(kConsentSettings3PKey); }
Value APMAnalyticsConsent::consentSettings1P() { return storedDictionary(kConsentSettings1PKey); }
Value APMAnalyticsConsent::consentSettings1PStart() {
  return storedDictionary(kConsentSettingsOnStartKey);
}
Value APMAnalyticsConsent::deferredResetOnDeniedConsent() {
  return userDefaults()->objectForKey(kDeferredConsentResetKey);
}

void APMAnalyticsConsent::removeStartUpConsentSettings() {
  userDefaults()->removeObjectForKey(kConsentSettingsOnStartKey);
}

void APMAnalyticsConsent::removeDeferredResetOnDeniedConsent() {
  userDefaults()->removeObjectForKey(kDeferredConsentResetKey);
}

void APMAnalyticsConsent::clearConsent() {
  auto store = userDefaults();
  for (const char* key :
       {kConsentSourceKey, kConsentSettings3PKey, kConsentSettings1PKey, kConsentSettingsOnStartKey,
        kDeferredConsentResetKey, kConsentSettingsTCFKey}) {
    store->removeObjectForKey(key);
  }
  // The state must go too, or the next accepted call would merge with the old settings and store
  // them again.
  APMConsentSettingsUtil::clearAllSettings();
}

// Drops only the two pointers. The consent state and the stored values stay, so a simulated
// restart has to reset the state separately.
void APMAnalyticsConsent::resetForTesting() {
  std::lock_guard lock(gMutex);
  gUserDefaults.reset();
  gDelegate.reset();
}
