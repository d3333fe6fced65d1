/*
 * Answers typed questions about the measurement configuration. A getter names a Setting, read()
 * takes that setting's row of kSettings at compile time, and the row's kind picks the reader that
 * turns a configured value into a bool, an integer or seconds. Values live in cache_, where the
 * first read of a key replaces its text by the resolved number; for rows that name an experiment
 * flag, flags_ is consulted first. mutex_ guards both maps and is released before text is parsed
 * or converted. The shared instance sits behind a separate mutex and is created on demand.
 */
#include "measurement/config/remote_config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>

#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/messages/messages.h"

namespace {

// A function-local static is built on first use, so code that runs during static initialization
// finds the mutex ready whatever the order of the translation units.
std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the slot itself, so a caller must hold currentMutex() for as long as it
// uses the reference.
std::shared_ptr<APMRemoteConfig>& installed() {
  static std::shared_ptr<APMRemoteConfig> config;
  return config;
}

// Cuts off the fraction and saturates at both ends, because casting a double outside the int64
// range is undefined behaviour. 1e19 gives the maximum, -2.9 gives -2, and NaN gives 0.
int64_t int64FromDouble(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, so the test
  // must be >= and not >. The lower limit, -2^63, is exact.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The number's 64-bit value, fraction cut off.
int64_t int64Of(const platform::Value& v) {
  // Doubles take the saturating route above; other kinds of value are left to asInt.
  if (const auto* d = v.doubleIf()) return int64FromDouble(*d);
  return v.asInt(0);
}

// A flag's milliseconds as seconds; a number that is not finite has no millisecond value and
// must not read as 0.
std::optional<double> flagSeconds(const platform::Value& flag) {
  // Only doubles are tested here. A flag holding text goes on to the integer reading, where text
  // without leading digits gives 0 seconds, which the caller then checks against the row's bounds.
  if (const auto* d = flag.doubleIf(); d && !std::isfinite(*d)) return std::nullopt;
  // The fraction of a millisecond is dropped before the division: 1500.9 becomes 1500 and then 1.5
  // seconds.
  return static_cast<double>(APMInt64Reading(flag)) / 1000.0;
}

}  // namespace

// Same saturating conversion as for 64 bits, but here both limits are exact as doubles. 1.9 gives
// 1, 3e9 gives 2147483647, and NaN gives 0 instead of an undefined cast.
int32_t APMInt32FromDouble(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool APMBooleanReading(const platform::Value& value) {
  // NaN compares unequal to 0, so without the second test it would read as true.
  if (const auto* d = value.doubleIf()) return *d != 0 && !std::isnan(*d);
  return value.boolValue();
}

// Reads text leniently: leading white space, one optional sign, then digits up to the first other
// character. "12abc" gives 12, " -7" gives -7, "1.5" gives 1, and text without digits gives 0. Too
// many digits saturate instead of wrapping. numberFromString, by contrast, refuses text that is
// not a number as a whole. Values that are not text go to int64Of.
int64_t APMInt64Reading(const platform::Value& value) {
  if (const auto* s = value.stringIf()) {
    // Characters are cast to unsigned char before the ctype calls, which are undefined for
    // negative values other than EOF.
    size_t i = 0;
    while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
    bool negative = false;
    // The index moves past either sign; only a minus sets the flag.
    if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) negative = (*s)[i++] == '-';
    uint64_t magnitude = 0;
    // The negative side reaches one further than the positive one, 2^63 against 2^63 - 1, so each
    // sign has its own ceiling.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < s->size() && std::isdigit(static_cast<unsigned char>((*s)[i])); ++i) {
      uint64_t digit = static_cast<uint64_t>((*s)[i] - '0');
      // The test comes before the multiplication, so the unsigned product cannot wrap. With the
      // positive limit 9223372036854775807 and a magnitude of 922337203685477580, a next digit of
      // 7 still fits and gives the limit exactly, while an 8 makes the quotient one smaller and
      // saturates. Once at the limit, the magnitude stays there for all further digits.
      magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (negative) {
      // A magnitude of 2^63 has no positive int64 to negate, so it is mapped straight to the
      // minimum.
      return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(magnitude);
    }
    return static_cast<int64_t>(magnitude);
  }
  return int64Of(value);
}

// Returns shared ownership, so a caller can go on using its instance after setCurrent has
// installed another. Such a caller keeps seeing the old instance's values; code that needs the
// latest configuration should call this again instead of holding on to the pointer.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::current() {
  std::lock_guard lock(currentMutex());
  auto& slot = installed();
  // The slot is empty at first and again after setCurrent(nullptr); either way the next caller
  // gets a new instance without cached values or flags. Creating it under the lock keeps two first
  // callers from making one each.
  if (!slot) slot = std::make_shared<APMRemoteConfig>();
  return slot;
}

// Null is allowed and means that the next current() starts afresh. If the slot held the last
// reference to the old instance, its destructor runs inside this assignment with the mutex held,
// so that destructor must not call current() or setCurrent().
void APMRemoteConfig::setCurrent(std::shared_ptr<APMRemoteConfig> config) {
  std::lock_guard lock(currentMutex());
  installed() = std::move(config);
}

namespace {
// The comma expression makes the registration run as the initializer of a constant; the value true
// itself carries no information. The registered reset empties the slot, so a test does not inherit
// its predecessor's settings.
const bool resetRegistered =
    (APMAddResetForTesting([] { APMRemoteConfig::setCurrent(nullptr); }), true);
}  // namespace

// Replaces the whole cache, the numbers already resolved included, so each setting is worked out
// again from the new values when it is next read. Keys that are missing from the new map go back
// to their defaults.
void APMRemoteConfig::setCachedValues(const std::map<std::string, platform::Value>& values) {
  std::lock_guard lock(mutex_);
  // The transparent comparator std::less<> lets the lookups below search by string_view or C
  // string without building a std::string first.
  cache_ = std::map<std::string, platform::Value, std::less<>>(values.begin(), values.end());
}

// The new flags replace the old set as a whole; nothing is merged. Flags are kept as given and
// converted at each read, so a change takes effect with the next getter call.
void APMRemoteConfig::setExperimentFlags(std::map<std::string, platform::Value> flags) {
  std::lock_guard lock(mutex_);
  flags_ = std::move(flags);
}

void APMRemoteConfig::reset() {
  {
    // The inner scope gives the mutex back before resetLoadedConfiguration() runs, so that step
    // may use methods that take the lock themselves.
    std::lock_guard lock(mutex_);
    cache_.clear();
    flags_.clear();
  }
  resetLoadedConfiguration();
}

// Gives the entry in its present state: the configured text before the setting's first read, the
// resolved number afterwards. An absent key gives a null value and, unlike numberFromCacheWithKey,
// leaves no entry behind.
platform::Value APMRemoteConfig::cachedValueForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  return it == cache_.end() ? platform::Value() : it->second;
}

std::optional<platform::Value> APMRemoteConfig::experimentFlag(const char* name) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(name);
  // A flag stored as null counts as not set, so the setting falls back to its cached value.
  if (it == flags_.end() || it->second.isNull()) return std::nullopt;
  return it->second;
}

// Writes the cache although the method is const. An existing entry is replaced, even one that is
// already resolved, so the next read of that key starts from the new value. A null value or an
// empty key is logged and refused with nullopt, and the cache stays as it was.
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

// Accepts text only if all of it is a plain decimal number. "12" gives the integer 12, "7." the
// integer 7, ".5" the double 0.5; "1e3", " 5" and "12px" give nullopt. A value that is not text is
// logged, while malformed text is refused without a log line.
std::optional<platform::Value> APMRemoteConfig::numberFromString(const platform::Value& value) {
  const std::string* text = value.stringIf();
  if (!text) {
    APMMonitor::shared()->logWithLevel(2, 29018, "Cannot parse number from non-string", value);
    return std::nullopt;
  }
  // Plain decimal text: an optional sign, digits, an optional fraction.
  const std::string& s = *text;
  // The text is scanned by hand first because strtoll and strtod are more tolerant: they skip
  // leading white space, and strtod also takes exponents, hexadecimal and "inf".
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // The digits on both sides of the point are counted so that text without any, such as "-" or
  // ".", can be told from a number.
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  // Stopping before the end means that some character does not belong to a number.
  if (i != s.size() || intDigits + fracDigits == 0) return std::nullopt;
  // Whole numbers take the integer route, which keeps all 64 bits; a double would lose precision
  // above 2^53.
  if (!point || fracDigits == 0) {
    // strtoll reports overflow through errno and does not clear it on success, so an old error has
    // to be wiped first.
    errno = 0;
    char* end = nullptr;
    long long whole = std::strtoll(s.c_str(), &end, 10);
    // On overflow the code falls through to the double: "99999999999999999999" becomes 1e20
    // instead of being refused.
    if (errno == 0) return platform::Value(static_cast<int64_t>(whole));
  }
  double d = std::strtod(s.c_str(), nullptr);
  // Several hundred digits overflow even a double; the resulting infinity is refused here and does
  // not reach a bounds check.
  if (!std::isfinite(d)) return std::nullopt;
  return platform::Value(d);
}

// Resolves a key to a number and remembers the outcome. A missing key stores and returns the
// default; an entry that is already a number is returned untouched; anything else is parsed,
// converted by the optional block and checked against the optional bounds, and then the result, or
// the default if a step failed, replaces the entry. The default itself is not checked, so callers
// must pass one that lies within their bounds.
std::optional<platform::Value> APMRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const platform::Value& defaultValue,
    const std::optional<platform::Value>& maxValue, const std::optional<platform::Value>& minValue,
    const Conversion& block) const {
  // This is the only path to nullopt; the typed readers below turn it into 0 or false.
  if (key.empty()) {
    APMMonitor::shared()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  // The entry is copied out so that parsing, logging and the caller's block run without the lock.
  platform::Value entry;
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      // From now on the stored default counts as the key's resolved value: a later call with
      // another default still gets this one.
      cache_.emplace(std::string(key), defaultValue);
      return defaultValue;
    }
    entry = it->second;
  }
  // This keeps a converted value from being converted again, for example divided by 1000 twice. It
  // also covers numbers put in directly by setCachedValues or cacheValue: neither the block nor
  // the bounds apply to them, so a number cached for an interval is taken as seconds.
  if (entry.isNumber()) return entry;  // a resolved number is final
  std::optional<platform::Value> number = numberFromString(entry);
  // Conversion precedes the bounds check, so bounds are given in the unit of the answer. For an
  // interval, "1500" becomes 1.5 and is compared with limits in seconds.
  if (number && block) number = block(*number);
  platform::Value result = defaultValue;
  // Both bounds are inclusive. A number outside them is not moved to the nearest bound but gives
  // way to the default: with bounds 0 to 10 and a default of 4, "11" gives 4.
  if (number && !number->isNull() && !(minValue && *number < *minValue) &&
      !(maxValue && *number > *maxValue)) {
    result = *number;
  }
  std::lock_guard lock(mutex_);
  // The default is stored as well when the text was unusable, so later reads take the short way
  // out above and do not parse or log again.
  cache_.insert_or_assign(std::string(key), result);
  return result;
}

// Default, maximum, minimum and answer are in seconds; only configured text is in milliseconds.
// "90000" is stored and returned as 90.0, and a second call returns that 90.0 without dividing
// again.
double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) const {
  auto number = numberFromCacheWithKey(
      key, platform::Value(defaultValue), platform::Value(maxValue), platform::Value(minValue),
      [](const platform::Value& parsed) {
        // int64Of drops a fraction of a millisecond before the division: "1500.7" gives 1.5.
        return platform::Value(static_cast<double>(int64Of(parsed)) / 1000.0);
      });
  return number ? number->asDouble(0) : 0.0;
}

// Limits are compared before any fraction is cut off: with a maximum of 10, "2.7" passes and gives
// 2, while "10.5" is out of range and gives the default, not 10.
int32_t APMRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
  auto number = numberFromCacheWithKey(key, platform::Value(int64_t{defaultValue}),
                                       platform::Value(int64_t{maxValue}),
                                       platform::Value(int64_t{minValue}));
  if (!number) return 0;
  // Text with a fraction stays a double in the cache and is truncated at each read.
  if (const auto* d = number->doubleIf()) return APMInt32FromDouble(*d);
  int64_t v = number->asInt(0);
  // Checked text already fits, but a number cached directly skips the bounds and may exceed 32
  // bits; it saturates here instead of wrapping in the cast.
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A configured fraction is bounds-checked first and cut off afterwards, as in the 32-bit reader.
int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
  auto number = numberFromCacheWithKey(key, platform::Value(defaultValue),
                                       platform::Value(maxValue), platform::Value(minValue));
  return number ? int64Of(*number) : 0;
}

// The form without bounds: any text that parses is accepted, and one too large for 64 bits arrives
// as a double and saturates in int64Of.
int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    int64_t defaultValue) const {
  auto number =
      numberFromCacheWithKey(key, platform::Value(defaultValue), std::nullopt, std::nullopt);
  return number ? int64Of(*number) : 0;
}

// Goes through the integer reader with bounds 0 and 1. "1" is true and "0" is false; "2" is out of
// range and "true" does not parse, so both give the default. A number cached directly skips the
// bounds and is true only if it reads as 1.
bool APMRemoteConfig::boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const {
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

// Has no row or key of its own: it follows the configurable public limit, but never falls below
// the fixed internal constant.
int32_t APMRemoteConfig::maxInternalEventParameterValueLength() const {
  return std::max(maxPublicEventParameterValueLength(),
                  APMDataTypeInternalEventParameterMaxValueLength);
}

namespace {

// How a setting's configured text reads.
enum class Kind {
  kBool,
  kInt32,
  kInt64,
  kInterval,  // milliseconds in the text, seconds in the answer
  // A count read through the interval reader, so the configured text is divided by 1000 first.
  kIntervalCount,
};

// One line of the settings table. Rows are filled by position, with the default before the minimum
// and the maximum; exchanging two of them still compiles, and tableIsSound catches it only if the
// default then falls outside the bounds.
struct SettingRow {
  // Also gives the row's index in the table, which lets rowOf do without a search.
  APMRemoteConfig::Setting setting;
  const char* key;
  // In the unit of the answer, so seconds for an interval. Doubles serve all kinds here: they hold
  // each 32-bit integer exactly, and whole 64-bit numbers up to 2^53.
  double defaultValue, minimum, maximum;
  Kind kind;
  // Null means that no experiment can override the setting.
  const char* experimentFlag = nullptr;
};

using S = APMRemoteConfig::Setting;

// Every setting: its key, default and inclusive bounds, kind and the experiment flag that
// overrides it. Booleans are bounded by 0 and 1. A few limits have no default of their own and
// start at their maximum.
constexpr SettingRow kSettings[] = {
    {S::SSTUploadEnabled, "measurement.sst_upload_enabled", APMConfigSSTUploadEnabled, 0, 1,
     Kind::kBool},
    {S::uploadingBackoffInterval, "measurement.upload.backoff_period",
     kAPMConfigUploadingBackoffInterval, kAPMConfigUploadingBackoffIntervalMin,
     kAPMConfigUploadingBackoffIntervalMax, Kind::kInterval},
    {S::maxAudienceCount, "measurement.audience.max_count", kAPMConfigMaxAudienceCount,
     kAPMConfigMaxAudienceCountMin, kAPMConfigMaxAudienceCountMax, Kind::kInt32},
    {S::maxFiltersPerAudience, "measurement.audience.filter_max_count_per_audience",
     kAPMConfigMaxFiltersPerAudience, kAPMConfigMaxFiltersPerAudienceMin,
     kAPMConfigMaxFiltersPerAudienceMax, Kind::kInt32},
    {S::maxFilterResultCount, "measurement.audience.filter_result_max_count",
     kAPMConfigMaxFilterResultCount, kAPMConfigMaxFilterResultCountMin,
     kAPMConfigMaxFilterResultCountMax, Kind::kInt32},
    {S::maxParametersPerFilter, "measurement.audience.parameter_max_count_filter",
     kAPMConfigMaxParametersPerFilter, kAPMConfigMaxParametersPerFilterMin,
     kAPMConfigMaxParametersPerFilterMax, Kind::kInt32},
    {S::databaseDeleteStaleBundlesInterval, "measurement.upload.stale_data_deletion_interval",
     kAPMConfigDatabaseDeleteStaleBundlesInterval, kAPMConfigDatabaseDeleteStaleBundlesIntervalMin,
     kAPMConfigDatabaseDeleteStaleBundlesIntervalMax, Kind::kInterval},
    {S::maxQueueTime, "measurement.upload.max_queue_time", kAPMConfigMaxQueueTime,
     kAPMConfigMaxQueueTimeMin, kAPMConfigMaxQueueTimeMax, Kind::kInterval},
    {S::passthroughExperimentReportingEnabled,
     "measurement.passthrough_experiment_reporting_enabled",
     APMConfigPassthroughExperimentReportingEnabled, 0, 1, Kind::kBool,
     APMExperimentFlagPassthroughExperimentReportingEnabled},
    {S::adIDCacheTime, "measurement.ad_id_cache_time", kAPMConfigAdIDCacheTime,
     kAPMConfigAdIDCacheTimeMin, kAPMConfigAdIDCacheTimeMax, Kind::kInterval},
    {S::gateIDFAOnATTMASEnabled, "measurement.attmas_gate", kAPMConfigGateIDFAOnATTMAS, 0, 1,
     Kind::kBool},
    {S::monitoringSamplePeriod, "measurement.monitoring.sample_period_millis",
     kAPMConfigMonitoringSamplePeriod, kAPMConfigMonitoringSamplePeriodMin,
     kAPMConfigMonitoringSamplePeriodMax, Kind::kInterval},
    {S::isNetworkBackgroundSessionEnabled, "measurement.network.background_session_enabled",
     kAPMConfigNetworkBackgroundSessionEnabled, 0, 1, Kind::kBool},
    {S::networkTimeout, "measurement.network.network_timeout", kAPMConfigNetworkTimeout,
     kAPMConfigNetworkTimeoutMin, kAPMConfigNetworkTimeoutMax, Kind::kInterval},
    {S::sessionDefaultTimeoutInterval, "measurement.session.default_timeout_interval",
     kAPMConfigSessionDefaultTimeoutInterval, kAPMConfigSessionDefaultTimeoutIntervalMin,
     kAPMConfigSessionDefaultTimeoutIntervalMax, Kind::kInterval},
    {S::sessionEventUserEngagementInterval, "measurement.session.event_user_engagement_interval",
     kAPMConfigSessionEventUserEngagementInterval, kAPMConfigSessionEventUserEngagementIntervalMin,
     kAPMConfigSessionEventUserEngagementIntervalMax, Kind::kInterval},
    {S::efficientEngagementReportingEnabled,
     "measurement.collection.efficient_engagement_reporting_enabled",
     kAPMConfigEfficientEngagementReportingEnabled, 0, 1, Kind::kBool},
    {S::redundantEngagementRemovalEnabled,
     "measurement.collection.redundant_engagement_removal_enabled",
     kAPMConfigRedundantEngagementRemovalEnabled, 0, 1, Kind::kBool},
    {S::maxConversionsPerDay, "measurement.upload.max_conversions_per_day",
     kAPMConfigMaxConversionsPerDay, kAPMConfigMaxConversionsPerDayMin,
     kAPMConfigMaxConversionsPerDayMax, Kind::kInt32},
    {S::maxEventsPerDay, "measurement.upload.max_events_per_day", kAPMConfigMaxEventsPerDay,
     kAPMConfigMaxEventsPerDayMin, kAPMConfigMaxEventsPerDayMax, Kind::kInt32},
    {S::maxPublicEventsPerDay, "measurement.upload.max_public_events_per_day",
     kAPMConfigMaxPublicEventsPerDay, kAPMConfigMaxPublicEventsPerDayMin,
     kAPMConfigMaxPublicEventsPerDayMax, Kind::kInt32},
    {S::maxErrorEventsPerDay, "measurement.upload.max_error_events_per_day",
     kAPMConfigMaxErrorEventsPerDay, kAPMConfigMaxErrorEventsPerDayMin,
     kAPMConfigMaxErrorEventsPerDayMax, Kind::kInt32},
    {S::maxTrackedCurrencies, "measurement.lifetimevalue.max_currency_tracked",
     kAPMConfigMaxTrackedCurrencies, kAPMConfigMaxTrackedCurrenciesMin,
     kAPMConfigMaxTrackedCurrenciesMax, Kind::kInt32},
    {S::maxPublicUserProperties, "measurement.upload.max_public_user_properties",
     kAPMConfigMaxPublicUserPropertiesMax, kAPMConfigMaxPublicUserPropertiesMin,
     kAPMConfigMaxPublicUserPropertiesMax, Kind::kInt32},
    {S::maxEventNameCardinality, "measurement.upload.max_event_name_cardinality",
     kAPMConfigMaxEventNameCardinalityMax, kAPMConfigMaxEventNameCardinalityMin,
     kAPMConfigMaxEventNameCardinalityMax, Kind::kInt32},
    {S::maxPublicEventParams, "measurement.upload.max_public_event_params",
     kAPMConfigMaxPublicEventParamsMax, kAPMConfigMaxPublicEventParamsMin,
     kAPMConfigMaxPublicEventParamsMax, Kind::kInt32},
    {S::maxEventsStored, "measurement.store.max_stored_events_per_app", kAPMConfigRawEventsMaxCount,
     kAPMConfigRawEventsMaxCountMin, kAPMConfigRawEventsMaxCountMax, Kind::kInt32},
    {S::uploadingInterval, "measurement.upload.interval", kAPMConfigUploadingInterval,
     kAPMConfigUploadingIntervalMin, kAPMConfigUploadingIntervalMax, Kind::kInterval},
    {S::uploadingInitialDelayInterval, "measurement.upload.initial_upload_delay_time",
     kAPMConfigUploadingInitialDelayInterval, kAPMConfigUploadingInitialDelayIntervalMin,
     kAPMConfigUploadingInitialDelayIntervalMax, Kind::kInterval},
    {S::uploadMaxBundlesLimit, "measurement.upload.max_bundles", kAPMConfigUploadMaxBundlesLimit,
     kAPMConfigUploadMaxBundlesLimitMin, kAPMConfigUploadMaxBundlesLimitMax, Kind::kInt64},
    {S::uploadMaxEventsPerBundle, "measurement.upload.max_events_per_bundle",
     kAPMConfigUploadMaxEventsPerBundle, kAPMConfigUploadMaxEventsPerBundleMin,
     kAPMConfigUploadMaxEventsPerBundleMax, Kind::kInt64},
    {S::uploadMaxSizeLimitBytes, "measurement.upload.max_batch_size",
     kAPMConfigUploadMaxSizeLimitBytes, kAPMConfigUploadMaxSizeLimitBytesMin,
     kAPMConfigUploadMaxSizeLimitBytesMax, Kind::kInt64},
    {S::uploadingRetryCount, "measurement.upload.retry_count", kAPMConfigUploadingRetryCount,
     kAPMConfigUploadingRetryCountMin, kAPMConfigUploadingRetryCountMax, Kind::kInt32},
    {S::uploadingRetryInterval, "measurement.upload.retry_time", kAPMConfigUploadingRetryInterval,
     kAPMConfigUploadingRetryIntervalMin, kAPMConfigUploadingRetryIntervalMax, Kind::kInterval},
    {S::maxBundlesCreatedPerIteration, "measurement.upload.max_bundles_created_per_iteration",
     kAPMConfigMaxBundlesCreatedPerIteration, kAPMConfigMaxBundlesCreatedPerIterationMin,
     kAPMConfigMaxBundlesCreatedPerIterationMax, Kind::kIntervalCount},
    {S::maxRealtimeEventCountPerDay, "measurement.upload.max_realtime_events_per_day",
     kAPMConfigMaxRealtimeEventPerDayCount, kAPMConfigMaxRealtimeEventPerDayCountMin,
     kAPMConfigMaxRealtimeEventPerDayCountMax, Kind::kInt32},
    {S::uploadingDebugModeInterval, "measurement.upload.debug_upload_interval",
     kAPMConfigUploadingDebugModeInterval, kAPMConfigUploadingDebugModeIntervalMin,
     kAPMConfigUploadingDebugModeIntervalMax, Kind::kInterval},
    {S::uploadingRealTimeInterval, "measurement.upload.realtime_upload_interval",
     kAPMConfigUploadingRealTimeInterval, kAPMConfigUploadingRealTimeIntervalMin,
     kAPMConfigUploadingRealTimeIntervalMax, Kind::kInterval},
    {S::blocklistInternal, "measurement.upload.blacklist_internal", kAPMConfigBlocklistInternal, 0,
     1, Kind::kBool},
    {S::blocklistPublic, "measurement.upload.blacklist_public", kAPMConfigBlocklistPublic, 0, 1,
     Kind::kBool},
    {S::isEventSamplingEnabled, "measurement.event_sampling_enabled",
     kAPMConfigEventSamplingEnabled, 0, 1, Kind::kBool},
    {S::analyticsAccountTimeZoneOffsetMinutes, "measurement.account.time_zone_offset_minutes",
     kAPMConfigAnalyticsAccountTimeZoneOffsetMinutes,
     kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMin,
     kAPMConfigAnalyticsAccountTimeZoneOffsetMinutesMax, Kind::kInt32},
    {S::checksumEnabled, "measurement.quality.checksum", kAPMConfigChecksumEnabled, 0, 1,
     Kind::kBool},
    {S::appInBackgroundParameterEnabled, "measurement.lifecycle.app_in_background_parameter",
     kAPMConfigAppInBackgroundParameterEnabled, 0, 1, Kind::kBool},
    {S::maxItemScopedCustomParameters, "measurement.upload.max_item_scoped_custom_parameters",
     kAPMConfigMaxItemScopedCustomParameters, kAPMConfigMaxItemScopedCustomParametersMin,
     kAPMConfigMaxItemScopedCustomParametersMax, Kind::kInt32},
    {S::maxPublicEventParameterValueLength, "measurement.upload.max_event_parameter_value_length",
     kAPMConfigMaxPublicEventParameterValueLengthMax,
     kAPMConfigMaxPublicEventParameterValueLengthMin,
     kAPMConfigMaxPublicEventParameterValueLengthMax, Kind::kInt32},
    {S::maxRealtimeDCUEventCountPerDay, "measurement.dma.dcu_event_max_realtime_daily_count",
     kAPMConfigMaxRealtimeDCUEventCountPerDay, kAPMConfigMaxRealtimeDCUEventCountPerDayMin,
     kAPMConfigMaxRealtimeDCUEventCountPerDayMax, Kind::kInt32},
    {S::maxPSMStartCount, "measurement.psm_start_count", kAPMConfigPSMStartCount,
     kAPMConfigPSMStartCountMin, kAPMConfigPSMStartCountMax, Kind::kInt32},
    {S::maxPSMRetryCount, "measurement.psm_retry_count", kAPMConfigPSMRetryCount,
     kAPMConfigPSMRetryCountMin, kAPMConfigPSMRetryCountMax, Kind::kInt32},
    {S::PSMRetryInterval, "measurement.psm_retry_interval", kAPMConfigPSMRetryInterval,
     kAPMConfigPSMRetryIntervalMin, kAPMConfigPSMRetryIntervalMax, Kind::kInterval},
    {S::hashPrefixBitLengthEmail, "measurement.psm_prefix_email",
     kAPMConfigPSMHashPrefixBitLengthEmail, kAPMConfigPSMHashPrefixBitLengthEmailMin,
     kAPMConfigPSMHashPrefixBitLengthEmailMax, Kind::kInt32},
    {S::hashPrefixBitLengthPhone, "measurement.psm_prefix_phone",
     kAPMConfigPSMHashPrefixBitLengthPhone, kAPMConfigPSMHashPrefixBitLengthPhoneMin,
     kAPMConfigPSMHashPrefixBitLengthPhoneMax, Kind::kInt32},
    {S::maxSignInDelayInDays, "measurement.psm_signin_delay", kAPMConfigPSMSignInDelayInDays,
     kAPMConfigPSMSignInDelayInDaysMin, kAPMConfigPSMSignInDelayInDaysMax, Kind::kInt32},
    {S::PSMSessionStartEnabled, "measurement.psm_session_start_enabled",
     APMConfigPSMSessionStartEnabled, 0, 1, Kind::kBool, APMExperimentFlagPSMSessionStartEnabled},
    {S::PSMSessionStartHashPrefixBitLengthEmail, "measurement.psm_session_prefix_email",
     kAPMConfigPSMSessionStartHashPrefixBitLengthEmail,
     kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMin,
     kAPMConfigPSMSessionStartHashPrefixBitLengthEmailMax, Kind::kInt32},
    {S::PSMSessionStartHashPrefixBitLengthPhone, "measurement.psm_session_prefix_phone",
     kAPMConfigPSMSessionStartHashPrefixBitLengthPhone,
     kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMin,
     kAPMConfigPSMSessionStartHashPrefixBitLengthPhoneMax, Kind::kInt32},
    {S::PSMGroupIDEnabled, "measurement.psm_group_id_enabled", APMConfigPSMGroupIDEnabled, 0, 1,
     Kind::kBool},
    {S::PSMGroupIDHashPrefixBitLengthEmail, "measurement.psm_group_id_prefix_email",
     APMConfigPSMGroupIDHashPrefixBitLengthEmail, APMConfigPSMGroupIDHashPrefixBitLengthEmailMin,
     APMConfigPSMGroupIDHashPrefixBitLengthEmailMax, Kind::kInt32},
    {S::adsOnDeviceConversionFeatureEnabled, "measurement.odm2_enabled",
     APMConfigODM2FeatureEnabled, 0, 1, Kind::kBool},
    {S::ODM2SessionStartEnabled, "measurement.odm2_session_start_enabled",
     APMConfigODM2SessionStartEnabled, 0, 1, Kind::kBool, APMExperimentFlagODM2SessionStartEnabled},
    {S::ODM2GroupIDEnabled, "measurement.odm2_group_id_enabled", APMConfigODM2GroupIDEnabled, 0, 1,
     Kind::kBool, APMExperimentFlagODM2GroupIDEnabled},
    {S::ODFEnabled, "measurement.odf_enabled", APMConfigODFEnabled, 0, 1, Kind::kBool,
     APMExperimentFlagODFEnabled},
    {S::SBTEnabled, "measurement.sbt_enabled", APMConfigSBTEnabled, 0, 1, Kind::kBool,
     APMExperimentFlagSBTEnabled},
    {S::isDeferredDeepLinkEnabled, "measurement.ddl.enabled", kAPMConfigDeferredDeepLinkEnabled, 0,
     1, Kind::kBool},
    {S::maxDeferredDeepLinkRetryCount, "measurement.ddl.retry_count",
     kAPMConfigRequestDeferredDeepLinkRetryCount, kAPMConfigRequestDeferredDeepLinkRetryCountMin,
     kAPMConfigRequestDeferredDeepLinkRetryCountMax, Kind::kInt32},
    {S::attributionCacheTTLInterval, "measurement.attribution.cache.ttl",
     kAPMConfigAttributionCacheTTLInterval, kAPMConfigAttributionCacheTTLIntervalMin,
     kAPMConfigAttributionCacheTTLIntervalMax, Kind::kInterval},
    {S::deepLinkURLEnabled, "measurement.deep_link_url_enabled", APMConfigDeepLinkURLEnabled, 0, 1,
     Kind::kBool, APMExperimentFlagDeepLinkURLEnabled},
    {S::urlCollectionEnabled, "measurement.url_collection_enabled", APMConfigURLCollectionEnabled,
     0, 1, Kind::kBool, APMExperimentFlagURLCollectionEnabled},
    {S::reinstallEnabled, "measurement.reinstall.enabled", APMConfigReinstallEnabled, 0, 1,
     Kind::kBool, APMExperimentFlagReinstallEnabled},
    {S::reinstallBucketInterval, "measurement.reinstall.bucket_interval",
     kAPMConfigReinstallBucketInterval, kAPMConfigReinstallBucketIntervalMin,
     kAPMConfigReinstallBucketIntervalMax, Kind::kInterval,
     APMExperimentFlagReinstallBucketIntervalMillis},
    {S::reinstallTTLInterval, "measurement.reinstall.ttl_interval", kAPMConfigReinstallTTLInterval,
     kAPMConfigReinstallTTLIntervalMin, kAPMConfigReinstallTTLIntervalMax, Kind::kInterval,
     APMExperimentFlagReinstallTTLIntervalMillis},
    {S::remoteConfigCacheTimeInterval, "measurement.config.cache_time",
     kAPMConfigRemoteConfigCacheTime, kAPMConfigRemoteConfigCacheTimeMin,
     kAPMConfigRemoteConfigCacheTimeMax, Kind::kInterval},
    {S::sessionStitchingTokenFeatureEnabled, "measurement.session_stitching_token_enabled",
     APMConfigSessionStitchingTokenFeatureEnabled, 0, 1, Kind::kBool},
    {S::SKANUpdateConversionValueEnabled, "measurement.skan.update_conversion_value_enabled",
     kAPMConfigSKANUpdateConversionValueEnabled, 0, 1, Kind::kBool},
    {S::SKANInitialCVFetchDelay, "measurement.skan.initial_cv_fetch_delay_sec",
     kAPMConfigSKANInitialCVFetchDelay, kAPMConfigSKANInitialCVFetchDelayMin,
     kAPMConfigSKANInitialCVFetchDelayMax, Kind::kInterval},
    {S::SKANCVFetchRetryInterval, "measurement.skan.cv_fetch_retry_interval_sec",
     kAPMConfigSKANCVFetchRetryInterval, kAPMConfigSKANCVFetchRetryIntervalMin,
     kAPMConfigSKANCVFetchRetryIntervalMax, Kind::kInterval},
    {S::SKANCVFetchRetryLimit, "measurement.skan.cv_fetch_retry_limit",
     kAPMConfigSKANCVFetchRetryLimit, kAPMConfigSKANCVFetchRetryLimitMin,
     kAPMConfigSKANCVFetchRetryLimitMax, Kind::kInt32},
    {S::SKANFirstWindowCVFetchDelay, "measurement.skan.first_window.initial_cv_fetch_delay_sec",
     kAPMConfigSKANFirstWindowCVFetchDelay, kAPMConfigSKANFirstWindowCVFetchDelayMin,
     kAPMConfigSKANFirstWindowCVFetchDelayMax, Kind::kInterval},
    {S::SKANFirstWindowCVFetchRetryInterval,
     "measurement.skan.first_window.cv_fetch_retry_interval_sec",
     kAPMConfigSKANFirstWindowCVFetchRetryInterval,
     kAPMConfigSKANFirstWindowCVFetchRetryIntervalMin,
     kAPMConfigSKANFirstWindowCVFetchRetryIntervalMax, Kind::kInterval},
    {S::SKANFirstWindowCVFetchRetryLimit, "measurement.skan.first_window.cv_fetch_retry_limit",
     kAPMConfigSKANFirstWindowCVFetchRetryLimit, kAPMConfigSKANFirstWindowCVFetchRetryLimitMin,
     kAPMConfigSKANFirstWindowCVFetchRetryLimitMax, Kind::kInt32},
    {S::SKANFirstWindowUploadInterval, "measurement.skan.first_window.upload_interval_sec",
     kAPMConfigSKANFirstWindowUploadInterval, kAPMConfigSKANFirstWindowUploadIntervalMin,
     kAPMConfigSKANFirstWindowUploadIntervalMax, Kind::kInterval},
    {S::customerTypeEnabled, "measurement.customer_type_enabled", APMConfigCustomerTypeEnabled, 0,
     1, Kind::kBool},
    {S::diagnosticsEnabled, "measurement.diagnostics.enabled", APMConfigDiagnosticsEnabled, 0, 1,
     Kind::kBool, APMExperimentFlagDiagnosticsEnabled},
    {S::diagnosticsUploadInterval, "measurement.upload.diagnostic_upload_interval",
     APMConfigDiagnosticsUploadInterval, APMConfigDiagnosticsUploadIntervalMin,
     APMConfigDiagnosticsUploadIntervalMax, Kind::kInterval},
    {S::appConfigDiagnosticsEnabled, "measurement.app_config_diagnostics.enabled",
     APMConfigAppConfigDiagnosticsEnabled, 0, 1, Kind::kBool,
     APMExperimentFlagAppConfigDiagnosticsEnabled},
};

// Plain indexing that relies on the order tableIsSound proves. A Setting without a row would make
// read() index past the array in a constant expression, which does not compile.
constexpr const SettingRow& rowOf(S setting) { return kSettings[static_cast<size_t>(setting)]; }

// Comparing the pointers would compare addresses; string_view compares the characters and also
// works at compile time.
constexpr bool sameText(const char* a, const char* b) {
  return std::string_view(a) == std::string_view(b);
}

// The rows are in the order of Setting, their bounds hold their defaults, their keys
// are distinct, and a flag overrides only a boolean or an interval.
constexpr bool tableIsSound() {
  constexpr size_t count = std::size(kSettings);
  if (static_cast<size_t>(kSettings[count - 1].setting) != count - 1) return false;
  for (size_t i = 0; i < count; ++i) {
    const SettingRow& row = kSettings[i];
    if (static_cast<size_t>(row.setting) != i || row.key[0] == '\0') return false;
    // numberFromCacheWithKey returns a default unchecked, so this is where it is shown to lie
    // within its bounds.
    if (row.minimum > row.defaultValue || row.defaultValue > row.maximum) return false;
    // read() looks at flags for these two kinds only; a flag on another kind would be ignored
    // without notice.
    if (row.experimentFlag && row.kind != Kind::kBool && row.kind != Kind::kInterval) return false;
    // Two settings with the same key would share a cache entry, and the one read first would fix
    // the other's value, with its own default and unit.
    for (size_t j = i + 1; j < count; ++j) {
      if (sameText(row.key, kSettings[j].key)) return false;
    }
  }
  return true;
}
// Makes a misplaced or inconsistent row a build error instead of a wrong setting at run time.
static_assert(tableIsSound());

// Maps a kind to the type its getter must return. The two kinds not named here, kInt32 and
// kIntervalCount, both end in int32_t.
template <Kind kind>
using AnswerOf = std::conditional_t<
    kind == Kind::kBool, bool,
    std::conditional_t<kind == Kind::kInt64, int64_t,
                       std::conditional_t<kind == Kind::kInterval, double, int32_t>>>;

}  // namespace

// Common body of the getters below. The setting is a template argument, so its row is a constant
// and if constexpr keeps just the branch for its kind. The template is defined in this source file
// and the getters here instantiate it, so a new setting needs an enumerator, a row at the same
// position and a getter.
template <class T, APMRemoteConfig::Setting setting>
T APMRemoteConfig::read() const {
  constexpr SettingRow row = rowOf(setting);
  // A getter that asks for the wrong type fails to compile instead of converting the value
  // silently.
  static_assert(std::is_same_v<T, AnswerOf<row.kind>>, "a setting is read as its own kind");
  if constexpr (row.kind == Kind::kBool) {
    if constexpr (row.experimentFlag != nullptr) {
      // A flag wins over the cache and is not written to it, so once the flag is gone the
      // configured value applies again. A missing or null flag falls through to the cache.
      if (auto flag = experimentFlag(row.experimentFlag)) return APMBooleanReading(*flag);
    }
    return boolValueFromCacheWithKey(row.key, row.defaultValue != 0);
  } else if constexpr (row.kind == Kind::kInt32) {
    // The readers take the maximum before the minimum, the reverse of the row's order. All these
    // arguments have one type, so the compiler would not notice a swap, and nearly every
    // configured value would then be refused.
    return intValueFromCacheWithKey(row.key, static_cast<int32_t>(row.defaultValue),
                                    static_cast<int32_t>(row.maximum),
                                    static_cast<int32_t>(row.minimum));
  } else if constexpr (row.kind == Kind::kInt64) {
    // These casts change nothing as long as the row's values are whole numbers no larger than
    // 2^53.
    return int64ValueFromCacheWithKey(row.key, static_cast<int64_t>(row.defaultValue),
                                      static_cast<int64_t>(row.maximum),
                                      static_cast<int64_t>(row.minimum));
  } else if constexpr (row.kind == Kind::kInterval) {
    if constexpr (row.experimentFlag != nullptr) {
      // A flag's interval is in milliseconds, like configured text, but is converted and checked
      // at each read, even when it is a number: 90000 gives 90.0 seconds.
      if (auto flag = experimentFlag(row.experimentFlag)) {
        auto seconds = flagSeconds(*flag);
        // A flag that is out of bounds or not finite gives the row's default; the cached value is
        // not consulted, even if it is usable.
        return seconds && *seconds >= row.minimum && *seconds <= row.maximum ? *seconds
                                                                             : row.defaultValue;
      }
    }
    return timeIntervalInSecondsFromCacheWithKey(row.key, row.defaultValue, row.maximum,
                                                 row.minimum);
  } else {
    // The count passes through the interval reader, so "5000" gives 5. The bounds are applied to
    // the divided value before the fraction is cut off, while the row's default is used as it
    // stands, undivided.
    return APMInt32FromDouble(
        timeIntervalInSecondsFromCacheWithKey(row.key, row.defaultValue, row.maximum, row.minimum));
  }
}

// As in the getters that follow, the type is spelled out so that read() can check it against the
// row's kind.
bool APMRemoteConfig::SSTUploadEnabled() const { return read<bool, S::SSTUploadEnabled>(); }

// Answers in seconds, as do the other getters that return double; the configured text is in
// milliseconds.
double APMRemoteConfig::uploadingBackoffInterval() const {
  return read<double, S::uploadingBackoffInterval>();
}

int32_t APMRemoteConfig::maxAudienceCount() const { return read<int32_t, S::maxAudienceCount>(); }

int32_t APMRemoteConfig::maxFiltersPerAudience() const {
  return read<int32_t, S::maxFiltersPerAudience>();
}

int32_t APMRemoteConfig::maxFilterResultCount() const {
  return read<int32_t, S::maxFilterResultCount>();
}

int32_t APMRemoteConfig::maxParametersPerFilter() const {
  return read<int32_t, S::maxParametersPerFilter>();
}

double APMRemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return read<double, S::databaseDeleteStaleBundlesInterval>();
}

double APMRemoteConfig::maxQueueTime() const { return read<double, S::maxQueueTime>(); }

// The row names an experiment flag, which overrides the configured value when it is set.
bool APMRemoteConfig::passthroughExperimentReportingEnabled() const {
  return read<bool, S::passthroughExperimentReportingEnabled>();
}

double APMRemoteConfig::adIDCacheTime() const { return read<double, S::adIDCacheTime>(); }

bool APMRemoteConfig::gateIDFAOnATTMASEnabled() const {
  return read<bool, S::gateIDFAOnATTMASEnabled>();
}

double APMRemoteConfig::monitoringSamplePeriod() const {
  return read<double, S::monitoringSamplePeriod>();
}

bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return read<bool, S::isNetworkBackgroundSessionEnabled>();
}

double APMRemoteConfig::networkTimeout() const { return read<double, S::networkTimeout>(); }

double APMRemoteConfig::sessionDefaultTimeoutInterval() const {
  return read<double, S::sessionDefaultTimeoutInterval>();
}

double APMRemoteConfig::sessionEventUserEngagementInterval() const {
  return read<double, S::sessionEventUserEngagementInterval>();
}

bool APMRemoteConfig::efficientEngagementReportingEnabled() const {
  return read<bool, S::efficientEngagementReportingEnabled>();
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() const {
  return read<bool, S::redundantEngagementRemovalEnabled>();
}

int32_t APMRemoteConfig::maxConversionsPerDay() const {
  return read<int32_t, S::maxConversionsPerDay>();
}

int32_t APMRemoteConfig::maxEventsPerDay() const { return read<int32_t, S::maxEventsPerDay>(); }

int32_t APMRemoteConfig::maxPublicEventsPerDay() const {
  return read<int32_t, S::maxPublicEventsPerDay>();
}

int32_t APMRemoteConfig::maxErrorEventsPerDay() const {
  return read<int32_t, S::maxErrorEventsPerDay>();
}

int32_t APMRemoteConfig::maxTrackedCurrencies() const {
  return read<int32_t, S::maxTrackedCurrencies>();
}

// The row uses its maximum as the default, so configuration can only lower this limit: text above
// the maximum gives the default, which is the maximum again.
int32_t APMRemoteConfig::maxPublicUserProperties() const {
  return read<int32_t, S::maxPublicUserProperties>();
}

// Starts at its maximum too, so configured text can reduce the limit but not raise it.
int32_t APMRemoteConfig::maxEventNameCardinality() const {
  return read<int32_t, S::maxEventNameCardinality>();
}

// Another limit whose default is its maximum; unusable text therefore leaves it fully open.
int32_t APMRemoteConfig::maxPublicEventParams() const {
  return read<int32_t, S::maxPublicEventParams>();
}

int32_t APMRemoteConfig::maxEventsStored() const { return read<int32_t, S::maxEventsStored>(); }

double APMRemoteConfig::uploadingInterval() const { return read<double, S::uploadingInterval>(); }

double APMRemoteConfig::uploadingInitialDelayInterval() const {
  return read<double, S::uploadingInitialDelayInterval>();
}

// One of the 64-bit settings: the value is an int64 from the cache to the caller and is not
// narrowed on the way.
int64_t APMRemoteConfig::uploadMaxBundlesLimit() const {
  return read<int64_t, S::uploadMaxBundlesLimit>();
}

int64_t APMRemoteConfig::uploadMaxEventsPerBundle() const {
  return read<int64_t, S::uploadMaxEventsPerBundle>();
}

int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() const {
  return read<int64_t, S::uploadMaxSizeLimitBytes>();
}

int32_t APMRemoteConfig::uploadingRetryCount() const {
  return read<int32_t, S::uploadingRetryCount>();
}

double APMRemoteConfig::uploadingRetryInterval() const {
  return read<double, S::uploadingRetryInterval>();
}

// The configured text is divided by 1000, so a count of 3 has to be configured as "3000". Moving
// the row to kInt32 would change the meaning of values already configured.
int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() const {
  return read<int32_t, S::maxBundlesCreatedPerIteration>();
}

int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() const {
  return read<int32_t, S::maxRealtimeEventCountPerDay>();
}

double APMRemoteConfig::uploadingDebugModeInterval() const {
  return read<double, S::uploadingDebugModeInterval>();
}

double APMRemoteConfig::uploadingRealTimeInterval() const {
  return read<double, S::uploadingRealTimeInterval>();
}

// The configuration key spells this word differently from the method. The key is what configured
// values are matched against, so it must not be renamed along with the code.
bool APMRemoteConfig::blocklistInternal() const { return read<bool, S::blocklistInternal>(); }

bool APMRemoteConfig::blocklistPublic() const { return read<bool, S::blocklistPublic>(); }

bool APMRemoteConfig::isEventSamplingEnabled() const {
  return read<bool, S::isEventSamplingEnabled>();
}

// The parser accepts a leading minus, so "-480" gives -480 if the row's minimum allows it;
// otherwise the default applies.
int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() const {
  return read<int32_t, S::analyticsAccountTimeZoneOffsetMinutes>();
}

bool APMRemoteConfig::checksumEnabled() const { return read<bool, S::checksumEnabled>(); }

bool APMRemoteConfig::appInBackgroundParameterEnabled() const {
  return read<bool, S::appInBackgroundParameterEnabled>();
}

int32_t APMRemoteConfig::maxItemScopedCustomParameters() const {
  return read<int32_t, S::maxItemScopedCustomParameters>();
}

// Has its maximum as the default, and also feeds maxInternalEventParameterValueLength(), so
// lowering it lowers that limit too, down to the internal constant.
int32_t APMRemoteConfig::maxPublicEventParameterValueLength() const {
  return read<int32_t, S::maxPublicEventParameterValueLength>();
}

int32_t APMRemoteConfig::maxRealtimeDCUEventCountPerDay() const {
  return read<int32_t, S::maxRealtimeDCUEventCountPerDay>();
}

int32_t APMRemoteConfig::maxPSMStartCount() const {
  // In debug mode the row's maximum is returned at once. The cache is neither read nor filled, so
  // the configured value applies again as soon as debug mode is off.
  if (APMMonitor::shared()->isDebugModeEnabled())
    return static_cast<int32_t>(rowOf(S::maxPSMStartCount).maximum);
  return read<int32_t, S::maxPSMStartCount>();
}

int32_t APMRemoteConfig::maxPSMRetryCount() const { return read<int32_t, S::maxPSMRetryCount>(); }

// Seconds between retries; the number of retries is a separate setting with its own key, and
// neither is checked against the other.
double APMRemoteConfig::PSMRetryInterval() const { return read<double, S::PSMRetryInterval>(); }

int32_t APMRemoteConfig::hashPrefixBitLengthEmail() const {
  return read<int32_t, S::hashPrefixBitLengthEmail>();
}

int32_t APMRemoteConfig::hashPrefixBitLengthPhone() const {
  return read<int32_t, S::hashPrefixBitLengthPhone>();
}

int32_t APMRemoteConfig::maxSignInDelayInDays() const {
  return read<int32_t, S::maxSignInDelayInDays>();
}

// An experiment flag overrides this switch, but the two prefix lengths that follow have no flag
// and come from configuration alone.
bool APMRemoteConfig::PSMSessionStartEnabled() const {
  return read<bool, S::PSMSessionStartEnabled>();
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthEmail() const {
  return read<int32_t, S::PSMSessionStartHashPrefixBitLengthEmail>();
}

int32_t APMRemoteConfig::PSMSessionStartHashPrefixBitLengthPhone() const {
  return read<int32_t, S::PSMSessionStartHashPrefixBitLengthPhone>();
}

// Unlike the session start switch, this row names no flag, so only configuration can change it.
bool APMRemoteConfig::PSMGroupIDEnabled() const { return read<bool, S::PSMGroupIDEnabled>(); }

int32_t APMRemoteConfig::PSMGroupIDHashPrefixBitLengthEmail() const {
  return read<int32_t, S::PSMGroupIDHashPrefixBitLengthEmail>();
}

// Its key is "measurement.odm2_enabled", which does not resemble the method's name. The getters
// below do not consult this switch; a caller that needs both conditions has to ask for both.
bool APMRemoteConfig::adsOnDeviceConversionFeatureEnabled() const {
  return read<bool, S::adsOnDeviceConversionFeatureEnabled>();
}

// Can be overridden by an experiment flag, whereas the general switch above cannot.
bool APMRemoteConfig::ODM2SessionStartEnabled() const {
  return read<bool, S::ODM2SessionStartEnabled>();
}

bool APMRemoteConfig::ODM2GroupIDEnabled() const { return read<bool, S::ODM2GroupIDEnabled>(); }

bool APMRemoteConfig::ODFEnabled() const { return read<bool, S::ODFEnabled>(); }

bool APMRemoteConfig::SBTEnabled() const { return read<bool, S::SBTEnabled>(); }

bool APMRemoteConfig::isDeferredDeepLinkEnabled() const {
  return read<bool, S::isDeferredDeepLinkEnabled>();
}

int32_t APMRemoteConfig::maxDeferredDeepLinkRetryCount() const {
  return read<int32_t, S::maxDeferredDeepLinkRetryCount>();
}

double APMRemoteConfig::attributionCacheTTLInterval() const {
  return read<double, S::attributionCacheTTLInterval>();
}

bool APMRemoteConfig::deepLinkURLEnabled() const { return read<bool, S::deepLinkURLEnabled>(); }

bool APMRemoteConfig::urlCollectionEnabled() const { return read<bool, S::urlCollectionEnabled>(); }

bool APMRemoteConfig::reinstallEnabled() const { return read<bool, S::reinstallEnabled>(); }

// Both the flag and the configured text are in milliseconds, and the bounds are in seconds. With a
// flag set, the cached value plays no part: a flag out of bounds leads to the row's default.
double APMRemoteConfig::reinstallBucketInterval() const {
  return read<double, S::reinstallBucketInterval>();
}

// The second of the two intervals that a flag can override, with the same rules as the bucket
// interval.
double APMRemoteConfig::reinstallTTLInterval() const {
  return read<double, S::reinstallTTLInterval>();
}

double APMRemoteConfig::remoteConfigCacheTimeInterval() const {
  return read<double, S::remoteConfigCacheTimeInterval>();
}

bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() const {
  return read<bool, S::sessionStitchingTokenFeatureEnabled>();
}

bool APMRemoteConfig::SKANUpdateConversionValueEnabled() const {
  return read<bool, S::SKANUpdateConversionValueEnabled>();
}

// The key ends in "_sec", but the row is an interval like the others, so the text is read as
// milliseconds: "5000" gives 5.0 seconds.
double APMRemoteConfig::SKANInitialCVFetchDelay() const {
  return read<double, S::SKANInitialCVFetchDelay>();
}

// Text in milliseconds here as well, whatever the key's ending suggests.
double APMRemoteConfig::SKANCVFetchRetryInterval() const {
  return read<double, S::SKANCVFetchRetryInterval>();
}

int32_t APMRemoteConfig::SKANCVFetchRetryLimit() const {
  return read<int32_t, S::SKANCVFetchRetryLimit>();
}

// The first-window settings have rows and defaults of their own; when one is not configured, it
// does not fall back to the general SKAN value above.
double APMRemoteConfig::SKANFirstWindowCVFetchDelay() const {
  return read<double, S::SKANFirstWindowCVFetchDelay>();
}

double APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() const {
  return read<double, S::SKANFirstWindowCVFetchRetryInterval>();
}

// Independent of SKANCVFetchRetryLimit(): changing one limit leaves the other as it is.
int32_t APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() const {
  return read<int32_t, S::SKANFirstWindowCVFetchRetryLimit>();
}

// Also an interval row under a key ending in "_sec", so its text is divided by 1000.
double APMRemoteConfig::SKANFirstWindowUploadInterval() const {
  return read<double, S::SKANFirstWindowUploadInterval>();
}

bool APMRemoteConfig::customerTypeEnabled() const { return read<bool, S::customerTypeEnabled>(); }

// An experiment flag can switch this on or off; the upload interval below has no flag and follows
// configuration only.
bool APMRemoteConfig::diagnosticsEnabled() const { return read<bool, S::diagnosticsEnabled>(); }

double APMRemoteConfig::diagnosticsUploadInterval() const {
  return read<double, S::diagnosticsUploadInterval>();
}

// Has its own key and flag and does not look at diagnosticsEnabled(), so either can be on while
// the other is off.
bool APMRemoteConfig::appConfigDiagnosticsEnabled() const {
  return read<bool, S::appConfigDiagnosticsEnabled>();
}
