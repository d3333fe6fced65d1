// What the application chose about collection, kept from run to run: a choice stored by an
// earlier run wins over the application's default at the next start, and a reset made while
// collection is off marks the first open that follows as deferred.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class PersistedCollectionChoiceTest : public apmtest::EngineTest {
 protected:
  PersistedCollectionChoiceTest() { freshInstall_ = true; }
  // The options a start is given: the application's default for collection, and whether it is
  // deactivated for good.
  static Value options(bool enabledByDefault, bool deactivated = false) {
    return Value{{Value("ROZORORU_ANALYTICS_COLLECTION_ENABLED"), Value(enabledByDefault)},
                 {Value("ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED"), Value(deactivated)}};
  }
  // The process ends; a new one loads and starts with what the home keeps.
  void nextRun(const Value& startOptions) {
    endLaunch();
    env().clock().advance(3600);
    APMAnalytics::load();
    start("1:1234567890:macos:feedc0de", startOptions);
  }
  // An engine that never started measuring has no database to store in.
  bool storesEvents() {
    const auto before = engine()->database() ? rawEvents().size() : 0;
    APMAnalytics::logEventWithName("level_start", Value::map());
    env().drain();
    return engine()->database() && rawEvents().size() > before;
  }
  std::optional<APMEvent> firstOpen() {
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == "_f") return row.rawEvent();
    return std::nullopt;
  }
};

TEST_F(PersistedCollectionChoiceTest, AStoredChoiceWinsOverTheDefaultAtTheNextStart) {
  struct Case {
    const char* label;
    std::optional<bool> stored;  // what the first run chose, kept; nothing: no choice stored
    bool enabledByDefault;       // the application's default, at both starts
    bool deactivated;
    bool collects;  // at the next start
  };
  const std::vector<Case> cases = {
      {"switched on over a default of off", true, false, false, true},
      {"switched off over a default of on", false, true, false, false},
      {"no choice, default off", std::nullopt, false, false, false},
      {"no choice, default on", std::nullopt, true, false, true},
      // Deactivation is not a choice the application can take back.
      {"switched on while deactivated", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(0);
    nextRun(options(c.enabledByDefault, c.deactivated));
    if (c.stored) APMAnalytics::setAnalyticsEnabled(*c.stored, /*persistSetting=*/true);
    env().drain();
    nextRun(options(c.enabledByDefault, c.deactivated));
    EXPECT_EQ(engine()->isEnabled(), c.collects);
    EXPECT_EQ(storesEvents(), c.collects);
  }
}

// Data reset while collection waits to be switched on: the first open once it is, carries "_dac".
TEST_F(PersistedCollectionChoiceTest, AResetWhileCollectionIsOffMarksTheNextFirstOpenAsDeferred) {
  struct Case {
    const char* label;
    bool enabledByDefault;
    bool deactivated;
    std::optional<int64_t> dac;  // "_dac" of the first open after the reset; nothing: none
    Value deferredAfterReset;    // what the entry keeps
  };
  const std::vector<Case> cases = {
      {"collection off", false, false, 1, Value(int64_t{1})},
      {"collection on", true, false, std::nullopt, Value()},
      {"collection deactivated", true, true, std::nullopt, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalytics::setDeferredAnalyticsCollection(Value());
    nextRun(options(c.enabledByDefault, c.deactivated));
    APMAnalytics::resetAnalyticsData();
    env().drain();
    EXPECT_EQ(APMAnalytics::deferredAnalyticsCollection(), c.deferredAfterReset);
    if (c.deactivated) continue;
    if (!c.enabledByDefault) {
      APMAnalytics::setAnalyticsEnabled(true);
      env().drain();
    }
    ASSERT_TRUE(engine()->database());
    auto f = firstOpen();
    ASSERT_TRUE(f);
    auto dac = f->parameters().find("_dac");
    EXPECT_EQ(dac == f->parameters().end() ? std::nullopt
                                           : std::optional<int64_t>(dac->second.int64Value()),
              c.dac);
  }
}

}  // namespace
