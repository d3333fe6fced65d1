// How the engine takes each kind of answer of the configuration service: a failure is recorded
// for the retry (with a back-off when the service asks for one), an answer without a body keeps
// the configuration in force and counts as a fetch, the validators are sent back only when there
// are some, and without an address nothing is asked.
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/config_fetch_test_support.h"
#include "measurement/engine/configuration_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

class ConfigFetchAnswersTest : public apmtest::ConfigFetchFixture {
 protected:
  ConfigFetchAnswersTest()
      : ConfigFetchFixture([](const std::string& appID) {
          return apmtest::configurationWithSettings(appID, {}, /*version=*/7);
        }) {}
};

TEST_F(ConfigFetchAnswersTest, EachAnswerIsRecordedAsAFailureABackOffOrAFetch) {
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool failed;
    bool backOff;  // the service asked to be left alone for a while
  };
  const std::vector<Case> cases = {
      {"unavailable", ScriptedReply::text(503, ""), true, true},
      {"too many requests", ScriptedReply::text(429, ""), true, true},
      {"a server error", ScriptedReply::text(500, ""), true, false},
      {"forbidden", ScriptedReply::text(403, ""), true, false},
      // Answered, with nothing to take: the configuration in force stays, freshly confirmed.
      {"no content", ScriptedReply::text(204, ""), false, false},
      {"an empty body", ScriptedReply::text(200, ""), false, false},
  };
  start();
  fetch();
  ASSERT_EQ(storedVersion(), 7);
  auto persisted = APMPersistedConfig::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().scheduler().advance(90000);
    const double earlier = env().clock().now() - 60;
    persisted->setLastFailedUploadTimestamp(earlier);
    persisted->setLastBackoffTimestamp(earlier);
    const double updatedBefore = storedUpdateTime();
    configurations.script(c.reply);
    fetch();
    const double now = env().clock().now();
    EXPECT_DOUBLE_EQ(persisted->lastFailedUploadTimestamp(), c.failed ? now : 0);
    EXPECT_DOUBLE_EQ(persisted->lastBackoffTimestamp(), c.backOff ? now : (c.failed ? earlier : 0));
    EXPECT_DOUBLE_EQ(storedUpdateTime(), c.failed ? updatedBefore : now);
    EXPECT_EQ(onDatabaseQueue([&] { return engine()->remoteConfigInstance()->isExpired(); }),
              c.failed);
    EXPECT_EQ(storedVersion(), 7);
    EXPECT_EQ(engine()->remoteConfigInstance()->version(), 7);
    EXPECT_EQ(persisted->configServerETag(), kETag);
  }
}

// The validators of the configuration in force go back to the service only when they were
// given for this library version and hold something.
TEST_F(ConfigFetchAnswersTest, TheStoredValidatorsAreSentBackOnlyWhenTheyHoldSomething) {
  struct Case {
    const char* label;
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
    int64_t version;  // the library version they were stored under
    std::optional<std::string> ifNoneMatch;
    std::optional<std::string> ifModifiedSince;
  };
  const std::vector<Case> cases = {
      {"both", kETag, kLastModified, kAPMLibraryVersion, kETag, kLastModified},
      {"an empty tag", "", kLastModified, kAPMLibraryVersion, std::nullopt, kLastModified},
      {"an empty date", kETag, "", kAPMLibraryVersion, kETag, std::nullopt},
      {"none", std::nullopt, std::nullopt, kAPMLibraryVersion, std::nullopt, std::nullopt},
      {"another library version", kETag, kLastModified, kAPMLibraryVersion - 1, std::nullopt,
       std::nullopt},
  };
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted->setConfigServerETag(c.etag);
    persisted->setConfigServerLastModifiedString(c.lastModified);
    persisted->setConfigDMPVersion(c.version);
    configurations.script(ScriptedReply::text(304, ""));
    fetch();
    const auto request = requestsTo("/config/app/").back();
    EXPECT_EQ(request.header("If-None-Match"), c.ifNoneMatch);
    EXPECT_EQ(request.header("If-Modified-Since"), c.ifModifiedSince);
  }
}

// A configuration component that has no address for this app.
class NoAddressConfiguration : public apmtest::ScriptedConfiguration {
 public:
  using ScriptedConfiguration::ScriptedConfiguration;
  std::optional<std::string> remoteConfigURL(const std::string&, const std::string&,
                                             int64_t) override {
    return std::nullopt;
  }
};

TEST_F(ConfigFetchAnswersTest, WithoutAnAddressNothingIsAskedAndNothingWaitsForAnAnswer) {
  services_.configuration = std::make_shared<NoAddressConfiguration>(services_.configuration);
  APMSetEngineServices(services_);
  start();
  auto measurement = engine();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    logged().clear();
    measurement->scheduler()->workerQueue()->async(
        [measurement] { measurement->fetchRemoteConfig(); });
    env().drain();
    EXPECT_TRUE(logged().has(23125));
    EXPECT_FALSE(logged().has(23126));
    // Nothing is in flight, so the next attempt is not held back.
    EXPECT_FALSE(engine()->isNetworkRequestPending());
  }
  EXPECT_EQ(configurations.count(), 0u);
}

}  // namespace

// The group identifier is asked for after every answered fetch of a configuration that enables
// it, and at a start whose stored configuration enables it and is still current. Without a
// linked ads account each attempt ends at once, with its reason logged.
TEST_F(ConfigFetchAnswersTest, TheGroupIdentifierIsAskedForOnlyWhileTheConfigurationEnablesIt) {
  const auto configuration = [&](const char* enabled) {
    return apmtest::configurationWithSettings(
        identity_->dmpAppID, {{"measurement.psm_group_id_enabled", enabled}}, /*version=*/8);
  };
  struct Case {
    const char* label;
    const char* enabled;
    double ageAtStart;  // seconds since the stored configuration was fetched
    bool askedAtStart;
    bool askedAfterFetch;
  };
  const std::vector<Case> cases = {
      {"enabled", "1", 60, true, true},
      {"enabled, expired at start", "1", 90000, false, true},
      {"disabled", "0", 60, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    endLaunch();
    ASSERT_TRUE(apmtest::storeConfigurationBeforeStart(*APMPBMeasurementConfig::initWithBuffer(
        std::span<const uint8_t>(configuration(c.enabled)))));
    {
      auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                        APMPersistedConfig::sharedInstance());
      ASSERT_TRUE(database.ok());
      ASSERT_TRUE((*database)
                      ->updateRemoteConfigSuccessfulTimestamp(env().clock().now() - c.ageAtStart)
                      .ok());
    }
    logged().clear();
    start();
    EXPECT_EQ(logged().has(23308), c.askedAtStart);
    logged().clear();
    configurations.script([&] {
      ScriptedReply reply;
      reply.body = configuration(c.enabled);
      return reply;
    }());
    fetch();
    EXPECT_EQ(logged().has(23308), c.askedAfterFetch);
  }
}
