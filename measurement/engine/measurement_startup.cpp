// The start-up sequence, run on the worker queue the first time measurement is enabled.
#include "measurement/base/aeu.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

}  // namespace

bool APMMeasurement::startMeasurementOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    std::lock_guard lock(initializeComponentsLock_);
    if (!didInitializeComponents_.load()) {
      if (!runStartUpSequence()) return false;
      didInitializeComponents_.store(true);
    }
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalytics::needFirstOpenAfterReset()) {
    services_.reporters->reportFirstOpen();
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableGMRMeasurement())
    log(1, 23210, "GMRMeasurement has been disabled");
  return true;
}

bool APMMeasurement::runStartUpSequence() {
  // 1. Identity.
  identity_ = services_.identity;
  if (!identity_) return false;
  // 2. Consent chosen among the sources kept by the static entry.
  services_.consent->setProspectiveConsentSettings();
  // 3. A changed measurement app identifier, or an unfinished wipe, wipes the data.
  std::string persistedAppID = persistedConfig_->appIDFromDMP().value_or("");
  if (shouldWipeDataWithAppID(appID_, identity_->appIDFromDMP(), persistedAppID)) {
    APMAnalytics::setResetRetryCount(APMAnalytics::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      APMAnalytics::setResetRetryCount(0);
    } else {
      log(4, 23208, "Failed to wipe out Analytics data");
    }
  }
  // 4. Identifiers.
  identity_->updateIdentifiers();
  auto afterReset = APMAnalytics::appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty()) {
    identity_->setAppInstanceID(*afterReset);
    APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
  }
  // 5.
  updatePersistedAppIDFromDMP();
  // 6. The database, with one retry.
  if (!database_) {
    auto opened = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    if (!opened.ok()) opened = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    if (!opened.ok()) return false;
    database_ = *opened;
  }
  // 7. The configuration.
  if (!remoteConfig_) remoteConfig_ = APMRemoteConfig::current();
  if (!remoteConfig_) return false;
  // 8, 9. Audience evaluator and reporters.
  audience_ = services_.reporters->makeAudience(database_);
  if (!audience_) return false;
  // 10.
  std::string folder = APMFilePathForDatabaseName(databaseName_);
  if (!folder.empty()) {
    auto excluded =
        APMExcludeFilePathFromBackup(std::filesystem::path(folder).parent_path().string());
    if (!excluded.ok())
      log(5, 23015, "Failed to exclude directory from backup. Error",
          {APMLogContext(excluded.error())});
  }
  // 11, 12.
  log(7, 23016, "Analytics is ready to receive events");
  monitor()->setEncodeContexts(identity_->isFromAppStore());
  // 13.
  auto stale = database_->maybeDeleteStaleData();
  if (!stale.ok())
    log(5, 23018, "Unable to delete stale data. Error", {APMLogContext(stale.error())});
  // 14.
  updateConsentSettingsUtilWithRemoteConfig();
  // 15-17. First open and update reports belong to the reporters.
  if (services_.reporters->shouldAllowRequestDeferredDeepLink()) {
    services_.reporters->requestDeferredDeepLink();
  }
  // 19, 20.
  services_.reporters->setSearchAdReporterEnabled(true);
  services_.reporters->setIsDMARegion(false);
  services_.reporters->setConsentFromTCFData();
  // 21.
  if (persistedConfig_->rozororuFeatureRollouts() &&
      !platform::Env::current().runtime->classNamed("RZRRemoteConfig")) {
    persistedConfig_->setRozororuFeatureRollouts(std::nullopt);
  }
  // 22.
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}
