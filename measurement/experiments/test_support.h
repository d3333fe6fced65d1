// Builders shared by the experiments tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "measurement/experiments/snapshot.h"

namespace apmetest {

using Flags = std::vector<std::pair<std::string, platform::Value>>;

inline std::shared_ptr<APMEExperiment> makeExperiment(int64_t id, const Flags& flags) {
  std::vector<std::shared_ptr<APMPBFlag>> messages;
  for (const auto& [name, value] : flags) messages.push_back(APMEFlagWithName(name, value));
  return APMEExperiment::initWithExperimentID(id, messages);
}

inline std::shared_ptr<APMESnapshot> makeSnapshot(
    const std::string& sdk, const std::vector<std::pair<int64_t, Flags>>& experiments) {
  std::vector<std::shared_ptr<APMEExperiment>> list;
  for (const auto& [id, flags] : experiments) list.push_back(makeExperiment(id, flags));
  return APMESnapshot::initWithSDKName(sdk, list);
}

inline platform::Value flagValue(const APMESnapshot& snapshot, const std::string& name) {
  auto flag = snapshot.flagByName(name);
  return flag ? APMEValueFromFlagProto(flag.get()) : platform::Value();
}

}  // namespace apmetest
