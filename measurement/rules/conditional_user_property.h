// A user property set later: it becomes active when its trigger event is logged within the
// timeout, then lives for its time to live.
#pragma once

#include <optional>
#include <string>

#include "measurement/rules/value.h"

class APMConditionalUserProperty {
 public:
  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& origin() const { return origin_; }
  void setOrigin(std::string origin) { origin_ = std::move(origin); }
  // Nothing on a clear request.
  const std::optional<APMValue>& value() const { return value_; }
  void setValue(std::optional<APMValue> value) { value_ = std::move(value); }
  // Empty means active at once.
  const std::string& triggerEventName() const { return triggerEventName_; }
  void setTriggerEventName(std::string name) { triggerEventName_ = std::move(name); }
  double triggerTimeout() const { return triggerTimeout_; }
  void setTriggerTimeout(double seconds) { triggerTimeout_ = seconds; }
  double timeToLive() const { return timeToLive_; }
  void setTimeToLive(double seconds) { timeToLive_ = seconds; }
  const std::optional<APMEvent>& triggeredEvent() const { return triggeredEvent_; }
  void setTriggeredEvent(std::optional<APMEvent> event) { triggeredEvent_ = std::move(event); }
  const std::optional<APMEvent>& timedOutEvent() const { return timedOutEvent_; }
  void setTimedOutEvent(const std::optional<APMEvent>& event) { timedOutEvent_ = copied(event); }
  const std::optional<APMEvent>& expiredEvent() const { return expiredEvent_; }
  void setExpiredEvent(const std::optional<APMEvent>& event) { expiredEvent_ = copied(event); }
  double creationTimestamp() const { return creationTimestamp_; }
  void setCreationTimestamp(double seconds) { creationTimestamp_ = seconds; }
  double triggeredTimestamp() const { return triggeredTimestamp_; }
  void setTriggeredTimestamp(double seconds) { triggeredTimestamp_ = seconds; }

  // Every field through its setter, so the two copied events are copied again.
  APMConditionalUserProperty copy() const;

 private:
  // An event's copy has counters of its own.
  static std::optional<APMEvent> copied(const std::optional<APMEvent>& event) {
    return event ? event->copy() : std::nullopt;
  }

  bool active_ = false;
  std::string name_;
  std::string origin_;
  std::optional<APMValue> value_;
  std::string triggerEventName_;
  double triggerTimeout_ = 0;
  double timeToLive_ = 0;
  std::optional<APMEvent> triggeredEvent_;
  std::optional<APMEvent> timedOutEvent_;
  std::optional<APMEvent> expiredEvent_;
  double creationTimestamp_ = 0;
  double triggeredTimestamp_ = 0;
};

// Origin, name and value by the validator's rules, then timeout and time to live within
// 0.001...15552000 seconds (180 days); NaN fails.
bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property);
