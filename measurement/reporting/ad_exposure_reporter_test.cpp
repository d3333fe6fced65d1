/*
 * Puts the shared reporter through begins, ends, clock advances and activation changes, then reads
 * the events it logged from `host_->events` and its numbered log lines from `logged()`. Time comes
 * from the test clock, so each expected `_xt` is exact: 2.5 seconds on screen must read 2500. The
 * fixture activates the application before each test body runs, because exposures are logged only
 * after a first activation. Inside a test the order is begin, advance, then end or cut; a loop
 * clears the collected events before its next case.
 */
#include "measurement/reporting/ad_exposure_reporter.h"

#include <functional>
#include <optional>

#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/reporting/test_support.h"

namespace {

using apmtest::ReportingTest;
using platform::Value;

class AdExposureReporterTest : public ReportingTest {
 protected:
  AdExposureReporterTest() { becomeActive(); }
  std::shared_ptr<APMAdExposureReporter> reporter() {
    return APMAdExposureReporter::sharedInstance();
  }
  // Drains after the begin so that the unit is tracked before the test advances the clock or reads
  // the log.
  void begin(const std::string& id) {
    reporter()->beginAdUnitExposure(id);
    env().drain();
  }
};

TEST_F(AdExposureReporterTest, BeginThenEndReportsTheUnitAndTheTotal) {
  struct Case {
    const char* label;
    double seconds;
    int64_t expected;  // 0: both dropped
  };
  // The middle case sits on the limit: exactly 1.0 second is still reported as 1000, while 0.8
  // seconds drops both events.
  const Case cases[] = {{"two and a half seconds", 2.5, 2500},
                        {"exactly a second", 1.0, 1000},
                        {"under a second", 0.8, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_->events.clear();
    logged().clear();
    begin("banner_top");
    env().clock().advance(c.seconds);
    reporter()->endAdUnitExposure("banner_top");
    if (c.expected) {
      // The unit's event comes before the total. With a single unit both cover the same span, so
      // both carry the same `_xt`.
      ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
      EXPECT_EQ(host_->events[0].origin, "am");
      EXPECT_EQ(host_->events[0].get("_ai"), Value("banner_top"));
      EXPECT_EQ(host_->events[0].integer("_xt"), c.expected);
      EXPECT_EQ(host_->events[1].integer("_xt"), c.expected);
    } else {
      EXPECT_TRUE(host_->events.empty());
      EXPECT_TRUE(logged().has(1009));
      EXPECT_TRUE(logged().has(1006));
    }
    // The unit is no longer tracked either way.
    reporter()->endAdUnitExposure("banner_top");
    EXPECT_TRUE(logged().has(1004));
  }
}

// The begins take the unit's count to 2. The first end brings it to 1 and must log nothing; the
// second brings it to 0 and reports.
TEST_F(AdExposureReporterTest, NestedBeginsNeedAsManyEnds) {
  begin("interstitial");
  begin("interstitial");
  env().clock().advance(2);
  reporter()->endAdUnitExposure("interstitial");
  EXPECT_TRUE(host_->events.empty());
  reporter()->endAdUnitExposure("interstitial");
  EXPECT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
}

// Each slice runs from the first begin of its unit, and the total from the first unit shown.
TEST_F(AdExposureReporterTest, ExposureRunsFromTheFirstBegin) {
  // Creates the reporter 5 seconds before the first begin. A total counted from its creation would
  // read 8000 at the end instead of 3000.
  reporter();
  env().clock().advance(5);
  begin("banner_top");
  env().clock().advance(1);
  begin("banner_top");
  begin("interstitial");
  env().clock().advance(2);
  // The second of these ends reports the banner's slice, but the total waits until the
  // interstitial, the last unit on screen, ends too.
  reporter()->endAdUnitExposure("banner_top");
  reporter()->endAdUnitExposure("banner_top");
  reporter()->endAdUnitExposure("interstitial");
  ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xu", "_xa"}));
  EXPECT_EQ(host_->events[0].get("_ai"), Value("banner_top"));
  EXPECT_EQ(host_->events[0].integer("_xt"), 3000);
  EXPECT_EQ(host_->events[1].get("_ai"), Value("interstitial"));
  EXPECT_EQ(host_->events[1].integer("_xt"), 2000);
  // The units overlap for 2 seconds, and the total counts that time once: 3000, not the sum 3000 +
  // 2000.
  EXPECT_EQ(host_->events[2].integer("_xt"), 3000);
}

TEST_F(AdExposureReporterTest, NothingIsLoggedWhileReportingIsOff) {
  reporter()->setReportingEnabled(false);
  begin("banner_top");
  env().clock().advance(2);
  reporter()->endAdUnitExposure("banner_top");
  EXPECT_TRUE(host_->events.empty());
  EXPECT_TRUE(logged().has(1007));
  EXPECT_TRUE(logged().has(1005));
  // Restores the default, since the switch is held by the shared instance.
  reporter()->setReportingEnabled(true);
}

// The unit stays tracked while the application is away, with no second begin. Activation restarts
// its time: the last slice is 2000, where running on from the resignation would give 10 + 2
// seconds, 12000.
TEST_F(AdExposureReporterTest, TimeAwayFromTheApplicationIsNotCounted) {
  begin("banner_top");
  env().clock().advance(2);
  resignActive();
  ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
  host_->events.clear();
  env().clock().advance(10);
  becomeActive();
  env().clock().advance(2);
  reporter()->endAdUnitExposure("banner_top");
  ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
  EXPECT_EQ(host_->events[0].integer("_xt"), 2000);
  EXPECT_EQ(host_->events[1].integer("_xt"), 2000);
}

TEST_F(AdExposureReporterTest, AScreenChangeOrTheEngagementTimerCutsASlice) {
  struct Case {
    const char* label;
    std::function<void()> cut;
    std::optional<int64_t> screenID;  // of the previous screen, when the cut names one
  };
  const Case cases[] = {
      {"screen change",
       [&] {
         reporter()->handleScreenDidChangeFromScreen(
             APMScreen::initWithName("shop_front", "ShopFront", 90),
             APMScreen::initWithName("cart", "", 91));
       },
       90},
      {"engagement timer",
       [&] {
         // Goes through the notification instead of calling the handler, so the reporter's
         // subscription is tested as well.
         env().notifications().post(kAPMSessionReporterEngagementTimerDidFire);
         env().drain();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_->events.clear();
    begin("banner_top");
    env().clock().advance(3);
    c.cut();
    ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
    EXPECT_EQ(host_->events[0].integer("_xt"), 3000);
    if (c.screenID) {
      // The slice belongs to the screen being left, so it carries 90 and not the 91 of the next
      // screen.
      EXPECT_EQ(host_->events[0].integer("_si"), *c.screenID);
    }
    EXPECT_EQ(host_->events[1].integer("_xt"), 3000);
    host_->events.clear();
    env().clock().advance(2);
    reporter()->endAdUnitExposure("banner_top");
    ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
    // Counted from the cut: 2000, not the 5000 since the begin. This end also stops tracking the
    // unit, so the next case starts afresh.
    EXPECT_EQ(host_->events[0].integer("_xt"), 2000);
  }
}

TEST_F(AdExposureReporterTest, TheHundredAndFirstUnitIsRefused) {
  for (int i = 0; i < 100; ++i) reporter()->beginAdUnitExposure("unit_" + std::to_string(i));
  env().drain();
  EXPECT_FALSE(logged().has(1002));
  begin("unit_extra");
  const auto* line = logged().find(1002);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->contexts.at(0).text(), "unit_extra");
  reporter()->endAdUnitExposure("unit_extra");
  EXPECT_TRUE(logged().has(1004));
}

TEST_F(AdExposureReporterTest, EmptyIDsAreIgnoredAndResigningReportsASlice) {
  reporter()->beginAdUnitExposure("");
  reporter()->endAdUnitExposure("");
  EXPECT_TRUE(logged().has(1000));
  EXPECT_TRUE(logged().has(1003));
  begin("banner_top");
  env().clock().advance(2);
  // No activation follows here, so the later 2000 must run from the slice cut at this point; from
  // the begin it would be 4000.
  resignActive();
  EXPECT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
  host_->events.clear();
  // The application stays active after resigning: the exposure goes on from the slice.
  env().clock().advance(2);
  reporter()->endAdUnitExposure("banner_top");
  ASSERT_EQ(host_->names(), (std::vector<std::string>{"_xu", "_xa"}));
  EXPECT_EQ(host_->events[0].integer("_xt"), 2000);
}

// Two seconds would be long enough to report, so the missing events can come only from the missing
// activation.
TEST_F(AdExposureReporterTest, BeforeTheApplicationFirstBecameActiveNothingIsLogged) {
  // A fresh screen-view reporter has not heard an activation yet.
  APMScreenViewReporter::resetForTesting();
  APMScreenViewReporter::sharedInstance();
  begin("banner_top");
  env().clock().advance(2);
  reporter()->endAdUnitExposure("banner_top");
  EXPECT_TRUE(host_->events.empty());
  EXPECT_TRUE(logged().has(1011));
  EXPECT_TRUE(logged().has(1010));
}

}  // namespace
