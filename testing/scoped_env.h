// Installs a test environment for the life of a scope: a temporary home root, a fake clock,
// queues drained by the test, in-memory preferences and keychain, a capturing log sink, a fresh
// notification center and runtime registry, a bundle and given launch arguments. The previous
// environment comes back when the scope ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notifications.h"
#include "platform/foundation/value.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "testing/fake_clock.h"
#include "testing/manual_scheduler.h"
#include "testing/temp_dir.h"

namespace testkit {

// A repeatable random source (splitmix64) for tests.
class SeededRandom : public platform::RandomSource {
 public:
  explicit SeededRandom(uint64_t seed = 0x5eed);
  void fill(uint8_t* out, size_t n) override;

 private:
  std::mutex mutex_;
  uint64_t state_;
};

struct ScopedEnvOptions {
  // Thread-backed queues instead of the ManualScheduler.
  bool realQueues = false;
  std::vector<std::string> arguments = {"razivozev-tests"};
  std::map<std::string, std::string> environment;
  // Info.plist values of the in-memory bundle, over a default identifier, name and versions.
  platform::Value info = platform::Value::map();
  // A bundle to use instead of the in-memory one (from BundleBuilder, say).
  std::shared_ptr<platform::Bundle> bundle;
  std::string osVersion = "14.0.0";
  std::string osName = "Razivozev Test OS 14";
  bool debugLogging = true;
  uint64_t randomSeed = 0x5eed;
};

class ScopedEnv {
 public:
  static constexpr const char* kBundleIdentifier = "com.razivozev.tests";

  explicit ScopedEnv(ScopedEnvOptions options = {});
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  platform::Env& env() { return *env_; }
  const std::shared_ptr<platform::Env>& shared() const { return env_; }
  const platform::Roots& roots() const { return env_->roots; }
  FakeClock& clock() { return *clock_; }
  // The ManualScheduler; throws std::logic_error when the options chose real queues.
  ManualScheduler& scheduler();
  // Runs queued work until idle (nothing with real queues) and answers how many blocks ran.
  size_t drain();
  platform::log::CapturingSink& log() { return *log_; }
  platform::MemoryKeychain& keychain() { return *keychain_; }
  platform::PreferenceDomains& defaults() { return *env_->defaults; }
  platform::NotificationCenter& notifications() { return *env_->notifications; }
  platform::runtime::Registry& runtime() { return *env_->runtime; }
  platform::Bundle& bundle() { return *env_->bundle; }

 private:
  TempDir home_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<platform::log::CapturingSink> log_;
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  std::shared_ptr<platform::Env> env_;
  std::shared_ptr<platform::Env> previous_;
};

}  // namespace testkit
