// What the entry keeps between a call and the work it queues: a withdrawn ads choice, the app
// instance of a reset still under way, a session timeout given before start-up, and an
// interceptor set from the entry's own queue.
#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/session_reporter.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;

// An identity whose new app instances differ from one reset to the next.
class CountingIdentity : public apmtest::FakeIdentity {
 public:
  std::string randomAppInstanceID() override {
    return "A" + std::to_string(++made) + std::string(30, '0');
  }
  int made = 0;
};

class EntryPendingStateTest : public apmtest::EngineTest {
 protected:
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  testkit::TempDir dir_;
};

// Withdrawing the ads choice leaves "_npa" to whatever else decides; when nothing does, the
// property goes.
TEST_F(EntryPendingStateTest, AWithdrawnAdsChoiceLeavesNpaToTheBundlesDefault) {
  struct Case {
    const char* label;
    Value bundleDefault;  // null: the bundle has no default
    bool consentHeld;     // the consent holds an ad personalization value when withdrawn
    std::optional<int64_t> npa;
    Value consent;  // the consent's ad personalization afterwards: it follows "_npa"
  };
  const Case cases[] = {
      {"nothing else decides", Value(), true, std::nullopt, Value()},
      {"no consent value to clear", Value(), false, std::nullopt, Value()},
      {"the bundle denies", Value(false), true, 1, Value(false)},
      {"the bundle allows", Value(true), true, 0, Value(true)},
  };
  start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::BundleBuilder bundle(dir_ / ("ads_" + std::to_string(++n) + ".app"));
    if (!c.bundleDefault.isNull())
      bundle.info("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", c.bundleDefault);
    env().env().bundle = bundle.build();
    APMAnalytics::setUserPropertyString(Value("false"), "allow_personalized_ads");
    env().drain();
    ASSERT_TRUE(property("_npa"));
    ASSERT_EQ(property("_npa")->value().int64Value(), 1);
    if (c.consentHeld) {
      APMConsentSettingsUtil::setConsentSettings(Value{{"ad_personalization", "denied"}});
    } else {
      APMConsentSettingsUtil::unsetAdPersonalization();
    }

    APMAnalytics::setUserPropertyString(Value(), "allow_personalized_ads");
    env().drain();
    EXPECT_TRUE(APMPersistedConfig::sharedInstance()->allowPersonalizedAds().isNull());
    EXPECT_EQ(APMConsentSettingsUtil::adPersonalization(), c.consent);
    auto npa = property("_npa");
    EXPECT_EQ(npa ? std::optional(npa->value().int64Value()) : std::nullopt, c.npa);
  }
}

// Until a reset is done, the entry answers the app instance the reset made; a reset that ends
// while a later one is under way leaves the later one's.
TEST_F(EntryPendingStateTest, ResetsUnderWayAnswerTheNewestAppInstance) {
  auto identity = std::make_shared<CountingIdentity>();
  services_.identity = identity;
  APMSetEngineServices(services_);
  start();
  const std::string before = identity->instanceID;
  ASSERT_EQ(APMAnalytics::appInstanceID(), before);

  APMAnalytics::resetAnalyticsData();
  const std::string first = "A1" + std::string(30, '0');
  EXPECT_EQ(APMAnalytics::appInstanceID(), first);
  // Asked between the end of the first reset and the end of the second.
  std::optional<std::string> between;
  APMAnalytics::queueOperationWithBlock([&] { between = APMAnalytics::appInstanceID(); });
  APMAnalytics::resetAnalyticsData();
  const std::string second = "A2" + std::string(30, '0');
  EXPECT_EQ(APMAnalytics::appInstanceID(), second);
  env().drain();
  EXPECT_EQ(between, second);
  EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), std::nullopt);
  EXPECT_EQ(APMAnalytics::appInstanceID(), identity->instanceID);
  EXPECT_EQ(identity->instanceID, second);

  // An empty stored identifier is none: the identity answers.
  APMAnalytics::setAppInstanceIDAfterReset(std::string());
  EXPECT_EQ(APMAnalytics::appInstanceID(), second);
}

// A session timeout given while measurement is off at start, before start-up has made the
// session reporter, is kept and used once measurement is switched on.
TEST_F(EntryPendingStateTest, ASessionTimeoutGivenBeforeStartUpIsUsedByIt) {
  start("1:1234567890:macos:feedc0de",
        Value{{Value("ROZORORU_ANALYTICS_COLLECTION_ENABLED"), Value(int64_t{0})}});
  ASSERT_TRUE(engine());
  ASSERT_FALSE(engine()->didInitializeComponents());
  APMAnalytics::setSessionTimeoutInterval(900);
  env().drain();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionTimeoutValue(), Value(900.0));
  APMAnalytics::setAnalyticsEnabled(true);
  env().drain();
  ASSERT_TRUE(engine()->didInitializeComponents());
  EXPECT_DOUBLE_EQ(engine()->sessionReporter()->timeoutSessionInterval(), 900);
}

// An interceptor set from the entry's own queue takes effect at once, ahead of calls still
// waiting for start; one set from elsewhere waits its turn behind them.
TEST_F(EntryPendingStateTest, AnInterceptorSetFromTheEntrysQueueTakesEffectAtOnce) {
  struct Case {
    const char* label;
    bool fromEntryQueue;
    bool intercepted;
  };
  const Case cases[] = {
      {"from the entry's queue", true, true},
      {"from elsewhere", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    endLaunch();
    std::vector<std::string> intercepted;
    auto interceptor = [&intercepted](const std::string&, const std::string& name, const Value&,
                                      double) { intercepted.push_back(name); };
    APMAnalytics::logEventWithName("level_start", Value::map());
    if (c.fromEntryQueue) {
      APMAnalytics::dispatchAsyncOnSerialQueue(
          [interceptor] { APMAnalytics::setLogEventInterceptor(interceptor); });
    } else {
      APMAnalytics::setLogEventInterceptor(interceptor);
    }
    env().drain();
    start();
    const auto names = storedNames();
    const bool stored = std::find(names.begin(), names.end(), "level_start") != names.end();
    EXPECT_EQ(intercepted,
              c.intercepted ? std::vector<std::string>{"level_start"} : std::vector<std::string>{});
    EXPECT_EQ(stored, !c.intercepted);
    APMAnalytics::setLogEventInterceptor(nullptr);
    env().drain();
  }
}

}  // namespace
