#include "measurement/reporting/session_reporter.h"

#include "measurement/reporting/test_support.h"

namespace {

using apmtest::ReportingTest;
using platform::Value;

class SessionReporterTest : public ReportingTest {
 protected:
  std::shared_ptr<APMSessionReporter> makeReporter() {
    auto reporter = APMSessionReporter::initWithPersistedConfig(persisted_);
    host_->session = reporter;
    return reporter;
  }
};

TEST_F(SessionReporterTest, ANewSessionStartsOnlyPastTheTimeout) {
  struct Case {
    const char* label;
    double lastActivityOffset;  // seconds before now; negative is in the future
    bool starts;
  };
  const Case cases[] = {
      {"exactly the timeout", 1800, false},
      {"one second past", 1801, true},
      {"far in the future", -1801, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_->events.clear();
    auto reporter = makeReporter();
    ASSERT_DOUBLE_EQ(reporter->timeoutSessionInterval(), 1800);
    persisted_->setSessionNumber(4);
    persisted_->setLastSessionActivityClockTime(env().clock().now() - c.lastActivityOffset);
    becomeActive();
    reporter->setReportingEnabled(true);
    env().drain();
    const auto* start = host_->last("_s");
    ASSERT_EQ(start != nullptr, c.starts);
    if (!start) continue;
    EXPECT_EQ(start->origin, "auto");
    EXPECT_EQ(start->integer("_sno"), 5);
    EXPECT_EQ(start->integer("_sid"), static_cast<int64_t>(env().clock().now()));
    EXPECT_EQ(host_->properties["_sno"], Value(int64_t{5}));
    EXPECT_EQ(persisted_->sessionNumber(), 5);
    EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), env().clock().now());
  }
}

// A session start sets "_sid" to the whole second the event carries, and "_sno" to its number.
TEST_F(SessionReporterTest, ASessionStartSetsItsWholeSecondAndNumberAsProperties) {
  env().clock().advance(0.75);
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  const auto* start = host_->last("_s");
  ASSERT_TRUE(start);
  const Value second(static_cast<int64_t>(env().clock().now()));
  ASSERT_NE(static_cast<double>(second.asInt()), env().clock().now());  // mid-second
  EXPECT_EQ(start->get("_sid"), second);
  EXPECT_EQ(host_->properties["_sid"], second);
  EXPECT_EQ(host_->properties["_sno"], Value(int64_t{1}));
}

// Switched on before the application is first active, the reporter neither starts a session nor
// arms its timer; the first activation does both.
TEST_F(SessionReporterTest, EnablingBeforeTheFirstActivationWaitsForIt) {
  int fired = 0;
  auto token = env().notifications().addObserver(kAPMSessionReporterEngagementTimerDidFire,
                                                 [&](const platform::Notification&) { ++fired; });
  auto reporter = makeReporter();
  reporter->setReportingEnabled(true);
  EXPECT_FALSE(logged().has(33005));
  advance(3601);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(logged().has(33006));
  EXPECT_TRUE(host_->events.empty());
  becomeActive();
  EXPECT_TRUE(host_->last("_s"));
  advance(3600);
  EXPECT_EQ(fired, 1);
}

TEST_F(SessionReporterTest, EngagementIsCappedAtAnHourAndCarriesTheScreen) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  // The clock alone moves, so the engagement timer does not cut the period short.
  env().clock().advance(5000);
  APMScreen screen = APMScreen::initWithName("shop_front", "ShopFrontView", 41);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(screen, false), 3600000);
  const auto* engagement = host_->last("_e");
  ASSERT_TRUE(engagement);
  EXPECT_EQ(engagement->integer("_et"), 3600000);
  EXPECT_EQ(engagement->integer("_si"), 41);
  EXPECT_EQ(engagement->get("_sn"), Value("shop_front"));
  EXPECT_FALSE(engagement->has("_fr"));
}

TEST_F(SessionReporterTest, ANegativeTimeoutIsTakenAsZero) {
  auto reporter = makeReporter();
  reporter->setTimeoutSessionInterval(-5);
  EXPECT_TRUE(logged().has(33001));
  EXPECT_DOUBLE_EQ(reporter->timeoutSessionInterval(), 0.0);
  persisted_->setLastSessionActivityClockTime(env().clock().now() - 1);
  EXPECT_TRUE(reporter->shouldStartNewSession());
}

TEST_F(SessionReporterTest, AStoredTimeoutIsTakenOverOnce) {
  struct Case {
    const char* label;
    Value stored;
    double timeout;
  };
  const Case cases[] = {
      {"seconds with a fraction", Value(600.5), 600.5},
      {"whole seconds", Value(int64_t{900}), 900},
      {"text is no timeout", Value("600"), 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted_->setSessionTimeoutValue(c.stored);
    EXPECT_DOUBLE_EQ(makeReporter()->timeoutSessionInterval(), c.timeout);
    persisted_->setSessionTimeoutValue(Value());
    EXPECT_DOUBLE_EQ(makeReporter()->timeoutSessionInterval(), 1800);
  }
  persisted_->setSessionTimeoutValue(Value(600.0));
  makeReporter();
  EXPECT_TRUE(persisted_->sessionTimeoutValue().isNull());
  // Without its persisted state there is no reporter.
  EXPECT_EQ(APMSessionReporter::initWithPersistedConfig(nullptr), nullptr);
}

TEST_F(SessionReporterTest, TheEngagementTimerReportsWhileActiveAndStopsAfterResigning) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  host_->events.clear();
  advance(3600);
  ASSERT_EQ(host_->names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(host_->events[0].integer("_et"), 3600000);
  resignActive();
  host_->events.clear();
  // Resigning cancelled the timer: nothing fires until a report re-arms it.
  advance(7200);
  EXPECT_TRUE(host_->events.empty());
  // The application still counts as active, so a direct report is taken.
  reporter->logUserEngagementEvent();
  ASSERT_EQ(host_->names(), std::vector<std::string>{"_e"});
}

// Every report re-arms the timer a full interval ahead, and every firing is announced.
TEST_F(SessionReporterTest, AReportPushesTheEngagementTimerBackAndAFiringIsAnnounced) {
  int fired = 0;
  auto token = env().notifications().addObserver(kAPMSessionReporterEngagementTimerDidFire,
                                                 [&](const platform::Notification&) { ++fired; });
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  advance(1800);
  reporter->logUserEngagementEvent();
  host_->events.clear();
  advance(1800);
  EXPECT_TRUE(host_->events.empty());
  EXPECT_EQ(fired, 0);
  advance(1800);
  ASSERT_EQ(host_->names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(host_->events[0].integer("_et"), 3600000);
  EXPECT_EQ(fired, 1);
}

// Coming back to the front within the time-out goes on with the same session.
TEST_F(SessionReporterTest, ComingBackWithinTheTimeoutKeepsTheSession) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  ASSERT_TRUE(host_->last("_s"));
  resignActive();
  env().clock().advance(60);
  host_->events.clear();
  becomeActive();
  EXPECT_FALSE(host_->last("_s"));
  EXPECT_EQ(persisted_->sessionNumber(), 1);
}

TEST_F(SessionReporterTest, BeforeTheFirstActivationEngagementIsNotReported) {
  auto reporter = makeReporter();
  reporter->setReportingEnabled(true);
  reporter->logUserEngagementEvent();
  EXPECT_TRUE(logged().has(33006));
  EXPECT_TRUE(host_->events.empty());
}

TEST_F(SessionReporterTest, ScreenChangesReportEngagementByTheSettings) {
  struct Case {
    const char* label;
    const char* efficient;
    const char* removal;
    double seconds;
    bool reports;
    bool redundant;
  };
  const Case cases[] = {
      {"both on", "1", "1", 5, false, false},
      {"off, under a second", "0", "0", 0.5, false, false},
      {"off, two seconds", "0", "0", 2, true, false},
      {"removal alone on, two seconds", "0", "1", 2, true, false},
      {"efficient alone on, two seconds", "1", "0", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    setSettings(
        {{"measurement.collection.efficient_engagement_reporting_enabled", Value(c.efficient)},
         {"measurement.collection.redundant_engagement_removal_enabled", Value(c.removal)}});
    auto reporter = makeReporter();
    becomeActive();
    reporter->setReportingEnabled(true);
    host_->events.clear();
    env().clock().advance(c.seconds);
    APMScreen previous = APMScreen::initWithName("level_select", "LevelSelect", 7);
    reporter->handleScreenDidChangeFromScreen(previous,
                                              APMScreen::initWithName("level_play", "", 8));
    const auto* engagement = host_->last("_e");
    ASSERT_EQ(engagement != nullptr, c.reports);
    if (engagement) {
      EXPECT_EQ(engagement->integer("_et"), 2000);
      EXPECT_EQ(engagement->integer("_si"), 7);
      EXPECT_EQ(engagement->has("_fr"), c.redundant);
      if (c.redundant) {
        EXPECT_EQ(engagement->integer("_fr"), 1);
      }
    }
  }
}

// With efficient reporting, a redundant report leaves the efficient period running: the next
// report counts from its start, and screen views cut it.
TEST_F(SessionReporterTest, EfficientEngagementCountsFromTheLastFullReportOrCut) {
  setSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Value("1")}});
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  host_->events.clear();
  APMScreen screen = APMScreen::initWithName("level_select", "LevelSelect", 7);
  env().clock().advance(10);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(screen, true), 10000);
  env().clock().advance(5);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(screen, false), 15000);
  env().clock().advance(2);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(screen, false), 2000);
  env().clock().advance(3);
  EXPECT_EQ(reporter->cutFreerideEngagementTimeMillis(), 3000);
  env().clock().advance(4);
  EXPECT_EQ(reporter->cutFreerideEngagementTimeMillis(), 4000);
  ASSERT_EQ(host_->events.size(), 3u);
  // Only the redundant report is marked so.
  EXPECT_EQ(host_->events[0].integer("_fr"), 1);
  EXPECT_FALSE(host_->events[1].has("_fr"));
  EXPECT_FALSE(host_->events[2].has("_fr"));

  setSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Value("0")}});
  env().clock().advance(4);
  EXPECT_EQ(reporter->cutFreerideEngagementTimeMillis(), 0);
  // Without efficient reporting the period runs from the last report of any kind.
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false), 11000);
}

TEST_F(SessionReporterTest, AnUptimeGoingBackReportsNoEngagementTime) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  env().clock().setUptime(env().clock().uptime() - 10);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false), 0);
  EXPECT_TRUE(logged().has(33004));
  ASSERT_TRUE(host_->last("_e"));
  EXPECT_EQ(host_->last("_e")->integer("_et"), 0);
}

// Switched off, the reporter logs nothing, yet engagement still counts as activity; its timer
// stops, and switching on again keeps a timer that is already pending.
TEST_F(SessionReporterTest, SwitchingReportingOffAndOnAgain) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  host_->events.clear();
  advance(1800);
  reporter->setReportingEnabled(true);
  advance(1800);
  ASSERT_EQ(host_->names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(host_->events[0].integer("_et"), 3600000);

  reporter->setReportingEnabled(false);
  host_->events.clear();
  const double lastActivity = persisted_->lastSessionActivityClockTime();
  advance(7200);
  EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), lastActivity);
  EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false), 0);
  EXPECT_TRUE(host_->events.empty());
  EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), env().clock().now());
}

// A new time-out first ends a session that the old one had already ended.
TEST_F(SessionReporterTest, ANewTimeoutFirstEndsASessionPastTheOldOne) {
  auto reporter = makeReporter();
  persisted_->setLastSessionActivityClockTime(env().clock().now() - 1801);
  reporter->setTimeoutSessionInterval(7200);
  EXPECT_DOUBLE_EQ(reporter->timeoutSessionInterval(), 7200);
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), 0);
}

// The properties the engine stores for a session it starts itself.
TEST_F(SessionReporterTest, SessionPropertiesCarryTheWholeSecondAndTheStoredNumber) {
  auto reporter = makeReporter();
  persisted_->setSessionNumber(6);
  auto id = reporter->sessionIDPropertyWithTimestamp(1700000100.75);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name(), "_sid");
  EXPECT_EQ(id->origin(), "auto");
  EXPECT_EQ(id->value().int64Value(), 1700000100);
  auto number = reporter->sessionNumberProperty();
  ASSERT_TRUE(number);
  EXPECT_EQ(number->name(), "_sno");
  EXPECT_EQ(number->value().int64Value(), 6);
}

TEST_F(SessionReporterTest, AfterResigningTheSessionGoesOnPastTheTimeout) {
  auto reporter = makeReporter();
  becomeActive();
  reporter->setReportingEnabled(true);
  resignActive();
  env().clock().advance(1801);
  // Another window in front is no background: the session does not expire under the user.
  EXPECT_FALSE(reporter->isSessionExpired());
  EXPECT_GT(persisted_->lastSessionActivityClockTime(), 0);
  // Coming back to the front after the time-out starts a new session.
  host_->events.clear();
  becomeActive();
  ASSERT_TRUE(host_->last("_s"));
  EXPECT_EQ(host_->last("_s")->integer("_sno"), 2);
}

TEST_F(SessionReporterTest, WithoutActivationTheSessionExpiresAfterTheTimeout) {
  auto reporter = makeReporter();
  reporter->setReportingEnabled(true);
  persisted_->setLastSessionActivityClockTime(env().clock().now());
  env().clock().advance(1800);
  EXPECT_FALSE(reporter->isSessionExpired());
  env().clock().advance(1);
  EXPECT_TRUE(reporter->isSessionExpired());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), 0);
  EXPECT_FALSE(reporter->extendSession());
}

// Work in the background extends a live session up to now, and an ended one not at all.
TEST_F(SessionReporterTest, ExtendingMovesTheLastActivityOfALiveSessionOnly) {
  auto reporter = makeReporter();
  persisted_->setLastSessionActivityClockTime(env().clock().now() - 1800);
  EXPECT_TRUE(reporter->extendSession());
  EXPECT_DOUBLE_EQ(persisted_->lastSessionActivityClockTime(), env().clock().now());
  env().clock().advance(1801);
  EXPECT_FALSE(reporter->extendSession());
  EXPECT_EQ(persisted_->lastSessionActivityClockTime(), 0);
}

TEST_F(SessionReporterTest, TheSessionStartEventIsInBackgroundOrCarriesTheScreen) {
  auto background = APMCreateSessionStartEvent(3, true, 1700000100.75);
  ASSERT_TRUE(background);
  EXPECT_EQ(background->name(), "_s");
  EXPECT_EQ(background->origin(), "auto");
  EXPECT_EQ(background->parameters().at("_sid").int64Value(), 1700000100);
  EXPECT_EQ(background->parameters().at("_sno").int64Value(), 3);
  EXPECT_EQ(background->parameters().at("_aib").int64Value(), 1);

  APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(
      Value{{Value("screen_name"), Value("checkout")}}, env().clock().now());
  env().drain();
  auto foreground = APMCreateSessionStartEvent(3, false, 1700000100);
  ASSERT_TRUE(foreground);
  EXPECT_FALSE(foreground->parameters().count("_aib"));
  EXPECT_EQ(foreground->parameters().at("_sn").object(), Value("checkout"));
  // A session started in the background has no screen in front, whatever was shown last.
  auto later = APMCreateSessionStartEvent(4, true, 1700000200);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->parameters().count("_si"));
  EXPECT_FALSE(later->parameters().count("_sn"));
}

}  // namespace
