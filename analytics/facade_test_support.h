// The facade over a fresh engine, with recording reporters, and a default instance the core
// layer configures on demand.
#pragma once

#include <memory>
#include <string>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/recording_reporters_test_support.h"

class FacadeTest : public apmtest::EngineTest {
 protected:
  FacadeTest() {
    coretest::resetProcessState();
    RZRAnalytics::resetForTesting();
    reporters_ = std::make_shared<apmtest::RecordingReporters>();
    services_.reporters = reporters_;
    APMSetEngineServices(services_);
  }
  ~FacadeTest() override {
    RZRAnalytics::resetForTesting();
    coretest::resetProcessState();
  }

  // A default instance configured by the core layer, which starts the engine through the
  // facade's runtime class.
  void configureDefaultApp() {
    RZRAnalytics::load();
    auto options = std::make_shared<RZROptions>(std::string("1:1234567890:ios:feedc0de"),
                                                std::string("123456"));
    options->setAPIKey(std::string("Arazivozev-test-key-0000000000000000000"));
    options->setProjectID(std::string("project-one"));
    RZRApp::configureWithOptions(options);
    env().drain();
  }

  std::shared_ptr<apmtest::RecordingReporters> reporters_;
};
