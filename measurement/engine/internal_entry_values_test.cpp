// Values that reach the engine through the internal entry in forms the engine itself never
// writes: they are read for what they say, not dropped or taken for their opposite.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class InternalEntryValuesTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void onWorker(std::function<void(APMMeasurement&)> block) {
    auto e = engine();
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e, block] { block(*e); });
    env().drain();
  }
  std::optional<APMParameters> storedParameters(const std::string& name) {
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) return row.rawEvent().parameters();
    return std::nullopt;
  }
};

TEST_F(InternalEntryValuesTest, DefaultParametersThatCannotTravelAreLeftOutAndClearedOnesAreGone) {
  struct Case {
    const char* label;
    Value defaults;                    // handed to setDefaultEventParameters
    std::vector<std::string> carried;  // the defaults an event logged afterwards carries
  };
  const std::vector<Case> cases = {
      {"a number that is no number",
       Value{{Value("tier"), Value("gold")},
             {Value("ratio"), Value(std::numeric_limits<double>::quiet_NaN())},
             {Value("reach"), Value(std::numeric_limits<double>::infinity())}},
       {"tier"}},
      {"the last one cleared", Value{{Value("tier"), Value()}}, {}},
      {"set again", Value{{Value("tier"), Value("silver")}}, {"tier"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalytics::setDefaultEventParameters(c.defaults);
    env().drain();
    // What is kept for the next events, and for the next runs.
    std::vector<std::string> kept;
    const Value stored = APMPersistedConfig::sharedInstance()->defaultEventParameters();
    if (const auto* map = stored.mapIf())
      for (const auto& [key, value] : *map) kept.push_back(key.asString());
    EXPECT_EQ(kept, c.carried);
    const std::string name = "level_step_" + std::to_string(n++);
    APMAnalytics::logEventWithName(name, Value{{Value("score"), Value(int64_t{2})}});
    env().drain();
    auto parameters = storedParameters(name);
    ASSERT_TRUE(parameters);
    std::vector<std::string> carried;
    for (const auto& [key, value] : *parameters)
      if (key[0] != '_' && key != "score") carried.push_back(key);
    EXPECT_EQ(carried, c.carried);
    EXPECT_EQ(parameters->at("score").int64Value(), 2);
  }
}

// A session start logged through the internal entry fills its session into the events logged
// shortly before it, whatever form its identifier has, and only when it names its number.
TEST_F(InternalEntryValuesTest, ASessionStartFromTheEntryFillsItsSessionOnlyWithItsNumber) {
  struct Case {
    const char* label;
    std::function<Value(double)> identifier;  // of the session start's time
    bool withNumber;
    bool filled;
  };
  const std::vector<Case> cases = {
      {"an integer identifier", [](double t) { return Value(static_cast<int64_t>(t)); }, true,
       true},
      {"an identifier given as a double", [](double t) { return Value(t + 0.5); }, true, true},
      {"no session number", [](double t) { return Value(static_cast<int64_t>(t)); }, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().clock().advance(3600);
    const std::string name = "level_step_" + std::to_string(n++);
    APMAnalytics::logEventWithName(name, Value::map());
    env().drain();
    env().clock().advance(10);
    Value session{{Value("_sid"), c.identifier(env().clock().now())}};
    if (c.withNumber) session.set(Value("_sno"), Value(int64_t{7}));
    APMAnalytics::logInternalEventWithOrigin("app", "_s", session);
    env().drain();
    auto parameters = storedParameters(name);
    ASSERT_TRUE(parameters);
    ASSERT_EQ(parameters->count("_sid") == 1, c.filled);
    if (!c.filled) continue;
    EXPECT_EQ(parameters->at("_sid").object(), session[Value("_sid")]);
    EXPECT_EQ(parameters->at("_sno").int64Value(), 7);
  }
}

// "_npa" given as something other than an integer turns personalized ads off exactly when the
// value reads as true, and the consent follows it.
TEST_F(InternalEntryValuesTest, AnNPAValueOfAnotherKindDecidesTheAdsConsentByItsTruth) {
  struct Case {
    const char* label;
    Value value;
    bool personalized;
  };
  const std::vector<Case> cases = {
      {"the integer 1", Value(int64_t{1}), false}, {"the integer 0", Value(int64_t{0}), true},
      {"the text 1", Value("1"), false},           {"the text 0", Value("0"), true},
      {"the double 1", Value(1.0), false},         {"the double 0", Value(0.0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Start from the opposite, so that each value has something to change.
    services_.consent->updateAdPersonalization(!c.personalized, std::nullopt);
    APMAnalytics::setInternalUserProperty(c.value, "_npa", "auto");
    env().drain();
    EXPECT_EQ(services_.consent->adPersonalization(), std::optional<bool>(c.personalized));
  }
}

// "_fi" tells whether the first open was matched with an install; as a double it says the same.
TEST_F(InternalEntryValuesTest, TheFirstOpenMatchIsReadFromAnyNumber) {
  struct Case {
    Value fi;
    int64_t unmatched;
  };
  const std::vector<Case> cases = {
      {Value(int64_t{1}), 0}, {Value(int64_t{0}), 1}, {Value(1.0), 0}, {Value(0.5), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fi.asDouble());
    APMAnalytics::setInternalUserProperty(c.fi, "_fi", "auto");
    env().drain();
    Value parameters;
    onWorker([&](APMMeasurement& e) { parameters = e.firstOpenConsentedEventParams(); });
    EXPECT_EQ(parameters[Value("_uwa")], Value(c.unmatched));
  }
}

// An "_npa" set through the entry changes the ads consent; with no stored choice and no
// Info.plist flag, a default from the configuration is named as the change's source.
TEST_F(InternalEntryValuesTest, AnNPAChangeNamesTheConfigurationDefaultAsItsSource) {
  struct Case {
    const char* label;
    Value defaults;  // the consent defaults the configuration left
    char source;     // the diagnostic source of ad personalization afterwards; 0: unchanged
  };
  const std::vector<Case> cases = {
      {"a default", Value{{Value("ad_personalization"), Value("denied")}}, '1'},
      {"no default", Value(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMConsentSettingsUtil::clearAllSettings();
    APMConsentSettingsUtil::setDefaultSettings(c.defaults);
    // Another source first, so that the change of source shows.
    services_.consent->updateAdPersonalization(false, 5);
    const char before = APMConsentSettingsUtil::consentDiagnostics()[4];
    APMAnalytics::setInternalUserProperty(Value(int64_t{0}), "_npa", "auto");
    env().drain();
    EXPECT_EQ(services_.consent->adPersonalization(), std::optional<bool>(true));
    EXPECT_EQ(APMConsentSettingsUtil::consentDiagnostics()[4], c.source ? c.source : before);
  }
}

}  // namespace
