/*
 * Answers flag lookups for registered SDKs and keeps the state behind them: clients, default
 * flags, and pending, activated and launched snapshots, in maps keyed by SDK name. The maps are
 * touched only in blocks on one serial queue, synchronous where a caller needs a result and
 * asynchronous for resets and task manager callbacks. Snapshots arrive through the taskManager
 * overloads, wait as pending, and move to activated and launched on activation, which is also
 * passed to the task manager. A lookup then tries activated, launched and default values in that
 * order.
 */
#include "measurement/experiments/manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "platform/env/env.h"

namespace {

constexpr const char* kFrameworkVersion = "10000000";
// An activation time at or below this counts as no activation at all.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

// Guards the slot below. Both are function-local statics, so they are built on first use and do
// not depend on the initialisation order of other files.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<APMEManager>& sharedSlot() {
  static std::shared_ptr<APMEManager> manager;
  return manager;
}

// A null value means "no value here", which tells the lookup to try its next source.
platform::Value flagValueIn(const std::shared_ptr<APMESnapshot>& snapshot,
                            const std::string& flagName) {
  if (!snapshot) return {};
  return APMEValueFromFlagProto(snapshot->flagByName(flagName).get());
}

// The snapshot with the stored time and mark kept: an activated snapshot's age counts from its
// activation, not from the start that read it back.
std::shared_ptr<APMESnapshot> copyKeepingStamp(const APMESnapshot& snapshot) {
  auto copy = snapshot.copy();
  if (copy) {
    copy->setTimestamp(snapshot.timestamp());
    copy->setManuallyActivated(snapshot.manuallyActivated());
  }
  return copy;
}

}  // namespace

// The caller that creates the instance also starts its task manager; later callers get the stored
// instance at once. The start runs after the lock is released because the mutex is not recursive:
// code reached from the start that asked for the shared instance on the same thread would
// otherwise block.
std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  std::shared_ptr<APMEManager> manager;
  {
    std::lock_guard lock(sharedMutex());
    if (!sharedSlot()) {
      // resetForTesting empties the slot, so this branch can run more than once in a process. The
      // once flag keeps the reset hook from being added again each time.
      static platform::Once registered;
      platform::callOnce(registered, [] { APMAddResetForTesting(&APMEManager::resetForTesting); });
      sharedSlot() = initWithTaskManager(APMETaskManager::init());
      manager = sharedSlot();
    } else {
      return sharedSlot();
    }
  }
  manager->taskManager()->startTaskManager();
  return manager;
}

void APMEManager::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
  APMEExperimentRequestBuilder::resetForTesting();
}

std::shared_ptr<APMMonitor> APMEManager::monitor() { return APMMonitor::shared(); }

// Drops the last three digits of the version text: "10000000" becomes "10000" and so 10000. Text
// shorter than four characters gives 0, as nothing would be left to parse.
int64_t APMEManager::version() {
  const std::string text = kFrameworkVersion;
  if (text.size() < 4) return 0;
  return std::stoll(text.substr(0, text.size() - 3));
}

APMEManager::APMEManager(Token, std::shared_ptr<APMETaskManager> taskManager)
    : taskManager_(std::move(taskManager)),
      queue_(platform::Env::current().queues->makeSerial("APMEExperimentSerialQueue")) {}

std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(
    std::shared_ptr<APMETaskManager> taskManager) {
  auto manager = std::make_shared<APMEManager>(Token{}, std::move(taskManager));
  // Set here and not in the constructor, because no shared_ptr to the manager exists until
  // make_shared has returned.
  if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
  return manager;
}

// A standard exception ends its own block and is logged, so it does not escape into the queue.
// Changes the block made before throwing stay in place.
void APMEManager::dispatchAsyncOnSerialQueue(platform::Block block) {
  queue_->async([block = std::move(block)] {
    try {
      block();
    } catch (const std::exception& e) {
      logLine(1, 800017, "Exception on async Experimentation serial queue",
              APMLogContext::exception(e));
    }
  });
}

// Runs the block before returning, so blocks may capture the caller's locals by reference. A
// standard exception is logged and not passed on; the caller then returns whatever its result
// variable held at that point, such as a null value, false or -1.
void APMEManager::dispatchSyncOnSerialQueue(const platform::Block& block) {
  auto run = [&block] {
    try {
      block();
    } catch (const std::exception& e) {
      logLine(1, 800018, "Exception on sync Experimentation serial queue",
              APMLogContext::exception(e));
    }
  };
  // A synchronous wait on the serial queue from one of its own blocks would never end, so the
  // block runs in place. This happens, for example, when a delegate told of a fetch error looks up
  // a flag from inside that call.
  if (queue_->isCurrent()) {
    run();
  } else {
    queue_->sync(run);
  }
}

// Everything is checked and converted before the maps are touched, so a single invalid default
// flag returns null and registers nothing. Registering a name again replaces its client and
// defaults but leaves its snapshots, so activated values still win over the new defaults.
std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(
    const std::shared_ptr<APMESDKProperty>& property,
    const std::map<std::string, platform::Value>& defaultFlags) {
  if (!property) {
    logLine(0, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string name = property->name();
  if (name.empty()) {
    logLine(0, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  // The same flag objects are kept twice: by name for the manager's lookups, and as a list for the
  // client.
  std::map<std::string, std::shared_ptr<APMPBFlag>> flagsByName;
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  for (const auto& [flagName, value] : defaultFlags) {
    auto flag = APMEFlagWithName(flagName, value);
    if (!flag) {
      logLine(0, 800002, "Cannot register experiment client invalid flags. Flag name, value",
              flagName, value);
      return nullptr;
    }
    flagsByName[flagName] = flag;
    flags.push_back(flag);
  }
  auto client = APMEClient::initWithSDKProperty(property, flags, weak_from_this());
  if (!client) {
    logLine(1, 800004, "Cannot register client. SDK name", name);
    return nullptr;
  }
  // Synchronous, so that a lookup right after registration finds the client and its defaults.
  dispatchSyncOnSerialQueue([&] {
    if (registeredClientsBySDKName_.count(name)) {
      logLine(3, 800003,
              "Registered an SDK that has already registered. Default flags will be "
              "overwritten. SDK name",
              name);
    }
    registeredClientsBySDKName_[name] = client;
    defaultFlagsBySDKName_[name] = flagsByName;
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
    logLine(8, 800005, "Registered client", name);
  });
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  std::shared_ptr<APMEClient> client;
  dispatchSyncOnSerialQueue([&] {
    auto it = registeredClientsBySDKName_.find(SDKName);
    if (it != registeredClientsBySDKName_.end()) client = it->second;
  });
  return client;
}

// With a default speed of 1 and an activated speed of 60 the result is 60; if neither the
// activated nor the launched snapshot has the flag, it is 1. A null value is returned for empty
// names, an unregistered SDK, or a flag found in none of the three places.
platform::Value APMEManager::flagValueForFlagName(const std::string& flagName,
                                                  const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800010, "Cannot retrieve flag value for empty SDK name");
    return {};
  }
  if (flagName.empty()) {
    logLine(0, 800011, "Cannot retrieve flag value for empty flag name");
    return {};
  }
  platform::Value value;
  dispatchSyncOnSerialQueue([&] {
    // Checked first because snapshots may be present for names that never registered: the task
    // manager callbacks store them without looking for a client.
    if (!registeredClientsBySDKName_.count(SDKName)) {
      logLine(3, 800012, "SDK is not registered yet", SDKName);
      return;
    }
    auto defaults = defaultFlagsBySDKName_.find(SDKName);
    if (defaults == defaultFlagsBySDKName_.end()) {
      logLine(3, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name", SDKName,
              flagName);
      return;
    }
    if (auto activated = activatedSnapshotsBySDKName_.find(SDKName);
        activated != activatedSnapshotsBySDKName_.end()) {
      logLine(8, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
              SDKName, flagName);
      value = flagValueIn(activated->second, flagName);
      // An activated snapshot need not carry every flag, so a missing one falls through to the
      // launched snapshot instead of ending the lookup.
      if (!value.isNull()) return;
    }
    auto launched = launchedSnapshotsBySDKName_.find(SDKName);
    logLine(8, 800016,
            "Cannot find activated flag. Looking for launched flag. SDK name, flag name, "
            "launched flag",
            SDKName, flagName);
    if (launched != launchedSnapshotsBySDKName_.end()) {
      value = flagValueIn(launched->second, flagName);
      if (!value.isNull()) return;
    }
    auto flag = defaults->second.find(flagName);
    if (flag == defaults->second.end()) {
      logLine(8, 800014, "No default flag value. SDK name, flag name", SDKName, flagName);
      return;
    }
    value = APMEValueFromFlagProto(flag->second.get());
    logLine(8, 800019,
            "Cannot find launched flag. Returned the default flag value. SDK name, flag name, "
            "default flag",
            SDKName, flagName, value);
  });
  return value;
}

// An empty name is an error, while a name with nothing pending is a plain false. True means the
// maps were switched; it says nothing about whether the task manager managed to store the change.
platform::Result<bool> APMEManager::activateSnapshotOfSDK(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(3, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    return apm_errorWithCode(1, "SDK name cannot be empty");
  }
  bool activated = false;
  dispatchSyncOnSerialQueue([&] {
    auto it = pendingSnapshotsBySDKName_.find(SDKName);
    if (it == pendingSnapshotsBySDKName_.end()) {
      logLine(3, 800023, "No pending snapshot to activate. SDK name", SDKName);
      return;
    }
    auto pending = it->second;
    // One time is used for the map entry and for the task manager, so both count the snapshot's
    // age from the same moment.
    const double timestamp = platform::Env::current().now();
    auto active = APMESnapshot::initWithSDKName(SDKName, {});
    active->setTimestamp(timestamp);
    // Splits the pending snapshot. With the launched experiment holding launched=1 and experiment
    // 7 holding speed=70, the first becomes the launched snapshot and speed goes into the new
    // active one under 7. Without a launched experiment, the previous launched snapshot stays in
    // force.
    for (const auto& experiment : pending->experiments()) {
      if (experiment->experimentID() == APMELaunchedExperimentID) {
        launchedSnapshotsBySDKName_[SDKName] = APMESnapshot::initWithSDKName(SDKName, {experiment});
      } else {
        active->addFlags(experiment->flags(), experiment->experimentID());
      }
    }
    activatedSnapshotsBySDKName_[SDKName] = active;
    // The local pointer taken above keeps the snapshot alive after this erase, as the task manager
    // still needs it whole, launched experiment included.
    pendingSnapshotsBySDKName_.erase(it);
    if (taskManager_) taskManager_->activatePendingSnapshot(pending, timestamp);
    logLine(8, 800028, "Successfully activated a snapshot of SDK", SDKName);
    activated = true;
  });
  return activated;
}

// Returns -1 for an empty or unregistered name, -2 when nothing has been activated or the entry
// has no time, 1 when the activation is older than the time to live, and 0 otherwise. An age
// exactly equal to the limit still gives 0.
int64_t APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800024, "Cannot check activated snapshot for empty SDK Name");
    return -1;
  }
  int64_t status = -1;
  dispatchSyncOnSerialQueue([&] {
    if (!registeredClientsBySDKName_.count(SDKName)) return;
    auto it = activatedSnapshotsBySDKName_.find(SDKName);
    if (it == activatedSnapshotsBySDKName_.end() || it->second->timestamp() <= kEpsilon) {
      status = -2;
      return;
    }
    // The absolute value covers a clock set back after activation: a stamp further ahead than the
    // time to live counts as expired too, instead of staying fresh until the clock catches up.
    const double age = std::fabs(platform::Env::current().now() - it->second->timestamp());
    status = age > APMEFlagTimeToLiveInSeconds ? 1 : 0;
  });
  return status;
}

// Removes only the activated entry. Pending and launched entries stay, so the next lookup can
// still find a launched value before the default. The work is queued, but a lookup made afterwards
// from the same thread, outside the queue, waits its turn behind it and sees the result.
void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    logLine(0, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, SDKName] {
    auto self = weak.lock();
    if (!self) return;
    // A name with no activated snapshot stops here, even if its client is registered, and the task
    // manager is not called.
    if (self->activatedSnapshotsBySDKName_.erase(SDKName) == 0) {
      logLine(0, 800026, "Cannot reset to defaults for unregistered SDK name", SDKName);
      return;
    }
    if (self->taskManager_) self->taskManager_->resetToDefaultsForSDKName(SDKName);
    logLine(8, 800027, "Reset all experiments to default. SDK name", SDKName);
  });
}

// Leaves out clients whose SDK property has a diversion key. The result is sorted but not made
// unique, so an experiment active in two SDKs appears twice.
std::vector<int64_t> APMEManager::experimentIDs() {
  std::vector<int64_t> identifiers;
  dispatchSyncOnSerialQueue([&] {
    for (const auto& [name, client] : registeredClientsBySDKName_) {
      if (!client->SDKProperty()->diversionKey().empty()) continue;
      auto it = activatedSnapshotsBySDKName_.find(name);
      if (it == activatedSnapshotsBySDKName_.end()) continue;
      for (const auto& experiment : it->second->experiments()) {
        identifiers.push_back(experiment->experimentID());
      }
    }
  });
  std::sort(identifiers.begin(), identifiers.end());
  return identifiers;
}

// Clients and their default flags are kept, so lookups go on working and return defaults until new
// snapshots arrive. The weak pointer lets the manager be destroyed while the block is still
// queued.
void APMEManager::reset() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->taskManager_) self->taskManager_->reset();
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

// Clears the same three maps as reset; the difference lies in which task manager call is made.
void APMEManager::clearAndDelete() {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->taskManager_) self->taskManager_->clearAndDelete();
    self->activatedSnapshotsBySDKName_.clear();
    self->pendingSnapshotsBySDKName_.clear();
    self->launchedSnapshotsBySDKName_.clear();
  });
}

// One client is enough for a fetch: one without a delegate, with a delegate that does not
// implement the question, or whose delegate says yes. The result is false only when every client
// declines or none is registered.
bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager&) {
  // Copied out so that the delegates are asked after the block has ended, not while the maps are
  // being walked.
  std::vector<std::shared_ptr<APMEClient>> clients;
  dispatchSyncOnSerialQueue([&] {
    for (const auto& [name, client] : registeredClientsBySDKName_) clients.push_back(client);
  });
  for (const auto& client : clients) {
    auto delegate = client->delegate();
    if (!delegate || !delegate->respondsToSelector("shouldFetchExperimentsForClient:")) {
      return true;
    }
    if (delegate->shouldFetchExperimentsForClient(*client)) return true;
  }
  return false;
}

// Merges snapshots into the maps name by name: a name in a list replaces its entry, and names not
// listed keep theirs. Null snapshots and those without a name are skipped.
void APMEManager::taskManager(APMETaskManager&, const APMESnapshots& activated,
                              const APMESnapshots& pending, const APMESnapshots& launched) {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, activated, pending, launched] {
    auto self = weak.lock();
    if (!self) return;
    auto store = [](const APMESnapshots& from,
                    std::map<std::string, std::shared_ptr<APMESnapshot>>& into) {
      for (const auto& snapshot : from) {
        if (!snapshot || snapshot->SDKName().empty()) continue;
        if (auto copy = copyKeepingStamp(*snapshot)) into[snapshot->SDKName()] = copy;
      }
    };
    store(activated, self->activatedSnapshotsBySDKName_);
    store(pending, self->pendingSnapshotsBySDKName_);
    store(launched, self->launchedSnapshotsBySDKName_);
  });
}

// Takes the outcome of a fetch. Each named snapshot becomes the pending one for its SDK, with or
// without a client. Those whose delegate wants to hear of new snapshots are also handed back to
// the task manager, and the delegate is told from the overload below, which receives the upserted
// ones.
void APMEManager::taskManager(APMETaskManager&, const APMESnapshots& snapshots,
                              const APMEErrorsBySDKName& errors) {
  if (snapshots.empty() && errors.empty()) {
    logLine(3, 800020, "No pending snapshots to notify the clients");
    return;
  }
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, snapshots, errors] {
    auto self = weak.lock();
    if (!self) return;
    APMESnapshots waiting;
    for (const auto& snapshot : snapshots) {
      if (!snapshot || snapshot->SDKName().empty()) continue;
      auto copy = snapshot->copy();
      if (!copy) continue;
      self->pendingSnapshotsBySDKName_[snapshot->SDKName()] = copy;
      auto client = self->registeredClientsBySDKName_.find(snapshot->SDKName());
      if (client == self->registeredClientsBySDKName_.end()) continue;
      auto delegate = client->second->delegate();
      if (delegate && delegate->respondsToSelector("clientDidReceiveNewSnapshot:")) {
        // The map holds this same object, so the pending entry carries the mark as well.
        copy->setManuallyActivated(true);
        waiting.push_back(copy);
      }
    }
    for (const auto& [name, error] : errors) {
      auto client = self->registeredClientsBySDKName_.find(name);
      if (client == self->registeredClientsBySDKName_.end()) continue;
      auto delegate = client->second->delegate();
      if (delegate && delegate->respondsToSelector("client:didReceiveFetchError:")) {
        // Called directly on the serial queue, unlike the new-snapshot notice, so a slow delegate
        // holds up every lookup waiting for that queue.
        delegate->client(*client->second, error);
      }
    }
    if (!waiting.empty() && self->taskManager_) self->taskManager_->upsertPendingSnapshots(waiting);
  });
}

// Tells delegates about upserted snapshots. The delegate is looked up afresh, since it may have
// changed since the fetch was handled; snapshots without a registered client are passed over
// silently.
void APMEManager::taskManager(APMETaskManager&, const APMESnapshots& upserted) {
  std::weak_ptr<APMEManager> weak = weak_from_this();
  dispatchAsyncOnSerialQueue([weak, upserted] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& snapshot : upserted) {
      auto it = self->registeredClientsBySDKName_.find(snapshot->SDKName());
      if (it == self->registeredClientsBySDKName_.end()) continue;
      auto client = it->second;
      auto delegate = client->delegate();
      if (!delegate || !delegate->respondsToSelector("clientDidReceiveNewSnapshot:")) {
        logLine(0, 800021,
                "Cannot notify new snapshot for SDK because the delegate does not implement "
                "-clientDidReceiveNewSnapshot:",
                snapshot->SDKName());
        continue;
      }
      // The delegate's own queue is used if it offers one; a missing or null queue falls back to
      // the main queue.
      platform::QueuePtr queue =
          delegate->respondsToSelector("queue") ? delegate->queue() : nullptr;
      if (!queue) queue = platform::Env::current().mainQueue();
      // A waiting notice does not keep the delegate alive and is dropped if the delegate is gone
      // by then. The client is held strongly, so the reference passed on stays valid during the
      // call.
      std::weak_ptr<APMEExperimentObserverDelegate> weakDelegate = delegate;
      queue->async([weakDelegate, client] {
        if (auto d = weakDelegate.lock()) d->clientDidReceiveNewSnapshot(*client);
      });
    }
  });
}
