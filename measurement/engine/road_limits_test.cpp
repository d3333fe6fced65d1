// The limits of the event road: subscription duplicates, the daily caps and their day, and the
// per-origin user-property limits, on a real database under the ManualScheduler.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/rules/data_type_validator.h"

namespace {

using platform::Value;

// Shared fixture for the tests below. They log through the APMAnalytics entry points, call
// env().drain() so that the queued work runs, and then compare database rows and numbered log
// lines with a table of cases. The cases of one test share one engine and database, so what an
// earlier case stored is still there for a later one unless the test deletes it. That is why many
// checks compare with a count taken before.
class RoadLimitsTest : public apmtest::EngineTest {
 protected:
  // The ASSERT ends the set-up as failed when the engine did not initialize, and GoogleTest then
  // skips the test body, which would otherwise use the engine's database and configuration.
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  // Limits are handed over as text, even the numeric ones, such as Value("1") for a cap of one
  // event.
  void settings(std::map<std::string, Value> values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  // Counts the raw event rows under one name by adding each comparison as 0 or 1. Rows of other
  // names, such as an "_err" that a refused event causes, do not disturb the result.
  int64_t stored(const std::string& name) {
    int64_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == name;
    return n;
  }
  // Public names other events made known earlier.
  void storePublicNames(int count) {
    // The rows go straight into the events table, so no event is logged and no daily cap is used
    // up. The recursion starts at 1 and stops at count: 498 gives earlier_1 to earlier_498. Count
    // must be at least 1, because the starting row is inserted even for 0. A failed ASSERT here
    // leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL(
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(count) +
                      ") INSERT INTO events (name, lifetime_count, current_bundle_count, "
                      "last_fire_timestamp) SELECT 'earlier_' || i, 1, 0, 0 FROM n");
                }).ok());
  }
  // A failed read answers false, the same as a property that is not there.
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
  // The order matters, because identifiers stay known from case to case. The last case expects one
  // stored event since 501 was already used by the first case under "_iap", while 507 is new. The
  // cases between use numbers of their own, 502 to 506, so that just the repetition inside the
  // case counts. "_assr" and "_assc" are checked for duplicates without the "subscription"
  // parameter, which "_iap" needs.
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
    // Each event is drained before the next is logged, so the first identifier is already recorded
    // when the second is checked.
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
  // The first two cases log the same public event and differ in the setting that holds it back, so
  // the expected code, 23055 or 23057, shows which cap dropped it.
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
    // The first two cases share the name "level_complete", so the count has to be relative: rows
    // of the first are still there when the second begins.
    const int64_t before = stored(c.name);
    // This event takes the single place the cap of 1 allows. The ASSERT after it makes sure that
    // what follows really is excess, and clearing the log leaves just the lines of the excess
    // events to count.
    log(c);
    env().drain();
    ASSERT_EQ(stored(c.name), before + 1);
    logged().clear();
    // With i from 0 to 1000 this makes 1001 excess events, the smallest number that reaches the
    // second logged line: the 1st is logged, the 2nd to the 1000th are silent, and the 1001st is
    // logged again.
    for (int i = 0; i < 1001; ++i) log(c);
    env().drain();
    EXPECT_EQ(countOf(c.code), 2);  // the 1st and the 1001st excess event
    EXPECT_EQ(stored(c.name), before + 1);

    // The first event of the next day passes although yesterday's count is at the cap.
    env().clock().advance(86400);
    log(c);
    env().drain();
    EXPECT_EQ(stored(c.name), before + 2);
    // The new day starts the count again but keeps the cap: its first event used the one place, so
    // this second one is dropped.
    log(c);
    env().drain();
    EXPECT_EQ(stored(c.name), before + 2);
  }
}

TEST_F(RoadLimitsTest, ADroppedPublicEventIsReportedAsErrorSixteen) {
  settings({{"measurement.upload.max_public_events_per_day", Value("1")}});
  // The cap counts public events together, not by name. The first "level_complete" takes the one
  // place, and both its repetition and the first "checkout_step" are dropped, which gives two
  // errors of code 16.
  for (const char* name : {"level_complete", "level_complete", "checkout_step"})
    APMAnalytics::logEventWithName(name, Value::map());
  env().drain();
  EXPECT_EQ(storedErrorCodes(), (std::vector<int64_t>{16, 16}));
}

// A dropped event gives back one from the all-events count: the items it carried keep
// counting towards the daily limit.
TEST_F(RoadLimitsTest, ADroppedEventGivesBackOnlyItselfAndItsItemsKeepCounting) {
  // allEventsAdded is the net change of the day's count after the drop. An event counts as one
  // plus one for each item, and the drop takes one back: two items give 1 + 2 - 1 = 2, one item
  // gives 1 + 1 - 1 = 1, and an event without items gives 1 - 1 = 0.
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
  // The counts are read on the database queue, and a failed read shows as -1, a value no real
  // count has.
  auto allEvents = [&] {
    auto counts = onDatabaseQueue([&] { return engine()->database()->dailyCounts(); });
    return counts.ok() ? counts->allEventsCount() : -1;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int32_t before = allEvents();
    // The total of the rows is compared, not the rows of one name, so the check also covers the
    // "_err" event that a dropped public event causes.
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
    // Debug mode is switched off after the drain, so that the event is handled fully under the
    // case's mode and the next case does not inherit it.
    monitor().setDebugModeEnabled(false);
    EXPECT_EQ(stored("level_complete"), 0);
    EXPECT_EQ(countOf(23060), c.noLongerRealtime);
    EXPECT_EQ(countOf(23073), c.markedDebug);
  }
}

TEST_F(RoadLimitsTest, AStoredEventKeepsItsRealtimeAnswerInItsRow) {
  struct Case {
    const char* label;
    Value parameters;
    const char* realtimeLimit;
    bool realtime;
  };
  const Value realtime{{Value("_r"), Value(int64_t{1})}};
  // The middle case is the telling one: with a realtime cap of 0 the event is still stored, but
  // its row is not flagged. The realtime cap takes away the mark, not the event.
  const std::vector<Case> cases = {
      {"realtime under its cap", realtime, "10", true},
      {"realtime past its cap", realtime, "0", false},
      {"not realtime", Value::map(), "10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.upload.max_realtime_events_per_day", Value(c.realtimeLimit)}});
    // containsRealtimeRawEvents() asks about the whole table. Without this deletion the flagged
    // row of the first case would make the answer true for the two later ones, and the count of
    // exactly one stored event below would not hold either.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    APMAnalytics::logInternalEventWithOrigin("auto", "level_complete", c.parameters);
    env().drain();
    ASSERT_EQ(stored("level_complete"), 1);
    auto flagged =
        onDatabaseQueue([&] { return engine()->database()->containsRealtimeRawEvents(); });
    ASSERT_TRUE(flagged.ok());
    EXPECT_EQ(*flagged, c.realtime);
  }
}

TEST_F(RoadLimitsTest, EventsPastTheStoredLimitPushOutTheOldestAndAreLogged) {
  settings({{"measurement.store.max_stored_events_per_app", Value("5")}});
  // The limit covers the rows of the app whatever their name, so rows already there would take up
  // places among the five and change which events are pushed out.
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
              }).ok());
  logged().clear();
  for (int64_t i = 0; i < 7; ++i) {
    APMAnalytics::logInternalEventWithOrigin("auto", "level_complete", Value{{"n", Value(i)}});
    env().drain();
  }
  // Before each write the oldest rows go, so that with the new one the limit is kept.
  std::vector<int64_t> kept;
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() != "level_complete") continue;
    kept.push_back(row.rawEvent().parameters().at("n").int64Value());
  }
  EXPECT_EQ(kept, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(rawEvents().size(), 5u);
  EXPECT_EQ(countOf(23070), 2);
}

TEST_F(RoadLimitsTest, UserPropertyLimitsCountEachOriginApart) {
  struct Case {
    const char* label;
    const char* origin;  // empty: public properties
    int limit;
  };
  // The third case runs when the "plugin" origin already holds its 25 properties. That "ext" can
  // still store 25 of its own shows that the origins do not share one count.
  const std::vector<Case> cases = {
      {"public, remote limit", "", 25},
      {"plugin origin", "plugin", 25},
      {"another origin, undisturbed by the full one", "ext", 25},
  };
  settings({{"measurement.upload.max_public_user_properties", Value("25")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives each case its own names: "t_0" for public properties, "_tplugin_0" and "_text_0" for
    // the two origins. A property left by one case can therefore not be taken for one of another.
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

// What the entry refuses of a user property reaches no database row: a bad name becomes an error
// event, a bad value a log line or an error event, and a call that only removes leaves the rest.
TEST_F(RoadLimitsTest, TheUserPropertyEntryRefusesBadNamesValuesAndOrigins) {
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* name;   // the property that must not be stored
    int64_t logCode;    // 0: none expected
    int64_t errorCode;  // the "_err" event's code, 0: none
  };
  // One character over the limit, the shortest value that must be refused.
  const std::string tooLong(APMDataTypeUserAttributeMaxValueLength + 1, 'x');
  // Several cases aim at the same name "tier". This works because none of them may store it: a
  // case that did would also make the later checks on that name fail. The user identifier is
  // looked up as "_id", the property name it is kept under. A text for a number property and a
  // list as a value are refused with neither an error event nor an expected log line.
  const std::vector<Case> cases = {
      {"a value that is no string",
       [] { APMAnalytics::setUserPropertyString(Value(int64_t{5}), "tier"); }, "tier", 25003, 0},
      {"a name with a bad character",
       [] { APMAnalytics::setUserPropertyString(Value("gold"), "1tier"); }, "1tier", 0, 6},
      {"a reserved name",
       [] { APMAnalytics::setUserPropertyString(Value("gold"), "first_open_time"); },
       "first_open_time", 0, 15},
      {"a value past its length",
       [&] { APMAnalytics::setUserPropertyString(Value(tooLong), "tier"); }, "tier", 0, 7},
      {"a user identifier that is no string", [] { APMAnalytics::setUserID(Value(int64_t{5})); },
       "_id", 25004, 0},
      {"a number property given a text",
       [] { APMAnalytics::setUserAttributeNumber(Value("seven"), "level"); }, "level", 0, 0},
      {"a number property with a bad name",
       [] { APMAnalytics::setUserAttributeNumber(Value(int64_t{7}), "1level"); }, "1level", 0, 6},
      {"an empty origin", [] { APMAnalytics::setInternalUserProperty(Value("gold"), "tier", ""); },
       "tier", 25005, 0},
      {"an origin past 32 characters",
       [] { APMAnalytics::setInternalUserProperty(Value("gold"), "tier", std::string(33, 'o')); },
       "tier", 25005, 0},
      {"an internal name with a bad character",
       [] { APMAnalytics::setInternalUserProperty(Value("gold"), "tier-1", "app"); }, "tier-1", 0,
       6},
      {"an internal value past its length",
       [&] { APMAnalytics::setInternalUserProperty(Value(tooLong), "tier", "app"); }, "tier", 0, 7},
      {"a value the entry cannot type",
       [] { APMAnalytics::setInternalUserProperty(Value::list({Value("gold")}), "tier", "app"); },
       "tier", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    // The stored error codes pile up over the cases, so the check is on one more than before, with
    // the new code at the end.
    const auto errorsBefore = storedErrorCodes();
    c.call();
    env().drain();
    EXPECT_FALSE(hasProperty(c.name));
    // With a logCode of 0 the log is not looked at. With an errorCode of 0, in contrast, the
    // number of error events must stay the same.
    if (c.logCode) {
      EXPECT_TRUE(logged().has(c.logCode));
    }
    auto errors = storedErrorCodes();
    if (c.errorCode) {
      ASSERT_EQ(errors.size(), errorsBefore.size() + 1);
      EXPECT_EQ(errors.back(), c.errorCode);
    } else {
      EXPECT_EQ(errors.size(), errorsBefore.size());
    }
  }
  // Removal under a name the public entry refuses leaves the stored property alone.
  APMAnalytics::setInternalUserProperty(Value("gold"), "_tier", "app");
  env().drain();
  // The property has to be there before the removal is tried, or its presence afterwards would say
  // nothing. It is set through the internal entry under the origin "app", because the public entry
  // refuses this name.
  ASSERT_TRUE(hasProperty("_tier"));
  APMAnalytics::removeUserAttributeForName("_tier");
  env().drain();
  EXPECT_TRUE(hasProperty("_tier"));
}

// Refuses SQL's "like", which only the stored public-name count uses on the event road.
int denyLike(void*, int action, const char*, const char* function, const char*, const char*) {
  // SQLite asks an authorizer while it compiles a statement. For SQLITE_FUNCTION the function's
  // name comes as the second of the four strings, and for other actions that string may be null,
  // hence the test before the comparison. SQLITE_DENY makes compiling the statement fail with an
  // error, and everything else is let through.
  return action == SQLITE_FUNCTION && function && std::string(function) == "like" ? SQLITE_DENY
                                                                                  : SQLITE_OK;
}

TEST_F(RoadLimitsTest, ANewPublicNameBeyondTheNameLimitIsDroppedWhateverTheDailyCapsSay) {
  struct Step {
    const char* label;
    const char* name;
    bool internalEntry;  // logged by the engine's own entry, origin "app"
    const char* maxEventsPerDay;
    bool stored;
    bool overNameLimit;  // 23065, error 8 and "event_cardinality_exceeded"
    bool overDailyCap;   // "quota_exceeded", for the event or the error event it causes
  };
  // The steps build on each other. From 498 names the first step makes 499 and the second 500, so
  // the third name is one too many. After that, names already known still pass, as do the two
  // events logged through the internal entry. The last two steps set the daily cap to 0: a new
  // name is then still refused for its name, while a known one is dropped for the quota.
  const std::vector<Step> steps = {
      {"first name", "level_complete", false, "1000", true, false, false},
      {"second name", "checkout_step", false, "1000", true, false, false},
      {"third name", "tutorial_step", false, "1000", false, true, false},
      {"a known name", "level_complete", false, "1000", true, false, false},
      {"a public name with an internal twin", "ad_impression", true, "1000", true, false, false},
      {"an internal name", "_vs", true, "1000", true, false, false},
      // Its error event is over the daily cap too.
      {"a new name past the daily cap", "level_end", false, "0", false, true, true},
      {"a known name past the daily cap", "checkout_step", false, "0", false, false, true},
  };
  // The smallest limit there is, reached but for two names.
  storePublicNames(498);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    settings({{"measurement.upload.max_event_name_cardinality", Value("500")},
              {"measurement.upload.max_events_per_day", Value(s.maxEventsPerDay)},
              {"measurement.diagnostics.enabled", Value("1")}});
    const int64_t before = stored(s.name);
    // Error events from earlier steps stay stored, so both the event and its error are checked as
    // a difference to this step's start.
    const size_t errorsBefore = storedErrorCodes().size();
    logged().clear();
    if (s.internalEntry) {
      APMAnalytics::logInternalEventWithOrigin("app", s.name, Value::map());
    } else {
      APMAnalytics::logEventWithName(s.name, Value::map());
    }
    env().drain();
    EXPECT_EQ(stored(s.name) - before, s.stored ? 1 : 0);
    EXPECT_EQ(countOf(23065), s.overNameLimit ? 1 : 0);
    auto codes = storedErrorCodes();
    // Past the daily cap the error event is dropped too.
    if (s.overNameLimit && std::string(s.maxEventsPerDay) != "0") {
      ASSERT_EQ(codes.size(), errorsBefore + 1);
      EXPECT_EQ(codes.back(), 8);
    } else {
      EXPECT_EQ(codes.size(), errorsBefore);
    }
    // The expected signals belong to one step: the third expects 1 for the name limit and the
    // fourth expects 0 again, so a count must not carry over from step to step. In the seventh
    // step the event counts once for its name and its error event once for the quota. A signal
    // that was not recorded reads as 0.
    auto counted = diagnostics();
    EXPECT_EQ(counted["event_dropped_count/event_cardinality_exceeded"], s.overNameLimit ? 1 : 0);
    EXPECT_EQ(counted["event_dropped_count/quota_exceeded"], s.overDailyCap ? 1 : 0);
  }
}

TEST_F(RoadLimitsTest, ANameCountThatCannotBeReadCountsAsNoNames) {
  struct Case {
    const char* label;
    bool countFails;
    bool stored;
  };
  // With 500 stored names and a limit of 500, a new name is refused when the count can be read.
  // When the count fails it is taken as zero names, so the same kind of event is stored.
  const std::vector<Case> cases = {
      {"count read", false, false},
      {"count refused", true, true},
  };
  settings({{"measurement.upload.max_event_name_cardinality", Value("500")}});
  storePublicNames(500);
  int64_t name = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a name not seen before, "level_1" and then "level_2", because a known name
    // would pass at the limit and the count would not decide anything.
    const std::string eventName = "level_" + std::to_string(++name);
    sqlite3* handle = engine()->database()->store()->sqliteHandle();
    if (c.countFails)
      onDatabaseQueue([&] { return sqlite3_set_authorizer(handle, denyLike, nullptr); });
    logged().clear();
    APMAnalytics::logEventWithName(eventName, Value::map());
    env().drain();
    // The refusal is taken off after the drain, before stored() reads the database again, and on
    // the database queue where the connection is used. In the case that set none, passing null
    // changes nothing.
    onDatabaseQueue([&] { return sqlite3_set_authorizer(handle, nullptr, nullptr); });
    EXPECT_EQ(stored(eventName), c.stored ? 1 : 0);
    // The two lines exclude each other: 23064 tells that the count could not be read, 23065 that
    // the name was over the limit.
    EXPECT_EQ(countOf(23064), c.countFails ? 1 : 0);
    EXPECT_EQ(countOf(23065), c.countFails ? 0 : 1);
  }
}

TEST_F(RoadLimitsTest, BundlingKeepsConversionAndRealtimeMarksOnlyWhileTheirDailyCapsAllow) {
  // The length of marked also sets how many events the case logs. Each entry tells, in logging
  // order, whether that event still carries the marker parameter in its bundle.
  struct Case {
    const char* label;
    std::map<std::string, Value> caps;
    const char* name;
    bool isPublic;
    Value parameters;
    const char* marker;  // "_c" or "_r"
    std::vector<bool> marked;
    int64_t conversionDowngrades;  // 23102 and "conversion_downgrade"
    int64_t realtimeDowngrades;    // 23104
  };
  const Value purchase{{Value("currency"), Value("USD")}, {Value("value"), Value(1.5)}};
  const Value realtime{{Value("_r"), Value(int64_t{1})}};
  const char* conversions = "measurement.upload.max_conversions_per_day";
  const char* realtimes = "measurement.upload.max_realtime_events_per_day";
  const char* consentUpdates = "measurement.dma.dcu_event_max_realtime_daily_count";
  const std::vector<Case> cases = {
      {"public conversions past their cap",
       {{conversions, Value("1")}},
       "purchase",
       true,
       purchase,
       "_c",
       {true, false},
       1,
       0},
      {"internal conversions have no cap",
       {{conversions, Value("1")}},
       "_iap",
       false,
       purchase,
       "_c",
       {true, true},
       0,
       0},
      {"realtime events past their cap",
       {{realtimes, Value("1")}},
       "level_complete",
       false,
       realtime,
       "_r",
       {true, false},
       0,
       1},
      {"consent updates past their own cap",
       {{consentUpdates, Value("1")}, {realtimes, Value("0")}},
       "_dcu",
       false,
       realtime,
       "_r",
       {true, false},
       0,
       0},
      {"first-open matches have no realtime cap",
       {{realtimes, Value("0")}},
       "_fx",
       false,
       realtime,
       "_r",
       {true, true},
       0,
       0},
  };
  auto daily = [&] { return onDatabaseQueue([&] { return engine()->database()->dailyCounts(); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A day of its own, and the caps set before the events are stored.
    env().clock().advance(86400);
    // A copy is needed because the case table is const. Diagnostics are switched on in it so that
    // the "conversion_downgrade" signal is recorded and can be counted below.
    auto caps = c.caps;
    caps.emplace("measurement.diagnostics.enabled", Value("1"));
    settings(caps);
    for (size_t i = 0; i < c.marked.size(); ++i) {
      if (c.isPublic) {
        APMAnalytics::logEventWithName(c.name, c.parameters);
      } else {
        APMAnalytics::logInternalEventWithOrigin("auto", c.name, c.parameters);
      }
      env().drain();
    }
    // Read after the events are stored and before they are bundled, so that the comparison at the
    // end covers bundling alone.
    const int32_t allEventsBefore = daily()->allEventsCount();
    // Reads up to 100 queued bundles within 10 << 20 = 10485760 bytes. A failed read gives an
    // empty list.
    auto queued = [&] {
      auto rows = onDatabaseQueue(
          [&] { return engine()->database()->queryBundlesWithCountLimit(100, 10 << 20); });
      return rows.ok() ? *rows : std::vector<APMBundleRowIDPair>{};
    };
    // Bundles of earlier cases are still in the queue. Their number is remembered so that the loop
    // below can skip them, which relies on the query listing older bundles first.
    const size_t queuedBefore = queued().size();
    logged().clear();
    // The events of a case may part into bundles of their own metadata.
    bool made = true;
    // Bundling runs on the worker queue, and each call blocks until it is done, so made is set
    // before the loop tests it. The loop ends with the first call that reports no further bundle.
    while (made) {
      engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
          "test", [&] { made = engine()->bundleRawEvents(); });
    }
    // Events left unbundled would be missing from the marks below, so the test stops here instead
    // of comparing an incomplete list.
    ASSERT_TRUE(rawEvents().empty());
    apmtest::ReceivedBundle bundle;
    const auto rows = queued();
    // Joins the new bundles into one: their events are appended in queue order, which keeps the
    // marks comparable with the logging order, and equal diagnostic signals are added up.
    for (size_t i = queuedBefore; i < rows.size(); ++i) {
      auto one = apmtest::decodeBundle(*rows[i].bundle);
      bundle.events.insert(bundle.events.end(), one.events.begin(), one.events.end());
      for (const auto& [key, count] : one.diagnostics) bundle.diagnostics[key] += count;
    }
    std::vector<bool> marked;
    // Bundles may hold events of other names, which are passed over. What counts is whether the
    // marker parameter is present, not its value.
    for (const auto& e : bundle.events)
      if (e.name == c.name) marked.push_back(e.params.count(c.marker) != 0);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(countOf(23102), c.conversionDowngrades);
    // Counted in the database until a bundle takes the signals along.
    EXPECT_EQ(bundle.diagnostics["conversion_downgrade/"] + diagnostics()["conversion_downgrade/"],
              c.conversionDowngrades);
    EXPECT_EQ(countOf(23104), c.realtimeDowngrades);
    // A counted conversion leaves the day's count of all events as it was.
    EXPECT_EQ(daily()->allEventsCount(), allEventsBefore);
  }
}

}  // namespace
