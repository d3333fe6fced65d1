// The consent entry of the engine's static entry: takes consent dictionaries from callers,
// checks and ranks them, hands them to the consent state and keeps them across launches in
// the preferences suite "APMAnalyticsSuiteName".
//
// These are what APMAnalytics's consent class methods (setConsent:forKey:, setConsent:,
// persistConsentSettings:source:, loadPersistedConsentSettings, consentSettingsTCF,
// consentSettings3P, consentSettings1P, consentSettings1PStart, clearConsent,
// removeStartUpConsentSettings...) forward to. They run on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/value.h"

class APMUserDefaults;

// What the intake needs of the engine, which sits above this folder. Without one installed
// (no engine yet) diagnostics signals are not counted, and no "_dcu" event or
// "allow_personalized_ads" property is sent; the consent itself is still applied and kept.
class APMConsentEntryDelegate {
 public:
  virtual ~APMConsentEntryDelegate() = default;
  // Counts one diagnostics signal ("invalid_consent_type", "invalid_consent_status") while
  // an engine exists.
  virtual void incrementDiagnosticsSignal(const std::string& signal,
                                          const std::string& metadata) = 0;
  // Whether the measurement configuration holds at least one consent default.
  virtual bool hasConsentDefaults() = 0;
  virtual void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                          const platform::Value& parameters) = 0;
  virtual void setUserPropertyString(const std::string& value, const std::string& name) = 0;
};

class APMAnalyticsConsent {
 public:
  static constexpr const char* kSuiteName = "APMAnalyticsSuiteName";
  static constexpr const char* kConsentSourceKey = "consent_source";
  static constexpr const char* kConsentSettingsTCFKey = "consent_settings_tcf";
  static constexpr const char* kConsentSettings3PKey = "consent_settings_3p";
  static constexpr const char* kConsentSettings1PKey = "consent_settings";
  static constexpr const char* kConsentSettingsOnStartKey = "consent_settings_on_start";
  static constexpr const char* kDeferredConsentResetKey = "deferred_consent_reset";

  APMAnalyticsConsent() = delete;

  // The persisted consent storage, made once per process.
  static std::shared_ptr<APMUserDefaults> userDefaults();
  // The engine installs itself here once it exists; null removes it.
  static void setDelegate(std::shared_ptr<APMConsentEntryDelegate> delegate);

  // The consent intake: a dictionary of type name to "granted" or "denied".
  static void setConsent(const platform::Value& consent, const std::string& key);
  static void setConsent(const platform::Value& consent);

  static void persistConsentSettings(const platform::Value& settings, int64_t source);
  // 100 when nothing is stored.
  static int64_t persistedConsentSource();
  static void loadPersistedConsentSettings();

  // The stored dictionaries, null when absent.
  static platform::Value consentSettingsTCF();
  static platform::Value consentSettings3P();
  static platform::Value consentSettings1P();
  static platform::Value consentSettings1PStart();
  static platform::Value deferredResetOnDeniedConsent();

  static void removeStartUpConsentSettings();
  static void removeDeferredResetOnDeniedConsent();
  // Forgets every persisted consent key and empties the consent state.
  static void clearConsent();

  // The source a consent call with this key carries.
  static int64_t consentSourceForKey(const std::string& key);

  static void resetForTesting();
};
