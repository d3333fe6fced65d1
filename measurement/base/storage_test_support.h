// Test support for the storage tests: a scoped environment with a fresh engine monitor whose
// log codes are recorded, and a fresh shared logger.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "measurement/base/monitor.h"
#include "testing/scoped_env.h"
#include "utilities/logger.h"

namespace storage_test {

class StorageTest : public ::testing::Test {
 protected:
  explicit StorageTest(testkit::ScopedEnvOptions options = {}) : env_(std::move(options)) {
    DVULoggerResetForTesting();
    APMMonitor::resetForTesting();
    APMMonitor::shared()->setObserverForTesting(
        [this](int64_t, int64_t code, const std::string&, const APMLogContexts&) {
          std::lock_guard lock(mutex_);
          codes_.push_back(code);
        });
  }
  ~StorageTest() override {
    APMMonitor::resetForTesting();
    DVULoggerResetForTesting();
  }

  bool logged(int64_t code) {
    std::lock_guard lock(mutex_);
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }
  void clearLogged() {
    std::lock_guard lock(mutex_);
    codes_.clear();
  }
  // Whether the shared logger wrote a line with this message code ("I-ACS043003").
  bool loggedLine(const std::string& code) {
    env_.drain();
    return env_.log().contains("[" + code + "]");
  }

  testkit::ScopedEnv env_;

 private:
  std::mutex mutex_;
  std::vector<int64_t> codes_;
};

}  // namespace storage_test
