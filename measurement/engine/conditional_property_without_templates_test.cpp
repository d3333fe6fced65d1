// Conditional user properties set without event templates, and set again while still waiting
// for their trigger: every transition happens, and only the events that have a template are
// written.
#include "measurement/engine/conditional_property_test_support.h"

namespace {

class ConditionalPropertyWithoutTemplatesTest : public apmtest::ConditionalPropertyEngineTest {
 protected:
  bool hasUserProperty(const std::string& name) { return userProperty(name).has_value(); }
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
