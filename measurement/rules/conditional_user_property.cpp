/*
 * Copies a conditional user property and decides whether one may be used. The check runs through
 * origin, name, value, trigger timeout and time to live, and stops at the first that fails.
 * Callers get only true or false: the validator's failure codes are not asked for, and the two
 * time rules log a code of their own.
 */
#include "measurement/rules/conditional_user_property.h"

#include "measurement/rules/data_type_validator.h"
#include "measurement/base/monitor.h"

namespace {
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 15552000;  // 180 days
// Both comparisons are false for NaN, so it is refused; testing for "outside the range" instead
// would let it in.
bool inRange(double v) { return v >= kMinSeconds && v <= kMaxSeconds; }
}  // namespace

// Goes field by field, so a new field has to be added here too, or copies keep its default.
APMConditionalUserProperty APMConditionalUserProperty::copy() const {
  APMConditionalUserProperty out;
  out.setActive(active_);
  out.setName(name_);
  out.setOrigin(origin_);
  out.setValue(value_);
  out.setTriggerEventName(triggerEventName_);
  out.setTriggerTimeout(triggerTimeout_);
  out.setTimeToLive(timeToLive_);
  out.setTriggeredEvent(triggeredEvent_);
  out.setTimedOutEvent(timedOutEvent_);
  out.setExpiredEvent(expiredEvent_);
  out.setCreationTimestamp(creationTimestamp_);
  out.setTriggeredTimestamp(triggeredTimestamp_);
  return out;
}

bool APMIsValidConditionalUserProperty(const APMConditionalUserProperty& property) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(
          platform::Value(property.origin()), nullptr) ||
      !APMDataTypeValidator::isValidConditionalUserPropertyName(platform::Value(property.name()),
                                                                nullptr)) {
    return false;
  }
  // No value skips the rule, while an empty string is present and fails the minimum length of 1.
  if (property.value() &&
      !APMDataTypeValidator::isValidConditionalUserPropertyValue(&*property.value(), nullptr)) {
    return false;
  }
  if (!inRange(property.triggerTimeout())) {
    APMMonitor::shared()->logWithLevel(
        2, 11000, "Invalid conditional user property trigger timeout", property.triggerTimeout());
    return false;
  }
  if (!inRange(property.timeToLive())) {
    APMMonitor::shared()->logWithLevel(2, 11001, "Invalid conditional user property time to live",
                                       property.timeToLive());
    return false;
  }
  return true;
}
