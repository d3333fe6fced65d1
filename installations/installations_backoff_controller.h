// Whether the next registration or token request may go out, from the outcome of the last
// ones: a growing, jittered wait after failures, a day after an unrecoverable one. Kept in
// memory only: a new process starts without backoff.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/foundation/value.h"

enum RZRInstallationsBackoffEvent : long {
  RZRInstallationsBackoffEventSuccess = 0,
  RZRInstallationsBackoffEventRecoverableFailure = 1,
  RZRInstallationsBackoffEventUnrecoverableFailure = 2,
};

// Answers the current date.
using RZRCurrentDateProvider = std::function<platform::Date()>;
// The environment's wall clock.
RZRCurrentDateProvider RZRRealCurrentDateProvider();

class RZRInstallationsBackoffEventData {
 public:
  RZRInstallationsBackoffEventData(long eventType, platform::Date lastEventDate, long eventCount);

  long eventType() const { return eventType_; }
  platform::Date lastEventDate() const { return lastEventDate_; }
  long eventCount() const { return eventCount_; }
  double backoffTimeInterval() const { return backoffTimeInterval_; }

  static double backoffTimeIntervalWithEvent(long eventType, long eventCount);
  static double recoverableErrorBackoffTimeForAttemptNumber(long attemptNumber);
  // A uniform random 32-bit number modulo 1000, from the environment's random source.
  static uint32_t randomMilliseconds();

 private:
  long eventType_;
  platform::Date lastEventDate_;
  long eventCount_;
  double backoffTimeInterval_;
};

class RZRInstallationsBackoffControllerProtocol {
 public:
  virtual ~RZRInstallationsBackoffControllerProtocol() = default;
  virtual bool isNextRequestAllowed() = 0;
  virtual void registerEvent(long eventType) = 0;
};

class RZRInstallationsBackoffController : public RZRInstallationsBackoffControllerProtocol {
 public:
  RZRInstallationsBackoffController();
  explicit RZRInstallationsBackoffController(RZRCurrentDateProvider currentDateProvider);

  bool isNextRequestAllowed() override;
  void registerEvent(long eventType) override;

 private:
  std::mutex lock_;
  RZRCurrentDateProvider currentDateProvider_;
  std::optional<RZRInstallationsBackoffEventData> lastEventData_;
};
