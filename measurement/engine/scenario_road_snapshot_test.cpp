// What the event road makes of served rules and of a campaign link, pinned field by field by the
// reviewed files in snapshots/ (scripts/test --update-snapshots writes them afresh).
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/scenario_test_support.h"
#include "measurement/script/program_builder.h"

namespace {

using apmtest::ScenarioTest;
using platform::Value;

Value params(std::initializer_list<std::pair<const Value, Value>> entries) {
  return Value(entries);
}

// One event configuration entry: blocklisted, custom conversion and sampling rate when given.
std::shared_ptr<APMPBEventConfig> eventConfig(const std::string& name,
                                              std::optional<bool> blocklisted,
                                              std::optional<bool> conversion,
                                              std::optional<int32_t> samplingRate) {
  auto entry = APMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(entry.get(), 0, name);
  if (blocklisted) NANOSetBool(entry.get(), 1, *blocklisted);
  if (conversion) NANOSetBool(entry.get(), 2, *conversion);
  if (samplingRate) NANOSetInt32(entry.get(), 3, *samplingRate);
  return entry;
}

APMEvent templateEvent(const std::string& name, APMParameters parameters = {}) {
  return *APMEvent::initWithOrigin("app", false, name, 0, 0, std::move(parameters));
}

// The configuration is fetched with the first upload; what follows runs under its rules.
class RoadScenarioTest : public ScenarioTest {
 protected:
  void launchUnder(const APMPBMeasurementConfig& config) {
    serveConfiguration(config);
    launch();
    advance(60);
    step("launch");
  }

  // Opens the link, logs an event and lets the next upload go.
  void followCampaignLink() {
    APMAnalytics::handleOpenURL(*platform::URL::parse(
        "razivozev-tests://offers/spring?utm_source=newsletter&utm_medium=email"
        "&utm_campaign=spring_sale&utm_term=boots&gbraid=br41d&gad_source=2&gad_campaignid=4711"
        "&unmapped=dropped#top"));
    settle();
    log("level_start", params({{"level", int64_t{1}}}));
    advance(3600);
    step("the link");
    expectSnapshot();
  }
};

// A campaign link with utm_ and "gad_" parameters: the campaign event, its parameters, and the
// ad campaign information in the persisted state and in the next bundle. The deep-link URL goes
// into that information only while its setting is on.
TEST_F(RoadScenarioTest, ACampaignLink) {
  launchUnder(*apmtest::configurationMessage(kAppID, {}, 3));
  followCampaignLink();
}

TEST_F(RoadScenarioTest, ACampaignLinkWithTheDeepLinkURLOff) {
  launchUnder(
      *apmtest::configurationMessage(kAppID, {{"measurement.deep_link_url_enabled", "0"}}, 3));
  followCampaignLink();
}

// Served rules: a blocklisted event never stored (its error event is), one in three of a
// sampled event kept with its rate (the first of the day exempt), custom conversions past the
// daily cap downgraded, realtime marks past the daily cap taken off when bundled and when
// written; the diagnostics counters of what was dropped.
TEST_F(RoadScenarioTest, BlocklistingSamplingAndCaps) {
  auto config =
      apmtest::configurationMessage(kAppID,
                                    {{"measurement.event_sampling_enabled", "1"},
                                     {"measurement.diagnostics.enabled", "1"},
                                     {"measurement.upload.max_conversions_per_day", "2"},
                                     {"measurement.upload.max_realtime_events_per_day", "1"}},
                                    5);
  NANOSetArray(config.get(), 4,
               std::vector{eventConfig("spam_burst", true, std::nullopt, std::nullopt),
                           eventConfig("bonus_claim", false, true, std::nullopt),
                           eventConfig("tile_tap", std::nullopt, std::nullopt, 3)});
  launchUnder(*config);
  log("spam_burst", params({{"count", int64_t{9}}}));
  for (int64_t i = 1; i <= 3; ++i) log("bonus_claim", params({{"claim", i}}));
  for (int64_t i = 1; i <= 6; ++i) log("tile_tap", params({{"tile", i}}));
  logInternal("exr", "promo_shown", params({{"_r", int64_t{1}}}));
  advance(3600);
  step("the rules");
  // Today's realtime mark is spent: this one is stored as ordinary and waits for the schedule.
  logInternal("exr", "promo_closed", params({{"_r", int64_t{1}}}));
  advance(60);
  step("a realtime mark past the cap");
  expectSnapshot();
}

// Conditional user properties: one triggered at exactly its trigger timeout (stored with the
// time of the trigger, not of its creation) and expiring after its time to live, one whose
// trigger never comes in time; the events each transition logs.
TEST_F(RoadScenarioTest, ConditionalUserPropertiesThatTriggerAndExpire) {
  launchUnder(*apmtest::configurationMessage(kAppID, {}, 2));
  auto controller = APMConditionalUserPropertyController::sharedInstance();
  APMConditionalUserProperty tier;
  tier.setOrigin("exr");
  tier.setValue(APMValue("gold"));
  tier.setTriggerEventName("level_complete");
  tier.setTriggerTimeout(30);
  tier.setTimeToLive(600);
  tier.setTriggeredEvent(templateEvent("tier_on", {{"why", APMValue("level")}}));
  tier.setTimedOutEvent(templateEvent("tier_missed"));
  tier.setExpiredEvent(templateEvent("tier_off"));
  ASSERT_TRUE(controller->setConditionalUserProperty(tier, "tier").ok());
  APMConditionalUserProperty streak;
  streak.setOrigin("exr");
  streak.setValue(APMValue(int64_t{3}));
  streak.setTriggerEventName("bonus_claim");
  streak.setTriggerTimeout(10);
  streak.setTimeToLive(600);
  streak.setTriggeredEvent(templateEvent("streak_on"));
  streak.setTimedOutEvent(templateEvent("streak_missed"));
  ASSERT_TRUE(controller->setConditionalUserProperty(streak, "streak").ok());
  settle();
  step("set");
  advance(30);
  log("level_complete", params({{"level", int64_t{4}}}));
  log("bonus_claim");
  advance(60);
  step("triggered and timed out");
  advance(600);
  log("level_start", params({{"level", int64_t{5}}}));
  advance(3600);
  step("expired");
  expectSnapshot();
}

// An event-editing program served in the configuration: a renamed event with a parameter set,
// one removed and numbers kept in the type of the value they replace, and a companion event
// created beside another.
TEST_F(RoadScenarioTest, AnEventEditingProgram) {
  using namespace script::tree;
  auto when = [](const char* name, const Nodes& statements) {
    return If(Equals(Method(Get("e"), "getEventName"), name),
              Statement(APMPCommandQuote, Nodes(statements)));
  };
  auto edit = Fn("edit", CreateArray("e"),
                 when("level_complete", {Method(Get("e"), "setEventName", "stage_complete"),
                                         Method(Get("e"), "setParamValue", "difficulty", "hard"),
                                         Method(Get("e"), "setParamValue", "hint", Null()),
                                         Method(Get("e"), "setParamValue", "score", 15.9),
                                         Method(Get("e"), "setParamValue", "code", 8)}),
                 Return(0));
  auto create =
      Fn("create", CreateArray("e"),
         when("checkout_step",
              {Var("log"), Assign("log", Call("require", {"internal.eventLogger"})),
               Call("log", {"checkout_companion", Method(Get("e"), "getTimestamp"),
                            CreateObject("step", Method(Get("e"), "getParamValue", "step"))})}));
  auto program =
      script::program::programWith({script::program::Registrar("on_edit", edit),
                                    script::program::Registrar("on_create", create)},
                                   {{"on_edit", {CreateObject("type", "edit", "priority", 5)}},
                                    {"on_create", {CreateObject("type", "create")}}});
  auto config = apmtest::configurationMessage(kAppID, {}, 6);
  NANOSetArray(config.get(), 8, std::vector{program});
  launchUnder(*config);
  log("level_complete",
      params({{"hint", "left"}, {"score", int64_t{12}}, {"code", "7"}, {"level", int64_t{3}}}));
  log("checkout_step", params({{"step", int64_t{2}}}));
  advance(3600);
  step("edited");
  expectSnapshot();
}

}  // namespace
