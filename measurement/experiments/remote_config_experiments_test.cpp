/*
 * Runs the measurement configuration over an experiments manager to check the path between them:
 * creating the configuration registers its client, snapshots and errors handed to the manager
 * reach the configuration, and activation makes the new flags readable. The fixture's manager is
 * passed in through the hooks, so a test can act as the task manager on one side and question the
 * configuration on the other.
 */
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
  // Declared before manager_, whose initializer uses it.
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
  // Creating the configuration has registered this client by itself, with the app ID it was given.
  auto client = manager_->clientForSDKName("app_measurement");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SDKProperty()->appID(), "1:1234567890:macos:0a1b2c3d");
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  EXPECT_FALSE(config->SBTEnabled());

  manager_->taskManager(*taskManager_,
                        {makeSnapshot("app_measurement", {{12, {{"sbt_enabled", 1}}}})}, {});
  env().drain();  // stored as waiting, then the configuration is told on the main queue
  // Stored is not activated: the flag stays false until the configuration activates the snapshot,
  // after which the delivered 1 reads as true.
  EXPECT_FALSE(config->SBTEnabled());
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_TRUE(config->SBTEnabled());
  EXPECT_EQ(config->experimentIDs(), std::vector<int64_t>{12});
  // The one pending snapshot is used up.
  EXPECT_FALSE(config->activateNewSnapshot());
}

// A fetch error the service reports for the configuration's client is logged with its code,
// and changes nothing the configuration answers.
TEST_F(RemoteConfigExperimentsTest, AFetchErrorForTheConfigurationIsLoggedWithTheError) {
  taskManager_->startTaskManager();
  env().drain();
  APMRemoteConfigHooks hooks;
  hooks.experimentManager = std::make_shared<APMERemoteConfigExperiments>(manager_);
  hooks.isMeasurementEnabled = [] { return false; };
  auto config = APMRemoteConfig::initWithAppID("1:1234567890:macos:0a1b2c3d", hooks, nullptr);
  ASSERT_TRUE(config);
  // Measurement switched off: the configuration's client does not want fetches.
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));

  // No snapshot and one error: the code -4 has to arrive unchanged in the log line's single
  // context.
  manager_->taskManager(*taskManager_, {},
                        {{"app_measurement", platform::Error(APMExperimentErrorDomain, -4)}});
  env().drain();
  const auto* line = logged().find(29025);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 2);
  ASSERT_EQ(line->contexts.size(), 1u);
  EXPECT_EQ(line->contexts[0].error().domain, APMExperimentErrorDomain);
  EXPECT_EQ(line->contexts[0].error().code, -4);
  EXPECT_FALSE(config->activateNewSnapshot());
  EXPECT_TRUE(config->experimentIDs().empty());
}

}  // namespace
