#include "measurement/config/remote_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "measurement/messages/messages.h"

namespace {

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
    double expected;
  };
  auto interval = [](double (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return (c.*g)(); });
  };
  auto integer = [](int32_t (APMRemoteConfig::*g)() const) {
    return Getter([g](const APMRemoteConfig& c) { return static_cast<double>((c.*g)()); });
  };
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
    if (c.configured) values[c.key] = *c.configured;
    config.setCachedValues(values);
    EXPECT_DOUBLE_EQ(c.get(config), c.expected);
    // The resolved number replaces the text and is answered as it is from now on.
    EXPECT_TRUE(config.cachedValueForKey(c.key).isNumber());
    EXPECT_DOUBLE_EQ(c.get(config), c.expected);
  }
}

TEST_F(RemoteConfigTest, EveryGetterHasADefaultWithoutConfiguration) {
  EXPECT_EQ(config.uploadingBackoffInterval(), 43200);
  EXPECT_EQ(config.maxEventsPerDay(), 100000);
  EXPECT_EQ(config.uploadMaxSizeLimitBytes(), 65536);
  EXPECT_EQ(config.maxItemScopedCustomParameters(), 27);
  EXPECT_EQ(config.PSMGroupIDHashPrefixBitLengthEmail(), 22);
  EXPECT_EQ(config.reinstallTTLInterval(), 0);
  EXPECT_TRUE(config.appConfigDiagnosticsEnabled());
  EXPECT_FALSE(config.SBTEnabled());
  EXPECT_EQ(config.cachedValueForKey("measurement.upload.backoff_period"),
            platform::Value(43200.0));
  EXPECT_EQ(config.maxInternalEventParameterValueLength(), 500);
  config.setCachedValues({{"measurement.upload.max_event_parameter_value_length", "100"}});
  EXPECT_EQ(config.maxInternalEventParameterValueLength(), 256);
}

TEST_F(RemoteConfigTest, ExperimentFlagsComeFirst) {
  config.setCachedValues(
      {{"measurement.sbt_enabled", "1"}, {"measurement.reinstall.ttl_interval", "5000"}});
  config.setExperimentFlags({{"sbt_enabled", platform::Value(0)},
                             {"reinstall_ttl_interval_millis", platform::Value(200000000000)},
                             {"reinstall_bucket_interval_millis", platform::Value("60000")},
                             {"odf_enabled", platform::Value("NO")}});
  EXPECT_FALSE(config.SBTEnabled());
  EXPECT_EQ(config.reinstallTTLInterval(), 0);
  EXPECT_EQ(config.reinstallBucketInterval(), 60);
  EXPECT_FALSE(config.ODFEnabled());
  // Nothing was cached for the flags.
  EXPECT_EQ(config.cachedValueForKey("measurement.sbt_enabled"), platform::Value("1"));
  config.setExperimentFlags({});
  EXPECT_TRUE(config.SBTEnabled());
}

TEST_F(RemoteConfigTest, DebugModeRaisesThePSMStartCount) {
  config.setCachedValues({{"measurement.psm_start_count", "2"}});
  EXPECT_EQ(config.maxPSMStartCount(), 2);
  monitor().setDebugModeEnabled(true);
  EXPECT_EQ(config.maxPSMStartCount(), 10);
}

TEST_F(RemoteConfigTest, NumbersStoredBySettingsAreAnsweredAsTheyAre) {
  config.setCachedValues({{"measurement.psm_prefix_email", platform::Value(40)}});
  EXPECT_EQ(config.hashPrefixBitLengthEmail(), 40);
}

TEST_F(RemoteConfigTest, SettingsComeFromTheConfigurationMessage) {
  auto message = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBSetting>> settings;
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"measurement.upload.interval", "120000"},
           {"measurement.upload.max_events_per_bundle", "50"},
           {"", "ignored"}}) {
    auto setting = APMPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(setting.get(), 0, std::string(name));
    NANOSetString(setting.get(), 1, std::string(value));
    settings.push_back(setting);
  }
  NANOSetArray(message.get(), 3, settings);
  config.loadSettingsFromConfig(*message);
  EXPECT_EQ(config.uploadingInterval(), 120);
  EXPECT_EQ(config.uploadMaxEventsPerBundle(), 50);
  EXPECT_TRUE(config.cachedValueForKey("").isNull());
}

TEST_F(RemoteConfigTest, GenericReaderFailuresAreLogged) {
  EXPECT_EQ(config.intValueFromCacheWithKey("", 5, 10, 0), 0);
  EXPECT_TRUE(logged().has(29020));
  EXPECT_FALSE(config.cacheValue(platform::Value(), "k").has_value());
  EXPECT_TRUE(logged().has(29019));
  EXPECT_FALSE(APMRemoteConfig::numberFromString(platform::Value(3)).has_value());
  EXPECT_TRUE(logged().has(29018));
  EXPECT_EQ(config.int64ValueFromCacheWithKey("k", 1), 1);
  config.setCachedValues({{"k", "-5000000000"}});
  EXPECT_EQ(config.int64ValueFromCacheWithKey("k", 1), -5000000000);
}

TEST_F(RemoteConfigTest, CurrentInstanceIsReplaceable) {
  auto installed = std::make_shared<APMRemoteConfig>();
  installed->setCachedValues({{"measurement.upload.retry_count", "3"}});
  APMRemoteConfig::setCurrent(installed);
  EXPECT_EQ(APMRemoteConfig::current()->uploadingRetryCount(), 3);
  APMRemoteConfig::setCurrent(nullptr);
  EXPECT_EQ(APMRemoteConfig::current()->uploadingRetryCount(), 6);
}

}  // namespace
