// Conditional user properties through the engine on a real database: the controller's set,
// clear and per-event processing with the events they write.
#include "measurement/engine/conditional_property_test_support.h"

namespace {

using platform::Value;

// The tests change properties through the controller, drain the queues, and only then read
// records, user properties and raw events back from the database. An ok result from a set or clear
// means only that the request was accepted: a write that fails later shows in the log and in what
// is stored. Limits are crossed by advancing the test clock, measured against the support header's
// defaults of 60 seconds to trigger and 3600 to live.
class ConditionalUserPropertyTest : public apmtest::ConditionalPropertyEngineTest {};

TEST_F(ConditionalUserPropertyTest, WithoutTriggerIsActiveAtOnceAndLogsItsEventAfterTheCommit) {
  // Taken before the set, with no clock advance in between, so the user property's set time and
  // the record's trigger time must both equal it.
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
  // The template was built with origin "app"; the written event must carry the origin of its
  // property instead.
  EXPECT_EQ(rows[0].rawEvent().origin(), "exr");
}

TEST_F(ConditionalUserPropertyTest, TriggerFiresWithinTheTimeoutAndTimesOutAfterIt) {
  struct Case {
    double after;
    bool active;
    std::vector<std::string> events;
  };
  // The trigger timeout is 60. At 59 seconds the event still triggers, and the triggered event
  // follows the one that caused it. At 61 the property times out before the event is handled, so
  // the timed-out event comes first and nothing is left to trigger.
  for (const Case& c : {Case{59, true, {"level_complete", "cup_triggered"}},
                        Case{61, false, {"cup_timed_out", "level_complete"}}}) {
    SCOPED_TRACE(c.after);
    // The database is shared by both rounds, so the first round's events must go or the emptiness
    // check after the set would fail.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    ASSERT_TRUE(controller()
                    ->setConditionalUserProperty(property("exr", "gold", "level_complete"), "tier")
                    .ok());
    env().drain();
    // A waiting property exists only as a record: its value reaches the user properties when it
    // triggers, not when it is set.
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
      // Its time to live runs from the trigger.
      EXPECT_DOUBLE_EQ(record->triggeredTimestamp(), env().clock().now());
    }
    // Events made from a template carry the time they happen.
    for (const auto& row : rawEvents()) {
      // The templates are built with timestamp 0, so one written without being restamped would
      // fail here.
      EXPECT_DOUBLE_EQ(row.rawEvent().timestamp(), env().clock().now()) << row.rawEvent().name();
    }
    // The next case starts from nothing stored.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  // The record and the user property are deleted separately, as they live in
                  // different tables. After the 61 second round both are already gone, so deleting
                  // nothing must count as success too.
                  return engine()->database()->deleteConditionalUserPropertyWithName("tier");
                }).ok());
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("tier");
                }).ok());
  }
}

// The property waits for "_ai" while the event arrives as "ad_impression", so a match needs the
// event's internal name as well as its public one.
TEST_F(ConditionalUserPropertyTest, PublicNameFallsBackToItsInternalTrigger) {
  ASSERT_TRUE(
      controller()->setConditionalUserProperty(property("exr", "seen", "_ai"), "ad_seen").ok());
  env().drain();
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [] {
    // Calling the processing step directly hands back the events it triggered, so they can be
    // checked without going through the raw events. It has to run on the worker queue, hence the
    // scheduled block.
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
  // Clearing a name with no record is no error for the caller; it is logged, and the clear event
  // is dropped.
  EXPECT_TRUE(logged().has(11018));
  EXPECT_TRUE(rawEventNames().empty());

  // An ordinary user property of the same name stays: the inactive one never wrote it.
  ASSERT_TRUE(onDatabaseQueue([&] {
                // Written straight to the database, so no conditional record stands behind this
                // "silver" value when the waiting "gold" property of the same name is set.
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
  // The waiting record did exist, so this time the clear removes it and writes its event, with the
  // record's origin "exr" in place of the "app" the event was built with.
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
  // The clear event is optional: without one the record and the user property must still be
  // removed.
  ASSERT_TRUE(controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, "tier").ok());
  env().drain();
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(userProperty("tier"));
}

TEST_F(ConditionalUserPropertyTest, UpdatingAnActivePropertyKeepsTheStoredOrigin) {
  const double created = env().clock().now();
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  // Moves the clock off the creation time, so a trigger or creation time stamped anew by the
  // update would differ from the stored one.
  env().clock().advance(30);
  // Differs from the stored property in origin, value, trigger and timeout. Only the value may get
  // through: the record keeps "exr", the empty trigger and the timeout of 60, not 120.
  auto update = property("iam", "platinum", "level_complete");
  update.setTriggerTimeout(120);
  ASSERT_TRUE(controller()->setConditionalUserProperty(update, "tier").ok());
  env().drain();
  EXPECT_TRUE(logged().has(11010));
  auto record = stored("tier");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin(), "exr");
  EXPECT_EQ(*record->value()->stringValue(), "platinum");
  // It stays active as it was triggered, whatever trigger the update names.
  EXPECT_TRUE(record->isActive());
  // Since the time to live counts from the trigger, keeping this time means that repeated updates
  // cannot postpone the expiry.
  EXPECT_DOUBLE_EQ(record->triggeredTimestamp(), created);
  EXPECT_DOUBLE_EQ(record->creationTimestamp(), created);
  EXPECT_EQ(record->triggerEventName(), "");
  EXPECT_DOUBLE_EQ(record->triggerTimeout(), 60);
  // Only the first set triggered.
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"cup_triggered"});
}

// A caller may rewrite the value of an active property; that is no new triggering.
TEST_F(ConditionalUserPropertyTest, AnUpdateMarkedActiveRewritesTheValueWithoutTriggeringAgain) {
  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  auto update = property("exr", "platinum");
  // The flag agrees with the stored record here, which is already active. Where no active record
  // exists, as in the next test, the flag is overridden by the trigger.
  update.setActive(true);
  ASSERT_TRUE(controller()->setConditionalUserProperty(update, "tier").ok());
  env().drain();
  auto written = userProperty("tier");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->value().stringValue(), "platinum");
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"cup_triggered"});
}

TEST_F(ConditionalUserPropertyTest, ACallerSetActiveFlagDoesNotBypassTheTrigger) {
  auto p = property("exr", "gold", "level_complete");
  // Were the caller's flag taken as it is, the value would be written and the event logged without
  // "level_complete" ever happening.
  p.setActive(true);
  ASSERT_TRUE(controller()->setConditionalUserProperty(p, "tier").ok());
  env().drain();
  EXPECT_FALSE(userProperty("tier"));
  ASSERT_TRUE(stored("tier"));
  EXPECT_FALSE(stored("tier")->isActive());
  EXPECT_TRUE(rawEventNames().empty());
}

TEST_F(ConditionalUserPropertyTest, AFailedRecordWriteRollsBackTheUserPropertyAndWritesNoEvent) {
  // Only inserts of conditional records are refused; the user properties table still accepts
  // writes. A missing user property afterwards therefore shows that its write shares the fate of
  // the record's.
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->store()->executeSQL(
                    "CREATE TRIGGER refuse BEFORE INSERT ON conditional_properties "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
              }).ok());
  // The call still succeeds, because the database refuses the record only once the queued work
  // runs.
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
  // A query that handed its work to the worker queue and waited would never finish from here,
  // since this block occupies that queue. The result is captured by reference and read only after
  // the drain.
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
    found = controller()->conditionalUserPropertiesWithNamePrefix(Value("ti"), Value());
  });
  env().drain();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name(), "tier");
  // The first argument is a name prefix and the second an origin; an empty value leaves that
  // filter out. "ti" finds only "tier", and "iam" only "visits".
  found = controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value("iam"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name(), "visits");

  // An empty value means no filter, but a number or a boolean is refused: the answer is no list at
  // all, not an empty one, and each argument has its own log code.
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(3), Value()));
  EXPECT_TRUE(logged().has(11003));
  EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value(true)));
  EXPECT_TRUE(logged().has(11004));
}

TEST_F(ConditionalUserPropertyTest, AnActivePropertyExpiresAfterItsTimeToLive) {
  const double start = env().clock().now();
  auto tier = property("exr", "gold");
  // A distinct name and a parameter of its own show that the whole template is carried into the
  // written event, not just its name.
  tier.setExpiredEvent(*APMEvent::initWithOrigin("app", false, "tier_expired", 0, 0,
                                                 APMParameters{{"reason", APMValue("ttl")}}));
  ASSERT_TRUE(controller()->setConditionalUserProperty(tier, "tier").ok());
  env().drain();
  // Setting "badge" this late brings the two limits close together: "tier" expires at 3600 seconds
  // from the start and "badge" times out at 3610.
  env().clock().advance(3550);
  auto badge = property("iam", "bronze", "level_up");
  badge.setTimedOutEvent(event("badge_timed_out"));
  ASSERT_TRUE(controller()->setConditionalUserProperty(badge, "badge").ok());
  env().drain();

  // Within both limits nothing changes.
  env().clock().advance(49);
  // At 3599 seconds "tier" has one second left, and "badge" has waited 49 of its 60.
  logOnWorkerQueue("level_complete");
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"cup_triggered", "level_complete"}));
  EXPECT_TRUE(userProperty("tier"));
  EXPECT_TRUE(stored("badge"));

  // Past both: the timed-out events go first, then the expired ones, then the event itself.
  env().clock().advance(51);
  logOnWorkerQueue("level_complete");
  EXPECT_EQ(rawEventNames(),
            (std::vector<std::string>{"cup_triggered", "level_complete", "badge_timed_out",
                                      "tier_expired", "level_complete"}));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(stored("badge"));
  const auto rows = rawEvents();
  // Index 3 is "tier_expired" in the order checked above. Its time is 3550 + 49 + 51 = 3650
  // seconds after the start: the moment the expiry was processed, not the 3600 at which it fell
  // due.
  const auto& expired = rows[3].rawEvent();
  EXPECT_EQ(expired.origin(), "exr");
  EXPECT_DOUBLE_EQ(expired.timestamp(), start + 3650);
  ASSERT_TRUE(expired.parameters().count("reason"));
  EXPECT_EQ(*expired.parameters().at("reason").stringValue(), "ttl");
}

TEST_F(ConditionalUserPropertyTest, SettingWithoutAValueRemovesTheProperty) {
  auto cleared = property("exr", "gold");
  // A set without a value acts as a removal. With nothing stored it logs the same code as clearing
  // a missing name; with a record stored it writes the expired event.
  cleared.setValue(std::nullopt);
  // Nothing stored yet: nothing to remove and no event.
  ASSERT_TRUE(controller()->setConditionalUserProperty(cleared, "tier").ok());
  env().drain();
  EXPECT_TRUE(logged().has(11018));
  EXPECT_TRUE(rawEventNames().empty());

  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  ASSERT_TRUE(controller()->setConditionalUserProperty(cleared, "tier").ok());
  env().drain();
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(userProperty("tier"));
  EXPECT_EQ(rawEventNames(), (std::vector<std::string>{"cup_triggered", "cup_expired"}));
}

TEST_F(ConditionalUserPropertyTest, AnEventTriggersByItsOwnNameBeforeItsInternalOne) {
  ASSERT_TRUE(
      controller()->setConditionalUserProperty(property("exr", "seen", "_ai"), "ad_seen").ok());
  auto own = property("exr", "shown", "ad_impression");
  // Named apart from the default "cup_triggered", so the returned list tells which of the two
  // properties fired.
  own.setTriggeredEvent(event("own_triggered"));
  ASSERT_TRUE(controller()->setConditionalUserProperty(own, "ad_shown").ok());
  env().drain();
  std::vector<std::string> triggered;
  engine()->scheduler()->scheduleOnWorkerQueueBlockID("test", [&] {
    auto found = controller()->processEventOnWorkerQueue(event("ad_impression"));
    ASSERT_TRUE(found);
    for (const auto& e : *found) triggered.push_back(e.name());
  });
  env().drain();
  // Both properties could match this event. The internal name is only a fallback, so once the
  // event's own name has triggered something, "ad_seen" goes on waiting.
  EXPECT_EQ(triggered, std::vector<std::string>{"own_triggered"});
  EXPECT_TRUE(userProperty("ad_shown"));
  EXPECT_FALSE(userProperty("ad_seen"));
}

TEST_F(ConditionalUserPropertyTest, InvalidOrDisabledRequestsChangeNothing) {
  auto untimed = property("exr", "gold");
  // A zero trigger timeout is refused even though this property has no trigger to wait for. Unlike
  // a failed write, the refusal comes back in the result of the call.
  untimed.setTriggerTimeout(0);
  auto set = controller()->setConditionalUserProperty(untimed, "tier");
  EXPECT_FALSE(set.ok());
  env().drain();
  EXPECT_FALSE(stored("tier"));
  EXPECT_FALSE(userProperty("tier"));

  ASSERT_TRUE(controller()->setConditionalUserProperty(property("exr", "gold"), "tier").ok());
  env().drain();
  engine()->setEnabled(false);
  env().drain();
  // Drops what was logged so far, so the codes checked below can come only from the calls made
  // while disabled.
  logged().clear();
  struct Case {
    const char* name;
    std::function<void()> call;
    int64_t code;
  };
  const Case cases[] = {
      {"set",
       [] { (void)controller()->setConditionalUserProperty(property("exr", "silver"), "tier"); },
       11007},
      {"clear",
       [] {
         (void)controller()->clearConditionalUserPropertyWithClearEvent(event("cup_cleared"),
                                                                        "tier");
       },
       11015},
      {"query",
       [] {
         EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
       },
       11005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
  }
  // The set would have left "silver" and the clear would have removed the record and written
  // "cup_cleared"; "gold" and the single event rule out both.
  auto record = stored("tier");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->value()->stringValue(), "gold");
  EXPECT_EQ(rawEventNames(), std::vector<std::string>{"cup_triggered"});
}

TEST_F(ConditionalUserPropertyTest, WithoutAnEngineSetClearAndQueryFailWithAnError) {
  // The controller outlives the engine, so its calls must report the missing engine themselves.
  // With no engine there is no database to look into, and the test relies on results and the log
  // alone.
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
