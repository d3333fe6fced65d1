/*
 * Runs the engine through its session life cycle by posting application notifications, logging
 * events and moving a test clock, then compares the stored events, user properties and persisted
 * configuration with what should be there. What a start logs depends on the state found then, so a
 * test seeds configuration, history and the active or background state before it calls start().
 * The helpers drain the environment before they return, so an assertion that follows sees finished
 * work. Expiry is tested around an 1800 second timeout: an advance of 1801 seconds is past it and
 * 600 is within it. The parameterized suites derive from one fixture and reuse its helpers.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "measurement/base/aeu.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "platform/appkit/application.h"
#include "utilities/app_delegate_swizzler.h"

namespace {

using apmtest::EngineTest;
using platform::Value;

// Common fixture of the suites below. It starts from a fresh install, so a test that skips
// markFirstOpenDone() gets the first open's events from its first start, while one that calls it
// sees just what the later step logs.
class SessionsTest : public EngineTest {
 protected:
  // Set in the constructor because GoogleTest runs SetUp() after it, so the flag is in place for
  // whatever the base fixture prepares there.
  SessionsTest() { freshInstall_ = true; }
  // Works before start() as well as after it: called first, it makes the start find an active
  // application; called later, it reaches the running engine. The drain finishes a session start
  // set off by the notification before the caller looks at the events.
  void becomeActive() {
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
  }
  void resignActive() {
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
  }
  // Names in the order rawEvents() returns the rows, so comparing the whole vector checks order
  // and absence of extra events together.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : rawEvents()) out.push_back(row.rawEvent().name());
    return out;
  }
  // Reads on the database queue. A missing property and a failed read both come back as nullopt,
  // so an empty result alone does not tell the two apart.
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  // Queues the block on the engine's worker queue, where the methods ending in OnWorkerQueue
  // belong, and drains before returning. That makes it valid for a block to capture the test's
  // locals by reference and for the test to read them on the next line.
  void onWorker(std::function<void(APMMeasurement&)> block) {
    auto e = engine();
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e, block] { block(*e); });
    env().drain();
  }
};

TEST_F(SessionsTest, TheFirstStartLogsFirstOpenWithItsSessionInOrder) {
  // Rounds the clock down to a full hour, for example 7300 to 7200 seconds, to hit the boundary
  // case of the hour rounding checked on "_fot" below.
  const double hour = std::floor(env().clock().now() / 3600) * 3600;
  env().clock().setNow(hour);
  // Activation comes before the start, so the start itself opens a session and "_s" follows "_f"
  // directly.
  becomeActive();
  start();
  EXPECT_EQ(names(), (std::vector<std::string>{"_f", "_s", "_e"}));
  const auto rows = rawEvents();
  const auto& first = rows.at(0).rawEvent();
  EXPECT_DOUBLE_EQ(first.timestamp(), hour);
  EXPECT_EQ(first.parameters().at("_pfo").int64Value(), 0);
  EXPECT_EQ(first.parameters().at("_uwa").int64Value(), 0);
  EXPECT_EQ(first.parameters().at("_elt").int64Value(), static_cast<int64_t>(hour * 1000));
  // There is no earlier first open on a fresh install, so its time is left out rather than sent as
  // zero.
  EXPECT_FALSE(first.parameters().count("_pft"));
  EXPECT_EQ(rawEvents().at(2).rawEvent().parameters().at("_et").int64Value(), 1);

  // A time on the hour moves to the next one.
  auto fot = property("_fot");
  ASSERT_TRUE(fot);
  // With the clock at 7200 seconds this is 7200000 + 3600000 = 10800000 milliseconds: a time
  // exactly on the hour is not kept as it is.
  EXPECT_EQ(fot->value().int64Value(), static_cast<int64_t>(hour * 1000) + 3600000);
  EXPECT_EQ(property("_fi")->value().int64Value(), 1);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  // The session identifier is the session's start time in whole seconds, while the first-open
  // times are in milliseconds.
  EXPECT_EQ(property("_sid")->value().int64Value(), static_cast<int64_t>(hour));
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(persisted->firstOpenTimestampMilliseconds(), static_cast<int64_t>(hour * 1000));
  EXPECT_TRUE(persisted->loadTimestampValue().isNull());
  // The first version seen is stored without an update event.
  EXPECT_EQ(persisted->appVersion(), std::optional<std::string>("2.4.1"));

  // A second report finds "_fot" and logs nothing more.
  onWorker([](APMMeasurement& e) { e.reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"_f", "_s", "_e"}));
  // Two reports have run by now and the count is still 1, so the same first open is not counted
  // twice.
  EXPECT_EQ(persisted->previousFirstOpenCount().asInt(), 1);
}

// The switches are strings because they go unchanged into the configuration message; "1" is on.
struct EngagementCase {
  const char* name;
  const char* efficient;  // "measurement.collection.efficient_engagement_reporting_enabled"
  const char* removal;    // "measurement.collection.redundant_engagement_removal_enabled"
};

class FirstEngagementTest : public SessionsTest,
                            public ::testing::WithParamInterface<EngagementCase> {};

// Efficient reporting moves the first engagement onto "_f" and marks the "_e" as the first run's;
// the removal switch drops that "_e".
TEST_P(FirstEngagementTest, TheFirstOpensEngagementFollowsTheConfiguredSwitches) {
  const auto& c = GetParam();
  const bool efficient = std::string(c.efficient) == "1";
  const bool removal = std::string(c.removal) == "1";
  // Has to be stored before start(), since the first open and its engagement are logged during the
  // start and a configuration arriving later would miss them.
  ASSERT_TRUE(apmtest::storeConfigurationBeforeStart(*apmtest::configurationMessage(
      identity_->dmpAppID,
      {{"measurement.collection.efficient_engagement_reporting_enabled", c.efficient},
       {"measurement.collection.redundant_engagement_removal_enabled", c.removal}},
      3)));
  becomeActive();
  start();
  // Removal drops "_e" whether or not efficient reporting is on. With removal alone, neither "_f"
  // nor an "_e" carries the engagement time.
  const std::vector<std::string> expected =
      removal ? std::vector<std::string>{"_f", "_s"} : std::vector<std::string>{"_f", "_s", "_e"};
  EXPECT_EQ(names(), expected);
  const auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  // An integer parameter of a stored event, if it has one.
  auto integer = [](const APMParameters& parameters, const char* name) {
    // A missing parameter becomes nullopt, so one comparison checks both presence and value: an
    // expected nullopt fails if the parameter is there with any number.
    auto it = parameters.find(name);
    return it == parameters.end() ? std::nullopt : std::optional<int64_t>(it->second.int64Value());
  };
  const std::optional<int64_t> one = 1;
  EXPECT_EQ(integer(rows.front().rawEvent().parameters(), "_et"), efficient ? one : std::nullopt);
  // With removal on there is no "_e" and this loop checks nothing; the comparison of names above
  // covers that case.
  for (const auto& row : rows) {
    if (row.rawEvent().name() != "_e") continue;
    EXPECT_EQ(integer(row.rawEvent().parameters(), "_et"), one);
    EXPECT_EQ(integer(row.rawEvent().parameters(), "_fr"), efficient ? one : std::nullopt);
  }
}

// All four combinations of the two switches. The case names become part of the test names, so
// GoogleTest needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Switches, FirstEngagementTest,
                         ::testing::Values(EngagementCase{"neither", "0", "0"},
                                           EngagementCase{"efficient", "1", "0"},
                                           EngagementCase{"removal", "0", "1"},
                                           EngagementCase{"both", "1", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsTest, AChangedVersionLogsTheUpdateWithTheOldOne) {
  markFirstOpenDone();
  start();
  ASSERT_TRUE(names().empty());
  // Replaced after the start, so the update is found by the direct call below and not by the
  // start, which has been shown to log nothing.
  APMPersistedConfig::sharedInstance()->setAppVersion(std::string("2.3.0"));
  onWorker([](APMMeasurement& e) { e.reportAppUpdateOnWorkerQueue(); });
  ASSERT_EQ(names(), std::vector<std::string>{"_au"});
  EXPECT_EQ(*rawEvents()[0].rawEvent().parameters().at("_pv").stringValue(), "2.3.0");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appVersion(),
            std::optional<std::string>("2.4.1"));
  // The first report stored the running version, so the second compares 2.4.1 with itself and logs
  // no further event.
  onWorker([](APMMeasurement& e) { e.reportAppUpdateOnWorkerQueue(); });
  EXPECT_EQ(names().size(), 1u);
}

// Contrast to the background tests below: here the application was active and merely resigned, and
// the elapsed time alone does not end the session.
TEST_F(SessionsTest, AfterResigningAnEventHalfAnHourLaterStaysInTheSameSession) {
  markFirstOpenDone();
  becomeActive();
  start();
  ASSERT_EQ(names(), std::vector<std::string>{"_s"});
  const int64_t session = property("_sid")->value().int64Value();
  // Another window came to the front; the user goes on working beside it.
  resignActive();
  // 31 minutes are 1860 seconds, past the 1800 that expire a session in an application never
  // activated.
  env().clock().advance(31 * 60);
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  auto events = names();
  // Counts session starts instead of comparing the whole list, so other events logged along the
  // way do not matter here.
  EXPECT_EQ(std::count(events.begin(), events.end(), "_s"), 1);
  ASSERT_TRUE(property("_sid"));
  EXPECT_EQ(property("_sid")->value().int64Value(), session);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  // Starts at -1 so that a completion that was not called differs from an identifier of 0, which
  // is what comes with an error.
  int64_t answered = -1;
  APMAnalytics::sessionIDWithCompletion(
      [&](int64_t id, std::optional<platform::Error>) { answered = id; });
  env().drain();
  EXPECT_EQ(answered, session);
}

// Follows one expired session through both ways of meeting it: a question for its identifier gets
// an error, and an event with "extend_session" starts the next session.
TEST_F(SessionsTest, InTheBackgroundAnEventPastTheTimeoutStartsANewSessionWhenAsked) {
  markFirstOpenDone();
  // Never activated: every event is a background one.
  start();
  ASSERT_TRUE(names().empty());
  // This parameter is what lets a background event open a session; the same event without it
  // leaves the application without one.
  const Value extend{{Value("extend_session"), Value(int64_t{1})}};
  APMAnalytics::logEventWithName("level_complete", extend);
  env().drain();
  const auto first = names();
  ASSERT_EQ(std::count(first.begin(), first.end(), "_s"), 1);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  // One second past the 1800 second timeout.
  env().clock().advance(1801);

  std::optional<platform::Error> error;
  int64_t answered = -1;
  // Asked before another event is logged, so the expiry has to be noticed from the session's age
  // and not from a cleanup that an event would have set off.
  APMAnalytics::sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> e) {
    answered = id;
    error = e;
  });
  env().drain();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 13);
  EXPECT_EQ(error->description, "Session expired");
  EXPECT_EQ(answered, 0);

  APMAnalytics::logEventWithName("level_complete", extend);
  env().drain();
  auto events = names();
  ASSERT_EQ(std::count(events.begin(), events.end(), "_s"), 2);
  // The number goes on from the expired session, 1 to 2, because no plain background event came
  // between to remove the stored properties.
  EXPECT_EQ(property("_sno")->value().int64Value(), 2);
  // The clock has not been advanced since the event, so the current time in whole seconds is the
  // new session's identifier.
  EXPECT_EQ(property("_sid")->value().int64Value(), static_cast<int64_t>(env().clock().now()));
}

// Plain background events do not open a session. The first one after the expiry clears the old
// session's properties; the second runs with none left and must still be stored.
TEST_F(SessionsTest, BackgroundEventsAfterTheSessionExpiredRemoveItsPropertiesOnce) {
  markFirstOpenDone();
  start();
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  ASSERT_TRUE(property("_sid") && property("_sno"));
  env().clock().advance(1801);
  // The same checks hold in both rounds: the first covers the removal itself, the second that
  // nothing brings the properties back.
  for (const char* name : {"level_complete", "checkout_step"}) {
    APMAnalytics::logEventWithName(name, Value::map());
    env().drain();
    EXPECT_FALSE(property("_sid"));
    EXPECT_FALSE(property("_sno"));
    EXPECT_FALSE(property("_se"));
  }
  auto events = names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "checkout_step"), 1);
}

// Covers which stored events a session start may change. An event counts as having no session when
// neither it nor its metadata holds one, so events logged during a live session stay as they are
// even though their own parameters show no "_sid".
TEST_F(SessionsTest, ASessionStartFillsItsSessionIntoTheEventsBeforeItThatHaveNone) {
  // Started in the background: the first session comes with the first event that asks for one.
  start();
  // The start above was in the background without a first open done, so "_f" and "_e" are already
  // stored without a session when this event opens the first one.
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  const int64_t first = property("_sid")->value().int64Value();
  // Logged while the first session lives, so that session is in its metadata and the second start
  // must not claim the event.
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  env().clock().advance(1801);
  // Set between the two starts, so only the second session start has rollouts to report.
  APMPersistedConfig::sharedInstance()->setRozororuFeatureRollouts("rollout_a");
  // Logged in the background after the session ended: it waits for the next session.
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  env().clock().advance(5);
  // Opens the second session five seconds after "checkout_step" was logged, so that event can get
  // its session only by being filled in afterwards.
  becomeActive();
  const int64_t second = property("_sid")->value().int64Value();
  ASSERT_NE(first, second);

  // Without a sessionID the stored event must carry no "_sid" of its own; with one, both
  // identifier and number must match.
  struct Expected {
    const char* name;
    std::optional<int64_t> sessionID, sessionNumber;
  };
  // "_f" and "_e" were stored before the first start and received it; the second start leaves
  // them, and the events whose metadata held the first session, alone. The rollouts event comes
  // with the second start.
  const std::vector<Expected> expected = {
      {"_f", first, 1},
      {"_e", first, 1},
      {"_s", first, 1},
      {"level_start", std::nullopt, std::nullopt},
      {"level_complete", std::nullopt, std::nullopt},
      {"checkout_step", second, 2},
      {"_s", second, 2},
      {"_ssr", std::nullopt, std::nullopt},
  };
  const auto rows = rawEvents();
  std::vector<std::string> stored;
  for (const auto& row : rows) stored.push_back(row.rawEvent().name());
  // At least as many rows, since events not listed here may be stored too.
  ASSERT_GE(rows.size(), expected.size());
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    // "_s" is stored twice, so a name is not enough: looking for the second one skips the row
    // whose "_sid" is the first session's. A row without "_sid" is accepted here, so a fill that
    // did not happen fails at the clearer check below.
    auto found = std::find_if(rows.begin(), rows.end(), [&](const APMRawEventData& row) {
      const auto& p = row.rawEvent().parameters();
      return row.rawEvent().name() == want.name &&
             (!p.count("_sid") || !want.sessionID || p.at("_sid").int64Value() == *want.sessionID);
    });
    ASSERT_NE(found, rows.end());
    const auto& parameters = found->rawEvent().parameters();
    if (want.sessionID) {
      ASSERT_TRUE(parameters.count("_sid"));
      EXPECT_EQ(parameters.at("_sid").int64Value(), *want.sessionID);
      EXPECT_EQ(parameters.at("_sno").int64Value(), *want.sessionNumber);
    } else {
      EXPECT_FALSE(parameters.count("_sid"));
    }
  }
  // The loop above has asserted that an "_ssr" row exists, so the iterator can be dereferenced
  // without another check.
  auto rollout = std::find_if(rows.begin(), rows.end(),
                              [](const auto& row) { return row.rawEvent().name() == "_ssr"; });
  EXPECT_EQ(*rollout->rawEvent().parameters().at("_ffr").stringValue(), "rollout_a");
  EXPECT_EQ(rollout->rawEvent().origin(), "auto");
  // One event for two session starts: the first start had no rollouts to report and logged none.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "_ssr"), 1);
}

TEST_F(SessionsTest, TheAppConfigurationIsCountedOnlyWhenAsked) {
  markFirstOpenDone();
  start();
  // Only these names are compared, so other diagnostics signals the engine counts do not disturb
  // the result.
  const std::set<std::string> setup = {"auto_screen", "appdelegate_proxy", "aaa_version",
                                       "asi_version", "att_version",       "objc_flag"};
  // Takes the signals out of the database and returns the chosen ones as "name:metadata", sorted
  // so the order of the rows does not matter. A failed read yields an empty list.
  auto counted = [&] {
    std::vector<std::string> signals;
    onWorker([&](APMMeasurement& e) {
      auto rows = e.database()->consumeDiagnosticsSignals();
      if (!rows.ok()) return;
      for (const auto& row : *rows) {
        std::string name = row.at(Value(APMDiagnosticsSignalsTableColumnSignalName)).asString();
        if (setup.count(name))
          signals.push_back(name + ":" +
                            row.at(Value(APMDiagnosticsSignalsTableColumnMetadata)).asString());
      }
    });
    std::sort(signals.begin(), signals.end());
    return signals;
  };
  // Throws away what the start has counted, so each round below sees just its own signals.
  counted();
  // Asked from the swizzler and not written down, because the proxy's state may differ between the
  // setups in which the test runs.
  const std::string proxy =
      DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() ? "enabled" : "disabled";
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    // Diagnostics as a whole are on in both rounds, so the difference comes from the second switch
    // alone.
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.diagnostics.enabled", Value("1")},
         {"measurement.app_config_diagnostics.enabled", Value(asked ? "1" : "0")}});
    onWorker([](APMMeasurement& e) { e.checkAppConfigDiagnosticsOnWorkerQueue(); });
    if (asked) {
      // In sorted order, as counted() returns them. The three version names are in the filter so
      // that their appearance would fail this comparison.
      EXPECT_EQ(counted(),
                (std::vector<std::string>{"appdelegate_proxy:" + proxy, "auto_screen:disabled",
                                          "objc_flag:disabled"}));
    } else {
      EXPECT_TRUE(counted().empty());
    }
  }
}

// The first five members after the name set up the earlier install; the rest are the expected
// parameters of "_f", where nullopt means the parameter must be absent. A storedFirstOpenMillis of
// 0 and an empty previousAppID stand for nothing stored.
struct HistoryCase {
  const char* name;
  Value previousCount, previousTime;
  int64_t storedFirstOpenMillis = 0;
  std::string previousAppID;
  bool collectionOffAtStart = false;
  int64_t pfo;
  std::optional<int64_t> pft;
  std::optional<std::string> pdmp;
  bool dac = false;
};

class FirstOpenHistoryTest : public SessionsTest,
                             public ::testing::WithParamInterface<HistoryCase> {};

// What survives of an earlier install reaches the first open of the next one.
TEST_P(FirstOpenHistoryTest, TheFirstOpenCarriesWhatIsKnownOfEarlierOnes) {
  const HistoryCase& c = GetParam();
  auto persisted = APMPersistedConfig::sharedInstance();
  // The history must be in place before start(), because the first open reads it when it is
  // logged.
  persisted->setPreviousFirstOpenCount(c.previousCount);
  persisted->setPreviousFirstOpenTimestamp(c.previousTime);
  persisted->setFirstOpenTimestampMilliseconds(c.storedFirstOpenMillis);
  if (!c.previousAppID.empty()) persisted->setAppIDFromDMP(c.previousAppID);
  if (c.collectionOffAtStart) {
    // With collection off the components are not set up and no first open is logged. Switching it
    // on later does both, and "_f" then carries "_dac" to mark the delay.
    start("1:1234567890:macos:feedc0de",
          Value{{Value("ROZORORU_ANALYTICS_COLLECTION_ENABLED"), Value(false)}});
    ASSERT_FALSE(engine()->didInitializeComponents());
    APMAnalytics::setAnalyticsEnabled(true);
    env().drain();
  } else {
    start();
  }
  const auto rows = rawEvents();
  ASSERT_FALSE(rows.empty());
  const auto& first = rows[0].rawEvent();
  ASSERT_EQ(first.name(), "_f");
  const auto& p = first.parameters();
  EXPECT_EQ(p.at("_pfo").int64Value(), c.pfo);
  if (c.pft) {
    ASSERT_TRUE(p.count("_pft"));
    EXPECT_EQ(p.at("_pft").int64Value(), *c.pft);
  } else {
    EXPECT_FALSE(p.count("_pft"));
  }
  if (c.pdmp) {
    ASSERT_TRUE(p.count("_pdmp"));
    EXPECT_EQ(*p.at("_pdmp").stringValue(), *c.pdmp);
  } else {
    EXPECT_FALSE(p.count("_pdmp"));
  }
  // An assertion on both directions: "_dac" appears for the delayed case and is missing from a
  // first open logged at the start.
  ASSERT_EQ(p.count("_dac"), c.dac ? 1u : 0u);
  if (c.dac) {
    EXPECT_EQ(p.at("_dac").int64Value(), 1);
  }
  EXPECT_TRUE(APMAnalytics::deferredAnalyticsCollection().isNull());
  // "_fi" dates from a first open already stored, else from the load.
  auto fi = property("_fi");
  ASSERT_TRUE(fi);
  // A stored 7200000 milliseconds gives 7200.0 seconds; with 0 stored the engine's own load time
  // is used.
  EXPECT_DOUBLE_EQ(fi->lastSetTimestamp(), c.storedFirstOpenMillis
                                               ? c.storedFirstOpenMillis / 1000.0
                                               : engine()->initTimestamp());
}

// A previous time is passed on only beside a count: 2 with 5000 gives "_pfo" 2 and "_pft" 5000,
// while either one alone gives no "_pft". If the stored app ID is another one, count and time are
// ignored, "_pfo" is 0, and the old ID goes out as "_pdmp".
INSTANTIATE_TEST_SUITE_P(
    Histories, FirstOpenHistoryTest,
    ::testing::Values(HistoryCase{"nothing_earlier", Value(), Value(), 0, "", false, 0,
                                  std::nullopt, std::nullopt},
                      HistoryCase{"count_and_time_kept_while_the_database_was_lost",
                                  Value(int64_t{2}), Value(int64_t{5000}), 7200000, "", false, 2,
                                  5000, std::nullopt},
                      HistoryCase{"a_count_without_a_time", Value(int64_t{1}), Value(int64_t{0}), 0,
                                  "", false, 1, std::nullopt, std::nullopt},
                      HistoryCase{"a_time_without_a_count", Value(), Value(int64_t{5000}), 0, "",
                                  false, 0, std::nullopt, std::nullopt},
                      HistoryCase{"another_measurement_app", Value(int64_t{2}),
                                  Value(int64_t{5000}), 0, "1:1:macos:previous", false, 0,
                                  std::nullopt, std::string("1:1:macos:previous")},
                      HistoryCase{"collection_switched_on_after_the_start", Value(), Value(), 0, "",
                                  true, 0, std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the stored first-open time in milliseconds; 0 means that none is stored.
class LaterStartTest : public SessionsTest, public ::testing::WithParamInterface<int64_t> {};

// A later start keeps the first open it finds as the previous one, from the stored first-open
// time when there is one, else from the load.
TEST_P(LaterStartTest, ALaterStartRemembersTheFirstOpenAsThePreviousOne) {
  const int64_t stored = GetParam();
  auto persisted = APMPersistedConfig::sharedInstance();
  persisted->setFirstOpenTimestampMilliseconds(stored);
  markFirstOpenDone();
  start();
  EXPECT_TRUE(rawEvents().empty());
  EXPECT_EQ(persisted->previousFirstOpenCount().asInt(), 1);
  // 7200000 is taken over unchanged, while 0 falls back to the load time, converted from seconds
  // to milliseconds.
  const int64_t expected = stored ? stored : static_cast<int64_t>(engine()->initTimestamp() * 1000);
  EXPECT_EQ(persisted->previousFirstOpenTimestamp().asInt(), expected);
}

INSTANTIATE_TEST_SUITE_P(StoredFirstOpenTimes, LaterStartTest,
                         ::testing::Values(int64_t{7200000}, int64_t{0}));

// A later start while the application is active begins a session at the load time; in the
// background it begins none.
TEST_F(SessionsTest, ALaterStartBeginsASessionAtTheLoadTimeOnlyWhileActive) {
  struct Case {
    const char* label;
    bool active;
    int64_t sessions;
  };
  // The background round comes first and stores no session start, so the count in the active round
  // is not raised by rows left from before.
  const Case cases[] = {{"in the background", false, 0}, {"active", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken before the clock moves on by 30 seconds, so a session stamped with the time of the
    // start instead of the load would fail the comparison below.
    const double loadedAt = env().clock().now();
    APMAnalytics::load();
    env().clock().advance(30);
    if (c.active) becomeActive();
    markFirstOpenDone();
    start();
    int64_t sessions = 0;
    for (const auto& row : rawEvents()) {
      EXPECT_NE(row.rawEvent().name(), "_f");
      if (row.rawEvent().name() != "_s") continue;
      ++sessions;
      EXPECT_DOUBLE_EQ(row.rawEvent().timestamp(), loadedAt);
    }
    EXPECT_EQ(sessions, c.sessions);
    // Drops the engine and the API state so the next round can load and start again within the
    // same test.
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
  }
}

class BackgroundStartTest : public SessionsTest, public ::testing::WithParamInterface<double> {};

// A start in the background past the session timeout ends the session left open; one within it
// keeps it.
TEST_P(BackgroundStartTest, AStartInTheBackgroundEndsOnlyAnExpiredSession) {
  const double gap = GetParam();
  markFirstOpenDone();
  // Never active: the session comes with an event that asks for one.
  start();
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  ASSERT_TRUE(property("_sid"));
  env().clock().advance(gap);
  // What a start finds when first open is long done.
  onWorker([](APMMeasurement& e) { e.reportFirstOpenOnWorkerQueue(); });
  // 600 seconds keep the session and 1801 end it; identifier and number must share the same fate.
  const bool expired = gap > 1800;
  EXPECT_EQ(property("_sid").has_value(), !expired);
  EXPECT_EQ(property("_sno").has_value(), !expired);
  // In the background a start never begins a session of its own.
  const auto events = names();
  // The single "_s" is the one "level_start" asked for.
  EXPECT_EQ(std::count(events.begin(), events.end(), "_s"), 1);
}

INSTANTIATE_TEST_SUITE_P(Gaps, BackgroundStartTest, ::testing::Values(600.0, 1801.0));

// An installation from before the session number was kept counts its sessions from the stored
// session starts.
TEST_F(SessionsTest, TheSessionNumberIsTakenFromTheStoredSessionStartsOnce) {
  markFirstOpenDone();
  {
    // Written through a database of its own before the engine exists. The inner scope ends its use
    // before start() opens the engine's.
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE((*database)
                    ->updateEventAggregates(APMEventAggregates::initWithName("_s", 4, 0, 0, 1))
                    .ok());
  }
  becomeActive();
  start();
  ASSERT_TRUE(property("_sno"));
  // Four stored session starts plus the one just begun.
  EXPECT_EQ(property("_sno")->value().int64Value(), 5);
}

// A stored value of nullopt makes the test store the current version, which is not known when the
// cases are listed.
struct OSVersionCase {
  const char* name;
  std::optional<std::string> stored;
  bool logged;
};

class OSUpdateTest : public SessionsTest, public ::testing::WithParamInterface<OSVersionCase> {};

TEST_P(OSUpdateTest, AChangedOSVersionLogsTheUpdateWithTheOldOne) {
  const OSVersionCase& c = GetParam();
  const std::string current = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
  markFirstOpenDone();
  // Set before start(), which does the comparison. An empty string counts as no earlier version:
  // no event is logged for it.
  APMPersistedConfig::sharedInstance()->setOSVersion(c.stored ? *c.stored : current);
  start();
  if (c.logged) {
    ASSERT_EQ(names(), std::vector<std::string>{"_ou"});
    EXPECT_EQ(*rawEvents()[0].rawEvent().parameters().at("_po").stringValue(), *c.stored);
  } else {
    EXPECT_TRUE(names().empty());
  }
  // Holds in each case, logged or not, so the next start compares with the current version.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->osVersion(), std::optional<std::string>(current));
}

INSTANTIATE_TEST_SUITE_P(StoredVersions, OSUpdateTest,
                         ::testing::Values(OSVersionCase{"an_older_version",
                                                         std::string("9.8.7-old"), true},
                                           OSVersionCase{"an_empty_one", std::string(""), false},
                                           OSVersionCase{"the_same_version", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameters of a first open consented later come from the history stored.
TEST_F(SessionsTest, TheConsentedFirstOpenParametersComeFromTheStoredHistory) {
  struct Case {
    const char* name;
    Value count, time;
    std::optional<int64_t> fi;
    int64_t pfo, uwa;
    std::optional<int64_t> pft;
  };
  // By now the count includes the current first open, so "_pfo" is one less: 2 gives 1, 3 gives 2,
  // and no count gives 0. "_pft" needs a count above 1 and a time other than 0, which is why one
  // first open at 5000 has none. A stored "_fi" of 0 turns "_uwa" to 1.
  const Case cases[] = {
      {"no history", Value(), Value(), std::nullopt, 0, 0, std::nullopt},
      {"one first open", Value(int64_t{1}), Value(int64_t{5000}), 1, 0, 0, std::nullopt},
      {"two first opens", Value(int64_t{2}), Value(int64_t{5000}), 1, 1, 0, 5000},
      {"two without a time", Value(int64_t{2}), Value(int64_t{0}), 1, 1, 0, std::nullopt},
      {"not the installed version", Value(int64_t{3}), Value(int64_t{6000}), 0, 2, 1, 6000},
  };
  markFirstOpenDone();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto persisted = APMPersistedConfig::sharedInstance();
    persisted->setPreviousFirstOpenCount(c.count);
    persisted->setPreviousFirstOpenTimestamp(c.time);
    Value answered;
    onWorker([&](APMMeasurement& e) {
      // Each round sets or deletes "_fi", so the value of the round before does not leak into this
      // one.
      if (c.fi) {
        auto fi = APMUserAttribute::initWithOrigin("auto", "_fi", APMValue(*c.fi), 1);
        e.setUserPropertyInDatabaseOnWorkerQueue(*fi);
      } else {
        (void)e.database()->deleteUserAttributeWithName("_fi");
      }
      // The caller's own values win over the stored ones.
      answered = e.paramsWithAddedFirstOpenConsentedEventParams(
          Value{{Value("_fxs"), Value("psm")}, {Value("_uwa"), Value(int64_t{7})}});
    });
    EXPECT_EQ(answered[Value("_pfo")].asInt(), c.pfo);
    EXPECT_EQ(answered[Value("_uwa")].asInt(), 7);
    EXPECT_EQ(answered[Value("_fxs")].asString(), "psm");
    if (c.pft) {
      EXPECT_EQ(answered[Value("_pft")].asInt(), *c.pft);
    } else {
      EXPECT_TRUE(answered[Value("_pft")].isNull());
    }
    // Asked again without the caller's values, because the 7 given above hides the "_uwa" derived
    // from "_fi".
    Value own;
    onWorker([&](APMMeasurement& e) { own = e.firstOpenConsentedEventParams(); });
    EXPECT_EQ(own[Value("_uwa")].asInt(), c.uwa);
  }
}

// The first-open time is that of "_fot", else the earliest property's.
TEST_F(SessionsTest, TheFirstOpenTimeIsThatOfItsPropertyElseTheEarliestOne) {
  markFirstOpenDone();
  start();
  double answered = -1;
  onWorker([&](APMMeasurement& e) {
    // Set at 0.5 seconds, earlier than the first-open time of 1, so the first answer shows that
    // "_fot" wins even over an older property.
    auto early = APMUserAttribute::initWithOrigin("app", "level", APMValue(int64_t{1}), 0.5);
    e.setUserPropertyInDatabaseOnWorkerQueue(*early);
    answered = e.firstOpenTimestamp();
  });
  EXPECT_DOUBLE_EQ(answered, 1);
  onWorker([&](APMMeasurement& e) {
    (void)e.database()->deleteUserAttributeWithName("_fot");
    answered = e.firstOpenTimestamp();
  });
  EXPECT_DOUBLE_EQ(answered, 0.5);
}

struct SessionIDCase {
  const char* name;
  std::function<void(APMMeasurement&)> change;  // on the worker queue; nullptr: nothing
  bool disable;
  const char* error;  // nullptr: the stored identifier is answered
};

class SessionIDTest : public SessionsTest, public ::testing::WithParamInterface<SessionIDCase> {};

// Each case begins with a live session and then changes one thing, so the error text names the
// cause that was staged.
TEST_P(SessionIDTest, TheIdentifierIsAnsweredOnlyForALiveStoredSession) {
  const SessionIDCase& c = GetParam();
  start();
  becomeActive();
  ASSERT_TRUE(property("_sid"));
  const int64_t session = property("_sid")->value().int64Value();
  // An empty function means the case changes nothing, and calling one would throw.
  if (c.change) onWorker(c.change);
  if (c.disable) {
    APMAnalytics::setAnalyticsEnabled(false);
    env().drain();
  }
  std::optional<platform::Error> error;
  int64_t answered = -1;
  APMAnalytics::sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> e) {
    answered = id;
    error = e;
  });
  env().drain();
  if (!c.error) {
    EXPECT_FALSE(error);
    EXPECT_EQ(answered, session);
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 13);
  EXPECT_EQ(error->description, c.error);
  // The 0 comes from the completion itself, since the variable began at -1.
  EXPECT_EQ(answered, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionIDTest,
    ::testing::Values(SessionIDCase{"live_session", nullptr, false, nullptr},
                      SessionIDCase{"identifier_gone",
                                    [](APMMeasurement& e) {
                                      (void)e.database()->deleteUserAttributeWithName("_sid");
                                    },
                                    false, "Session ID not found"},
                      SessionIDCase{"measurement_off", nullptr, true, "Analytics disabled"}),
    [](const auto& info) { return std::string(info.param.name); });

// A question queued while the engine was alive is answered even when the engine is gone by the
// time the worker reaches it.
TEST_F(SessionsTest, ASessionIDAskedOfAnEngineGoneSinceIsAnsweredWithAnError) {
  start();
  becomeActive();
  ASSERT_TRUE(property("_sid"));
  std::optional<platform::Error> error;
  int64_t answered = -1;
  // Not drained here on purpose: the question must still be waiting in the queue when the engine
  // is reset below. The locals it captures outlive the drain that follows.
  engine()->sessionIDWithCompletion([&](int64_t id, std::optional<platform::Error> e) {
    answered = id;
    error = e;
  });
  APMAnalytics::resetForTesting();
  APMMeasurement::resetForTesting();
  env().drain();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 13);
  EXPECT_EQ(error->description, "Analytics deallocated");
  EXPECT_EQ(answered, 0);
}

TEST_F(SessionsTest, ABackgroundSessionStartIsMarkedOnlyWithItsSwitchOn) {
  markFirstOpenDone();
  start();  // never activated: every event is a background one
  const Value extend{{Value("extend_session"), Value(int64_t{1})}};
  // Each round starts a session of its own, because the clock is moved past the timeout at the end
  // of the round before.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.lifecycle.app_in_background_parameter", Value(on ? "1" : "0")}});
    APMAnalytics::logEventWithName("level_complete", extend);
    env().drain();
    // Later rows overwrite earlier ones, so the last "_s" stays; without that the second round
    // would look at the first round's event. The name hides the fixture's start() until the end of
    // the round.
    std::optional<APMParameters> start;  // the newest session start
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == "_s") start = row.rawEvent().parameters();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->count("_aib") != 0, on);
    env().clock().advance(1801);  // the session expires; the next event starts another
  }
}

// The code is the one logged for the refused deletion; 0 matches none of the codes checked, for
// the case where all goes well.
struct RemovalCase {
  const char* name;
  const char* refused;  // the session property whose deletion fails; nullptr: none
  int64_t code;
};

class SessionRemovalTest : public SessionsTest,
                           public ::testing::WithParamInterface<RemovalCase> {};

// The session properties go together or not at all: a deletion that fails undoes the others.
TEST_P(SessionRemovalTest, TheSessionPropertiesAreRemovedTogetherOrKept) {
  const RemovalCase& c = GetParam();
  markFirstOpenDone();
  start();
  const double now = env().clock().now();
  onWorker([&](APMMeasurement& e) {
    // Stored directly instead of through a session, so all three properties surely exist and their
    // value 7 is easy to recognize afterwards.
    for (const char* name : {"_sid", "_sno", "_se"})
      e.setUserAttributeOnWorkerQueue(
          *APMUserAttribute::initWithOrigin("auto", name, APMValue(int64_t{7}), now));
  });
  if (c.refused) {
    // A temporary SQLite trigger belongs to the connection that creates it, so it has to be made
    // through the engine's own store. It aborts the deletion of the one named row and lets the
    // other two pass.
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()
          ->database()
          ->store()
          ->executeSQL(std::string("CREATE TEMP TRIGGER refuse BEFORE DELETE ON user_attributes "
                                   "WHEN OLD.name = '") +
                       c.refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
          .ok();
    }));
  }
  onWorker([](APMMeasurement& e) { e.removeSessionUserPropertiesOnWorkerQueue(); });
  for (const char* name : {"_sid", "_sno", "_se"}) {
    SCOPED_TRACE(name);
    auto kept = property(name);
    // If one deletion is refused, all three must still be there, including those whose own
    // deletion succeeded before it.
    EXPECT_EQ(kept.has_value(), c.refused != nullptr);
    if (kept) {
      EXPECT_EQ(kept->value().int64Value(), 7);
    }
  }
  // The comparison on the right is 1 for the expected code and 0 for the others, so this checks
  // exactly one line of the right code and none of the rest. With "_sno" refused, 23178 is logged
  // once and 23177 and 23192 not at all.
  for (int64_t code : {23177, 23178, 23192}) EXPECT_EQ(countOf(code), code == c.code) << code;
}

INSTANTIATE_TEST_SUITE_P(Deletions, SessionRemovalTest,
                         ::testing::Values(RemovalCase{"all_removed", nullptr, 0},
                                           RemovalCase{"identifier_refused", "_sid", 23177},
                                           RemovalCase{"number_refused", "_sno", 23178},
                                           RemovalCase{"engagement_refused", "_se", 23192}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
