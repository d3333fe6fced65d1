// Default event parameters: which given ones are kept, how many, and which stored events of
// this run receive them.
#include <algorithm>
#include <map>
#include <string>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "platform/foundation/format.h"

namespace {

using platform::Value;

class DefaultParametersTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  // Setting the defaults is finished on the engine's queues, so they are drained before a caller
  // looks at logs, stored events or kept defaults.
  void setDefaults(const Value& parameters) {
    APMAnalytics::setDefaultEventParameters(parameters);
    env().drain();
  }
  // A stored event's parameter, or null.
  Value parameterOf(const APMRawEventData& row, const std::string& name) {
    // A parameter that is absent and one that holds null both come back as null, so a null here
    // means only that no value reached the event.
    auto it = row.rawEvent().parameters().find(name);
    return it == row.rawEvent().parameters().end() ? Value() : it->second.object();
  }
};

TEST_F(DefaultParametersTest, GivenDefaultsAreCheckedOneByOneAndTrimmedToTheEventLimit) {
  struct Case {
    const char* label;
    Value stored;
    Value given;
    Value expected;
    std::map<int64_t, int64_t> lines;  // code -> count
    std::vector<int64_t> errors;       // "_err" events stored
  };
  const Value gold("gold");
  // "p01" to "p<n>" over the given ones.
  auto numbered = [&](int n, Value over = Value::map()) {
    // Two digits make the order by name match the order by number, so p25 is the last of the
    // numbered names. The map is taken by value, and the caller's own copy stays unchanged.
    for (int i = 1; i <= n; ++i) over.set(Value(platform::format("p%02d", i)), gold);
    return over;
  };
  // Each row overlays the given parameters on the stored ones. Stored b with given a = 1 and b =
  // null leaves only a. An entry that is refused leaves the stored value of that name in place, as
  // the overlong "level" shows. For the limit, stored a plus p01 to p25 makes 26 names against 25,
  // so p25 goes. With "value" in place of a, p25 goes again, although "value" sorts after it.
  const std::vector<Case> cases = {
      {"overlaid, a null removes one",
       Value{{Value("b"), Value("x")}},
       Value{{Value("a"), Value(int64_t{1})}, {Value("b"), Value()}},
       Value{{Value("a"), Value(int64_t{1})}},
       {},
       {}},
      {"nothing given clears them", Value{{Value("b"), Value("x")}}, Value(), Value::map(), {}, {}},
      {"a key that is not text",
       Value::map(),
       Value{{Value(int64_t{1}), gold}, {Value("level"), gold}},
       Value{{Value("level"), gold}},
       {{23212, 1}},
       {}},
      {"a list value",
       Value::map(),
       Value{{Value("items"), Value::list({gold})}, {Value("level"), gold}},
       Value{{Value("level"), gold}},
       {{23213, 1}},
       {27}},
      {"a map value",
       Value{{Value("level"), gold}},
       Value{{Value("extra"), Value{{Value("x"), gold}}}},
       Value{{Value("level"), gold}},
       {{23213, 1}},
       {}},
      {"names a public parameter may not have",
       Value::map(),
       Value{{Value("_private"), gold}, {Value("1st"), gold}, {Value("level"), gold}},
       Value{{Value("level"), gold}},
       {{23214, 2}},
       {}},
      {"a value too long for a public parameter",
       Value{{Value("level"), gold}},
       Value{{Value("level"), Value(std::string(501, 'g'))}},
       Value{{Value("level"), gold}},
       {},
       {}},
      {"one more than the limit: the last names go",
       Value{{Value("a"), gold}},
       numbered(25),
       numbered(24, Value{{Value("a"), gold}}),
       {{23215, 1}},
       {26}},
      {"the value parameter outlasts the limit",
       Value::map(),
       numbered(25, Value{{Value("value"), Value(int64_t{5})}}),
       numbered(24, Value{{Value("value"), Value(int64_t{5})}}),
       {{23215, 1}},
       {26}},
  };
  // Fixes the limit at 25, so the rows with 26 names exceed it by exactly one whatever the
  // built-in limit is.
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.upload.max_public_event_params", Value("25")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written straight to the persisted configuration, so the starting state skips the checks
    // under test and replaces what the previous row left.
    engine()->persistedConfig()->setDefaultEventParameters(c.stored);
    // Stored error events pile up from row to row. The codes present now are cut from the front of
    // the later list, leaving only those this row added.
    const auto errorsBefore = storedErrorCodes();
    logged().clear();
    setDefaults(c.given);
    const Value kept = engine()->persistedConfig()->defaultEventParameters();
    EXPECT_EQ(kept, c.expected) << kept.description();
    // Codes that a row doesn't list must not be logged at all, so an unexpected refusal fails the
    // row too.
    for (int64_t code : {23212, 23213, 23214, 23215}) {
      SCOPED_TRACE(code);
      auto it = c.lines.find(code);
      EXPECT_EQ(countOf(code), it == c.lines.end() ? 0 : it->second);
    }
    auto errors = storedErrorCodes();
    errors.erase(errors.begin(), errors.begin() + static_cast<ptrdiff_t>(errorsBefore.size()));
    EXPECT_EQ(errors, c.errors);
  }
}

// Automatic events stored in this run before the application's own first event are given the
// defaults the application sets; events of an earlier run and later settings are not.
TEST_F(DefaultParametersTest, DefaultsSetBeforeTheAppsFirstEventReachTheAutomaticEventsOfThisRun) {
  const double now = env().clock().now();
  // Dated 600 seconds back, which puts it before this run started; it must stay without the
  // defaults.
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", now - 600, Value::map());
  env().clock().advance(5);
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", Value::map());
  env().drain();
  logged().clear();
  setDefaults(Value{{Value("level"), Value("gold")}});
  // One line for the filling and none of the other code: the two codes tell whether stored events
  // were given the defaults or the defaults were only kept.
  EXPECT_EQ(countOf(23272), 1);
  EXPECT_EQ(countOf(23216), 0);
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(parameterOf(rows[0], "level"), Value());
  EXPECT_EQ(parameterOf(rows[1], "level"), Value("gold"));

  // The application's own first event closes the window. It carries "gold" itself, and defaults
  // set after it apply only to events still to come.
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  logged().clear();
  setDefaults(Value{{Value("level"), Value("silver")}});
  EXPECT_EQ(countOf(23272), 0);
  EXPECT_EQ(countOf(23216), 1);
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", Value::map());
  env().drain();
  rows = rawEvents();
  ASSERT_EQ(rows.size(), 4u);
  // The two earlier events keep "gold" after "silver" is set; only the event logged afterwards
  // gets the new value.
  EXPECT_EQ(parameterOf(rows[1], "level"), Value("gold"));
  EXPECT_EQ(parameterOf(rows[2], "level"), Value("gold"));
  EXPECT_EQ(parameterOf(rows[3], "level"), Value("silver"));
}

// While the stored events cannot be read, whether any needs the defaults is unknown: none is
// filled, the defaults are still kept for later events, and the stored events stay as they were.
TEST_F(DefaultParametersTest, StoredEventsThatCannotBeReadAreNotFilledButTheDefaultsAreKept) {
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", Value::map());
  env().drain();
  const auto sql = [&](const std::string& statement) {
    // A failed ASSERT returns from this lambda only, so the test would go on, with the failed
    // statement named in the output.
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  };
  // Renaming the table makes reads of the stored events fail without losing a row. setDefaults
  // drains the queues before the name is put back, so the attempt to fill falls inside that
  // window.
  sql("ALTER TABLE raw_events RENAME TO raw_events_aside");
  logged().clear();
  setDefaults(Value{{Value("level"), Value("gold")}});
  sql("ALTER TABLE raw_events_aside RENAME TO raw_events");
  EXPECT_EQ(countOf(23216), 1);
  EXPECT_EQ(countOf(23272), 0);
  EXPECT_EQ(countOf(23270), 0);
  EXPECT_EQ(engine()->persistedConfig()->defaultEventParameters(),
            (Value{{Value("level"), Value("gold")}}));
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(parameterOf(rows[0], "level"), Value());
}

TEST_F(DefaultParametersTest, WithNothingStoredThereIsNothingToFill) {
  logged().clear();
  // With no event stored, the outcome is the same as when the window is closed: the defaults are
  // kept and no filling is logged.
  setDefaults(Value{{Value("level"), Value("gold")}});
  EXPECT_EQ(countOf(23272), 0);
  EXPECT_EQ(countOf(23216), 1);
  EXPECT_EQ(engine()->persistedConfig()->defaultEventParameters(),
            (Value{{Value("level"), Value("gold")}}));
}

TEST_F(DefaultParametersTest, EventsTheEngineMakesCarryTheDefaultsAndACampaignNoneOfItsOwn) {
  setDefaults(Value{{Value("tier"), Value("gold")}, {Value("gad_source"), Value("ads")}});
  APMAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_source=poster"), "manual");
  env().drain();
  auto rows = rawEvents();
  // Searched by name, because opening the link may store other events as well and the position of
  // the campaign isn't fixed.
  auto campaign = std::find_if(rows.begin(), rows.end(), [](const APMRawEventData& r) {
    return r.rawEvent().name() == "_cmp";
  });
  // Must be an ASSERT, since the checks below dereference the iterator.
  ASSERT_NE(campaign, rows.end());
  EXPECT_EQ(parameterOf(*campaign, "tier"), Value("gold"));
  // The campaign's own "gad_" parameters come from its link, never from the defaults.
  EXPECT_EQ(parameterOf(*campaign, "gad_source"), Value());
  EXPECT_EQ(parameterOf(*campaign, "source"), Value("poster"));
}

}  // namespace
