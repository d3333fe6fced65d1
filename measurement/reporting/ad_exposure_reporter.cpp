/*
 * Measures how long ad units stay on view between begin and end calls and reports the time as
 * internal events, one for a single unit and one for the stretch during which at least one unit
 * was showing. The counts and start times are touched on one serial queue; callers read the clock
 * before they enter it. A screen change, the engagement timer or the app resigning reports the
 * time so far and restarts the clocks without ending the exposures, whereas becoming active just
 * restarts them. Disabled reporting, an inactive app or less than a second of exposure leads to a
 * diagnostic line instead of an event.
 */
#include "measurement/reporting/ad_exposure_reporter.h"

#include <mutex>

#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/reporting/reporting_host.h"
#include "measurement/reporting/session_reporter.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

bool isAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

Value currentScreenParameters() {
  return APMScreenViewReporter::sharedInstance()->screenParameters();
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<APMAdExposureReporter>& shared() {
  static std::shared_ptr<APMAdExposureReporter> instance;
  return instance;
}

// Runs during static initialisation, so the reset hook is in place before the first instance is
// needed.
const bool registered = [] {
  APMAddResetForTesting([] { APMAdExposureReporter::resetForTesting(); });
  return true;
}();

// Exposure in whole milliseconds, truncated.
int64_t millisecondsBetween(double start, double end) {
  return static_cast<int64_t>((end - start) * 1000);
}

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  (void)registered;
  std::lock_guard lock(sharedMutex());
  if (!shared()) {
    shared() = std::make_shared<APMAdExposureReporter>(Private{});
    // Has to follow make_shared, because weak_from_this() gives an empty pointer while the
    // constructor is still running.
    shared()->observe();
  }
  return shared();
}

void APMAdExposureReporter::resetForTesting() {
  std::shared_ptr<APMAdExposureReporter> old;
  {
    std::lock_guard lock(sharedMutex());
    old = std::move(shared());
  }
  // A caller may still hold the old instance, so its observer is released here and not left to the
  // destructor. The lock is already free at this point, so the release cannot block on
  // sharedMutex().
  if (old) old->observer_.reset();
}

APMAdExposureReporter::APMAdExposureReporter(Private)
    : queue_(platform::Env::current().queues->makeSerial(APMAdExposureReporterQueueLabel)),
      adExposureStartTime_(currentTime()) {}

void APMAdExposureReporter::observe() {
  // The reporter owns the observer, so a strong pointer in the callback would form a cycle and
  // keep both alive.
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  observer_ = platform::Env::current().notifications->addObserver(
      kAPMSessionReporterEngagementTimerDidFire, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->handleEngagementTimer();
      });
}

// Waiting synchronously on the serial queue from one of its own blocks would never finish, so such
// a block runs directly. In both branches the block is done on return, which is why callers may
// capture locals by reference.
void APMAdExposureReporter::onQueue(const platform::Block& block) {
  if (queue_->isCurrent()) {
    block();
  } else {
    queue_->sync(block);
  }
}

double APMAdExposureReporter::currentTime() const {
  return platform::Env::current().clock->uptime();
}

bool APMAdExposureReporter::isReportingEnabled() const { return reportingEnabled_.load(); }

void APMAdExposureReporter::setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    log(5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // Taken before queueing, so that waiting on the queue does not shorten the measured exposure.
  double time = currentTime();
  std::weak_ptr<APMAdExposureReporter> weak = weak_from_this();
  queue_->async([weak, adUnitID, time] {
    auto self = weak.lock();
    if (!self) return;
    auto& counts = self->adUnitCounts_;
    // The limit applies to distinct ad unit IDs, not to the number of begin calls.
    if (counts.size() >= APMAdExposureReporterMaxAdUnits) {
      log(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID",
          {APMLogContext(adUnitID)});
      return;
    }
    // The first unit on view starts the overall clock, and units that join later leave it alone. A
    // repeated begin for one ID likewise keeps its start time and just raises the count.
    if (counts.empty()) self->adExposureStartTime_ = time;
    if (!counts.count(adUnitID)) self->adUnitStartTimes_[adUnitID] = time;
    ++counts[adUnitID];
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    log(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  double time = currentTime();
  Value screen = currentScreenParameters();
  onQueue([&] {
    auto found = adUnitCounts_.find(adUnitID);
    if (found == adUnitCounts_.end()) {
      log(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", {APMLogContext(adUnitID)});
      return;
    }
    // Begin and end calls nest: after two begins, the first end lowers the count from 2 to 1 and
    // logs nothing.
    if (found->second >= 2) {
      --found->second;
      return;
    }
    // Must come before the erase calls, since it looks up the start time; without one the exposure
    // would come out as 0 ms and not be logged.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, time, screen);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      logAdExposureEventOnSerialQueueWithEndTime(time, screen);
      adExposureStartTime_ = time;
    }
  });
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(const Value& screenParameters) {
  double time = currentTime();
  onQueue([&] { logExposureEventsOnSerialQueueWithEndTime(time, screenParameters); });
}

void APMAdExposureReporter::handleScreenDidChangeFromScreen(
    const std::optional<APMScreen>& previous, const std::optional<APMScreen>&) {
  // With no earlier screen there is nothing to attribute the time to, so the clocks keep running.
  if (!previous) return;
  logExposureEventsWithScreenParameters(APMScreenParameters(*previous));
}

void APMAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(currentScreenParameters());
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
  double time = currentTime();
  // Time spent in the background must not count as exposure, so the clocks restart from now.
  onQueue([&] { updateStartTimesOnSerialQueue(time); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(
    const std::optional<APMScreen>& screen) {
  Value parameters = screen ? APMScreenParameters(*screen) : Value::map();
  const auto* map = parameters.mapIf();
  // A missing screen, or one without parameters, falls back to whatever screen is current.
  if (!map || map->empty()) parameters = currentScreenParameters();
  logExposureEventsWithScreenParameters(parameters);
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                                      const Value& screen) {
  for (const auto& [id, count] : adUnitCounts_) {
    (void)count;
    logAdUnitExposureEventOnSerialQueueWithID(id, endTime, screen);
  }
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screen);
  // Restarts the clocks even if the events were held back, so the next report covers just the time
  // after this one.
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID,
                                                                      double endTime,
                                                                      const Value& screen) {
  if (!isReportingEnabled()) {
    log(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    log(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!isAppActive()) {
    log(8, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  int64_t millis =
      millisecondsBetween(start == adUnitStartTimes_.end() ? endTime : start->second, endTime);
  // The shortest exposure that gets logged is 1000 ms.
  if (millis <= 999) {
    log(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  Value parameters = screen.mapIf() ? screen : Value::map();
  parameters.set(Value("_ai"), Value(adUnitID));
  parameters.set(Value("_xt"), Value(millis));
  APMCurrentReportingHost()->logInternalEvent("am", "_xu", parameters);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                                       const Value& screen) {
  if (!isReportingEnabled()) {
    log(5, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!isAppActive()) {
    log(8, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  // Overlapping units count once here: two units shown together for 3 seconds give two unit events
  // and one overall event, each with 3000 ms.
  int64_t millis = millisecondsBetween(adExposureStartTime_, endTime);
  if (millis <= 999) {
    log(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  Value parameters = screen.mapIf() ? screen : Value::map();
  parameters.set(Value("_xt"), Value(millis));
  APMCurrentReportingHost()->logInternalEvent("am", "_xa", parameters);
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With nothing on view, the next begin sets both clocks itself.
  if (adUnitCounts_.empty()) return;
  for (auto& [id, start] : adUnitStartTimes_) {
    (void)id;
    start = time;
  }
  adExposureStartTime_ = time;
}
