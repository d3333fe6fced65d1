// The one fixture of the measurement tests: a scoped environment with a fresh engine monitor
// whose log calls are recorded, a fresh utilities logger, every measurement shared instance
// reset before and after (those of higher folders through APMAddResetForTesting), and the
// queue checks on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/base/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "testing/scoped_env.h"
#include "utilities/logger.h"

namespace apmtest {

struct LoggedLine {
  int64_t level;
  int64_t code;
  std::string message;
  APMLogContexts contexts;
};

// Every monitor call, before any filtering.
class LogRecorder {
 public:
  void attach(APMMonitor& monitor) {
    monitor.setObserverForTesting([this](int64_t level, int64_t code, const std::string& message,
                                         const APMLogContexts& contexts) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, code, message, contexts});
    });
  }
  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<int64_t> codes() const {
    std::vector<int64_t> out;
    for (const auto& l : lines()) out.push_back(l.code);
    return out;
  }
  bool has(int64_t code) const {
    auto c = codes();
    return std::find(c.begin(), c.end(), code) != c.end();
  }
  const LoggedLine* find(int64_t code) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.code == code) {
        last_ = l;
        return &last_;
      }
    }
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
  mutable LoggedLine last_{};
};

class MeasurementTest : public ::testing::Test {
 protected:
  explicit MeasurementTest(testkit::ScopedEnvOptions options = {})
      : env_(std::make_unique<testkit::ScopedEnv>(std::move(options))) {
    platform::setQueueChecksEnabled(true);
    DVULoggerResetForTesting();
    APMUserDefaults::resetForTesting();
    APMResetAllForTesting();
    monitor_ = APMMonitor::initWithLogLevel(6, nullptr, 130001, env_->env().process.arguments);
    recorder_.attach(*monitor_);
    APMMonitor::resetForTesting(monitor_);
    env_->drain();
  }
  ~MeasurementTest() override {
    env_->drain();
    APMMonitor::resetForTesting();
    APMResetAllForTesting();
    APMUserDefaults::resetForTesting();
    DVULoggerResetForTesting();
    platform::setQueueChecksEnabled(queueChecksWere_);
  }

  testkit::ScopedEnv& env() { return *env_; }
  const testkit::ScopedEnv& env() const { return *env_; }
  APMMonitor& monitor() { return *monitor_; }
  LogRecorder& logged() { return recorder_; }
  // Whether the shared utilities logger wrote a line with this message code ("I-ACS043003").
  bool loggedLine(const std::string& code) {
    env_->drain();
    return env_->log().contains("[" + code + "]");
  }

  std::unique_ptr<testkit::ScopedEnv> env_;
  std::shared_ptr<APMMonitor> monitor_;
  LogRecorder recorder_;

 private:
  bool queueChecksWere_ = platform::queueChecksEnabled();
};

// Ways a preferences folder can refuse every write.
enum class UnwritableFolder {
  ReadOnly,     // a folder without write permission
  FileInPlace,  // a file stands where the folder would be
};

// Makes `folder` unwritable that way; false when the process could write it anyway (as root
// can a read-only folder), so the case does not apply.
inline bool makeUnwritable(const std::filesystem::path& folder, UnwritableFolder how) {
  namespace fs = std::filesystem;
  fs::create_directories(folder.parent_path());
  if (how == UnwritableFolder::FileInPlace) {
    std::ofstream(folder) << "not a folder";
    return fs::is_regular_file(folder);
  }
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  return ::access(folder.c_str(), W_OK) != 0;
}

// Undoes makeUnwritable, leaving an empty writable folder.
inline void makeWritable(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(folder, ec)) fs::remove(folder, ec);
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
}

}  // namespace apmtest
