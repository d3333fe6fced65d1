// Test support for the engine: a fake identity, services installed per test, and a fixture
// that starts measurement through the static entry on the ManualScheduler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "measurement/base/test_support.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/bundle_consent.h"
#include "measurement/engine/engine_services.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/net/reachability.h"

namespace apmtest {

class FakeIdentity : public APMEngineIdentity {
 public:
  std::string dmpAppID = "1:1234567890:macos:feedc0de";
  std::string instanceID = "0123456789ABCDEF0123456789ABCDEF";
  std::string origin;
  std::string bundleIdentifier = "com.razivozev.tests";
  // Stamped into bundles when set; bundles of different signals never share a batch.
  std::string consentSignals;
  int resets = 0;
  std::string appIDFromDMP() override { return dmpAppID; }
  void setAppIDFromDMP(const std::string& id) override { dmpAppID = id; }
  std::string appInstanceID() override { return instanceID; }
  void setAppInstanceID(const std::string& id) override { instanceID = id; }
  std::string randomAppInstanceID() override { return "FEDCBA9876543210FEDCBA9876543210"; }
  void updateIdentifiers() override {}
  void updateIdentifiersAndWait() override {}
  void resetEphemeralAppInstanceID() override {}
  void resetSessionStitchingToken() override { ++resets; }
  std::optional<std::string> sessionStitchingToken(int64_t, bool, bool) override {
    return std::nullopt;
  }
  bool shouldSetLastAdvertisingIDResetUserProperty() override { return false; }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool) override {}
  bool isFromAppStore() override { return false; }
  std::string identifiersOrigin() override { return origin; }
  void setIdentifiersOrigin(const std::string& o) override { origin = o; }
  std::string appID() override { return bundleIdentifier; }
  std::string appVersion() override { return "2.4.1"; }
  std::optional<int32_t> appVersionMajor() override { return 2; }
  std::optional<int32_t> appVersionMinor() override { return 4; }
  std::optional<int32_t> appVersionRelease() override { return 1; }
  std::string rozororuInstallationID() override { return "installation-7"; }
  void updateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle, bool forced) override {
    NANOSetString(&bundle, apmslot::kBundleAppInstanceID, instanceID);
    if (!consentSignals.empty() &&
        (forced || !NANOHasField(&bundle, apmslot::kBundleConsentSignals)))
      NANOSetString(&bundle, apmslot::kBundleConsentSignals, consentSignals);
  }
  void updateDMAConsentSignals(APMPBMeasurementBundle&, const std::shared_ptr<APMPBUserAttribute>&,
                               bool) override {}
  bool isConsentCompatible(const APMPBMeasurementBundle& reference,
                           const APMPBMeasurementBundle& bundle) override {
    return APMBundlesHaveCompatibleConsentState(reference, bundle);
  }
  void applyDataControls(APMPBMeasurementBundle&) override {}
};

class EngineTest : public MeasurementTest {
 protected:
  // Without a reachable network no upload ever starts: tests that upload name a loopback
  // service and ask for one.
  explicit EngineTest(testkit::ScopedEnvOptions options = {}, bool reachable = false)
      : MeasurementTest(std::move(options)) {
    const uint32_t flags =
        reachable ? static_cast<uint32_t>(platform::net::kReachabilityFlagsReachable) : 0u;
    platform::net::setReachabilityFactory([flags](const std::string& host) {
      return std::make_shared<platform::net::ScriptedReachability>(host, flags);
    });
    // The persisted state of an earlier test lives in its own, now gone, home.
    APMPersistedConfig::resetForTesting();
    identity_ = std::make_shared<FakeIdentity>();
    services_ = APMDefaultEngineServices();
    services_.identity = identity_;
    APMSetEngineServices(services_);
  }
  ~EngineTest() override {
    APMMeasurement::resetForTesting();
    env().drain();
    APMPersistedConfig::resetForTesting();
    platform::net::setReachabilityFactory(nullptr);
  }

  void start(const std::string& appID = "1:1234567890:macos:feedc0de",
             platform::Value options = platform::Value::map()) {
    if (!freshInstall_ && !APMMeasurement::hasSharedInstance()) markFirstOpenDone();
    APMAnalytics::startWithAppID(appID, "app", options);
    env().drain();
  }
  // A returning installation: its database already holds the first-open property, so the
  // start logs no first-open events. Tests of first open set freshInstall_ instead.
  void markFirstOpenDone() {
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    // A test that makes the database unusable finds out at start.
    if (!database.ok()) return;
    auto property = APMUserAttribute::initWithOrigin("auto", "_fot", APMValue(int64_t{3600000}), 1);
    EXPECT_TRUE((*database)->updateUserAttribute(property).ok());
  }
  std::shared_ptr<APMMeasurement> engine() { return APMMeasurement::sharedInstance(); }
  // Runs a look at the engine's database on the queue the database belongs to, as the
  // engine's own calls run.
  template <class F>
  auto onDatabaseQueue(F&& look) {
    std::optional<std::invoke_result_t<F>> result;
    engine()->database()->queue()->sync([&] { result.emplace(look()); });
    return std::move(*result);
  }
  std::vector<APMRawEventData> rawEvents() {
    auto rows = onDatabaseQueue([&] { return engine()->database()->allRawEvents(); });
    return rows.ok() ? *rows : std::vector<APMRawEventData>{};
  }

  std::shared_ptr<FakeIdentity> identity_;
  APMEngineServices services_;
  bool freshInstall_ = false;
};

}  // namespace apmtest
