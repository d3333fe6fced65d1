// What the uploaded bundles carry, with the real identity and consent pieces: events stored in
// the real database, bundled and posted to the loopback measurement service, and the batches it
// receives decoded.
#include <map>
#include <set>
#include <span>

#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/file_locations.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/upload_test_support.h"
#include "platform/appkit/application.h"
#include "platform/runtime/runtime.h"
#include "testing/fake_services.h"
#include "testing/scoped_immutable.h"
#include "testing/services_env.h"
#include "utilities/gzip.h"
#include "utilities/network_test_support.h"

namespace {

using apmtest::ReceivedBundle;
using apmtest::ReceivedEvent;
using platform::Value;
using testkit::ScriptedReply;

constexpr const char* kAppID = "1:1234567890:macos:feedc0de";

class UploadedBundleTest : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  UploadedBundleTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    // The identity and consent state of their own libraries, not the engine tests' fake.
    services_ = APMDefaultEngineServices();
    APMSetEngineServices(services_);
    services.respond("GET", "/config/app/.*",
                     [](const testkit::RecordedRequest&) { return ScriptedReply::text(404, ""); });
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }

  // Starts as the facade does, with the application active so that its session runs on while
  // the test advances.
  void startEngine() {
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    if (!freshInstall_) markFirstOpenDone();
    APMAnalytics::startWithAppID(kAppID, "fa", Value::map());
    env().drain();
  }
  void settings(const std::map<std::string, Value>& values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  void log(const std::string& name, const Value& parameters = Value::map()) {
    APMAnalytics::logEventWithName(name, parameters);
    env().drain();
  }
  void logInternal(const std::string& origin, const std::string& name,
                   const Value& parameters = Value::map()) {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
    env().drain();
  }
  void consent(const Value& settings) {
    APMAnalyticsConsent::setConsent(settings, APMAnalyticsConsent::kConsentSettings3PKey);
    env().drain();
  }

  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }
  // Uploads now, and at once again while bundles are left, and answers the bundles sent since the
  // last call: uploads the engine made by itself in between (once a configuration fetch ends, say,
  // which a real loopback thread finishes at its own pace) count too.
  std::vector<ReceivedBundle> uploadNow() {
    const size_t before = consumedUploads_;
    auto measurement = engine();
    EXPECT_TRUE(
        utilities::testing::pumpUntil(env(), [&] { return !engine()->isNetworkRequestPending(); }));
    measurement->scheduler()->workerQueue()->async([measurement] { measurement->uploadData(); });
    if (!utilities::testing::pumpUntil(env(), [&] {
          return uploads().size() > before && !engine()->isNetworkRequestPending();
        })) {
      ADD_FAILURE() << "no upload";
      return {};
    }
    std::vector<ReceivedBundle> bundles;
    const auto sent = uploads();
    for (size_t i = before; i < sent.size(); ++i) {
      auto batch = apmtest::decodeBatch(sent[i].body);
      bundles.insert(bundles.end(), batch.begin(), batch.end());
    }
    consumedUploads_ = sent.size();
    return bundles;
  }
  size_t consumedUploads_ = 0;
  // The events of those bundles by name, in order.
  static std::vector<ReceivedEvent> eventsNamed(const std::vector<ReceivedBundle>& bundles,
                                                const std::string& name) {
    std::vector<ReceivedEvent> out;
    for (const auto& bundle : bundles)
      for (const auto& event : bundle.events)
        if (event.name == name) out.push_back(event);
    return out;
  }
  // The bundle holding the first event of that name.
  static const ReceivedBundle* bundleWith(const std::vector<ReceivedBundle>& bundles,
                                          const std::string& name) {
    for (const auto& bundle : bundles)
      for (const auto& event : bundle.events)
        if (event.name == name) return &bundle;
    return nullptr;
  }
  static const ReceivedBundle* bundleWith(std::vector<ReceivedBundle>&&,
                                          const std::string&) = delete;
  std::optional<APMEventAggregates> aggregates(const std::string& name) {
    auto row = onDatabaseQueue([&] { return engine()->database()->eventAggregatesWithName(name); });
    return row.ok() ? *row : std::nullopt;
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
};

TEST_F(UploadedBundleTest, EventsStoredBeforePersonalisedAdsWereDeniedTravelWithTheDenial) {
  startEngine();
  log("level_complete", Value{{Value("level"), Value(int64_t{3})}});
  consent(Value{{"ad_personalization", "denied"}});
  log("checkout_step");
  ASSERT_EQ(property("_npa")->value().int64Value(), 1);

  auto bundles = uploadNow();
  ASSERT_FALSE(bundles.empty());
  ASSERT_TRUE(bundleWith(bundles, "level_complete"));
  ASSERT_TRUE(bundleWith(bundles, "checkout_step"));
  for (const auto& bundle : bundles) {
    ASSERT_TRUE(bundle.userProperties.count("_npa")) << bundle.events.front().name;
    EXPECT_EQ(bundle.userProperties.at("_npa"), Value(int64_t{1}));
    EXPECT_TRUE(bundle.consentSignals);
    EXPECT_TRUE(bundle.dmaDiagnostics);
    EXPECT_TRUE(bundle.dmaRegion);
    EXPECT_TRUE(bundle.corePlatformServices);
  }
}

// A session start restarts the session counts that session-scoped audiences are measured by,
// and the engagement of each bundle adds up in "_lte" and "_se".
TEST_F(UploadedBundleTest, ASessionStartRestartsSessionCountsAndEngagement) {
  using namespace audiencetest;
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), apmslot::kConfigAppID, kAppID);
  // Two "level_complete" in one session.
  NANOSetArray(config.get(), apmslot::kConfigAudiences,
               std::vector<std::shared_ptr<APMPBAudience>>{
                   audience(4, {eventFilter(0, "level_complete", {}, numberFilter(2, "1"),
                                            Flags{false, false, true})})});
  ScriptedReply reply;
  reply.body = config->protoBuffer().value_or(platform::Bytes{});
  services.route("GET", std::string("/config/app/") + kAppID, reply);
  startEngine();

  struct Phase {
    const char* label;
    bool sessionStart;
    std::vector<std::pair<const char*, Value>> events;
    int64_t engagement;  // the "_et" the phase adds, without the events marked "_fr"
    bool inAudience;
  };
  const std::vector<Phase> phases = {
      {"first session",
       false,
       {{"_e", Value{{Value("_et"), Value(int64_t{1200})}}},
        {"level_complete", Value::map()},
        {"level_complete", Value::map()},
        {"_e", Value{{Value("_et"), Value(int64_t{300})}, {Value("_fr"), Value(int64_t{1})}}}},
       1200,
       true},
      {"same session",
       false,
       {{"_e", Value{{Value("_et"), Value(int64_t{700})}}},
        {"_e", Value{{Value("_et"), Value(int64_t{50})}}}},
       750,
       true},
      {"next session",
       true,
       {{"_e", Value{{Value("_et"), Value(int64_t{40})}}}, {"level_complete", Value::map()}},
       40,
       false},
  };
  uploadNow();  // the start's own events, and the configuration
  int64_t lifetime = 0;
  if (auto lte = property("_lte")) lifetime = lte->value().int64Value();
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.label);
    env().scheduler().advance(60);
    if (phase.sessionStart) logInternal("auto", "_s");
    for (const auto& [name, parameters] : phase.events) logInternal("auto", name, parameters);
    const int64_t session =
        phase.sessionStart || !property("_se") ? 0 : property("_se")->value().int64Value();
    auto bundles = uploadNow();
    ASSERT_EQ(bundles.size(), 1u);
    lifetime += phase.engagement;
    EXPECT_EQ(bundles[0].userProperties["_lte"], Value(lifetime));
    EXPECT_EQ(bundles[0].userProperties["_se"], Value(session + phase.engagement));
    EXPECT_EQ(property("_lte")->value().int64Value(), lifetime);
    const bool inAudience =
        bundles[0].audienceResults.count(4) && (bundles[0].audienceResults.at(4) & 1) != 0;
    EXPECT_EQ(inAudience, phase.inAudience);
  }
  EXPECT_EQ(aggregates("level_complete")->currentSessionCount(), 1);
  EXPECT_EQ(aggregates("level_complete")->lifetimeCount(), 3);
}

// Counts made while analytics storage was denied are dropped when it is granted again: the next
// event's previous time is that of the last one counted while granted.
TEST_F(UploadedBundleTest, CountsMadeWhileAnalyticsStorageWasDeniedAreDroppedOnceGranted) {
  startEngine();
  uploadNow();
  struct Phase {
    const char* label;
    const char* analyticsStorage;
    int events;
    int64_t lifetimeAfter;
  };
  const std::vector<Phase> phases = {
      {"granted", "granted", 1, 1},
      {"denied", "denied", 2, 3},
      {"granted again", "granted", 1, 2},
  };
  int64_t lastGrantedMillis = 0;
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.label);
    env().scheduler().advance(60);
    consent(Value{{"analytics_storage", phase.analyticsStorage}});
    for (int i = 0; i < phase.events; ++i) log("level_complete");
    auto bundles = uploadNow();
    auto events = eventsNamed(bundles, "level_complete");
    ASSERT_EQ(events.size(), static_cast<size_t>(phase.events));
    const ReceivedBundle* bundle = bundleWith(bundles, "level_complete");
    ASSERT_TRUE(bundle && bundle->consentSignals);
    const bool denied = std::string(phase.analyticsStorage) == "denied";
    EXPECT_EQ((*bundle->consentSignals)[3], denied ? '0' : '1');
    EXPECT_EQ(bundle->appInstanceID.empty(), denied);
    if (std::string(phase.label) == "granted again") {
      EXPECT_EQ(events[0].previousTimestampMillis, lastGrantedMillis);
    }
    if (!denied) lastGrantedMillis = events.back().timestampMillis;
    EXPECT_EQ(aggregates("level_complete")->lifetimeCount(), phase.lifetimeAfter);
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->previousBundledConsentSignals(),
              bundle->consentSignals);
  }
}

TEST_F(UploadedBundleTest, PurchasesCarryWhetherTheCustomerIsNewOrReturning) {
  startEngine();
  uploadNow();
  settings({{"measurement.customer_type_enabled", Value("1")}});
  const Value purchase{{Value("currency"), Value("EUR")}, {Value("value"), Value(9.5)}};
  log("purchase", purchase);
  log("level_complete");
  log("purchase", purchase);
  auto first = eventsNamed(uploadNow(), "purchase");
  env().scheduler().advance(60);
  log("purchase", purchase);
  auto later = eventsNamed(uploadNow(), "purchase");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(first[0].params["_ct"], Value("new"));
  EXPECT_EQ(first[1].params["_ct"], Value("returning"));
  EXPECT_EQ(later[0].params["_ct"], Value("returning"));

  // Off, no purchase carries it.
  settings({{"measurement.customer_type_enabled", Value("0")}});
  env().scheduler().advance(60);
  log("purchase", purchase);
  auto off = eventsNamed(uploadNow(), "purchase");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_FALSE(off[0].params.count("_ct"));
}

TEST_F(UploadedBundleTest, AManualPurchaseIsInMicrosOfItsDecimalPrice) {
  startEngine();
  uploadNow();
  const std::vector<std::pair<Value, int64_t>> prices = {
      {Value(2.01), 2010000}, {Value(4.35), 4350000},       {Value(19.99), 19990000},
      {Value(0.07), 70000},   {Value(int64_t{3}), 3000000}, {Value(1234.5678), 1234567800},
  };
  for (const auto& [price, micros] : prices) {
    logInternal("app", "_iap",
                Value{{Value("price"), price},
                      {Value("value"), price},
                      {Value("currency"), Value("USD")},
                      {Value("product_id"), Value("gem_pack")}});
  }
  auto purchases = eventsNamed(uploadNow(), "_iap");
  ASSERT_EQ(purchases.size(), prices.size());
  for (size_t i = 0; i < prices.size(); ++i) {
    SCOPED_TRACE(prices[i].first.description());
    EXPECT_EQ(purchases[i].params["price"], Value(prices[i].second));
    EXPECT_EQ(purchases[i].params["value"], Value(prices[i].second));
    EXPECT_EQ(purchases[i].params["quantity"], Value(int64_t{1}));
  }
}

TEST_F(UploadedBundleTest, TheSessionStitchingTokenTravelsWhileItsSettingIsOnAndStorageGranted) {
  startEngine();
  uploadNow();
  struct Case {
    const char* label;
    bool settingOn;
    const char* analyticsStorage;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"on, granted", true, "granted", true},
      {"on, denied", true, "denied", false},
      {"off, granted", false, "granted", false},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.session_stitching_token_enabled", Value(c.settingOn ? "1" : "0")}});
    consent(Value{{"analytics_storage", c.analyticsStorage}});
    env().scheduler().advance(60);
    log("level_complete");
    const auto bundles = uploadNow();
    const ReceivedBundle* bundle = bundleWith(bundles, "level_complete");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->sessionStitchingToken.has_value(), c.expected);
    if (bundle->sessionStitchingToken) {
      EXPECT_EQ(bundle->sessionStitchingToken->size(), 32u);
      tokens.insert(*bundle->sessionStitchingToken);
    }
  }
  EXPECT_EQ(tokens.size(), 1u);
}

// Audience results go by the analytics storage consent of the moment the bundle is made, not of
// the moment its events were stored; a bundle made while it was denied carries none even when
// it goes out once storage is granted again, and none go out while it is denied.
TEST_F(UploadedBundleTest, AudienceResultsTravelOnlyWhileAnalyticsStorageIsGranted) {
  using namespace audiencetest;
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), apmslot::kConfigAppID, kAppID);
  NANOSetArray(
      config.get(), apmslot::kConfigAudiences,
      std::vector<std::shared_ptr<APMPBAudience>>{audience(4, {eventFilter(0, "level_complete")})});
  ScriptedReply reply;
  reply.body = config->protoBuffer().value_or(platform::Bytes{});
  services.route("GET", std::string("/config/app/") + kAppID, reply);
  startEngine();
  uploadNow();
  struct Case {
    const char* label;
    const char* whenStored;
    const char* whenBundled;
    const char* whenUploaded;
    bool results;
  };
  const std::vector<Case> cases = {
      {"granted throughout", "granted", "granted", "granted", true},
      {"denied when bundled", "granted", "denied", "granted", false},
      {"denied when uploaded", "granted", "granted", "denied", false},
      {"granted again", "granted", "granted", "granted", true},
  };
  auto measurement = engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    consent(Value{{"analytics_storage", c.whenStored}});
    env().scheduler().advance(60);
    log("level_complete");
    consent(Value{{"analytics_storage", c.whenBundled}});
    measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { EXPECT_TRUE(measurement->bundleRawEvents()); });
    consent(Value{{"analytics_storage", c.whenUploaded}});
    const auto bundles = uploadNow();
    const ReceivedBundle* bundle = bundleWith(bundles, "level_complete");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->audienceResults.count(4) == 1, c.results);
  }
}

// The token is asked for at every stored event whatever its setting: the one that travels
// once the setting is on is the one the session's first event was stored with.
TEST_F(UploadedBundleTest, TheSessionStitchingTokenIsMadeAtTheFirstEventWhateverItsSetting) {
  startEngine();
  uploadNow();
  settings({{"measurement.session_stitching_token_enabled", Value("0")}});
  log("level_start");
  std::optional<std::string> made;
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() != "level_start") continue;
    auto metadata = onDatabaseQueue([&] {
      return engine()->database()->queryRawEventsMetadataWithFingerprint(row.metadataFingerprint());
    });
    ASSERT_TRUE(metadata.ok() && *metadata);
    made = apmtest::textOfTag(**metadata, 63);
  }
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 32u);
  {
    const auto bundles = uploadNow();
    const ReceivedBundle* off = bundleWith(bundles, "level_start");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->sessionStitchingToken);
  }
  settings({{"measurement.session_stitching_token_enabled", Value("1")}});
  env().scheduler().advance(60);
  log("level_complete");
  const auto bundles = uploadNow();
  const ReceivedBundle* on = bundleWith(bundles, "level_complete");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->sessionStitchingToken, made);
}

// A reset while analytics storage is denied leaves no identifier behind, not an empty one: once
// storage is granted a new identifier is made and travels.
TEST_F(UploadedBundleTest, AResetWhileAnalyticsStorageIsDeniedGetsANewIdentifierOnceGranted) {
  startEngine();
  log("level_start");
  const auto first = uploadNow();
  const ReceivedBundle* before = bundleWith(first, "level_start");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->appInstanceID.size(), 32u);

  consent(Value{{"analytics_storage", "denied"}});
  APMAnalytics::resetAnalyticsData();
  env().drain();
  EXPECT_FALSE(APMAnalytics::appInstanceID());
  consent(Value{{"analytics_storage", "granted"}});
  env().scheduler().advance(60);
  log("level_complete");
  const auto bundles = uploadNow();
  const ReceivedBundle* after = bundleWith(bundles, "level_complete");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->appInstanceID.size(), 32u);
  EXPECT_NE(after->appInstanceID, before->appInstanceID);
  EXPECT_EQ(APMIdentity::sharedInstance()->appInstanceID().value_or(""), after->appInstanceID);
}

// A first launch killed before the state file's paced write: the identifier its first events
// were committed under is the one the next launch reads from disk.
TEST_F(UploadedBundleTest, TheFirstEventsIdentifierIsOnDiskWhenTheyAreCommitted) {
  freshInstall_ = true;
  startEngine();
  std::set<std::string> committed;
  for (const auto& row : rawEvents()) committed.insert(row.rawEvent().name());
  ASSERT_TRUE(committed.count("_f"));
  const std::string made = APMIdentity::sharedInstance()->appInstanceID().value_or("");
  ASSERT_EQ(made.size(), 32u);

  // What a killed process leaves: only the file, read afresh.
  auto onDisk = APMPersistentDictionary::initWithFileName(APMPersistedConfig::kSuiteName, 0);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->objectForKey(std::string(APMPersistedConfig::kKeyPrefix) + "app_instance_id"),
            Value(made));
}

// A wipe that could not delete the database is refused; the next one deletes what the first
// left, so nothing stored before it is uploaded after it.
TEST_F(UploadedBundleTest, AWipeAfterAFailedOneUploadsNothingStoredBeforeIt) {
  startEngine();
  log("level_start");
  ASSERT_FALSE(rawEvents().empty());
  {
    testkit::ScopedImmutable folder(
        std::filesystem::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName))
            .parent_path());
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    APMAnalytics::resetAnalyticsData();
    env().drain();
    EXPECT_TRUE(logged().has(23209));
    EXPECT_TRUE(logged().has(25037));
  }
  logged().clear();
  APMAnalytics::resetAnalyticsData();
  env().drain();
  EXPECT_TRUE(logged().has(23168));
  env().scheduler().advance(60);
  log("level_complete");
  const auto bundles = uploadNow();
  EXPECT_TRUE(eventsNamed(bundles, "level_start").empty());
  EXPECT_EQ(eventsNamed(bundles, "level_complete").size(), 1u);
}

TEST_F(UploadedBundleTest, AParameterThatCannotBeReadBackIsLeftOutNotItsEvent) {
  startEngine();
  uploadNow();
  log("view_cart", Value{{Value("items"), Value::list({})},
                         {Value("value"), Value(5.5)},
                         {Value("currency"), Value("EUR")}});
  auto carts = eventsNamed(uploadNow(), "view_cart");
  ASSERT_EQ(carts.size(), 1u);
  EXPECT_EQ(carts[0].params["value"], Value(5.5));
  EXPECT_EQ(carts[0].params["currency"], Value("EUR"));
  EXPECT_FALSE(carts[0].params.count("items"));
  EXPECT_TRUE(logged().has(15002));
}

// A queued bundle that could not be read for want of memory stays queued and goes out with a
// later upload.
TEST_F(UploadedBundleTest, ABundleThatCouldNotBeReadNowIsUploadedLater) {
  startEngine();
  uploadNow();
  log("level_complete");
  auto measurement = engine();
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
    ASSERT_TRUE(measurement->bundleRawEvents());
    measurement->database()->setBundleInflaterForTesting(
        [](std::span<const uint8_t>) -> platform::Result<platform::Bytes> {
          return platform::Error(DVUNSDataZlibErrorDomain, DVUNSDataZlibErrorInternal,
                                 "insufficient memory",
                                 Value(platform::Map{{DVUNSDataZlibErrorKey, int64_t{-4}}}));
        });
  });
  const size_t before = uploads().size();
  measurement->scheduler()->workerQueue()->async([measurement] { measurement->uploadData(); });
  ASSERT_TRUE(
      utilities::testing::pumpUntil(env(), [&] { return !engine()->isNetworkRequestPending(); }));
  env().drain();
  EXPECT_EQ(uploads().size(), before);
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "test", [&] { measurement->database()->setBundleInflaterForTesting(nullptr); });
  EXPECT_EQ(eventsNamed(uploadNow(), "level_complete").size(), 1u);
}

// The platform identity library answers the advertising identifier it is given.
class AdvertisingIdentifierTest : public UploadedBundleTest {
 protected:
  AdvertisingIdentifierTest() {
    namespace rt = platform::runtime;
    auto cls = env().runtime().defineClass(APMDefaultIdentitySupport::kPlatformClassName);
    cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
    auto answer = [](Value v) { return [v](rt::Object&, const rt::Args&) { return rt::Arg(v); }; };
    cls->addMethod("hasAppDataConsentStatus", answer(Value(true)));
    cls->addMethod("appDataConsentStatus", answer(Value(int64_t{3})));
    cls->addMethod("hasLimitedAdTracking", answer(Value(true)));
    cls->addMethod("resettableDeviceID", [this](rt::Object&, const rt::Args&) {
      return rt::Arg(deviceID_.empty() ? Value() : Value(deviceID_));
    });
    library_ = cls->make();
    cls->addClassMethod("sharedInstance",
                        [weak = std::weak_ptr<rt::Object>(library_)](rt::Class&, const rt::Args&) {
                          return rt::Arg(weak.lock());
                        });
    // The support and the identity over it are made again, now that the library is there.
    APMDefaultIdentitySupport::resetForTesting();
    APMIdentity::resetForTesting();
    services_ = APMDefaultEngineServices();
    APMSetEngineServices(services_);
    freshInstall_ = true;
  }

  std::string deviceID_;
  platform::runtime::ObjectPtr library_;
};

TEST_F(AdvertisingIdentifierTest, AnIdentifierAppearingAfterAFirstOpenWithoutOneIsMatchedOnce) {
  startEngine();
  ASSERT_TRUE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());
  auto first = uploadNow();
  ASSERT_EQ(eventsNamed(first, "_f").size(), 1u);
  EXPECT_FALSE(bundleWith(first, "_f")->resettableDeviceID);

  deviceID_ = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
  // The identifier is fetched on the support's own queue and read again once its cache time has
  // passed; the first event may miss it.
  for (int i = 0; i < 3; ++i) {
    env().scheduler().advance(60);
    log("level_complete");
  }
  auto bundles = uploadNow();
  auto matched = eventsNamed(bundles, "_fx");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].params["_pfo"], Value(int64_t{0}));
  EXPECT_EQ(matched[0].params["_uwa"], Value(int64_t{0}));
  EXPECT_EQ(matched[0].params["_r"], Value(int64_t{1}));
  EXPECT_EQ(bundleWith(bundles, "_fx")->resettableDeviceID, deviceID_);
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->unmatchedFirstOpenWithoutIDFA());

  env().scheduler().advance(60);
  log("level_complete");
  EXPECT_TRUE(eventsNamed(uploadNow(), "_fx").empty());
}

}  // namespace
