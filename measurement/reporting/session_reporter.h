// APMSessionReporter: when sessions start, the session-start event "_s", the engagement event
// "_e" with the engaged time, and the session number and identifier as the internal user
// properties "_sno" and "_sid". The engine creates one at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "measurement/base/alarm.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/rules/value.h"

class APMPersistedConfig;

inline constexpr const char* APMSessionReporterEngagementTimerName = "Engagement timer";
inline constexpr const char* kAPMSessionReporterEngagementTimerDidFire =
    "kAPMSessionReporterEngagementTimerDidFire";

class APMSessionReporter : public std::enable_shared_from_this<APMSessionReporter> {
 public:
  static std::shared_ptr<APMSessionReporter> initWithPersistedConfig(
      std::shared_ptr<APMPersistedConfig> persistedConfig);

  void setReportingEnabled(bool enabled);
  bool isReportingEnabled() const;
  // A negative interval is taken as 0 (33001).
  void setTimeoutSessionInterval(double seconds);
  double timeoutSessionInterval() const;

  bool hasReachedSessionTimeout();
  bool shouldStartNewSession();
  // Never while the application is active; a reached time-out forgets the last activity.
  bool isSessionExpired();
  // Answers whether the session was still running (and so was extended).
  bool extendSession();

  std::optional<APMUserAttribute> sessionIDPropertyWithTimestamp(double timestamp);
  std::optional<APMUserAttribute> sessionNumberProperty();
  void updatePropertiesForNewSessionStart();
  // Sets "_sid" and "_sno", or clears them when given nothing.
  void setSessionID(std::optional<int64_t> sessionID, std::optional<int64_t> sessionNumber);

  void logSessionStartEvent();
  void logUserEngagementEvent();
  // The reported milliseconds, 0 when nothing was reported.
  int64_t logEngagementEventAndReturnTimeWithScreen(const std::optional<APMScreen>& screen,
                                                    bool isRedundant);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const std::optional<APMScreen>& screen);
  void handleScreenDidChangeFromScreen(const std::optional<APMScreen>& previous,
                                       const std::optional<APMScreen>& next);
  void rescheduleUserEngagementTimer();
  double incurredEngagementTime();
  int64_t cutFreerideEngagementTimeMillis();
  static double currentUptime();
  static double currentClockTime();

 private:
  struct Private {};

 public:
  APMSessionReporter(Private, std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMAlarm> engagementTimer_;
  mutable std::mutex mutex_;
  double engagementStart_ = 0;
  double efficientEngagementStart_ = 0;
  bool reportingEnabled_ = false;
  double timeoutSessionInterval_ = 0;
};

// The session-start event "_s": "_sid" and "_sno", then "_aib" = 1 in background or else the
// current screen's parameters.
std::optional<APMEvent> APMCreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp);
