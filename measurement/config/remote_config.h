// The measurement engine's settings: every limit, interval and switch, read through typed
// getters that never fail. Values arrive as text in the configuration message's settings;
// a missing, unreadable or out-of-range value reads as the setting's default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/config/remote_config_hooks.h"
#include "platform/foundation/value.h"

// Answers typed settings by looking in two layers held in memory, experiment flags and a cache of
// configured values, and falling back to the constants declared here. A received or stored
// configuration message is parsed into the cache, and the message with what is derived from it is
// kept in a separate load state that serves the addresses, consent maps and per-event answers.
// Setting accessors go through one templated reader that picks a table row, tries the row's flag
// if it has one, then the cache within the row's bounds. Loading, updating and resetting belong to
// the worker queue, while getters may run on any thread, so one mutex guards both layers.
class APMPBEventConfig;
class APMPBMeasurementConfig;
// An incomplete type is enough here, because the class holds the state only through a shared_ptr
// and shared_ptr fixes its deleter when the object is created. Code that includes this header
// therefore does not depend on the layout of the state.
struct APMRemoteConfigLoadState;

// Defaults and inclusive bounds. Intervals are seconds; configured interval texts are
// milliseconds.
inline constexpr bool APMConfigSSTUploadEnabled = true;
// Twelve hours, adjustable from one hour to seven days. A value outside the bounds is not pulled
// to the nearest one: 604801 seconds reads as 43200, not as 604800. The same holds for the other
// bounded settings below.
inline constexpr double kAPMConfigUploadingBackoffInterval = 43200;
inline constexpr double kAPMConfigUploadingBackoffIntervalMax = 604800;
inline constexpr double kAPMConfigUploadingBackoffIntervalMin = 3600;
// The lower bound is 0 and bounds are inclusive, so a configured "0" is a real limit of zero and
// does not fall back to 100. A configured "501" does.
inline constexpr int32_t kAPMConfigMaxAudienceCount = 100;
inline constexpr int32_t kAPMConfigMaxAudienceCountMax = 500;
inline constexpr int32_t kAPMConfigMaxAudienceCountMin = 0;
inline constexpr int32_t kAPMConfigMaxFiltersPerAudience = 10;
inline constexpr int32_t kAPMConfigMaxFiltersPerAudienceMax = 100;
inline constexpr int32_t kAPMConfigMaxFiltersPerAudienceMin = 0;
inline constexpr int32_t kAPMConfigMaxFilterResultCount = 200;
inline constexpr int32_t kAPMConfigMaxFilterResultCountMax = 2000;
inline constexpr int32_t kAPMConfigMaxFilterResultCountMin = 0;
inline constexpr int32_t kAPMConfigMaxParametersPerFilter = 25;
inline constexpr int32_t kAPMConfigMaxParametersPerFilterMax = 250;
inline constexpr int32_t kAPMConfigMaxParametersPerFilterMin = 0;
inline constexpr double kAPMConfigDatabaseDeleteStaleBundlesInterval = 86400;
inline constexpr double kAPMConfigDatabaseDeleteStaleBundlesIntervalMax = 604800;
inline constexpr double kAPMConfigDatabaseDeleteStaleBundlesIntervalMin = 3600;
// 28 days, between 7 and 91. The default written as configured text is 2419200000 milliseconds,
// which is already above the 32-bit maximum of 2147483647, so the text must not be narrowed to 32
// bits before it is turned into seconds.
inline constexpr double kAPMConfigMaxQueueTime = 2419200;
inline constexpr double kAPMConfigMaxQueueTimeMax = 7862400;
inline constexpr double kAPMConfigMaxQueueTimeMin = 604800;
inline constexpr bool APMConfigPassthroughExperimentReportingEnabled = true;
// One second by default. Zero is inside the range, so a configured "0" is kept as no cache time
// and is not replaced by the default.
inline constexpr double kAPMConfigAdIDCacheTime = 1;
inline constexpr double kAPMConfigAdIDCacheTimeMax = 86400;
inline constexpr double kAPMConfigAdIDCacheTimeMin = 0;
inline constexpr bool kAPMConfigGateIDFAOnATTMAS = false;
inline constexpr double kAPMConfigMonitoringSamplePeriod = 86400;
inline constexpr double kAPMConfigMonitoringSamplePeriodMax = 604800;
inline constexpr double kAPMConfigMonitoringSamplePeriodMin = 0;
inline constexpr bool kAPMConfigNetworkBackgroundSessionEnabled = false;
// One minute, from 30 seconds to an hour. The shortest accepted text is "30000"; "29999" is under
// the minimum and reads as 60 seconds.
inline constexpr double kAPMConfigNetworkTimeout = 60;
inline constexpr double kAPMConfigNetworkTimeoutMax = 3600;
inline constexpr double kAPMConfigNetworkTimeoutMin = 30;
// Thirty minutes, with 0 and a full day both accepted.
inline constexpr double kAPMConfigSessionDefaultTimeoutInterval = 1800;
inline constexpr double kAPMConfigSessionDefaultTimeoutIntervalMax = 86400;
inline constexpr double kAPMConfigSessionDefaultTimeoutIntervalMin = 0;
inline constexpr double kAPMConfigSessionEventUserEngagementInterval = 3600;
inline constexpr double kAPMConfigSessionEventUserEngagementIntervalMax = 86400;
inline constexpr double kAPMConfigSessionEventUserEngagementIntervalMin = 0;
inline constexpr bool kAPMConfigEfficientEngagementReportingEnabled = false;
inline constexpr bool kAPMConfigRedundantEngagementRemovalEnabled = false;
inline constexpr int32_t kAPMConfigMaxConversionsPerDay = 10000;
inline constexpr int32_t kAPMConfigMaxConversionsPerDayMax = 1000000;
inline constexpr int32_t kAPMConfigMaxConversionsPerDayMin = 0;
inline constexpr int32_t kAPMConfigMaxEventsPerDay = 100000;
inline constexpr int32_t kAPMConfigMaxEventsPerDayMax = 1000000;
inline constexpr int32_t kAPMConfigMaxEventsPerDayMin = 0;
inline constexpr int32_t kAPMConfigMaxPublicEventsPerDay = 50000;
inline constexpr int32_t kAPMConfigMaxPublicEventsPerDayMax = 1000000;
inline constexpr int32_t kAPMConfigMaxPublicEventsPerDayMin = 0;
inline constexpr int32_t kAPMConfigMaxErrorEventsPerDay = 1000;
inline constexpr int32_t kAPMConfigMaxErrorEventsPerDayMax = 1000000;
inline constexpr int32_t kAPMConfigMaxErrorEventsPerDayMin = 0;
// The minimum is 1, unlike the daily event limits above, so a configured "0" cannot turn this
// limit down to nothing: it is out of range and reads as 4.
inline constexpr int32_t kAPMConfigMaxTrackedCurrencies = 4;
inline constexpr int32_t kAPMConfigMaxTrackedCurrenciesMax = 100;
inline constexpr int32_t kAPMConfigMaxTrackedCurrenciesMin = 1;
// A range with no default constant beside it. Its lower end is 25, so a configured 0 or 24 is out
// of range and does not lower the limit.
inline constexpr int32_t kAPMConfigMaxPublicUserPropertiesMax = 100;
inline constexpr int32_t kAPMConfigMaxPublicUserPropertiesMin = 25;
// Again a range only, from 500 to 2000 inclusive; 499 is already refused.
inline constexpr int32_t kAPMConfigMaxEventNameCardinalityMax = 2000;
inline constexpr int32_t kAPMConfigMaxEventNameCardinalityMin = 500;
inline constexpr int32_t kAPMConfigMaxPublicEventParamsMax = 100;
inline constexpr int32_t kAPMConfigMaxPublicEventParamsMin = 25;
inline constexpr int32_t kAPMConfigRawEventsMaxCount = 100000;
inline constexpr int32_t kAPMConfigRawEventsMaxCountMax = 1000000;
inline constexpr int32_t kAPMConfigRawEventsMaxCountMin = 0;
// One hour, from 15 seconds to a day, so the accepted texts run from "15000" to "86400000".
inline constexpr double kAPMConfigUploadingInterval = 3600;
inline constexpr double kAPMConfigUploadingIntervalMax = 86400;
inline constexpr double kAPMConfigUploadingIntervalMin = 15;
inline constexpr double kAPMConfigUploadingInitialDelayInterval = 15;
inline constexpr double kAPMConfigUploadingInitialDelayIntervalMax = 86400;
inline constexpr double kAPMConfigUploadingInitialDelayIntervalMin = 1;
// The bundle limits start at 1, because a limit of 0 would leave nothing to take in a pass; "0"
// therefore reads as the default.
inline constexpr int64_t kAPMConfigUploadMaxBundlesLimit = 100;
inline constexpr int64_t kAPMConfigUploadMaxBundlesLimitMax = 10000;
inline constexpr int64_t kAPMConfigUploadMaxBundlesLimitMin = 1;
inline constexpr int64_t kAPMConfigUploadMaxEventsPerBundle = 1000;
inline constexpr int64_t kAPMConfigUploadMaxEventsPerBundleMax = 1000000;
inline constexpr int64_t kAPMConfigUploadMaxEventsPerBundleMin = 1;
// 64 KiB by default and 10 MiB at most (10 * 1024 * 1024 = 10485760). Zero is accepted here, in
// contrast to the two limits above.
inline constexpr int64_t kAPMConfigUploadMaxSizeLimitBytes = 65536;
inline constexpr int64_t kAPMConfigUploadMaxSizeLimitBytesMax = 10485760;
inline constexpr int64_t kAPMConfigUploadMaxSizeLimitBytesMin = 0;
inline constexpr int32_t kAPMConfigUploadingRetryCount = 6;
inline constexpr int32_t kAPMConfigUploadingRetryCountMax = 24;
inline constexpr int32_t kAPMConfigUploadingRetryCountMin = 1;
inline constexpr double kAPMConfigUploadingRetryInterval = 1800;
inline constexpr double kAPMConfigUploadingRetryIntervalMax = 86400;
inline constexpr double kAPMConfigUploadingRetryIntervalMin = 60;
inline constexpr int32_t kAPMConfigMaxBundlesCreatedPerIteration = 100;
inline constexpr int32_t kAPMConfigMaxBundlesCreatedPerIterationMax = 10000;
inline constexpr int32_t kAPMConfigMaxBundlesCreatedPerIterationMin = 1;
// The default equals the maximum, so configuration can only lower this count: "3" reads as 3,
// while "20" is out of range and reads as 10 again.
inline constexpr int32_t kAPMConfigMaxRealtimeEventPerDayCount = 10;
inline constexpr int32_t kAPMConfigMaxRealtimeEventPerDayCountMax = 10;
inline constexpr int32_t kAPMConfigMaxRealtimeEventPerDayCountMin = 0;
// The default equals the minimum, so configuration can only lengthen this interval, up to 15
// seconds.
inline constexpr double kAPMConfigUploadingDebugModeInterval = 1;
inline constexpr double kAPMConfigUploadingDebugModeIntervalMax = 15;
inline constexpr double kAPMConfigUploadingDebugModeIntervalMin = 1;
// Default and minimum coincide here as well, which leaves a window of 10 to 15 seconds.
inline constexpr double kAPMConfigUploadingRealTimeInterval = 10;
inline constexpr double kAPMConfigUploadingRealTimeIntervalMax = 15;
inline constexpr double kAPMConfigUploadingRealTimeIntervalMin = 10;
inline constexpr bool kAPMConfigBlocklistInternal = false;
inline constexpr bool kAPMConfigBlocklistPublic = false;
inline constexpr bool kAPMConfigEventSamplingEnabled = false;
// Minutes, not seconds or milliseconds, and the one range here that reaches below zero. It spans
// 15 hours either way: "-300" reads as five hours behind, while "901" is out of range and reads as
// 0. The text reader has to accept a leading minus sign for this setting to work.
inline constexpr int32_t kAPMConfigAnalyticsAccountTimeZoneOffsetMinutes = 0;
inline constexpr int32_t kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMax = 900;
inline constexpr int32_t kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMin = -900;
inline constexpr bool kAPMConfigChecksumEnabled = false;
inline constexpr bool kAPMConfigAppInBackgroundParameterEnabled = true;
inline constexpr int32_t kAPMConfigMaxItemScopedCustomParameters = 27;
inline constexpr int32_t kAPMConfigMaxItemScopedCustomParametersMax = 35;
inline constexpr int32_t kAPMConfigMaxItemScopedCustomParametersMin = 10;
// A range without a default constant, from 100 to 500. The limit for internal parameters is
// derived from this public one and may not fall below 256.
inline constexpr int32_t kAPMConfigMaxPublicEventParameterValueLengthMax = 500;
inline constexpr int32_t kAPMConfigMaxPublicEventParameterValueLengthMin = 100;
inline constexpr int32_t kAPMConfigMaxRealtimeDCUEventCountPerDay = 1;
inline constexpr int32_t kAPMConfigMaxRealtimeDCUEventCountPerDayMax = 10;
inline constexpr int32_t kAPMConfigMaxRealtimeDCUEventCountPerDayMin = 0;
inline constexpr int32_t kAPMConfigPSMStartCount = 3;
inline constexpr int32_t kAPMConfigPSMStartCountMax = 10;
inline constexpr int32_t kAPMConfigPSMStartCountMin = 0;
inline constexpr int32_t kAPMConfigPSMRetryCount = 5;
inline constexpr int32_t kAPMConfigPSMRetryCountMax = 10;
inline constexpr int32_t kAPMConfigPSMRetryCountMin = 0;
// Five minutes, from 30 seconds to half an hour.
inline constexpr double kAPMConfigPSMRetryInterval = 300;
inline constexpr double kAPMConfigPSMRetryIntervalMax = 1800;
inline constexpr double kAPMConfigPSMRetryIntervalMin = 30;
// A length in bits, so each step doubles the number of distinct prefixes: 14 bits give 16384, and
// the bounds of 6 and 20 give 64 and 1048576. A small change to this number therefore has a large
// effect.
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthEmail = 14;
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthEmailMax = 20;
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthEmailMin = 6;
// 11 bits, or 2048 distinct prefixes, with a lower maximum than the email length above (18 against
// 20).
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthPhone = 11;
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthPhoneMax = 18;
inline constexpr int32_t kAPMConfigPSMHashPrefixBitLengthPhoneMin = 6;
// Whole days, despite being a delay: the seconds and milliseconds rule for intervals does not
// apply. A configured "30" means 30 days, and "6" is under the minimum and reads as 60.
inline constexpr int32_t kAPMConfigPSMSignInDelayInDays = 60;
inline constexpr int32_t kAPMConfigPSMSignInDelayInDaysMax = 90;
inline constexpr int32_t kAPMConfigPSMSignInDelayInDaysMin = 7;
inline constexpr bool APMConfigPSMSessionStartEnabled = true;
// Kept apart from the general email length so the two can be tuned separately; at 13 bits it gives
// 8192 prefixes, half as many as the 14 bits used there.
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthEmail = 13;
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMax = 20;
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMin = 6;
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthPhone = 11;
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMax = 18;
inline constexpr int32_t kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMin = 6;
inline constexpr bool APMConfigPSMGroupIDEnabled = true;
// Much longer than the other prefix lengths, at 22 bits or 4194304 distinct prefixes, and allowed
// up to 30. It still fits a signed 32-bit shift at that maximum.
inline constexpr int32_t APMConfigPSMGroupIDHashPrefixBitLengthEmail = 22;
inline constexpr int32_t APMConfigPSMGroupIDHashPrefixBitLengthEmailMax = 30;
inline constexpr int32_t APMConfigPSMGroupIDHashPrefixBitLengthEmailMin = 6;
inline constexpr bool APMConfigODM2FeatureEnabled = false;
inline constexpr bool APMConfigODM2SessionStartEnabled = true;
inline constexpr bool APMConfigODM2GroupIDEnabled = true;
inline constexpr bool APMConfigODFEnabled = true;
inline constexpr bool APMConfigSBTEnabled = false;
inline constexpr bool kAPMConfigDeferredDeepLinkEnabled = true;
inline constexpr int32_t kAPMConfigRequestDeferredDeepLinkRetryCount = 5;
inline constexpr int32_t kAPMConfigRequestDeferredDeepLinkRetryCountMax = 10;
inline constexpr int32_t kAPMConfigRequestDeferredDeepLinkRetryCountMin = 0;
// Seven days, from one day to thirty. The maximum is 2592000000 as millisecond text, which does
// not fit a signed 32-bit integer.
inline constexpr double kAPMConfigAttributionCacheTTLInterval = 604800;
inline constexpr double kAPMConfigAttributionCacheTTLIntervalMax = 2592000;
inline constexpr double kAPMConfigAttributionCacheTTLIntervalMin = 86400;
inline constexpr bool APMConfigDeepLinkURLEnabled = true;
inline constexpr bool APMConfigURLCollectionEnabled = false;
inline constexpr bool APMConfigReinstallEnabled = false;
// Six hours, from 0 to seven days.
inline constexpr double kAPMConfigReinstallBucketInterval = 21600;
inline constexpr double kAPMConfigReinstallBucketIntervalMax = 604800;
inline constexpr double kAPMConfigReinstallBucketIntervalMin = 0;
// Zero is both default and minimum, so a missing value and a configured "0" give the same answer.
// The maximum is 1825 days, five years of 365 days, or 157680000000 in milliseconds, so both the
// flag and the text need 64-bit or floating-point reading.
inline constexpr double kAPMConfigReinstallTTLInterval = 0;
inline constexpr double kAPMConfigReinstallTTLIntervalMax = 157680000;
inline constexpr double kAPMConfigReinstallTTLIntervalMin = 0;
// One hour, from one minute to a day. isExpired() measures the age of the stored message against
// this setting, so the minimum also keeps a configured value from making every message expire at
// once.
inline constexpr double kAPMConfigRemoteConfigCacheTime = 3600;
inline constexpr double kAPMConfigRemoteConfigCacheTimeMax = 86400;
inline constexpr double kAPMConfigRemoteConfigCacheTimeMin = 60;
inline constexpr bool APMConfigSessionStitchingTokenFeatureEnabled = false;
inline constexpr bool kAPMConfigSKANUpdateConversionValueEnabled = false;
inline constexpr double kAPMConfigSKANInitialCVFetchDelay = 120;
inline constexpr double kAPMConfigSKANInitialCVFetchDelayMax = 3600;
inline constexpr double kAPMConfigSKANInitialCVFetchDelayMin = 30;
inline constexpr double kAPMConfigSKANCVFetchRetryInterval = 120;
inline constexpr double kAPMConfigSKANCVFetchRetryIntervalMax = 3600;
inline constexpr double kAPMConfigSKANCVFetchRetryIntervalMin = 30;
inline constexpr int32_t kAPMConfigSKANCVFetchRetryLimit = 4;
inline constexpr int32_t kAPMConfigSKANCVFetchRetryLimitMax = 10;
inline constexpr int32_t kAPMConfigSKANCVFetchRetryLimitMin = 1;
// Shorter than the initial delay above, with a minimum of 1 second instead of 30. The two ranges
// must not be merged: a configured "20000" is valid here and out of range there.
inline constexpr double kAPMConfigSKANFirstWindowCVFetchDelay = 20;
inline constexpr double kAPMConfigSKANFirstWindowCVFetchDelayMax = 3600;
inline constexpr double kAPMConfigSKANFirstWindowCVFetchDelayMin = 1;
inline constexpr double kAPMConfigSKANFirstWindowCVFetchRetryInterval = 120;
inline constexpr double kAPMConfigSKANFirstWindowCVFetchRetryIntervalMax = 3600;
inline constexpr double kAPMConfigSKANFirstWindowCVFetchRetryIntervalMin = 30;
inline constexpr int32_t kAPMConfigSKANFirstWindowCVFetchRetryLimit = 4;
inline constexpr int32_t kAPMConfigSKANFirstWindowCVFetchRetryLimitMax = 10;
inline constexpr int32_t kAPMConfigSKANFirstWindowCVFetchRetryLimitMin = 1;
// Half an hour, from 15 seconds to a day.
inline constexpr double kAPMConfigSKANFirstWindowUploadInterval = 1800;
inline constexpr double kAPMConfigSKANFirstWindowUploadIntervalMax = 86400;
inline constexpr double kAPMConfigSKANFirstWindowUploadIntervalMin = 15;
inline constexpr bool APMConfigCustomerTypeEnabled = true;
inline constexpr bool APMConfigDiagnosticsEnabled = true;
inline constexpr double APMConfigDiagnosticsUploadInterval = 3600;
inline constexpr double APMConfigDiagnosticsUploadIntervalMax = 86400;
inline constexpr double APMConfigDiagnosticsUploadIntervalMin = 60;
inline constexpr bool APMConfigAppConfigDiagnosticsEnabled = true;

// Names under which experiment flags are looked up. A setting whose row carries one of these names
// takes the flag's value before the configured one. The strings must match the names used by the
// experiments client: with a changed spelling the lookup finds nothing and the setting quietly
// goes back to the cache.
inline constexpr const char* APMExperimentFlagAppConfigDiagnosticsEnabled =
    "app_config_diagnostics_enabled";
inline constexpr const char* APMExperimentFlagDeepLinkURLEnabled = "deep_link_url_enabled";
inline constexpr const char* APMExperimentFlagDiagnosticsEnabled = "diagnostics_enabled";
inline constexpr const char* APMExperimentFlagODFEnabled = "odf_enabled";
inline constexpr const char* APMExperimentFlagODM2GroupIDEnabled = "odm2_group_id_enabled";
inline constexpr const char* APMExperimentFlagODM2SessionStartEnabled =
    "odm2_session_start_enabled";
inline constexpr const char* APMExperimentFlagPassthroughExperimentReportingEnabled =
    "passthrough_experiment_reporting_enabled";
inline constexpr const char* APMExperimentFlagPSMSessionStartEnabled = "psm_session_start_enabled";
// The flag counts milliseconds, while the bucket constants above and the accessor count seconds. A
// flag of 21600000 stands for the six-hour default of 21600.
inline constexpr const char* APMExperimentFlagReinstallBucketIntervalMillis =
    "reinstall_bucket_interval_millis";
inline constexpr const char* APMExperimentFlagReinstallEnabled = "reinstall_enabled";
// Milliseconds here too, so 86400000 stands for one day.
inline constexpr const char* APMExperimentFlagReinstallTTLIntervalMillis =
    "reinstall_ttl_interval_millis";
inline constexpr const char* APMExperimentFlagSBTEnabled = "sbt_enabled";
inline constexpr const char* APMExperimentFlagURLCollectionEnabled = "url_collection_enabled";
// The longest value an internal event parameter may always hold.
inline constexpr int32_t APMDataTypeInternalEventParameterMaxValueLength = 256;

// Holds its own caches, load state and lock, and is shared through shared_ptr, so a reader that
// obtained an instance from current() keeps it alive even if another one is installed meanwhile.
class APMRemoteConfig {
 public:
  // Leaves both caches empty and the load state null. Such an object already works as a source of
  // defaults, and setCachedValues() or setExperimentFlags() can fill it without a database or a
  // message.
  APMRemoteConfig() = default;
  // The mutex member cannot be copied, and a copy would carry caches that no longer follow updates
  // to the first object.
  APMRemoteConfig(const APMRemoteConfig&) = delete;
  APMRemoteConfig& operator=(const APMRemoteConfig&) = delete;

  // The instance the engine reads: the installed one, else a built-in one that answers the
  // defaults.
  static std::shared_ptr<APMRemoteConfig> current();
  // Null puts the built-in instance back.
  static void setCurrent(std::shared_ptr<APMRemoteConfig> config);

  // Replaces the cache with the given entries.
  void setCachedValues(const std::map<std::string, platform::Value>& values);
  // Flags are kept apart from configured values because they take precedence for the rows that
  // name one, and because they outlive a message reload. The map is taken by value, so a caller
  // that no longer needs its own can move it in.
  void setExperimentFlags(std::map<std::string, platform::Value> flags);
  // Empties both caches.
  void reset();
  // The cache entry of a key, or null.
  platform::Value cachedValueForKey(std::string_view key) const;

  // Generic readers. A missing bound is not checked; an empty key logs 29020 and answers
  // nothing (the typed readers then answer 0).
  using Conversion = std::function<platform::Value(const platform::Value&)>;
  // The shared path behind the typed readers. An absent bound and an absent result mean different
  // things: the first skips one comparison, while the second reports an empty key, for which not
  // even defaultValue is given. Bounds must be in the same unit as the number being compared, so a
  // unit change in block has to take effect before the range check.
  std::optional<platform::Value> numberFromCacheWithKey(
      std::string_view key, const platform::Value& defaultValue,
      const std::optional<platform::Value>& maxValue,
      const std::optional<platform::Value>& minValue, const Conversion& block = nullptr) const;
  // Default and bounds are in seconds, but the cached text is in milliseconds. With bounds of 3600
  // and 604800, "7200000" becomes 7200 and is accepted, while "7200" becomes 7.2 and gives the
  // default. Passing a bound in milliseconds would let wrong values through by a factor of 1000.
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                               double maxValue, double minValue) const;
  // The answer is defaultValue for a missing, unreadable or out-of-range entry, so callers cannot
  // tell a configured value equal to the default from no value. An empty key gives 0 even when
  // minValue is above 0.
  int32_t intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                   int32_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                     int64_t minValue) const;
  // Without bounds no range check applies, so a caller must be ready for negative or very large
  // numbers.
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const;
  // A switch has no range, so only a missing or unreadable entry leads to defaultValue. With an
  // empty key the answer is false, even if defaultValue is true.
  bool boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const;
  // Stores and answers the value; null or an empty key logs 29019 and answers nothing.
  std::optional<platform::Value> cacheValue(const platform::Value& value,
                                            std::string_view key) const;
  // A decimal number for plain decimal text ("-12", "3600000.9"); nothing otherwise, and a
  // non-text value logs 29018.
  static std::optional<platform::Value> numberFromString(const platform::Value& value);

  // The rows of the settings table, one per setting accessor below.
  enum class Setting {
    // Each enumerator shares its name with an accessor below, which works because the enum is
    // scoped. It is passed to read() as a template argument, so the row is chosen at compile time.
    // A new setting needs an enumerator, a table row and an accessor that agree on name and type.
    SSTUploadEnabled,
    uploadingBackoffInterval,
    maxAudienceCount,
    maxFiltersPerAudience,
    maxFilterResultCount,
    maxParametersPerFilter,
    databaseDeleteStaleBundlesInterval,
    maxQueueTime,
    passthroughExperimentReportingEnabled,
    adIDCacheTime,
    gateIDFAOnATTMASEnabled,
    monitoringSamplePeriod,
    isNetworkBackgroundSessionEnabled,
    networkTimeout,
    sessionDefaultTimeoutInterval,
    sessionEventUserEngagementInterval,
    efficientEngagementReportingEnabled,
    redundantEngagementRemovalEnabled,
    maxConversionsPerDay,
    maxEventsPerDay,
    maxPublicEventsPerDay,
    maxErrorEventsPerDay,
    maxTrackedCurrencies,
    maxPublicUserProperties,
    maxEventNameCardinality,
    maxPublicEventParams,
    maxEventsStored,
    uploadingInterval,
    uploadingInitialDelayInterval,
    uploadMaxBundlesLimit,
    uploadMaxEventsPerBundle,
    uploadMaxSizeLimitBytes,
    uploadingRetryCount,
    uploadingRetryInterval,
    maxBundlesCreatedPerIteration,
    maxRealtimeEventCountPerDay,
    uploadingDebugModeInterval,
    uploadingRealTimeInterval,
    blocklistInternal,
    blocklistPublic,
    isEventSamplingEnabled,
    analyticsAccountTimeZoneOffsetMinutes,
    checksumEnabled,
    appInBackgroundParameterEnabled,
    maxItemScopedCustomParameters,
    maxPublicEventParameterValueLength,
    maxRealtimeDCUEventCountPerDay,
    maxPSMStartCount,
    maxPSMRetryCount,
    PSMRetryInterval,
    hashPrefixBitLengthEmail,
    hashPrefixBitLengthPhone,
    maxSignInDelayInDays,
    PSMSessionStartEnabled,
    PSMSessionStartHashPrefixBitLengthEmail,
    PSMSessionStartHashPrefixBitLengthPhone,
    PSMGroupIDEnabled,
    PSMGroupIDHashPrefixBitLengthEmail,
    adsOnDeviceConversionFeatureEnabled,
    ODM2SessionStartEnabled,
    ODM2GroupIDEnabled,
    ODFEnabled,
    SBTEnabled,
    isDeferredDeepLinkEnabled,
    maxDeferredDeepLinkRetryCount,
    attributionCacheTTLInterval,
    deepLinkURLEnabled,
    urlCollectionEnabled,
    reinstallEnabled,
    reinstallBucketInterval,
    reinstallTTLInterval,
    remoteConfigCacheTimeInterval,
    sessionStitchingTokenFeatureEnabled,
    SKANUpdateConversionValueEnabled,
    SKANInitialCVFetchDelay,
    SKANCVFetchRetryInterval,
    SKANCVFetchRetryLimit,
    SKANFirstWindowCVFetchDelay,
    SKANFirstWindowCVFetchRetryInterval,
    SKANFirstWindowCVFetchRetryLimit,
    SKANFirstWindowUploadInterval,
    customerTypeEnabled,
    diagnosticsEnabled,
    diagnosticsUploadInterval,
    appConfigDiagnosticsEnabled,
  };

  // The settings.
  bool SSTUploadEnabled() const;
  // Answers seconds. A configured "1800000" is 1800 seconds, below the minimum of 3600, and so
  // reads as 43200.
  double uploadingBackoffInterval() const;
  int32_t maxAudienceCount() const;
  int32_t maxFiltersPerAudience() const;
  int32_t maxFilterResultCount() const;
  int32_t maxParametersPerFilter() const;
  double databaseDeleteStaleBundlesInterval() const;
  double maxQueueTime() const;
  // One of the settings with an experiment flag: a flag that is present decides, then the
  // configured value, and last the default of true.
  bool passthroughExperimentReportingEnabled() const;
  double adIDCacheTime() const;
  bool gateIDFAOnATTMASEnabled() const;
  double monitoringSamplePeriod() const;
  bool isNetworkBackgroundSessionEnabled() const;
  double networkTimeout() const;
  double sessionDefaultTimeoutInterval() const;
  double sessionEventUserEngagementInterval() const;
  bool efficientEngagementReportingEnabled() const;
  bool redundantEngagementRemovalEnabled() const;
  int32_t maxConversionsPerDay() const;
  int32_t maxEventsPerDay() const;
  int32_t maxPublicEventsPerDay() const;
  int32_t maxErrorEventsPerDay() const;
  int32_t maxTrackedCurrencies() const;
  int32_t maxPublicUserProperties() const;
  int32_t maxEventNameCardinality() const;
  int32_t maxPublicEventParams() const;
  int32_t maxEventsStored() const;
  double uploadingInterval() const;
  double uploadingInitialDelayInterval() const;
  int64_t uploadMaxBundlesLimit() const;
  int64_t uploadMaxEventsPerBundle() const;
  // Bytes in 64 bits, so size sums made with it are not narrowed on the way.
  int64_t uploadMaxSizeLimitBytes() const;
  int32_t uploadingRetryCount() const;
  double uploadingRetryInterval() const;
  int32_t maxBundlesCreatedPerIteration() const;
  int32_t maxRealtimeEventCountPerDay() const;
  double uploadingDebugModeInterval() const;
  double uploadingRealTimeInterval() const;
  bool blocklistInternal() const;
  bool blocklistPublic() const;
  bool isEventSamplingEnabled() const;
  // Signed minutes; multiply by 60 before combining it with the second-based intervals or
  // timestamps.
  int32_t analyticsAccountTimeZoneOffsetMinutes() const;
  bool checksumEnabled() const;
  bool appInBackgroundParameterEnabled() const;
  int32_t maxItemScopedCustomParameters() const;
  int32_t maxPublicEventParameterValueLength() const;
  int32_t maxRealtimeDCUEventCountPerDay() const;
  int32_t maxPSMStartCount() const;
  int32_t maxPSMRetryCount() const;
  double PSMRetryInterval() const;
  int32_t hashPrefixBitLengthEmail() const;
  int32_t hashPrefixBitLengthPhone() const;
  // Days; multiply by 86400 to compare it with the second-based values.
  int32_t maxSignInDelayInDays() const;
  bool PSMSessionStartEnabled() const;
  int32_t PSMSessionStartHashPrefixBitLengthEmail() const;
  int32_t PSMSessionStartHashPrefixBitLengthPhone() const;
  bool PSMGroupIDEnabled() const;
  int32_t PSMGroupIDHashPrefixBitLengthEmail() const;
  bool adsOnDeviceConversionFeatureEnabled() const;
  bool ODM2SessionStartEnabled() const;
  bool ODM2GroupIDEnabled() const;
  bool ODFEnabled() const;
  bool SBTEnabled() const;
  bool isDeferredDeepLinkEnabled() const;
  int32_t maxDeferredDeepLinkRetryCount() const;
  double attributionCacheTTLInterval() const;
  bool deepLinkURLEnabled() const;
  bool urlCollectionEnabled() const;
  bool reinstallEnabled() const;
  // Seconds, even when the answer comes from the experiment flag, which counts milliseconds. Zero
  // is a valid answer, so code that divides time by this interval has to handle it first.
  double reinstallBucketInterval() const;
  // Zero is the default answer as well as the smallest one, so it cannot show whether a value was
  // configured.
  double reinstallTTLInterval() const;
  // Read by the expiry check. With the default of 3600, a message updated at 1000000 is stale once
  // the clock is past 1003600, and also if the clock has been set back to well before 996400.
  double remoteConfigCacheTimeInterval() const;
  bool sessionStitchingTokenFeatureEnabled() const;
  bool SKANUpdateConversionValueEnabled() const;
  double SKANInitialCVFetchDelay() const;
  double SKANCVFetchRetryInterval() const;
  int32_t SKANCVFetchRetryLimit() const;
  double SKANFirstWindowCVFetchDelay() const;
  double SKANFirstWindowCVFetchRetryInterval() const;
  int32_t SKANFirstWindowCVFetchRetryLimit() const;
  double SKANFirstWindowUploadInterval() const;
  bool customerTypeEnabled() const;
  bool diagnosticsEnabled() const;
  double diagnosticsUploadInterval() const;
  bool appConfigDiagnosticsEnabled() const;
  // The larger of the public limit and 256; no key of its own.
  int32_t maxInternalEventParameterValueLength() const;

  // --- The configuration message: load, parse, expiry and request address. Construction,
  // updates, the database read and reset run on the engine's worker queue; the getters on
  // any thread.

  // The one built-in instance: no store and no app identifier; it refuses every database
  // operation and answers the defaults.
  static std::shared_ptr<APMRemoteConfig> defaultInstance();
  // Null for an empty app identifier (29000) or no store (29001). Registers the experiments
  // client, activates its latest snapshot and parses the stored message.
  static std::shared_ptr<APMRemoteConfig> initWithAppID(const std::string& appID,
                                                        APMRemoteConfigHooks hooks);
  // Without those checks; a given message goes through updateMeasurementConfig.
  static std::shared_ptr<APMRemoteConfig> initWithAppID(
      const std::string& appID, APMRemoteConfigHooks hooks,
      std::shared_ptr<APMPBMeasurementConfig> measurementConfig);

  // Lets callers tell an instance that has no store from one that has loaded nothing yet, since
  // both answer defaults.
  bool isDefaultInstance() const;
  // Checks, stores and parses a received message; false (logged) when refused or not stored,
  // and the current configuration stays.
  bool updateMeasurementConfig(const std::shared_ptr<APMPBMeasurementConfig>& config);
  // Goes to the database, so it belongs on the worker queue. measurementConfig() gives the message
  // already loaded and is the one for ordinary reads.
  std::shared_ptr<APMPBMeasurementConfig> measurementConfigFromDatabase();
  // Puts back what the database holds after a transaction that stored a message through
  // updateMeasurementConfig was rolled back; the experiment flags stay.
  void reloadMeasurementConfigFromDatabase();
  // The message is borrowed for the call only. Parsing runs without the mutex, so the new entries
  // are to be built first and put into the cache in one locked step; otherwise getters on other
  // threads could see half of the old configuration and half of the new.
  void parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig* config);
  // The current message, or null.
  std::shared_ptr<APMPBMeasurementConfig> measurementConfig() const;

  // Seconds since 1970 of the stored message's update; 0 when none.
  double lastRemoteConfigUpdateTimestamp() const;
  // True once the cache time has passed since the last update, either way on the clock.
  bool isExpired() const;
  // "<configuration service>/config/app/<app id>?dmp_version=N&platform=P&runtime_version=R":
  // the query pairs in the order of their keys. Nothing for an empty app identifier (29021) or
  // no platform (29010).
  std::optional<std::string> remoteConfigURLWithPlatform(const std::optional<std::string>& platform,
                                                         int64_t SDKVersion,
                                                         int64_t runtimeVersion) const;

  // Derived values.
  int64_t version() const;  // -1 without a message
  // An absent value is distinct from an empty text, so check for presence before building a host
  // name from it.
  std::optional<std::string> uploadSubdomain() const;
  // The batch upload address, path "/a" included.
  std::string uploadURL() const;
  // Whether batches go to the server-side tagging address: the setting SSTUploadEnabled, the
  // Info.plist switch "DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", an upload address in the message,
  // and preview headers or this installation inside the rollout percentage.
  bool SSTUploadEnabledForThisInstallation() const;
  // Optional, so the address must be tested before use; the decision whether to send there at all
  // is made by SSTUploadEnabledForThisInstallation().
  std::optional<std::string> SSTUploadURL() const;
  std::optional<std::map<std::string, std::string>> SSTUploadHTTPHeaders() const;
  std::vector<std::string> dataControls() const;
  std::map<std::string, std::string> consentDefaults() const;
  std::map<std::string, std::string> consentDelegations() const;
  std::map<std::string, std::string> regionalDefaults() const;
  std::set<std::string> corePlatformServices() const;
  bool isDMARegion() const;
  std::vector<int64_t> experimentIDs() const;
  std::shared_ptr<APMRemoteConfigEventEditing> eventEditing() const;

  // Per event, by internal name.
  std::shared_ptr<APMPBEventConfig> eventConfigWithName(const std::string& name) const;
  bool isEventBlocklisted(const std::string& name) const;
  bool isEventCustomConversion(const std::string& name) const;
  bool eventHasSamplingRate(const std::string& name) const;
  // A plain integer cannot say that an event has no rate of its own. Ask eventHasSamplingRate()
  // first, so that a configured rate is not confused with the answer for an event without one.
  int32_t samplingRateForEvent(const std::string& name) const;

  // The experiments client side.
  void clientDidReceiveNewSnapshot();
  // The error is borrowed for the call; copy it if it must outlive the call.
  void clientDidReceiveFetchError(const platform::Error& error);
  bool shouldFetchExperimentsForClient() const;
  // Activates a snapshot the client was told about; true when it did.
  bool activateNewSnapshot();
  // Settings read the flags held in memory, not the experiments client, so an activated snapshot
  // affects the accessors only after those flags have been refreshed.
  void updateCachedExperimentFlags();

 private:
  // Reads a setting through its row: the experiment flag first when the row names one, then
  // the cache within the row's bounds.
  template <class T, Setting setting>
  T read() const;
  // Nothing means the flag is not set and the reader goes on to the cache; a flag set to false or
  // 0 is a value and ends the search. The name must not be null, so rows without a flag have to be
  // filtered out before the call.
  std::optional<platform::Value> experimentFlag(const char* name) const;

  void resetLoadedConfiguration();
  void clearLoadedConfiguration();
  // Hands out a shared owner, so the state stays alive while a getter uses it. It is null for the
  // built-in instance, and callers must handle that before reaching for the message.
  std::shared_ptr<APMRemoteConfigLoadState> load() const;

  // The loaded message and what is derived from it; the built-in instance has none.
  std::shared_ptr<APMRemoteConfigLoadState> load_;

  // Mutable because const getters lock it. It is not recursive: a method that holds it must not
  // call another one that locks it, or the thread blocks on itself.
  mutable std::mutex mutex_;  // guards both caches; never held while parsing or logging
  // Mutable because cacheValue() is const yet stores. The transparent comparator std::less<> lets
  // a string_view key be looked up without building a std::string for each read.
  mutable std::map<std::string, platform::Value, std::less<>> cache_;
  std::map<std::string, platform::Value> flags_;
};

// How a flag value reads as a boolean or a 64-bit integer: numbers by value, text the way
// the platform's boolValue and longLongValue read it.
bool APMBooleanReading(const platform::Value& value);
// More lenient than numberFromString(): the platform's longLongValue takes leading digits and
// gives 0 for text without any. "12ab" reads as 12 here and as nothing there, so this reading
// cannot be used to detect an unreadable value.
int64_t APMInt64Reading(const platform::Value& value);
// Fraction cut off, saturating at the 32-bit range; NaN reads 0.
int32_t APMInt32FromDouble(double value);
