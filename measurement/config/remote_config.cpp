#include "measurement/config/remote_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/messages/messages.h"

namespace {

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<APMRemoteConfig>& installed() {
  static std::shared_ptr<APMRemoteConfig> config;
  return config;
}

int64_t int64FromDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The number's 64-bit value, fraction cut off.
int64_t int64Of(const platform::Value& v) {
  if (const auto* d = v.doubleIf()) return int64FromDouble(*d);
  return v.asInt(0);
}

// A flag's milliseconds as seconds; a number that is not finite has no millisecond value and
// must not read as 0.
std::optional<double> flagSeconds(const platform::Value& flag) {
  if (const auto* d = flag.doubleIf(); d && !std::isfinite(*d)) return std::nullopt;
  return static_cast<double>(APMInt64Reading(flag)) / 1000.0;
}

}  // namespace

int32_t APMInt32FromDouble(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool APMBooleanReading(const platform::Value& value) {
  if (const auto* s = value.stringIf()) {
    size_t i = 0;
    while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
    while (i < s->size() && (*s)[i] == '0') ++i;
    if (i >= s->size()) return false;
    char c = (*s)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  if (const auto* d = value.doubleIf()) return *d != 0 && !std::isnan(*d);
  return value.asBool(false);
}

int64_t APMInt64Reading(const platform::Value& value) {
  if (const auto* s = value.stringIf()) {
    size_t i = 0;
    while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
    bool negative = false;
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i) {
      uint64_t digit = static_cast<uint64_t>((*s)[i] - '0');
      magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (negative) {
      return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
  }
  return int64Of(value);
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::current() {
  std::lock_guard lock(currentMutex());
  auto& slot = installed();
  if (!slot) slot = std::make_shared<APMRemoteConfig>();
  return slot;
}

void APMRemoteConfig::setCurrent(std::shared_ptr<APMRemoteConfig> config) {
  std::lock_guard lock(currentMutex());
  installed() = std::move(config);
}

namespace {
const bool resetRegistered = (APMAddResetForTesting([] { APMRemoteConfig::setCurrent(nullptr); }), true);
}  // namespace

void APMRemoteConfig::loadSettingsFromConfig(const APMPBMeasurementConfig& config) {
  std::map<std::string, platform::Value> values;
  if (auto settings = NANOGetArray<APMPBSetting>(&config, 3)) {
    for (const auto& setting : *settings) {
      auto name = NANOGetString(setting.get(), 0);
      if (!name || name->empty()) continue;
      auto text = NANOGetString(setting.get(), 1);
      values[*name] = text ? platform::Value(*text) : platform::Value();
    }
  }
  setCachedValues(values);
}

void APMRemoteConfig::setCachedValues(const std::map<std::string, platform::Value>& values) {
  std::lock_guard lock(mutex_);
  cache_ = std::map<std::string, platform::Value, std::less<>>(values.begin(), values.end());
}

void APMRemoteConfig::setExperimentFlags(std::map<std::string, platform::Value> flags) {
  std::lock_guard lock(mutex_);
  flags_ = std::move(flags);
}

void APMRemoteConfig::reset() {
  std::lock_guard lock(mutex_);
  cache_.clear();
  flags_.clear();
}

platform::Value APMRemoteConfig::cachedValueForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? platform::Value() : it->second;
}

std::optional<platform::Value> APMRemoteConfig::experimentFlag(const char* name) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.isNull()) return std::nullopt;
  return it->second;
}

std::optional<platform::Value> APMRemoteConfig::cacheValue(const platform::Value& value,
                                                           std::string_view key) const {
  if (value.isNull() || key.empty()) {
    APMMonitor::shared()->logWithLevel(5, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(std::string(key), value);
  return value;
}

std::optional<platform::Value> APMRemoteConfig::numberFromString(const platform::Value& value) {
  const std::string* text = value.stringIf();
  if (!text) {
    APMMonitor::shared()->logWithLevel(2, 29018, "Cannot parse number from non-string", value);
    return std::nullopt;
  }
  // Plain decimal text: an optional sign, digits, an optional fraction.
  const std::string& s = *text;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (i != s.size() || intDigits + fracDigits == 0) return std::nullopt;
  if (!point || fracDigits == 0) {
    errno = 0;
    char* end = nullptr;
    long long whole = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0) return platform::Value(static_cast<int64_t>(whole));
  }
  double d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return platform::Value(d);
}

std::optional<platform::Value> APMRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const platform::Value& defaultValue,
    const std::optional<platform::Value>& maxValue, const std::optional<platform::Value>& minValue,
    const Conversion& block) const {
  if (key.empty()) {
    APMMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  platform::Value entry;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      cache_.emplace(std::string(key), defaultValue);
      return defaultValue;
    }
    entry = it->second;
  }
  if (entry.isNumber()) return entry;  // a resolved number is final
  std::optional<platform::Value> number = numberFromString(entry);
  if (number && block) number = block(*number);
  platform::Value result = defaultValue;
  if (number && !number->isNull() && !(minValue && *number < *minValue) &&
      !(maxValue && *number > *maxValue)) {
    result = *number;
  }
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(std::string(key), result);
  return result;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) const {
  auto number = numberFromCacheWithKey(
      key, platform::Value(defaultValue), platform::Value(maxValue), platform::Value(minValue),
      [](const platform::Value& parsed) {
        return platform::Value(static_cast<double>(int64Of(parsed)) / 1000.0);
      });
  return number ? number->asDouble(0) : 0.0;
}

int32_t APMRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
  auto number = numberFromCacheWithKey(key, platform::Value(int64_t{defaultValue}),
                                       platform::Value(int64_t{maxValue}),
                                       platform::Value(int64_t{minValue}));
  if (!number) return 0;
  if (const auto* d = number->doubleIf()) return APMInt32FromDouble(*d);
  int64_t v = number->asInt(0);
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
  auto number = numberFromCacheWithKey(key, platform::Value(defaultValue),
                                       platform::Value(maxValue), platform::Value(minValue));
  return number ? int64Of(*number) : 0;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    int64_t defaultValue) const {
  auto number =
      numberFromCacheWithKey(key, platform::Value(defaultValue), std::nullopt, std::nullopt);
  return number ? int64Of(*number) : 0;
}

bool APMRemoteConfig::boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const {
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

int32_t APMRemoteConfig::maxInternalEventParameterValueLength() const {
  return std::max(maxPublicEventParameterValueLength(),
                  APMDataTypeInternalEventParameterMaxValueLength);
}

bool APMRemoteConfig::SSTUploadEnabled() const {
  return boolValueFromCacheWithKey("measurement.sst_upload_enabled", APMConfigSSTUploadEnabled);
}

double APMRemoteConfig::uploadingBackoffInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.backoff_period", kAPMConfigUploadingBackoffInterval,
      kAPMConfigUploadingBackoffIntervalMax, kAPMConfigUploadingBackoffIntervalMin);
}

int32_t APMRemoteConfig::maxAudienceCount() const {
  return intValueFromCacheWithKey("measurement.audience.max_count", kAPMConfigMaxAudienceCount,
                                  kAPMConfigMaxAudienceCountMax, kAPMConfigMaxAudienceCountMin);
}

int32_t APMRemoteConfig::maxFiltersPerAudience() const {
  return intValueFromCacheWithKey(
      "measurement.audience.filter_max_count_per_audience", kAPMConfigMaxFiltersPerAudience,
      kAPMConfigMaxFiltersPerAudienceMax, kAPMConfigMaxFiltersPerAudienceMin);
}

int32_t APMRemoteConfig::maxFilterResultCount() const {
  return intValueFromCacheWithKey("measurement.audience.filter_result_max_count",
                                  kAPMConfigMaxFilterResultCount, kAPMConfigMaxFilterResultCountMax,
                                  kAPMConfigMaxFilterResultCountMin);
}

int32_t APMRemoteConfig::maxParametersPerFilter() const {
  return intValueFromCacheWithKey(
      "measurement.audience.parameter_max_count_filter", kAPMConfigMaxParametersPerFilter,
      kAPMConfigMaxParametersPerFilterMax, kAPMConfigMaxParametersPerFilterMin);
}

double APMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval",
                                               kAPMConfigDatabaseDeleteStaleBundlesInterval,
                                               kAPMConfigDatabaseDeleteStaleBundlesIntervalMax,
                                               kAPMConfigDatabaseDeleteStaleBundlesIntervalMin);
}

double APMRemoteConfig::maxQueueTime() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time",
                                               kAPMConfigMaxQueueTime, kAPMConfigMaxQueueTimeMax,
                                               kAPMConfigMaxQueueTimeMin);
}

bool APMRemoteConfig::passthroughExperimentReportingEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagPassthroughExperimentReportingEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.passthrough_experiment_reporting_enabled",
                                   APMConfigPassthroughExperimentReportingEnabled);
}

double APMRemoteConfig::adIDCacheTime() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time",
                                               kAPMConfigAdIDCacheTime, kAPMConfigAdIDCacheTimeMax,
                                               kAPMConfigAdIDCacheTimeMin);
}

bool APMRemoteConfig::gateIDFAOnATTMASEnabled() const {
  return boolValueFromCacheWithKey("measurement.attmas_gate", kAPMConfigGateIDFAOnATTMAS);
}

double APMRemoteConfig::monitoringSamplePeriod() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.monitoring.sample_period_millis", kAPMConfigMonitoringSamplePeriod,
      kAPMConfigMonitoringSamplePeriodMax, kAPMConfigMonitoringSamplePeriodMin);
}

bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return boolValueFromCacheWithKey("measurement.network.background_session_enabled",
                                   kAPMConfigNetworkBackgroundSessionEnabled);
}

double APMRemoteConfig::networkTimeout() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.network.network_timeout", kAPMConfigNetworkTimeout, kAPMConfigNetworkTimeoutMax,
      kAPMConfigNetworkTimeoutMin);
}

double APMRemoteConfig::sessionDefaultTimeoutInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.session.default_timeout_interval", kAPMConfigSessionDefaultTimeoutInterval,
      kAPMConfigSessionDefaultTimeoutIntervalMax, kAPMConfigSessionDefaultTimeoutIntervalMin);
}

double APMRemoteConfig::sessionEventUserEngagementInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval",
                                               kAPMConfigSessionEventUserEngagementInterval,
                                               kAPMConfigSessionEventUserEngagementIntervalMax,
                                               kAPMConfigSessionEventUserEngagementIntervalMin);
}

bool APMRemoteConfig::efficientEngagementReportingEnabled() const {
  return boolValueFromCacheWithKey("measurement.collection.efficient_engagement_reporting_enabled",
                                   kAPMConfigEfficientEngagementReportingEnabled);
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() const {
  return boolValueFromCacheWithKey("measurement.collection.redundant_engagement_removal_enabled",
                                   kAPMConfigRedundantEngagementRemovalEnabled);
}

int32_t APMRemoteConfig::maxConversionsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day",
                                  kAPMConfigMaxConversionsPerDay, kAPMConfigMaxConversionsPerDayMax,
                                  kAPMConfigMaxConversionsPerDayMin);
}

int32_t APMRemoteConfig::maxEventsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_events_per_day",
                                  kAPMConfigMaxEventsPerDay, kAPMConfigMaxEventsPerDayMax,
                                  kAPMConfigMaxEventsPerDayMin);
}

int32_t APMRemoteConfig::maxPublicEventsPerDay() const {
  return intValueFromCacheWithKey(
      "measurement.upload.max_public_events_per_day", kAPMConfigMaxPublicEventsPerDay,
      kAPMConfigMaxPublicEventsPerDayMax, kAPMConfigMaxPublicEventsPerDayMin);
}

int32_t APMRemoteConfig::maxErrorEventsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day",
                                  kAPMConfigMaxErrorEventsPerDay, kAPMConfigMaxErrorEventsPerDayMax,
                                  kAPMConfigMaxErrorEventsPerDayMin);
}

int32_t APMRemoteConfig::maxTrackedCurrencies() const {
  return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked",
                                  kAPMConfigMaxTrackedCurrencies, kAPMConfigMaxTrackedCurrenciesMax,
                                  kAPMConfigMaxTrackedCurrenciesMin);
}

int32_t APMRemoteConfig::maxPublicUserProperties() const {
  return intValueFromCacheWithKey(
      "measurement.upload.max_public_user_properties", kAPMConfigMaxPublicUserPropertiesMax,
      kAPMConfigMaxPublicUserPropertiesMax, kAPMConfigMaxPublicUserPropertiesMin);
}

int32_t APMRemoteConfig::maxEventNameCardinality() const {
  return intValueFromCacheWithKey(
      "measurement.upload.max_event_name_cardinality", kAPMConfigMaxEventNameCardinalityMax,
      kAPMConfigMaxEventNameCardinalityMax, kAPMConfigMaxEventNameCardinalityMin);
}

int32_t APMRemoteConfig::maxPublicEventParams() const {
  return intValueFromCacheWithKey(
      "measurement.upload.max_public_event_params", kAPMConfigMaxPublicEventParamsMax,
      kAPMConfigMaxPublicEventParamsMax, kAPMConfigMaxPublicEventParamsMin);
}

int32_t APMRemoteConfig::maxEventsStored() const {
  return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app",
                                  kAPMConfigRawEventsMaxCount, kAPMConfigRawEventsMaxCountMax,
                                  kAPMConfigRawEventsMaxCountMin);
}

double APMRemoteConfig::uploadingInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.interval", kAPMConfigUploadingInterval, kAPMConfigUploadingIntervalMax,
      kAPMConfigUploadingIntervalMin);
}

double APMRemoteConfig::uploadingInitialDelayInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.initial_upload_delay_time", kAPMConfigUploadingInitialDelayInterval,
      kAPMConfigUploadingInitialDelayIntervalMax, kAPMConfigUploadingInitialDelayIntervalMin);
}

int64_t APMRemoteConfig::uploadMaxBundlesLimit() const {
  return int64ValueFromCacheWithKey(
      "measurement.upload.max_bundles", kAPMConfigUploadMaxBundlesLimit,
      kAPMConfigUploadMaxBundlesLimitMax, kAPMConfigUploadMaxBundlesLimitMin);
}

int64_t APMRemoteConfig::uploadMaxEventsPerBundle() const {
  return int64ValueFromCacheWithKey(
      "measurement.upload.max_events_per_bundle", kAPMConfigUploadMaxEventsPerBundle,
      kAPMConfigUploadMaxEventsPerBundleMax, kAPMConfigUploadMaxEventsPerBundleMin);
}

int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() const {
  return int64ValueFromCacheWithKey(
      "measurement.upload.max_batch_size", kAPMConfigUploadMaxSizeLimitBytes,
      kAPMConfigUploadMaxSizeLimitBytesMax, kAPMConfigUploadMaxSizeLimitBytesMin);
}

int32_t APMRemoteConfig::uploadingRetryCount() const {
  return intValueFromCacheWithKey("measurement.upload.retry_count", kAPMConfigUploadingRetryCount,
                                  kAPMConfigUploadingRetryCountMax,
                                  kAPMConfigUploadingRetryCountMin);
}

double APMRemoteConfig::uploadingRetryInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.retry_time", kAPMConfigUploadingRetryInterval,
      kAPMConfigUploadingRetryIntervalMax, kAPMConfigUploadingRetryIntervalMin);
}

int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() const {
  // Read through the interval reader, so the configured text is divided by 1000 first.
  return APMInt32FromDouble(timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.max_bundles_created_per_iteration",
      kAPMConfigMaxBundlesCreatedPerIteration, kAPMConfigMaxBundlesCreatedPerIterationMax,
      kAPMConfigMaxBundlesCreatedPerIterationMin));
}

int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() const {
  return intValueFromCacheWithKey(
      "measurement.upload.max_realtime_events_per_day", kAPMConfigMaxRealtimeEventPerDayCount,
      kAPMConfigMaxRealtimeEventPerDayCountMax, kAPMConfigMaxRealtimeEventPerDayCountMin);
}

double APMRemoteConfig::uploadingDebugModeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.debug_upload_interval", kAPMConfigUploadingDebugModeInterval,
      kAPMConfigUploadingDebugModeIntervalMax, kAPMConfigUploadingDebugModeIntervalMin);
}

double APMRemoteConfig::uploadingRealTimeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.realtime_upload_interval", kAPMConfigUploadingRealTimeInterval,
      kAPMConfigUploadingRealTimeIntervalMax, kAPMConfigUploadingRealTimeIntervalMin);
}

bool APMRemoteConfig::blocklistInternal() const {
  return boolValueFromCacheWithKey("measurement.upload.blacklist_internal",
                                   kAPMConfigBlocklistInternal);
}

bool APMRemoteConfig::blocklistPublic() const {
  return boolValueFromCacheWithKey("measurement.upload.blacklist_public",
                                   kAPMConfigBlocklistPublic);
}

bool APMRemoteConfig::isEventSamplingEnabled() const {
  return boolValueFromCacheWithKey("measurement.event_sampling_enabled",
                                   kAPMConfigEventSamplingEnabled);
}

int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes",
                                  kAPMConfigAnalyticsAccountTimeZoneOffsetMinutes,
                                  kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMax,
                                  kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMin);
}

bool APMRemoteConfig::checksumEnabled() const {
  return boolValueFromCacheWithKey("measurement.quality.checksum", kAPMConfigChecksumEnabled);
}

bool APMRemoteConfig::appInBackgroundParameterEnabled() const {
  return boolValueFromCacheWithKey("measurement.lifecycle.app_in_background_parameter",
                                   kAPMConfigAppInBackgroundParameterEnabled);
}

int32_t APMRemoteConfig::maxItemScopedCustomParameters() const {
  return intValueFromCacheWithKey("measurement.upload.max_item_scoped_custom_parameters",
                                  kAPMConfigMaxItemScopedCustomParameters,
                                  kAPMConfigMaxItemScopedCustomParametersMax,
                                  kAPMConfigMaxItemScopedCustomParametersMin);
}

int32_t APMRemoteConfig::maxPublicEventParameterValueLength() const {
  return intValueFromCacheWithKey("measurement.upload.max_event_parameter_value_length",
                                  kAPMConfigMaxPublicEventParameterValueLengthMax,
                                  kAPMConfigMaxPublicEventParameterValueLengthMax,
                                  kAPMConfigMaxPublicEventParameterValueLengthMin);
}

int32_t APMRemoteConfig::maxRealtimeDCUEventCountPerDay() const {
  return intValueFromCacheWithKey("measurement.dma.dcu_event_max_realtime_daily_count",
                                  kAPMConfigMaxRealtimeDCUEventCountPerDay,
                                  kAPMConfigMaxRealtimeDCUEventCountPerDayMax,
                                  kAPMConfigMaxRealtimeDCUEventCountPerDayMin);
}

int32_t APMRemoteConfig::maxPSMStartCount() const {
  if (APMMonitor::shared()->isDebugModeEnabled()) return kAPMConfigPSMStartCountMax;
  return intValueFromCacheWithKey("measurement.psm_start_count", kAPMConfigPSMStartCount,
                                  kAPMConfigPSMStartCountMax, kAPMConfigPSMStartCountMin);
}

int32_t APMRemoteConfig::maxPSMRetryCount() const {
  return intValueFromCacheWithKey("measurement.psm_retry_count", kAPMConfigPSMRetryCount,
                                  kAPMConfigPSMRetryCountMax, kAPMConfigPSMRetryCountMin);
}

double APMRemoteConfig::PSMRetryInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.psm_retry_interval", kAPMConfigPSMRetryInterval, kAPMConfigPSMRetryIntervalMax,
      kAPMConfigPSMRetryIntervalMin);
}

int32_t APMRemoteConfig::hashPrefixBitLengthEmail() const {
  return intValueFromCacheWithKey(
      "measurement.psm_prefix_email", kAPMConfigPSMHashPrefixBitLengthEmail,
      kAPMConfigPSMHashPrefixBitLengthEmailMax, kAPMConfigPSMHashPrefixBitLengthEmailMin);
}

int32_t APMRemoteConfig::hashPrefixBitLengthPhone() const {
  return intValueFromCacheWithKey(
      "measurement.psm_prefix_phone", kAPMConfigPSMHashPrefixBitLengthPhone,
      kAPMConfigPSMHashPrefixBitLengthPhoneMax, kAPMConfigPSMHashPrefixBitLengthPhoneMin);
}

int32_t APMRemoteConfig::maxSignInDelayInDays() const {
  return intValueFromCacheWithKey("measurement.psm_signin_delay", kAPMConfigPSMSignInDelayInDays,
                                  kAPMConfigPSMSignInDelayInDaysMax,
                                  kAPMConfigPSMSignInDelayInDaysMin);
}

bool APMRemoteConfig::PSMSessionStartEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagPSMSessionStartEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.psm_session_start_enabled",
                                   APMConfigPSMSessionStartEnabled);
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthEmail() const {
  return intValueFromCacheWithKey("measurement.psm_session_prefix_email",
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthEmail,
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMax,
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMin);
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthPhone() const {
  return intValueFromCacheWithKey("measurement.psm_session_prefix_phone",
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthPhone,
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMax,
                                  kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMin);
}

bool APMRemoteConfig::PSMGroupIDEnabled() const {
  return boolValueFromCacheWithKey("measurement.psm_group_id_enabled", APMConfigPSMGroupIDEnabled);
}

int32_t APMRemoteConfig::PSMGroupIDHashPrefixBitLengthEmail() const {
  return intValueFromCacheWithKey("measurement.psm_group_id_prefix_email",
                                  APMConfigPSMGroupIDHashPrefixBitLengthEmail,
                                  APMConfigPSMGroupIDHashPrefixBitLengthEmailMax,
                                  APMConfigPSMGroupIDHashPrefixBitLengthEmailMin);
}

bool APMRemoteConfig::adsOnDeviceConversionFeatureEnabled() const {
  return boolValueFromCacheWithKey("measurement.odm2_enabled", APMConfigODM2FeatureEnabled);
}

bool APMRemoteConfig::ODM2SessionStartEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagODM2SessionStartEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.odm2_session_start_enabled",
                                   APMConfigODM2SessionStartEnabled);
}

bool APMRemoteConfig::ODM2GroupIDEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagODM2GroupIDEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.odm2_group_id_enabled",
                                   APMConfigODM2GroupIDEnabled);
}

bool APMRemoteConfig::ODFEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagODFEnabled)) return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.odf_enabled", APMConfigODFEnabled);
}

bool APMRemoteConfig::SBTEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagSBTEnabled)) return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.sbt_enabled", APMConfigSBTEnabled);
}

bool APMRemoteConfig::isDeferredDeepLinkEnabled() const {
  return boolValueFromCacheWithKey("measurement.ddl.enabled", kAPMConfigDeferredDeepLinkEnabled);
}

int32_t APMRemoteConfig::maxDeferredDeepLinkRetryCount() const {
  return intValueFromCacheWithKey("measurement.ddl.retry_count",
                                  kAPMConfigRequestDeferredDeepLinkRetryCount,
                                  kAPMConfigRequestDeferredDeepLinkRetryCountMax,
                                  kAPMConfigRequestDeferredDeepLinkRetryCountMin);
}

double APMRemoteConfig::attributionCacheTTLInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.attribution.cache.ttl", kAPMConfigAttributionCacheTTLInterval,
      kAPMConfigAttributionCacheTTLIntervalMax, kAPMConfigAttributionCacheTTLIntervalMin);
}

bool APMRemoteConfig::deepLinkURLEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagDeepLinkURLEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.deep_link_url_enabled",
                                   APMConfigDeepLinkURLEnabled);
}

bool APMRemoteConfig::urlCollectionEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagURLCollectionEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.url_collection_enabled",
                                   APMConfigURLCollectionEnabled);
}

bool APMRemoteConfig::reinstallEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagReinstallEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.reinstall.enabled", APMConfigReinstallEnabled);
}

double APMRemoteConfig::reinstallBucketInterval() const {
  if (auto flag = experimentFlag(APMExperimentFlagReinstallBucketIntervalMillis)) {
    auto seconds = flagSeconds(*flag);
    return seconds && *seconds >= kAPMConfigReinstallBucketIntervalMin &&
                   *seconds <= kAPMConfigReinstallBucketIntervalMax
               ? *seconds
               : kAPMConfigReinstallBucketInterval;
  }
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.reinstall.bucket_interval", kAPMConfigReinstallBucketInterval,
      kAPMConfigReinstallBucketIntervalMax, kAPMConfigReinstallBucketIntervalMin);
}

double APMRemoteConfig::reinstallTTLInterval() const {
  if (auto flag = experimentFlag(APMExperimentFlagReinstallTTLIntervalMillis)) {
    auto seconds = flagSeconds(*flag);
    return seconds && *seconds >= kAPMConfigReinstallTTLIntervalMin &&
                   *seconds <= kAPMConfigReinstallTTLIntervalMax
               ? *seconds
               : kAPMConfigReinstallTTLInterval;
  }
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.reinstall.ttl_interval", kAPMConfigReinstallTTLInterval,
      kAPMConfigReinstallTTLIntervalMax, kAPMConfigReinstallTTLIntervalMin);
}

double APMRemoteConfig::remoteConfigCacheTimeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.config.cache_time", kAPMConfigRemoteConfigCacheTime,
      kAPMConfigRemoteConfigCacheTimeMax, kAPMConfigRemoteConfigCacheTimeMin);
}

bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() const {
  return boolValueFromCacheWithKey("measurement.session_stitching_token_enabled",
                                   APMConfigSessionStitchingTokenFeatureEnabled);
}

bool APMRemoteConfig::SKANUpdateConversionValueEnabled() const {
  return boolValueFromCacheWithKey("measurement.skan.update_conversion_value_enabled",
                                   kAPMConfigSKANUpdateConversionValueEnabled);
}

double APMRemoteConfig::SKANInitialCVFetchDelay() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.initial_cv_fetch_delay_sec", kAPMConfigSKANInitialCVFetchDelay,
      kAPMConfigSKANInitialCVFetchDelayMax, kAPMConfigSKANInitialCVFetchDelayMin);
}

double APMRemoteConfig::SKANCVFetchRetryInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.cv_fetch_retry_interval_sec", kAPMConfigSKANCVFetchRetryInterval,
      kAPMConfigSKANCVFetchRetryIntervalMax, kAPMConfigSKANCVFetchRetryIntervalMin);
}

int32_t APMRemoteConfig::SKANCVFetchRetryLimit() const {
  return intValueFromCacheWithKey(
      "measurement.skan.cv_fetch_retry_limit", kAPMConfigSKANCVFetchRetryLimit,
      kAPMConfigSKANCVFetchRetryLimitMax, kAPMConfigSKANCVFetchRetryLimitMin);
}

double APMRemoteConfig::SKANFirstWindowCVFetchDelay() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.first_window.initial_cv_fetch_delay_sec",
      kAPMConfigSKANFirstWindowCVFetchDelay, kAPMConfigSKANFirstWindowCVFetchDelayMax,
      kAPMConfigSKANFirstWindowCVFetchDelayMin);
}

double APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.first_window.cv_fetch_retry_interval_sec",
      kAPMConfigSKANFirstWindowCVFetchRetryInterval,
      kAPMConfigSKANFirstWindowCVFetchRetryIntervalMax,
      kAPMConfigSKANFirstWindowCVFetchRetryIntervalMin);
}

int32_t APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() const {
  return intValueFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_limit",
                                  kAPMConfigSKANFirstWindowCVFetchRetryLimit,
                                  kAPMConfigSKANFirstWindowCVFetchRetryLimitMax,
                                  kAPMConfigSKANFirstWindowCVFetchRetryLimitMin);
}

double APMRemoteConfig::SKANFirstWindowUploadInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.first_window.upload_interval_sec", kAPMConfigSKANFirstWindowUploadInterval,
      kAPMConfigSKANFirstWindowUploadIntervalMax, kAPMConfigSKANFirstWindowUploadIntervalMin);
}

bool APMRemoteConfig::customerTypeEnabled() const {
  return boolValueFromCacheWithKey("measurement.customer_type_enabled",
                                   APMConfigCustomerTypeEnabled);
}

bool APMRemoteConfig::diagnosticsEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagDiagnosticsEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.diagnostics.enabled", APMConfigDiagnosticsEnabled);
}

double APMRemoteConfig::diagnosticsUploadInterval() const {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.upload.diagnostic_upload_interval", APMConfigDiagnosticsUploadInterval,
      APMConfigDiagnosticsUploadIntervalMax, APMConfigDiagnosticsUploadIntervalMin);
}

bool APMRemoteConfig::appConfigDiagnosticsEnabled() const {
  if (auto flag = experimentFlag(APMExperimentFlagAppConfigDiagnosticsEnabled))
    return APMBooleanReading(*flag);
  return boolValueFromCacheWithKey("measurement.app_config_diagnostics.enabled",
                                   APMConfigAppConfigDiagnosticsEnabled);
}
