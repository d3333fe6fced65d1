// What bundling makes of events by the exact values of their marks ("_fr", "_dlee", "_elt",
// "_et", "_eid"), of the stored engagement totals and of what the configuration and the stored
// state add to a bundle: which events travel, what they and the bundle carry, and what is kept.
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/reporting/in_app_purchase_item.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"

namespace {

using platform::Value;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The downloaded configuration, with names blocklisted and experiments of the test's own.
class MarkingConfiguration : public apmtest::ScriptedConfiguration {
 public:
  using ScriptedConfiguration::ScriptedConfiguration;
  std::set<std::string> blocklisted;
  std::vector<int64_t> experiments;
  bool isEventBlocklisted(const std::string& name) override {
    return blocklisted.count(name) != 0 || ScriptedConfiguration::isEventBlocklisted(name);
  }
  std::vector<int64_t> experimentIDs() override { return experiments; }
};

// The test identity, with a session-stitching token of the test's own.
class TokenIdentity : public apmtest::FakeIdentity {
 public:
  std::optional<std::string> token;
  std::optional<std::string> sessionStitchingToken(int64_t, bool, bool) override { return token; }
};

class BundleMarksTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    tokens_ = std::make_shared<TokenIdentity>();
    identity_ = tokens_;
    services_.identity = identity_;
    configuration_ = std::make_shared<MarkingConfiguration>(services_.configuration);
    services_.configuration = configuration_;
    APMSetEngineServices(services_);
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void settings(const std::map<std::string, Value>& values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  void log(const std::vector<std::pair<std::string, Value>>& events, double at = 1700000000) {
    for (const auto& [name, parameters] : events) {
      APMAnalytics::logInternalEventWithOrigin("auto", name, at++, parameters);
      env().drain();
    }
  }
  // Bundles every stored event and takes the bundles out of the queue.
  std::vector<APMBundleRowIDPair> bundleAll() {
    while (apmtest::bundleOnce(*engine())) {
    }
    auto queued = apmtest::queuedBundles(*engine());
    EXPECT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM queue");
                }).ok());
    return queued;
  }
  std::vector<std::vector<std::string>> names(const std::vector<APMBundleRowIDPair>& bundles) {
    std::vector<std::vector<std::string>> out;
    for (const auto& pair : bundles) {
      std::vector<std::string> events;
      for (const auto& e : apmtest::decodeBundle(*pair.bundle).events) events.push_back(e.name);
      out.push_back(events);
    }
    return out;
  }
  void storeProperty(const std::string& name, std::optional<APMValue> value) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      if (!value) return engine()->database()->deleteUserAttributeWithName(name).ok();
      auto property = APMUserAttribute::initWithOrigin("auto", name, *value, 1);
      return property && engine()->database()->updateUserAttribute(*property).ok();
    }));
  }
  Value storedProperty(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() && *stored ? (*stored)->value().object() : Value();
  }

  std::shared_ptr<MarkingConfiguration> configuration_;
  std::shared_ptr<TokenIdentity> tokens_;
};

// An event leaves its bundle only by the exact value of its mark: "_fr" and "_dlee" of the
// integer 1, and a blocklisted internal name takes its public twin with it.
TEST_F(BundleMarksTest, EventsLeaveTheBundleOnlyByTheExactValueOfTheirMarks) {
  auto with = [](const char* key, Value value) { return Value{{Value(key), std::move(value)}}; };
  struct Case {
    const char* label;
    std::map<std::string, Value> settings;
    std::set<std::string> blocklisted;
    std::vector<std::pair<std::string, Value>> events;
    std::vector<std::vector<std::string>> bundles;
    int64_t rejected;  // lines 23099
  };
  const std::vector<Case> cases = {
      {"an internal name blocklisted, with its public twin",
       {},
       {"_ai"},
       {{"ad_impression", Value::map()}, {"_vs", Value::map()}},
       {{"_vs"}},
       1},
      {"redundant engagement removed: only an \"_e\" of \"_fr\" 1",
       {{"measurement.collection.redundant_engagement_removal_enabled", Value("1")}},
       {},
       {{"_e", with("_fr", Value(int64_t{1}))},
        {"_e", with("_fr", Value("1"))},
        {"_e", with("_fr", Value(int64_t{2}))},
        {"_vs", with("_fr", Value(int64_t{1}))}},
       {{"_e", "_e", "_vs"}},
       0},
      {"without URL collection: only a campaign of \"_dlee\" 1, whatever its name",
       {{"measurement.url_collection_enabled", Value("0")}},
       {},
       {{"_cmpx", with("_dlee", Value(int64_t{1}))},
        {"_cmp", with("_dlee", Value(int64_t{0}))},
        {"_cmpx", with("_dlee", Value("1"))}},
       {{"_cmp", "_cmpx"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stored first: the rules at hand when the bundle is made are the ones that count.
    settings({});
    configuration_->blocklisted.clear();
    log(c.events);
    ASSERT_EQ(rawEvents().size(), c.events.size());
    settings(c.settings);
    configuration_->blocklisted = c.blocklisted;
    logged().clear();
    EXPECT_EQ(names(bundleAll()), c.bundles);
    EXPECT_TRUE(rawEvents().empty());
    EXPECT_EQ(countOf(23099), c.rejected);
  }
}

// Without URL collection a campaign of either name travels without its link.
TEST_F(BundleMarksTest, ACampaignOfEitherNameLeavesItsLinkHomeWithoutURLCollection) {
  const Value link{{Value("_dlurl"), Value("app://open?x=1")}, {Value("_dlqp"), Value("x=1")}};
  for (const char* collection : {"0", "1"}) {
    for (const char* name : {"_cmp", "_cmpx"}) {
      SCOPED_TRACE(std::string(name) + " with URL collection " + collection);
      settings({{"measurement.url_collection_enabled", Value(collection)}});
      log({{name, link}});
      auto bundles = bundleAll();
      ASSERT_EQ(bundles.size(), 1u);
      auto events = apmtest::decodeBundle(*bundles[0].bundle).events;
      ASSERT_EQ(events.size(), 1u);
      const bool kept = std::string(collection) == "1";
      EXPECT_EQ(events[0].params.count("_dlurl"), kept ? 1u : 0u);
      EXPECT_EQ(events[0].params.count("_dlqp"), kept ? 1u : 0u);
    }
  }
}

// A first open's "_elt" leaves its parameters and travels in its own field, only as an integer.
TEST_F(BundleMarksTest, AFirstOpensLoadTimeTravelsInItsFieldOnlyAsAnInteger) {
  struct Case {
    const char* label;
    const char* name;
    Value elt;
    std::optional<int64_t> field;
  };
  const std::vector<Case> cases = {
      {"an integer on a first open", "_f", Value(int64_t{1699999999123}), 1699999999123},
      {"an integer on a consented first open", "_fx", Value(int64_t{1699999999456}), 1699999999456},
      {"a fraction", "_f", Value(1699999999.5), std::nullopt},
      {"text", "_fx", Value("1699999999123"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log({{c.name, Value{{Value("_elt"), c.elt}}}});
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    auto events = NANOGetArray<APMPBEvent>(bundles[0].bundle.get(), apmslot::kBundleEvents);
    ASSERT_TRUE(events && events->size() == 1u);
    const auto* event = events->front().get();
    EXPECT_EQ(NANOHasField(event, apmslot::kEventEltMillis)
                  ? std::optional<int64_t>(NANOGetInt64(event, apmslot::kEventEltMillis))
                  : std::nullopt,
              c.field);
    EXPECT_EQ(apmtest::decodeBundle(*bundles[0].bundle).events[0].params.count("_elt"), 0u);
  }
}

// The lifetime engagement adds up the integer "_et" of events not marked "_fr", stops at the
// largest integer, refuses a negative sum and replaces a stored total that is no integer.
TEST_F(BundleMarksTest, TheEngagementTotalAddsUpOnlyIntegersAndStopsAtTheLargest) {
  auto engagement = [](Value et) {
    return std::pair<std::string, Value>("_e", Value{{Value("_et"), std::move(et)}});
  };
  struct Case {
    const char* label;
    std::optional<APMValue> stored;
    std::vector<std::pair<std::string, Value>> events;
    Value total;
    bool refused;  // line 23186
  };
  const std::vector<Case> cases = {
      {"fractions and text count nothing",
       std::nullopt,
       {engagement(Value(1.5)), engagement(Value("40")), engagement(Value(int64_t{25}))},
       Value(int64_t{25}),
       false},
      {"a sum past the largest integer",
       std::nullopt,
       {engagement(Value(kMax)), engagement(Value(int64_t{7}))},
       Value(kMax),
       false},
      {"a stored total near the largest integer",
       APMValue(kMax - 10),
       {engagement(Value(int64_t{30}))},
       Value(kMax),
       false},
      {"a stored total that is text",
       APMValue("long"),
       {engagement(Value(int64_t{30}))},
       Value(int64_t{30}),
       false},
      {"a negative sum",
       APMValue(int64_t{500}),
       {engagement(Value(int64_t{-5}))},
       Value(int64_t{500}),
       true},
      {"a sum below the smallest integer",
       APMValue(int64_t{500}),
       {engagement(Value(std::numeric_limits<int64_t>::min())), engagement(Value(int64_t{-7}))},
       Value(int64_t{500}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    storeProperty("_lte", c.stored);
    log(c.events);
    logged().clear();
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(storedProperty("_lte"), c.total);
    if (!c.refused) {
      EXPECT_EQ(apmtest::decodeBundle(*bundles[0].bundle).userProperties["_lte"], c.total);
    }
    EXPECT_EQ(countOf(23186), c.refused ? 1 : 0);
  }
}

// The configuration's experiments travel with every bundle; a bundle whose events were stored
// without an app ID is named by the app ID known when it is made, or else by the application's
// bundle.
TEST_F(BundleMarksTest, ABundleCarriesTheExperimentsAndAnAppIDWhateverItsEventsStored) {
  const std::string bundleID = platform::Env::current().bundle->bundleIdentifier();
  ASSERT_FALSE(bundleID.empty());
  struct Case {
    const char* label;
    std::vector<int64_t> experiments;
    std::string storedAppID;
    std::string bundlingAppID;
    std::string sentAppID;
  };
  const std::vector<Case> cases = {
      {"no experiments, an app ID",
       {},
       "com.razivozev.tests",
       "com.razivozev.tests",
       "com.razivozev.tests"},
      {"two experiments, no app ID", {11, 22}, "", "", bundleID},
      {"no app ID when stored, one when bundled",
       {},
       "",
       "com.razivozev.later",
       "com.razivozev.later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    identity_->bundleIdentifier = c.storedAppID;
    configuration_->experiments = c.experiments;
    log({{"_vs", Value::map()}});
    identity_->bundleIdentifier = c.bundlingAppID;
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    const auto* bundle = bundles[0].bundle.get();
    EXPECT_EQ(NANOGetString(bundle, apmslot::kBundleAppID), c.sentAppID);
    std::vector<int64_t> sent;
    for (const auto& id :
         NANOGetArray(bundle, apmslot::kBundleExperimentIDs).value_or(platform::List{}))
      sent.push_back(id.asInt());
    EXPECT_EQ(sent, c.experiments);
  }
}

// Stored campaign information travels only when it decodes; the bundle goes either way.
TEST_F(BundleMarksTest, StoredCampaignInformationTravelsOnlyWhenItDecodes) {
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  NANOSetString(info.get(), apmslot::kAdCampaignGbraid, "gb-17");
  auto valid = info->protoBuffer();
  ASSERT_TRUE(valid && !valid->empty());
  struct Case {
    const char* label;
    Value stored;
    bool travels;
  };
  const std::vector<Case> cases = {
      {"none", Value(), false},
      {"empty", Value(platform::Bytes{}), false},
      {"bytes that do not decode", Value(platform::Bytes{0xff, 0xff, 0xff}), false},
      {"decodable", Value(*valid), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMPersistedConfig::sharedInstance()->setAdCampaignInfoBuffer(c.stored);
    log({{"_vs", Value::map()}});
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(NANOHasField(bundles[0].bundle.get(), apmslot::kBundleAdCampaignInfo), c.travels);
    EXPECT_TRUE(rawEvents().empty());
  }
}

// Sampling stays off in a debug launch: every event travels, none marked with a rate.
TEST_F(BundleMarksTest, ADebugLaunchSendsEverySampledEvent) {
  configuration_->samplingRates = {{"level_complete", 1000000}};
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "not debug");
    settings({{"measurement.event_sampling_enabled", Value("1")}});
    APMMeasurement::monitor()->setDebugModeEnabled(debug);
    // A day of its own: its first event is never sampled out.
    env().clock().advance(86400);
    const double now = env().clock().now();
    log({{"level_complete", Value::map()}, {"level_complete", Value::map()}}, now);
    auto bundles = bundleAll();
    APMMeasurement::monitor()->setDebugModeEnabled(false);
    ASSERT_EQ(bundles.size(), 1u);
    auto events = apmtest::decodeBundle(*bundles[0].bundle).events;
    ASSERT_EQ(events.size(), debug ? 2u : 1u);
    EXPECT_EQ(events[0].params.count("_sr"), debug ? 0u : 1u);
  }
}

// A sampled-out event remembers its complex event ID only when that is an integer.
TEST_F(BundleMarksTest, ASampledOutEventRemembersOnlyAnIntegerComplexEventID) {
  settings({{"measurement.event_sampling_enabled", Value("1")}});
  struct Case {
    const char* name;  // one of its own, so nothing is remembered of an earlier case
    Value eid;
    std::optional<int64_t> remembered;
  };
  const std::vector<Case> cases = {
      {"level_start", Value(int64_t{77}), 77},
      {"level_end", Value("78"), std::nullopt},
      {"level_up", Value(79.5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_->samplingRates = {{c.name, 1000000}};
    const double now = env().clock().now();
    // The first of the day travels; the second, of the same day, is sampled out.
    log({{c.name, Value::map()}, {c.name, Value{{Value("_eid"), c.eid}}}}, now);
    auto bundles = bundleAll();
    ASSERT_EQ(names(bundles), (std::vector<std::vector<std::string>>{{c.name}}));
    auto row =
        onDatabaseQueue([&] { return engine()->database()->eventAggregatesWithName(c.name); });
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->lastSampledComplexEventID(), c.remembered);
  }
}

// The identity's session-stitching token travels with the bundle only when there is one.
TEST_F(BundleMarksTest, ABundleCarriesTheSessionStitchingTokenOnlyWhenThereIsOne) {
  struct Case {
    const char* label;
    std::optional<std::string> token;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a token", "stitch-5", "stitch-5"},
      {"an empty token", "", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.session_stitching_token_enabled", Value("1")}});
    tokens_->token = c.token;
    log({{"_vs", Value::map()}});
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(apmtest::decodeBundle(*bundles[0].bundle).sessionStitchingToken, c.sent);
  }
}

// Past the day's realtime cap a conversion is stored realtime only when the cap spares it.
TEST_F(BundleMarksTest, PastTheRealtimeCapOnlyAConversionTheCapSparesIsStoredRealtime) {
  configuration_->customConversions = {"level_complete", "_iap"};
  struct Case {
    const char* label;
    const char* cap;
    const char* name;
    int64_t realtime;
  };
  const std::vector<Case> cases = {
      {"below the cap", "10", "level_complete", 1},
      {"past the cap", "0", "level_complete", 0},
      {"past the cap, a purchase the cap spares", "0", "_iap", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.upload.max_realtime_events_per_day", Value(c.cap)}});
    log({{c.name, Value::map()}});
    auto stored = onDatabaseQueue([&] {
      return engine()->database()->store()->numberForQuery(
          "SELECT is_realtime FROM raw_events ORDER BY rowid DESC LIMIT 1", {});
    });
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->asInt(), c.realtime);
    bundleAll();
  }
}

// The engine's consent with ad storage denied, nothing else.
class AdStorageDenied : public APMNeutralEngineConsent {
 public:
  bool isAdStorageDenied() override { return true; }
};

class AdStorageDeniedBundleTest : public BundleMarksTest {
 protected:
  void SetUp() override {
    services_.consent = std::make_shared<AdStorageDenied>();
    BundleMarksTest::SetUp();
  }
};

// Without ad storage the on-device values travel only in the bundle of a consented first open
// that a match made: one whose source starts with "psm" or is "muf2".
TEST_F(AdStorageDeniedBundleTest, OnlyAMatchedFirstOpenCarriesTheOnDeviceValues) {
  storeProperty("_psmvalue", APMValue("match-1"));
  storeProperty("tier", APMValue("gold"));
  struct Case {
    const char* label;
    Value source;  // "_fxs"; null: none
    bool carried;
  };
  const std::vector<Case> cases = {
      {"a private-set match", Value("psm"), true},
      {"a private-set group match", Value("psm_group"), true},
      {"the second source", Value("muf2"), true},
      {"another source", Value("muf3"), false},
      {"no source", Value(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log({{"_fx", c.source.isNull() ? Value::map() : Value{{Value("_fxs"), c.source}}}});
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    auto properties = apmtest::decodeBundle(*bundles[0].bundle).userProperties;
    EXPECT_EQ(properties.count("_psmvalue"), c.carried ? 1u : 0u);
    EXPECT_EQ(properties["tier"], Value("gold"));
  }
}

// An automatic purchase takes what the receipt says of it only where it says nothing itself: a
// sandbox receipt beside the store's marks it sandbox, and the receipt check says whether it
// validated.
TEST_F(BundleMarksTest, AnAutomaticPurchaseTakesWhatTheReceiptSaysOnlyWhereItSaysNothing) {
  APMResetReceiptChecksForTesting();
  const Value parsed(int64_t{APMParseData() ? 1 : 0});
  const Value other(int64_t{APMParseData() ? 0 : 1});
  const auto sandboxReceipt =
      platform::Env::current().bundle->appStoreReceiptPath().parent_path() / "sandboxReceipt";
  struct Case {
    const char* label;
    bool sandboxReceipt;
    Value given;
    Value sandbox, validated;  // null: absent
  };
  const std::vector<Case> cases = {
      {"a sandbox receipt, nothing said", true, Value::map(), Value(int64_t{1}), parsed},
      {"no sandbox receipt, nothing said", false, Value::map(), Value(), parsed},
      {"a sandbox receipt, both said", true,
       Value{{Value("sandbox"), Value(int64_t{0})}, {Value("validated"), other}}, Value(int64_t{0}),
       other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove(sandboxReceipt, ec);
    if (c.sandboxReceipt) {
      ASSERT_TRUE(
          platform::files::writeAtomically(sandboxReceipt, platform::Bytes{0x30, 0x00}).ok());
    }
    log({{"_iap", c.given}});
    auto bundles = bundleAll();
    ASSERT_EQ(bundles.size(), 1u);
    auto events = apmtest::decodeBundle(*bundles[0].bundle).events;
    ASSERT_EQ(events.size(), 1u);
    auto get = [&](const char* name) {
      auto it = events[0].params.find(name);
      return it == events[0].params.end() ? Value() : it->second;
    };
    EXPECT_EQ(get("sandbox"), c.sandbox);
    EXPECT_EQ(get("validated"), c.validated);
  }
  std::error_code ec;
  std::filesystem::remove(sandboxReceipt, ec);
  APMResetReceiptChecksForTesting();
}

}  // namespace
