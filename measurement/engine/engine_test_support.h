// Test support for the engine: a fake identity, services installed per test, and a fixture
// that starts measurement through the static entry on the ManualScheduler.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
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
  // Set after a new advertising identifier; the engine answers it with "_lair".
  bool lastAdvertisingIDResetWanted = false;
  bool shouldSetLastAdvertisingIDResetUserProperty() override {
    return lastAdvertisingIDResetWanted;
  }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool wanted) override {
    lastAdvertisingIDResetWanted = wanted;
  }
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

// The engine's configuration with sampling rates and custom conversions of the test's own;
// everything else is the downloaded configuration's.
class ScriptedConfiguration : public APMEngineConfiguration {
 public:
  explicit ScriptedConfiguration(std::shared_ptr<APMEngineConfiguration> inner)
      : inner_(std::move(inner)) {}
  std::map<std::string, int64_t> samplingRates;
  std::set<std::string> customConversions;

  bool isEventBlocklisted(const std::string& name) override {
    return inner_->isEventBlocklisted(name);
  }
  bool isEventCustomConversion(const std::string& name) override {
    return customConversions.count(name) != 0 || inner_->isEventCustomConversion(name);
  }
  bool eventHasSamplingRate(const std::string& name) override {
    return samplingRates.count(name) != 0;
  }
  int64_t samplingRateForEvent(const std::string& name) override {
    auto it = samplingRates.find(name);
    return it == samplingRates.end() ? 1 : it->second;
  }
  bool isExpired(APMDatabase& database) override { return inner_->isExpired(database); }
  std::string uploadURL() override { return inner_->uploadURL(); }
  bool SSTUploadEnabled() override { return inner_->SSTUploadEnabled(); }
  std::optional<std::string> SSTUploadURL() override { return inner_->SSTUploadURL(); }
  std::map<std::string, std::string> SSTUploadHTTPHeaders() override {
    return inner_->SSTUploadHTTPHeaders();
  }
  std::optional<std::string> uploadSubdomain() override { return inner_->uploadSubdomain(); }
  std::optional<std::string> remoteConfigURL(const std::string& appIDFromDMP,
                                             const std::string& platform,
                                             int64_t sdkVersion) override {
    return inner_->remoteConfigURL(appIDFromDMP, platform, sdkVersion);
  }
  bool updateMeasurementConfig(
      APMDatabase& database, const std::shared_ptr<class APMPBMeasurementConfig>& config) override {
    return inner_->updateMeasurementConfig(database, config);
  }
  std::vector<int64_t> experimentIDs() override { return inner_->experimentIDs(); }
  int64_t version() override { return inner_->version(); }

 private:
  std::shared_ptr<APMEngineConfiguration> inner_;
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
  // The engine and its facade gone, as when the application quits: the next start() is
  // another launch in the same home.
  void endLaunch() {
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    env().drain();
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
  // The diagnostics counters by "signal/metadata"; takes them out of the database.
  std::map<std::string, int64_t> diagnostics() {
    std::map<std::string, int64_t> out;
    auto rows = onDatabaseQueue([&] { return engine()->database()->consumeDiagnosticsSignals(); });
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      auto get = [&](const char* k) {
        auto it = row.find(platform::Value(k));
        return it == row.end() ? platform::Value() : it->second;
      };
      out[get("signal_name").asString() + "/" + get("metadata").asString()] += get("count").asInt();
    }
    return out;
  }
  std::vector<APMRawEventData> rawEvents() {
    auto rows = onDatabaseQueue([&] { return engine()->database()->allRawEvents(); });
    return rows.ok() ? *rows : std::vector<APMRawEventData>{};
  }
  // The codes of the stored "_err" events, in order.
  std::vector<int64_t> storedErrorCodes() {
    std::vector<int64_t> codes;
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == "_err")
        codes.push_back(row.rawEvent().parameters().at("_err").int64Value());
    return codes;
  }
  // How many lines were logged with this code.
  int64_t countOf(int64_t code) {
    int64_t n = 0;
    for (const auto& l : logged().lines()) n += l.code == code;
    return n;
  }

  std::shared_ptr<FakeIdentity> identity_;
  APMEngineServices services_;
  bool freshInstall_ = false;
};

}  // namespace apmtest
