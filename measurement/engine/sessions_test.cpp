#include <algorithm>
#include <cmath>
#include <set>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "platform/appkit/application.h"
#include "utilities/app_delegate_swizzler.h"

namespace {

using apmtest::EngineTest;
using platform::Value;

class SessionsTest : public EngineTest {
 protected:
  SessionsTest() { freshInstall_ = true; }
  void becomeActive() {
    env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env().drain();
  }
  void resignActive() {
    env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
    env().drain();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : rawEvents()) out.push_back(row.rawEvent().name());
    return out;
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
  void onWorker(std::function<void(APMMeasurement&)> block) {
    auto e = engine();
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e, block] { block(*e); });
    env().drain();
  }
};

TEST_F(SessionsTest, TheFirstStartLogsFirstOpenWithItsSessionInOrder) {
  const double hour = std::floor(env().clock().now() / 3600) * 3600;
  env().clock().setNow(hour);
  becomeActive();
  start();
  EXPECT_EQ(names(), (std::vector<std::string>{"_f", "_s", "_e"}));
  const auto rows = rawEvents();
  const auto& first = rows.at(0).rawEvent();
  EXPECT_DOUBLE_EQ(first.timestamp(), hour);
  EXPECT_EQ(first.parameters().at("_pfo").int64Value(), 0);
  EXPECT_EQ(first.parameters().at("_uwa").int64Value(), 0);
  EXPECT_EQ(first.parameters().at("_elt").int64Value(), static_cast<int64_t>(hour * 1000));
  EXPECT_FALSE(first.parameters().count("_pft"));
  EXPECT_EQ(rawEvents().at(2).rawEvent().parameters().at("_et").int64Value(), 1);

  // A time on the hour moves to the next one.
  auto fot = property("_fot");
  ASSERT_TRUE(fot);
  EXPECT_EQ(fot->value().int64Value(), static_cast<int64_t>(hour * 1000) + 3600000);
  EXPECT_EQ(property("_fi")->value().int64Value(), 1);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  EXPECT_EQ(property("_sid")->value().int64Value(), static_cast<int64_t>(hour));
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(persisted->firstOpenTimestampMilliseconds(), static_cast<int64_t>(hour * 1000));
  EXPECT_TRUE(persisted->loadTimestampValue().isNull());
  // The first version seen is stored without an update event.
  EXPECT_EQ(persisted->appVersion(), std::optional<std::string>("2.4.1"));

  // A second report finds "_fot" and logs nothing more.
  onWorker([](APMMeasurement& e) { e.reportFirstOpenOnWorkerQueue(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_EQ(persisted->previousFirstOpenCount().asInt(), 1);
}

TEST_F(SessionsTest, AChangedVersionLogsTheUpdateWithTheOldOne) {
  markFirstOpenDone();
  start();
  ASSERT_TRUE(names().empty());
  APMPersistedConfig::sharedInstance()->setAppVersion(std::string("2.3.0"));
  onWorker([](APMMeasurement& e) { e.reportAppUpdateOnWorkerQueue(); });
  ASSERT_EQ(names(), std::vector<std::string>{"_au"});
  EXPECT_EQ(*rawEvents()[0].rawEvent().parameters().at("_pv").stringValue(), "2.3.0");
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appVersion(),
            std::optional<std::string>("2.4.1"));
  onWorker([](APMMeasurement& e) { e.reportAppUpdateOnWorkerQueue(); });
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(SessionsTest, AfterResigningAnEventHalfAnHourLaterStaysInTheSameSession) {
  markFirstOpenDone();
  becomeActive();
  start();
  ASSERT_EQ(names(), std::vector<std::string>{"_s"});
  const int64_t session = property("_sid")->value().int64Value();
  // Another window came to the front; the user goes on working beside it.
  resignActive();
  env().clock().advance(31 * 60);
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  auto events = names();
  EXPECT_EQ(std::count(events.begin(), events.end(), "_s"), 1);
  ASSERT_TRUE(property("_sid"));
  EXPECT_EQ(property("_sid")->value().int64Value(), session);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  int64_t answered = -1;
  APMAnalytics::sessionIDWithCompletion(
      [&](int64_t id, std::optional<platform::Error>) { answered = id; });
  env().drain();
  EXPECT_EQ(answered, session);
}

TEST_F(SessionsTest, InTheBackgroundAnEventPastTheTimeoutStartsANewSessionWhenAsked) {
  markFirstOpenDone();
  // Never activated: every event is a background one.
  start();
  ASSERT_TRUE(names().empty());
  const Value extend{{Value("extend_session"), Value(int64_t{1})}};
  APMAnalytics::logEventWithName("level_complete", extend);
  env().drain();
  const auto first = names();
  ASSERT_EQ(std::count(first.begin(), first.end(), "_s"), 1);
  EXPECT_EQ(property("_sno")->value().int64Value(), 1);
  env().clock().advance(1801);

  std::optional<platform::Error> error;
  int64_t answered = -1;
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
  EXPECT_EQ(property("_sno")->value().int64Value(), 2);
  EXPECT_EQ(property("_sid")->value().int64Value(), static_cast<int64_t>(env().clock().now()));
}

TEST_F(SessionsTest, BackgroundEventsAfterTheSessionExpiredRemoveItsPropertiesOnce) {
  markFirstOpenDone();
  start();
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  ASSERT_TRUE(property("_sid") && property("_sno"));
  env().clock().advance(1801);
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

TEST_F(SessionsTest, ASessionStartFillsItsSessionIntoTheEventsBeforeItThatHaveNone) {
  // Started in the background: the first session comes with the first event that asks for one.
  start();
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  const int64_t first = property("_sid")->value().int64Value();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  env().clock().advance(1801);
  APMPersistedConfig::sharedInstance()->setRozororuFeatureRollouts("rollout_a");
  // Logged in the background after the session ended: it waits for the next session.
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  env().clock().advance(5);
  becomeActive();
  const int64_t second = property("_sid")->value().int64Value();
  ASSERT_NE(first, second);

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
  ASSERT_GE(rows.size(), expected.size());
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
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
  auto rollout = std::find_if(rows.begin(), rows.end(),
                              [](const auto& row) { return row.rawEvent().name() == "_ssr"; });
  EXPECT_EQ(*rollout->rawEvent().parameters().at("_ffr").stringValue(), "rollout_a");
  EXPECT_EQ(rollout->rawEvent().origin(), "auto");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "_ssr"), 1);
}

TEST_F(SessionsTest, TheAppConfigurationIsCountedOnlyWhenAsked) {
  markFirstOpenDone();
  start();
  const std::set<std::string> setup = {"auto_screen", "appdelegate_proxy", "aaa_version",
                                       "asi_version", "att_version",       "objc_flag"};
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
  counted();
  const std::string proxy =
      DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() ? "enabled" : "disabled";
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.diagnostics.enabled", Value("1")},
         {"measurement.app_config_diagnostics.enabled", Value(asked ? "1" : "0")}});
    onWorker([](APMMeasurement& e) { e.checkAppConfigDiagnosticsOnWorkerQueue(); });
    if (asked) {
      EXPECT_EQ(counted(),
                (std::vector<std::string>{"appdelegate_proxy:" + proxy, "auto_screen:disabled",
                                          "objc_flag:disabled"}));
    } else {
      EXPECT_TRUE(counted().empty());
    }
  }
}

}  // namespace
