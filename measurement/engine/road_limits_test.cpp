// The limits of the event road: subscription duplicates, the daily caps and their day, and the
// per-origin user-property limits, on a real database under the ManualScheduler.
#include <map>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class RoadLimitsTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void settings(std::map<std::string, Value> values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  int64_t stored(const std::string& name) {
    int64_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == name;
    return n;
  }
  std::vector<int64_t> storedErrorCodes() {
    std::vector<int64_t> codes;
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == "_err")
        codes.push_back(row.rawEvent().parameters().at("_err").int64Value());
    return codes;
  }
  int64_t countOf(int64_t code) {
    int64_t n = 0;
    for (const auto& l : logged().lines()) n += l.code == code;
    return n;
  }
  bool hasProperty(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() && *found;
  }
};

TEST_F(RoadLimitsTest, OnlyASubscriptionRepeatingAnIntegerIdentifierIsADuplicate) {
  struct Case {
    const char* label;
    const char* name;
    Value first;   // "_did" of the first event
    Value second;  // "_did" of the second event
    bool subscription;
    int64_t expectedStored;
  };
  const std::vector<Case> cases = {
      {"same identifier", "_iap", Value(int64_t{501}), Value(int64_t{501}), true, 1},
      {"another identifier", "_iap", Value(int64_t{502}), Value(int64_t{503}), true, 2},
      {"not a subscription", "_iap", Value(int64_t{504}), Value(int64_t{504}), false, 2},
      {"identifier as text", "_iap", Value("505"), Value("505"), true, 2},
      {"renewal by name", "_assr", Value(int64_t{506}), Value(int64_t{506}), false, 1},
      {"seen before under another name", "_assc", Value(int64_t{501}), Value(int64_t{507}), false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t before = stored(c.name);
    logged().clear();
    for (const Value* did : {&c.first, &c.second}) {
      Value parameters{{Value("_did"), *did}, {Value("product_id"), Value("season_pass")}};
      if (c.subscription) parameters.mutableMap()[Value("subscription")] = Value(int64_t{1});
      APMAnalytics::logInternalEventWithOrigin("auto", c.name, parameters);
      env().drain();
    }
    EXPECT_EQ(stored(c.name) - before, c.expectedStored);
    EXPECT_EQ(countOf(23182), 2 - c.expectedStored);
  }
}

TEST_F(RoadLimitsTest, EachDailyCapLogsItsFirstAndEveryThousandthExcessAndANewDayResetsIt) {
  struct Case {
    const char* label;
    const char* setting;
    const char* name;
    bool isPublic;
    Value parameters;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"all events", "measurement.upload.max_events_per_day", "level_complete", true, Value::map(),
       23055},
      {"public events", "measurement.upload.max_public_events_per_day", "level_complete", true,
       Value::map(), 23057},
      {"error events", "measurement.upload.max_error_events_per_day", "_err", false,
       Value{{Value("_err"), Value(int64_t{4})}}, 23056},
  };
  auto log = [](const Case& c) {
    if (c.isPublic) {
      APMAnalytics::logEventWithName(c.name, c.parameters);
    } else {
      APMAnalytics::logInternalEventWithOrigin("auto", c.name, c.parameters);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts on a day of its own.
    env().clock().advance(86400);
    settings({{c.setting, Value("1")}});
    const int64_t before = stored(c.name);
    log(c);
    env().drain();
    ASSERT_EQ(stored(c.name), before + 1);
    logged().clear();
    for (int i = 0; i < 1001; ++i) log(c);
    env().drain();
    EXPECT_EQ(countOf(c.code), 2);  // the 1st and the 1001st excess event
    EXPECT_EQ(stored(c.name), before + 1);

    // The first event of the next day passes although yesterday's count is at the cap.
    env().clock().advance(86400);
    log(c);
    env().drain();
    EXPECT_EQ(stored(c.name), before + 2);
    log(c);
    env().drain();
    EXPECT_EQ(stored(c.name), before + 2);
  }
}

TEST_F(RoadLimitsTest, ADroppedPublicEventIsReportedAsErrorSixteen) {
  settings({{"measurement.upload.max_public_events_per_day", Value("1")}});
  for (const char* name : {"level_complete", "level_complete", "checkout_step"})
    APMAnalytics::logEventWithName(name, Value::map());
  env().drain();
  EXPECT_EQ(storedErrorCodes(), (std::vector<int64_t>{16, 16}));
}

// A dropped event gives back one from the all-events count: the items it carried keep
// counting towards the daily limit.
TEST_F(RoadLimitsTest, ADroppedEventGivesBackOnlyItselfAndItsItemsKeepCounting) {
  struct Case {
    const char* label;
    const char* name;
    bool isPublic;
    Value parameters;
    int32_t allEventsAdded;
  };
  const Value item{{Value("item_id"), Value("sku-1")}};
  const std::vector<Case> cases = {
      {"public, two items", "view_cart", true, Value{{Value("items"), Value::list({item, item})}},
       2},
      {"public, one item", "view_cart", true, Value{{Value("items"), Value::list({item})}}, 1},
      {"public, no items", "level_complete", true, Value::map(), 0},
      {"error event", "_err", false, Value{{Value("_err"), Value(int64_t{4})}}, 0},
  };
  // Every public and every error event is over its cap; the "_err" a dropped public event
  // causes is dropped too and leaves the count as it was.
  settings({{"measurement.upload.max_public_events_per_day", Value("0")},
            {"measurement.upload.max_error_events_per_day", Value("0")}});
  auto allEvents = [&] {
    auto counts = onDatabaseQueue([&] { return engine()->database()->dailyCounts(); });
    return counts.ok() ? counts->allEventsCount() : -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int32_t before = allEvents();
    const size_t storedBefore = rawEvents().size();
    if (c.isPublic) {
      APMAnalytics::logEventWithName(c.name, c.parameters);
    } else {
      APMAnalytics::logInternalEventWithOrigin("auto", c.name, c.parameters);
    }
    env().drain();
    EXPECT_EQ(rawEvents().size(), storedBefore);
    EXPECT_EQ(allEvents() - before, c.allEventsAdded);
  }
}

// Whether an event would be realtime is asked also when the caps drop it, so its lines are
// written.
TEST_F(RoadLimitsTest, ADroppedEventIsStillMarkedAsRealtimeOrDebug) {
  struct Case {
    const char* label;
    bool debugMode;
    Value parameters;
    const char* realtimeLimit;
    int64_t noLongerRealtime;  // lines 23060
    int64_t markedDebug;       // lines 23073
  };
  const Value realtime{{Value("_r"), Value(int64_t{1})}};
  const std::vector<Case> cases = {
      {"debug mode", true, Value::map(), "10", 0, 1},
      {"realtime past its cap", false, realtime, "0", 1, 0},
      {"realtime under its cap", false, realtime, "10", 0, 0},
      {"not realtime", false, Value::map(), "0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.upload.max_events_per_day", Value("0")},
              {"measurement.upload.max_realtime_events_per_day", Value(c.realtimeLimit)}});
    monitor().setDebugModeEnabled(c.debugMode);
    logged().clear();
    APMAnalytics::logInternalEventWithOrigin("auto", "level_complete", c.parameters);
    env().drain();
    monitor().setDebugModeEnabled(false);
    EXPECT_EQ(stored("level_complete"), 0);
    EXPECT_EQ(countOf(23060), c.noLongerRealtime);
    EXPECT_EQ(countOf(23073), c.markedDebug);
  }
}

TEST_F(RoadLimitsTest, UserPropertyLimitsCountEachOriginApart) {
  struct Case {
    const char* label;
    const char* origin;  // empty: public properties
    int limit;
  };
  const std::vector<Case> cases = {
      {"public, remote limit", "", 25},
      {"plugin origin", "plugin", 25},
      {"another origin, undisturbed by the full one", "ext", 25},
  };
  settings({{"measurement.upload.max_public_user_properties", Value("25")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string prefix = std::string(*c.origin ? "_t" : "t") + c.origin + "_";
    auto set = [&](int i, const std::string& value) {
      const std::string name = prefix + std::to_string(i);
      if (*c.origin) {
        APMAnalytics::setInternalUserProperty(Value(value), name, c.origin);
      } else {
        APMAnalytics::setUserPropertyString(Value(value), name);
      }
      env().drain();
    };
    logged().clear();
    const size_t errorsBefore = storedErrorCodes().size();
    for (int i = 0; i <= c.limit; ++i) set(i, "v");
    EXPECT_TRUE(hasProperty(prefix + std::to_string(c.limit - 1)));
    EXPECT_FALSE(hasProperty(prefix + std::to_string(c.limit)));
    EXPECT_EQ(countOf(23084), 1);
    auto codes = storedErrorCodes();
    ASSERT_EQ(codes.size(), errorsBefore + 1);
    EXPECT_EQ(codes.back(), 9);
  }
}

}  // namespace
