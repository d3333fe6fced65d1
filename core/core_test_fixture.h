// A fresh process for each core test: a scoped environment, the core's once-per-process
// state forgotten, and helpers to read the log and to define library classes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app.h"
#include "core/logger.h"
#include "testing/scoped_env.h"
#include "utilities/app_environment_util.h"
#include "utilities/logger.h"

namespace coretest {

inline void resetProcessState() {
  RZRApp::resetForTesting();
  DVULoggerResetForTesting();
  DVUAppEnvironmentUtil::resetForTesting();
}

class CoreTest : public ::testing::Test {
 protected:
  explicit CoreTest(testkit::ScopedEnvOptions options = {}) : env(std::move(options)) {
    resetProcessState();
    RZRSetLoggerLevel(DVULoggerLevelDebug);  // keep info and debug lines for the checks
  }
  ~CoreTest() override {
    resetProcessState();
    env.drain();
  }

  // True when a line with this message code was written.
  bool logged(const std::string& code) {
    env.drain();
    return env.log().contains("[" + code + "]");
  }
  bool logContains(const std::string& fragment) {
    env.drain();
    return env.log().contains(fragment);
  }
  size_t loggedCount(const std::string& code) {
    env.drain();
    size_t n = 0;
    for (const auto& text : env.log().texts())
      n += text.find("[" + code + "]") != std::string::npos;
    return n;
  }

  static std::shared_ptr<RZROptions> optionsWithAppID(const std::string& appID) {
    return std::make_shared<RZROptions>(appID, std::string("123456"));
  }

  testkit::ScopedEnv env;
};

}  // namespace coretest
