// What the engine sends and stores in whole scenarios, pinned field by field by the reviewed
// files in snapshots/ (scripts/test --update-snapshots writes them afresh).
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/scenario_test_support.h"

namespace {

using apmtest::ScenarioTest;
using platform::Value;
using testkit::ScriptedReply;

Value params(std::initializer_list<std::pair<const Value, Value>> entries) {
  return Value(entries);
}

// A first launch on an empty home, with a configuration of version 0: the first-open events, the
// configuration and deferred deep-link requests, default parameters set before the application's
// first own event (the automatic events already stored get them too), the first upload, and what
// is kept afterwards.
TEST_F(ScenarioTest, AFirstLaunch) {
  serveConfiguration(*apmtest::configurationMessage(kAppID, {}, 0));
  launch();
  step("launch");
  advance(2);
  APMAnalytics::setDefaultEventParameters(params({{"store", "spring_sale"}}));
  advance(2);
  log("level_start", params({{"level", int64_t{1}}, {"mode", "solo"}, {"score", 12.5}}));
  advance(60);
  step("the first upload");
  advance(3600);
  step("an hour on");
  expectSnapshot();
}

// A second launch a day later, opened by a campaign link: no first open, a new session, the
// campaign event and its campaign information in the bundle.
TEST_F(ScenarioTest, ALaterLaunch) {
  launch();
  advance(60);
  step("first launch");
  relaunch(false);
  env().scheduler().advance(86400);
  launch();
  APMAnalytics::handleOpenURL(*platform::URL::parse(
      "razivozev-tests://offer?utm_source=newsletter&utm_medium=email&utm_campaign=spring"
      "&gad_source=1&gad_campaignid=4711"));
  settle();
  log("level_start", params({{"level", int64_t{2}}}));
  advance(60);
  step("a day later");
  expectSnapshot();
}

// Debug mode switched on while the stored data is not realtime: an upload refused then is retried
// after the initial delay and the retry time, not an hour after the last success; an event
// logged in debug mode is marked debug and realtime and goes within the debug interval.
TEST_F(ScenarioTest, DebugMode) {
  launch();
  advance(60);
  step("launch");
  log("level_start");
  advance(60);
  monitor().setDebugModeEnabled(true);
  services.enqueue("POST", "/a", ScriptedReply::text(500, ""));
  upload();
  step("debug mode on, upload refused");
  advance(1860);
  step("retry");
  log("level_complete", params({{"level", int64_t{1}}}));
  advance(5);
  step("an event in debug mode");
  monitor().setDebugModeEnabled(false);
  expectSnapshot();
}

// Every consent denied, then granted again, with consent defaults served: what each bundle
// carries, the "_dcu" event of the change and the "_npa" property.
TEST_F(ScenarioTest, ConsentDeniedThenGranted) {
  auto config = apmtest::adPersonalizationDefaultConfiguration(kAppID, 1, 3);
  serveConfiguration(*config);
  launch();
  advance(60);
  step("launch");
  consent(params({{"analytics_storage", "denied"},
                  {"ad_storage", "denied"},
                  {"ad_user_data", "denied"},
                  {"ad_personalization", "denied"}}));
  log("level_start");
  advance(3600);
  step("denied");
  consent(params({{"analytics_storage", "granted"},
                  {"ad_storage", "granted"},
                  {"ad_user_data", "granted"},
                  {"ad_personalization", "granted"}}));
  log("level_complete");
  advance(3600);
  step("granted");
  expectSnapshot();
}

// A collection opt-out that is persisted holds at the next start: nothing is logged or sent.
TEST_F(ScenarioTest, ACollectionOptOutAndTheNextStart) {
  launch();
  advance(60);
  step("launch");
  APMAnalytics::setAnalyticsEnabled(false, /*persistSetting=*/true);
  settle();
  log("level_start");
  advance(3600);
  step("opted out");
  relaunch();
  log("level_complete");
  advance(3600);
  step("next start");
  expectSnapshot();
}

// A data reset: a new identifier, first open again with the old identifiers' trace, and "_npa"
// set again from the application's setting.
TEST_F(ScenarioTest, ADataReset) {
  setInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Value(false));
  launch();
  log("level_start");
  advance(60);
  step("launch");
  advance(600);
  APMAnalytics::resetAnalyticsData();
  settle();
  log("level_complete");
  advance(3600);
  step("reset");
  expectSnapshot();
}

// An upload refused by the server: its bundle stays stored and goes again, with its retry count,
// in the next upload; the success afterwards clears the failure.
TEST_F(ScenarioTest, AnUploadThatFailsAndRetries) {
  launch();
  advance(60);
  step("launch");
  services.enqueue("POST", "/a", ScriptedReply::text(500, ""));
  advance(3600);
  log("level_start");
  advance(60);
  step("failed upload");
  advance(1800);
  step("retry");
  expectSnapshot();
}

}  // namespace
