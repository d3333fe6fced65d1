/*
 * Tracks sessions and engagement from application state changes, a repeating timer and screen
 * changes, and passes the resulting events to the current reporting host. Wall-clock time, kept in
 * the persisted config, decides whether a session has timed out, so the decision holds across
 * launches; uptime measures engagement within one run. Two engagement start marks, the reporting
 * flag and the time-out are guarded by one non-recursive mutex. Methods release it before calling
 * others that take it.
 */
#include "measurement/reporting/session_reporter.h"

#include <algorithm>
#include <cmath>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/reporting/reporting_host.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

bool isAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

// Keys already present are overwritten, and a value that is not a map adds nothing.
void merge(Value& into, const Value& more) {
  if (const auto* map = more.mapIf())
    for (const auto& [k, v] : *map) into.set(k, v);
}

constexpr double kMaximumEngagementSeconds = 3600;

}  // namespace

// Creation through make_shared matters: rescheduleUserEngagementTimer() relies on
// weak_from_this(), which yields an empty pointer for an object no shared_ptr owns.
std::shared_ptr<APMSessionReporter> APMSessionReporter::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!persistedConfig) return nullptr;
  return std::make_shared<APMSessionReporter>(Private{}, std::move(persistedConfig));
}

APMSessionReporter::APMSessionReporter(Private, std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)),
      engagementTimer_(std::make_shared<APMAlarm>(platform::Env::current().queues->main(),
                                                  APMSessionReporterEngagementTimerName)) {
  Value stored = persistedConfig_->sessionTimeoutValue();
  // A stored number is used once and then cleared, so the next reporter falls back to the
  // configured default. Text such as "600" is not a number here and is ignored.
  if (stored.isInt() || stored.isDouble()) {
    timeoutSessionInterval_ = stored.asDouble();
    persistedConfig_->setSessionTimeoutValue(Value());
  } else {
    timeoutSessionInterval_ = APMRemoteConfig::current()->sessionDefaultTimeoutInterval();
  }
  engagementStart_ = efficientEngagementStart_ = currentUptime();
}

double APMSessionReporter::currentUptime() { return platform::Env::current().clock->uptime(); }

double APMSessionReporter::currentClockTime() { return platform::Env::current().clock->now(); }

void APMSessionReporter::setReportingEnabled(bool enabled) {
  {
    // The lock ends with this block because the calls below read the flag and the time-out through
    // getters that lock the same mutex; holding it would deadlock.
    std::lock_guard lock(mutex_);
    reportingEnabled_ = enabled;
  }
  if (!enabled) {
    engagementTimer_->cancel();
    return;
  }
  // The flag stays set while the application is inactive, and handleAppDidBecomeActive() starts
  // the session and the timer later.
  if (!isAppActive()) return;
  if (shouldStartNewSession()) logSessionStartEvent();
  // A timer already pending is kept, so enabling twice does not push the next report back.
  if (!engagementTimer_->scheduledTimestamp()) rescheduleUserEngagementTimer();
}

bool APMSessionReporter::isReportingEnabled() const {
  std::lock_guard lock(mutex_);
  return reportingEnabled_;
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    log(3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  // A session already past the old time-out ends as it would have.
  isSessionExpired();
  std::lock_guard lock(mutex_);
  timeoutSessionInterval_ = seconds;
}

double APMSessionReporter::timeoutSessionInterval() const {
  std::lock_guard lock(mutex_);
  return timeoutSessionInterval_;
}

bool APMSessionReporter::hasReachedSessionTimeout() {
  double last = persistedConfig_->lastSessionActivityClockTime();
  // The distance counts in both directions, so a clock set far back also ends the session. With
  // 1800 seconds, a gap of 1800 still continues it and 1801 does not.
  return std::abs(currentClockTime() - last) > timeoutSessionInterval();
}

bool APMSessionReporter::shouldStartNewSession() { return hasReachedSessionTimeout(); }

bool APMSessionReporter::isSessionExpired() {
  if (isAppActive()) return false;
  if (!hasReachedSessionTimeout()) return false;
  // Zero stands for no known activity. The check avoids writing it again once it is there.
  if (persistedConfig_->lastSessionActivityClockTime() > 0)
    persistedConfig_->setLastSessionActivityClockTime(0);
  return true;
}

bool APMSessionReporter::extendSession() {
  // Expiry has to be tested first, since writing the current time would bring an ended session
  // back to life.
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

std::optional<APMUserAttribute> APMSessionReporter::sessionIDPropertyWithTimestamp(
    double timestamp) {
  // The value drops the fraction, 1700000100.75 becoming 1700000100, while the attribute's own
  // timestamp keeps it.
  return APMUserAttribute::initWithOrigin("auto", "_sid", APMValue(static_cast<int64_t>(timestamp)),
                                          timestamp);
}

std::optional<APMUserAttribute> APMSessionReporter::sessionNumberProperty() {
  return APMUserAttribute::initWithOrigin(
      "auto", "_sno", APMValue(persistedConfig_->sessionNumber()), currentClockTime());
}

void APMSessionReporter::updatePropertiesForNewSessionStart() {
  persistedConfig_->setSessionNumber(persistedConfig_->sessionNumber() + 1);
  // Storing the start as activity keeps the next time-out check from starting yet another session.
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
}

void APMSessionReporter::setSessionID(std::optional<int64_t> sessionID,
                                      std::optional<int64_t> sessionNumber) {
  auto host = APMCurrentReportingHost();
  host->setInternalUserProperty(sessionID ? Value(*sessionID) : Value(), "_sid", "auto");
  host->setInternalUserProperty(sessionNumber ? Value(*sessionNumber) : Value(), "_sno", "auto");
}

void APMSessionReporter::logSessionStartEvent() {
  if (!isAppActive()) {
    log(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (!isReportingEnabled()) return;
  // The stored number is raised before it is read back, so a stored 4 gives session 5 in both the
  // property and the event.
  updatePropertiesForNewSessionStart();
  int64_t sessionID = static_cast<int64_t>(currentClockTime());
  int64_t sessionNumber = persistedConfig_->sessionNumber();
  setSessionID(sessionID, sessionNumber);
  APMCurrentReportingHost()->logInternalEvent(
      "auto", "_s",
      Value{{Value("_sid"), Value(sessionID)}, {Value("_sno"), Value(sessionNumber)}});
}

void APMSessionReporter::logUserEngagementEvent() {
  logEngagementEventAndReturnTimeWithScreen(std::nullopt, false);
}

int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(
    const std::optional<APMScreen>& screen, bool isRedundant) {
  if (!isAppActive()) {
    log(7, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  auto config = APMRemoteConfig::current();
  bool efficient = config->efficientEngagementReportingEnabled();
  int64_t millis = 0;
  if (isReportingEnabled()) {
    // The time is read before the marks move below, and is capped: 5000 seconds become 3600,
    // reported as 3600000 ms.
    double seconds = std::min(incurredEngagementTime(), kMaximumEngagementSeconds);
    millis = static_cast<int64_t>(seconds * 1000);
    Value parameters{{Value("_et"), Value(millis)}};
    if (screen) merge(parameters, APMScreenParameters(*screen));
    if (efficient && isRedundant) parameters.set(Value("_fr"), Value(int64_t{1}));
    APMCurrentReportingHost()->logInternalEvent("auto", "_e", parameters);
  }
  double now = currentUptime();
  {
    // This runs with reporting off as well. A redundant report leaves the efficient mark alone:
    // after 10 seconds it reports 10000, and a full report 5 seconds later gives 15000.
    std::lock_guard lock(mutex_);
    engagementStart_ = now;
    if (efficient && !isRedundant) efficientEngagementStart_ = now;
  }
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return millis;
}

void APMSessionReporter::handleAppDidBecomeActive() {
  {
    // Both marks restart here so that time spent away does not count as engagement.
    double now = currentUptime();
    std::lock_guard lock(mutex_);
    engagementStart_ = efficientEngagementStart_ = now;
  }
  rescheduleUserEngagementTimer();
  if (isAppActive() && shouldStartNewSession() && isReportingEnabled()) {
    setSessionID(std::nullopt, std::nullopt);
    logSessionStartEvent();
  }
}

void APMSessionReporter::handleAppWillResignActiveWithScreen(
    const std::optional<APMScreen>& screen) {
  logEngagementEventAndReturnTimeWithScreen(screen, false);
  // Cancelling must come last, because the report above arms the timer again.
  engagementTimer_->cancel();
}

void APMSessionReporter::handleScreenDidChangeFromScreen(const std::optional<APMScreen>& previous,
                                                         const std::optional<APMScreen>&) {
  // Stays under a second are not reported here; their time remains in the running period.
  if (!previous || incurredEngagementTime() < 1.0) return;
  auto config = APMRemoteConfig::current();
  bool efficient = config->efficientEngagementReportingEnabled();
  if (efficient && config->redundantEngagementRemovalEnabled()) return;
  // With efficient reporting on, this report is marked redundant and does not cut the efficient
  // period.
  logEngagementEventAndReturnTimeWithScreen(previous, efficient);
}

void APMSessionReporter::rescheduleUserEngagementTimer() {
  // The reporter owns the timer, so a strong capture would form a cycle. The notification is
  // posted even if the reporter is gone; otherwise the report arms the next round.
  std::weak_ptr<APMSessionReporter> weak = weak_from_this();
  engagementTimer_->runAfterDelay(
      APMRemoteConfig::current()->sessionEventUserEngagementInterval(), [weak] {
        platform::Env::current().notifications->post(kAPMSessionReporterEngagementTimerDidFire);
        if (auto self = weak.lock()) self->logUserEngagementEvent();
      });
}

double APMSessionReporter::incurredEngagementTime() {
  bool efficient = APMRemoteConfig::current()->efficientEngagementReportingEnabled();
  double start;
  {
    std::lock_guard lock(mutex_);
    start = efficient ? efficientEngagementStart_ : engagementStart_;
  }
  double incurred = currentUptime() - start;
  if (incurred < 0) {
    log(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
  }
  return incurred;
}

int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  // Without efficient reporting nothing is cut and the mark stays put. With it, the elapsed time
  // is returned without the hour's cap and without logging an event.
  if (!APMRemoteConfig::current()->efficientEngagementReportingEnabled()) return 0;
  int64_t millis = static_cast<int64_t>(incurredEngagementTime() * 1000);
  double now = currentUptime();
  std::lock_guard lock(mutex_);
  efficientEngagementStart_ = now;
  return millis;
}

std::optional<APMEvent> APMCreateSessionStartEvent(int64_t sessionNumber, bool inBackground,
                                                   double timestamp) {
  // The number comes from the caller and the stored one is not raised, unlike in
  // logSessionStartEvent().
  Value parameters{{Value("_sid"), Value(static_cast<int64_t>(timestamp))},
                   {Value("_sno"), Value(sessionNumber)}};
  if (inBackground) {
    parameters.set(Value("_aib"), Value(int64_t{1}));
  } else {
    merge(parameters, APMScreenViewReporter::sharedInstance()->screenParameters());
  }
  return APMEvent::initWithOrigin("auto", false, "_s", timestamp, 0, parameters);
}
