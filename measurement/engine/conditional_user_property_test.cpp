// Conditional user properties through the engine on a real database: the controller's set,
// clear and per-event processing with the events they write.
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class ConditionalUserPropertyTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  }

  static std::shared_ptr<APMConditionalUserPropertyController> controller() {
    return APMConditionalUserPropertyController::sharedInstance();
  }

  static APMEvent event(const std::string& name, const std::string& origin = "app") {
    return *APMEvent::initWithOrigin(origin, false, name, 0, 0, APMParameters{});
  }

  static APMConditionalUserProperty property(const std::string& origin, const std::string& value,
                                             const std::string& trigger = "") {
    APMConditionalUserProperty p;
    p.setOrigin(origin);
    p.setValue(APMValue(value));
    p.setTriggerEventName(trigger);
    p.setTriggerTimeout(60);
    p.setTimeToLive(3600);
    p.setTriggeredEvent(event("cup_triggered"));
    p.setTimedOutEvent(event("cup_timed_out"));
    p.setExpiredEvent(event("cup_expired"));
    return p;
  }

  // Logs an event through the event road as the entry would, at the clock's time.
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
  std::optional<APMUserAttribute> userProperty(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
  std::optional<APMConditionalUserProperty> stored(const std::string& name) {
    auto found = onDatabaseQueue(
        [&] { return engine()->database()->conditionalUserPropertyWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
};

TEST_F(ConditionalUserPropertyTest, WithoutTriggerIsActiveAtOnceAndLogsItsEventAfterTheCommit) {
  double created = env().clock().now();
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();

  auto attribute = userProperty("tier");
  ASSERT_TRUE(attribute);
  EXPECT_EQ(*attribute->value().stringValue(), "gold");
  EXPECT_DOUBLE_EQ(attribute->lastSetTimestamp(), created);
  auto record = stored("tier");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->isActive());
  EXPECT_DOUBLE_EQ(record->triggeredTimestamp(), created);
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "cup_triggered");
  EXPECT_EQ(rows[0].rawEvent().origin(), "exr");
}

TEST_F(ConditionalUserPropertyTest, TriggerFiresWithinTheTimeoutAndTimesOutAfterIt) {
  struct Case {
    double after;
    bool active;
    std::vector<std::string> events;
  };
  for (const Case& c : {Case{59, true, {"level_complete", "cup_triggered"}},
                        Case{61, false, {"cup_timed_out", "level_complete"}}}) {
    SCOPED_TRACE(c.after);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    ASSERT_TRUE(controller()
                    ->setConditionalUserProperty(property("exr", "gold", "level_complete"), "tier")
                    .ok());
    env().drain();
    EXPECT_FALSE(userProperty("tier"));
    EXPECT_TRUE(rawEventNames().empty());

    env().clock().advance(c.after);
    logOnWorkerQueue("level_complete");
    EXPECT_EQ(rawEventNames(), c.events);
    EXPECT_EQ(userProperty("tier").has_value(), c.active);
    auto record = stored("tier");
    EXPECT_EQ(record.has_value(), c.active);
    if (record) {
      EXPECT_TRUE(record->isActive());
    }
    // The next case starts from nothing stored.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteConditionalUserPropertyWithName("tier");
                }).ok());
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("tier");
                }).ok());
  }
}

TEST_F(ConditionalUserPropertyTest, PublicNameFallsBackToItsInternalTrigger) {
  ASSERT_TRUE(
      controller()->setConditionalUserProperty(property("exr", "seen", "_ai"), "ad_seen").ok());
  env().drain();
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [] {
    auto triggered = controller()->processEventOnWorkerQueue(event("ad_impression"));
    ASSERT_TRUE(triggered);
    ASSERT_EQ(triggered->size(), 1u);
    EXPECT_EQ((*triggered)[0].name(), "cup_triggered");
  });
  env().drain();
  EXPECT_TRUE(userProperty("ad_seen"));
}

TEST_F(ConditionalUserPropertyTest, ClearingMissingOrInactiveProperties) {
  ASSERT_TRUE(
      controller()->clearConditionalUserPropertyWithClearEvent(event("cup_cleared"), "tier").ok());
  env().drain();
  EXPECT_TRUE(logged().has(11018));
  EXPECT_TRUE(rawEventNames().empty());

  // An ordinary user property of the same name stays: the inactive one never wrote it.
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->updateUserAttribute(
                    APMUserAttribute::initWithOrigin("app", "tier", APMValue("silver"), 1));
              }).ok());
  ASSERT_TRUE(controller()
                  ->setConditionalUserProperty(property("exr", "gold", "level_complete"), "tier")
                  .ok());
  env().drain();
  ASSERT_TRUE(
      controller()->clearConditionalUserPropertyWithClearEvent(event("cup_cleared"), "tier").ok());
  env().drain();
  EXPECT_FALSE(stored("tier"));
  ASSERT_TRUE(userProperty("tier"));
  EXPECT_EQ(*userProperty("tier")->value().stringValue(), "silver");
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "cup_cleared");
  EXPECT_EQ(rows[0].rawEvent().origin(), "exr");
}

TEST_F(ConditionalUserPropertyTest, ClearingAnActivePropertyDeletesItsUserProperty) {
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  ASSERT_TRUE(userProperty("tier"));
  ASSERT_TRUE(controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, "tier").ok());
  env().drain();
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(userProperty("tier"));
}

TEST_F(ConditionalUserPropertyTest, UpdatingAnActivePropertyKeepsTheStoredOrigin) {
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("iam", "platinum"), "tier").ok());
  env().drain();
  EXPECT_TRUE(logged().has(11010));
  auto record = stored("tier");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin(), "exr");
  EXPECT_EQ(*record->value()->stringValue(), "platinum");
  // Only the first set triggered.
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"cup_triggered"});
}

TEST_F(ConditionalUserPropertyTest, ACallerSetActiveFlagDoesNotBypassTheTrigger) {
  auto p = property("exr", "gold", "level_complete");
  p.setActive(true);
  ASSERT_TRUE(controller()->setConditionalUserProperty(p, "tier").ok());
  env().drain();
  EXPECT_FALSE(userProperty("tier"));
  ASSERT_TRUE(stored("tier"));
  EXPECT_FALSE(stored("tier")->isActive());
  EXPECT_TRUE(rawEventNames().empty());
}

TEST_F(ConditionalUserPropertyTest, AFailedRecordWriteRollsBackTheUserPropertyAndWritesNoEvent) {
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->store()->executeSQL(
                    "CREATE TRIGGER refuse BEFORE INSERT ON conditional_properties "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
              }).ok());
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  EXPECT_TRUE(logged().has(11014));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_FALSE(stored("tier"));
  EXPECT_TRUE(rawEventNames().empty());
}

TEST_F(ConditionalUserPropertyTest, AQueryOnTheWorkerQueueAnswersWithoutWaitingOnItself) {
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("iam", "7"), "visits").ok());
  env().drain();
  std::optional<std::vector<APMConditionalUserProperty>> found;
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
    found = controller()->conditionalUserPropertiesWithNamePrefix(Value("ti"), Value());
  });
  env().drain();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name(), "tier");

  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(3), Value()));
  EXPECT_TRUE(logged().has(11003));
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value(true)));
  EXPECT_TRUE(logged().has(11004));
}

TEST_F(ConditionalUserPropertyTest, WithoutAnEngineSetClearAndQueryFailWithAnError) {
  APMMeasurement::resetForTesting();
  env().drain();
  auto set = controller()->setConditionalUserProperty(property("exr", "gold"), "tier");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, 11021);
  EXPECT_FALSE(controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, "tier").ok());
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
  EXPECT_FALSE(controller()->setConditionalUserProperty(std::nullopt, "tier").ok());
  EXPECT_TRUE(logged().has(11002));
}

}  // namespace
