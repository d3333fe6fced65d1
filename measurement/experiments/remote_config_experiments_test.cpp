#include "measurement/experiments/remote_config_experiments.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/experiments/test_support.h"

namespace {

using apmetest::makeSnapshot;
using apmetest::makeTaskManager;

class RemoteConfigExperimentsTest : public apmtest::MeasurementTest {
 protected:
  std::shared_ptr<APMETaskManager> taskManager_ = makeTaskManager(nullptr);
  std::shared_ptr<APMEManager> manager_ = APMEManager::initWithTaskManager(taskManager_);
};

TEST_F(RemoteConfigExperimentsTest, TheConfigurationActivatesItsNewSnapshotAndReadsItsFlags) {
  taskManager_->startTaskManager();
  env().drain();
  APMRemoteConfigHooks hooks;
  hooks.experimentManager = std::make_shared<APMERemoteConfigExperiments>(manager_);
  hooks.isMeasurementEnabled = [] { return true; };
  auto config = APMRemoteConfig::initWithAppID("1:1234567890:macos:0a1b2c3d", hooks, nullptr);
  ASSERT_TRUE(config);
  auto client = manager_->clientForSDKName("app_measurement");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SDKProperty()->appID(), "1:1234567890:macos:0a1b2c3d");
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  EXPECT_FALSE(config->SBTEnabled());

  manager_->taskManager(*taskManager_,
                        {makeSnapshot("app_measurement", {{12, {{"sbt_enabled", 1}}}})}, {});
  env().drain();  // stored as waiting, then the configuration is told on the main queue
  EXPECT_FALSE(config->SBTEnabled());
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_TRUE(config->SBTEnabled());
  EXPECT_EQ(config->experimentIDs(), std::vector<int64_t>{12});
  EXPECT_FALSE(config->activateNewSnapshot());
}

}  // namespace
