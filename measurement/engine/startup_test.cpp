// Start-up and the entry around it: what start-up stores before first open, the class load
// time, the application-delegate proxy, the tag manager, and the engine's small services.
#include <filesystem>
#include <fstream>

#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/base/aeu.h"
#include "measurement/base/file_locations.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/consent_services.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/reporting/receipt_test_support.h"
#include "measurement/reporting/session_reporter.h"
#include "platform/appkit/application.h"
#include "platform/foundation/bundle.h"
#include "utilities/app_delegate_interceptor.h"
#include "utilities/app_delegate_swizzler.h"

namespace {

namespace rt = platform::runtime;
using platform::Value;

// Start-up on a fresh installation with the identity and consent pieces the engine really
// uses, so what reaches a bundle is what would be uploaded.
class StartUpTest : public apmtest::EngineTest {
 protected:
  // Both steps belong before any start(): the identity goes into services_, and
  // APMSetEngineServices then hands the whole set over. A test that swaps another piece, such as
  // the consent, repeats that call before its own start.
  StartUpTest() {
    freshInstall_ = true;
    services_.identity = APMMakeEngineIdentity(APMIdentity::sharedInstance());
    APMSetEngineServices(services_);
  }

  // Sets (or, with null, removes) an Info.plist key of the running bundle.
  void setInfo(const std::string& key, const Value& value) {
    Value info = env().bundle().infoDictionary();
    if (value.isNull()) {
      info.erase(Value(key));
    } else {
      info.set(Value(key), value);
    }
    // The edited dictionary goes into a new in-memory bundle. The path is carried over, so one
    // that a test set earlier survives the change.
    env().env().bundle = platform::Bundle::inMemory(info, env().bundle().bundlePath());
  }
  // The drain runs the work that the notification queued, so a test sees its effects as soon as
  // this returns. resignActive follows the same pattern.
  void becomeActive() {
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
  }
  void resignActive() {
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
  }
  // The call is synchronous, which is why the blocks passed here may capture a test's locals by
  // reference. The local `e` holds the engine for as long as the block runs.
  void onWorker(const std::function<void(APMMeasurement&)>& block) {
    auto e = engine();
    e->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] { block(*e); });
  }
  // A failed query and an absent row both come back as nullopt.
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  // Gives nullopt as well when the stored value is not a 64-bit integer. The value has the
  // opposite sense of the consent: 1 means ad personalization is refused, 0 that it is allowed.
  std::optional<int64_t> npa() {
    auto stored = property("_npa");
    if (!stored || !stored->value().isInt64()) return std::nullopt;
    return stored->value().int64Value();
  }
  // The diagnostic source of "ad_personalization" in the consent diagnostics.
  static char adPersonalizationSource() { return APMConsentSettingsUtil::consentDiagnostics()[4]; }

  // Every stored raw event bundled, then each bundle's event names and user properties.
  struct Bundled {
    std::vector<std::string> events;
    std::map<std::string, Value> properties;
  };
  std::vector<Bundled> bundleAll() {
    // bundleRawEvents is repeated until it reports that it made nothing, because one call need not
    // take every stored event. The query below would otherwise see only part of the bundles.
    bool made = true;
    while (made) onWorker([&](APMMeasurement& e) { made = e.bundleRawEvents(); });
    std::vector<Bundled> out;
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
    // A failed query gives an empty list, which a test then sees as events that did not arrive.
    if (!rows.ok()) return out;
    for (const auto& pair : *rows) {
      Bundled b;
      auto events = NANOGetArray<APMPBEvent>(pair.bundle.get(), apmslot::kBundleEvents);
      // The conditional yields a temporary list, either a copy of the field or an empty one, and
      // the range-for keeps it alive for the loop. A bundle without events is therefore still
      // returned, with an empty list.
      for (const auto& e : events ? *events : decltype(events)::value_type{})
        b.events.push_back(NANOGetString(e.get(), apmslot::kEventName).value_or(""));
      auto properties =
          NANOGetArray<APMPBUserAttribute>(pair.bundle.get(), apmslot::kBundleUserAttributes);
      for (const auto& p : properties ? *properties : decltype(properties)::value_type{}) {
        auto name = NANOGetString(p.get(), apmslot::kUserAttributeName).value_or("");
        // The integer field wins when it is set; otherwise the string is read. A property that
        // holds only a double would show up here as empty text. A name that occurs twice in a
        // bundle keeps the value read last.
        b.properties[name] =
            NANOHasField(p.get(), apmslot::kUserAttributeInt)
                ? Value(NANOGetInt64(p.get(), apmslot::kUserAttributeInt))
                : Value(NANOGetString(p.get(), apmslot::kUserAttributeString).value_or(""));
      }
      out.push_back(std::move(b));
    }
    return out;
  }
};

// Refuses ad personalization in the Info.plist before the engine exists, then requires "_npa" to
// be 1 in each bundle, those of the start-up events included. A property stored only after first
// open was bundled would fail on the bundle that holds "_f".
TEST_F(StartUpTest, TheAdPersonalizationOptOutReachesEveryBundleFromTheFirstOpenOn) {
  setInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Value(false));
  becomeActive();
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();

  auto bundles = bundleAll();
  std::vector<std::string> events;
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.events.empty() ? "" : bundle.events.front());
    events.insert(events.end(), bundle.events.begin(), bundle.events.end());
    // This has to be an ASSERT, since at() on the next line throws when the property is absent.
    ASSERT_TRUE(bundle.properties.count("_npa"));
    EXPECT_EQ(bundle.properties.at("_npa"), Value(int64_t{1}));
  }
  // The names are joined across bundles in order, so the check does not depend on how the events
  // were divided among them. A lost, repeated or reordered event still fails it.
  EXPECT_EQ(events, (std::vector<std::string>{"_f", "_s", "_e", "level_complete"}));
}

// One row of sources and the outcome expected from them. `npa` is the stored "_npa", with nullopt
// for no property at all; in that case the test does not compare `source`, so the '9' of the
// "nothing" row goes unchecked.
struct PersonalizationCase {
  const char* name;
  Value plistFlag;        // the Info.plist key, null when absent
  Value defaultConsent;   // the default settings' "ad_personalization", null when none
  Value allowedByCaller;  // the persisted "allow_personalized_ads" choice, null when none
  std::optional<int64_t> npa;
  char source;  // the consent diagnostic source of "ad_personalization"
};

class PersonalizedAdsTest : public StartUpTest,
                            public ::testing::WithParamInterface<PersonalizationCase> {};

// The rows fix the precedence: the caller's persisted choice, then the Info.plist, then the
// default settings. In plist_before_defaults a true flag meets a denied default and the result is
// 0 from source '3'; in caller_before_plist a choice of false meets a true flag and the result is
// 1 from source '5'.
TEST_P(PersonalizedAdsTest, TheStoredPropertyAndItsSourceFollowTheFirstSourceThatAnswers) {
  const auto& c = GetParam();
  // A null flag removes the key, so those rows run with the key absent and not with a null under
  // it.
  setInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", c.plistFlag);
  if (!c.defaultConsent.isNull())
    APMConsentSettingsUtil::setDefaultSettings(Value{{"ad_personalization", c.defaultConsent}});
  if (!c.allowedByCaller.isNull())
    APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(c.allowedByCaller);
  // Read once before: a source left alone stays what this shows.
  (void)adPersonalizationSource();
  // The sources must all be in place by now, because start-up is what reads them and stores the
  // property.
  start();
  EXPECT_EQ(npa(), c.npa);
  if (c.npa) {
    // The property and the consent are opposites: "_npa" 0 pairs with a consent of true and 1 with
    // false.
    EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), Value(*c.npa == 0));
    EXPECT_EQ(adPersonalizationSource(), c.source);
  } else {
    EXPECT_TRUE(APMConsentSettingsUtil::adPersonalization().isNull());
  }
}

// The empty list in plist_neither_number_nor_text is neither a number nor text. It ends as 0, so
// personalization is allowed, but the source stays '9', the value it had before start-up. The text
// "NO", by contrast, counts as a refusal and sets source '3'.
INSTANTIATE_TEST_SUITE_P(
    Sources, PersonalizedAdsTest,
    ::testing::Values(
        PersonalizationCase{"nothing", Value(), Value(), Value(), std::nullopt, '9'},
        PersonalizationCase{"plist_off", Value(false), Value(), Value(), 1, '3'},
        PersonalizationCase{"plist_on", Value(true), Value(), Value(), 0, '3'},
        // Text is a consent setting of the Info.plist, chosen at start-up.
        PersonalizationCase{"plist_text_is_consent", Value("NO"), Value(), Value(), 1, '3'},
        PersonalizationCase{"plist_neither_number_nor_text", Value::list({}), Value(), Value(), 0,
                            '9'},
        PersonalizationCase{"defaults_denied", Value(), Value("denied"), Value(), 1, '1'},
        PersonalizationCase{"defaults_denied_in_capitals", Value(), Value("DENIED"), Value(), 1,
                            '1'},
        PersonalizationCase{"defaults_granted", Value(), Value("granted"), Value(), 0, '1'},
        PersonalizationCase{"plist_before_defaults", Value(true), Value("denied"), Value(), 0, '3'},
        PersonalizationCase{"caller_before_plist", Value(true), Value(), Value(false), 1, '5'}),
    [](const auto& info) { return std::string(info.param.name); });

// The first launch says false and stores 1, so a later false repeats the wish and a later true
// changes it. `rewritten` is judged by the property's timestamp, because in the same_wish row the
// value alone could not show a second write.
struct LaterLaunchCase {
  const char* name;
  bool laterFlag;  // the Info.plist key at the later launch; the first one says false
  int64_t npa;
  bool rewritten;
  bool granted;
};

class LaterLaunchPersonalizedAdsTest : public StartUpTest,
                                       public ::testing::WithParamInterface<LaterLaunchCase> {};

// A later launch finds "_npa" stored while the consent the first one set went with its process:
// the wish sets the consent again, and the property is written again only when the wish changed.
TEST_P(LaterLaunchPersonalizedAdsTest, TheWishRestoresTheConsentAndRewritesOnlyAChangedValue) {
  const auto& c = GetParam();
  setInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Value(false));
  start();
  auto first = property("_npa");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->value().int64Value(), 1);

  // The hour separates the two launches: a rewritten property carries a timestamp 3600 seconds
  // after the first, and one left alone keeps the old one. Without the step both outcomes would
  // look the same.
  env().clock().advance(3600);
  // These resets drop the engine, the entry and the consent held in memory, while the database
  // keeps its "_npa" row. That is the state a new process starts in.
  APMMeasurement::resetForTesting();
  APMAnalytics::resetForTesting();
  APMConsentSettingsUtil::resetForTesting();
  env().drain();
  // Shows that the consent is really gone, so the value found after the second start was set by
  // that start and is no leftover.
  ASSERT_TRUE(APMConsentSettingsUtil::adPersonalization().isNull());
  setInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Value(c.laterFlag));
  start();

  auto later = property("_npa");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->value().int64Value(), c.npa);
  // An unchanged wish must leave even the timestamp as it was; a changed one takes the time of the
  // later launch, as the clock has not moved since.
  EXPECT_DOUBLE_EQ(later->lastSetTimestamp(),
                   c.rewritten ? env().clock().now() : first->lastSetTimestamp());
  EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), Value(c.granted));
  EXPECT_EQ(adPersonalizationSource(), '3');
}

INSTANTIATE_TEST_SUITE_P(Wishes, LaterLaunchPersonalizedAdsTest,
                         ::testing::Values(LaterLaunchCase{"same_wish", false, 1, false, false},
                                           LaterLaunchCase{"changed_wish", true, 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The consent state itself, with the diagnostic sources the engine gives it recorded.
class RecordingConsent : public APMEngineConsent {
 public:
  // Holds the consent the engine would otherwise use. Each override forwards to it, so start-up
  // behaves as usual while the sources are being recorded.
  std::shared_ptr<APMEngineConsent> real = APMMakeEngineConsent();
  // Sources in the order they were given, whether they came with an update or through
  // setAdPersonalizationDiagnosticSource.
  std::vector<int64_t> sources;

  int64_t consentSource() override { return real->consentSource(); }
  bool isAnalyticsStorageDenied() override { return real->isAnalyticsStorageDenied(); }
  bool isAdStorageDenied() override { return real->isAdStorageDenied(); }
  bool isAdUserDataDenied() override { return real->isAdUserDataDenied(); }
  std::string consentSignals() override { return real->consentSignals(); }
  std::string consentDiagnostics() override { return real->consentDiagnostics(); }
  std::string description() override { return real->description(); }
  std::optional<bool> adPersonalization() override { return real->adPersonalization(); }
  bool settingsHoldAdPersonalization() override { return real->settingsHoldAdPersonalization(); }
  void unsetAdPersonalization() override { real->unsetAdPersonalization(); }
  // An update without a source is forwarded but leaves no entry, so `sources` can be shorter than
  // the list of updates.
  void updateAdPersonalization(bool granted, std::optional<int64_t> source) override {
    if (source) sources.push_back(*source);
    real->updateAdPersonalization(granted, source);
  }
  void setAdPersonalizationDiagnosticSource(int64_t source) override {
    sources.push_back(source);
    real->setAdPersonalizationDiagnosticSource(source);
  }
  std::optional<std::string> defaultAdPersonalization() override {
    return real->defaultAdPersonalization();
  }
  void clearDefaultAndDelegatedSettings() override { real->clearDefaultAndDelegatedSettings(); }
  void loadPersistedConsentSettings() override { real->loadPersistedConsentSettings(); }
  void setProspectiveConsentSettings() override { real->setProspectiveConsentSettings(); }
  bool updateFromRemoteConfig() override { return real->updateFromRemoteConfig(); }
};

// The engine is made as soon as the monitor exists, before the monitor's queue has run: the
// hints name the switch that changes what the launch arguments chose.
TEST_F(StartUpTest, TheLoggingHintsNameTheSwitchThatChangesTheLaunchArgumentsChoice) {
  // `debugSwitch` must appear in the debug hint and `otherDebugSwitch` must not, so a hint that
  // names both switches fails. The verbose hint is only searched for the switch it should name.
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    bool facade;
    const char* debugSwitch;
    const char* otherDebugSwitch;
    const char* verboseSwitch;
  };
  const std::vector<Case> cases = {
      {"no switch",
       {},
       false,
       "-APMAnalyticsDebugEnabled",
       "-noAPMAnalyticsDebugEnabled",
       "-APMAnalyticsVerboseLoggingEnabled"},
      {"debug on",
       {"-APMAnalyticsDebugEnabled"},
       false,
       "-noAPMAnalyticsDebugEnabled",
       "-APMAnalyticsDebugEnabled",
       "-APMAnalyticsVerboseLoggingEnabled"},
      {"debug and verbose on",
       {"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"},
       false,
       "-noAPMAnalyticsDebugEnabled",
       "-APMAnalyticsDebugEnabled",
       "-APMAnalyticsVerboseLoggingDisabled"},
      {"facade linked, debug on",
       {"-RZRAnalyticsDebugEnabled"},
       true,
       "-noRZRAnalyticsDebugEnabled",
       "-RZRAnalyticsDebugEnabled",
       "-RZRAnalyticsVerboseLoggingEnabled"},
  };
  // Gives empty text when the line was not logged, so the searches below fail with a readable
  // result instead of following a null pointer.
  auto message = [&](int64_t code) {
    const auto* line = logged().find(code);
    return line ? line->message : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With this class defined, the arguments and the hints use the RZR names of the switches in
    // place of the APM ones.
    if (c.facade) env().runtime().defineClass("RZRAnalytics");
    env().env().process.arguments = c.arguments;
    auto fresh = APMMonitor::initWithLogLevel(6, nullptr, 130001, c.arguments);
    // The recorder is attached before the monitor becomes the shared one, so no line that the
    // engine logs through it is lost.
    recorder_.attach(*fresh);
    APMMonitor::resetForTesting(fresh);
    logged().clear();
    // No drain may come between making the monitor and this call. A drain would run the monitor's
    // queued work first, and the test would no longer cover an engine made ahead of it.
    auto made = APMMeasurement::initWithAppID("1:1234567890:macos:feedc0de", true, false, {});
    ASSERT_TRUE(made);
    EXPECT_NE(message(23008).find(c.debugSwitch), std::string::npos) << message(23008);
    // The leading hyphen keeps this search honest: "-APMAnalyticsDebugEnabled" does not occur
    // inside "-noAPMAnalyticsDebugEnabled", although the rest of the name does.
    EXPECT_EQ(message(23008).find(c.otherDebugSwitch), std::string::npos) << message(23008);
    EXPECT_NE(message(23207).find(c.verboseSwitch), std::string::npos) << message(23207);
    made.reset();
    env().drain();
    // Switched on, the modes are persisted: the next case starts without them.
    fresh->setDebugModeEnabled(false);
    fresh->setVerboseLoggingEnabled(false);
    // The class would otherwise stay defined for whatever runs next in this environment, and the
    // hints would go on using the RZR names.
    env().runtime().removeClass("RZRAnalytics");
    env().drain();
  }
}

// Follows the source through a refusal and its withdrawal. Start stores the caller's persisted
// false as "_npa" 1 with source 5; once the choice is gone, the worker removes the property and
// records source 0. The final list {5, 0} also shows that no other source was set in between.
TEST_F(StartUpTest, RemovingTheStoredOptOutClearsItsConsentSource) {
  auto consent = std::make_shared<RecordingConsent>();
  // The recording consent has to be handed over before start(), or the source that start-up sets
  // would not be recorded.
  services_.consent = consent;
  APMSetEngineServices(services_);
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(Value(false));
  start();
  ASSERT_EQ(npa(), std::optional<int64_t>(1));
  EXPECT_EQ(consent->sources, std::vector<int64_t>{5});
  // The choice is withdrawn: the property goes and its source is cleared.
  APMPersistedConfig::sharedInstance()->setAllowPersonalizedAds(Value());
  // The choice lives in two places, the persisted configuration and the consent settings. Both are
  // emptied before the engine works the property out again, so neither can still answer for it.
  APMConsentSettingsUtil::unsetAdPersonalization();
  onWorker([](APMMeasurement& e) { e.setPersonalizedAdsUserPropertyOnWorkerQueue(); });
  EXPECT_EQ(npa(), std::nullopt);
  EXPECT_TRUE(logged().has(23180));
  EXPECT_EQ(consent->sources, (std::vector<int64_t>{5, 0}));
}

// Covers the entry when start gave it no engine: collection reads as off, a question for the user
// properties is still answered, and the ads choice is still persisted and withdrawn.
TEST_F(StartUpTest, WithoutAnEngineTheEntryIsOffKeepsTheAdsChoiceAndStillAnswers) {
  APMConsentSettingsUtil::setConsentSettings(Value{{"ad_personalization", "granted"}});
  // Started without an app identifier: the queues run, but there is no engine.
  start("");
  ASSERT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  // Starts unset, so a callback that never came differs from one that brought an empty map.
  std::optional<Value> answered;
  APMAnalytics::userPropertiesIncludingInternal(true, env().env().mainQueue(),
                                                [&](Value properties) { answered = properties; });
  env().drain();
  EXPECT_EQ(answered, std::optional<Value>(Value::map()));

  auto persisted = APMPersistedConfig::sharedInstance();
  // The text "false" is persisted as the boolean false. A null value further down clears the
  // persisted choice, and with it the consent that was granted at the top of the test.
  APMAnalytics::setUserPropertyString(Value("false"), "allow_personalized_ads");
  env().drain();
  EXPECT_EQ(persisted->allowPersonalizedAds(), Value(false));
  APMAnalytics::setUserPropertyString(Value(), "allow_personalized_ads");
  env().drain();
  EXPECT_TRUE(persisted->allowPersonalizedAds().isNull());
  EXPECT_TRUE(APMConsentSettingsUtil::adPersonalization().isNull());
}

struct CampaignCase {
  const char* name;
  bool bufferStored;
};

class LegacyCampaignTest : public StartUpTest,
                           public ::testing::WithParamInterface<CampaignCase> {};

// Stores a "_gbraid" property before the engine exists and checks what start-up makes of it. The
// property goes in both cases; its value reaches the campaign buffer only if no buffer was stored
// before.
TEST_P(LegacyCampaignTest, TheLegacyPropertyIsRemovedAndFillsOnlyAnEmptyBuffer) {
  // The quarter second shows that milliseconds survive: 1700000000.25 seconds becomes a click
  // timestamp of 1700000000250. A conversion through whole seconds would end in 000.
  const double setAt = 1700000000.25;
  {
    // The enclosing block ends this test's own hold on the database before start() opens it for
    // the engine.
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    auto legacy =
        APMUserAttribute::initWithOrigin("auto", "_gbraid", APMValue(std::string("gb-77")), setAt);
    ASSERT_TRUE((*database)->updateUserAttribute(legacy).ok());
  }
  // These bytes are compared as a whole after start-up, so an existing buffer must come back
  // unchanged and not merely be present.
  const platform::Bytes earlier{0x0a, 0x03, 'g', 'c', 'l'};
  if (GetParam().bufferStored)
    APMPersistedConfig::sharedInstance()->setAdCampaignInfoBuffer(Value(earlier));
  start();

  // Checked ahead of the early return below, because the removal is expected with a stored buffer
  // too.
  EXPECT_FALSE(property("_gbraid"));
  const Value buffer = APMPersistedConfig::sharedInstance()->adCampaignInfoBuffer();
  ASSERT_TRUE(buffer.isBytes());
  if (GetParam().bufferStored) {
    EXPECT_EQ(*buffer.bytesIf(), earlier);
    return;
  }
  auto info = APMPBAdCampaignInfo::initWithBuffer(std::span<const uint8_t>(*buffer.bytesIf()));
  ASSERT_TRUE(info);
  EXPECT_EQ(NANOGetString(info.get(), apmslot::kAdCampaignGbraid), "gb-77");
  EXPECT_EQ(NANOGetInt64(info.get(), apmslot::kAdCampaignClickTimestamp), 1700000000250);
  EXPECT_FALSE(NANOHasField(info.get(), 0)) << "no click identifier of another kind";
}

INSTANTIATE_TEST_SUITE_P(Buffers, LegacyCampaignTest,
                         ::testing::Values(CampaignCase{"empty_buffer", false},
                                           CampaignCase{"buffer_kept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Booleans and integers decide: false and 0 forbid the registration, true allows it. An absent key
// and the text "NO" both leave it allowed, so text is not read as a refusal here, unlike the ad
// personalization key.
TEST_F(StartUpTest, AdNetworkRegistrationFollowsOnlyANumberInTheInfoPlist) {
  const struct {
    Value flag;
    bool allowed;
  } cases[] = {{Value(), true},
               {Value(false), false},
               {Value(int64_t{0}), false},
               {Value(true), true},
               {Value("NO"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag.description());
    setInfo("DAVAZI_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED", c.flag);
    EXPECT_EQ(APMMeasurement::shouldAllowAdNetworkRegistration(), c.allowed);
  }
}

// tier_0 to tier_24 use up the limit of 25, so high_score would be the 26th and is refused.
// Setting tier_3 afterwards adds no name, which is why it passes at the full limit and even
// changes the value from text to a number.
TEST_F(StartUpTest, PublicPropertiesCountAgainstThePublicLimitWhateverTheirOrigin) {
  markFirstOpenDone();
  start();
  // The limit is put straight into the cached values after start(), so the test needs no
  // configuration fetch.
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.upload.max_public_user_properties", Value("25")}});
  for (int i = 0; i < 25; ++i)
    APMAnalytics::setUserPropertyString(Value("gold"), "tier_" + std::to_string(i));
  env().drain();
  // Cleared once the limit is full, so the 23084 found below can only come from high_score.
  logged().clear();
  // A number arrives with origin "auto" but is public all the same.
  APMAnalytics::setUserAttributeNumber(Value(int64_t{4200}), "high_score");
  env().drain();
  EXPECT_FALSE(property("high_score"));
  EXPECT_TRUE(logged().has(23084));
  // Replacing a stored one is always allowed.
  APMAnalytics::setUserAttributeNumber(Value(int64_t{7}), "tier_3");
  env().drain();
  ASSERT_TRUE(property("tier_3"));
  EXPECT_EQ(property("tier_3")->value().int64Value(), 7);
}

// The class load and the engine are 90 seconds apart. Both the engine's initTimestamp and the time
// of "_f" must equal the load time, so using the time of creation would miss by those 90 seconds.
TEST_F(StartUpTest, FirstOpenIsTimedFromTheClassLoadNotFromTheEngine) {
  const double loadedAt = env().clock().now();
  APMAnalytics::load();
  env().clock().advance(90);
  APMAnalytics::load();  // a second load changes nothing
  start();
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), loadedAt);
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].rawEvent().name(), "_f");
  EXPECT_DOUBLE_EQ(rows[0].rawEvent().timestamp(), loadedAt);
}

// Until first open is logged, every engine made again (a new process) keeps the load time of
// the first; after it, each takes its own.
TEST_F(StartUpTest, AnEngineMadeAgainBeforeFirstOpenKeepsTheFirstLoadTime) {
  // Stands for a new process: the engine and the entry are dropped while the persisted state
  // stays. The clock moves before load(), which gives each process a load time of its own, so a
  // time taken from the wrong process shows.
  const auto newProcess = [this](double later) {
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    env().clock().advance(later);
    APMAnalytics::load();
  };
  const double firstLoad = env().clock().now();
  APMAnalytics::load();
  // With collection off the engine exists but does not set up its components, so first open is not
  // logged. The load time of this process is therefore the one that later processes have to keep.
  start("1:1234567890:macos:feedc0de",
        Value{{Value("ROZORORU_ANALYTICS_COLLECTION_ENABLED"), Value(false)}});
  ASSERT_FALSE(engine()->didInitializeComponents());
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), firstLoad);

  // Two days, or 172800 seconds, later collection is on and first open is logged, but dated with
  // the first load and not with this one.
  newProcess(2 * 86400);
  start();
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), firstLoad);
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].rawEvent().name(), "_f");
  EXPECT_DOUBLE_EQ(rows[0].rawEvent().timestamp(), firstLoad);
  // "_fot" must follow from the same first load: its seconds times 1000, then rounded up to the
  // hour.
  ASSERT_TRUE(property("_fot"));
  EXPECT_EQ(property("_fot")->value().int64Value(),
            APMFirstOpenTimeRoundedUpToNextHour(static_cast<int64_t>(firstLoad * 1000)));

  // First open has been logged by now, so this process no longer takes over the remembered time
  // and uses its own.
  newProcess(86400);
  const double thirdLoad = env().clock().now();
  start();
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), thirdLoad);
}

// Spends 100 seconds in the foreground, resets, then spends 10 more. The reported engagement must
// be 10 * 1000 = 10000 milliseconds; 110000 would mean that the time before the reset was still
// counted.
TEST_F(StartUpTest, EngagementBeforeAResetIsNotReportedAfterIt) {
  becomeActive();
  start();
  APMAnalytics::setSessionTimeoutInterval(600);
  env().drain();
  env().clock().advance(100);
  APMAnalytics::resetAnalyticsData();
  env().drain();
  env().clock().advance(10);
  resignActive();

  // Stays -1 when no "_e" event carries "_et", so an absent report cannot pass. If several do, the
  // last one read is compared.
  int64_t engaged = -1;
  for (const auto& row : rawEvents()) {
    const auto& p = row.rawEvent().parameters();
    if (row.rawEvent().name() == "_e" && p.count("_et")) engaged = p.at("_et").int64Value();
  }
  EXPECT_EQ(engaged, 10000);
  // The session timeout is the caller's setting, not data: the reset keeps it.
  EXPECT_DOUBLE_EQ(engine()->sessionReporter()->timeoutSessionInterval(), 600);
}

// `receipt` and `sandbox` choose which file is written, and `sameVersion` which version it names.
// `firstOpenAfterInstall` is the value expected in "_fi".
struct ReceiptCase {
  const char* name;
  bool receipt;
  bool sandbox;
  bool sameVersion;
  int64_t firstOpenAfterInstall;
  // First opens the persisted state remembers from before the database was lost.
  int64_t previousFirstOpens = 0;
};

class OriginalVersionTest : public StartUpTest,
                            public ::testing::WithParamInterface<ReceiptCase> {};

// A receipt naming another version makes "_fi" 0, because the application was then installed
// before this version. The rows also show what keeps it at 1: no receipt, a receipt of the running
// version, a sandbox receipt whatever version it names, or an earlier first open in the persisted
// state.
TEST_P(OriginalVersionTest, TheReceiptDecidesWhetherThisIsTheInstalledVersion) {
  const auto& c = GetParam();
  // The bundle gets a real directory under the test's home before appStoreReceiptPath is asked
  // for, as the receipt is written to disk below.
  const std::filesystem::path bundlePath = env().roots().home / "Razivozev.app";
  std::filesystem::create_directories(bundlePath);
  env().env().bundle = platform::Bundle::inMemory(env().bundle().infoDictionary(), bundlePath);
  const std::string version =
      c.sameVersion ? env().bundle().shortVersionString() : std::string("0.9.0");
  if (c.receipt) {
    const auto path = env().bundle().appStoreReceiptPath();
    // A sandbox receipt is a file of another name in the same directory. In that case nothing is
    // written at the ordinary receipt path.
    const auto written = c.sandbox ? path.parent_path() / "sandboxReceipt" : path;
    std::filesystem::create_directories(written.parent_path());
    const platform::Bytes receipt = apmtest::receiptAttribute(0x13, apmtest::utf8String(version));
    // The stream is a temporary that closes at the end of this statement, so the whole receipt is
    // on disk before start() reads it.
    std::ofstream(written, std::ios::binary)
        .write(reinterpret_cast<const char*>(receipt.data()),
               static_cast<std::streamsize>(receipt.size()));
  }
  // A count of 0 leaves the persisted value unset instead of storing a zero.
  if (c.previousFirstOpens)
    APMPersistedConfig::sharedInstance()->setPreviousFirstOpenCount(Value(c.previousFirstOpens));
  start();
  ASSERT_TRUE(property("_fi"));
  EXPECT_EQ(property("_fi")->value().int64Value(), c.firstOpenAfterInstall);
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  // "_uwa" is the complement of "_fi": the row that expects "_fi" 0 expects "_uwa" 1, and the
  // others the reverse.
  EXPECT_EQ(rows[0].rawEvent().parameters().at("_uwa").int64Value(), 1 - c.firstOpenAfterInstall);
}

INSTANTIATE_TEST_SUITE_P(
    Receipts, OriginalVersionTest,
    ::testing::Values(ReceiptCase{"no_receipt", false, false, false, 1},
                      ReceiptCase{"receipt_of_this_version", true, false, true, 1},
                      ReceiptCase{"receipt_of_another_version", true, false, false, 0},
                      ReceiptCase{"sandbox_receipt", true, true, false, 1},
                      ReceiptCase{"another_version_after_an_earlier_first_open", true, false, false,
                                  1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The application as the runtime shows it, with a delegate, and an engine interceptor class
// that records the proxied call it is offered.
class DelegateProxyTest : public StartUpTest {
 protected:
  // The order matters: newDelegate uses both `application` and `delegateClass`, so these are set
  // before it runs. The class method for sharedApplication reads the member at each call, so it
  // answers whatever application the fixture holds then.
  DelegateProxyTest() {
    auto& registry = env().runtime();
    auto appClass = registry.defineClass("NSApplication");
    application = appClass->make();
    appClass->addClassMethod("sharedApplication",
                             [this](rt::Class&, const rt::Args&) { return rt::Arg(application); });
    delegateClass = registry.defineClass("AppDelegate");
    delegateClass->addProtocol(kDVUAppDelegateProtocol);
    newDelegate();
    auto interceptorClass = registry.defineClass(APMAppDelegateInterceptor::kClassName);
    // Counts each offered activity and answers false, so the tests learn whether a call passed
    // through the proxy by looking at `intercepted`.
    interceptorClass->addMethod(kDVUContinueUserActivitySelector,
                                [this](rt::Object&, const rt::Args&) {
                                  ++intercepted;
                                  return rt::Arg(false);
                                });
  }
  // A fresh engine entry and application delegate, as in a new process.
  void newDelegate() {
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    // Proxying changes the class name that a delegate reports, so an instance used by an earlier
    // start cannot serve again as a plain one.
    delegate = delegateClass->make();
    application->setProperty("delegate", rt::Arg(delegate));
  }
  rt::ObjectPtr application, delegate;
  rt::ClassPtr delegateClass;
  int intercepted = 0;
};

// Each row starts with a plain delegate and checks the proxy in two ways: by the delegate's class
// name, and by whether an activity sent to it reaches the interceptor. Deactivated collection
// prevents the proxy even though the Info.plist switch is absent.
TEST_F(DelegateProxyTest, StartProxiesTheDelegateUnlessTheInfoPlistOrDeactivationSaysNo) {
  const struct {
    const char* name;
    Value proxySwitch;
    bool deactivated;
    bool proxied;
  } cases[] = {{"switch_absent", Value(), false, true},
               {"switch_off", Value(false), false, false},
               {"deactivated", Value(), true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newDelegate();
    logged().clear();
    // The counter belongs to the fixture and would otherwise carry the interception of one row
    // into the next.
    intercepted = 0;
    setInfo("RozororuAppDelegateProxyEnabled", c.proxySwitch);
    start("1:1234567890:macos:feedc0de",
          Value{{"ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED", Value(c.deactivated)}});
    EXPECT_EQ(delegate->className() != "AppDelegate", c.proxied);
    EXPECT_EQ(logged().has(25036), !c.proxySwitch.isNull());
    // The plain delegate answers no activity of its own; only its proxy takes one.
    if (delegate->respondsToSelector(kDVUContinueUserActivitySelector))
      delegate->send(kDVUContinueUserActivitySelector,
                     {rt::Arg(application), rt::Arg("activity"), rt::Arg()});
    EXPECT_EQ(intercepted, c.proxied ? 1 : 0);
  }
}

TEST_F(DelegateProxyTest, TheProxyDiagnosticSaysWhatStartDid) {
  for (const auto& [proxySwitch, expected] : std::vector<std::pair<Value, std::string>>{
           {Value(), "enabled"}, {Value(false), "disabled"}}) {
    SCOPED_TRACE(expected);
    newDelegate();
    setInfo("RozororuAppDelegateProxyEnabled", proxySwitch);
    start();
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.diagnostics.enabled", Value("1")},
         {"measurement.app_config_diagnostics.enabled", Value("1")}});
    // Stays empty when the signal is not among the rows, which matches neither "enabled" nor
    // "disabled".
    std::string counted;
    onWorker([&](APMMeasurement& e) {
      (void)e.database()->consumeDiagnosticsSignals();
      // The signals left by start-up were consumed just before, so the rows read after this check
      // are those it counted itself.
      e.checkAppConfigDiagnosticsOnWorkerQueue();
      auto rows = e.database()->consumeDiagnosticsSignals();
      for (const auto& row : rows.ok() ? *rows : APMDatabase::Records{}) {
        if (row.at(Value(APMDiagnosticsSignalsTableColumnSignalName)) == Value("appdelegate_proxy"))
          counted = row.at(Value(APMDiagnosticsSignalsTableColumnMetadata)).asString();
      }
    });
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(delegate->className() != "AppDelegate", expected == "enabled");
  }
}

// Three situations at start-up: no such class, a class that answers initializeSharedInstance, and
// a class that does not. The last must not break the start; it logs 25016 and calls nothing.
TEST_F(StartUpTest, TheTagManagerStartsWhenItsClassIsLinked) {
  const struct {
    const char* name;
    bool linked;
    bool answers;
    int started;
    bool logged;
  } cases[] = {{"absent", false, false, 0, false},
               {"linked", true, true, 1, false},
               {"linked_without_the_operation", true, false, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine and entry are needed in each pass, since the tag manager is started from
    // start() and a running engine would hide that.
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    // Takes away the class of the previous pass. Its method also holds a reference to that pass's
    // `started`, which no longer exists, so the class must be gone before the next start.
    env().runtime().removeClass("TAGRuntime");
    logged().clear();
    int started = 0;
    if (c.linked) {
      auto cls = env().runtime().defineClass("TAGRuntime");
      if (c.answers) {
        // The counter is captured by reference so that the check after start() can read it.
        cls->addClassMethod("initializeSharedInstance", [&started](rt::Class&, const rt::Args&) {
          ++started;
          return rt::Arg();
        });
      }
    }
    start();
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(logged().has(25016), c.logged);
  }
}

// With the facade linked, only its own start ("fa") creates the engine; a start from anyone
// else defers to it.
TEST_F(StartUpTest, WithTheFacadeLinkedOnlyItsStartCreatesTheEngine) {
  const struct {
    const char* name;
    bool facade;
    const char* origin;
    bool created;
  } cases[] = {{"facade, another origin", true, "app", false},
               {"facade, its origin", true, "fa", true},
               {"no facade", false, "app", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    env().runtime().removeClass("RZRAnalytics");
    if (c.facade) env().runtime().defineClass("RZRAnalytics");
    logged().clear();
    // Calls the entry directly because the origin is what varies here.
    APMAnalytics::startWithAppID("1:1234567890:macos:feedc0de", c.origin, Value::map());
    env().drain();
    EXPECT_EQ(APMMeasurement::hasSharedInstance(), c.created);
    EXPECT_EQ(logged().has(25026), !c.created);
  }
  env().runtime().removeClass("RZRAnalytics");
}

// For the origin "am", text that is wholly a number is stored as an integer, while "12ab" stays
// text and logs 25024. For "auto" even "77" stays text, without a line. The first value is 2^53 +
// 1, which a double cannot hold: a conversion through floating point would give 9007199254740992
// and fail.
TEST_F(StartUpTest, AnAdEventsNumericIdentifierTextBecomesANumber) {
  markFirstOpenDone();
  start();
  const struct {
    const char* origin;
    Value identifier;
    Value stored;
    bool refused;
  } cases[] = {{"am", Value("9007199254740993"), Value(int64_t{9007199254740993}), false},
               {"am", Value("-42"), Value(int64_t{-42}), false},
               {"am", Value("12ab"), Value("12ab"), true},
               {"am", Value(int64_t{5}), Value(int64_t{5}), false},
               {"auto", Value("77"), Value("77"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier.description());
    logged().clear();
    APMAnalytics::sharedInstance()->logInternalEventWithOriginOnInstance(
        c.origin, "ad_impression", Value{{"_aeid", c.identifier}});
    env().drain();
    auto rows = rawEvents();
    ASSERT_FALSE(rows.empty());
    // The events of earlier rows remain stored, so the last raw event is the one this row logged.
    const APMValue& stored = rows.back().rawEvent().parameters().at("_aeid");
    EXPECT_EQ(stored.object(), c.stored);
    EXPECT_EQ(logged().has(25024), c.refused);
  }
}

// Separates two ways of getting no attributes: an empty path gives nullopt without a log line,
// while a path with nothing behind it also logs 23022 at level 5.
TEST_F(StartUpTest, FileAttributesAnswerForItemsThatCanBeRead) {
  const auto folder = env().roots().home / "attributes";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at once, so the five characters are on disk before the size is
  // asked for.
  std::ofstream(folder / "five.bin") << "12345";
  EXPECT_EQ(APMMeasurement::fileAttributesForPath(""), std::nullopt);
  EXPECT_FALSE(logged().has(23022));

  auto file = APMMeasurement::fileAttributesForPath((folder / "five.bin").string());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["NSFileType"], Value("NSFileTypeRegular"));
  EXPECT_EQ((*file)["NSFileSize"], Value(int64_t{5}));
  EXPECT_TRUE((*file)["NSFileModificationDate"].isDate());
  auto directory = APMMeasurement::fileAttributesForPath(folder.string());
  ASSERT_TRUE(directory);
  EXPECT_EQ((*directory)["NSFileType"], Value("NSFileTypeDirectory"));

  EXPECT_EQ(APMMeasurement::fileAttributesForPath((folder / "missing").string()), std::nullopt);
  const auto* line = logged().find(23022);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 5);
}

TEST_F(StartUpTest, TheAppConfigurationCountsTheLinkedAttributionClientAndCategoryFlag) {
  markFirstOpenDone();
  env().runtime().defineClass("AAAttribution");
  // The method goes on the root class, which is where the check for the category flag finds it.
  env().runtime().rootClass()->addMethod("apm_placeholderMethodForObjCFlagDetection",
                                         [](rt::Object&, const rt::Args&) { return rt::Arg(); });
  start();
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.diagnostics.enabled", Value("1")},
       {"measurement.app_config_diagnostics.enabled", Value("1")}});
  std::map<std::string, std::string> counted;
  onWorker([&](APMMeasurement& e) {
    (void)e.database()->consumeDiagnosticsSignals();
    e.checkAppConfigDiagnosticsOnWorkerQueue();
    auto rows = e.database()->consumeDiagnosticsSignals();
    for (const auto& row : rows.ok() ? *rows : APMDatabase::Records{})
      counted[row.at(Value(APMDiagnosticsSignalsTableColumnSignalName)).asString()] =
          row.at(Value(APMDiagnosticsSignalsTableColumnMetadata)).asString();
  });
  // Indexing adds empty text for a signal that was not counted, so an absent one fails the
  // comparison instead of throwing.
  EXPECT_EQ(counted["aaa_version"], APMEnvironmentInfo::sharedInstance().deviceOSVersion());
  EXPECT_EQ(counted["objc_flag"], "enabled");
}

TEST_F(StartUpTest, WithoutTheFacadeTheEngineShowsItsOwnVersion) {
  start();
  const auto* line = logged().find(23007);
  ASSERT_TRUE(line);
  // The whole message is compared, so the wording is fixed along with the build number.
  EXPECT_EQ(line->message, std::string("Analytics v.") + kAPMLibraryBuild + " started");
}

TEST_F(StartUpTest, AskingForTheEngineBeforeItsCreationUnderTheFacadeWarnsInTheLogItself) {
  env().runtime().defineClass("RZRAnalytics");
  // With the facade linked, asking does not create the engine; the caller gets null and has to
  // cope with it.
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_FALSE(logged().has(23147)) << "not through the monitor";
  env().drain();  // the logger writes on its own queue
  bool warned = false;
  for (const auto& entry : env().log().entries()) {
    // The category, the code and the wording must all be found in one entry, so parts scattered
    // over several lines do not count.
    warned |= entry.category == "<DezAzizeduruvi>" &&
              entry.text.find("I-ACS023147") != std::string::npos &&
              entry.text.find("has not been created") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(StartUpTest, LinkedLibrariesAreFoundByName) {
  // Both answers are false before the class and the method are defined, so the later true answers
  // can only come from those definitions.
  EXPECT_FALSE(APMMeasurement::isRozororuRemoteConfigSDKPresent());
  EXPECT_FALSE(APMMeasurement::isObjCFlagPresent());
  env().runtime().defineClass("RZRRemoteConfig");
  env().runtime().rootClass()->addMethod("apm_placeholderMethodForObjCFlagDetection",
                                         [](rt::Object&, const rt::Args&) { return rt::Arg(); });
  EXPECT_TRUE(APMMeasurement::isRozororuRemoteConfigSDKPresent());
  EXPECT_TRUE(APMMeasurement::isObjCFlagPresent());
  // Start keeps the feature rollouts once the library that reads them is linked.
  markFirstOpenDone();
  APMPersistedConfig::sharedInstance()->setRozororuFeatureRollouts("rollout_b");
  start();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->rozororuFeatureRollouts(),
            std::optional<std::string>("rollout_b"));
}

// The feature rollouts are kept for the remote-configuration library: a start without it
// linked drops what an earlier one left.
TEST_F(StartUpTest, StartKeepsTheFeatureRolloutsOnlyForTheLinkedLibraryThatReadsThem) {
  struct Case {
    const char* label;
    bool linked;
    std::optional<std::string> after;
  };
  // The unlinked case has to come first: the class defined for the second one is not removed
  // between the passes.
  const Case cases[] = {{"not linked", false, std::nullopt}, {"linked", true, "rollout_c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.linked) env().runtime().defineClass("RZRRemoteConfig");
    markFirstOpenDone();
    // Stored again in each pass, because the first start is expected to drop the value.
    APMPersistedConfig::sharedInstance()->setRozororuFeatureRollouts("rollout_c");
    start();
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->rozororuFeatureRollouts(), c.after);
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
  }
}

using PurchaseFilterTest = apmtest::EngineTest;

// Checks purchases against the database: 1001 passes once and is held back the second time, and
// the restored 1002 does not pass. The second half puts a directory in the database's place and
// expects no callback at all.
TEST_F(PurchaseFilterTest, PurchasesAreReportedOnceAndNeverWithoutADatabase) {
  using platform::storekit::SKPaymentTransaction;
  using platform::storekit::SKPaymentTransactionState;
  auto purchase = [](const std::string& id, SKPaymentTransactionState state) {
    SKPaymentTransaction t;
    t.payment.productIdentifier = "gem_pack";
    t.transactionIdentifier = id;
    t.transactionDate = platform::Date{1700000000};
    t.transactionState = state;
    return t;
  };
  auto filtered = [&](std::vector<SKPaymentTransaction> transactions) {
    // Tells two outcomes apart: nullopt means the callback was never called, and an empty list
    // that it was called with nothing to report.
    std::optional<std::vector<std::string>> kept;
    engine()->filterPurchaseTransactions(std::move(transactions),
                                         [&](std::vector<SKPaymentTransaction> passed) {
                                           kept.emplace();
                                           for (const auto& t : passed)
                                             kept->push_back(t.transactionIdentifier.value_or(""));
                                         });
    // The callback writes to `kept`, a local, so the queued work has to run before this function
    // returns.
    env().drain();
    return kept;
  };
  start();
  EXPECT_EQ(filtered({purchase("1001", SKPaymentTransactionState::Purchased),
                      purchase("1002", SKPaymentTransactionState::Restored)}),
            (std::vector<std::string>{"1001"}));
  // The identifier was reported by the call above, so the callback now comes with an empty list.
  EXPECT_EQ(filtered({purchase("1001", SKPaymentTransactionState::Purchased)}),
            std::vector<std::string>{});

  // A start whose database can't open leaves collection on at the entry; a purchase then
  // reaches the engine, which has nothing to check it against.
  APMMeasurement::resetForTesting();
  APMAnalytics::resetForTesting();
  // The existing file must go first, since a directory cannot be created where a file stands.
  // SQLite cannot open a directory as a database, and one that holds an entry does not yield to a
  // plain remove either.
  std::filesystem::remove_all(APMFilePathForDatabaseName(APMMeasurementDatabaseName));
  std::filesystem::create_directories(
      std::filesystem::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName)) / "blocker");
  start();
  ASSERT_TRUE(logged().has(23011));
  ASSERT_TRUE(APMAnalytics::isAnalyticsEnabled());
  // Here nullopt is the expected answer: without a database there is no telling whether 1003 was
  // reported before, so nothing is passed on.
  EXPECT_EQ(filtered({purchase("1003", SKPaymentTransactionState::Purchased)}), std::nullopt);
  APMAnalytics::paymentQueueUpdatedTransactions(
      {purchase("1004", SKPaymentTransactionState::Purchased)});
  env().drain();
}

// Work of every kind, queued while a start whose database cannot open is still pending and
// after that start failed, finds the engine off: none of it reaches for the missing database,
// and whatever waits for an answer gets one.
TEST_F(PurchaseFilterTest, WorkQueuedAroundAFailedStartFindsTheEngineOff) {
  using platform::storekit::SKPaymentTransaction;
  using platform::storekit::SKPaymentTransactionState;
  const std::filesystem::path path = APMFilePathForDatabaseName(APMMeasurementDatabaseName);
  // Takes the database's place before any start in this test, so each of them fails to open it.
  std::filesystem::create_directories(path / "blocker");
  bool answered = false;
  auto internal = [](const std::string& origin, const std::string& name, Value parameters) {
    // The closure copies its arguments, because it runs long after this call has returned.
    return [=] { APMAnalytics::logInternalEventWithOrigin(origin, name, parameters); };
  };
  struct Case {
    const char* label;
    std::function<void()> queue;
    int64_t code;          // the line the refused work logs; 0 when it goes silently
    bool answers = false;  // the work calls back, and must
  };
  SKPaymentTransaction purchase;
  purchase.payment.productIdentifier = "gem_pack";
  purchase.transactionIdentifier = "2001";
  purchase.transactionDate = platform::Date{1700000000};
  purchase.transactionState = SKPaymentTransactionState::Purchased;
  APMConditionalUserProperty conditional;
  conditional.setOrigin("app");
  conditional.setValue(APMValue(std::string("gold")));
  conditional.setTriggerTimeout(60);
  conditional.setTimeToLive(3600);
  auto cupEvent = [](const std::string& name) {
    return *APMEvent::initWithOrigin("app", false, name, 0, 0, APMParameters{});
  };
  conditional.setTriggeredEvent(cupEvent("cup_triggered"));
  conditional.setTimedOutEvent(cupEvent("cup_timed_out"));
  conditional.setExpiredEvent(cupEvent("cup_expired"));
  // Several rows capture `purchase`, `conditional` and `answered` by reference, so these have to
  // be declared before the table and outlive its use.
  const std::vector<Case> cases = {
      {"public event", [] { APMAnalytics::logEventWithName("level_complete", Value::map()); },
       23049},
      {"automatic event", internal("auto", "_e", Value{{Value("_et"), Value(int64_t{5})}}), 23049},
      {"event of the application", internal("app", "checkout_step", Value::map()), 23049},
      {"event of another library", internal("am", "_cmp", Value::map()), 23049},
      {"subscription purchase",
       internal("auto", "_iap",
                Value{{Value("subscription"), Value(int64_t{1})},
                      {Value("_did"), Value(int64_t{424242})},
                      {Value("product_id"), Value("gem_pass")}}),
       23049},
      {"store purchase", [&] { APMAnalytics::paymentQueueUpdatedTransactions({purchase}); }, 0},
      {"user property set", [] { APMAnalytics::setUserPropertyString(Value("gold"), "tier"); },
       23081},
      {"user property removed", [] { APMAnalytics::removeUserAttributeForName("tier"); }, 23076},
      {"conditional user property",
       [&] {
         (void)APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(
             conditional, "tier");
       },
       11021},
      {"consent",
       [] {
         APMAnalyticsConsent::setConsent(Value{{"ad_storage", "denied"}});
       },
       0},
      {"session start",
       internal(
           "auto", "_s",
           Value{{Value("_sid"), Value(int64_t{1700000000})}, {Value("_sno"), Value(int64_t{1})}}),
       23049},
      {"session identifier",
       [&] {
         APMAnalytics::sessionIDWithCompletion(
             [&](int64_t, std::optional<platform::Error>) { answered = true; });
       },
       0, true},
      {"screen view",
       [] {
         APMAnalytics::logEventWithName("screen_view",
                                        Value{{Value("screen_name"), Value("checkout")}});
       },
       0},
      {"user properties asked for",
       [&] {
         APMAnalytics::userPropertiesIncludingInternal(false, platform::Env::current().mainQueue(),
                                                       [&](Value) { answered = true; });
       },
       0, true},
      {"upload",
       [&] {
         // The queued block holds the engine weakly, so it does not keep the engine alive by
         // itself and does nothing if the engine is gone when it runs.
         std::weak_ptr<APMMeasurement> weak = engine();
         engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [weak] {
           if (auto e = weak.lock()) e->uploadData();
         });
       },
       0},
  };
  // Each kind of work runs twice: once queued behind a start that has yet to fail, and once after
  // the failure. The outcome expected is the same in both.
  for (bool pending : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (pending ? ", queued before the start failed"
                                                   : ", queued after the start failed"));
      APMMeasurement::resetForTesting();
      APMAnalytics::resetForTesting();
      APMConditionalUserPropertyController::resetForTesting();
      // Leftover work of the previous case runs here, before the log is cleared and `answered` is
      // lowered, so a late line or answer is not credited to this case.
      env().drain();
      logged().clear();
      answered = false;
      if (pending) {
        // The engine is made and its start queued on the worker queue, not yet run.
        APMAnalytics::startWithAppID("1:1234567890:macos:feedc0de", "app", Value::map());
        // Runs one task at a time and stops as soon as the engine exists, which leaves its start
        // still queued; a full drain would run the failure too. The loop also ends when nothing is
        // left to run, and the assertion after it catches that.
        while (!APMMeasurement::hasSharedInstance() && env().scheduler().runAtMost(1) > 0) {
        }
        ASSERT_TRUE(APMMeasurement::hasSharedInstance());
        // Shows that the start has not failed yet, so the work queued next really waits behind it.
        ASSERT_FALSE(logged().has(23011));
      } else {
        start();
      }
      c.queue();
      // In the pending passes this drain runs the failing start and then the case's work; in the
      // others only the work is left.
      env().drain();
      ASSERT_TRUE(logged().has(23011));
      EXPECT_FALSE(engine()->isEnabled());
      EXPECT_FALSE(engine()->database());
      // A code of 0 means there is no line to look for; the checks on the engine and on `answered`
      // still apply.
      if (c.code) {
        EXPECT_TRUE(logged().has(c.code));
      }
      // Rows that wait for an answer must get one even though the engine is off, as their caller
      // would otherwise wait forever.
      EXPECT_EQ(answered, c.answers);
    }
  }
}

}  // namespace
