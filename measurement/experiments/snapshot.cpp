/*
 * Converts flags, experiments and per-SDK snapshots between their messages and an in-memory model
 * that can be changed from several threads. Incoming messages pass through initWithProtobuf into
 * the plain factories, which check them and fill maps keyed by name or identifier; proto() walks
 * the same maps back out. Snapshots and experiments have a mutex each, and the snapshot's is
 * released before an experiment's is taken, so the two are not held together. Snapshots keep their
 * own copies of the experiments given to them, while the flag messages inside are shared.
 */
#include "measurement/experiments/snapshot.h"

#include "measurement/base/monitor.h"
#include "platform/env/env.h"

namespace {

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

}  // namespace

std::shared_ptr<APMPBFlag> APMEFlagWithName(const std::string& name, const platform::Value& value) {
  auto flag = APMPBFlag::initWithMessageInfo(nullptr);
  if (!flag) return nullptr;
  if (const auto* text = value.stringIf()) {
    NANOSetString(flag.get(), 0, name);
    NANOSetString(flag.get(), 2, *text);
  } else if (const auto* d = value.doubleIf()) {
    NANOSetString(flag.get(), 0, name);
    NANOSetDouble(flag.get(), 3, *d);
  } else if (value.isInt() || value.isBool()) {
    // A bool is stored as an integer in slot 1, not in the bool slot 4, so APMEValueFromFlagProto
    // gives it back as a 64-bit number.
    NANOSetString(flag.get(), 0, name);
    NANOSetInt64(flag.get(), 1, value.asInt());
  } else {
    logLine(1, 850002, "Flag value is invalid", value);
    return nullptr;
  }
  return flag;
}

platform::Value APMEValueFromFlagProto(const APMPBFlag* flag) {
  if (flag == nullptr) return {};
  // The order decides when several slots are set: a flag with 5 in slot 1 and a text in slot 2
  // reads as 5.
  if (NANOHasField(flag, 1)) return NANOGetInt64(flag, 1);
  if (NANOHasField(flag, 3)) return NANOGetDouble(flag, 3);
  if (auto text = NANOGetString(flag, 2)) return *text;
  if (NANOHasField(flag, 4)) return NANOGetBool(flag, 4);
  return {};
}

// --- APMEExperiment

std::shared_ptr<APMEExperiment> APMEExperiment::initWithExperimentID(
    int64_t experimentID, const std::vector<std::shared_ptr<APMPBFlag>>& flags) {
  std::shared_ptr<APMEExperiment> experiment(new APMEExperiment(experimentID));
  for (const auto& flag : flags) {
    if (!flag) {
      logLine(2, 870003, "Cannot add non-flag into the experiment. Flag", nullptr);
      return nullptr;
    }
    auto name = NANOGetString(flag.get(), 0);
    // Unlike addFlag, which logs and refuses a nameless flag, this passes over it and keeps
    // loading the rest.
    if (!name || name->empty()) continue;
    experiment->flagsByName_[*name] = flag;
  }
  return experiment;
}

std::shared_ptr<APMEExperiment> APMEExperiment::initWithProtobuf(const APMPBExperiment& message) {
  // An absent identifier becomes 0, which equals APMELaunchedExperimentID, so such a message is
  // taken as the launched experiment.
  const int64_t identifier = NANOHasField(&message, 0) ? NANOGetInt32(&message, 0) : 0;
  auto flags = NANOGetArray<APMPBFlag>(&message, 1);
  return initWithExperimentID(identifier,
                              flags.value_or(std::vector<std::shared_ptr<APMPBFlag>>{}));
}

std::vector<std::shared_ptr<APMPBFlag>> APMEExperiment::flags() const {
  // The list is copied under the lock so that callers can walk it while other threads add flags.
  // The map puts it in ascending name order.
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<APMPBFlag>> out;
  out.reserve(flagsByName_.size());
  for (const auto& [name, flag] : flagsByName_) out.push_back(flag);
  return out;
}

bool APMEExperiment::addFlag(const std::shared_ptr<APMPBFlag>& flag) {
  if (!flag) {
    logLine(2, 870004, "Cannot add empty flag into an experiment. ID", experimentID_);
    return false;
  }
  auto name = NANOGetString(flag.get(), 0);
  if (!name || name->empty()) {
    logLine(2, 870006, "Cannot add a flag without name into an experiment. ID", experimentID_);
    return false;
  }
  std::lock_guard lock(mutex_);
  // Only the pointer in the map is replaced; whoever already holds the earlier flag of this name
  // keeps it unchanged.
  flagsByName_[*name] = flag;
  return true;
}

std::shared_ptr<APMPBFlag> APMEExperiment::flagWithName(const std::string& name) const {
  if (name.empty()) {
    logLine(2, 870007, "Cannot retrieve a flag without a flag name");
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = flagsByName_.find(name);
  return it != flagsByName_.end() ? it->second : nullptr;
}

std::shared_ptr<APMPBExperiment> APMEExperiment::proto() const {
  auto message = APMPBExperiment::initWithMessageInfo(nullptr);
  NANOSetInt32(message.get(), 0, static_cast<int32_t>(experimentID_));
  // flags() takes mutex_ itself, and the mutex is not recursive, so this method must not hold it
  // here.
  NANOSetArray(message.get(), 1, flags());
  return message;
}

std::shared_ptr<APMEExperiment> APMEExperiment::copy() const {
  // The copy gets its own map, so a flag added to either experiment later does not appear in the
  // other.
  return initWithExperimentID(experimentID_, flags());
}

// --- APMESnapshot

APMESnapshot::APMESnapshot(std::string SDKName)
    : SDKName_(std::move(SDKName)), timestamp_(platform::Env::current().now()) {}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithSDKName(
    const std::string& SDKName, const std::vector<std::shared_ptr<APMEExperiment>>& experiments) {
  if (SDKName.empty()) {
    logLine(2, 840000, "Cannot create snapshot with an invalid SDK name");
    return nullptr;
  }
  std::shared_ptr<APMESnapshot> snapshot(new APMESnapshot(SDKName));
  for (const auto& experiment : experiments) {
    if (!experiment) {
      logLine(2, 840002, "Cannot create snapshot with an invalid experiment");
      return nullptr;
    }
    // Copying cuts the tie to the caller's experiment. For a repeated identifier the flags are not
    // merged: if two experiments have identifier 7, one with flag a and the next with flag b, only
    // b remains.
    snapshot->experimentsByExperimentID_[experiment->experimentID()] = experiment->copy();
  }
  return snapshot;
}

std::shared_ptr<APMESnapshot> APMESnapshot::initWithProtobuf(const APMPBSnapshot& message) {
  auto name = NANOGetString(&message, 0);
  std::vector<std::shared_ptr<APMEExperiment>> experiments;
  if (auto items = NANOGetArray<APMPBExperiment>(&message, 1)) {
    for (const auto& item : *items) {
      // Experiments that fail to load are left out here, because a single null would make
      // initWithSDKName refuse the whole snapshot.
      if (auto experiment = APMEExperiment::initWithProtobuf(*item)) {
        experiments.push_back(std::move(experiment));
      }
    }
  }
  return initWithSDKName(name.value_or(std::string()), experiments);
}

std::vector<std::shared_ptr<APMEExperiment>> APMESnapshot::experiments() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<APMEExperiment>> out;
  out.reserve(experimentsByExperimentID_.size());
  for (const auto& [identifier, experiment] : experimentsByExperimentID_) {
    // These are the live experiments, not copies, so a flag added through one of them shows in
    // this snapshot.
    out.push_back(experiment);
  }
  return out;
}

std::shared_ptr<APMPBFlag> APMESnapshot::flagByName(const std::string& name) const {
  // The search runs over a list taken at the start, with the snapshot unlocked; an experiment
  // added meanwhile is not searched.
  for (const auto& experiment : experiments()) {
    if (auto flag = experiment->flagWithName(name)) return flag;
  }
  return nullptr;
}

bool APMESnapshot::addFlag(const std::shared_ptr<APMPBFlag>& flag, int64_t experimentID) {
  if (!flag) {
    logLine(2, 840004, "Cannot add an invalid flag into a snapshot");
    return false;
  }
  std::shared_ptr<APMEExperiment> experiment;
  {
    std::lock_guard lock(mutex_);
    // Indexing inserts a null slot for an unknown identifier. It is filled before the lock is
    // released, so other threads do not see it empty.
    auto& slot = experimentsByExperimentID_[experimentID];
    if (!slot) slot = APMEExperiment::initWithExperimentID(experimentID, {});
    experiment = slot;
  }
  return experiment->addFlag(flag);
}

bool APMESnapshot::addFlags(const std::vector<std::shared_ptr<APMPBFlag>>& flags,
                            int64_t experimentID) {
  bool all = true;
  // addFlag stands left of && so that it runs for each flag even after one has failed. An empty
  // list gives true.
  for (const auto& flag : flags) all = addFlag(flag, experimentID) && all;
  return all;
}

std::shared_ptr<APMPBSnapshot> APMESnapshot::proto() const {
  auto message = APMPBSnapshot::initWithMessageInfo(nullptr);
  NANOSetString(message.get(), 0, SDKName_);
  std::vector<std::shared_ptr<APMPBExperiment>> items;
  for (const auto& experiment : experiments()) items.push_back(experiment->proto());
  NANOSetArray(message.get(), 1, items);
  return message;
}

std::shared_ptr<APMESnapshot> APMESnapshot::copy() const {
  // Neither refusal of initWithSDKName applies here: the name was checked when this snapshot was
  // made, and its stored experiments are not null.
  return initWithSDKName(SDKName_, experiments());
}

double APMESnapshot::timestamp() const {
  std::lock_guard lock(mutex_);
  return timestamp_;
}

void APMESnapshot::setTimestamp(double timestamp) {
  std::lock_guard lock(mutex_);
  timestamp_ = timestamp;
}

bool APMESnapshot::manuallyActivated() const {
  std::lock_guard lock(mutex_);
  return manuallyActivated_;
}

void APMESnapshot::setManuallyActivated(bool manuallyActivated) {
  std::lock_guard lock(mutex_);
  manuallyActivated_ = manuallyActivated;
}
