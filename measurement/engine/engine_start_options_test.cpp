// The options given at start that the entry checks itself: a safelist that is not a list of event
// names, or a log tag that is not a non-empty text, is refused with its log line and changes
// nothing, while well-formed options still take effect.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class EngineStartOptionsTest : public apmtest::EngineTest {
 protected:
  // Nothing while there is no database (collection that never started makes none).
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    if (!APMMeasurement::hasSharedInstance() || !engine()->database()) return names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  void restart(const Value& options) {
    endLaunch();
    logged().clear();
    start("1:1234567890:macos:feedc0de", options);
  }
};

TEST_F(EngineStartOptionsTest, ASafelistThatIsNotAListOfEventNamesIsRefusedWhole) {
  struct Case {
    const char* label;
    Value safelist;
    int64_t refusal;  // 0: taken
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"a single name, not a list",
       Value("level_complete"),
       25034,
       {"checkout_step", "level_complete"}},
      {"a map",
       Value{{Value("level_complete"), Value(int64_t{1})}},
       25034,
       {"checkout_step", "level_complete"}},
      // One bad entry refuses the list: keeping the good ones would drop events the app never
      // meant to drop.
      {"an empty name",
       Value::list({Value("level_complete"), Value("")}),
       25035,
       {"checkout_step", "level_complete"}},
      {"a number among the names",
       Value::list({Value("level_complete"), Value(int64_t{3})}),
       25035,
       {"checkout_step", "level_complete"}},
      {"names only", Value::list({Value("level_complete")}), 0, {"level_complete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    restart(Value{{Value("safelisted_events"), c.safelist}});
    for (int64_t code : {25034, 25035}) EXPECT_EQ(logged().has(code), code == c.refusal) << code;
    APMAnalytics::logEventWithName("checkout_step", Value::map());
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    std::vector<std::string> stored;
    for (const auto& name : storedNames())
      if (name == "checkout_step" || name == "level_complete") stored.push_back(name);
    EXPECT_EQ(stored, c.stored);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
  }
}

TEST_F(EngineStartOptionsTest, ALogTagThatIsNotANonEmptyTextIsRefused) {
  struct Case {
    const char* label;
    Value tag;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"empty", Value(""), true},
      {"a number", Value(int64_t{7}), true},
      {"a list", Value::list({Value("tag")}), true},
      {"a text", Value("<Tagged>"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    restart(Value{{Value("app_measurement_log_tag"), c.tag}});
    EXPECT_EQ(logged().has(25030), c.refused);
  }
}

// Collection deactivated at start stays off: switching it on later is ignored, while collection
// merely disabled at start can be switched on.
TEST_F(EngineStartOptionsTest, CollectionDeactivatedAtStartCannotBeSwitchedOnLater) {
  struct Case {
    const char* label;
    const char* option;
    bool storedAfterSwitchingOn;
  };
  const std::vector<Case> cases = {
      {"deactivated", "ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED", false},
      {"disabled", "ROZORORU_ANALYTICS_COLLECTION_ENABLED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const bool deactivated = std::string(c.label) == "deactivated";
    restart(Value{{Value(c.option), Value(int64_t{deactivated ? 1 : 0})}});
    EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
    APMAnalytics::setAnalyticsEnabled(true);
    env().drain();
    EXPECT_EQ(APMAnalytics::isAnalyticsEnabled(), c.storedAfterSwitchingOn);
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    const auto names = storedNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "level_complete"),
              c.storedAfterSwitchingOn ? 1 : 0);
  }
}

// Feature rollouts stored by an earlier run are kept only while the remote configuration library
// that reported them is there to report them again.
TEST_F(EngineStartOptionsTest, StoredRolloutsAreKeptOnlyWhileTheirLibraryIsPresent) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    if (present) {
      env().runtime().defineClass("RZRRemoteConfig");
    } else {
      env().runtime().removeClass("RZRRemoteConfig");
    }
    endLaunch();
    APMPersistedConfig::sharedInstance()->setRozororuFeatureRollouts("rollout_a");
    start();
    ASSERT_TRUE(engine() && engine()->didInitializeComponents());
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->rozororuFeatureRollouts(),
              present ? std::optional<std::string>("rollout_a") : std::nullopt);
  }
}

// An older library for the facade in the process turns collection off: no engine is made, and
// the start says why. Without it the same start makes the engine.
TEST_F(EngineStartOptionsTest, AnOlderFacadeLibraryInTheProcessKeepsCollectionOff) {
  for (bool older : {true, false}) {
    SCOPED_TRACE(older);
    if (older) {
      env().runtime().defineClass("RZRADatabase");
    } else {
      env().runtime().removeClass("RZRADatabase");
    }
    endLaunch();
    logged().clear();
    start();
    EXPECT_EQ(logged().has(25029), older);
    EXPECT_EQ(APMMeasurement::hasSharedInstance(), !older);
  }
}

// Before a start nothing runs the queued calls: a quit does not wait for them.
TEST_F(EngineStartOptionsTest, AQuitBeforeAnyStartWaitsForNothing) {
  APMAnalytics::logEventWithName("level_complete", Value::map());
  logged().clear();
  EXPECT_TRUE(APMAnalytics::finishQueuedWork(0));
  EXPECT_FALSE(logged().has(25061));
  EXPECT_FALSE(logged().has(25062));
}

}  // namespace
