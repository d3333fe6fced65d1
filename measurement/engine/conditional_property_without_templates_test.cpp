// Conditional user properties set without event templates, and set again while still waiting
// for their trigger: every transition happens, and only the events that have a template are
// written.
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_test_support.h"

namespace {

class ConditionalPropertyWithoutTemplatesTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  }
  static std::shared_ptr<APMConditionalUserPropertyController> controller() {
    return APMConditionalUserPropertyController::sharedInstance();
  }
  // A property with the given trigger and no event templates at all.
  static APMConditionalUserProperty bare(const std::string& value, const std::string& trigger) {
    APMConditionalUserProperty p;
    p.setOrigin("exr");
    p.setValue(APMValue(value));
    p.setTriggerEventName(trigger);
    p.setTriggerTimeout(60);
    p.setTimeToLive(3600);
    return p;
  }
  void set(const APMConditionalUserProperty& p, const std::string& name) {
    ASSERT_TRUE(controller()->setConditionalUserProperty(p, name).ok());
    env().drain();
  }
  void logOnWorkerQueue(const std::string& name) {
    double now = env().clock().now();
    engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [this, name, now] {
      auto e = APMEvent::initWithOrigin("app", true, name, now, 0, APMParameters{});
      engine()->writeEventOnWorkerQueue(*e);
    });
    env().drain();
  }
  std::vector<std::string> rawEventNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  std::optional<APMConditionalUserProperty> stored(const std::string& name) {
    auto found = onDatabaseQueue(
        [&] { return engine()->database()->conditionalUserPropertyWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
  bool hasUserProperty(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() && found->has_value();
  }
};

TEST_F(ConditionalPropertyWithoutTemplatesTest, TransitionsWithoutTemplatesWriteNoEvents) {
  set(bare("gold", ""), "tier");              // active at once, expires after an hour
  set(bare("iron", "never_logged"), "ring");  // waits and times out after a minute
  set(bare("bronze", "level_up"), "badge");   // waits and is triggered
  EXPECT_TRUE(rawEventNames().empty());
  logOnWorkerQueue("level_up");
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"level_up"});
  ASSERT_TRUE(stored("badge"));
  EXPECT_TRUE(stored("badge")->isActive());
  EXPECT_TRUE(hasUserProperty("badge"));

  env().clock().advance(3601);
  logOnWorkerQueue("checkout_step");
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"level_up", "checkout_step"}));
  EXPECT_FALSE(stored("ring"));
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(hasUserProperty("tier"));
}

// Set again while it still waits for its trigger, a property takes the new value and stays
// waiting: no user property, no event.
TEST_F(ConditionalPropertyWithoutTemplatesTest, ASetOverAWaitingPropertyKeepsItWaiting) {
  set(bare("bronze", "level_up"), "badge");
  set(bare("silver", "level_up"), "badge");
  auto record = stored("badge");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->isActive());
  EXPECT_EQ(*record->value()->stringValue(), "silver");
  EXPECT_FALSE(hasUserProperty("badge"));
  logOnWorkerQueue("level_up");
  EXPECT_TRUE(stored("badge")->isActive());
  EXPECT_TRUE(hasUserProperty("badge"));
}

}  // namespace
