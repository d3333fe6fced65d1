// The engine on a real database for the tests of conditional user properties: properties with
// and without event templates, set through the controller, events logged through the event road,
// and what the database holds afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_test_support.h"

namespace apmtest {

class ConditionalPropertyEngineTest : public EngineTest {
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
  // A property with the given trigger and no event templates at all.
  static APMConditionalUserProperty bare(const std::string& value, const std::string& trigger,
                                         const std::string& origin = "exr") {
    APMConditionalUserProperty p;
    p.setOrigin(origin);
    p.setValue(APMValue(value));
    p.setTriggerEventName(trigger);
    p.setTriggerTimeout(60);
    p.setTimeToLive(3600);
    return p;
  }
  // The same with templates for the triggered, timed-out and expired events.
  static APMConditionalUserProperty property(const std::string& origin, const std::string& value,
                                             const std::string& trigger = "") {
    APMConditionalUserProperty p = bare(value, trigger, origin);
    p.setTriggeredEvent(event("cup_triggered"));
    p.setTimedOutEvent(event("cup_timed_out"));
    p.setExpiredEvent(event("cup_expired"));
    return p;
  }

  void set(const APMConditionalUserProperty& p, const std::string& name) {
    ASSERT_TRUE(controller()->setConditionalUserProperty(p, name).ok());
    env().drain();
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

}  // namespace apmtest
