// APMMeasurement: the engine object. One per process; owns the worker queue and every
// component the measurement parts reach through it. Its operations are split by category
// into measurement_*.cpp files; every *OnWorkerQueue operation runs on the worker queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/alarm.h"
#include "measurement/base/scheduler.h"
#include "measurement/engine/engine_services.h"
#include "measurement/reporting/on_device_conversion.h"
#include "measurement/rules/value.h"
#include "measurement/storage/database_rows.h"
#include "platform/foundation/notifications.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/net/http.h"
#include "platform/storekit/storekit.h"
#include "utilities/network.h"

class APMDatabase;
class APMMonitor;
class APMPBMeasurementBundle;
class APMPersistedConfig;
class APMRemoteConfig;
class APMPBEvent;
class APMRemoteConfigStore;
class APMSessionReporter;
class APMTCFClient;
namespace platform::runtime {
class Object;
}

inline constexpr const char* APMMeasurementWorkerQueueLabel = "com.davazi.measurement.worker";
inline constexpr const char* APMMeasurementDatabaseName = "davazi-app-measurement.sql";
inline constexpr const char* APMMeasurementAlarmName = "Measurement timer";
inline constexpr int64_t APMDatabaseUserAttributePerOriginMaxCount = 25;

// The static entry's side of the engine; the engine holds it weakly.
class APMMeasurementDelegate {
 public:
  virtual ~APMMeasurementDelegate() = default;
};

// The interceptor the static entry hands with every event: origin, name, parameters, time.
using APMLogEventInterceptor =
    std::function<void(const std::string& origin, const std::string& name,
                       const platform::Value& parameters, double timestamp)>;

class APMMeasurement : public DVUNetworkLoggerDelegate,
                       public DVUNetworkReachabilityDelegate,
                       public std::enable_shared_from_this<APMMeasurement> {
 public:
  // Class operations.
  static void initializeSharedInstanceWithAppID(const std::string& appID,
                                                bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::vector<std::string>& safelistedEvents);
  static bool hasSharedInstance();
  static std::shared_ptr<APMMeasurement> sharedInstance();
  static std::shared_ptr<APMMonitor> monitor();
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  // Stops the shared engine's queued work from finding it and forgets it.
  static void resetForTesting();

  // Creation; nothing for an empty app identifier (23170).
  static std::shared_ptr<APMMeasurement> initWithAppID(
      const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents);
  static std::shared_ptr<APMMeasurement> initWithDatabaseName(
      const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<DVUNetwork> network, std::shared_ptr<APMScheduler> scheduler,
      std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
      bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents);
  ~APMMeasurement() override;

  // Accessors.
  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<APMDatabase>& database() const { return database_; }
  const std::shared_ptr<APMEngineIdentity>& identity() const { return identity_; }
  const std::shared_ptr<DVUNetwork>& network() const { return network_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  const std::shared_ptr<APMEngineAudience>& audience() const { return audience_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  std::shared_ptr<APMRemoteConfig> remoteConfigInstance() const;
  const std::vector<std::string>& safelistedEvents() const { return safelistedEvents_; }
  double initTimestamp() const { return initTimestamp_; }
  bool isEnabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  void setIsAnalyticsCollectionEnabled(bool value) { isAnalyticsCollectionEnabled_ = value; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  void setIsAnalyticsCollectionDeactivated(bool value) {
    isAnalyticsCollectionDeactivated_ = value;
  }
  bool isNetworkRequestPending() const { return isNetworkRequestPending_; }
  void setIsNetworkRequestPending(bool value) { isNetworkRequestPending_ = value; }
  bool isUploadOnAppResignInProgress() const { return isUploadOnAppResignInProgress_; }
  void setIsUploadOnAppResignInProgress(bool value) { isUploadOnAppResignInProgress_ = value; }
  // Nothing once the delegate is gone.
  std::shared_ptr<APMMeasurementDelegate> measurementDelegate() const { return delegate_.lock(); }
  void setMeasurementDelegate(std::weak_ptr<APMMeasurementDelegate> d) { delegate_ = std::move(d); }
  // Made at start-up on the worker queue (nothing before); read it there.
  const std::shared_ptr<APMTCFClient>& tcfClient() const { return tcfClient_; }
  int64_t sbtMicros() const { return sbtMicros_; }
  void setSbtMicros(int64_t value) { sbtMicros_ = value; }
  bool didInitializeComponents() const { return didInitializeComponents_.load(); }
  void setDidInitializeComponents(bool value) { didInitializeComponents_.store(value); }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  void setSuspendedUploadTimestamp(double value) { suspendedUploadTimestamp_ = value; }
  bool shouldUpdateNPAUserProperty() const { return shouldUpdateNPAUserProperty_; }
  void setShouldUpdateNPAUserProperty(bool value) { shouldUpdateNPAUserProperty_ = value; }
  const std::string& appID() const { return appID_; }
  const std::string& previousDMPAppID() const { return previousDMPAppID_; }
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }

  // Start-up (measurement_startup.cpp).
  bool startMeasurementOnWorkerQueue();
  void tcfClientSetConsentFromData();
  // The file manager's attributes of the item ("NSFileType", "NSFileSize",
  // "NSFileCreationDate", "NSFileModificationDate"); nothing for an empty path or, logged
  // (23022), for an item that can't be read.
  static std::optional<platform::Value> fileAttributesForPath(const std::string& path);
  static bool isRozororuRemoteConfigSDKPresent();
  // Whether every object answers the placeholder operation that category methods bring.
  static bool isObjCFlagPresent();

  // Enable, reset and wipe (measurement_enable.cpp).
  bool shouldEnableMeasurement() const;
  void setEnabled(bool enabled);
  void setEnabledOnWorkerQueue(bool enabled);
  bool shouldWipeDataWithAppID(const std::string& appID, const std::string& appIDFromDMP,
                               const std::string& persistedAppIDFromDMP) const;
  void updatePersistedAppIDFromDMP();
  bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID);
  bool wipeoutAnalyticsDataAndResetComponents();

  // Lifecycle (measurement_lifecycle.cpp). What the class does at load: observes the
  // application's did-finish-launching notification, once per notification centre.
  static void load();
  static void subscribeForAppDidFinishLaunchingNotifications();
  static void handleAppDidFinishLaunching(const platform::Notification& notification);
  void subscribeForAppForegroundBackgroundNotifications();
  void handleAppDidBecomeActiveEvent(const platform::Notification& notification);
  void handleAppWillResignActiveEvent(const platform::Notification& notification);
  void handleAppWillEnterForegroundNotification();

  // Event entry (measurement_entry.cpp).
  // Keeps, on the worker queue, the purchased transactions whose fingerprint the database has
  // not seen (and those without one), and hands them to `callback` on a global queue.
  void filterPurchaseTransactions(
      std::vector<platform::storekit::SKPaymentTransaction> transactions,
      std::function<void(std::vector<platform::storekit::SKPaymentTransaction>)> callback);
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const platform::Value& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor,
                          APMLogEventInterceptor interceptor,
                          const platform::Value& addedScreenParameters);
  void logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                       const std::string& name, const platform::Value& parameters,
                                       double timestamp, bool enabled, bool ignoreEnabled,
                                       bool ignoreInterceptor,
                                       const APMLogEventInterceptor& interceptor,
                                       const platform::Value& addedScreenParameters);
  void logEventOnWorkerQueue(APMEvent event, bool notifyEventListeners);
  void logEvent(std::optional<APMEvent> event);
  void setDefaultEventParameters(const platform::Value& parameters);
  // Starts on-device conversion measurement with the user data, on the worker queue.
  void setODMUserData(const platform::Value& userData);
  void handleSetDefaultEventParametersOnWorkerQueue(const platform::Value& parameters,
                                                    bool backfillEvents);
  bool shouldBackfillEvents();
  platform::Value parametersWithAddedDefaultEventParameters(
      const platform::Value& parameters) const;
  // Applies `parameters` to the stored raw events the filter accepts (all without one).
  void backfillEventsWithParameters(
      const platform::Value& parameters, bool isPublic,
      const std::function<bool(const APMRawEventData&)>& eventFilter = nullptr);
  void backfillSessionID(const APMValue& sessionID, const APMValue& sessionNumber);
  void writeSessionStartEventOnWorkerQueue(const APMEvent& event);
  void incrementDiagnosticsSignal(const std::string& signal, const std::string& metadata);
  void setSessionTimeoutInterval(double seconds);

  // Campaign attribution of opened URLs (measurement_attribution.cpp). The entry must not
  // be called on the worker queue; the rest run on it.
  void handleNonFirstOpenEventURL(const platform::URL& url, double eventTimestampInSeconds,
                                  const std::optional<platform::URL>& referrerURL = std::nullopt);
  void handleOpenURLOnWorkerQueue(const std::optional<platform::URL>& url,
                                  const platform::Value& clickTimestampInMs,
                                  double eventTimestampInSeconds,
                                  const platform::Value& extraParameters);
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs);
  bool shouldAllowClickID() const;
  // The web page of a browsing activity; nothing (logged) for any other activity.
  static std::optional<platform::URL> deepLinkFromUserActivity(
      const std::shared_ptr<platform::runtime::Object>& userActivity);
  // Caches the link the application was launched with, for the start-up report.
  static void handleStoredURLAfterAppLaunchWithNotification(
      const platform::Notification& notification);
  // Deferred deep link, on the worker queue.
  bool shouldAllowRequestDeferredDeepLink();
  void requestDeferredDeepLink();

  // Event road (measurement_road.cpp).
  void handleInternalEventOnWorkerQueue(APMEvent event);
  void handleEventOnWorkerQueue(APMEvent event);
  void writeEventOnWorkerQueue(const APMEvent& event);
  void writeFilteredEventOnWorkerQueue(APMEvent event);
  // `aggregatesExist`: whether the event's aggregates row exists, when the caller has just
  // read it in the same transaction; read here otherwise.
  bool writeEvent(APMEvent& event, bool isPublicEvent, bool isRealtime,
                  std::optional<bool> aggregatesExist = std::nullopt);
  std::optional<APMEvent> eventAfterSafelistingEvent(const APMEvent& event);
  bool dedupeSubscriptionEvent(const APMEvent& event);
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event);
  bool updateLifetimeValueWithEvent(const APMEvent& event);
  void incrementOnWorkerQueueDiagnosticsSignal(const std::string& signal,
                                               const std::optional<std::string>& metadata);
  void incrementOnWorkerQueueByCount(int64_t count, const std::string& signal,
                                     const std::optional<std::string>& metadata);
  // Clears the unmatched first open and queues a realtime "_fx" at the timestamp.
  void logFirstOpenConsentedEvent(double timestamp);
  std::shared_ptr<APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttribute>& userAttributes);

  // Daily caps (measurement_caps.cpp).
  bool shouldProcessEvent(const APMEvent& event, APMDailyCounts& dailyCounts, bool isPublicEvent,
                          bool isNewEventType);
  bool isRealtimeEvent(APMEvent& event, APMDailyCounts& dailyCounts);
  void maybeAddDebugAndRealtimeParameters(APMEvent& event);
  bool checkConversion(APMEvent& event, APMDailyCounts& dailyCounts);
  bool checkRealtime(APMEvent& event, APMDailyCounts& dailyCounts);

  // User properties (measurement_user_properties.cpp).
  void setUserAttribute(std::optional<APMUserAttribute> attribute);
  void removeUserAttribute(std::optional<APMUserAttribute> attribute);
  void setUserAttributeOnWorkerQueue(const APMUserAttribute& attribute);
  void removeUserAttributeOnWorkerQueue(const APMUserAttribute& attribute);
  bool setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute);
  using UserAttributeCallback = std::function<void(std::optional<APMUserAttribute>)>;
  void userAttributeWithName(const std::string& name, UserAttributeCallback callback);
  using UserPropertiesCallback = std::function<void(platform::Value)>;
  void userPropertiesIncludingInternal(bool includeInternal, UserPropertiesCallback callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
  bool hasUserPropertyUserIDOnWorkerQueue();
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  std::optional<int64_t> shouldDisableAdPersonalization();
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void updateAdPersonalizationConsentFromNPAValue(std::optional<int64_t> value);
  void updateConsentSettingsUtilWithRemoteConfig();
  // The Info.plist switch for registering with the ad network; on unless it is a number.
  static bool shouldAllowAdNetworkRegistration();
  // A legacy "_gbraid" property becomes the stored campaign information, once.
  void updateCachedAdCampaignInfoWithExistingGBRAIDProperty();
  void removeLegacyGBRAIDUserProperty();

  // Upload scheduling (measurement_schedule.cpp).
  void updateSchedule();
  double nextUploadingTime();
  // `stored`, or now when it lies ahead of the clock: then stored as now through `store`.
  double storedTimeUpToNow(const char* name, double stored, double now,
                           void (APMPersistedConfig::*store)(double));
  void logStoredTimeAhead(const char* name, double stored, double now);
  // The time the schedule counts the newest data `newest` from, read at `now`.
  double newestDataTimeUpToNow(double newest, double now);
  bool hasDataToUpload();
  void uploadDataOrRegisterAlarm();
  void reachabilityDidChange() override;
  void terminateBackgroundTask();

  // Bundling and sampling (measurement_bundling.cpp, measurement_sampling.cpp).
  bool bundleRawEvents();
  // At a session start: session-scoped audience results and counts start again. Then the
  // events' engagement time is added to "_lte" and "_se", stored and in the bundle's properties.
  void evaluationTimeFromRawEvents(const std::vector<APMEvent>& events,
                                   APMPBMeasurementBundle& bundle);
  bool updateUserEngagement(int64_t milliseconds, APMPBMeasurementBundle& bundle,
                            bool sessionScoped);
  // Takes or restores the events snapshot when analytics storage changed since the last bundle;
  // answers the bundle's consent text to keep when it differs from the last one.
  std::optional<std::string> handleAnalyticsStorageConsentTransitions(
      const APMPBMeasurementBundle& bundle);
  std::optional<std::vector<std::shared_ptr<APMPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<APMPBEvent>>& events, platform::Error* error);
  bool canEventBeSampled(const APMPBEvent& event);
  bool isEventBundledAfterRoll(int64_t rate);

  // Batch upload (measurement_upload.cpp).
  void uploadData();
  bool isNetworkReadyForRequest();
  struct BundlePair {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    int64_t rowID = 0;
  };
  std::vector<BundlePair> filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::string& resettableDeviceID,
      const std::string& vendorDeviceID, const std::vector<BundlePair>& bundles);
  void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs);
  void networkUploadCompletionHandler(const std::optional<platform::net::Response>& response,
                                      const std::optional<platform::Error>& error);
  // An attempt that did not reach the service's success: recorded, counted on the bundles and
  // retried on the schedule.
  void uploadFailedWithStatus(int64_t status, const std::optional<platform::Error>& error,
                              const std::vector<int64_t>& bundleIDs);
  // Acknowledged bundles the database could not delete: uploads are suspended, and the deletion
  // is retried before the next one.
  void acknowledgedBundlesNotDeleted(const platform::Error& error);

  // Configuration fetch (measurement_config_fetch.cpp).
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(
      const std::optional<platform::net::Response>& response,
      const std::optional<platform::Bytes>& data, const std::optional<platform::Error>& error);
  // Parses and stores a fetched configuration in one transaction, then keeps its validators.
  void applyFetchedConfiguration(const platform::net::Response& response,
                                 const platform::Bytes& body);

  // The network client's logging bridge.
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                               const platform::List& contexts) override;
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message,
                               const platform::Value& context) override;
  void DVUNetwork_logWithLevel(long level, long messageCode, const std::string& message) override;

  // Sessions (measurement_sessions.cpp).
  // Read on the main thread by the screen-view reporter while a reset may replace it.
  std::shared_ptr<APMSessionReporter> sessionReporter() const;
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void removeSessionUserPropertiesOnWorkerQueue();
  // Background events: an "extend_session" event extends or restarts the session.
  void processSessionFromEvent(const APMEvent& event, bool extend);
  // Answers on the worker queue; every failure is code 13 with the value 0.
  void sessionIDWithCompletion(
      std::function<void(int64_t, std::optional<platform::Error>)> completion);
  // Counts how the application is set up, while the configuration asks for it.
  void checkAppConfigDiagnosticsOnWorkerQueue();

  // On-device conversion over private set membership (measurement_odm.cpp); all on the
  // worker queue.
  const APMOnDeviceConversionLinks& onDeviceConversionLinks();
  const std::shared_ptr<APMPSMContext>& ODM1Context() const { return ODM1Context_; }
  void setODM1Context(std::shared_ptr<APMPSMContext> context) { ODM1Context_ = std::move(context); }
  const std::shared_ptr<APMGroupContext>& ODM1GroupContext() const { return ODM1GroupContext_; }
  void setODM1GroupContext(std::shared_ptr<APMGroupContext> context) {
    ODM1GroupContext_ = std::move(context);
  }
  void checkPSMDependencyOnWorkerQueue();
  void initiateODM1ProtocolWithUserData(const platform::Value& userData);
  bool shouldRetrievePSMResponse();
  bool shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress);
  bool shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber);
  bool shouldRetrievePSMResponseWithHashedIdentifier(const platform::Value& hashedIdentifier);
  std::shared_ptr<APMPSMClient> PSMClientWithEmailAddress(const std::string& emailAddress);
  std::shared_ptr<APMPSMClient> PSMClientWithPhoneNumber(const std::string& phoneNumber);
  std::shared_ptr<APMPSMClient> PSMClientWithHashedEmailAddress(const platform::Value& hashed);
  std::shared_ptr<APMPSMClient> PSMClientWithHashedPhoneNumber(const platform::Value& hashed);
  std::shared_ptr<APMPSMClient> PSMClientWithCachedInputs();
  void cachePSMInputsFromClient(APMPSMClient& client);
  void clearCachedPSMInputs();
  bool shouldAllowODMFeature();
  bool ODM1ValueExists();
  void initiateODMSessionStartProtocolWithTimestamp(double timestamp);
  std::optional<std::string> PSMRequestURL();
  void retrievePSMResponse(const std::shared_ptr<APMPSMContext>& context);
  void maybeSchedulePSMRetry(const std::shared_ptr<APMPSMContext>& context);
  void handlePSMValueOnWorkerQueue(const std::string& value, bool isSessionValue);
  void incrementPSMCountOnWorkerQueueWithName(const std::string& name);
  bool isExpiredODMValueWithName(const std::string& name);
  // After an upload pass with nothing left to send: a query that waited for its network client.
  void resumePostponedPSMRequest();
  // The on-device conversion work that follows a written session-start event.
  void updateOnDeviceConversionAfterSessionStart(double timestamp);
  void maybeDeleteExpiredPSMValueOnWorkerQueue();
  // On-device conversion through the conversion service (measurement_odm2.cpp); all on the
  // worker queue.
  const std::shared_ptr<ODCConversionService>& conversionService() const {
    return conversionService_;
  }
  void setConversionService(std::shared_ptr<ODCConversionService> service) {
    conversionService_ = std::move(service);
  }
  void checkODM2DependencyOnWorkerQueue();
  void setupODM2ConversionService();
  bool isODM2EnabledInPlist();
  bool isODM2SessionStartEnabledInPlist();
  bool areCommonConversionServiceConditionsSatisfied();
  bool isAdsOnDeviceConversionEnabled();
  bool isAdsOnDeviceConversionForSessionStartEnabled();
  bool isODFEnabled();
  std::optional<double> firstLaunchDate();
  void updateAdsOnDeviceConversionMeasurement();
  void handleAdsOnDeviceConversionValue(const std::string& value,
                                        const std::optional<platform::Error>& error);
  void updateAdsOnDeviceConversionMeasurementForSession();
  void handleAdsOnDeviceConversionSessionValue(const std::string& value,
                                               const std::optional<platform::Error>& error);
  void migrateODM2Value();
  void migrateODM2ValueToCohort();
  void migrateODM2ValueFromPSMValueGADS();
  void updateAdsOnDeviceConversionGroupInfo();
  void handleAdsOnDeviceConversionGroupInfoValue(const std::string& value,
                                                 const std::optional<platform::Error>& error);
  void fetchSBT();
  void handleFetchSBTResult(int64_t micros, const std::optional<platform::Error>& error);
  void updateODFIDs();
  void updateODFAppInstallationID();
  void handleODFAppInstallationID(const std::string& identifier);
  void updateODFMatchingID();
  void handleODFMatchingID(const std::string& identifier,
                           const std::optional<platform::Error>& error);
  void logODFDeferredFirstOpenEventwithTimestamp(double timestamp);
  void resetAndWipeAdsOnDeviceConversionData();
  // A realtime "_fx" with the first-open parameters and the given "_fxs" source.
  void writeFirstOpenConsentedEventOnWorkerQueue(const std::string& source, double timestamp);
  // Runs an outside service's answer on the worker queue under the block identifier; safe from
  // any thread.
  void scheduleServiceAnswer(const std::string& blockID,
                             std::function<void(APMMeasurement&)> block);

  // The daily aggregate group query (measurement_odm_group.cpp).
  std::shared_ptr<APMPSMGroupClient> PSMGroupClientWithCachedInputs();
  int32_t PSMDayIndex();
  void initiateODMGroupIDProtocol();
  void handleODMGroupIDResponse(const std::shared_ptr<APMGroupContext>& context,
                                const std::string& groupID,
                                const std::optional<platform::Error>& error);
  void handleODMGroupIDOnWorkerQueue(const std::string& groupID);
  // The stored on-device values for an event's metadata; nothing when none is stored.
  std::shared_ptr<class APMPBOnDeviceMeasurementInfo> onDeviceMeasurementInfo();
  // Bit flags of what is linked: 2 private-set-membership client, 4 older and 8 current
  // conversion service.
  int32_t onDeviceConversionLinkFlags();

  // First open and updates (measurement_first_open.cpp).
  void reportFirstOpenOnWorkerQueue();
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  bool isVersionSameAsOriginalVersion() const;
  platform::Value firstOpenConsentedEventParams();
  platform::Value paramsWithAddedFirstOpenConsentedEventParams(const platform::Value& parameters);
  double firstOpenTimestamp();
  void backfillSessionNumber();

  // Seconds since boot, as uploads are suspended by.
  static double secondsSinceBoot();

 private:
  struct Private {};

 public:
  explicit APMMeasurement(Private);

 private:
  bool runStartUpSequence();
  bool setFirstOpenPropertyOnWorkerQueue(const std::string& name, int64_t value,
                                         double lastSetTimestamp, int64_t queryFailureCode,
                                         const std::string& queryFailureMessage,
                                         int64_t missingCode, const std::string& missingMessage);
  void scheduleWeakly(const std::string& blockID, std::function<void(APMMeasurement&)> block);
  platform::Result<std::vector<APMRawEventData>> rawEventsForNextBundle(int64_t fingerprint,
                                                                        int64_t& lastTakenRowID,
                                                                        int64_t& takenCount);

  std::string databaseName_;
  std::atomic<bool> didInitializeComponents_{false};
  std::mutex initializeComponentsLock_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMEngineAudience> audience_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMEngineIdentity> identity_;
  std::shared_ptr<DVUNetwork> network_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMRemoteConfig> remoteConfig_;
  // The configuration reaches the database through this; it holds it weakly.
  std::shared_ptr<APMRemoteConfigStore> configStore_;
  std::shared_ptr<APMScheduler> scheduler_;
  mutable std::mutex sessionReporterLock_;
  std::shared_ptr<APMSessionReporter> sessionReporter_;
  void setSessionReporter(std::shared_ptr<APMSessionReporter> reporter);
  APMEngineServices services_;
  // Made at start-up on the worker queue; used there.
  std::shared_ptr<APMTCFClient> tcfClient_;
  std::shared_ptr<class APMSearchAdReporter> searchAdReporter_;
  std::vector<int64_t> uploadingBundleIDs_;
  std::string previousDMPAppID_;
  // Why the last start-up could not open the database, for the line that disables analytics.
  std::optional<platform::Error> databaseFailure_;
  double initTimestamp_ = 0;
  double suspendedUploadTimestamp_ = 0;
  // The newest data's time last found ahead of the clock, and the time it counts as: when it
  // was first read.
  struct DataAhead {
    double stored = 0;
    double countedAs = 0;
  } dataAhead_;
  std::string appID_;
  std::vector<std::string> safelistedEvents_;
  bool foundAdPersonalizationPlistFlag_ = false;
  bool shouldUpdateNPAUserProperty_ = false;
  bool shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  bool isAnalyticsCollectionEnabled_ = false;
  bool isAnalyticsCollectionDeactivated_ = false;
  bool isNetworkRequestPending_ = false;
  bool isUploadOnAppResignInProgress_ = false;
  std::weak_ptr<APMMeasurementDelegate> delegate_;
  int64_t sbtMicros_ = -1;
  // On-device conversion: what is linked (looked up once), the query states and the service.
  std::optional<APMOnDeviceConversionLinks> onDeviceConversionLinks_;
  std::shared_ptr<APMPSMContext> ODM1Context_ = std::make_shared<APMPSMContext>();
  std::shared_ptr<APMGroupContext> ODM1GroupContext_ = std::make_shared<APMGroupContext>();
  std::shared_ptr<ODCConversionService> conversionService_;
  std::vector<platform::ObserverToken> lifecycleObservers_;
};

// A first-open time in milliseconds moved up to the next whole hour (an hour moves on).
int64_t APMFirstOpenTimeRoundedUpToNextHour(int64_t milliseconds);
