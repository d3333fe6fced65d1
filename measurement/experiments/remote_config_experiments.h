// The measurement configuration's view of the experiments manager: the engine hands one to
// APMRemoteConfig (APMRemoteConfigHooks::experimentManager), over APMEManager::sharedInstance().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "measurement/config/remote_config_hooks.h"
#include "measurement/experiments/manager.h"

class APMERemoteConfigExperiments : public APMRemoteConfigExperimentManager {
 public:
  explicit APMERemoteConfigExperiments(std::shared_ptr<APMEManager> manager)
      : manager_(std::move(manager)) {}

  std::shared_ptr<APMRemoteConfigExperimentClient> registerClient(
      const std::string& SDKName, int64_t version, const std::string& appID,
      std::weak_ptr<APMRemoteConfigExperimentObserver> observer) override;
  std::vector<int64_t> experimentIDs() override;
  void reset() override;

 private:
  std::shared_ptr<APMEManager> manager_;
};
