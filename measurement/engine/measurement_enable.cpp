// Enabling and disabling, the data reset and the wipe.
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/search_ad_reporter.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace {

// Switches collection on and off and wipes the stored analytics data. A switch is queued to the
// worker queue, where enabled_, session reporting and the search-ad reporter are changed together;
// a failed start queues the opposite switch. A reset runs synchronously on the worker queue: it
// wipes first, then writes the new app instance ID, app ID and load time into the emptied store.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

}  // namespace

// Three sources in order of strength: deactivation beats everything, then a persisted state of 1
// (on) or 2 (off), and any other state falls back to isAnalyticsCollectionEnabled_.
bool APMMeasurement::shouldEnableMeasurement() const {
  if (isAnalyticsCollectionDeactivated_) return false;
  switch (persistedConfig_->measurementEnabledState()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return isAnalyticsCollectionEnabled_;
  }
}

void APMMeasurement::setEnabled(bool enabled) {
  scheduleWeakly("APMMeasurement:621",
                 [enabled](APMMeasurement& engine) { engine.setEnabledOnWorkerQueue(enabled); });
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  if (isAnalyticsCollectionDeactivated_ && enabled) {
    log(6, 23206, "Analytics collection deactivated");
    return;
  }
  // Recorded only while the value is still null, so one already set survives later switches: 0 for
  // enabled, 1 for disabled.
  if (!isAnalyticsCollectionDeactivated_ && APMAnalytics::deferredAnalyticsCollection().isNull())
    APMAnalytics::setDeferredAnalyticsCollection(platform::Value(int64_t{enabled ? 0 : 1}));
  enabled_.store(enabled);
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      // The database's own error names its file and the cause.
      if (databaseFailure_) {
        log(0, 23011, "Failed to start Analytics. Analytics is disabled",
            {APMLogContext(*databaseFailure_)});
      } else {
        log(0, 23011, "Failed to start Analytics. Analytics is disabled");
      }
      // Off at once, not only when the queued switch runs: work queued meanwhile asks whether
      // the engine is on before it takes the database, which a failed start may not have made.
      enabled_.store(false);
      // Queues the full disabling path, which also cancels the alarm and turns the reporters off;
      // the store above changes just the flag.
      setEnabled(false);
      return;
    }
    services_.reporters->setSessionReportingEnabled(true);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(true);
    log(6, 23012, "Analytics collection enabled");
  } else {
    APMClearAttributionCacheIfExpired(*remoteConfigInstance());
    alarm_->cancel();
    services_.reporters->setSessionReportingEnabled(false);
    if (searchAdReporter_) searchAdReporter_->setSearchAdReporterEnabled(false);
    log(6, 23013, "Analytics collection disabled");
  }
}

// A retry count from 1 to 9 forces a wipe whatever the IDs are; at 0 or from 10 on, the IDs
// decide. Both must be non-empty to differ: persisted "A" against current "B" wipes, but an empty
// persisted ID, with nothing to compare, does not.
bool APMMeasurement::shouldWipeDataWithAppID(const std::string&, const std::string& appIDFromDMP,
                                             const std::string& persistedAppIDFromDMP) const {
  int64_t retries = APMAnalytics::resetRetryCount();
  if (retries >= 1 && retries <= 9) return true;
  if (!appIDFromDMP.empty() && !persistedAppIDFromDMP.empty() &&
      appIDFromDMP != persistedAppIDFromDMP) {
    log(4, 23294, "Analytics data will reset due to change in Davazi App ID. Original ID, new ID",
        {APMLogContext(persistedAppIDFromDMP), APMLogContext(appIDFromDMP)});
    return true;
  }
  return false;
}

void APMMeasurement::updatePersistedAppIDFromDMP() {
  if (!identity_) return;
  std::string current = identity_->appIDFromDMP();
  if (persistedConfig_->appIDFromDMP().value_or("") != current)
    persistedConfig_->setAppIDFromDMP(current);
  // Must follow the write above: for the origin "fa" the stored value ends up as appID_, replacing
  // the ID just written.
  if (identity_->identifiersOrigin() == "fa") persistedConfig_->setAppIDFromDMP(appID_);
  persistedConfig_->setAppIDFromAdNetwork(std::nullopt);
}

// Returns false only when an open database fails to reset, and by then the persisted values and
// monitoring data are already cleared. Without a database object the file itself is deleted; a
// failure there is logged and the reset goes on.
bool APMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  log(6, 23171, "Resetting App Measurement data");
  ODM1Context_ = std::make_shared<APMPSMContext>();
  ODM1GroupContext_ = std::make_shared<APMGroupContext>();
  sbtMicros_ = -1;
  // The old ID has to be read before clearValues empties the persisted values.
  previousDMPAppID_ = persistedConfig_->appIDFromDMP().value_or("");
  persistedConfig_->clearValues();
  monitor()->clearMonitoringData();
  persistedConfig_->setPreviousFirstOpenCount(platform::Value());
  persistedConfig_->setPreviousFirstOpenTimestamp(platform::Value());
  if (services_.consent->adPersonalization()) {
    services_.consent->unsetAdPersonalization();
    services_.consent->clearDefaultAndDelegatedSettings();
  }
  if (database_) {
    auto reset = database_->reset();
    if (!reset.ok()) {
      log(1, 23209, "Failed to reset database", {APMLogContext(reset.error())});
      return false;
    }
    remoteConfigInstance()->reset();
    // Engagement and session state before the reset belong to the wiped data. The caller's
    // session timeout is a setting, not data, and stays.
    auto previous = sessionReporter();
    auto fresh = APMSessionReporter::initWithPersistedConfig(persistedConfig_);
    if (fresh && previous) fresh->setTimeoutSessionInterval(previous->timeoutSessionInterval());
    setSessionReporter(fresh);
    // A fresh reporter has to be told the current state, since the reset does not pass through
    // setEnabledOnWorkerQueue.
    if (fresh) fresh->setReportingEnabled(enabled_.load());
  } else {
    auto deleted = APMDeleteFile(APMFilePathForDatabaseName(databaseName_));
    if (!deleted.ok())
      log(1, 23014, "Failed to delete old database file. Error", {APMLogContext(deleted.error())});
  }
  if (identity_) {
    identity_->updateIdentifiersAndWait();
    identity_->resetEphemeralAppInstanceID();
    identity_->resetSessionStitchingToken();
  }
  resetAndWipeAdsOnDeviceConversionData();
  return true;
}

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID) {
  // An empty ID is accepted only while analytics storage is denied; otherwise nothing is wiped.
  if (appInstanceID.empty()) {
    if (!services_.consent->isAnalyticsStorageDenied()) {
      log(1, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    log(7, 23218, "Resetting with an empty app instance ID");
  }
  double loadTime = APMAnalytics::loadTimestamp();
  bool result = false;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The dispatch is synchronous, which is what lets the block capture locals by reference and hand
  // back result. It stays false if the engine is gone or the wipe fails.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3576", [&] {
    auto engine = weak.lock();
    if (!engine) return;
    result = wipeoutAnalyticsDataAndResetComponents();
    if (!result) return;
    // The new ID is written after the wipe, which would otherwise clear it with the other
    // persisted values.
    persistedConfig_->setAppInstanceID(appInstanceID);
    if (identity_) identity_->setAppInstanceID(appInstanceID);
    updatePersistedAppIDFromDMP();
    log(6, 23168, "Analytics data has been reset");
    if (!isAnalyticsCollectionDeactivated_ && APMAnalytics::deferredAnalyticsCollection().isNull())
      APMAnalytics::setDeferredAnalyticsCollection(platform::Value(int64_t{enabled_ ? 0 : 1}));
    // The event backfill compares stored events with this time, so it is restored along with its
    // persisted copy.
    initTimestamp_ = loadTime;
    persistedConfig_->setLoadTimestampValue(platform::Value(loadTime));
    if (enabled_.load()) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      services_.reporters->reportFirstOpen();
    }
  });
  return result;
}
