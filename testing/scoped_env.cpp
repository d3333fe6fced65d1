/*
 * Builds a complete platform environment from the options, makes it the current one, and puts the
 * previous one back on destruction. The clock is shared between the environment and the manual
 * scheduler, so draining timers and reading the time agree. Later steps use earlier ones:
 * preferences need the bundle's identifier and the launch arguments, and installation comes last
 * so that the environment is already filled when others can see it.
 */
#include "testing/scoped_env.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/dispatch/dispatch.h"

namespace testkit {

SeededRandom::SeededRandom(uint64_t seed) : state_(seed) {}

// Each step of the generator yields 8 bytes, lowest first, and bytes left over at the end are
// dropped. Two fills of 5 bytes thus differ from one of 10: both use two steps, but the single
// fill takes 8 bytes from the first and 2 from the second. Repeating a sequence needs the same
// sizes as well as the same seed.
void SeededRandom::fill(uint8_t* out, size_t n) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
}

ScopedEnv::ScopedEnv(ScopedEnvOptions options)
    : home_("razivozev-home"),
      clock_(std::make_shared<FakeClock>()),
      log_(std::make_shared<platform::log::CapturingSink>(options.debugLogging)),
      keychain_(platform::makeMemoryKeychain()),
      env_(std::make_shared<platform::Env>()) {
  env_->clock = clock_;
  env_->random = std::make_shared<SeededRandom>(options.randomSeed);
  env_->roots = platform::Roots{home_.path()};
  if (options.realQueues) {
    env_->queues = platform::makeThreadQueueFactory();
  } else {
    scheduler_ = std::make_shared<ManualScheduler>(clock_);
    env_->queues = scheduler_;
  }
  if (options.bundle) {
    env_->bundle = options.bundle;
  } else {
    platform::Value info{{"CFBundleIdentifier", kBundleIdentifier},
                         {"CFBundleName", "RazivozevTests"},
                         {"CFBundleShortVersionString", "1.0.0"},
                         {"CFBundleVersion", "1"}};
    // Applied after the defaults, so a caller's value wins for the same key. These values are not
    // used when a ready bundle is given.
    if (const auto* extra = options.info.mapIf()) {
      for (const auto& [key, value] : *extra) info.set(key, value);
    }
    env_->bundle = platform::Bundle::inMemory(std::move(info), home_.path() / "app");
  }
  env_->defaults =
      platform::PreferenceDomains::inMemory(env_->bundle->bundleIdentifier(), options.arguments);
  env_->keychain = keychain_;
  env_->notifications = std::make_shared<platform::NotificationCenter>();
  env_->runtime = std::make_shared<platform::runtime::Registry>();
  env_->logSink = log_;

  platform::ProcessInfo& process = env_->process;
  process.arguments = std::move(options.arguments);
  process.environment = std::move(options.environment);
  // emplace keeps a RAZIVOZEV_HOME the caller supplied; otherwise the process sees the temporary
  // home.
  process.environment.emplace("RAZIVOZEV_HOME", home_.path().string());
  if (!process.arguments.empty()) {
    process.processName = std::filesystem::path(process.arguments.front()).filename().string();
  }
  process.hostName = "localhost";
  process.processIdentifier = getpid();
  process.osVersion = std::move(options.osVersion);
  process.osName = std::move(options.osName);

  previous_ = platform::Env::install(env_);
}

// Reinstates whatever was current at construction, so nested scopes must end in reverse order.
ScopedEnv::~ScopedEnv() { platform::Env::install(std::move(previous_)); }

ManualScheduler& ScopedEnv::scheduler() {
  if (!scheduler_) throw std::logic_error("this ScopedEnv runs real queues");
  return *scheduler_;
}

// With real queues the answer is 0 whatever their threads have done.
size_t ScopedEnv::drain() { return scheduler_ ? scheduler_->runUntilIdle() : 0; }

}  // namespace testkit
