/*
 * Drives the static facade and checks what reaches the engine: stored raw events, data given to
 * recording reporters, consent, the collection switch and log codes. Typically a test configures a
 * default app, makes the call, drains the queues and only then reads the result; a few leave the
 * app out to see how the call is stopped or fails. Others replay whole launches, which works only
 * if process-wide state is reset in between. Two free functions, for hashed bytes and for events
 * that skip listeners, are called on their own.
 */
#include "analytics/analytics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/facade_test_support.h"
#include "core/app.h"
#include "core/configuration.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "installations/installations_id_controller.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/recording_reporters_test_support.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/reporting/test_support.h"
#include "measurement/rules/log_names.h"
#include "platform/appkit/application.h"
#include "platform/crypto/crypto.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/date.h"
#include "platform/runtime/user_activity.h"
#include "platform/storekit/storekit.h"

namespace {

using platform::Bytes;
using platform::Value;

TEST_F(FacadeTest, GatedCallsWithoutADefaultInstanceLogOneLineAndForwardNothing) {
  // Starts the engine without a default app. The engine itself could store an event, so finding
  // none of these calls below is due to the facade's gate.
  start();
  struct Case {
    std::function<void()> call;
    int64_t code;
  };
  const Case cases[] = {
      {[] { RZRAnalytics::logEventWithName("level_complete", Value::map()); }, 25018},
      {[] { RZRAnalytics::setUserPropertyString(Value("gold"), "tier"); }, 25019},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress("a@b.example"); },
       25051},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15550100"); },
       25052},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(Bytes(32)); },
       25053},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(Bytes(32)); },
       25054},
  };
  for (const auto& c : cases) {
    // Cleared for every row so that a line can only come from this call; the count of exactly 1
    // then catches a missing line as well as a doubled one.
    logged().clear();
    c.call();
    env().drain();
    auto lines = logged().lines();
    size_t count = 0;
    for (const auto& l : lines) count += l.code == c.code;
    EXPECT_EQ(count, 1u) << c.code;
  }
  // 25054 belongs to the last row, so its line is still in the log. The line for 25018 was cleared
  // by the rows after it, which is why that call is made once more below.
  const auto* line = logged().find(25054);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 3);
  RZRAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  line = logged().find(25018);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "Event not logged. RozororuApp not configured.");
  ASSERT_FALSE(line->contexts.empty());
  EXPECT_EQ(line->contexts[0].text(), APMFormattedEventName("level_complete"));
  // Only the engine's own session start is stored.
  for (const auto& row : rawEvents()) EXPECT_EQ(row.rawEvent().name(), "_s");
  EXPECT_TRUE(reporters_->userData.empty());
  auto tier = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("tier"); });
  ASSERT_TRUE(tier.ok());
  EXPECT_FALSE(*tier);
}

TEST_F(FacadeTest, TheCoreStartsTheEngineAndEventsFlowThroughTheFacade) {
  configureDefaultApp();
  // No start() in this test: configuring the app is what has to bring the shared engine up.
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(identity_->identifiersOrigin(), "fa");
  EXPECT_EQ(monitor().logTag(), kRZRAnalyticsLogTag);
  RZRAnalytics::logEventWithName("checkout_step", Value{{"step", int64_t{2}}});
  env().drain();
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rawEvent().name(), "checkout_step");
  EXPECT_EQ(rows.back().rawEvent().origin(), "app");
}

TEST_F(FacadeTest, TheEngineIsTimedFromTheFacadesLoadAndItsInstanceFormReachesTheEngine) {
  const double loadedAt = env().clock().now();
  RZRAnalytics::load();
  // Sets load and configuration 45 seconds apart, so an engine that timed itself from its own
  // start would be 45 off from loadedAt.
  env().clock().advance(45);
  configureDefaultApp();
  EXPECT_DOUBLE_EQ(RZRAnalytics::loadTimestamp(), loadedAt);
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), loadedAt);
  // The engine's start line shows the facade's version.
  const auto* started = logged().find(23007);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->message, "Analytics v." + RZRAnalytics::topLevelVersion() + " started");

  RZRAnalytics::sharedInstance()->logInternalEventWithOriginOnInstance("am", "ad_impression",
                                                                       Value{{"_aeid", "31"}});
  env().drain();
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().rawEvent().name(), "ad_impression");
  // The parameter went in as the text 31 and is stored as a whole number, so it is converted on
  // the way.
  EXPECT_EQ(rows.back().rawEvent().parameters().at("_aeid").object(), Value(int64_t{31}));
}

TEST_F(FacadeTest, AnOpenedCampaignURLBecomesACampaignEvent) {
  configureDefaultApp();
  // The link's utm_campaign=winter becomes the parameter campaign with the value winter, in a _cmp
  // event whose origin is auto and not the app of a plainly logged event.
  RZRAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_campaign=winter"));
  env().drain();
  auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  const auto& event = rows.back().rawEvent();
  EXPECT_EQ(event.name(), "_cmp");
  EXPECT_EQ(event.origin(), "auto");
  ASSERT_TRUE(event.parameters().at("campaign").stringValue());
  EXPECT_EQ(*event.parameters().at("campaign").stringValue(), "winter");
}

TEST_F(FacadeTest, AContinuedWebPageAndTheOpenURLListenerGoThroughTheFacade) {
  configureDefaultApp();
  std::vector<std::string> heard;
  // Hears opened URLs only: the continued web page gives its campaign to the engine but must not
  // show up in heard.
  RZRAnalytics::setOpenURLListener(
      [&](const platform::URL& url) { heard.push_back(url.string()); });
  RZRAnalytics::handleUserActivity(platform::UserActivity::make(
      env().runtime(), platform::NSUserActivityTypeBrowsingWeb,
      *platform::URL::parse("https://shop.example/deal?utm_campaign=autumn")));
  RZRAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_campaign=winter"));
  env().drain();
  // The listener holds heard by reference, so it is taken out before that vector goes away.
  RZRAnalytics::setOpenURLListener(nullptr);
  std::vector<std::string> campaigns;
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() != "_cmp") continue;
    campaigns.push_back(*row.rawEvent().parameters().at("campaign").stringValue());
  }
  EXPECT_EQ(campaigns, (std::vector<std::string>{"autumn", "winter"}));
  EXPECT_EQ(heard, std::vector<std::string>{
                       platform::URL::parse("app://open?utm_campaign=winter")->string()});
}

// The engine counts each link it is handed by road; the facade's own calls are "manual" ones.
TEST_F(FacadeTest, LinksHandedToTheFacadeAreCountedAsManual) {
  configureDefaultApp();
  struct Case {
    const char* road;
    std::function<void()> call;
    std::string counted;
  };
  const Case cases[] = {
      {"opened URL",
       [] { RZRAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_campaign=winter")); },
       "handle_open_url/manual"},
      {"continued web page",
       [this] {
         RZRAnalytics::handleUserActivity(platform::UserActivity::make(
             env().runtime(), platform::NSUserActivityTypeBrowsingWeb,
             *platform::URL::parse("https://shop.example/deal?utm_campaign=autumn")));
       },
       "handle_user_activity/manual"},
  };
  for (const auto& c : cases) {
    (void)diagnostics();
    c.call();
    env().drain();
    // The counts read and thrown away at the top of the loop are those from before this call.
    // Comparing the whole map also catches a link counted a second time under another road.
    const auto counted = diagnostics();
    EXPECT_EQ(counted, (std::map<std::string, int64_t>{{c.counted, 1}})) << c.road;
  }
}

TEST_F(FacadeTest, LoadingTheFacadeLetsTheLaunchURLReachTheEngine) {
  // Loading has to come before the notification, or nothing of the facade would be there to hear
  // it. The URL arrives with no app configured yet and must be kept until the engine starts.
  RZRAnalytics::load();
  env().notifications().post(
      platform::appkit::NSApplicationDidFinishLaunchingNotification, nullptr,
      Value{{platform::appkit::UIApplicationLaunchOptionsURLKey, "app://promo?utm_source=radio"}});
  configureDefaultApp();
  std::optional<std::string> source;
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() == "_cmp")
      source = *row.rawEvent().parameters().at("source").stringValue();
  }
  EXPECT_EQ(source, "radio");
}

TEST_F(FacadeTest, OnDeviceConversionDataReachesTheEngine) {
  configureDefaultApp();
  Bytes hexText;
  // Builds 64 characters in mixed case, a digit for i % 16 and then a or F: i = 0 gives 0a, i = 1
  // gives 1F. The expected bytes are worked out further down by arithmetic, 0 * 16 + 10 = 10 and 1
  // * 16 + 15 = 31, without using the decoder.
  for (int i = 0; i < 32; ++i) {
    const char* digits = "0123456789abcdef";
    hexText.push_back(static_cast<uint8_t>(digits[i % 16]));
    hexText.push_back(static_cast<uint8_t>(i % 2 ? 'F' : 'a'));
  }
  // The right length for a hash in hexadecimal, but z is no such digit, so nothing may be handed
  // on.
  Bytes notHex(64, 'z');
  struct Case {
    std::function<void()> call;
    Value expected;  // null: nothing handed on
    bool warned;
  };
  Bytes decoded;
  for (int i = 0; i < 32; ++i) {
    int high = i % 16, low = i % 2 ? 15 : 10;
    decoded.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  // A missing address is handed on as an empty text. Of the hashed inputs, 32 bytes pass quietly,
  // 64 hexadecimal characters are decoded with a warning, and the other lengths here, 10 and 0,
  // pass unchanged with a warning. Only the 64 characters that cannot be decoded are held back.
  const Case cases[] = {
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(std::nullopt); },
       Value{{"email_address", ""}}, false},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber("+15550100"); },
       Value{{"phone_number", "+15550100"}}, false},
      {[&] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(hexText); },
       Value{{"hashed_phone_number", Value(decoded)}}, true},
      {[] {
         RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(Bytes(32, 7));
       },
       Value{{"hashed_phone_number", Value(Bytes(32, 7))}}, false},
      {[] {
         RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(Bytes(10, 1));
       },
       Value{{"hashed_phone_number", Value(Bytes(10, 1))}}, true},
      {[] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(Bytes{}); },
       Value{{"hashed_email_address", Value(Bytes{})}}, true},
      {[&] { RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(notHex); },
       Value(), true},
  };
  for (const auto& c : cases) {
    reporters_->userData.clear();
    logged().clear();
    c.call();
    env().drain();
    if (c.expected.isNull()) {
      EXPECT_TRUE(reporters_->userData.empty());
    } else {
      ASSERT_EQ(reporters_->userData.size(), 1u);
      EXPECT_EQ(reporters_->userData[0], c.expected);
    }
    EXPECT_EQ(logged().has(25056) || logged().has(25057), c.warned);
  }
}

TEST_F(FacadeTest, QueuedFacadeWorkWaitsForTheOperationQueueAndDirectWorkDoesNot) {
  std::vector<std::string> ran;
  // Queued first but run second: the operation queue is still suspended at this point, so the
  // first drain runs only the direct block.
  RZRAnalytics::queueOperationWithBlock([&] { ran.push_back("queued"); });
  RZRAnalytics::dispatchAsyncOnSerialQueue([&] { ran.push_back("direct"); });
  env().drain();
  EXPECT_EQ(ran, std::vector<std::string>{"direct"});
  RZRAnalytics::unsuspendOperationQueue();
  env().drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"direct", "queued"}));
}

TEST_F(FacadeTest, InterceptorListenersAndLimitsGoThroughTheFacade) {
  configureDefaultApp();
  std::vector<std::string> intercepted, heard;
  // The interceptor takes the event in place of the storage. Of the two rows, level_complete is
  // intercepted once and not stored, while checkout_step, logged with ignoreInterceptor, is stored
  // and not seen by it.
  RZRAnalytics::setLogEventInterceptor([&](const std::string&, const std::string& name,
                                           const Value&, double) { intercepted.push_back(name); });
  auto token = RZRAnalytics::addLogEventListener(
      [&](const APMEvent& event) { heard.push_back(event.name()); });
  env().drain();
  struct Case {
    const char* name;
    bool ignoreInterceptor;
    bool stored;
  };
  const Case cases[] = {{"level_complete", false, false}, {"checkout_step", true, true}};
  for (const auto& c : cases) {
    RZRAnalytics::logEventWithOrigin("app", true, c.name, Value::map(), env().clock().now(), false,
                                     c.ignoreInterceptor);
    env().drain();
    bool stored = false;
    for (const auto& row : rawEvents()) stored |= row.rawEvent().name() == c.name;
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(std::count(intercepted.begin(), intercepted.end(), c.name), c.stored ? 0 : 1)
        << c.name;
  }
  heard.clear();
  auto event = APMEvent::initWithOrigin("app", true, "tutorial_begin", env().clock().now(), 0,
                                        APMParameters{});
  ASSERT_TRUE(event);
  RZRAnalytics::notifyEventListeners(*event);
  env().drain();
  EXPECT_EQ(heard, std::vector<std::string>{"tutorial_begin"});
  RZRAnalytics::removeLogEventListener(token);

  // A queue made for this test alone, so isCurrent() inside the callback shows that the answer
  // came on the queue passed in and not on one of the engine's.
  auto queue = platform::Env::current().queues->makeSerial("facade.max");
  std::optional<int64_t> limit;
  bool onQueue = false;
  RZRAnalytics::sharedInstance()->maxUserPropertiesForOrigin("exr", queue, [&](int64_t value) {
    limit = value;
    onQueue = queue->isCurrent();
  });
  env().drain();
  EXPECT_EQ(limit, 25);
  EXPECT_TRUE(onQueue);
}

TEST_F(FacadeTest, OnlyTheAdOriginAndTheInternalAdEventsSkipInterceptorAndListeners) {
  struct Case {
    const char* origin;
    const char* name;
    bool skips;
  };
  // The origin am skips even with the plain name level_complete. For auto the name decides: _xa
  // and _xu skip, _vs and _ab do not.
  const Case cases[] = {
      {"am", "level_complete", true},   {"auto", "_xa", true},  {"auto", "_xu", true},
      {"app", "level_complete", false}, {"auto", "_vs", false}, {"auto", "_ab", false},
  };
  for (const auto& c : cases) {
    auto event = APMEvent::initWithOrigin(c.origin, false, c.name, 1, 0, Value::map());
    ASSERT_TRUE(event) << c.origin << " " << c.name;
    EXPECT_EQ(APMShouldEventSkipInterceptorAndListeners(*event), c.skips)
        << c.origin << " " << c.name;
  }
}

TEST_F(FacadeTest, ConsentGoesUnderTheThirdPartyKey) {
  configureDefaultApp();
  RZRAnalytics::setConsent(Value{{"ad_storage", "denied"}});
  env().drain();
  EXPECT_EQ(APMAnalyticsConsent::consentSettings3P(), (Value{{"ad_storage", "denied"}}));
}

TEST_F(FacadeTest, OnlyTheConfigurationObjectSwitchesCollection) {
  configureDefaultApp();
  ASSERT_TRUE(APMAnalytics::isAnalyticsEnabled());
  auto configuration = RZRAnalyticsConfiguration::sharedInstance();
  auto stranger = std::make_shared<int>(7);
  struct Case {
    const char* label;
    platform::Sender sender;
    bool enabled;
    bool expected;
  };
  // The rows build on each other and cannot be reordered. The first two have the wrong sender or
  // none and leave collection on, the configuration then turns it off, a stranger's true leaves it
  // off, and the configuration's true turns it on again.
  const Case cases[] = {
      {"another sender", stranger, false, true},
      {"no sender", nullptr, false, true},
      {"the configuration", configuration, false, false},
      {"another sender again", stranger, true, false},
      {"the configuration again", configuration, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().notifications().post(
        kRZRAnalyticsConfigurationSetEnabledNotification, c.sender,
        Value{{kRZRAnalyticsConfigurationSetEnabledNotification, c.enabled}});
    env().drain();
    EXPECT_EQ(APMAnalytics::isAnalyticsEnabled(), c.expected);
    EXPECT_EQ(engine()->isEnabled(), c.expected);
  }
  // The configuration's own switch posts the same way.
  configuration->setAnalyticsCollectionEnabled(false, false);
  env().drain();
  EXPECT_FALSE(engine()->isEnabled());
}

// The options' collection switches reach the engine's start; each start is a new process.
class FacadeSwitchTest : public FacadeTest,
                         public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(FacadeSwitchTest, TheOptionsCollectionSwitchesReachTheEngine) {
  const auto [key, value] = GetParam();
  RZRAnalytics::load();
  Value dictionary{{"DAVAZI_APP_ID", "1:1234567890:ios:feedc0de"},
                   {"MESSAGING_SENDER_ID", "123456"},
                   {"API_KEY", "Arazivozev-test-key-0000000000000000000"},
                   {"PROJECT_ID", "project-one"}};
  if (key) dictionary.set(key, value);
  RZRApp::configureWithOptions(RZROptions::initInternalWithOptionsDictionary(dictionary));
  env().drain();
  // No key gives on, the enabled key gives its own value, and the deactivated key with true gives
  // off. Without a key the bool of the pair is not used.
  const bool enabled = !key || (std::string(key) == kRZRIsAnalyticsCollectionEnabled && value);
  EXPECT_EQ(engine()->isEnabled(), enabled) << (key ? key : "none");
  // Only a deactivated engine stays off when collection is switched on later.
  RZRAnalytics::setAnalyticsCollectionEnabled(true);
  env().drain();
  EXPECT_EQ(engine()->isEnabled(), !key || std::string(key) != kRZRIsAnalyticsCollectionDeactivated)
      << (key ? key : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Switches, FacadeSwitchTest,
    ::testing::Values(std::pair<const char*, bool>{nullptr, false},
                      std::pair<const char*, bool>{kRZRIsAnalyticsCollectionEnabled, false},
                      std::pair<const char*, bool>{kRZRIsAnalyticsCollectionEnabled, true},
                      std::pair<const char*, bool>{kRZRIsAnalyticsCollectionDeactivated, true}));

// The collection switch set through the facade is the application's choice, kept on the home:
// a relaunch collects as it was told, over the default its options give.
TEST_F(FacadeTest, TheCollectionSwitchIsKeptAcrossARelaunch) {
  // The home's preferences as files, so that a relaunch reads what the last launch wrote.
  auto homePreferences = [&] {
    // A new object over the same directory, made for each launch, so that what it reads is what
    // reached the files and not what an earlier object held in memory.
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        env().roots().preferences(), testkit::ScopedEnv::kBundleIdentifier);
  };
  auto launch = [&](bool enabledByDefault) {
    RZRAnalytics::load();
    RZRApp::configureWithOptions(RZROptions::initInternalWithOptionsDictionary(
        Value{{"DAVAZI_APP_ID", "1:1234567890:ios:feedc0de"},
              {"MESSAGING_SENDER_ID", "123456"},
              {"API_KEY", "Arazivozev-test-key-0000000000000000000"},
              {"PROJECT_ID", "project-one"},
              {kRZRIsAnalyticsCollectionEnabled, enabledByDefault}}));
    env().drain();
  };
  // Every process-wide object made again from what the home keeps.
  auto relaunch = [&] {
    // Written out first, since the resets below drop what is only in memory. The services and the
    // preferences are put back after the resets and before anything starts again.
    APMPersistedConfig::sharedInstance()->synchronizeToDisk();
    endLaunch();
    RZRAnalytics::resetForTesting();
    coretest::resetProcessState();
    APMResetAllForTesting();
    APMUserDefaults::resetForTesting();
    APMSetEngineServices(services_);
    homePreferences();
    env().drain();
  };
  struct Case {
    const char* name;
    bool enabledByDefault;
    bool chosen;
  };
  // The choice is the opposite of the default in both rows, so a result equal to the choice cannot
  // come from the options.
  const Case cases[] = {
      {"switched off over a default of on", true, false},
      {"switched on over a default of off", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    homePreferences();
    // The files still hold the first row's choice when the second begins, and it would stand in
    // for that row's default.
    APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(0);  // no choice yet
    launch(c.enabledByDefault);
    ASSERT_EQ(engine()->isEnabled(), c.enabledByDefault);
    RZRAnalytics::setAnalyticsCollectionEnabled(c.chosen);
    env().drain();
    EXPECT_EQ(engine()->isEnabled(), c.chosen);

    relaunch();
    // The same default is given again. In the first row that is on, with off chosen before the
    // relaunch, so the engine has to come up off.
    launch(c.enabledByDefault);
    EXPECT_EQ(engine()->isEnabled(), c.chosen);
    EXPECT_EQ(APMAnalytics::isAnalyticsEnabled(), c.chosen);
    relaunch();
  }
}

TEST_F(FacadeTest, RepeatedStartsKeepOneInstallationIDObservation) {
  configureDefaultApp();
  // The observation made while configuring is already in this count, so two further calls must
  // leave it as it is.
  const size_t observers = env().notifications().observerCount();
  RZRAnalytics::observeRozororuInstallationIDChanges();
  RZRAnalytics::observeRozororuInstallationIDChanges();
  EXPECT_EQ(env().notifications().observerCount(), observers);

  // The one observation asks again: the engine learns the identifier anew after each change.
  const auto installationID = APMIdentity::sharedInstance()->rozororuInstallationID();
  ASSERT_TRUE(installationID && !installationID->empty());
  // Two rounds, because an observation that served only once would mend the first stale value and
  // leave the second.
  for (const char* stale : {"stale-one", "stale-two"}) {
    APMIdentity::sharedInstance()->setRozororuInstallationID(std::string(stale));
    env().notifications().post(
        kRZRInstallationIDDidChangeNotification, nullptr,
        Value{{kRZRInstallationIDDidChangeNotificationAppNameKey, kRZRDefaultAppName}});
    env().drain();
    EXPECT_EQ(APMIdentity::sharedInstance()->rozororuInstallationID(), installationID) << stale;
  }
}

TEST_F(FacadeTest, AnInstallationsErrorKeepsTheIdentifierTheEngineHas) {
  // Gives the engine an identifier to lose, so that a failed update that overwrote it with nothing
  // would show.
  APMIdentity::sharedInstance()->setRozororuInstallationID(std::string("kept-installation"));
  env().drain();
  // No default instance: the installations service cannot be reached.
  RZRAnalytics::updateRozororuInstallationID();
  env().drain();
  EXPECT_TRUE(logged().has(25038));
  EXPECT_EQ(APMIdentity::sharedInstance()->rozororuInstallationID(), "kept-installation");
}

TEST(APMCorrectedBytes, HexadecimalTextOfSixtyFourCharacters) {
  // 8 characters and 56 more make 64, which decode in pairs into 32 bytes: 7F gives 0x7f although
  // ff before it is in lower case, and the last pair aa gives 0xaa.
  const std::string text = "00ff7F10" + std::string(56, 'a');
  auto out = APMCorrectedBytes(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 32u);
  EXPECT_EQ((*out)[0], 0x00);
  EXPECT_EQ((*out)[1], 0xff);
  EXPECT_EQ((*out)[2], 0x7f);
  EXPECT_EQ((*out)[3], 0x10);
  EXPECT_EQ((*out)[31], 0xaa);
  // 5 bytes are not the length of such a text, so they come back unchanged, even though g is no
  // hexadecimal digit.
  EXPECT_EQ(APMCorrectedBytes(Bytes(5, 'g')), Bytes(5, 'g'));
  // Any character outside the three digit ranges, in either place of a pair, refuses the whole.
  for (const std::string pair : {"gg", "  ", "@@", "0g", "a/", "F:"}) {
    // 62 and 2 make the full 64, so only the pair can be at fault. Four of the characters sit
    // right at the edges of the ranges: / before 0, : after 9, @ before A and g after f.
    std::string bad = std::string(62, 'a') + pair;
    EXPECT_FALSE(APMCorrectedBytes(Bytes(bad.begin(), bad.end()))) << pair;
  }
}

TEST_F(FacadeTest, StoreTransactionsReachTheReporterFieldByField) {
  namespace storekit = platform::storekit;
  auto host = std::make_shared<apmtest::RecordingHost>();
  // Set before any transaction is logged, so that the events the reporter sends end up in
  // host->events.
  APMSetReportingHost(host);
  auto store = storekit::Store::current();
  // Without an identifier the device check fails and no purchase item is kept, as the next test
  // shows.
  store->setDeviceVerificationID(std::string("5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"));
  store->addProduct({"season_pass", "9.99", "USD", "Season pass", std::nullopt});
  const storekit::TransactionOffer trial{"introductory", "freeTrial"};
  struct Case {
    int interfaceMajor, interfaceMinor;
    storekit::ProductType type;
    std::optional<storekit::TransactionOffer> offer;
    int64_t code;
    bool freeTrial;
    bool introductory;
    bool sandbox;
  };
  // Purchase types map to 1 for consumable, 2 for non-renewable, 3 for auto-renewable and 0 for
  // non-consumable or an unknown name such as bundle. A promotional offer is neither trial nor
  // introductory. The same trial counts with interface 14.2 but not with 14.1, and neither of
  // those two marks the sandbox.
  const std::vector<Case> cases = {
      {16, 0, storekit::ProductType::consumable(), std::nullopt, 1, false, false, true},
      {16, 0, storekit::ProductType::autoRenewable(), trial, 3, true, true, true},
      {16, 0, storekit::ProductType::nonRenewable(),
       storekit::TransactionOffer{"promotional", "payAsYouGo"}, 2, false, false, true},
      {16, 0, storekit::ProductType::nonConsumable(), std::nullopt, 0, false, false, true},
      {16, 0, storekit::ProductType{"bundle"}, std::nullopt, 0, false, false, true},
      // A store without environments, then one without offers either.
      {14, 2, storekit::ProductType::autoRenewable(), trial, 3, true, true, false},
      {14, 1, storekit::ProductType::autoRenewable(), trial, 3, false, false, false},
  };
  // What the distribution calls its release has no say.
  env().env().process.osVersion = "0.0.0";
  // Raised before use, so the first transaction is 901. Its purchase date is one day, 86400
  // seconds, after the base, and each later row is a day newer.
  uint64_t id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.rawValue + " with the store of " + std::to_string(c.interfaceMajor) + "." +
                 std::to_string(c.interfaceMinor));
    store->setInterfaceVersion(c.interfaceMajor, c.interfaceMinor);
    storekit::Transaction t;
    t.id = ++id;
    t.originalID = id;
    t.productID = "season_pass";
    t.productType = c.type;
    t.offer = c.offer;
    // Set in every row, even for stores that know no environments; there the event must have no
    // sandbox key.
    t.environment = "Sandbox";
    t.purchaseDate = platform::Date{1772359200.0 + 86400.0 * static_cast<double>(id - 900)};
    t.originalPurchaseDate = t.purchaseDate;
    store->addTransaction(t);
    RZRAnalytics::logTransaction(storekit::Transaction::all().back().transaction);
    env().drain();
    auto items = APMInAppPurchaseTransactionReporter::sharedInstance()->allPurchaseItems();
    ASSERT_TRUE(items && !items->empty());
    // The newest purchase comes first: every row finds its own id at the front although the
    // earlier ones were added before it.
    const APMInAppPurchaseItem& item = items->front();
    EXPECT_EQ(item.transactionID, std::to_string(id));
    EXPECT_EQ(item.purchaseType, c.code);
    EXPECT_EQ(item.isFreeTrial(), c.freeTrial);
    EXPECT_EQ(item.isIntroductoryOffer(), c.introductory);
    ASSERT_FALSE(host->events.empty());
    EXPECT_EQ(host->events.back().has("sandbox"), c.sandbox);
    EXPECT_EQ(host->events.back().get("validated"), Value(int64_t{1}));
  }
  EXPECT_FALSE(recorder_.has(25058));
}

TEST_F(FacadeTest, DeviceVerificationFailuresAreLoggedAndTheTransactionStillGoesOn) {
  // The expected hash is SHA-384 over the nonce followed by the device identifier, here nonce and
  // device joined. With no identifier the hash cannot be formed and the check fails with 25058.
  EXPECT_FALSE(RZRAnalytics::verifyTransactionWithDeviceVerification(
      platform::crypto::sha384(std::string("noncedevice")), std::nullopt, "nonce"));
  EXPECT_TRUE(recorder_.has(25058));
  recorder_.clear();
  // Upper case in both parts matches the hash of the lower-case text, so the letter case of the
  // nonce and the identifier does not matter to the check.
  EXPECT_TRUE(RZRAnalytics::verifyTransactionWithDeviceVerification(
      platform::crypto::sha384(std::string("noncedevice")), "DEVICE", "NONCE"));
  EXPECT_FALSE(recorder_.has(25058));

  // No identifier on this machine: the check fails and the purchase is logged unverified.
  auto host = std::make_shared<apmtest::RecordingHost>();
  APMSetReportingHost(host);
  auto store = platform::storekit::Store::current();
  store->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  platform::storekit::Transaction t;
  t.id = 31;
  t.originalID = 31;
  t.productID = "gem_pack";
  store->addTransaction(t);
  RZRAnalytics::logTransaction(platform::storekit::Transaction::all().back().transaction);
  env().drain();
  EXPECT_TRUE(recorder_.has(25058));
  // The purchase is not lost: the reporter keeps no item for it, but one event, _iapx, still goes
  // to the host.
  EXPECT_FALSE(APMInAppPurchaseTransactionReporter::sharedInstance()->allPurchaseItems());
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].name, "_iapx");
}

}  // namespace
