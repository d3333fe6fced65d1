// The start-up sequence, run on the worker queue the first time measurement is enabled.
#include "measurement/base/aeu.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/config/remote_config_hooks.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/consent/tcf_client.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/event_editing_services.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/measurement.h"
#include "measurement/experiments/client.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/remote_config_experiments.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "measurement/reporting/search_ad_reporter.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/rules/event_names.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

namespace {

// Brings the engine from constructed to ready. startMeasurementOnWorkerQueue runs the sequence
// under a lock until it has succeeded once, then repeats a few steps on each call and updates the
// upload schedule. The sequence builds parts in order of need: identity, database, the
// configuration stored in that database, then audience and reporters. DatabaseConfigStore and the
// hooks connect the configuration to the rest without it knowing the engine directly. Only when
// these parts exist are first open, updates and campaigns reported.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

// The configuration's store: the measurement database.
class DatabaseConfigStore : public APMRemoteConfigStore {
 public:
  explicit DatabaseConfigStore(std::shared_ptr<APMDatabase> database)
      : database_(std::move(database)) {}
  platform::Status updateRemoteConfig(const APMPBMeasurementConfig& config) override {
    return database_->updateRemoteConfig(config);
  }
  platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig() override {
    return database_->queryMeasurementConfig();
  }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    return database_->lastRemoteConfigUpdateTimestamp();
  }

 private:
  // Shared ownership keeps the database open for as long as the configuration may use the store.
  std::shared_ptr<APMDatabase> database_;
};

// Gathers the callbacks through which the configuration asks about its surroundings. Most look up
// their answer when called, so later changes to consent or to the enabled state are seen without
// rebuilding the configuration.
APMRemoteConfigHooks configHooks(const std::shared_ptr<APMRemoteConfigStore>& store,
                                 const std::shared_ptr<APMPersistedConfig>& persisted,
                                 const std::shared_ptr<APMEngineIdentity>& identity) {
  APMRemoteConfigHooks hooks;
  hooks.database = store;
  // Without an experiment manager the hook stays unset.
  if (auto manager = APMEManager::sharedInstance())
    hooks.experimentManager = std::make_shared<APMERemoteConfigExperiments>(manager);
  hooks.appInstanceID = [persisted] { return persisted->appInstanceID().value_or(""); };
  hooks.isMeasurementEnabled = [] {
    // Looked up at each call, and a missing engine counts as disabled.
    auto engine = APMMeasurement::sharedInstance();
    return engine && engine->isEnabled();
  };
  hooks.appDataConsentStatus = [] {
    auto support = APMDefaultIdentitySupport::sharedInstance();
    // Without identity support the status is reported as 0.
    return support ? support->appDataConsentStatus() : int64_t{0};
  };
  hooks.hasSSTPreviewHeaders = [] { return !APMSSTPreviewHeaders().isNull(); };
  hooks.eventEditing = APMMakeEventEditingLoader();
  // Held weakly so that the hooks do not keep the identity alive; once it is gone the version is
  // nullopt.
  std::weak_ptr<APMEngineIdentity> weakIdentity = identity;
  hooks.appVersion = [weakIdentity]() -> std::optional<std::string> {
    auto identity = weakIdentity.lock();
    if (!identity) return std::nullopt;
    return identity->appVersion();
  };
  hooks.internalEventName = [](const std::string& name) {
    return APMInternalEventNamesByPublicEventNames().valueForKey(name);
  };
  hooks.isPublicEventName = [](const std::string& name) { return APMEventUtilIsPublicName(name); };
  hooks.consentTypeName = APMConsentTypeStringFromEnum;
  hooks.consentStatusName = APMConsentStatusStringFromEnum;
  return hooks;
}

}  // namespace

// Returns false only when the start-up sequence stops early, and then nothing after the lock runs.
// It may be called again after either result.
bool APMMeasurement::startMeasurementOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    std::lock_guard lock(initializeComponentsLock_);
    // The flag is set only after success, so a failed start is tried again at the next call, while
    // a completed one is not repeated.
    if (!didInitializeComponents_.load()) {
      if (!runStartUpSequence()) return false;
      didInitializeComponents_.store(true);
    }
  }
  // Runs on each call, also directly after a first start that has already done it, so later calls
  // refresh the property too.
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalytics::needFirstOpenAfterReset()) {
    services_.reporters->reportFirstOpen();
    // Cleared after the report, so the request for a first open stays in place until the reporter
    // has been called.
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  // Comes last so that events stored by the steps above count when the upload time is chosen.
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableGMRMeasurement())
    log(1, 23210, "GMRMeasurement has been disabled");
  return true;
}

// False means that the identity, database, configuration or audience could not be made. Parts
// already built stay in their members, and the checks on the database, configuration and search ad
// reporter let a second run reuse them.
bool APMMeasurement::runStartUpSequence() {
  // 1. Identity.
  identity_ = services_.identity;
  if (!identity_) return false;
  // Experiment requests of properties without a key of their own divert on the identity's.
  APMESDKProperty::setDiversionKeyProvider([] {
    // The identity is fetched when a key is needed; before one exists the key is empty.
    auto identity = APMIdentity::sharedInstance();
    return identity ? identity->diversionKey() : std::string();
  });
  // 2. Consent chosen among the sources kept by the static entry.
  services_.consent->setProspectiveConsentSettings();
  // 3. A changed measurement app identifier, or an unfinished wipe, wipes the data.
  std::string persistedAppID = persistedConfig_->appIDFromDMP().value_or("");
  // Compares the current identifiers with the one saved by an earlier run. Step 5 updates the
  // saved one, so it has to stay behind this check or a change would go unnoticed.
  if (shouldWipeDataWithAppID(appID_, identity_->appIDFromDMP(), persistedAppID)) {
    // Counted before the attempt and set to 0 only on success: a count of 2 becomes 3 and stays 3
    // if the wipe fails. Start-up goes on in both cases.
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
    // An identifier set aside for use after a reset is applied after updateIdentifiers, so it has
    // the last word. It is then cleared, so it is used once.
    identity_->setAppInstanceID(*afterReset);
    APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
  }
  // 5.
  updatePersistedAppIDFromDMP();
  // 6. The database, with one retry.
  if (!database_) {
    auto opened = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    if (!opened.ok()) opened = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_);
    if (!opened.ok()) {
      // Keeps the error of the second attempt; a later successful open clears it.
      databaseFailure_ = opened.error();
      return false;
    }
    databaseFailure_.reset();
    database_ = *opened;
  }
  // 7. The configuration, stored in the database.
  if (!remoteConfig_) {
    // The store needs an open database, which is why the configuration follows step 6.
    configStore_ = std::make_shared<DatabaseConfigStore>(database_);
    remoteConfig_ = APMRemoteConfig::initWithAppID(
        appID_, configHooks(configStore_, persistedConfig_, identity_));
    // The database stays open after this failure, and the next start tries only the configuration
    // again.
    if (!remoteConfig_) return false;
    // Parts below the engine read the settings through the current instance.
    APMRemoteConfig::setCurrent(remoteConfig_);
  }
  // 8, 9. Audience evaluator and reporters.
  audience_ = services_.reporters->makeAudience(database_);
  if (!audience_) return false;
  setSessionReporter(APMSessionReporter::initWithPersistedConfig(persistedConfig_));
  if (!searchAdReporter_) {
    // The reporter shares the scheduler's worker queue and hands its events back through the
    // static analytics entry.
    searchAdReporter_ = APMSearchAdReporter::initWithWorkerQueue(
        scheduler_->workerQueue(), persistedConfig_,
        [](const std::string& origin, const std::string& name, const platform::Value& parameters) {
          APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
        });
  }
  // 10.
  std::string folder = APMFilePathForDatabaseName(databaseName_);
  if (!folder.empty()) {
    // The parent directory of the database path is excluded, not only the database itself. A
    // failure is logged and does not stop the start.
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
  // Failing to delete old data only costs space, so start-up continues.
  if (!stale.ok())
    log(5, 23018, "Unable to delete stale data. Error", {APMLogContext(stale.error())});
  // 14.
  updateConsentSettingsUtilWithRemoteConfig();
  // 15.
  checkPSMDependencyOnWorkerQueue();
  checkODM2DependencyOnWorkerQueue();
  setupODM2ConversionService();
  fetchSBT();
  checkAppConfigDiagnosticsOnWorkerQueue();
  maybeDeleteExpiredPSMValueOnWorkerQueue();
  // The opt-out must be stored before first open, so the first events carry it.
  updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  removeLegacyGBRAIDUserProperty();
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  // Placed before first open so that the session number is in order when the first events are
  // recorded.
  backfillSessionNumber();
  reportFirstOpenOnWorkerQueue();
  // 16.
  if (auto link = APMUserDefaults::sharedUserDefaults()->stringForKey(APMUserDefaultsDeepLinkKey);
      link && !link->empty()) {
    // A deep link already stored makes a request for a deferred one needless, so the stored
    // campaign is reported instead.
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (services_.reporters->shouldAllowRequestDeferredDeepLink()) {
    if (services_.configuration->isExpired(*database_)) {
      // The settings are out of date, so the request waits for the next configuration fetch; with
      // current settings it is sent at once.
      shouldRequestDeferredDeepLinkAfterConfigFetch_ = true;
    } else {
      services_.reporters->requestDeferredDeepLink();
    }
  }
  // 17.
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  // 18.
  if (!services_.configuration->isExpired(*database_) && remoteConfig_->PSMGroupIDEnabled())
    initiateODMGroupIDProtocol();
  // 19, 20.
  if (searchAdReporter_) {
    // Enabled before it is started, so that start finds the reporter switched on.
    searchAdReporter_->setSearchAdReporterEnabled(true);
    searchAdReporter_->start();
  }
  tcfClient_ = std::make_shared<APMTCFClient>(
      [](const std::string& origin, const std::string& name, const platform::Value& parameters) {
        APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
      });
  // The region is set before the consent data is read, so that the reading already takes it into
  // account.
  tcfClient_->setIsDMARegion(remoteConfig_->isDMARegion());
  tcfClient_->setConsentFromTCFData();
  // 21.
  if (persistedConfig_->rozororuFeatureRollouts() && !isRozororuRemoteConfigSDKPresent()) {
    // Rollouts saved by an earlier run are dropped when the SDK they belong to is no longer
    // present.
    persistedConfig_->setRozororuFeatureRollouts(std::nullopt);
  }
  // 22.
  subscribeForAppForegroundBackgroundNotifications();
  // Reached only with every required part in place; the caller then marks the components as
  // initialized.
  return true;
}
