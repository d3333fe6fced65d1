// The event road by the exact values an event carries: a background event's "extend_session",
// a subscription's "_did" and product, a first open's "_elt"; and the default parameters on the
// events the engine makes itself.
#include <algorithm>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class RoadValuesTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  int64_t stored(const std::string& name) {
    int64_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == name;
    return n;
  }
};

// In the background only the integer 1 extends the session; any other value is refused with
// a line that says how to ask, and the event is still stored.
TEST_F(RoadValuesTest, OnlyAnExtendSessionOfTheIntegerOneStartsASessionInTheBackground) {
  struct Case {
    const char* label;
    Value extend;
    bool starts;
  };
  // The session that starts stays: the case that starts one comes last.
  const std::vector<Case> cases = {
      {"text", Value("1"), false},
      {"another integer", Value(int64_t{2}), false},
      {"the integer one", Value(int64_t{1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t before = stored("level_complete");
    logged().clear();
    APMAnalytics::logEventWithName("level_complete", Value{{Value("extend_session"), c.extend}});
    env().drain();
    EXPECT_EQ(stored("level_complete"), before + 1);
    EXPECT_EQ(stored("_s"), c.starts ? 1 : 0);
    EXPECT_EQ(countOf(23179), c.starts ? 0 : 1);
  }
}

// A subscription without an integer "_did" is never a duplicate; one with it is, named or not
// by a product, and the line about the duplicate names no product when it has none.
TEST_F(RoadValuesTest, ASubscriptionIsADuplicateByItsIntegerIdentifierWithOrWithoutAProduct) {
  struct Case {
    const char* label;
    Value parameters;
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"no identifier",
       Value{{Value("subscription"), Value(int64_t{1})}, {Value("product_id"), Value("gold_tier")}},
       2},
      {"an identifier and no product",
       Value{{Value("subscription"), Value(int64_t{1})}, {Value("_did"), Value(int64_t{601})}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t before = stored("_iap");
    logged().clear();
    for (int i = 0; i < 2; ++i) {
      APMAnalytics::logInternalEventWithOrigin("auto", "_iap", c.parameters);
      env().drain();
    }
    EXPECT_EQ(stored("_iap") - before, c.stored);
    const auto* duplicate = logged().find(23182);
    ASSERT_EQ(duplicate != nullptr, c.stored == 1);
    if (duplicate) {
      ASSERT_EQ(duplicate->contexts.size(), 1u);
      EXPECT_EQ(duplicate->contexts[0].kind(), APMLogContext::Kind::Null);
    }
  }
}

// A stored first open records its load time as the previous first open's time when that is an
// integer, and its own time otherwise.
TEST_F(RoadValuesTest, AFirstOpenRecordsItsLoadTimeOnlyWhenThatIsAnInteger) {
  const double at = 1700000000.25;
  struct Case {
    const char* label;
    Value elt;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"an integer", Value(int64_t{1699999000123}), "1699999000123"},
      {"a fraction", Value(1699999000123.5), "1700000000250"},
      {"text", Value("1699999000123"), "1700000000250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMPersistedConfig::sharedInstance()->setPreviousFirstOpenTimestamp(Value());
    APMAnalytics::logInternalEventWithOrigin("auto", "_f", at, Value{{Value("_elt"), c.elt}});
    env().drain();
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->previousFirstOpenTimestamp(),
              Value(c.recorded));
  }
}

class FirstOpenDefaultsTest : public apmtest::EngineTest {
 protected:
  FirstOpenDefaultsTest() { freshInstall_ = true; }
};

// The events of a first open carry every default parameter, the "gad_" ones included: only a
// campaign leaves those out.
TEST_F(FirstOpenDefaultsTest, TheFirstOpenEventsCarryEveryDefaultTheAdOnesIncluded) {
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(
      Value{{Value("tier"), Value("gold")}, {Value("gad_source"), Value("ads")}});
  start();
  ASSERT_TRUE(engine()->didInitializeComponents());
  int64_t checked = 0;
  for (const auto& row : rawEvents()) {
    const auto& e = row.rawEvent();
    if (e.name() != "_f" && e.name() != "_e") continue;
    SCOPED_TRACE(e.name());
    ++checked;
    auto get = [&](const char* name) {
      auto it = e.parameters().find(name);
      return it == e.parameters().end() ? Value() : it->second.object();
    };
    EXPECT_EQ(get("tier"), Value("gold"));
    EXPECT_EQ(get("gad_source"), Value("ads"));
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
