// The engine's on-device conversion fixtures: the engine started against the loopback fake
// services with the fake outside components of the reporting tests, and looks at what the
// engine stored, logged and asked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/on_device_conversion_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace apmtest {

using platform::Value;
using testkit::ScriptedReply;
using testkit::ServicesFirst;

// Runs the engine against scripted replies on the loopback services and reads the outcome back
// from requests, database and logs. The constructor lays down the default routes, a start helper
// launches the engine, and work then goes in through `userData` or `onWorker`. The wait helpers
// step the scheduler until the network is quiet; only then do the readers below show a settled
// state. The order of the bases matters: `EngineTest`'s constructor argument already reads
// `services.baseURL()`.
class OnDeviceConversionTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  explicit OnDeviceConversionTest(testkit::ScopedEnvOptions options = {}, bool reachable = true)
      : EngineTest(withServices(std::move(options)), reachable) {
    // With no configuration to fetch, the switches a test sees are those it puts in through
    // `settings`.
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
    services.route("POST", "/psm", ScriptedReply::text(200, ""));
    // The address already carries a query string, so a parameter the engine adds has to follow
    // with "&", as in "&debug_psm_key=key-1".
    psm_.url = services.url("/psm") + "?v=1";
  }
  testkit::ScopedEnvOptions withServices(testkit::ScopedEnvOptions options) {
    options.environment["RAZIVOZEV_SERVICES"] = services.baseURL();
    return options;
  }

  // Starts with the client linked and the feature switched on.
  void startLinked() {
    // The client class is registered before the launch, while the settings need the running
    // engine's configuration object and so come last.
    psm_.install();
    start();
    settings({{"measurement.odm2_enabled", Value("1")}});
  }
  void settings(std::map<std::string, Value> values) {
    // Writes the cached values directly, without a fetch. Callers name measurement.odm2_enabled in
    // each call, next to the switch they change, and don't rely on an earlier call.
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  void onWorker(std::function<void(APMMeasurement&)> block) {
    auto e = engine();
    // The block holds its own reference to the engine. The drain below runs it before this method
    // returns, which is why callers may capture their locals by reference.
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e, block] { block(*e); });
    env().drain();
  }
  std::vector<testkit::RecordedRequest> queries() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/psm") out.push_back(r);
    return out;
  }
  // Hands user data in as the facade does and waits for the queries and their answers.
  void userData(Value data, size_t expectedQueries) {
    APMAnalytics::setODMUserData(std::move(data));
    waitForQueries(expectedQueries);
  }
  void waitForQueries(size_t expected) {
    // With `expected` 0 the condition below could hold before the handed-in work has run, so that
    // work is drained first. `expected` is the total since the requests were last cleared, not the
    // number of new ones: a second query is awaited with 2.
    env().drain();
    pumpReleasing(
        [&] { return queries().size() >= expected && !engine()->isNetworkRequestPending(); });
  }
  // A reply that keeps its query on the network until the test waits for its answer.
  static ScriptedReply held(ScriptedReply reply) {
    // Every wait through `pumpReleasing` lets held replies go, so checks on a query still in
    // flight belong before the first wait.
    reply.hang = true;
    return reply;
  }
  // Drains until `done` holds, letting the held queries go on meanwhile.
  void pumpReleasing(const std::function<bool()>& done) {
    // A failed assertion here returns from this helper alone; the calling test runs on.
    ASSERT_TRUE(testkit::stepUntil(done, [&] {
      services.releaseHanging();
      return env().drain() > 0;
    }));
    env().drain();
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    // A failed read and a missing row both come back as no value.
    return stored.ok() ? *stored : std::nullopt;
  }
  std::optional<platform::Map> stored(const std::string& name) {
    auto row = onDatabaseQueue([&] { return engine()->database()->ODMValueWithName(name); });
    return row.ok() ? *row : std::nullopt;
  }
  std::string storedText(const std::string& name) {
    auto row = stored(name);
    return row ? row->at(Value(APMODMValue)).asString() : "(none)";
  }
  double storedTime(const std::string& name) {
    auto row = stored(name);
    // -1 stands for a missing row; stored times are in seconds.
    return row ? row->at(Value(APMODMValueSetTimestamp)).asDouble() : -1;
  }
  std::vector<APMEvent> eventsNamed(const std::string& name) {
    std::vector<APMEvent> out;
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) out.push_back(row.rawEvent());
    return out;
  }

  // Advances the fake clock until an upload reached the service and its answer arrived.
  void uploadNow() {
    // Each look at the condition moves the clock on by 60 seconds. An earlier "/a" request still
    // in the list also satisfies it, so clear the requests before waiting for a further upload.
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      env().scheduler().advance(60);
      for (const auto& r : services.requests())
        if (r.path == "/a") return !engine()->isNetworkRequestPending();
      return false;
    }));
  }
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> uploadedBundles() {
    std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
    for (const auto& r : services.requests()) {
      if (r.path != "/a") continue;
      auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(r.body));
      // A body that does not parse is passed over, so a test should check how many bundles it got.
      if (!batch) continue;
      for (const message_info* b : apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
                                       .value_or(std::vector<const message_info*>{}))
        bundles.push_back(APMPBMeasurementBundle::initWithMessageInfo(b));
    }
    return bundles;
  }
  static std::map<std::string, std::string> textProperties(const APMPBMeasurementBundle& bundle) {
    std::map<std::string, std::string> properties;
    for (const message_info* u : apmpb::itemRecords(&bundle, apmslot::kBundleUserAttributes)
                                     .value_or(std::vector<const message_info*>{})) {
      auto property = APMPBUserAttribute::initWithMessageInfo(u);
      // An attribute without text is kept with "", so the map shows that it is there but not what
      // it holds.
      properties[NANOGetString(property.get(), apmslot::kUserAttributeName).value_or("")] =
          NANOGetString(property.get(), apmslot::kUserAttributeString).value_or("");
    }
    return properties;
  }

  // Stores a match property with its counters (and the stored values) set `ageDays` ago, then
  // starts.
  void startWithOldMatch(double ageDays, bool storedBefore) {
    // In seconds: an age of 2 days gives now minus 172800.
    const double then = env().clock().now() - ageDays * 86400;
    {
      // Written through a handle of its own, which the inner scope ends before `start()`, so the
      // engine finds the rows at launch as if left by an earlier run.
      auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                        APMPersistedConfig::sharedInstance());
      ASSERT_TRUE(database.ok());
      auto& db = **database;
      for (const char* name : {"_psmvalue", "_psmcount", "_psmcounthph"}) {
        // The match itself is text; both counters start at 1.
        APMValue value = std::string(name) == "_psmvalue" ? APMValue("old-match") : APMValue(1);
        ASSERT_TRUE(
            db.updateUserAttribute(*APMUserAttribute::initWithOrigin("auto", name, value, then))
                .ok());
      }
      if (storedBefore) {
        for (const char* name : {APMDatabaseODM1Value, APMDatabaseODM1SessionValue})
          ASSERT_TRUE(db.updateODMValue("old-match", name, then).ok());
      }
    }
    start();
  }

  apmtest::FakePSMClient psm_;
};

// Adds the group client. A test calls `startWithCachedEmail`, then `ask`, then `waitForAnswer` if
// a query is expected.
class GroupQueryTest : public OnDeviceConversionTest {
 protected:
  GroupQueryTest() {
    group_.url = services.url("/group");
    services.route("GET", "/group", ScriptedReply::text(200, "group-7"));
  }
  void startWithCachedEmail() {
    group_.install();
    startLinked();
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-email")));
      e.persistedConfig()->setPSMInputType(3);
      // An answer sets the current day, which closes it to further queries; clearing it leaves the
      // day open.
      e.persistedConfig()->setPSMCurrentDay(Value());
    });
  }
  void ask() {
    // Returns once the worker is drained, so a refusal can be checked at once, but an answer may
    // still be on its way.
    onWorker([](APMMeasurement& e) { e.initiateODMGroupIDProtocol(); });
  }
  void waitForAnswer(int asked) {
    pumpReleasing([&] {
      auto context = engine()->ODM1GroupContext();
      // `asked` is a running total over the fixture's life. A missing context counts as no query
      // in flight.
      return group_.asked >= asked && (!context || !context->isPSMRequestInProgress);
    });
  }
  apmtest::FakePSMGroupClient group_;
};
// Ad storage as a test sets it; nothing else is denied or set.
// Launched for on-device conversion debugging without debug logging.
class PSMDebugArgumentOnlyTest : public OnDeviceConversionTest {
 protected:
  // Static, as it supplies the base constructor's argument before this object is built.
  static testkit::ScopedEnvOptions debugArgumentOnly() {
    testkit::ScopedEnvOptions options;
    options.arguments = {"razivozev-tests", APMDebugPSMApplicationArgument};
    return options;
  }
  PSMDebugArgumentOnlyTest() : OnDeviceConversionTest(debugArgumentOnly()) {}
};

// The answer is read at each call, so a test can flip it while the engine runs.
class SwitchableConsent : public APMNeutralEngineConsent {
 public:
  bool adStorageDenied = false;
  bool isAdStorageDenied() override { return adStorageDenied; }
};

class ConversionServiceTest : public OnDeviceConversionTest {
 protected:
  explicit ConversionServiceTest(testkit::ScopedEnvOptions options = {})
      : OnDeviceConversionTest(std::move(options)) {
    consent_ = std::make_shared<SwitchableConsent>();
    services_.consent = consent_;
    // Done in the constructor, so the consent is in place before any test starts the engine.
    APMSetEngineServices(services_);
  }
  void startWithService() {
    // Links the conversion service only; a test that also needs the query client installs `psm_`
    // first.
    service_.install();
    start();
    settings({{"measurement.odm2_enabled", Value("1")}});
  }
  void store(const char* name, const std::string& value, double time) {
    // Puts the value straight into the database, with no match property or first-open event beside
    // it.
    onWorker([&](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->updateODMValue(value, name, time).ok());
    });
  }
  size_t fxWithSource(const std::string& source) {
    size_t n = 0;
    for (const auto& e : eventsNamed("_fx")) {
      auto found = e.parameters().find("_fxs");
      // The source is compared whole, so a "psm_gads" event does not count towards "psm". Events
      // without the parameter, or with one that is no text, are left out.
      n += found != e.parameters().end() && found->second.stringValue() &&
           *found->second.stringValue() == source;
    }
    return n;
  }

  std::shared_ptr<SwitchableConsent> consent_;
  apmtest::FakeConversionService service_;
};

}  // namespace apmtest
