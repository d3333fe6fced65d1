// The process's environment: clock, roots, queues, preferences, keychain, notifications,
// runtime registry, log sink, HTTP transport and random source. Production code reaches the
// operating system only through Env::current(); tests install their own with
// testkit::ScopedEnv.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bundle;
class QueueFactory;
class DispatchQueue;
class PreferenceDomains;
class Keychain;
class NotificationCenter;
namespace runtime {
class Registry;
}
namespace log {
class Sink;
}
namespace net {
class Transport;
}
namespace storekit {
class Store;
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, seconds since 1970.
  virtual double now() const = 0;
  // Seconds since boot, monotonic.
  virtual double uptime() const = 0;
  // Offset of local time from UTC at `when` (seconds since 1970), in seconds.
  virtual int64_t secondsFromGMT(double when) const = 0;
  virtual std::string timeZoneName() const = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(uint8_t* out, size_t n) = 0;
  uint64_t next64();
  // Uniform in [0, upperBound); 0 when upperBound is 0.
  uint32_t uniform(uint32_t upperBound);
  std::vector<uint8_t> bytes(size_t n);
};

// The home root and the Library folders under it.
struct Roots {
  std::filesystem::path home;
  std::filesystem::path library() const { return home / "Library"; }
  std::filesystem::path applicationSupport() const { return library() / "Application Support"; }
  std::filesystem::path preferences() const { return library() / "Preferences"; }
  std::filesystem::path keychains() const { return library() / "Keychains"; }
  std::filesystem::path caches() const { return library() / "Caches"; }
};

struct ProcessInfo {
  std::vector<std::string> arguments;  // arguments[0] is the program
  std::map<std::string, std::string> environment;
  std::string processName;
  std::string hostName;
  int64_t processIdentifier = 0;
  std::string osVersion;  // "major.minor.patch" from os-release, "0.0.0" when unknown
  std::string osName;     // PRETTY_NAME from os-release

  bool hasArgument(const std::string& argument) const;
  // Whether osVersion is at least major.minor; an unknown version ("0.0.0") is below all.
  bool isOperatingSystemAtLeastVersion(int major, int minor) const;
  std::string env(const std::string& name, const std::string& fallback = {}) const;
  // The user's languages as BCP 47 tags, most preferred first, from LANGUAGE, LC_ALL,
  // LC_MESSAGES or LANG ("de_AT.UTF-8" -> "de-AT"; "C" and "POSIX" -> "en"); "en" when unset.
  std::vector<std::string> preferredLanguages() const;
};

struct Env {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<RandomSource> random;
  Roots roots;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<QueueFactory> queues;
  std::shared_ptr<PreferenceDomains> defaults;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<NotificationCenter> notifications;
  std::shared_ptr<runtime::Registry> runtime;
  std::shared_ptr<log::Sink> logSink;
  std::shared_ptr<net::Transport> http;    // filled by the net module when first used
  std::shared_ptr<storekit::Store> store;  // filled by the storekit module when first used
  ProcessInfo process;

  // The installed environment; the production one is made on first use. Install and restore
  // environments while no other thread uses the one being replaced (tests do it around a test).
  static Env& current();
  // Installs `env` (null: back to production) and answers the one it replaced: null when that
  // was production, so that installing the answer restores the previous state.
  static std::shared_ptr<Env> install(std::shared_ptr<Env> env);
  // An environment over the real machine: RAZIVOZEV_HOME, RAZIVOZEV_BUNDLE, real clock,
  // thread-backed queues, plist preference files, the keychain (opened on first use: the
  // desktop's secret store when the session bus has one, else the SQLite file),
  // stderr logging (debug entries when RAZIVOZEV_LOG_DEBUG is 1, true or yes). Each
  // call makes a new one from the process's variables; current() keeps the first it needs.
  static std::shared_ptr<Env> production();

  std::shared_ptr<DispatchQueue> mainQueue() const;
  double now() const;
};

std::shared_ptr<Clock> makeSystemClock();
std::shared_ptr<RandomSource> makeSecureRandom();
// The process's arguments, environment and OS facts; `argv` may be empty.
ProcessInfo readProcessInfo(const std::vector<std::string>& argv);
// Remembers main's arguments for readProcessInfo callers that have none.
void setLaunchArguments(const std::vector<std::string>& argv);

// The facts of an os-release file: VERSION_ID as "major.minor.patch" with missing parts 0
// ("0.0.0" when absent or not numeric) and PRETTY_NAME (NAME when that is missing).
struct OsRelease {
  std::string version = "0.0.0";
  std::string prettyName;
};
OsRelease parseOsRelease(std::string_view text);

// The home root: RAZIVOZEV_HOME, else $XDG_DATA_HOME/razivozev, else
// HOME/.local/share/razivozev with HOME from the environment or, when unset, the user's
// password entry; with no home at all $XDG_RUNTIME_DIR/razivozev, else .razivozev in the
// current folder (never a shared folder such as /tmp).
Roots defaultRoots(const ProcessInfo& process);
// The home folder of the user's password entry; empty when there is none.
std::string passwordEntryHome();
// RAZIVOZEV_BUNDLE, else the folder "app" beside the running executable.
std::filesystem::path defaultBundlePath(const ProcessInfo& process);

}  // namespace platform
