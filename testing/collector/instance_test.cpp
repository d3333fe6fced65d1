// The built application as a desktop runs it: once per home, a later launch handing its link to
// the running instance; homes side by side; a database another process holds for a moment; and
// secrets kept through a locked keyring, apart for each home in an unlocked one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "shell/app_process_test_support.h"
#include "testing/collector/batch_printer.h"
#include "testing/fake_installations.h"
#include "testing/fake_services.h"
#include "testing/secret_service.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using shell::testsupport::AppProcess;

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.rozororu_analytics_platform_interface.RozororuAnalyticsHostApi.";
constexpr const char* kInitializeCore =
    "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi.initializeCore";
constexpr const char* kLinks = "com.tervamond.app_links/events";
// Bounds for what a loopback run does in a second or two: only a hang reaches them.
constexpr double kLineSeconds = testkit::kHangSeconds;
constexpr auto kUploadTime = std::chrono::seconds(int64_t(testkit::kHangSeconds));

Value initializeCore() { return Value{{"message", kInitializeCore}, {"value", Value()}}; }

Value logEvent(const std::string& name, int64_t index = 0) {
  return Value{
      {"message", std::string(kAnalytics) + "logEvent"},
      {"value",
       Value::list({Value{{"eventName", name}, {"parameters", Value{{"index", index}}}}})}};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool hasErrorLine(const std::string& log) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // An entry's further lines are indented; its first reads "<date> <time> <thread> <type>".
    if (line.empty() || line.front() == ' ') continue;
    size_t at = 0;
    for (int word = 0; word < 3 && at != std::string::npos; ++word) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at != std::string::npos &&
        (line.compare(at, 6, "error ") == 0 || line.compare(at, 6, "fault ") == 0)) {
      return true;
    }
  }
  return false;
}

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    services.respond("POST", "/a", [this](const testkit::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      auto batch = collector::describeBatch(request.body);
      if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
      batches.push_back(*batch);
      uploaded.notify_all();
      return testkit::ScriptedReply::text(204, "");
    });
  }
  // The handler uses the members below.
  ~InstanceTest() override { services.stop(); }

  // In the test's folder, or in `folder` when one is given.
  fs::path writeScript(const std::string& name, const Value& steps, const fs::path& folder = {}) {
    const fs::path file = (folder.empty() ? dir.path() : folder) / (name + ".json");
    std::ofstream(file) << *platform::json::write(Value{{"steps", steps}});
    return file;
  }

  // The command line of a launch on `home`; its stderr goes to `errors`.
  // A relative `home` is taken from `folder` when one is given.
  std::string command(const fs::path& home, const fs::path& script, const fs::path& errors,
                      const std::string& arguments = "", const fs::path& folder = {}) {
    const std::string chdir = folder.empty() ? "" : "-C '" + folder.string() + "' ";
    return "env " + chdir + "RAZIVOZEV_HOME='" + home.string() + "' RAZIVOZEV_SERVICES='" +
           services.baseURL() + "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' '" +
           executable.string() + "' " + arguments + " -RZRAnalyticsDebugEnabled 2>'" +
           errors.string() + "'";
  }

  // A launch run to its end, with a bound on its time.
  shell::testsupport::AppOutput runToEnd(const std::string& commandLine) {
    return shell::testsupport::runForJsonLines("timeout 60 sh -c \"exec " + commandLine + "\"");
  }

  // Every uploaded event's name, per app instance.
  std::map<std::string, std::multiset<std::string>> uploadedEvents() {
    std::lock_guard lock(mutex);
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& batch : batches) {
      for (const auto& bundle : *batch["bundles"].listIf()) {
        for (const auto& e : *bundle["events"].listIf()) {
          out[bundle["app_instance_id"].asString()].insert(e["name"].asString());
        }
      }
    }
    return out;
  }

  // The app instances that uploaded an event of that name.
  std::set<std::string> instancesOf(const std::string& name) {
    std::set<std::string> out;
    for (const auto& [instance, names] : uploadedEvents()) {
      if (names.count(name) > 0) out.insert(instance);
    }
    return out;
  }

  size_t countOf(const std::string& name) {
    size_t n = 0;
    for (const auto& [instance, names] : uploadedEvents()) n += names.count(name);
    return n;
  }

  // Waits until `n` events named `name` have been uploaded.
  bool waitForUploads(const std::string& name, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kUploadTime;
    while (countOf(name) < n) {
      std::unique_lock lock(mutex);
      if (uploaded.wait_until(lock, deadline) == std::cv_status::timeout) return countOf(name) >= n;
    }
    return true;
  }

  testkit::TempDir dir{"instance-road"};
  // The application that command() launches.
  fs::path executable = RAZIVOZEV_EXECUTABLE;
  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
  std::mutex mutex;
  std::condition_variable uploaded;
  std::vector<Value> batches;
};

bool isStep(const Value& line, int64_t index) { return line["step"] == Value(index); }

TEST_F(InstanceTest, ASecondLaunchOnTheSameHomeHandsItsLinkToTheFirstAndTouchesNoData) {
  constexpr int kEvents = 30;
  platform::List steps = {initializeCore(), Value{{"listen", kLinks}}};
  for (int i = 0; i < kEvents; ++i) steps.push_back(logEvent("level_up", i));
  steps.push_back(Value{{"wait", 120}});  // ended by the test
  const fs::path home = dir / "home";
  AppProcess first(command(home, writeScript("first", Value(steps)), dir / "first.log"));
  ASSERT_TRUE(first.started());
  // Listening for links: the instance takes later launches from here on.
  ASSERT_TRUE(first.readUntil([](const Value& l) { return isStep(l, 1); }, kLineSeconds));

  // The second launch would log an event of its own if it ran.
  const std::string link = "razivozev://welcome?level=forest";
  auto second = runToEnd(command(home, writeScript("second", Value::list({logEvent("second_run")})),
                                 dir / "second.log", "'" + link + "'"));
  EXPECT_EQ(second.status, 0) << readFile(dir / "second.log");
  EXPECT_TRUE(second.lines.empty()) << "the second launch ran no script";
  EXPECT_NE(readFile(dir / "second.log").find("handed the link"), std::string::npos)
      << readFile(dir / "second.log");

  // The running instance delivers the link as one opened while it runs.
  auto event = first.readUntil(
      [&](const Value& l) { return l["event"] == Value(kLinks) && l["value"] == Value(link); },
      kLineSeconds);
  EXPECT_TRUE(event) << "the link did not reach the running instance";

  // Every event of the first is stored and uploaded; none of the second exists.
  EXPECT_TRUE(waitForUploads("level_up", kEvents)) << countOf("level_up") << " uploaded";
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 143) << readFile(dir / "first.log");
  EXPECT_EQ(countOf("level_up"), static_cast<size_t>(kEvents));
  EXPECT_EQ(countOf("second_run"), 0u);
  EXPECT_EQ(uploadedEvents().size(), 1u) << "one app instance";
  const std::string firstLog = readFile(dir / "first.log");
  EXPECT_FALSE(hasErrorLine(firstLog)) << firstLog;
}

TEST_F(InstanceTest, LaunchesOnTwoHomesRunSideBySide) {
  AppProcess first(command(
      dir / "home-a",
      writeScript("a", Value::list({initializeCore(), logEvent("from_a"), Value{{"wait", 120}}})),
      dir / "a.log"));
  ASSERT_TRUE(first.readUntil([](const Value& l) { return isStep(l, 1); }, kLineSeconds));
  // While the first runs, a launch on another home runs its own script to its end.
  auto second = runToEnd(command(
      dir / "home-b",
      writeScript("b", Value::list({initializeCore(), logEvent("from_b"), Value{{"wait", 3}}})),
      dir / "b.log"));
  EXPECT_EQ(second.status, 0) << readFile(dir / "b.log");
  EXPECT_EQ(second.lines.size(), 2u) << "both of its replies";
  EXPECT_TRUE(waitForUploads("from_a", 1));
  EXPECT_TRUE(waitForUploads("from_b", 1));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 143) << readFile(dir / "a.log");
  // Two homes, two app instances, each with its own event.
  auto events = uploadedEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [instance, names] : events) {
    EXPECT_NE(names.count("from_a") == 1, names.count("from_b") == 1) << instance;
  }
}

TEST_F(InstanceTest, ALinkAfterADebugSwitchIsTheLaunchsLinkAndIsHandedOver) {
  // The switch before the link, as a desktop entry or a script may put it.
  const std::string first = "razivozev://first?from=launch";
  AppProcess app(
      command(dir / "home",
              writeScript("first", Value::list({
                                       Value{{"invoke", "com.tervamond.app_links/messages"},
                                             {"method", "getInitialLink"}},
                                       Value{{"listen", kLinks}},
                                       Value{{"wait", 120}},
                                   })),
              dir / "first.log", "-RZRAnalyticsDebugEnabled '" + first + "'"));
  auto initial = app.readUntil([](const Value& l) { return isStep(l, 0); }, kLineSeconds);
  ASSERT_TRUE(initial);
  EXPECT_EQ((*initial)["result"], Value(first));
  ASSERT_TRUE(app.readUntil([](const Value& l) { return isStep(l, 1); }, kLineSeconds));

  struct Case {
    const char* arguments;
    const char* link;  // what the running instance is handed, or null
    const char* said;
  };
  for (const auto& c :
       {Case{"-RZRDebugEnabled razivozev://second", "razivozev://second", "handed the link"},
        Case{"razivozev://third -RZRDebugDisabled", "razivozev://third", "handed the link"},
        Case{"-RZRAnalyticsDebugEnabled", nullptr, "had no link"}}) {
    SCOPED_TRACE(c.arguments);
    auto later = runToEnd(command(dir / "home", writeScript("later", Value::list({})),
                                  dir / "later.log", c.arguments));
    EXPECT_EQ(later.status, 0) << readFile(dir / "later.log");
    const std::string said = readFile(dir / "later.log");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (c.link) {
      EXPECT_TRUE(app.readUntil(
          [&](const Value& l) {
            return l["event"] == Value(kLinks) && l["value"] == Value(c.link);
          },
          kLineSeconds))
          << c.link;
    }
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143) << readFile(dir / "first.log");
  // The launch without a link delivered nothing.
  size_t links = 0;
  for (const auto& line : app.lines()) links += line["event"] == Value(kLinks) ? 1 : 0;
  EXPECT_EQ(links, 3u) << "the launch link, then the two handed over";
}

TEST_F(InstanceTest, AStalledInstanceAnswersALaterLaunchInTimeAndNeverTakesItAfterwards) {
  AppProcess app(command(dir / "home",
                         writeScript("first", Value::list({
                                                  Value{{"listen", kLinks}},
                                                  Value{{"wait", 120}},
                                              })),
                         dir / "first.log"));
  ASSERT_TRUE(app.readUntil([](const Value& l) { return isStep(l, 0); }, kLineSeconds));
  app.signal(SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  auto second = runToEnd(command(dir / "home", writeScript("later", Value::list({})),
                                 dir / "second.log", "razivozev://while-stopped"));
  const auto took = std::chrono::steady_clock::now() - started;
  app.signal(SIGCONT);
  EXPECT_EQ(second.status, 75) << readFile(dir / "second.log");
  // The launch gives up at its own 9 s deadline; the margin is for starting a process under a
  // sanitizer on a busy machine, well short of the 15 s a stalled bus call would take.
  EXPECT_LT(took, std::chrono::seconds(12));

  // Running again, it takes the next launch; the one it was stopped through never arrives.
  auto third = runToEnd(command(dir / "home", writeScript("later", Value::list({})),
                                dir / "third.log", "razivozev://after"));
  EXPECT_EQ(third.status, 0) << readFile(dir / "third.log");
  EXPECT_TRUE(app.readUntil(
      [](const Value& l) {
        return l["event"] == Value(kLinks) && l["value"] == Value("razivozev://after");
      },
      kLineSeconds));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143) << readFile(dir / "first.log");
  for (const auto& line : app.lines()) {
    EXPECT_NE(line["value"], Value("razivozev://while-stopped")) << line.description();
  }
}

// Makes launches run as an ordinary user (nobody) when this process is root: `prefix` goes
// before the command line, and the executable with its bundle is copied into `reachable`,
// since the build may lie below a folder only its owner may enter. False, with the reason,
// when that cannot be done here.
bool asOrdinaryUser(const fs::path& reachable, fs::path* executable, std::string* prefix,
                    std::string* why) {
  if (::geteuid() != 0) {
    prefix->clear();
    return true;
  }
  const fs::path built = RAZIVOZEV_EXECUTABLE;
  const fs::path bin = reachable / "bin";
  fs::create_directories(bin);
  fs::copy_file(built, bin / built.filename());
  fs::copy(built.parent_path() / "app", bin / "app", fs::copy_options::recursive);
  for (auto it = fs::recursive_directory_iterator(reachable);
       it != fs::recursive_directory_iterator(); ++it) {
    fs::permissions(it->path(),
                    fs::perms::others_read | fs::perms::group_read |
                        (it->is_directory() || it->path() == bin / built.filename()
                             ? fs::perms::others_exec | fs::perms::group_exec
                             : fs::perms::none),
                    fs::perm_options::add);
  }
  *executable = bin / built.filename();
  const std::string setpriv = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  if (std::system((setpriv + "'" + executable->string() + "' --version >/dev/null 2>&1").c_str()) !=
      0) {
    *why = "cannot run the application as user 65534 through setpriv";
    return false;
  }
  *prefix = setpriv;
  return true;
}

// A folder every user may pass through, whatever the folders above the test's own are.
fs::path reachableFolder(const testkit::TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  return dir.path();
}

TEST_F(InstanceTest, AHomeThatCannotBeWrittenEndsTheRunBeforeAnyCall) {
  // The launch's user may pass through the test's folder, not write in it.
  testkit::TempDir open{"instance-user", "/tmp"};
  const fs::path dir = reachableFolder(open);
  std::string asUser;
  std::string why;
  if (!asOrdinaryUser(dir, &executable, &asUser, &why)) GTEST_SKIP() << why;
  const fs::path readOnly = dir / "read-only";
  fs::create_directories(readOnly / "home");
  const auto readable = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(readOnly / "home", readable);
  fs::permissions(readOnly, readable);
  fs::create_directory_symlink(dir / "gone" / "home", dir / "dangling");
  // Thirty events the launch would answer with success if it ran.
  platform::List steps = {initializeCore()};
  for (int i = 0; i < 30; ++i) steps.push_back(logEvent("level_up", i));
  const fs::path script = writeScript("events", Value(steps), dir);
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  struct Case {
    const char* name;
    fs::path home;
    bool anyUser;  // fails for root too
  };
  for (const auto& c : {Case{"a folder it cannot write", readOnly / "home", false},
                        Case{"a parent it cannot write", readOnly / "new" / "home", false},
                        Case{"a dangling symlink", dir / "dangling", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path errors = dir / "errors.log";
    auto run = runToEnd(asUser + command(c.home, script, errors));
    const std::string said = readFile(errors);
    EXPECT_EQ(run.status, 73) << said;
    EXPECT_TRUE(run.lines.empty()) << "no call was answered";
    EXPECT_NE(said.find("cannot keep data in " + c.home.string()), std::string::npos) << said;
    EXPECT_EQ(said.find("Analytics is disabled"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(readOnly / "home"));
    EXPECT_FALSE(fs::exists(readOnly / "new"));
    EXPECT_FALSE(fs::exists(dir / "gone"));
  }
  EXPECT_EQ(countOf("level_up"), 0u);
  fs::permissions(readOnly, fs::perms::owner_all);
  fs::permissions(readOnly / "home", fs::perms::owner_all);
}

// Hands `path` and everything below it to the launch's user when that is not this process's.
void giveToLaunchUser(const fs::path& path, bool otherUser) {
  if (!otherUser) return;
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

TEST_F(InstanceTest, AnyPlaceInTheHomeThatCannotKeepDataEndsTheRunBeforeAnyCall) {
  testkit::TempDir open{"instance-user", "/tmp"};
  const fs::path dir = reachableFolder(open);
  std::string asUser;
  std::string why;
  if (!asOrdinaryUser(dir, &executable, &asUser, &why)) GTEST_SKIP() << why;
  const bool otherUser = !asUser.empty();
  platform::List steps = {initializeCore()};
  for (int i = 0; i < 30; ++i) steps.push_back(logEvent("level_up", i));
  const fs::path script = writeScript("events", Value(steps), dir);
  fs::permissions(script, fs::perms::others_read, fs::perm_options::add);

  const fs::path measurement = "Library/Application Support/Davazi/Measurement";
  const auto readOnlyFolder = fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  const auto readOnlyFile = fs::perms::owner_read | fs::perms::others_read;
  const auto writeOnlyFile = fs::perms::owner_write;
  struct Case {
    const char* name;
    fs::path place;  // inside the home; empty: nothing is in the way
    bool folder;
    fs::perms mode;
    size_t homeLength;  // 0: a short home
    const char* said;
  };
  const std::vector<Case> cases = {
      {"nothing in the way", "", false, fs::perms::none, 0, ""},
      {"the measurement folder", measurement, true, readOnlyFolder, 0, "cannot write in"},
      {"the heartbeat folder", "Library/Application Support/davazi-heartbeat-storage", true,
       readOnlyFolder, 0, "cannot write in"},
      {"the upload folder", "Library/Application Support/DVU/Network/DVUNetworkTemporaryDirectory",
       true, readOnlyFolder, 0, "cannot write in"},
      {"a read-only database", measurement / "davazi-app-measurement.sql", false, readOnlyFile, 0,
       "cannot write"},
      {"a read-only experiments database", measurement / "davazi_experimentation_database.sql",
       false, readOnlyFile, 0, "cannot write"},
      {"a read-only write-ahead log", measurement / "davazi-app-measurement.sql-wal", false,
       readOnlyFile, 0, "cannot write"},
      {"a read-only journal", measurement / "davazi_experimentation_database.sql-journal", false,
       readOnlyFile, 0, "cannot write"},
      {"a read-only keychain file", "Library/Keychains/login.db", false, readOnlyFile, 0,
       "cannot write"},
      {"an unreadable engine state file", measurement / "com.example.state.plist", false,
       writeOnlyFile, 0, "cannot read"},
      {"an unreadable preferences file", "Library/Preferences/com.example.game.plist", false,
       writeOnlyFile, 0, "cannot read"},
      {"a home too long for a database path", "", false, fs::perms::none, 440,
       "is longer than a database may have"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path home = dir / ("home-" + std::to_string(index++));
    while (c.homeLength > 0 && home.string().size() < c.homeLength) {
      home /= std::string(std::min<size_t>(c.homeLength - home.string().size() - 1, 200), 'h');
    }
    fs::create_directories(home);
    if (!c.place.empty()) {
      fs::create_directories(c.folder ? home / c.place : (home / c.place).parent_path());
      if (!c.folder) std::ofstream(home / c.place) << "";
    }
    giveToLaunchUser(dir / ("home-" + std::to_string(index - 1)), otherUser);
    // What is in the way stays this process's own.
    if (!c.place.empty()) {
      if (otherUser) {
        ASSERT_EQ(::lchown((home / c.place).c_str(), 0, 0), 0);
      }
      fs::permissions(home / c.place, c.mode);
    }
    const fs::path errors = dir / "errors.log";
    auto run = runToEnd(asUser + command(home, script, errors));
    const std::string said = readFile(errors);
    if (!*c.said) {
      EXPECT_EQ(run.status, 0) << said;
      EXPECT_EQ(run.lines.size(), steps.size()) << said;
      continue;
    }
    EXPECT_EQ(run.status, 73) << said;
    EXPECT_TRUE(run.lines.empty()) << "no call was answered";
    EXPECT_NE(said.find("cannot keep data in " + home.string()), std::string::npos) << said;
    const std::string problem =
        c.place.empty() ? c.said : std::string(c.said) + " " + (home / c.place).string();
    EXPECT_NE(said.find(problem), std::string::npos) << said;
    EXPECT_EQ(said.find("Analytics is disabled"), std::string::npos) << said;
    if (!c.place.empty()) fs::permissions(home / c.place, fs::perms::owner_all);
  }
}

TEST_F(InstanceTest, AFolderNamedAsTheHomeKeepsItsModeAndWhatTheApplicationMakesIsPrivate) {
  const fs::path home = dir / "shared";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
  auto run = runToEnd(command(
      home,
      writeScript("events", Value::list({initializeCore(), logEvent("level_up"),
                                         Value{{"message",
                                                "dev.flutter.pigeon.shared_preferences_"
                                                "foundation.LegacyUserDefaultsApi.setBool"},
                                               {"value", Value::list({"flutter.seen", true})}}})),
      dir / "app.log"));
  EXPECT_EQ(run.status, 0) << readFile(dir / "app.log");
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // Everything the application made inside: its folders 0700, its files 0600.
  size_t made = 0;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink() || it->is_socket()) continue;
    ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, it->is_directory() ? 0700u : 0600u) << it->path();
    ++made;
  }
  EXPECT_TRUE(fs::is_directory(home / "Library" / "Caches"));
  EXPECT_GT(made, 5u);
}

TEST_F(InstanceTest, ADatabaseAnotherProcessHoldsForAMomentIsWaitedFor) {
  const fs::path home = dir / "home";
  const fs::path folder = home / "Library" / "Application Support" / "Davazi" / "Measurement";
  fs::create_directories(folder);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "davazi-app-measurement.sql").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  AppProcess app(command(
      home,
      writeScript("locked",
                  Value::list({initializeCore(), logEvent("while_locked"), Value{{"wait", 120}}})),
      dir / "app.log"));
  ASSERT_TRUE(app.readUntil([](const Value& l) { return isStep(l, 0); }, kLineSeconds));
  // The engine opens its database as it starts; the other process lets go well within the
  // engine's wait. How soon does not change the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(waitForUploads("while_locked", 1));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 143) << readFile(dir / "app.log");
  const std::string log = readFile(dir / "app.log");
  EXPECT_EQ(log.find("Analytics is disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log;
  // The file was empty while the other process made it: waited for, not taken for damaged.
  EXPECT_EQ(log.find("is damaged"), std::string::npos) << log;
}

TEST_F(InstanceTest, AStateFileThatCannotBeReadForAMomentAtStartKeepsTheStoredIdentity) {
  const fs::path home = dir / "home";
  const fs::path state = home / "Library" / "Application Support" / "Davazi" / "Measurement" /
                         "com.davazi.dmp.measurement.plist";
  AppProcess first(command(home,
                           writeScript("first", Value::list({initializeCore(), logEvent("before"),
                                                             Value{{"wait", 120}}})),
                           dir / "first.log"));
  ASSERT_TRUE(waitForUploads("before", 1));
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(), 143) << readFile(dir / "first.log");
  auto stored = platform::plist::readFile(state);
  ASSERT_TRUE(stored.ok());
  const char* identity[] = {"/davazi/measurement/app_instance_id",
                            "/davazi/measurement/midnight_offset",
                            "/davazi/measurement/first_open_timestamp_ms"};
  ASSERT_TRUE((*stored)[identity[0]].isString()) << stored->description();

  // A folder takes the file's place, in one step: the file exists but cannot be read, whoever
  // runs the test. The start refuses such a home, naming the place, and writes nothing.
  const fs::path aside = dir / "unreadable";
  fs::create_directories(aside);
  ASSERT_TRUE(testkit::exchangePaths(state, aside));
  auto refused = runToEnd(
      command(home, writeScript("refused", Value::list({initializeCore(), logEvent("refused")})),
              dir / "refused.log"));
  EXPECT_EQ(refused.status, 73) << readFile(dir / "refused.log");
  EXPECT_NE(readFile(dir / "refused.log").find(state.string() + " is a folder, not a file"),
            std::string::npos)
      << readFile(dir / "refused.log");
  // Readable again: the next launch goes on with the stored identity.
  ASSERT_TRUE(testkit::exchangePaths(state, aside));
  AppProcess second(command(home,
                            writeScript("second", Value::list({initializeCore(), logEvent("after"),
                                                               Value{{"wait", 120}}})),
                            dir / "second.log"));
  EXPECT_TRUE(waitForUploads("after", 1));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 143) << readFile(dir / "second.log");

  // The stored app instance is the one uploaded, before and after; the file keeps it.
  EXPECT_EQ(instancesOf("after"), std::set<std::string>{(*stored)[identity[0]].asString()});
  EXPECT_EQ(uploadedEvents().size(), 1u) << "one app instance";
  auto after = platform::plist::readFile(state);
  ASSERT_TRUE(after.ok());
  for (const char* key : identity) EXPECT_EQ((*after)[key], (*stored)[key]) << key;
}

// One private secret service for the process: the library a process reaches it through keeps
// its first session bus for good. Launches started from here reach it too.
testkit::PrivateSecretService* secretService(std::string* why) {
  static std::string reason;
  static std::unique_ptr<testkit::PrivateSecretService> service = [] {
    auto s = std::make_unique<testkit::PrivateSecretService>();
    if (!s->start(&reason)) s.reset();
    return s;
  }();
  *why = reason;
  return service.get();
}

class KeyringTest : public InstanceTest {
 protected:
  void SetUp() override {
    std::string why;
    service = secretService(&why);
    if (!service) GTEST_SKIP() << "no secret service: " << why;
  }

  // One launch on `home` that starts analytics, which asks for the installation identifier.
  void launch(const fs::path& home, const std::string& name) {
    auto run = runToEnd(
        command(home, writeScript(name, Value::list({initializeCore(), Value{{"wait", 3}}})),
                dir / (name + ".log")));
    ASSERT_EQ(run.status, 0) << readFile(dir / (name + ".log"));
  }

  size_t fallbackWarnings(const std::string& name, const fs::path& home) {
    const std::string log = readFile(dir / (name + ".log"));
    size_t n = 0;
    for (size_t at = log.find("secret store cannot keep secrets"); at != std::string::npos;
         at = log.find("secret store cannot keep secrets", at + 1)) {
      ++n;
    }
    EXPECT_NE(log.find((home / "Library" / "Keychains").string()), std::string::npos) << log;
    return n;
  }

  testkit::PrivateSecretService* service = nullptr;
};

// Starts the keyring unlocked again when it goes, for what follows.
struct KeyringUnlock {
  testkit::PrivateSecretService* service;
  ~KeyringUnlock() {
    service->stopKeyring();
    std::string why;
    EXPECT_TRUE(service->startKeyring(&why)) << why;
  }
};

TEST_F(KeyringTest, WithTheKeyringLockedTheInstallationSurvivesARestartThroughTheFile) {
  std::string why;
  ASSERT_TRUE(service->startLockedKeyring(&why)) << why;
  KeyringUnlock unlock{service};
  const fs::path home = dir / "home";
  launch(home, "first");
  launch(home, "second");
  // One installation, registered once: the second launch found it in the file.
  EXPECT_EQ(installations.installations().size(), 1u);
  EXPECT_EQ(installations.count(testkit::FakeInstallationsService::Route::Register), 1u);
  EXPECT_TRUE(fs::exists(home / "Library" / "Keychains" / "login.db"));
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(fallbackWarnings(name, home), 1u) << name;
    EXPECT_FALSE(hasErrorLine(readFile(dir / (std::string(name) + ".log"))));
  }
}

TEST_F(KeyringTest, WithTheKeyringUnlockedTheItemsOfTwoHomesDoNotMix) {
  launch(dir / "home-a", "a");
  launch(dir / "home-b", "b");
  launch(dir / "home-a", "a-again");
  // Each home its own installation, kept across its restart.
  EXPECT_EQ(installations.installations().size(), 2u);
  EXPECT_EQ(installations.count(testkit::FakeInstallationsService::Route::Register), 2u);
  EXPECT_FALSE(fs::exists(dir / "home-a" / "Library" / "Keychains" / "login.db"))
      << "the secrets are in the secret store";
}

TEST_F(KeyringTest, OneHomeSpelledThreeWaysHasOneInstallation) {
  const fs::path home = dir / "homes" / "a";
  fs::create_directories(home);
  fs::create_directory_symlink(home, dir / "link");
  struct Spelling {
    const char* name;
    fs::path home;
    fs::path folder;  // for a relative spelling
  };
  const Spelling spellings[] = {
      {"relative", "homes/a", dir.path()},
      {"trailing-slash", "homes/a/", dir.path()},
      {"link", dir / "link", {}},
  };
  for (const auto& s : spellings) {
    auto run = runToEnd(
        command(s.home, writeScript(s.name, Value::list({initializeCore(), Value{{"wait", 3}}})),
                dir / (std::string(s.name) + ".log"), "", s.folder));
    ASSERT_EQ(run.status, 0) << readFile(dir / (std::string(s.name) + ".log"));
  }
  EXPECT_EQ(installations.installations().size(), 1u);
  EXPECT_EQ(installations.count(testkit::FakeInstallationsService::Route::Register), 1u);
}

TEST_F(KeyringTest, AKeyringLockedForOneLaunchKeepsItsIdentifierAndRetiresTheOneMadeMeanwhile) {
  const fs::path home = dir / "home";
  launch(home, "unlocked");
  ASSERT_EQ(installations.installations().size(), 1u);
  const std::string kept = installations.installations().front().fid;
  {
    std::string why;
    ASSERT_TRUE(service->startLockedKeyring(&why)) << why;
    KeyringUnlock unlock{service};
    // Asked to unlock, a session without a prompter answers at once: the file serves.
    launch(home, "locked");
    EXPECT_EQ(fallbackWarnings("locked", home), 1u);
  }
  ASSERT_EQ(installations.installations().size(), 2u);
  std::string retired;
  for (const auto& i : installations.installations()) {
    if (i.fid != kept) retired = i.fid;
  }
  launch(home, "unlocked-again");
  launch(home, "later");
  // The keyring's identifier stays; the one made while it was locked is named once.
  const std::string log = readFile(dir / "unlocked-again.log");
  EXPECT_NE(log.find("(installation ID " + kept + "); retired"), std::string::npos) << log;
  EXPECT_NE(log.find("retired com.rozororu.RZRInstallations.installations."), std::string::npos);
  EXPECT_NE(log.find("(installation ID " + retired + ")"), std::string::npos) << log;
  EXPECT_EQ(readFile(dir / "later.log").find("retired"), std::string::npos);
  EXPECT_FALSE(hasErrorLine(log)) << log;
  // Nothing is left in the file, and nothing new was made.
  platform::Value found;
  EXPECT_EQ(
      platform::makeFileKeychain(home / "Library" / "Keychains" / "login.db")
          ->copyMatching(platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}},
                         &found),
      platform::errSecItemNotFound);
  EXPECT_EQ(installations.installations().size(), 2u);
  EXPECT_EQ(installations.count(testkit::FakeInstallationsService::Route::Register), 2u);
}

}  // namespace
