// The process's experiments manager: libraries register under an SDK name with default flags
// and get a client; fetched snapshots wait as pending until activated; a flag reads from the
// activated snapshot, then the launched one, then the defaults. Its dictionaries live on
// "APMEExperimentSerialQueue".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/client.h"
#include "measurement/experiments/snapshot.h"
#include "measurement/experiments/task_manager.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMMonitor;

class APMEManager : public APMETaskManagerDelegate,
                    public std::enable_shared_from_this<APMEManager> {
 public:
  // Made once with a new task manager, which is then started.
  static std::shared_ptr<APMEManager> sharedInstance();
  static void resetForTesting();
  static std::shared_ptr<APMMonitor> monitor();
  // The framework version "10000000" without its last three characters.
  static int64_t version();

  // The manager becomes the task manager's delegate; the task manager is not started.
  static std::shared_ptr<APMEManager> initWithTaskManager(
      std::shared_ptr<APMETaskManager> taskManager);

  // Registration is complete when this returns: a lookup right after it answers the
  // defaults. Null for a missing property, an empty name (800001) or a default value that is
  // neither number nor text (800002).
  std::shared_ptr<APMEClient> registerSDKProperty(
      const std::shared_ptr<APMESDKProperty>& property,
      const std::map<std::string, platform::Value>& defaultFlags);
  std::shared_ptr<APMEClient> clientForSDKName(const std::string& SDKName);
  platform::Value flagValueForFlagName(const std::string& flagName, const std::string& SDKName);
  // True when a pending snapshot was activated, false when there was none; an error for an
  // empty name.
  platform::Result<bool> activateSnapshotOfSDK(const std::string& SDKName);
  // -1 unknown or unregistered, -2 no usable activated snapshot, 0 fresh, 1 stale.
  int64_t activatedSnapshotStatusOfSDKName(const std::string& SDKName);
  void resetToDefaultsOfSDKName(const std::string& SDKName);
  // Experiments of the activated snapshots of clients without a diversion key of their own,
  // ascending.
  std::vector<int64_t> experimentIDs();
  void reset();
  void clearAndDelete();

  const std::shared_ptr<APMETaskManager>& taskManager() const { return taskManager_; }
  const platform::QueuePtr& queue() const { return queue_; }

  // APMETaskManagerDelegate
  bool taskManagerShouldFetchExperiments(APMETaskManager&) override;
  void taskManager(APMETaskManager&, const APMESnapshots& activated, const APMESnapshots& pending,
                   const APMESnapshots& launched) override;
  void taskManager(APMETaskManager&, const APMESnapshots& snapshots,
                   const APMEErrorsBySDKName& errors) override;
  void taskManager(APMETaskManager&, const APMESnapshots& upserted) override;

  void dispatchAsyncOnSerialQueue(platform::Block block);
  void dispatchSyncOnSerialQueue(const platform::Block& block);

 private:
  struct Token {};

 public:
  APMEManager(Token, std::shared_ptr<APMETaskManager> taskManager);

 private:
  std::shared_ptr<APMETaskManager> taskManager_;
  platform::QueuePtr queue_;
  // Serial queue only.
  std::map<std::string, std::shared_ptr<APMESnapshot>> activatedSnapshotsBySDKName_;
  std::map<std::string, std::shared_ptr<APMESnapshot>> pendingSnapshotsBySDKName_;
  std::map<std::string, std::shared_ptr<APMESnapshot>> launchedSnapshotsBySDKName_;
  std::map<std::string, std::shared_ptr<APMEClient>> registeredClientsBySDKName_;
  std::map<std::string, std::map<std::string, std::shared_ptr<APMPBFlag>>> defaultFlagsBySDKName_;
};
