// Builders shared by the experiments tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/base/alarm.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/user_defaults.h"
#include "measurement/experiments/database.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/snapshot.h"
#include "measurement/experiments/task_manager.h"
#include "platform/env/env.h"
#include "utilities/network.h"

namespace apmetest {

using Flags = std::vector<std::pair<std::string, platform::Value>>;

// Each name and value pair becomes a flag message through APMEFlagWithName, in the order given; an
// empty list gives an experiment without flags.
inline std::shared_ptr<APMEExperiment> makeExperiment(int64_t id, const Flags& flags) {
  std::vector<std::shared_ptr<APMPBFlag>> messages;
  for (const auto& [name, value] : flags) messages.push_back(APMEFlagWithName(name, value));
  return APMEExperiment::initWithExperimentID(id, messages);
}

// Each pair is an experiment ID with its flags, so a list of {7, flags} and {9, flags} makes two
// calls to makeExperiment and passes both results on in that order.
inline std::shared_ptr<APMESnapshot> makeSnapshot(
    const std::string& sdk, const std::vector<std::pair<int64_t, Flags>>& experiments) {
  std::vector<std::shared_ptr<APMEExperiment>> list;
  for (const auto& [id, flags] : experiments) list.push_back(makeExperiment(id, flags));
  return APMESnapshot::initWithSDKName(sdk, list);
}

// A missing flag comes back as a default-constructed Value, so a test can compare the result
// without a null check first.
inline platform::Value flagValue(const APMESnapshot& snapshot, const std::string& name) {
  auto flag = snapshot.flagByName(name);
  return flag ? APMEValueFromFlagProto(flag.get()) : platform::Value();
}

// A task manager over the current Env's queues and the experiments database of its home root.
inline std::shared_ptr<APMETaskManager> makeTaskManager(std::shared_ptr<DVUNetwork> network) {
  // The alarm and the manager get this same queue. The Env a test wants must be current before the
  // call, because its queues and its clock are read here.
  auto queue = platform::Env::current().queues->makeSerial("APMExperimentWorkerQueue");
  return APMETaskManager::initWithQueue(
      queue, std::make_shared<APMAlarm>(queue, "APMExperimentAlarm"), std::move(network),
      std::make_shared<APMUserDefaults>(std::string(APMExperimentSuiteName)),
      APMFilePathForDatabaseName(APMEDatabaseName), platform::Env::current().now());
}

// The reply message of the experiments service.
inline platform::Bytes responseBytes(const std::vector<std::shared_ptr<APMESnapshot>>& snapshots) {
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBSnapshot>> items;
  for (const auto& snapshot : snapshots) items.push_back(snapshot->proto());
  // Field 0 has to be filled before protoBuffer() is called, since the returned bytes are taken
  // from the response at that point.
  NANOSetArray(response.get(), 0, items);
  return response->protoBuffer().value();
}

}  // namespace apmetest
