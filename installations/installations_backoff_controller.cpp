/*
 * Limits requests by time, using one remembered event. Registering an event replaces that record,
 * raises the count when the type repeats, and fixes the wait as the new record is built. The check
 * only compares the time passed with the stored wait and changes nothing, so asking often does not
 * prolong it. Both sides take the same lock because they read and replace the same record.
 */
#include "installations/installations_backoff_controller.h"

#include <algorithm>
#include <cmath>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"

namespace {

constexpr double kUnrecoverableBackoff = 86400;
constexpr double kMaxRecoverableBackoff = 1800;

}  // namespace

RZRCurrentDateProvider RZRRealCurrentDateProvider() {
  return [] { return platform::Date{platform::Env::current().now()}; };
}

// The jitter is drawn here, once per event. Drawing it at each check would let the answer flip
// back and forth near the end of the wait.
RZRInstallationsBackoffEventData::RZRInstallationsBackoffEventData(long eventType,
                                                                   platform::Date lastEventDate,
                                                                   long eventCount)
    : eventType_(eventType),
      lastEventDate_(lastEventDate),
      eventCount_(eventCount),
      backoffTimeInterval_(backoffTimeIntervalWithEvent(eventType, eventCount)) {}

double RZRInstallationsBackoffEventData::backoffTimeIntervalWithEvent(long eventType,
                                                                      long eventCount) {
  switch (eventType) {
    case RZRInstallationsBackoffEventUnrecoverableFailure:
      return kUnrecoverableBackoff;
    case RZRInstallationsBackoffEventRecoverableFailure:
      return recoverableErrorBackoffTimeForAttemptNumber(eventCount);
    default:
      // Success and unknown types wait 0 seconds.
      return 0;
  }
}

double RZRInstallationsBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(
    long attemptNumber) {
  // 2^11 is already past the cap; a longer run must not overflow the power.
  const double power = std::pow(2.0, static_cast<double>(std::clamp(attemptNumber, 0L, 32L)));
  // The cap applies after the jitter: attempt 3 gives 8 to 8.999 seconds, while attempt 11 starts
  // from 2048 and is cut to exactly 1800.
  return std::min(power + randomMilliseconds() * 0.001, kMaxRecoverableBackoff);
}

uint32_t RZRInstallationsBackoffEventData::randomMilliseconds() {
  uint32_t random = 0;
  if (auto source = platform::Env::current().random) {
    random = static_cast<uint32_t>(source->next64());
  } else {
    platform::crypto::secureRandomBytes(reinterpret_cast<uint8_t*>(&random), sizeof random);
  }
  return random % 1000;
}

RZRInstallationsBackoffController::RZRInstallationsBackoffController()
    : RZRInstallationsBackoffController(RZRRealCurrentDateProvider()) {}

RZRInstallationsBackoffController::RZRInstallationsBackoffController(
    RZRCurrentDateProvider currentDateProvider)
    : currentDateProvider_(std::move(currentDateProvider)) {}

bool RZRInstallationsBackoffController::isNextRequestAllowed() {
  std::lock_guard lock(lock_);
  if (!lastEventData_) return true;
  const double elapsed =
      currentDateProvider_().secondsSince1970 - lastEventData_->lastEventDate().secondsSince1970;
  return elapsed >= lastEventData_->backoffTimeInterval();
}

void RZRInstallationsBackoffController::registerEvent(long eventType) {
  std::lock_guard lock(lock_);
  // Only an unbroken run of one type counts up: recoverable, recoverable, success, recoverable
  // gives 1, 2, 1, 1. The count must be read before emplace destroys the old record.
  const long count = lastEventData_ && lastEventData_->eventType() == eventType
                         ? lastEventData_->eventCount() + 1
                         : 1;
  lastEventData_.emplace(eventType, currentDateProvider_(), count);
}
