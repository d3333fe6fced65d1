/*
 * Checks what becomes of a reported screen: the "_vs" event it logs, the parameters other events
 * take from it, and what it passes on to the session and ad exposure reporting. A test tracks a
 * screen through the shared reporter, drains the queues, then reads the recording host and the
 * logged codes. Time moves by hand on the test clock, so a step of 2.5 seconds must come back as
 * 2500 in "_et". Tests that measure engagement put a session reporter on the host and activate the
 * application before the first screen, because earlier changes are not relayed.
 */
#include "measurement/reporting/screen_view_reporter.h"

#include "measurement/reporting/ad_exposure_reporter.h"
#include "measurement/reporting/test_support.h"

namespace {

using apmtest::ReportingTest;
using platform::Value;

class ScreenViewReporterTest : public ReportingTest {
 protected:
  std::shared_ptr<APMScreenViewReporter> reporter() {
    return APMScreenViewReporter::sharedInstance();
  }
  // Drains before returning, so a test can read the "_vs" event, or see that there is none, on its
  // next line.
  void track(Value parameters) {
    reporter()->trackScreenWithParameters(parameters, env().clock().now());
    env().drain();
  }
};

// An empty map is accepted, since neither key is given and there is nothing to refuse. The missing
// class is still noted as 31014.
TEST_F(ScreenViewReporterTest, AScreenViewWithoutNameOrClassStillLogs) {
  track(Value::map());
  const auto* view = host_->last("_vs");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->origin, "app");
  ASSERT_TRUE(view->timestamp);
  // The clock has not been advanced since the call, so its present time is still the one the view
  // was tracked with.
  EXPECT_DOUBLE_EQ(*view->timestamp, env().clock().now());
  EXPECT_TRUE(view->has("_si"));
  EXPECT_EQ(view->integer("_mst"), 1);
  EXPECT_FALSE(view->has("_sn"));
  EXPECT_FALSE(view->has("_sc"));
  EXPECT_TRUE(logged().has(31014));
  // The single entry is "_si": an absent name or class is left out, not stored as empty text.
  EXPECT_EQ(reporter()->screenParameters().mapIf()->size(), 1u);
}

// What other events take from the screen in front, and what the screen answers when asked.
TEST_F(ScreenViewReporterTest, TheCurrentScreenGivesItsParametersAndItsNameAndClass) {
  track(Value{{Value("screen_name"), Value("level_select")},
              {Value("screen_class"), Value("LevelSelect")}});
  const auto* view = host_->last("_vs");
  ASSERT_TRUE(view);
  // "_si" is read back from the logged view because the reporter chooses its number, not the test.
  // View and screen must agree on it.
  EXPECT_EQ(reporter()->screenParameters(), (Value{{Value("_si"), view->get("_si")},
                                                   {Value("_sc"), Value("LevelSelect")},
                                                   {Value("_sn"), Value("level_select")}}));
  std::string name;
  std::string screenClass;
  reporter()->getScreenName(&name, &screenClass);
  EXPECT_EQ(name, "level_select");
  EXPECT_EQ(screenClass, "LevelSelect");
}

TEST_F(ScreenViewReporterTest, ParametersOfAScreenKeepOnlyWhatIsValid) {
  const std::string tooLong(600, 'x');
  auto screen = [](std::string name, std::string screenClass, bool swiftUI) {
    // The 7 comes back as "_si" when the screen is the current one and as "_pi" when it is the
    // previous one.
    APMScreen s = APMScreen::initWithName(name, screenClass, 7);
    s.isSwiftUI = swiftUI;
    return s;
  };
  const Value si{Value("_si")}, sc{Value("_sc")}, sn{Value("_sn")}, sw{Value("_swui")};
  const Value seven(int64_t{7});
  struct Case {
    const char* label;
    APMScreen screen;
    Value current;
    Value previous;
    int64_t code;  // 0: none
  };
  // The last row is where the two functions differ. A class too long also takes the valid name
  // "cart" and the SwiftUI mark out of the current parameters, leaving just "_si", while the
  // previous parameters lose the class and keep the name. A name too long costs the name alone in
  // both.
  const std::vector<Case> cases = {
      {"everything valid, SwiftUI", screen("cart", "CartView", true),
       Value{{si, seven}, {sc, Value("CartView")}, {sn, Value("cart")}, {sw, Value(int64_t{1})}},
       Value{
           {Value("_pi"), seven}, {Value("_pc"), Value("CartView")}, {Value("_pn"), Value("cart")}},
       0},
      {"no class", screen("cart", "", false), Value{{si, seven}, {sn, Value("cart")}},
       Value{{Value("_pi"), seven}, {Value("_pn"), Value("cart")}}, 31014},
      {"a name too long", screen(tooLong, "CartView", false),
       Value{{si, seven}, {sc, Value("CartView")}},
       Value{{Value("_pi"), seven}, {Value("_pc"), Value("CartView")}}, 0},
      {"a class too long", screen("cart", tooLong, true), Value{{si, seven}},
       Value{{Value("_pi"), seven}, {Value("_pn"), Value("cart")}}, 31015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each row, so that a code logged by an earlier row cannot satisfy this one.
    logged().clear();
    EXPECT_EQ(APMScreenParameters(c.screen), c.current);
    EXPECT_EQ(APMPreviousScreenParameters(c.screen), c.previous);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// A screen change cuts the running ad exposures at the change, under the screen left.
TEST_F(ScreenViewReporterTest, AScreenChangeCutsTheRunningAdExposures) {
  // Must come before the first screen, or the change below would not reach the ad exposures and
  // nothing would be cut.
  becomeActive();
  track(Value{{Value("screen_name"), Value("level_select")}});
  // Read now, because after the next track the last "_vs" belongs to the new screen.
  const int64_t left = host_->last("_vs")->integer("_si");
  APMAdExposureReporter::sharedInstance()->beginAdUnitExposure("banner-1");
  env().drain();
  // Three seconds on the clock are the 3000 expected in "_xt" below.
  env().clock().advance(3);
  track(Value{{Value("screen_name"), Value("level_play")}});
  for (const char* name : {"_xu", "_xa"}) {
    SCOPED_TRACE(name);
    const auto* exposure = host_->last(name);
    ASSERT_TRUE(exposure);
    EXPECT_EQ(exposure->integer("_xt"), 3000);
    EXPECT_EQ(exposure->integer("_si"), left);
    EXPECT_EQ(exposure->get("_sn"), Value("level_select"));
  }
}

// Nothing was cut from the engagement of a screen left at once, so the view carries no "_et".
TEST_F(ScreenViewReporterTest, AViewRightAfterAnotherCarriesNoEngagement) {
  // With this setting the view is the place for the engagement. Without it "_et" would be missing
  // in any case and the test would prove nothing.
  setSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Value("1")}});
  host_->session = APMSessionReporter::initWithPersistedConfig(persisted_);
  becomeActive();
  track(Value{{Value("screen_name"), Value("level_select")}});
  // The clock is not advanced between the two calls, so the first screen was in front for zero
  // seconds.
  track(Value{{Value("screen_name"), Value("level_play")}});
  ASSERT_TRUE(host_->last("_vs"));
  // The previous screen was known, so the missing "_et" comes from the zero time and not from a
  // missing predecessor.
  EXPECT_TRUE(host_->last("_vs")->has("_pi"));
  EXPECT_FALSE(host_->last("_vs")->has("_et"));
}

// Before the application first becomes active, screen changes reach neither the sessions nor the
// ad exposures, though the views are logged.
TEST_F(ScreenViewReporterTest, ScreenChangesBeforeActivationAreNotRelayed) {
  host_->session = APMSessionReporter::initWithPersistedConfig(persisted_);
  // Switched on so that the session's silence can be put down to the missing activation.
  host_->session->setReportingEnabled(true);
  track(Value{{Value("screen_name"), Value("level_select")}});
  env().clock().advance(2);
  track(Value{{Value("screen_name"), Value("level_play")}});
  // The whole list is compared: two seconds passed on "level_select", yet no "_e" or other event
  // may stand beside the views.
  EXPECT_EQ(host_->names(), (std::vector<std::string>{"_vs", "_vs"}));
  EXPECT_FALSE(logged().has(33006));
}

TEST_F(ScreenViewReporterTest, TheSecondViewCarriesThePreviousScreenAndTheCutEngagement) {
  setSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Value("1")}});
  auto session = APMSessionReporter::initWithPersistedConfig(persisted_);
  host_->session = session;
  becomeActive();
  track(Value{{Value("screen_name"), Value("level_select")},
              {Value("screen_class"), Value("LevelSelect")},
              {Value("difficulty"), Value("hard")}});
  // A copy, so that the first view's values remain at hand once the second one is logged.
  const auto first = *host_->last("_vs");
  // The application's own parameter passes through under its own key, while "screen_name" is taken
  // out and does not appear under that key.
  EXPECT_EQ(first.get("difficulty"), Value("hard"));
  EXPECT_FALSE(first.has("screen_name"));
  env().clock().advance(2.5);
  track(Value{{Value("screen_name"), Value("level_play")}});
  const auto* second = host_->last("_vs");
  ASSERT_TRUE(second);
  // Instances are numbered in sequence, and the old number moves to "_pi" when the next screen
  // takes over.
  EXPECT_EQ(second->integer("_si"), first.integer("_si") + 1);
  EXPECT_EQ(second->integer("_pi"), first.integer("_si"));
  EXPECT_EQ(second->get("_pn"), Value("level_select"));
  // The second screen was given no class, so this value can come only from the screen left.
  EXPECT_EQ(second->get("_pc"), Value("LevelSelect"));
  EXPECT_EQ(second->integer("_et"), 2500);
}

TEST_F(ScreenViewReporterTest, InvalidNamesAreRefusedAndAnInvalidClassLeavesOnlyTheInstance) {
  const std::string tooLong(600, 'x');
  track(Value{{Value("screen_name"), Value(tooLong)}});
  EXPECT_TRUE(logged().has(31027));
  track(Value{{Value("screen_class"), Value(int64_t{5})}});
  EXPECT_TRUE(logged().has(31028));
  // One check covers both calls above: neither the overlong name nor the numeric class led to a
  // view.
  EXPECT_EQ(host_->last("_vs"), nullptr);

  // Building the screen directly goes round the checks made on tracking, which is how an invalid
  // class gets as far as the parameter functions.
  APMScreen screen = APMScreen::initWithName("checkout", tooLong, 12);
  Value parameters = APMScreenParameters(screen);
  EXPECT_EQ(parameters, (Value{{Value("_si"), Value(int64_t{12})}}));
  EXPECT_TRUE(logged().has(31015));
  Value previous = APMPreviousScreenParameters(screen);
  EXPECT_EQ(previous,
            (Value{{Value("_pi"), Value(int64_t{12})}, {Value("_pn"), Value("checkout")}}));
}

// A name or class that is given is checked, also when it is null: only an absent one is
// left out.
TEST_F(ScreenViewReporterTest, AGivenNullNameOrClassIsRefusedNotTakenAsAbsent) {
  struct Case {
    const char* label;
    Value parameters;
    int64_t code;  // 0: accepted
  };
  // With both values null the code is the name's, 31027. A bad class refuses the whole report even
  // beside a valid name, instead of being dropped from the view.
  const std::vector<Case> cases = {
      {"null name", Value{{Value("screen_name"), Value()}}, 31027},
      {"null class", Value{{Value("screen_class"), Value()}}, 31028},
      {"null name and class",
       Value{{Value("screen_name"), Value()}, {Value("screen_class"), Value()}}, 31027},
      {"null class beside a valid name",
       Value{{Value("screen_name"), Value("level_select")}, {Value("screen_class"), Value()}},
       31028},
      {"empty name", Value{{Value("screen_name"), Value("")}}, 31027},
      {"a number for a class",
       Value{{Value("screen_name"), Value("level_select")},
             {Value("screen_class"), Value(int64_t{7})}},
       31028},
      {"neither given", Value{{Value("difficulty"), Value("hard")}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    host_->events.clear();
    logged().clear();
    // Taken before the call, so a refused row can show that the screen in front was left alone.
    const Value before = reporter()->screenParameters();
    track(c.parameters);
    if (c.code == 0) {
      EXPECT_TRUE(host_->last("_vs"));
      // Even with no name or class the accepted report makes a new screen, so the parameters must
      // differ from those before.
      EXPECT_NE(reporter()->screenParameters(), before);
    } else {
      EXPECT_TRUE(logged().has(c.code));
      EXPECT_EQ(host_->last("_vs"), nullptr);
      EXPECT_EQ(reporter()->screenParameters(), before);
    }
  }
}

TEST_F(ScreenViewReporterTest, SetScreenNameNeverChangesTheScreen) {
  reporter()->setScreenName("checkout", "CheckoutView");
  EXPECT_TRUE(logged().has(31000));
  // Starts as "unset" to show that getScreenName writes an empty text when there is no screen,
  // rather than leaving the variable untouched.
  std::string name = "unset";
  // A null pointer is passed for the output that is not wanted.
  reporter()->getScreenName(&name, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_EQ(reporter()->screenParameters(), Value::map());
}

// Screen reporting of its own is off: only the views the application reports are logged, and a
// window losing key status is no event.
TEST_F(ScreenViewReporterTest, AWindowLosingKeyStatusChangesNothing) {
  EXPECT_FALSE(APMIsScreenReportingEnabled());
  becomeActive();
  track(Value{{Value("screen_name"), Value("level_select")}});
  const Value before = reporter()->screenParameters();
  // Removes what the activation and the view logged, so whatever is found later must come from the
  // notification.
  host_->events.clear();
  env().clock().advance(4);
  env().notifications().post(APMApplicationWindowDidResignKeyNotification());
  env().drain();
  EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
  EXPECT_TRUE(reporter()->isAppActive());
  EXPECT_EQ(reporter()->screenParameters(), before);
}

// Until the engine installs its host, what the reporters log and set goes nowhere and is not
// kept for a host installed later.
TEST_F(ScreenViewReporterTest, BeforeAHostIsInstalledNothingIsLoggedOrKept) {
  APMSetReportingHost(nullptr);
  // The current host can still be called with none installed. It answers with no session reporter,
  // so the session below is driven by hand.
  EXPECT_EQ(APMCurrentReportingHost()->sessionReporter(), nullptr);
  auto session = APMSessionReporter::initWithPersistedConfig(persisted_);
  session->setReportingEnabled(true);
  becomeActive();
  session->handleAppDidBecomeActive();                          // "_s" and the session properties
  track(Value{{Value("screen_name"), Value("level_select")}});  // "_vs" with its time
  APMSetReportingHost(host_);
  EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
  EXPECT_TRUE(host_->properties.empty());
  // Shows that logging works again once a host is there, so the empty lists above are not due to a
  // reporter that stopped.
  track(Value{{Value("screen_name"), Value("level_play")}});
  ASSERT_TRUE(host_->last("_vs"));
  EXPECT_EQ(host_->last("_vs")->get("_sn"), Value("level_play"));
}

TEST_F(ScreenViewReporterTest, ActivationAndResignationAreRelayedAndTheApplicationStaysActive) {
  setSettings({{"measurement.collection.efficient_engagement_reporting_enabled", Value("1")}});
  auto session = APMSessionReporter::initWithPersistedConfig(persisted_);
  session->setReportingEnabled(true);
  host_->session = session;
  EXPECT_FALSE(reporter()->isAppActive());
  becomeActive();
  EXPECT_TRUE(reporter()->isAppActive());
  ASSERT_TRUE(host_->last("_s"));
  env().clock().advance(3);
  resignActive();
  ASSERT_TRUE(host_->last("_e"));
  // Three seconds between activation and resignation give 3000.
  EXPECT_EQ(host_->last("_e")->integer("_et"), 3000);
  EXPECT_TRUE(reporter()->isAppActive());
  // Screen views in the background still report engagement slices.
  track(Value{{Value("screen_name"), Value("level_select")}});
  // Two seconds between the two background views give 2000; the three seconds already reported in
  // "_e" are not counted again.
  env().clock().advance(2);
  track(Value{{Value("screen_name"), Value("level_play")}});
  ASSERT_TRUE(host_->last("_vs"));
  EXPECT_EQ(host_->last("_vs")->integer("_et"), 2000);
}

// Where the engagement of the screen left goes: with efficient reporting the next view carries it
// as "_et"; without, the session reports it in an "_e" of the screen left, and the view carries
// none.
TEST_F(ScreenViewReporterTest, TheEngagementOfTheScreenLeftGoesWhereTheSettingSays) {
  struct Case {
    const char* efficient;
    bool inTheView;
  };
  for (const auto& c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.efficient);
    setSettings(
        {{"measurement.collection.efficient_engagement_reporting_enabled", Value(c.efficient)}});
    // A new session for each row, made after the setting is in place.
    auto session = APMSessionReporter::initWithPersistedConfig(persisted_);
    session->setReportingEnabled(true);
    host_->session = session;
    becomeActive();
    track(Value{{Value("screen_name"), Value("level_select")}});
    // Drops the events of the activation and the first view, so that an "_e" found below belongs
    // to the screen change.
    host_->events.clear();
    env().clock().advance(2.5);
    track(Value{{Value("screen_name"), Value("level_play")}});
    const auto* view = host_->last("_vs");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->get("_pn"), Value("level_select"));
    const auto* engagement = host_->last("_e");
    if (c.inTheView) {
      EXPECT_EQ(view->integer("_et"), 2500);
    } else {
      EXPECT_FALSE(view->has("_et"));
      ASSERT_TRUE(engagement);
      EXPECT_EQ(engagement->integer("_et"), 2500);
      // The "_e" names "level_select", although "level_play" is already the new screen when the
      // event is read.
      EXPECT_EQ(engagement->get("_sn"), Value("level_select"));
      EXPECT_FALSE(engagement->has("_fr"));
    }
    // Takes this row's session off the host before the next row changes the setting.
    host_->session.reset();
  }
}

}  // namespace
