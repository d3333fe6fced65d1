/*
 * Gathers facts about the running process and its machine, builds the production environment from
 * them, and keeps the environment that Env::current() answers. Data flows one way: readProcessInfo
 * collects arguments, variables and os-release values, defaultRoots and defaultBundlePath turn
 * them into folders, and Env::production() makes the services on top. An installed environment
 * takes precedence over the production one, which is made once when first needed. The installed
 * slot is shared between threads under envMutex, the remembered launch arguments under
 * launchMutex. setLaunchArguments has to run before the environment is made, because the arguments
 * are copied into it.
 */
#include "platform/env/env.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/notifications.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

// POSIX leaves this declaration to the program; readProcessInfo walks the array up to its null
// entry.
extern char** environ;

namespace platform {

namespace fs = std::filesystem;

// -------------------------------------------------------------------------------- RandomSource

uint64_t RandomSource::next64() {
  // The bytes are taken in the machine's own order, so a scripted source gives different numbers
  // on little- and big-endian machines.
  uint64_t v = 0;
  fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

uint32_t RandomSource::uniform(uint32_t upperBound) {
  // Bounds 0 and 1 leave 0 as the one answer. Returning here draws no random bytes and keeps the
  // remainder below from dividing by zero.
  if (upperBound < 2) return 0;
  // Rejects the low values that would make some results more likely than others.
  const uint32_t threshold = static_cast<uint32_t>(-upperBound) % upperBound;
  // The threshold equals 2^32 mod upperBound. For 7 it is 4: the values 0 to 3 are drawn again,
  // and the 4294967292 that remain divide evenly by 7. Fewer than half of all values are ever
  // rejected, but a source that keeps filling in low values would never leave this loop.
  for (;;) {
    uint32_t v = 0;
    fill(reinterpret_cast<uint8_t*>(&v), sizeof v);
    if (v >= threshold) return v % upperBound;
  }
}

std::vector<uint8_t> RandomSource::bytes(size_t n) {
  std::vector<uint8_t> out(n);
  // An empty vector may have a null data(), so fill is not called for zero bytes.
  if (n) fill(out.data(), n);
  return out;
}

namespace {

class SecureRandom : public RandomSource {
 public:
  void fill(uint8_t* out, size_t n) override { crypto::secureRandomBytes(out, n); }
};

// The zeroed timespec makes a failed clock_gettime read as 0. At today's wall times a double
// resolves about a quarter of a microsecond, so closer readings can compare equal.
double seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string trimmed(std::string s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  // Blank input has to leave here, since substr throws when its start is npos.
  if (begin == std::string::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

// The zone's name: TZ, else /etc/timezone, else the zoneinfo link of /etc/localtime.
std::string localZoneName() {
  // TZ may hold a path: ":/usr/share/zoneinfo/Europe/Vienna" loses its colon and everything
  // through "zoneinfo/", 9 characters, leaving "Europe/Vienna". A value without that folder, such
  // as "CET-1CEST", is answered as it stands.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz;
    if (name.front() == ':') name.erase(0, 1);
    auto zoneinfo = name.find("zoneinfo/");
    if (zoneinfo != std::string::npos) name.erase(0, zoneinfo + 9);
    if (!name.empty()) return name;
  }
  if (std::ifstream in("/etc/timezone"); in) {
    std::string line;
    std::getline(in, line);
    line = trimmed(line);
    if (!line.empty()) return line;
  }
  // With an error code, a missing /etc/localtime or one that is a plain file leads to "UTC"
  // instead of an exception.
  std::error_code ec;
  fs::path target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string s = target.string();
    auto zoneinfo = s.find("zoneinfo/");
    if (zoneinfo != std::string::npos) return s.substr(zoneinfo + 9);
  }
  return "UTC";
}

class SystemClock : public Clock {
 public:
  // The name is read once, so a later change of TZ does not show in timeZoneName(). tzset is
  // called because POSIX does not require localtime_r to load the zone itself.
  SystemClock() : zone_(localZoneName()) { tzset(); }
  double now() const override { return seconds(CLOCK_REALTIME); }
  // CLOCK_BOOTTIME goes on counting while the machine is suspended, which CLOCK_MONOTONIC does not
  // on Linux.
  double uptime() const override { return seconds(CLOCK_BOOTTIME); }
  int64_t secondsFromGMT(double when) const override {
    // The fraction of a second is dropped. The offset is positive east of UTC and includes
    // daylight saving time in force at that moment; a time that cannot be converted answers 0, the
    // same as UTC.
    time_t t = static_cast<time_t>(when);
    tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
  }
  std::string timeZoneName() const override { return zone_; }

 private:
  std::string zone_;
};

// An unreadable file and an empty one both give an empty string, which callers take as the sign to
// try their next source. Reading to the end of the stream matters for /proc files, whose reported
// size is 0.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::mutex& launchMutex() {
  static std::mutex m;
  return m;
}

// Hold launchMutex while touching this list.
std::vector<std::string>& launchArguments() {
  static std::vector<std::string> args;
  return args;
}

// One os-release value: quotes removed and backslash escapes resolved.
std::string unquote(std::string_view raw) {
  std::string value = trimmed(std::string(raw));
  // The length check keeps a lone quote character from serving as both the opening and the closing
  // one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    std::string inner = value.substr(1, value.size() - 2);
    // As in a shell, backslashes within single quotes are ordinary characters.
    if (quote == '\'') return inner;
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      // A backslash gives way to the character after it; one at the very end has nothing to escape
      // and is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return value;
}

// Reads up to three dot-separated numbers and stops at the first thing that does not fit. "22.04"
// gives "22.4.0", "7.x" gives "7.0.0", "2..1" gives "2.0.0" because the second part is empty, and
// "rolling" gives "0.0.0".
std::string versionFrom(const std::string& id) {
  int64_t parts[3] = {0, 0, 0};
  size_t count = 0;
  size_t i = 0;
  while (count < 3 && i < id.size()) {
    if (id[i] < '0' || id[i] > '9') break;
    int64_t n = 0;
    size_t digits = 0;
    // Nine digits still fit exactly. With "1234567890" the tenth digit finds n at 123456789, above
    // 99999999, and n becomes 999999999, where it stays for any further digits.
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') {
      // Absurdly long numbers saturate rather than overflow.
      n = n <= 99999999 ? n * 10 + (id[i] - '0') : 999999999;
      ++i;
      ++digits;
    }
    if (digits == 0) break;
    parts[count++] = n;
    if (i < id.size() && id[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  if (count == 0) return "0.0.0";
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

fs::path executableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : exe.parent_path();
}

// The comparison is exact, so "TRUE" and "Yes" count as off.
bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "YES"; }

// These and the production environment are never destroyed: a thread still leaving at exit
// may reach them after the process's statics are gone.
std::mutex& envMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A null pointer here means that production is in force. Hold envMutex for every access.
std::shared_ptr<Env>& installedEnv() {
  static auto* env = new std::shared_ptr<Env>;
  return *env;
}

// The production environment that current() answers, once it is made.
std::atomic<Env*> readyProduction{nullptr};

// Loggers without a sink of their own write to the current environment's sink. The resolver
// never makes the production environment itself: something logging while it is being made
// gets the fallback sink instead of re-entering its construction.
void connectLogSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::setSinkResolver([]() -> std::shared_ptr<log::Sink> {
      {
        // The sink is returned as a shared_ptr copy and so outlives a replacement of its
        // environment. Because this takes envMutex, a thread holding that mutex must not log
        // through a logger that has no sink of its own.
        std::lock_guard lock(envMutex());
        if (installedEnv()) return installedEnv()->logSink;
      }
      Env* production = readyProduction.load();
      return production ? production->logSink : nullptr;
    });
  });
}

// Opens the keychain on first use, so that making the environment touches no files and
// asks no service: the desktop's secret store when the session has one, else the file.
class LazyKeychain : public Keychain {
 public:
  LazyKeychain(fs::path path, std::map<std::string, std::string> environment, fs::path home)
      : path_(std::move(path)), environment_(std::move(environment)), home_(std::move(home)) {}
  OSStatus copyMatching(const Value& query, Value* result) override {
    return keychain().copyMatching(query, result);
  }
  OSStatus add(const Value& attributes, Value* result) override {
    return keychain().add(attributes, result);
  }
  OSStatus update(const Value& query, const Value& changes) override {
    return keychain().update(query, changes);
  }
  OSStatus remove(const Value& query) override { return keychain().remove(query); }

 private:
  // The four operations all come through here. call_once lets threads racing on the first call
  // share one keychain; should opening it throw, the flag stays unset and the next operation tries
  // again.
  Keychain& keychain() {
    // Scoped by the home's one spelling, taken once the home exists, so that "homes/a",
    // "homes/a/" and a link to it share their items.
    std::call_once(once_, [this] {
      keychain_ = makeDesktopKeychain(path_, environment_, files::canonicalFolder(home_).string());
    });
    return *keychain_;
  }
  fs::path path_;
  std::map<std::string, std::string> environment_;
  fs::path home_;
  std::once_flag once_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace

std::shared_ptr<Clock> makeSystemClock() { return std::make_shared<SystemClock>(); }

std::shared_ptr<RandomSource> makeSecureRandom() { return std::make_shared<SecureRandom>(); }

// --------------------------------------------------------------------------------- ProcessInfo

bool ProcessInfo::isOperatingSystemAtLeastVersion(int major, int minor) const {
  // Parts missing from osVersion stay 0, so "12" compares as 12.0. The patch number is never
  // looked at.
  int have[2] = {0, 0};
  size_t at = 0;
  for (int& part : have) {
    size_t end = osVersion.find('.', at);
    std::string piece = osVersion.substr(at, end == std::string::npos ? end : end - at);
    // A part with anything but digits counts as 0. Six digits at most reach stoi, which would
    // throw on a number too large for int.
    part = piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos
               ? 0
               : std::stoi(piece.substr(0, 6));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The minor number counts only when the majors are equal: 13.0 satisfies 12.6, while 12.5 does
  // not.
  return have[0] != major ? have[0] > major : have[1] >= minor;
}

bool ProcessInfo::hasArgument(const std::string& argument) const {
  for (const auto& a : arguments) {
    if (a == argument) return true;
  }
  return false;
}

// A variable set to the empty string answers that empty string, not the fallback. Callers that
// treat empty as unset test for it themselves.
std::string ProcessInfo::env(const std::string& name, const std::string& fallback) const {
  auto it = environment.find(name);
  return it == environment.end() ? fallback : it->second;
}

namespace {

// "de_AT.UTF-8@euro" -> "de-AT"; empty for nothing usable.
std::string languageTag(std::string locale) {
  // The encoding and modifier go first, so that "C.UTF-8" is recognised as "C" below.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return "en";
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  // Only ASCII letters, digits and hyphens pass, without a hyphen in front. "de_DE!" is refused
  // for its last character, and "../../etc/passwd" was already cut to nothing at its first dot.
  bool valid = !locale.empty() && locale.front() != '-';
  for (char c : locale) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') valid = false;
  }
  return valid ? locale : std::string();
}

}  // namespace

std::vector<std::string> ProcessInfo::preferredLanguages() const {
  std::vector<std::string> languages;
  // Unusable locales are skipped, and a repeated tag keeps its first, more preferred place.
  auto add = [&](const std::string& locale) {
    std::string tag = languageTag(locale);
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
      languages.push_back(tag);
    }
  };
  // LANGUAGE is a priority list, honoured only when a locale is set at all, as gettext does.
  std::string locale = env("LC_ALL");
  if (locale.empty()) locale = env("LC_MESSAGES");
  if (locale.empty()) locale = env("LANG");
  if (std::string list = env("LANGUAGE");
      !list.empty() && !locale.empty() && locale != "C" && locale != "POSIX") {
    size_t start = 0;
    // Empty entries, as in "fr::en_US", reach add and are dropped there. After the last entry
    // start is one past the size, which ends the loop.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add(list.substr(start, end - start));
      start = end + 1;
    }
  }
  // The locale itself comes after the LANGUAGE entries, as the last choice. With the default
  // below, the list is never empty.
  add(locale);
  if (languages.empty()) languages.push_back("en");
  return languages;
}

void setLaunchArguments(const std::vector<std::string>& argv) {
  std::lock_guard lock(launchMutex());
  launchArguments() = argv;
}

OsRelease parseOsRelease(std::string_view text) {
  OsRelease release;
  std::string name;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits the line, so a value may contain more of them. If a key occurs twice,
    // the later line wins.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::string value = unquote(std::string_view(line).substr(eq + 1));
    if (key == "VERSION_ID") {
      release.version = versionFrom(value);
    } else if (key == "PRETTY_NAME") {
      release.prettyName = value;
    } else if (key == "NAME") {
      name = value;
    }
  }
  // NAME is held aside until the end so that the order of the two lines does not matter.
  if (release.prettyName.empty()) release.prettyName = name;
  return release;
}

ProcessInfo readProcessInfo(const std::vector<std::string>& argv) {
  ProcessInfo info;
  info.arguments = argv;
  if (info.arguments.empty()) {
    std::lock_guard lock(launchMutex());
    info.arguments = launchArguments();
  }
  // The last resort, when neither the caller nor setLaunchArguments supplied anything: the
  // kernel's copy, in which a NUL ends each argument. "a\0\0b\0" gives "a", "" and "b"; the final
  // NUL adds no entry.
  if (info.arguments.empty()) {
    std::string cmdline = readFile("/proc/self/cmdline");
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      info.arguments.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
  }
  // emplace keeps the first of two entries with the same name. environ itself can be null, for
  // example after clearenv.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    info.environment.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // "/usr/bin/demo" gives "demo". When the first argument yields no file name, the kernel's name
  // for the process is used, which Linux cuts to 15 characters.
  if (!info.arguments.empty()) {
    info.processName = fs::path(info.arguments.front()).filename().string();
  }
  if (info.processName.empty()) info.processName = trimmed(readFile("/proc/self/comm"));
  // One byte is withheld from gethostname, so the zeroed buffer stays terminated even if a long
  // name is truncated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) info.hostName = host;
  info.processIdentifier = getpid();
  std::string release = readFile("/etc/os-release");
  if (release.empty()) release = readFile("/usr/lib/os-release");
  OsRelease os = parseOsRelease(release);
  info.osVersion = os.version;
  info.osName = os.prettyName;
  return info;
}

std::string passwordEntryHome() {
  // getpwuid_r: another thread may be reading the password database too.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry shows as success with a null result, hence both checks. An entry too
  // large for the buffer is an error and also counts as none.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  // pw_dir points into the local buffer; the conversion to std::string copies it before the buffer
  // goes away.
  return found->pw_dir;
}

Roots defaultRoots(const ProcessInfo& process) {
  // This override is used exactly as given, even when relative, unlike the XDG and HOME values
  // below.
  if (auto home = process.env("RAZIVOZEV_HOME"); !home.empty()) return Roots{home};
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (auto data = process.env("XDG_DATA_HOME"); !data.empty() && data.front() == '/') {
    return Roots{fs::path(data) / "razivozev"};
  }
  std::string home = process.env("HOME");
  if (home.empty() || home.front() != '/') home = passwordEntryHome();
  if (!home.empty()) return Roots{fs::path(home) / ".local" / "share" / "razivozev"};
  // No home at all: never a folder other users share, such as /tmp.
  if (auto runtime = process.env("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/') {
    return Roots{fs::path(runtime) / "razivozev"};
  }
  // If the current folder cannot be determined, the path is empty and the root becomes the
  // relative ".razivozev".
  std::error_code ec;
  return Roots{fs::current_path(ec) / ".razivozev"};
}

fs::path defaultBundlePath(const ProcessInfo& process) {
  if (auto bundle = process.env("RAZIVOZEV_BUNDLE"); !bundle.empty()) return bundle;
  return executableFolder() / "app";
}

// ----------------------------------------------------------------------------------------- Env

std::shared_ptr<Env> Env::production() {
  // The order matters: the process facts feed every folder and switch, the sink needs the clock, a
  // bundle error needs the sink, and the preferences need the bundle's identifier.
  auto e = std::make_shared<Env>();
  e->process = readProcessInfo({});
  e->clock = makeSystemClock();
  // The sink holds its own reference to the clock for its timestamps. It is also kept in a local,
  // because loggers cannot find this environment's sink until it has been published.
  auto sink = std::make_shared<log::StderrSink>(2, truthy(e->process.env("RAZIVOZEV_LOG_DEBUG")),
                                                [clock = e->clock] { return clock->now(); });
  e->logSink = sink;
  e->random = makeSecureRandom();
  e->roots = defaultRoots(e->process);
  fs::path bundlePath = defaultBundlePath(e->process);
  if (auto bundle = Bundle::atPath(bundlePath); bundle.ok()) {
    e->bundle = *bundle;
  } else {
    std::error_code ec;
    // A missing bundle is normal for tools; a broken one is worth a line.
    if (fs::exists(bundlePath, ec)) {
      sink->write(log::Type::Error, "com.razivozev.platform", "env",
                  bundle.error().localizedDescription());
    }
    e->bundle = Bundle::inMemory(Value{{"CFBundleIdentifier", "com.razivozev.app"}});
  }
  e->queues = makeThreadQueueFactory();
  e->defaults = std::make_shared<PreferenceDomains>(
      e->roots.preferences(), e->bundle->bundleIdentifier(), e->process.arguments);
  // The desktop's secret store serves every home of the user; each home sees its own items.
  e->keychain = std::make_shared<LazyKeychain>(e->roots.keychains() / "login.db",
                                               e->process.environment, e->roots.home);
  e->notifications = std::make_shared<NotificationCenter>();
  e->runtime = std::make_shared<runtime::Registry>();
  return e;
}

Env& Env::current() {
  connectLogSink();
  {
    // The lock ends with this block, before production is made. Making it may log, and the sink
    // resolver takes the same mutex.
    std::lock_guard lock(envMutex());
    if (installedEnv()) return *installedEnv();
  }
  // Made once, on first use, by whichever thread gets there first. The holder itself stays
  // reachable, so that leak checkers see the never-destroyed environment as kept, not lost.
  static std::shared_ptr<Env>* const production = [] {
    auto* env = new std::shared_ptr<Env>(Env::production());
    // Published only once complete. Nothing that production() runs may call current(), as that
    // would re-enter the initialisation of this static.
    readyProduction = env->get();
    return env;
  }();
  return **production;
}

std::shared_ptr<Env> Env::install(std::shared_ptr<Env> env) {
  connectLogSink();
  std::lock_guard lock(envMutex());
  // After the swap env holds the previous environment, so its last reference is released by the
  // caller, not under the lock.
  std::swap(installedEnv(), env);
  return env;
}

std::shared_ptr<DispatchQueue> Env::mainQueue() const { return queues ? queues->main() : nullptr; }

// Needs a clock; an Env built by hand has none until one is assigned.
double Env::now() const { return clock->now(); }

}  // namespace platform
