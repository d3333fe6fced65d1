// The process-wide consent state: the current consent per type with the source that set it,
// the configuration's defaults, delegations and regional defaults, and one diagnostic code per
// type. Everything else reads consent only through here.
//
// The state lives on the serial queue "APMConsentSettingsUtilQueue": reads run synchronously
// on it and hand out copies, writes are queued, so a read issued after a write from the same
// thread sees it. A read made from work already running on the queue runs in place instead
// of waiting on itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"

inline constexpr const char* kAPMConsentTypeAdStorage = "ad_storage";
inline constexpr const char* kAPMConsentTypeAnalyticsStorage = "analytics_storage";
inline constexpr const char* kAPMConsentTypeAdUserData = "ad_user_data";
inline constexpr const char* kAPMConsentTypeAdPersonalization = "ad_personalization";
inline constexpr const char* kAPMConsentStatusGranted = "granted";
inline constexpr const char* kAPMConsentStatusDenied = "denied";
inline constexpr const char* kAPMConsentStatusEUConsentPolicy = "eu_consent_policy";

// Who set the current consent; a lower number wins, and 5 and 10 rank equal.
inline constexpr int64_t kAPMConsentSourceTCF = 5;
inline constexpr int64_t kAPMConsentSource3P = 10;
inline constexpr int64_t kAPMConsentSourcePlist = 20;
inline constexpr int64_t kAPMConsentSource1P = 30;
inline constexpr int64_t kAPMConsentSource1PStart = 40;
inline constexpr int64_t kAPMConsentSourceNone = 100;

// Type numbers 1 to 4 of the configuration; "" for any other.
std::string APMConsentTypeStringFromEnum(int64_t type);
// 1 "granted", 2 "denied"; "" for any other.
std::string APMConsentStatusStringFromEnum(int64_t status);
// The four type names in their fixed order.
const std::vector<std::string>& APMAllConsentTypes();
// True only for a string whose lower-case form is the status.
bool APMIsConsentSettingEqualToValue(const platform::Value& value, std::string_view status);
// The value asks for the regional default, for a type that has one.
bool APMShouldApplyRegionalConsent(std::string_view type, const platform::Value& value);
// The stored regional default of the type, else "denied".
std::string APMRegionalConsentStatusForType(const std::string& type);
// An Info.plist value as a status, or null for no entry.
platform::Value APMConsentStatusFromPlistValue(std::string_view type, const platform::Value& value);
// The setting of the type for log lines.
std::string APMConsentStatusDescription(const std::string& type);
// "0" denied, "1" granted, "-" anything else.
std::string APMConsentBitV1(const platform::Value& value);
// The diagnostic code that a source leaves on the types it sets.
int64_t APMConsentDiagnosticCodeForSource(int64_t source);

class APMConsentSettingsUtil {
 public:
  APMConsentSettingsUtil() = delete;

  static platform::QueuePtr serialQueue();

  // Copies of the dictionaries (type name to status, or to another type for delegations);
  // null when unset.
  static platform::Value consentSettings();
  static platform::Value defaultSettings();
  static platform::Value delegatedSettings();
  static platform::Value regionalDefaults();

  static int64_t consentSource();
  // Stores the source, then gives every set type that source's diagnostic code.
  static void setConsentSource(int64_t source);
  static int64_t version();
  // Only 1 and 2 are taken.
  static void setVersion(int64_t version);

  // Replaces the settings; null also sets the source to none.
  static void setConsentSettings(const platform::Value& settings);
  static void setDefaultSettings(const platform::Value& settings);
  static void setDelegatedSettings(const platform::Value& settings);
  static void setRegionalDefaults(const platform::Value& settings);
  // Merges the entries over the settings; source and codes stay.
  static void updateSettings(const platform::Value& settings);
  // Merges, sets the source and gives the merged types its code.
  static void updateSettings(const platform::Value& settings, int64_t consentSource);

  // The settings alone decide these two.
  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();
  // The effective status: setting, regional default, delegation, then the default.
  static bool isAdUserDataDenied();
  // The effective "ad_personalization" as a bool, or null when there is none.
  static platform::Value adPersonalization();
  static bool didAdUserDataConsentChange(bool previousDenied);

  static bool isConsentSourceEqualPriority(int64_t source);
  // Whether settings of `source` may replace the current ones.
  static bool isConsentSourceHigherPriority(int64_t source);

  // Only the entries of the four types, values unchecked; runs on the caller's thread.
  static platform::Value consentSettingsFromDictionary(const platform::Value& dictionary);
  // The main bundle's Info.plist defaults; runs on the caller's thread.
  static platform::Value consentSettingsFromPlist();

  // "G1" with the ad and analytics storage bits.
  static std::string consentSignals();
  // "1" with one diagnostic digit per type.
  static std::string consentDiagnostics();
  static std::string description();

  static void setDiagnosticSource(int64_t code, const std::string& type);
  static void unsetAdPersonalization();
  static void clearAllSettings();

  // Drops the state and the queue; the next use starts empty on the current Env's queues.
  static void resetForTesting();
};
