// When the next upload runs, and the one alarm armed for it.
#include <cmath>
#include <limits>

#include "measurement/base/monitor.h"
#include "measurement/base/stored_time.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

namespace {

// Works out when the next upload is due and keeps one alarm armed for it. updateSchedule is the
// centre: it asks hasDataToUpload and nextUploadingTime, then weighs suspension, network and
// backoff before arming the alarm, whose callback queues uploadData. A time of 0 means that no
// upload is due. Stored times ahead of the clock are first brought back to now, so that a clock
// moved back cannot hold uploads off. A change of reachability leads back into updateSchedule.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

constexpr double kSuspensionSeconds = 3600;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Times are tested for being unset with this; for values in seconds it matches 0 and practically
// nothing else.
bool isZero(double v) { return std::abs(v) < kEpsilon; }

}  // namespace

// Queued bundles settle the answer, and raw events are looked at only when the queue is empty. A
// failed query counts as no data, which makes updateSchedule cancel the alarm.
bool APMMeasurement::hasDataToUpload() {
  if (!database_) return false;
  auto bundles = database_->isQueuedBundleTableEmpty();
  if (!bundles.ok()) {
    log(1, 23117, "Failed to check if queue table is empty. Error",
        {APMLogContext(bundles.error())});
    return false;
  }
  if (!*bundles) return true;
  auto raw = database_->isRawEventsTableEmpty();
  if (!raw.ok()) {
    log(1, 23118, "Failed to check if raw events table is empty. Error",
        {APMLogContext(raw.error())});
    return false;
  }
  return !*raw;
}

void APMMeasurement::logStoredTimeAhead(const char* name, double stored, double now) {
  log(3, 23338,
      "Stored time is later than now, the clock was moved back. Counting it as now. Name, "
      "seconds ahead",
      {APMLogContext(std::string(name)), APMLogContext(stored - now)});
}

// Returns the stored time, or now when the stored one is ahead. The setter is passed as a member
// pointer so that one routine serves the success, failure and backoff times.
double APMMeasurement::storedTimeUpToNow(const char* name, double stored, double now,
                                         void (APMPersistedConfig::*store)(double)) {
  if (!APMStoredTimeIsAhead(stored, now)) return stored;
  logStoredTimeAhead(name, stored, now);
  // Stored as now, so that it counts from here on and is said once.
  ((*persistedConfig_).*store)(now);
  return now;
}

double APMMeasurement::newestDataTimeUpToNow(double newest, double now) {
  if (!APMStoredTimeIsAhead(newest, now)) return newest;
  // Data stamped ahead of the clock stays stored as it is: its times are its events' own. It
  // counts as new when first read and from then on as that old, as data stored then would:
  // counted as new at every reading, it would always be newer than the last failure and the
  // retry ladder would never apply.
  if (newest != dataAhead_.stored) {
    logStoredTimeAhead("newest data", newest, now);
    // Remembers which stored time was ahead and what it counts as. With newest data at 5000 and
    // the clock at 1000, this call gives 1000; at 1600 it still gives 1000, unless data stamped
    // 1500 has arrived, which gives 1500.
    dataAhead_ = {newest, now};
  }
  // Data stored since, at the clock as it is, is as new as its time says.
  double since = dataAhead_.countedAs;
  // The limit leaves out the data stamped ahead, which would otherwise hide newer data with
  // ordinary times.
  const double bound = now + kAPMStoredTimeToleranceSeconds;
  auto raw = database_->queryLatestRawEventTimeNoLaterThan(bound);
  if (!raw.ok()) {
    log(5, 23029, "Failed to query latest raw event time. Error", {APMLogContext(raw.error())});
  } else if (*raw) {
    since = std::max(since, **raw);
  }
  auto bundle = database_->queryLatestBundleTimeNoLaterThan(bound);
  if (!bundle.ok()) {
    log(5, 23030, "Failed to query latest bundle time. Error", {APMLogContext(bundle.error())});
  } else if (*bundle) {
    since = std::max(since, **bundle);
  }
  return since;
}

// Returns the wall-clock time of the next upload in seconds, or 0 when there is none. The result
// may lie in the past, which means that the upload is already due.
double APMMeasurement::nextUploadingTime() {
  if (!database_) return 0;
  auto config = remoteConfigInstance();
  const double N = platform::Env::current().clock->now();
  const double S =
      storedTimeUpToNow("last successful upload", persistedConfig_->lastSuccessfulUploadTimestamp(),
                        N, &APMPersistedConfig::setLastSuccessfulUploadTimestamp);
  const double F =
      storedTimeUpToNow("last failed upload", persistedConfig_->lastFailedUploadTimestamp(), N,
                        &APMPersistedConfig::setLastFailedUploadTimestamp);
  // The newest time among raw events and queued bundles. A failed query is logged and leaves the
  // other source to decide.
  double L = 0;
  auto raw = database_->queryLatestRawEventTime();
  if (!raw.ok()) {
    log(5, 23029, "Failed to query latest raw event time. Error", {APMLogContext(raw.error())});
  } else if (*raw) {
    L = **raw;
  }
  auto bundle = database_->queryLatestBundleTime();
  if (!bundle.ok()) {
    log(5, 23030, "Failed to query latest bundle time. Error", {APMLogContext(bundle.error())});
  } else if (*bundle) {
    L = std::max(L, **bundle);
  }
  if (isZero(L)) return 0;
  L = newestDataTimeUpToNow(L, N);
  const bool debug = monitor()->isDebugModeEnabled();
  // Debug mode counts as real time and skips both queries; otherwise one real-time bundle or raw
  // event is enough to choose the shorter setting's interval.
  bool realtime = debug;
  if (!realtime) {
    auto b = database_->containsRealtimeBundles();
    if (!b.ok()) {
      log(5, 23031, "Failed to query for real-time bundle indicator. Error",
          {APMLogContext(b.error())});
    } else {
      realtime = *b;
    }
  }
  if (!realtime) {
    auto r = database_->containsRealtimeRawEvents();
    if (!r.ok()) {
      log(5, 23032, "Failed to query for real-time raw event indicator. Error",
          {APMLogContext(r.error())});
    } else {
      realtime = *r;
    }
  }
  const double I = realtime ? config->uploadingRealTimeInterval() : config->uploadingInterval();
  // Mirrors a time slightly ahead of the clock to the same distance before it: with now at 1000,
  // data at 1003 gives 997, while data at 990 stays 990.
  const double B = N - std::abs(L - N);
  // A recent success spaces uploads by the interval. With an interval of 3600 and now at 10000, a
  // success at 9000 gives 12600, while one at 5000 is too old and the data time plus the initial
  // delay applies.
  double T = std::abs(N - S) < I ? S + I : B + config->uploadingInitialDelayInterval();
  // The last failure is no older than the newest data, so the retry ladder applies. Newer data
  // lifts the base time past the failure and ends it.
  if (F >= B) {
    const int32_t retries = config->uploadingRetryCount();
    if (retries < 1) return 0;
    for (int32_t i = 0; i < retries; ++i) {
      // Steps double, and the first time after the failure wins. Starting from 1000 with an
      // interval of 100 and a failure at 1250, the loop passes 1100 and returns 1300.
      T += config->uploadingRetryInterval() * std::pow(2.0, i);
      if (T > F) return T;
    }
    // The ladder is used up, so nothing is scheduled for this data.
    return 0;
  }
  if (debug) T = std::min(T, B + config->uploadingDebugModeInterval());
  return T;
}

// Decides afresh from the stored state, so it can be called after any change. Each early return
// cancels the alarm, except the one that finds a suitable alarm already armed.
void APMMeasurement::updateSchedule() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  auto stopWaiting = [this] {
    // Clears the delegate only if it is this engine, leaving another's registration in place.
    if (network_ && network_->reachabilityDelegate().get() == this)
      network_->setReachabilityDelegate({});
  };
  if (!isZero(suspendedUploadTimestamp_)) {
    // Suspension is measured from boot time, so changes to the wall clock do not shorten or
    // lengthen it. After 600 seconds, 3000 remain.
    double since = secondsSinceBoot();
    double elapsed = std::abs(since - suspendedUploadTimestamp_);
    if (elapsed < kSuspensionSeconds) {
      log(3, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
          {APMLogContext(kSuspensionSeconds - elapsed)});
      alarm_->cancel();
      stopWaiting();
      terminateBackgroundTask();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  // Runs after every stored event: its reads share one lock of the database file.
  bool hasData = false;
  double T = 0;
  auto readSchedule = [&] {
    hasData = hasDataToUpload();
    // The time stays 0 without data, but the check of hasData below comes first and is what ends
    // the call.
    if (hasData) T = nextUploadingTime();
  };
  if (database_) {
    database_->performReadsTogether(readSchedule);
  } else {
    readSchedule();
  }
  if (!hasData) {
    // With nothing to send, a snapshot that arrived meanwhile is still taken into use.
    if (remoteConfigInstance()->activateNewSnapshot()) fetchSBT();
    log(8, 23024, "No data to upload. Upload task will not be scheduled");
    alarm_->cancel();
    stopWaiting();
    terminateBackgroundTask();
    return;
  }
  if (isZero(T)) {
    log(8, 23025, "No next uploading time. Upload task will not be scheduled");
    alarm_->cancel();
    stopWaiting();
    terminateBackgroundTask();
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    log(8, 23026, "No network. Upload task will not be scheduled");
    // Being told of a change in reachability replaces the alarm while offline.
    if (network_) network_->setReachabilityDelegate(weak_from_this());
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  stopWaiting();
  const double now = platform::Env::current().clock->now();
  const double K = storedTimeUpToNow("last backoff", persistedConfig_->lastBackoffTimestamp(), now,
                                     &APMPersistedConfig::setLastBackoffTimestamp);
  const double backoff = remoteConfigInstance()->uploadingBackoffInterval();
  // A running backoff can only delay the upload: with now at 1000, a backoff begun at 900 and
  // lasting 600 moves any earlier time to 1500.
  if (!isZero(K) && K + backoff > now) T = std::max(T, K + backoff);
  // An alarm due no later than the new time is left alone. One armed for later is replaced below.
  if (auto armed = alarm_->scheduledTimestamp(); armed && !isZero(*armed) && *armed <= T) {
    double remaining = *armed - now;
    log(8, 23027,
        "Do not schedule an upload task. Task already exists. Will be executed in seconds",
        {APMLogContext(remaining)});
    // With more than 30 seconds to wait, the persisted configuration is written to disk now.
    if (remaining > 30) terminateBackgroundTask();
    return;
  }
  double D = T - now;
  // An upload due at this very moment gets a delay of one millisecond instead of zero.
  if (isZero(D)) D = 0.001;
  // The alarm must not keep the engine alive, so the callback does nothing once the engine is
  // gone.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  alarm_->runAfterDelay(D, [weak] {
    auto engine = weak.lock();
    if (!engine) return;
    engine->scheduleWeakly("APMMeasurement:1854", [](APMMeasurement& e) { e.uploadData(); });
  });
  log(8, 23028, "Upload task scheduled to be executed in approx. (s)", {APMLogContext(D)});
  if (D > 30) terminateBackgroundTask();
}

// Uploads at once when there is a network and data, without regard to the scheduled time.
// Otherwise updateSchedule sorts out which of the two is lacking.
void APMMeasurement::uploadDataOrRegisterAlarm() {
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

void APMMeasurement::reachabilityDidChange() {
  // updateSchedule insists on a background thread, so the notification is passed on through the
  // scheduler.
  scheduleWeakly("APMMeasurement:1013", [](APMMeasurement& engine) { engine.updateSchedule(); });
}

// Its whole effect is to flush the persisted configuration; the alarm and the reachability
// delegate are left to the callers.
void APMMeasurement::terminateBackgroundTask() { persistedConfig_->synchronizeToDisk(); }
