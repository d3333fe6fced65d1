/*
 * Pins down how a setting is resolved to a number. Tests put text or numbers into the cache with
 * setCachedValues and flags into setExperimentFlags, then call the getters. A getter that has an
 * experiment flag follows it first and leaves the cache alone; otherwise it reads its key from the
 * cache. Text is parsed and checked against the bounds, and the result, or the default, replaces
 * the text in the cache, in seconds for intervals. A number found in the cache is final and is not
 * checked again, so the order of writes and reads matters in these tests.
 */
#include "measurement/config/remote_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"

namespace {

// The configuration is default-constructed, with no app, store or message behind it. GoogleTest
// builds a new fixture for each test, so cached values and flags do not carry over.
class RemoteConfigTest : public apmtest::MeasurementTest {
 protected:
  APMRemoteConfig config;
};

TEST_F(RemoteConfigTest, SettingsReadTheirKeyWithinBounds) {
  using Getter = std::function<double(const APMRemoteConfig&)>;
  struct Case {
    const char* name;
    const char* key;
    std::optional<platform::Value> configured;  // nothing: not configured
    Getter get;
    // Intervals are expected in seconds although they are configured in milliseconds. For bundles
    // per iteration, the text 5000 is expected to read as 5, while 500 and 20000000 both give the
    // default 100.
    double expected;
  };
  // These wrappers turn getters of different return types into one function type that answers a
  // double, so that a single table can hold them all. A boolean becomes 1 or 0.
  auto interval = [](double (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return (c.*g)(); });
  };
  auto integer = [](int32_t (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return static_cast<double>((c.*g)()); });
  };
  // A double holds whole numbers exactly up to 2 to the power of 53, far above the limits compared
  // here, so the cast loses nothing.
  auto int64 = [](int64_t (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return static_cast<double>((c.*g)()); });
  };
  auto boolean = [](bool (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return (c.*g)() ? 1.0 : 0.0; });
  };
  const char* upload = "measurement.upload.interval";
  const char* bundles = "measurement.upload.max_bundles";
  const char* zone = "measurement.account.time_zone_offset_minutes";
  const char* checksum = "measurement.quality.checksum";
  const char* sst = "measurement.sst_upload_enabled";
  // Out of range means the default, not the nearest bound: 10000 ms is 10 seconds, under the
  // minimum of 15, and gives 3600. Bounds are compared before the fraction is cut, so "500.5"
  // exceeds the audience maximum of 500 and gives 100, while "99.9" passes and becomes 99.
  // Booleans follow the same path with bounds 0 and 1: "2" gives the default, "0.5" passes and is
  // cut to 0. A plus sign is accepted; blanks, exponents and words are not.
  const Case cases[] = {
      {"interval default", upload, std::nullopt, interval(&APMRemoteConfig::uploadingInterval),
       3600},
      {"interval in milliseconds", upload, platform::Value("60000"),
       interval(&APMRemoteConfig::uploadingInterval), 60},
      {"interval below minimum", upload, platform::Value("10000"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval fraction cut before dividing", upload, platform::Value("3600000.9"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval above maximum", upload, platform::Value("86400001"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval unreadable", upload, platform::Value("soon"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval not a number", upload, platform::Value("nan"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval infinite", upload, platform::Value("inf"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval with an exponent", upload, platform::Value("6e4"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"interval beyond the double range", upload, platform::Value(std::string(400, '9') + ".5"),
       interval(&APMRemoteConfig::uploadingInterval), 3600},
      {"seconds-named key still in milliseconds", "measurement.skan.initial_cv_fetch_delay_sec",
       platform::Value("60000"), interval(&APMRemoteConfig::SKANInitialCVFetchDelay), 60},
      {"int64 unreadable", bundles, platform::Value("abc"),
       int64(&APMRemoteConfig::uploadMaxBundlesLimit), 100},
      {"int64 below minimum", bundles, platform::Value("0"),
       int64(&APMRemoteConfig::uploadMaxBundlesLimit), 100},
      {"int64 at maximum", bundles, platform::Value("10000"),
       int64(&APMRemoteConfig::uploadMaxBundlesLimit), 10000},
      {"int64 beyond the 64-bit range", bundles, platform::Value("99999999999999999999"),
       int64(&APMRemoteConfig::uploadMaxBundlesLimit), 100},
      {"int at minimum", zone, platform::Value("-900"),
       integer(&APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes), -900},
      {"int below minimum", zone, platform::Value("-901"),
       integer(&APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes), 0},
      {"int fraction compared unrounded", "measurement.audience.max_count",
       platform::Value("500.5"), integer(&APMRemoteConfig::maxAudienceCount), 100},
      {"int fraction cut", "measurement.audience.max_count", platform::Value("99.9"),
       integer(&APMRemoteConfig::maxAudienceCount), 99},
      {"int infinite", "measurement.audience.max_count", platform::Value("infinity"),
       integer(&APMRemoteConfig::maxAudienceCount), 100},
      {"max-only int below the double range", "measurement.upload.max_public_event_params",
       platform::Value("-" + std::string(400, '9') + ".5"),
       integer(&APMRemoteConfig::maxPublicEventParams), 100},
      {"max-only int below the 64-bit range", "measurement.upload.max_public_event_params",
       platform::Value("-" + std::string(400, '9')),
       integer(&APMRemoteConfig::maxPublicEventParams), 100},
      {"int with a plus sign", "measurement.audience.max_count", platform::Value("+7"),
       integer(&APMRemoteConfig::maxAudienceCount), 7},
      {"int with blanks", "measurement.audience.max_count", platform::Value(" 7"),
       integer(&APMRemoteConfig::maxAudienceCount), 100},
      {"non-text entry", "measurement.audience.max_count", platform::Value(platform::Bytes{1}),
       integer(&APMRemoteConfig::maxAudienceCount), 100},
      {"max-only default", "measurement.upload.max_public_event_params", std::nullopt,
       integer(&APMRemoteConfig::maxPublicEventParams), 100},
      {"bool 1 overrides a NO default", checksum, platform::Value("1"),
       boolean(&APMRemoteConfig::checksumEnabled), 1},
      {"bool 2 gives the default", checksum, platform::Value("2"),
       boolean(&APMRemoteConfig::checksumEnabled), 0},
      {"bool -1 gives the default", sst, platform::Value("-1"),
       boolean(&APMRemoteConfig::SSTUploadEnabled), 1},
      {"bool true is not a number", sst, platform::Value("true"),
       boolean(&APMRemoteConfig::SSTUploadEnabled), 1},
      {"bool 0.5 reads NO", sst, platform::Value("0.5"),
       boolean(&APMRemoteConfig::SSTUploadEnabled), 0},
      {"bool 0", sst, platform::Value("0"), boolean(&APMRemoteConfig::SSTUploadEnabled), 0},
      {"bundles per iteration 5000", "measurement.upload.max_bundles_created_per_iteration",
       platform::Value("5000"), integer(&APMRemoteConfig::maxBundlesCreatedPerIteration), 5},
      {"bundles per iteration 500", "measurement.upload.max_bundles_created_per_iteration",
       platform::Value("500"), integer(&APMRemoteConfig::maxBundlesCreatedPerIteration), 100},
      {"bundles per iteration too many", "measurement.upload.max_bundles_created_per_iteration",
       platform::Value("20000000"), integer(&APMRemoteConfig::maxBundlesCreatedPerIteration), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, platform::Value> values;
    // A case without a value leaves the key out of the map, which is different from an empty or
    // unreadable text under it.
    if (c.configured) values[c.key] = *c.configured;
    // The value must be written again in each round. Several cases share a key, and the round
    // before left a resolved number there that would be answered without any parsing.
    config.setCachedValues(values);
    // This first read takes the path from text to number and fills the cache.
    EXPECT_DOUBLE_EQ(c.get(config), c.expected);
    // The resolved number replaces the text and is answered as it is from now on.
    EXPECT_TRUE(config.cachedValueForKey(c.key).isNumber());
    // The second read finds the number and must not convert it again. "60000" is cached as 60
    // seconds; dividing by 1000 once more would give 0.06.
    EXPECT_DOUBLE_EQ(c.get(config), c.expected);
  }
}

// Every setting of the table: its key, kind, default and inclusive bounds.
TEST_F(RemoteConfigTest, EverySettingHasItsDefaultAndBounds) {
  using Getter = std::function<double(const APMRemoteConfig&)>;
  // A generic lambda takes a pointer to any const getter, whatever its return type, and casts the
  // answer to double for comparison.
  auto read = [](auto getter) {
    return Getter(
        [getter](const APMRemoteConfig& c) { return static_cast<double>((c.*getter)()); });
  };
  // The kind decides how the text for a value is written further down: intervals are multiplied up
  // to milliseconds, the other three are written as they are.
  enum Kind { kBool, kInterval, kInt, kInt64 };
  struct Row {
    Getter get;
    const char* key;
    Kind kind;
    // For interval rows these three are in seconds, the unit the getter answers in. Booleans have
    // bounds 0 and 1, so -1 and 2 can be tried as values outside.
    double defaultValue, minimum, maximum;
  };
  // When a setting is added or its bounds change, its row belongs here. Every interval is
  // configured in milliseconds, also where the key ends in "_sec", and the bounds are inclusive.
  // The key is spelled out apart from the getter because one cannot be derived from the other: the
  // blocklist getters, for example, read keys that say "blacklist".
  const Row rows[] = {
      {read(&APMRemoteConfig::SSTUploadEnabled), "measurement.sst_upload_enabled", kBool, 1, 0, 1},
      {read(&APMRemoteConfig::uploadingBackoffInterval), "measurement.upload.backoff_period",
       kInterval, 43200, 3600, 604800},
      {read(&APMRemoteConfig::maxAudienceCount), "measurement.audience.max_count", kInt, 100, 0,
       500},
      {read(&APMRemoteConfig::maxFiltersPerAudience),
       "measurement.audience.filter_max_count_per_audience", kInt, 10, 0, 100},
      {read(&APMRemoteConfig::maxFilterResultCount), "measurement.audience.filter_result_max_count",
       kInt, 200, 0, 2000},
      {read(&APMRemoteConfig::maxParametersPerFilter),
       "measurement.audience.parameter_max_count_filter", kInt, 25, 0, 250},
      {read(&APMRemoteConfig::databaseDeleteStaleBundlesInterval),
       "measurement.upload.stale_data_deletion_interval", kInterval, 86400, 3600, 604800},
      {read(&APMRemoteConfig::maxQueueTime), "measurement.upload.max_queue_time", kInterval,
       2419200, 604800, 7862400},
      {read(&APMRemoteConfig::passthroughExperimentReportingEnabled),
       "measurement.passthrough_experiment_reporting_enabled", kBool, 1, 0, 1},
      {read(&APMRemoteConfig::adIDCacheTime), "measurement.ad_id_cache_time", kInterval, 1, 0,
       86400},
      {read(&APMRemoteConfig::gateIDFAOnATTMASEnabled), "measurement.attmas_gate", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::monitoringSamplePeriod),
       "measurement.monitoring.sample_period_millis", kInterval, 86400, 0, 604800},
      {read(&APMRemoteConfig::isNetworkBackgroundSessionEnabled),
       "measurement.network.background_session_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::networkTimeout), "measurement.network.network_timeout", kInterval, 60,
       30, 3600},
      {read(&APMRemoteConfig::sessionDefaultTimeoutInterval),
       "measurement.session.default_timeout_interval", kInterval, 1800, 0, 86400},
      {read(&APMRemoteConfig::sessionEventUserEngagementInterval),
       "measurement.session.event_user_engagement_interval", kInterval, 3600, 0, 86400},
      {read(&APMRemoteConfig::efficientEngagementReportingEnabled),
       "measurement.collection.efficient_engagement_reporting_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::redundantEngagementRemovalEnabled),
       "measurement.collection.redundant_engagement_removal_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::maxConversionsPerDay), "measurement.upload.max_conversions_per_day",
       kInt, 10000, 0, 1000000},
      {read(&APMRemoteConfig::maxEventsPerDay), "measurement.upload.max_events_per_day", kInt,
       100000, 0, 1000000},
      {read(&APMRemoteConfig::maxPublicEventsPerDay),
       "measurement.upload.max_public_events_per_day", kInt, 50000, 0, 1000000},
      {read(&APMRemoteConfig::maxErrorEventsPerDay), "measurement.upload.max_error_events_per_day",
       kInt, 1000, 0, 1000000},
      {read(&APMRemoteConfig::maxTrackedCurrencies),
       "measurement.lifetimevalue.max_currency_tracked", kInt, 4, 1, 100},
      {read(&APMRemoteConfig::maxPublicUserProperties),
       "measurement.upload.max_public_user_properties", kInt, 100, 25, 100},
      {read(&APMRemoteConfig::maxEventNameCardinality),
       "measurement.upload.max_event_name_cardinality", kInt, 2000, 500, 2000},
      {read(&APMRemoteConfig::maxPublicEventParams), "measurement.upload.max_public_event_params",
       kInt, 100, 25, 100},
      {read(&APMRemoteConfig::maxEventsStored), "measurement.store.max_stored_events_per_app", kInt,
       100000, 0, 1000000},
      {read(&APMRemoteConfig::uploadingInterval), "measurement.upload.interval", kInterval, 3600,
       15, 86400},
      {read(&APMRemoteConfig::uploadingInitialDelayInterval),
       "measurement.upload.initial_upload_delay_time", kInterval, 15, 1, 86400},
      {read(&APMRemoteConfig::uploadMaxBundlesLimit), "measurement.upload.max_bundles", kInt64, 100,
       1, 10000},
      {read(&APMRemoteConfig::uploadMaxEventsPerBundle), "measurement.upload.max_events_per_bundle",
       kInt64, 1000, 1, 1000000},
      {read(&APMRemoteConfig::uploadMaxSizeLimitBytes), "measurement.upload.max_batch_size", kInt64,
       65536, 0, 10485760},
      {read(&APMRemoteConfig::uploadingRetryCount), "measurement.upload.retry_count", kInt, 6, 1,
       24},
      {read(&APMRemoteConfig::uploadingRetryInterval), "measurement.upload.retry_time", kInterval,
       1800, 60, 86400},
      {read(&APMRemoteConfig::maxRealtimeEventCountPerDay),
       "measurement.upload.max_realtime_events_per_day", kInt, 10, 0, 10},
      {read(&APMRemoteConfig::uploadingDebugModeInterval),
       "measurement.upload.debug_upload_interval", kInterval, 1, 1, 15},
      {read(&APMRemoteConfig::uploadingRealTimeInterval),
       "measurement.upload.realtime_upload_interval", kInterval, 10, 10, 15},
      {read(&APMRemoteConfig::blocklistInternal), "measurement.upload.blacklist_internal", kBool, 0,
       0, 1},
      {read(&APMRemoteConfig::blocklistPublic), "measurement.upload.blacklist_public", kBool, 0, 0,
       1},
      {read(&APMRemoteConfig::isEventSamplingEnabled), "measurement.event_sampling_enabled", kBool,
       0, 0, 1},
      {read(&APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes),
       "measurement.account.time_zone_offset_minutes", kInt, 0, -900, 900},
      {read(&APMRemoteConfig::checksumEnabled), "measurement.quality.checksum", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::appInBackgroundParameterEnabled),
       "measurement.lifecycle.app_in_background_parameter", kBool, 1, 0, 1},
      {read(&APMRemoteConfig::maxItemScopedCustomParameters),
       "measurement.upload.max_item_scoped_custom_parameters", kInt, 27, 10, 35},
      {read(&APMRemoteConfig::maxPublicEventParameterValueLength),
       "measurement.upload.max_event_parameter_value_length", kInt, 500, 100, 500},
      {read(&APMRemoteConfig::maxRealtimeDCUEventCountPerDay),
       "measurement.dma.dcu_event_max_realtime_daily_count", kInt, 1, 0, 10},
      {read(&APMRemoteConfig::maxPSMStartCount), "measurement.psm_start_count", kInt, 3, 0, 10},
      {read(&APMRemoteConfig::maxPSMRetryCount), "measurement.psm_retry_count", kInt, 5, 0, 10},
      {read(&APMRemoteConfig::PSMRetryInterval), "measurement.psm_retry_interval", kInterval, 300,
       30, 1800},
      {read(&APMRemoteConfig::hashPrefixBitLengthEmail), "measurement.psm_prefix_email", kInt, 14,
       6, 20},
      {read(&APMRemoteConfig::hashPrefixBitLengthPhone), "measurement.psm_prefix_phone", kInt, 11,
       6, 18},
      {read(&APMRemoteConfig::maxSignInDelayInDays), "measurement.psm_signin_delay", kInt, 60, 7,
       90},
      {read(&APMRemoteConfig::PSMSessionStartEnabled), "measurement.psm_session_start_enabled",
       kBool, 1, 0, 1},
      {read(&APMRemoteConfig::PSMSessionStartHashPrefixBitLengthEmail),
       "measurement.psm_session_prefix_email", kInt, 13, 6, 20},
      {read(&APMRemoteConfig::PSMSessionStartHashPrefixBitLengthPhone),
       "measurement.psm_session_prefix_phone", kInt, 11, 6, 18},
      {read(&APMRemoteConfig::PSMGroupIDEnabled), "measurement.psm_group_id_enabled", kBool, 1, 0,
       1},
      {read(&APMRemoteConfig::PSMGroupIDHashPrefixBitLengthEmail),
       "measurement.psm_group_id_prefix_email", kInt, 22, 6, 30},
      {read(&APMRemoteConfig::adsOnDeviceConversionFeatureEnabled), "measurement.odm2_enabled",
       kBool, 0, 0, 1},
      {read(&APMRemoteConfig::ODM2SessionStartEnabled), "measurement.odm2_session_start_enabled",
       kBool, 1, 0, 1},
      {read(&APMRemoteConfig::ODM2GroupIDEnabled), "measurement.odm2_group_id_enabled", kBool, 1, 0,
       1},
      {read(&APMRemoteConfig::ODFEnabled), "measurement.odf_enabled", kBool, 1, 0, 1},
      {read(&APMRemoteConfig::SBTEnabled), "measurement.sbt_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::isDeferredDeepLinkEnabled), "measurement.ddl.enabled", kBool, 1, 0,
       1},
      {read(&APMRemoteConfig::maxDeferredDeepLinkRetryCount), "measurement.ddl.retry_count", kInt,
       5, 0, 10},
      {read(&APMRemoteConfig::attributionCacheTTLInterval), "measurement.attribution.cache.ttl",
       kInterval, 604800, 86400, 2592000},
      {read(&APMRemoteConfig::deepLinkURLEnabled), "measurement.deep_link_url_enabled", kBool, 1, 0,
       1},
      {read(&APMRemoteConfig::urlCollectionEnabled), "measurement.url_collection_enabled", kBool, 0,
       0, 1},
      {read(&APMRemoteConfig::reinstallEnabled), "measurement.reinstall.enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::reinstallBucketInterval), "measurement.reinstall.bucket_interval",
       kInterval, 21600, 0, 604800},
      {read(&APMRemoteConfig::reinstallTTLInterval), "measurement.reinstall.ttl_interval",
       kInterval, 0, 0, 157680000},
      {read(&APMRemoteConfig::remoteConfigCacheTimeInterval), "measurement.config.cache_time",
       kInterval, 3600, 60, 86400},
      {read(&APMRemoteConfig::sessionStitchingTokenFeatureEnabled),
       "measurement.session_stitching_token_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::SKANUpdateConversionValueEnabled),
       "measurement.skan.update_conversion_value_enabled", kBool, 0, 0, 1},
      {read(&APMRemoteConfig::SKANInitialCVFetchDelay),
       "measurement.skan.initial_cv_fetch_delay_sec", kInterval, 120, 30, 3600},
      {read(&APMRemoteConfig::SKANCVFetchRetryInterval),
       "measurement.skan.cv_fetch_retry_interval_sec", kInterval, 120, 30, 3600},
      {read(&APMRemoteConfig::SKANCVFetchRetryLimit), "measurement.skan.cv_fetch_retry_limit", kInt,
       4, 1, 10},
      {read(&APMRemoteConfig::SKANFirstWindowCVFetchDelay),
       "measurement.skan.first_window.initial_cv_fetch_delay_sec", kInterval, 20, 1, 3600},
      {read(&APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval),
       "measurement.skan.first_window.cv_fetch_retry_interval_sec", kInterval, 120, 30, 3600},
      {read(&APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit),
       "measurement.skan.first_window.cv_fetch_retry_limit", kInt, 4, 1, 10},
      {read(&APMRemoteConfig::SKANFirstWindowUploadInterval),
       "measurement.skan.first_window.upload_interval_sec", kInterval, 1800, 15, 86400},
      {read(&APMRemoteConfig::customerTypeEnabled), "measurement.customer_type_enabled", kBool, 1,
       0, 1},
      {read(&APMRemoteConfig::diagnosticsEnabled), "measurement.diagnostics.enabled", kBool, 1, 0,
       1},
      {read(&APMRemoteConfig::diagnosticsUploadInterval),
       "measurement.upload.diagnostic_upload_interval", kInterval, 3600, 60, 86400},
      {read(&APMRemoteConfig::appConfigDiagnosticsEnabled),
       "measurement.app_config_diagnostics.enabled", kBool, 1, 0, 1},
  };
  // Configured text for a value: intervals are written in milliseconds.
  auto text = [](const Row& r, double value) {
    // A default of 43200 seconds is written as 43200000. The cast below goes to 64 bits because
    // the largest bound, 157680000 seconds, is 157680000000 ms and does not fit in 32; it also
    // keeps std::to_string from adding decimals.
    double written = r.kind == kInterval ? value * 1000 : value;
    return platform::Value(std::to_string(static_cast<int64_t>(written)));
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    struct Case {
      const char* what;
      std::optional<platform::Value> configured;
      double expected;
    };
    // One step past a bound must give the default. For the upload interval, 14 seconds is written
    // as 14000 and 86401 seconds as 86401000, and both read as 3600, while 15 and 86400 are
    // answered as they are. Where the minimum is 0, the step below produces a negative text.
    const Case cases[] = {
        {"not configured", std::nullopt, r.defaultValue},
        {"unreadable", platform::Value("twelve"), r.defaultValue},
        {"at the minimum", text(r, r.minimum), r.minimum},
        {"at the maximum", text(r, r.maximum), r.maximum},
        {"below the minimum", text(r, r.minimum - 1), r.defaultValue},
        {"above the maximum", text(r, r.maximum + 1), r.defaultValue},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::map<std::string, platform::Value> values;
      if (c.configured) values[r.key] = *c.configured;
      // Written before each read, since the case before has turned the entry for this key into a
      // number.
      config.setCachedValues(values);
      EXPECT_EQ(r.get(config), c.expected);
      // A fallback is cached just like a valid reading, so unreadable text is parsed once and then
      // gone from the cache.
      EXPECT_TRUE(config.cachedValueForKey(r.key).isNumber());
    }
  }
}

TEST_F(RemoteConfigTest, EveryGetterHasADefaultWithoutConfiguration) {
  // These reads run on an empty cache. Each resolves to its default and stores it under its key,
  // which the cache check further down relies on.
  EXPECT_EQ(config.uploadingBackoffInterval(), 43200);
  EXPECT_EQ(config.maxEventsPerDay(), 100000);
  EXPECT_EQ(config.uploadMaxSizeLimitBytes(), 65536);
  EXPECT_EQ(config.maxItemScopedCustomParameters(), 27);
  EXPECT_EQ(config.PSMGroupIDHashPrefixBitLengthEmail(), 22);
  EXPECT_EQ(config.reinstallTTLInterval(), 0);
  EXPECT_TRUE(config.appConfigDiagnosticsEnabled());
  EXPECT_FALSE(config.SBTEnabled());
  // Shows what the read at the start of the test left behind: the default in seconds as a double,
  // not 43200000 milliseconds and not text.
  EXPECT_EQ(config.cachedValueForKey("measurement.upload.backoff_period"),
            platform::Value(43200.0));
  // The internal limit follows the public one, here at its default of 500. With the public limit
  // lowered to 100 the internal one answers 256, so shortening public values does not shorten
  // internal ones as far.
  EXPECT_EQ(config.maxInternalEventParameterValueLength(), 500);
  config.setCachedValues({{"measurement.upload.max_event_parameter_value_length", "100"}});
  EXPECT_EQ(config.maxInternalEventParameterValueLength(), 256);
}

TEST_F(RemoteConfigTest, ExperimentFlagsComeFirst) {
  // Each setting contradicts the flag set for it below, so the answer shows which of the two was
  // used.
  config.setCachedValues({{"measurement.sbt_enabled", "1"},
                          {"measurement.reinstall.ttl_interval", "5000"},
                          {"measurement.diagnostics.enabled", "0"}});
  // Flag names are not setting keys: they have no "measurement." prefix, and the interval flags
  // end in "_millis". Their values may be numbers or text, as "60000" and "NO" show.
  config.setExperimentFlags({{"sbt_enabled", platform::Value(0)},
                             {"reinstall_ttl_interval_millis", platform::Value(200000000000)},
                             {"reinstall_bucket_interval_millis", platform::Value("60000")},
                             {"odf_enabled", platform::Value("NO")},
                             {"diagnostics_enabled", platform::Value(1)}});
  EXPECT_FALSE(config.SBTEnabled());
  EXPECT_TRUE(config.diagnosticsEnabled());
  // The flag's 200000000000 ms is 200000000 seconds, past the maximum of 157680000. The answer is
  // the default 0 and not the configured 5 seconds: a flag that is present but out of range still
  // keeps the setting from being read.
  EXPECT_EQ(config.reinstallTTLInterval(), 0);
  // A text flag goes through the same conversion as a setting: 60000 ms gives 60 seconds.
  EXPECT_EQ(config.reinstallBucketInterval(), 60);
  EXPECT_FALSE(config.ODFEnabled());
  // A flag number that is not finite has no millisecond value: the default, not 0.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    config.setExperimentFlags({{"reinstall_bucket_interval_millis", platform::Value(bad)}});
    EXPECT_EQ(config.reinstallBucketInterval(), 21600);
  }
  // A finite but negative flag is below the minimum of 0 and also gives the default, 21600, with
  // no clamping to 0.
  config.setExperimentFlags({{"reinstall_bucket_interval_millis", platform::Value(-1000.0)}});
  EXPECT_EQ(config.reinstallBucketInterval(), 21600);
  // Nothing was cached for the flags.
  EXPECT_EQ(config.cachedValueForKey("measurement.sbt_enabled"), platform::Value("1"));
  // Clearing the flags has to follow the cache check above. The next read of SBTEnabled() goes to
  // the setting and replaces its text "1" by a number, after which the comparison with text would
  // no longer hold.
  config.setExperimentFlags({});
  EXPECT_TRUE(config.SBTEnabled());
  // The configured "0" decides again; while the flag was present the getter had answered yes.
  EXPECT_FALSE(config.diagnosticsEnabled());
}

TEST_F(RemoteConfigTest, DebugModeRaisesThePSMStartCount) {
  config.setCachedValues({{"measurement.psm_start_count", "2"}});
  EXPECT_EQ(config.maxPSMStartCount(), 2);
  // Debug mode is looked at on each read, ahead of the cache. The 2 read before is already cached
  // as a number, yet the answer becomes 10, the upper bound of this setting.
  monitor().setDebugModeEnabled(true);
  EXPECT_EQ(config.maxPSMStartCount(), 10);
}

TEST_F(RemoteConfigTest, NumbersStoredBySettingsAreAnsweredAsTheyAre) {
  // Whoever stores a number must bring it into range first, as happens with the
  // private-set-membership values of a message. 40 is past the email maximum of 20, 3 is under the
  // phone minimum of 6, and 120 is past the delay maximum of 90.
  config.setCachedValues({{"measurement.psm_prefix_email", platform::Value(40)},
                          {"measurement.psm_prefix_phone", platform::Value(3)},
                          {"measurement.psm_signin_delay", platform::Value(120)}});
  // Past either bound: a number is final, only text is checked.
  EXPECT_EQ(config.hashPrefixBitLengthEmail(), 40);
  EXPECT_EQ(config.hashPrefixBitLengthPhone(), 3);
  EXPECT_EQ(config.maxSignInDelayInDays(), 120);
}

TEST_F(RemoteConfigTest, GenericReaderFailuresAreLogged) {
  // The default passed is 5, yet the answer is 0: an empty key is a refused call, not a setting
  // without a value.
  EXPECT_EQ(config.intValueFromCacheWithKey("", 5, 10, 0), 0);
  EXPECT_TRUE(logged().has(29020));
  // A null value cannot be cached. The call gives no value back and logs 29019, and nothing is
  // stored under "k".
  EXPECT_FALSE(config.cacheValue(platform::Value(), "k").has_value());
  EXPECT_TRUE(logged().has(29019));
  // The parser takes text alone. A value that is already a number gives nothing and logs 29018, so
  // callers have to tell the two apart before they call it.
  EXPECT_FALSE(APMRemoteConfig::numberFromString(platform::Value(3)).has_value());
  EXPECT_TRUE(logged().has(29018));
  // The refused null left "k" unset, so the default 1 is answered. This overload takes no bounds.
  EXPECT_EQ(config.int64ValueFromCacheWithKey("k", 1), 1);
  // Overwrites what the read above resolved. -5000000000 does not fit in 32 bits, so the result
  // shows that the value stays in 64 bits all the way.
  config.setCachedValues({{"k", "-5000000000"}});
  EXPECT_EQ(config.int64ValueFromCacheWithKey("k", 1), -5000000000);
}

// The current instance is shared by the whole process. The configured 3 differs from the default
// 6, so each read shows which object answered.
TEST_F(RemoteConfigTest, CurrentInstanceIsReplaceable) {
  auto installed = std::make_shared<APMRemoteConfig>();
  installed->setCachedValues({{"measurement.upload.retry_count", "3"}});
  APMRemoteConfig::setCurrent(installed);
  EXPECT_EQ(APMRemoteConfig::current()->uploadingRetryCount(), 3);
  // Passing null removes the installed object, but current() still answers with a usable one that
  // has the defaults. It also keeps this test's object from reaching the tests that run later.
  APMRemoteConfig::setCurrent(nullptr);
  EXPECT_EQ(APMRemoteConfig::current()->uploadingRetryCount(), 6);
}

TEST_F(RemoteConfigTest, ABooleanIsOnOnlyForTheNumberOne) {
  // A number in the cache is final, so a boolean key may hold one past its range.
  struct Case {
    platform::Value cached;
    bool expected;
  };
  // The number 2 reads as off, whereas the text "2" is out of range and would give the default. A
  // number skips that check, and on means equal to 1, not merely different from 0. The text "0.5"
  // is in range and cut to 0.
  for (const Case& c : std::vector<Case>{{platform::Value(1), true},
                                         {platform::Value(0), false},
                                         {platform::Value(2), false},
                                         {platform::Value(-1), false},
                                         {platform::Value("1"), true},
                                         {platform::Value("0.5"), false}}) {
    config.setCachedValues({{"measurement.test.flag", c.cached}});
    // The default is true, so an expected false cannot have come from falling back to it.
    EXPECT_EQ(config.boolValueFromCacheWithKey("measurement.test.flag", true), c.expected)
        << c.cached.description();
  }
}

// Numbers read from flags and caller values may be anything a double can hold: each reading is
// a defined answer, clamped at the edges of its type.
TEST(RemoteConfigReadings, UntrustedNumbersReadAsDefinedClampedValues) {
  // These two are the edges at which readings stop. A plain cast of a double beyond them to an
  // integer is undefined in C++, so the range has to be settled before the conversion.
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const double nan = std::nan("");
  struct Int64Case {
    platform::Value value;
    int64_t expected;
  };
  // Text is read leniently here, unlike the text of a setting: leading blanks are skipped, digits
  // are taken up to the first other character, and text without leading digits gives 0. So "
  // -42abc" gives -42 and "x9" gives 0. Fractions are cut toward zero, which turns -12.9 into -12.
  // The smallest 64-bit value is listed because its digits without the sign do not fit in the
  // type.
  for (const Int64Case& c :
       std::vector<Int64Case>{{platform::Value(nan), 0},
                              {platform::Value(1e30), kMax64},
                              {platform::Value(-1e30), kMin64},
                              {platform::Value(12.9), 12},
                              {platform::Value(-12.9), -12},
                              {platform::Value(true), 1},
                              {platform::Value("  -42abc"), -42},
                              {platform::Value("+7"), 7},
                              {platform::Value(""), 0},
                              {platform::Value("x9"), 0},
                              {platform::Value("99999999999999999999"), kMax64},
                              {platform::Value("-9223372036854775808"), kMin64},
                              {platform::Value("-99999999999999999999"), kMin64}}) {
    EXPECT_EQ(APMInt64Reading(c.value), c.expected) << c.value.description();
  }
  struct Int32Case {
    double value;
    int32_t expected;
  };
  // 3e9 is above 2147483647 and stops there instead of wrapping to a negative number. NaN compares
  // false with every bound, so it needs an answer of its own, which is 0.
  for (const Int32Case& c : std::vector<Int32Case>{{nan, 0},
                                                   {3e9, std::numeric_limits<int32_t>::max()},
                                                   {-3e9, std::numeric_limits<int32_t>::min()},
                                                   {-7.9, -7},
                                                   {7.9, 7}}) {
    EXPECT_EQ(APMInt32FromDouble(c.value), c.expected) << c.value;
  }
  struct BoolCase {
    platform::Value value;
    bool expected;
  };
  // Here any number other than 0 counts as true, even 0.25 and -3, while a boolean setting is on
  // for 1 alone. The two readings are not interchangeable. NaN is not equal to 0 but still reads
  // as false.
  for (const BoolCase& c : std::vector<BoolCase>{{platform::Value(nan), false},
                                                 {platform::Value(0.0), false},
                                                 {platform::Value(0.25), true},
                                                 {platform::Value(-3), true},
                                                 {platform::Value(0), false},
                                                 {platform::Value("YES"), true},
                                                 {platform::Value("0"), false}}) {
    EXPECT_EQ(APMBooleanReading(c.value), c.expected) << c.value.description();
  }
}

// A setting's text is a number only when it is plain decimal: an optional sign, digits and an
// optional fraction. Whole numbers stay integers; a whole number too large for one is read as
// the double it is.
TEST(RemoteConfigReadings, OnlyPlainDecimalTextIsANumber) {
  struct Case {
    const char* text;
    // No value means the text is refused. That is different from a reading of 0, which the lenient
    // readings give for such text.
    std::optional<platform::Value> expected;
  };
  // One digit on either side of the point is enough, so "42." and ".5" are numbers while "." and
  // "+." are not. The twenty nines do not fit in 64 bits and become a double, whose nearest value
  // is 1e20. Blanks, a second sign or point, exponents and hexadecimal are refused as a whole,
  // with no partial reading of the digits in front.
  const Case cases[] = {
      {"42", platform::Value(42)},
      {"+42", platform::Value(42)},
      {"-42", platform::Value(-42)},
      {"42.", platform::Value(42)},
      {"0.5", platform::Value(0.5)},
      {".5", platform::Value(0.5)},
      {"-.5", platform::Value(-0.5)},
      {"99999999999999999999", platform::Value(1e20)},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"+.", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4e2", std::nullopt},
      {"1.5.", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto number = APMRemoteConfig::numberFromString(platform::Value(c.text));
    // This has to stop the test on a mismatch, because the checks inside the branch read the
    // expected value as well.
    ASSERT_EQ(number.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (number) {
      EXPECT_EQ(*number, *c.expected) << c.text;
      // The kind is compared apart from the value: "42." has a point but must still come out as an
      // integer, and the twenty nines must not.
      EXPECT_EQ(number->isInt(), c.expected->isInt()) << c.text;
    }
  }
}

// Texts far beyond what a reader's type holds fall back to the default instead of wrapping
// round into range.
TEST_F(RemoteConfigTest, SettingTextsBeyondTheirTypeFallBackToTheDefault) {
  struct Case {
    const char* text;
    double interval;  // "measurement.upload.interval", milliseconds
    int64_t bundles;  // "measurement.upload.max_bundles"
    int32_t retries;  // "measurement.upload.retry_count"
  };
  // The values are chosen for what wrapping would make of them. 18446744073709551616000 is a
  // multiple of 2 to the power of 64 and would wrap to 0. 4294967297 is 2 to the power of 32 plus
  // 1 and would become 1 in 32 bits, a valid retry count. "60000.9" is 60 seconds as an interval,
  // but too many bundles and too many retries.
  const Case cases[] = {
      {"99999999999999999999999.5", 3600, 100, 6},
      {"-99999999999999999999999.5", 3600, 100, 6},
      {"18446744073709551616000", 3600, 100, 6},
      {"4294967297", 3600, 100, 6},
      {"60000.9", 60, 100, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes to three readers of different type, so each case shows that a text can
    // suit one of them and be out of range for the others.
    config.setCachedValues({{"measurement.upload.interval", c.text},
                            {"measurement.upload.max_bundles", c.text},
                            {"measurement.upload.retry_count", c.text}});
    EXPECT_EQ(config.uploadingInterval(), c.interval);
    EXPECT_EQ(config.uploadMaxBundlesLimit(), c.bundles);
    EXPECT_EQ(config.uploadingRetryCount(), c.retries);
  }
}

// Every boolean flag of the experiments client decides its getter over the setting, both
// ways; without the flag the setting answers again.
TEST_F(RemoteConfigTest, EveryBooleanExperimentFlagDecidesOverItsSetting) {
  struct Case {
    // Flag and key are listed side by side because they do not match letter for letter:
    // "reinstall_enabled" belongs to "measurement.reinstall.enabled".
    const char* flag;
    const char* key;
    bool (APMRemoteConfig::*get)() const;
  };
  // A boolean getter that gains an experiment flag needs a row here, or nothing in this test ties
  // the flag to its setting.
  const Case cases[] = {
      {"passthrough_experiment_reporting_enabled",
       "measurement.passthrough_experiment_reporting_enabled",
       &APMRemoteConfig::passthroughExperimentReportingEnabled},
      {"psm_session_start_enabled", "measurement.psm_session_start_enabled",
       &APMRemoteConfig::PSMSessionStartEnabled},
      {"odm2_session_start_enabled", "measurement.odm2_session_start_enabled",
       &APMRemoteConfig::ODM2SessionStartEnabled},
      {"odm2_group_id_enabled", "measurement.odm2_group_id_enabled",
       &APMRemoteConfig::ODM2GroupIDEnabled},
      {"odf_enabled", "measurement.odf_enabled", &APMRemoteConfig::ODFEnabled},
      {"sbt_enabled", "measurement.sbt_enabled", &APMRemoteConfig::SBTEnabled},
      {"deep_link_url_enabled", "measurement.deep_link_url_enabled",
       &APMRemoteConfig::deepLinkURLEnabled},
      {"url_collection_enabled", "measurement.url_collection_enabled",
       &APMRemoteConfig::urlCollectionEnabled},
      {"reinstall_enabled", "measurement.reinstall.enabled", &APMRemoteConfig::reinstallEnabled},
      {"diagnostics_enabled", "measurement.diagnostics.enabled",
       &APMRemoteConfig::diagnosticsEnabled},
      {"app_config_diagnostics_enabled", "measurement.app_config_diagnostics.enabled",
       &APMRemoteConfig::appConfigDiagnosticsEnabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // Both directions are needed. With one alone, a getter that ignored the flag could still agree
    // with it through its default.
    for (bool setting : {false, true}) {
      config.setCachedValues({{c.key, setting ? "1" : "0"}});
      // The flag takes the opposite of the setting, so the answer can match just one of them.
      config.setExperimentFlags({{c.flag, platform::Value(setting ? 0 : 1)}});
      EXPECT_EQ((config.*c.get)(), !setting);
      // With the flag gone the getter has to reach the setting, whose text is still in the cache
      // because flag readings are not stored there.
      config.setExperimentFlags({});
      EXPECT_EQ((config.*c.get)(), setting);
    }
  }
}

// An empty key is no setting: every reader answers zero and logs it, and nothing is cached.
TEST_F(RemoteConfigTest, AnEmptyKeyReadsAsZeroAndIsNeverCached) {
  // The defaults given in these calls are 5 or true, so a zero or false answer shows that the
  // default was passed over.
  EXPECT_EQ(config.timeIntervalInSecondsFromCacheWithKey("", 5, 10, 1), 0.0);
  EXPECT_EQ(config.int64ValueFromCacheWithKey("", 5, 10, 1), 0);
  EXPECT_EQ(config.int64ValueFromCacheWithKey("", 5), 0);
  EXPECT_FALSE(config.boolValueFromCacheWithKey("", true));
  // This reader gives back a number object and not a plain value, so its refusal is the absence of
  // a number, even though 5 was offered as the default.
  EXPECT_FALSE(
      config.numberFromCacheWithKey("", platform::Value(5), std::nullopt, std::nullopt, nullptr));
  EXPECT_TRUE(logged().has(29020));
  // The value is valid and the key alone is at fault. It gets the same code, 29019, as a null
  // value under a valid key.
  EXPECT_FALSE(config.cacheValue(platform::Value(5), "").has_value());
  EXPECT_TRUE(logged().has(29019));
  // Checked after all the reads above, since a reader normally stores what it resolves; none of
  // them may have left an entry under the empty key.
  EXPECT_TRUE(config.cachedValueForKey("").isNull());
}

}  // namespace
