// The experiments manager's worker: opens the experiments database at start, hands the stored
// snapshots to the manager, decides when to fetch from the experiments service, posts the
// gzip-compressed request, turns the reply into snapshots and per-SDK errors, and writes
// activations, resets and wipes. Everything runs on "APMExperimentWorkerQueue".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/base/alarm.h"
#include "measurement/base/user_defaults.h"
#include "measurement/experiments/client.h"
#include "measurement/experiments/database.h"
#include "measurement/experiments/snapshot.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"

class DVUNetwork;
class APMETaskManager;

inline constexpr double APMEFetchIntervalInSeconds = 14400;
inline constexpr double APMEInitialDelayTimeIntervalInSeconds = 10;
inline constexpr double APMEFetchRetryIntervalInSeconds = 1800;
inline constexpr int APMERetryCount = 6;
inline constexpr double APMEFetchBackoffIntervalInSeconds = 43200;

inline constexpr const char* APMExperimentSuiteName = "APMExperimentSuiteName";
inline constexpr const char* APMExperimentFetchSuccessTimestampKey =
    "APMExperimentFetchSuccessTimestamp";
inline constexpr const char* APMExperimentFetchFailureTimestampKey =
    "APMExperimentFetchFailureTimestamp";
inline constexpr const char* APMExperimentFetchBackoffTimestampKey =
    "APMExperimentFetchBackoffTimestamp";
inline constexpr const char* APMExperimentErrorDomain =
    "com.davazi.dmp.measurement.experiment.ErrorDomain";
// The experiments service's path under its base address.
inline constexpr const char* APMExperimentFetchPath = "/sdk-exp";

using APMESnapshots = std::vector<std::shared_ptr<APMESnapshot>>;
using APMEErrorsBySDKName = std::map<std::string, platform::Error>;

// Implemented by the manager; called on the task manager's worker queue.
// respondsToSelector names the operations it answers ("taskManagerShouldFetchExperiments:").
class APMETaskManagerDelegate {
 public:
  virtual ~APMETaskManagerDelegate() = default;
  virtual bool respondsToSelector(std::string_view) const { return true; }
  virtual bool taskManagerShouldFetchExperiments(APMETaskManager&) { return true; }
  // taskManager:didStartWithActivatedSnapshots:pendingSnapshots:launchedSnapshots:
  virtual void taskManager(APMETaskManager&, const APMESnapshots& activated,
                           const APMESnapshots& pending, const APMESnapshots& launched) = 0;
  // taskManager:didFinishFetchingExperimentSnapshots:withErrors:
  virtual void taskManager(APMETaskManager&, const APMESnapshots& snapshots,
                           const APMEErrorsBySDKName& errors) = 0;
  // taskManager:didUpsertPendingSnapshots:
  virtual void taskManager(APMETaskManager&, const APMESnapshots& upserted) = 0;
};

// Builds the fetch request from the registered SDK properties; one per process.
class APMEExperimentRequestBuilder {
 public:
  static std::shared_ptr<APMEExperimentRequestBuilder> sharedInstance();
  static void resetForTesting();

  // A later property of a name replaces the earlier one; null or nameless logs 880000.
  void addSDKProperty(const std::shared_ptr<APMESDKProperty>& property);
  std::shared_ptr<APMPBExperimentRequest> request() const;
  static std::shared_ptr<APMPBAppProperty> appPropertyProto();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<APMESDKProperty>> clientPropertyBySDKName_;
};

class APMETaskManager : public std::enable_shared_from_this<APMETaskManager> {
 public:
  // The worker queue, alarm, network client for the experiments service, the suite's store,
  // the database path and the time of creation.
  static std::shared_ptr<APMETaskManager> init();
  static std::shared_ptr<APMETaskManager> initWithQueue(
      platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
      std::shared_ptr<DVUNetwork> network, std::shared_ptr<APMUserDefaults> persistedStorage,
      std::string databasePath, double initTimestamp);

  void setDelegate(std::weak_ptr<APMETaskManagerDelegate> delegate);
  const platform::QueuePtr& workerQueue() const { return queue_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }

  // Opens the database, hands the stored snapshots to the delegate and schedules the fetch.
  void startTaskManager();
  // The next fetch time in seconds since 1970, or 0 when the retries have run out.
  double fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure);
  void scheduleFetchingExperimentsOnWorkerQueue();
  void postponeFetchExperiments();
  void fetchExperiments();
  // Status 0 when there was no response. `data` is the inflated body.
  void handleFetchingExperimentsResponse(int64_t statusCode,
                                         const std::optional<platform::Bytes>& data,
                                         const std::optional<platform::Error>& error);

  // Null for a null reply (820015).
  static std::optional<APMESnapshots> experimentSnapshotsFromExperimentResponse(
      const APMPBExperimentResponse* response);
  // Null for a reply without SDK responses.
  static std::optional<APMEErrorsBySDKName> errorsFromExperimentResponse(
      const APMPBExperimentResponse* response);
  // Null for empty data (820025) or data that is not a reply.
  static std::optional<APMESnapshots> experimentSnapshotsFromData(const platform::Bytes& data);

  // Called by the manager; each runs later on the worker queue.
  void activatePendingSnapshot(const std::shared_ptr<APMESnapshot>& snapshot, double timestamp);
  void resetToDefaultsForSDKName(const std::string& SDKName);
  void upsertPendingSnapshots(const APMESnapshots& snapshots);
  void reset();
  void clearAndDelete();

  void dispatchAsyncOnWorkerQueue(platform::Block block);
  void dispatchSyncOnWorkerQueue(const platform::Block& block);

 private:
  struct Token {};

 public:
  APMETaskManager(Token, platform::QueuePtr queue, std::shared_ptr<APMAlarm> alarm,
                  std::shared_ptr<DVUNetwork> network,
                  std::shared_ptr<APMUserDefaults> persistedStorage, std::string databasePath,
                  double initTimestamp);

 private:
  void startTaskManagerOnWorkerQueue();
  void fetchAllSnapshotsOnWorkerQueue();
  void recordFailure(int64_t statusCode, const std::optional<platform::Error>& error);
  std::shared_ptr<APMETaskManagerDelegate> delegate() const;
  // The time stored under `key`, or now when it lies ahead of the clock (then stored so).
  double storedTime(const char* key);

  const platform::QueuePtr queue_;
  const std::shared_ptr<APMAlarm> alarm_;
  const std::shared_ptr<DVUNetwork> network_;
  const std::shared_ptr<APMUserDefaults> persistedStorage_;
  const std::string databasePath_;
  const double initializationTimestamp_;
  // Worker queue only.
  std::unique_ptr<APMEDatabase> database_;
  bool hasMadeInitialFetch_ = false;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<APMETaskManagerDelegate> delegate_;
};
