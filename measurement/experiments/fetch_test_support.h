// The fixture of the experiment fetch tests: a task manager and manager over the loopback
// experiments service, on the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "measurement/base/test_support.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/task_manager.h"
#include "measurement/experiments/test_support.h"
#include "platform/net/reachability.h"
#include "testing/fake_measurement_services.h"
#include "utilities/network.h"
#include "utilities/network_test_support.h"

namespace fetchtest {

using apmetest::makeSnapshot;
using apmetest::makeTaskManager;
using apmetest::responseBytes;
using testkit::FakeExperimentsService;
using testkit::FakeServices;
using testkit::ScriptedReply;

// The experiments service is built from the member above it, so their order matters. The fixture
// lists this struct as its first base so that both exist before optionsFor reads the base URL for
// the next base.
struct Services {
  FakeServices services;
  FakeExperimentsService experiments{services};
};

inline testkit::ScopedEnvOptions optionsFor(const FakeServices& services) {
  testkit::ScopedEnvOptions options;
  options.environment["RAZIVOZEV_SERVICES"] = services.baseURL();
  return options;
}

class Observer : public APMEExperimentObserverDelegate {
 public:
  // Claims one selector only, so the manager neither marks snapshots for this delegate as manually
  // activated nor sends it new-snapshot or fetch-error calls.
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "shouldFetchExperimentsForClient:";
  }
  bool shouldFetchExperimentsForClient(APMEClient&) override { return shouldFetch; }
  bool shouldFetch = true;
};

class ExperimentFetchTest : protected Services, public apmtest::MeasurementTest {
 protected:
  ExperimentFetchTest() : MeasurementTest(optionsFor(services)) {
    platform::net::setReachabilityFactory([](const std::string& host) {
      return std::make_shared<platform::net::ScriptedReachability>(host);
    });
    APMEExperimentRequestBuilder::resetForTesting();
    APMESDKProperty::setDiversionKeyProvider([] { return std::string("K7Q2Z"); });
    suite_ = std::make_shared<APMUserDefaults>(std::string(APMExperimentSuiteName));
  }
  ~ExperimentFetchTest() override {
    // The objects go before the hooks they were built with are put back.
    manager_.reset();
    taskManager_.reset();
    APMESDKProperty::setDiversionKeyProvider(nullptr);
    APMEExperimentRequestBuilder::resetForTesting();
    platform::net::setReachabilityFactory(nullptr);
  }

  // The client is registered before the task manager starts, because with no client registered the
  // manager answers that nothing should be fetched. Drains the environment at the end, so a test
  // continues from a settled start.
  void start() {
    taskManager_ = makeTaskManager(DVUNetwork::initWithReachabilityHost("127.0.0.1"));
    manager_ = APMEManager::initWithTaskManager(taskManager_);
    auto property = APMESDKProperty::initWithName("level_sdk");
    property->setAppID("1:1234567890:macos:0a1b2c3d");
    client_ = manager_->registerSDKProperty(property, {{"speed", 1}});
    taskManager_->startTaskManager();
    env().drain();
  }

  std::optional<double> nextFetch() const { return taskManager_->alarm()->scheduledTimestamp(); }

  // Moves the clock to the armed fetch and waits until its reply has been handled.
  void runFetch() {
    auto due = nextFetch();
    ASSERT_TRUE(due);
    // Counted before the clock moves, since the reply may be handled during the advance itself. An
    // overdue fetch gives a negative distance, which is clamped to 0.
    const size_t before = handled();
    env().scheduler().advance(std::max(0.0, *due - env().clock().now()));
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return handled() > before; }));
  }

  // Counts the log lines that end a fetch, 820002 and 820003. The count comes from the recorder,
  // so clear the log before runFetch, not while it waits.
  size_t handled() const {
    size_t n = 0;
    for (int64_t code : recorder_.codes()) n += code == 820002 || code == 820003;
    return n;
  }

  double stored(const char* key) const { return suite_->doubleForKey(key); }

  std::shared_ptr<APMUserDefaults> suite_;
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
  std::shared_ptr<APMEClient> client_;
};

}  // namespace fetchtest
