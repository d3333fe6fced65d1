// Runs the built application with a Dart-side script and reads the JSON lines it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"
#include "shell/app_process_test_support.h"
#include "testing/bundle_builder.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace shell {
namespace {

using platform::Value;

using AppRun = testsupport::AppOutput;

// The application with `script`, a home root of its own, `arguments` and the variables
// `environment` sets (NAME='value' words); what it logs is in the run's `log`.
AppRun runApplication(const std::filesystem::path& home, const std::string& script,
                      const std::string& arguments, const std::string& environment = "") {
  std::filesystem::path file = home / "script.json";
  std::ofstream(file) << script;
  AppRun run = testsupport::runForJsonLines(environment + " RAZIVOZEV_HOME='" + home.string() +
                                            "' RAZIVOZEV_DART_SCRIPT='" + file.string() +
                                            "' timeout 60 '" RAZIVOZEV_EXECUTABLE "' " + arguments);
  for (const auto& line : run.unreadable) ADD_FAILURE() << "not a JSON line: " << line;
  return run;
}

// Runs `command` through script(1), which gives it a terminal of its own: its wait status and
// everything the terminal showed. `onLine` sees each line as it comes.
std::pair<int, std::string> runOnATerminal(
    const std::string& command, const std::function<void(const std::string&)>& onLine = {}) {
  FILE* out = popen(("script -qec \"" + command + "\" /dev/null").c_str(), "r");
  if (!out) return {-1, "script(1) could not be started"};
  std::string text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    text += buffer;
    if (onLine) onLine(buffer);
  }
  return {pclose(out), text};
}

// A feed that offers version 8 (1.4.0), and a home whose bundle is version 7 (1.3.0) and names
// that feed.
struct UpdateFeed {
  explicit UpdateFeed(const std::string& name) : home(name) {
    feed.route("GET", "/appcast.json",
               testkit::ScriptedReply::text(200, R"({"items": [{"version": "8",
                   "shortVersionString": "1.4.0", "url": ")" +
                                                     feed.url("/app.tar.gz") + R"("}]})"));
    testkit::BundleBuilder(home.path() / "app")
        .info("CFBundleIdentifier", "com.razivozev.app")
        .info("CFBundleShortVersionString", "1.3.0")
        .info("CFBundleVersion", "7")
        .info("SUFeedURL", feed.url("/appcast.json"))
        .build();
  }
  testkit::FakeServices feed;
  testkit::TempDir home;
};

// The reply line of step `index`.
const Value& step(const AppRun& run, int64_t index) {
  for (const auto& line : run.lines) {
    if (line["step"] == Value(index)) return line;
  }
  return platform::nullValue();
}

std::vector<Value> events(const AppRun& run, const std::string& channel) {
  std::vector<Value> out;
  for (const auto& line : run.lines) {
    if (line["event"] == Value(channel)) out.push_back(line["value"]);
  }
  return out;
}

// The methods the application called on the Dart side over `channel`, in order.
std::vector<Value> outgoingCalls(const AppRun& run, const std::string& channel) {
  std::vector<Value> out;
  for (const auto& line : run.lines) {
    if (line["call"] == Value(channel)) out.push_back(line["method"]);
  }
  return out;
}

bool isConnectivityList(const Value& kinds) {
  if (!kinds.isList() || kinds.empty()) return false;
  for (const auto& kind : *kinds.listIf()) {
    if (!(kind == "none" || kind == "ethernet" || kind == "wifi" || kind == "mobile" ||
          kind == "other")) {
      return false;
    }
  }
  return true;
}

constexpr const char* kLinks = "com.tervamond.app_links/events";

TEST(Application, EveryHostPluginAnswersTheDartSide) {
  testkit::TempDir home("app-run");
  AppRun run = runApplication(home.path(), R"({"steps": [
    {"invoke": "com.tervamond.app_links/messages", "method": "getInitialLink"},
    {"listen": "com.tervamond.app_links/events"},
    {"open": ["razivozev://second", "file:///tmp/not-a-link.txt"]},
    {"invoke": "com.tervamond.app_links/messages", "method": "getLatestLink"},
    {"invoke": "dev.hostcommunity.plus/connectivity", "method": "check"},
    {"invoke": "dev.hostcommunity.plus/package_info", "method": "getAll"},
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set",
     "value": ["flutter.greeting", "hello", {"$record": 129, "fields": [null]}]},
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getValue",
     "value": ["flutter.greeting", {"$record": 129, "fields": ["NSGlobalDomain"]}]},
    {"message": "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl",
     "value": ["not a url"]},
    {"quit": true}
  ]})",
                              "razivozev://launched -RZRDebugDisabled");
  ASSERT_EQ(run.status, 0) << run.log;

  EXPECT_EQ(step(run, 0)["result"], "razivozev://launched") << "the launch argument's link";
  // The launch link was buffered and replayed to the first listener; the file URL is no link.
  EXPECT_EQ(events(run, kLinks),
            (std::vector<Value>{Value("razivozev://launched"), Value("razivozev://second")}));
  EXPECT_EQ(step(run, 3)["result"], "razivozev://second");

  EXPECT_TRUE(isConnectivityList(step(run, 4)["result"])) << step(run, 4).description();

  const Value& info = step(run, 5)["result"];
  EXPECT_EQ(info["appName"], "Razivozev");
  EXPECT_EQ(info["packageName"], "com.razivozev.app");
  EXPECT_EQ(info["version"], "1.0.0");
  EXPECT_EQ(info["installTime"], info["updateTime"]);
  EXPECT_TRUE(info["installerStore"].isNull());

  EXPECT_EQ(step(run, 6)["reply"], Value::list({Value()}));
  EXPECT_EQ(step(run, 7)["reply"],
            Value::list(
                {"Argument Error", "The provided Suite Name 'NSGlobalDomain' does not exist", ""}));
  EXPECT_EQ(step(run, 8)["reply"],
            Value::list({Value(
                {{"$record", 130},
                 {"fields", Value::list({false, Value({{"$enum", 129}, {"value", 0}})})}})}));
  EXPECT_EQ(step(run, 8)["hex"], "0c01820c0202810300000000");
}

TEST(Application, TheWindowAndUpdaterChannelsAnswerTheDartSide) {
  testkit::TempDir home("app-run");
  std::ofstream(home.path() / "screens.json") << R"({"screens": [
    {"id": 1, "name": "Panel", "frame": [0, 0, 1440, 900], "builtin": true},
    {"id": 7, "name": "Wide", "frame": [1440, 0, 2560, 1440], "visibleFrame": [1440, 40, 2560, 1400]}
  ]})";
  AppRun run =
      runApplication(home.path(), R"({"steps": [
    {"invoke": "razivozev/window", "method": "displays"},
    {"window": {"content": [100, 100, 400, 300], "title": "Main"}},
    {"invoke": "razivozev/window", "method": "fit", "arguments": {"handle": 1, "width": 4000, "height": 3000}},
    {"invoke": "razivozev/window", "method": "displayOf", "arguments": {"handle": 1}},
    {"invoke": "razivozev/window", "method": "place", "arguments": {"handle": 1, "displayId": 7}},
    {"invoke": "razivozev/window", "method": "displayOf", "arguments": {"handle": 1}},
    {"invoke": "razivozev/window", "method": "fit", "arguments": {"handle": 2, "width": 800, "height": 600}},
    {"invoke": "razivozev/window", "method": "place", "arguments": {"handle": 1, "displayId": 3}},
    {"screens": {"screens": [{"id": 1, "name": "Panel", "frame": [0, 0, 1440, 900], "builtin": true}]}},
    {"invoke": "razivozev/window", "method": "displayOf", "arguments": {"handle": 1}},
    {"invoke": "razivozev/updater", "method": "status"},
    {"invoke": "razivozev/updater", "method": "update"},
    {"invoke": "razivozev/updater", "method": "install"},
    {"listen": "dev.hostcommunity.plus/connectivity_status"},
    {"cancel": "dev.hostcommunity.plus/connectivity_status"},
    {"quit": true}
  ]})",
                     "", "RAZIVOZEV_SCREENS='" + (home.path() / "screens.json").string() + "'");
  ASSERT_EQ(run.status, 0) << run.log;

  EXPECT_EQ(step(run, 0)["result"],
            Value::list(
                {Value{{"id", 1}, {"isBuiltin", true}, {"isPrimary", true}, {"name", "Panel"}},
                 Value{{"id", 7}, {"isBuiltin", false}, {"isPrimary", false}, {"name", "Wide"}}}));
  EXPECT_EQ(step(run, 1)["window"], 1);
  EXPECT_EQ(step(run, 2)["result"], true);
  EXPECT_EQ(step(run, 3)["result"], 1);
  EXPECT_EQ(step(run, 4)["result"], true);
  EXPECT_EQ(step(run, 5)["result"], 7);
  EXPECT_EQ(step(run, 6)["result"], false) << "a handle no window has";
  EXPECT_EQ(step(run, 7)["result"], false) << "a display no screen has";
  // Unplugging the wide display is one change; the window it held is then on no screen.
  EXPECT_EQ(outgoingCalls(run, "razivozev/window"), std::vector<Value>{Value("displaysChanged")});
  EXPECT_TRUE(step(run, 9).contains("result"));
  EXPECT_TRUE(step(run, 9)["result"].isNull());

  EXPECT_EQ(step(run, 10)["result"],
            Value({{"canUpdateInPlace", true}, {"readyVersion", Value()}}));
  EXPECT_EQ(step(run, 11)["result"], "unavailable") << "the bundle names no update feed";
  EXPECT_EQ(step(run, 12)["notImplemented"], true);
  EXPECT_TRUE(outgoingCalls(run, "razivozev/updater").empty());

  // The listener's first event is the current state, as one whole list.
  auto status = events(run, "dev.hostcommunity.plus/connectivity_status");
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(isConnectivityList(status[0])) << status[0].description();
}

TEST(Application, PreferencesSurviveARestart) {
  testkit::TempDir home("app-run");
  const char* options = R"({"$record": 129, "fields": [null]})";
  AppRun first = runApplication(home.path(),
                                std::string(R"({"steps": [
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set",
     "value": ["flutter.count", 3, )") +
                                    options + R"(]}]})",
                                "");
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Library/Preferences/com.razivozev.app.plist"));

  AppRun second = runApplication(home.path(), std::string(R"({"steps": [
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getAll",
     "value": [null, )") + options + R"(]}]})",
                                 "");
  ASSERT_EQ(second.status, 0) << second.log;
  EXPECT_EQ(step(second, 0)["reply"], Value::list({Value({{"flutter.count", 3}})}));
}

TEST(Application, AStartRemovesWhatInterruptedWritesLeftInTheHomeAndNothingElse) {
  testkit::TempDir home("app-run");
  const std::filesystem::path heartbeats = "Library/Application Support/davazi-heartbeat-storage";
  struct Case {
    std::filesystem::path file;
    bool removed;
  };
  const Case cases[] = {
      {"Library/Preferences/.com.razivozev.app.plist.a1B2c3", true},
      {heartbeats / ".heartbeats-app_1_ios_abc.Q7w8E9", true},
      {"Library/Preferences/.notes.txt.a1B2c3", false},
      {heartbeats / "notes.txt", false},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories((home.path() / c.file).parent_path());
    std::ofstream(home.path() / c.file) << "partial";
  }
  AppRun run = runApplication(home.path(), R"({"steps": [{"quit": true}]})", "");
  ASSERT_EQ(run.status, 0) << run.log;
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(home.path() / c.file), !c.removed) << c.file;
  }
}

TEST(Application, StepsOnChannelsNobodyServesGetTheEnginesEmptyReplyAndTheScriptGoesOn) {
  testkit::TempDir home("app-run");
  AppRun run = runApplication(home.path(), R"({"steps": [
    {"invoke": "razivozev/no_such_channel", "method": "ping", "arguments": {"a": 1}},
    {"message": "dev.flutter.pigeon.nobody.NobodyApi.call", "value": ["x"]},
    {"send": "nobody/raw", "hex": "0c00"},
    {"listen": "nobody/events"},
    {"cancel": "nobody/events"},
    {"invoke": "razivozev/window", "method": "displays"}
  ]})",
                              "");
  ASSERT_EQ(run.status, 0) << "the last step ends the application\n" << run.log;
  for (int64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(step(run, i)["hex"], "") << "no handler: the empty reply";
  }
  for (int64_t i : {0, 3, 4}) EXPECT_EQ(step(run, i)["notImplemented"], true) << i;
  EXPECT_TRUE(step(run, 1).contains("reply"));
  EXPECT_TRUE(step(run, 1)["reply"].isNull());
  EXPECT_EQ(step(run, 2)["send"], "nobody/raw");
  EXPECT_TRUE(step(run, 5)["result"].isList()) << "the script went on after them";
}

TEST(Application, AFeedAddressInTheBundleLetsTheUpdaterFindTheNewerVersion) {
  UpdateFeed updates("app-feed");
  const testkit::TempDir& home = updates.home;
  // The wait is a generous bound for a loopback fetch, not a pace the result depends on.
  AppRun run = runApplication(home.path(), R"({"steps": [
    {"invoke": "razivozev/updater", "method": "update"},
    {"wait": 3},
    {"invoke": "razivozev/updater", "method": "status"}]})",
                              "", "RAZIVOZEV_BUNDLE='" + (home.path() / "app").string() + "'");
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(step(run, 0)["result"], "checking");
  EXPECT_EQ(outgoingCalls(run, "razivozev/updater"), std::vector<Value>{Value("updateReady")});
  EXPECT_EQ(step(run, 2)["result"]["readyVersion"], "1.4.0");
  EXPECT_EQ(updates.feed.requests().size(), 1u);
}

TEST(Application, QuittingWhileWatchersStillReportEndsCleanlyEveryTime) {
  // The path monitor's first report races the quit; exit must wait for, or drop, what it
  // sends to the main queue rather than let it reach objects already gone.
  testkit::TempDir home("app-exit");
  const std::filesystem::path script = home.path() / "quit.json";
  std::ofstream(script) << R"({"steps": [
    {"listen": "dev.hostcommunity.plus/connectivity_status"},
    {"quit": true}]})";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    AppRun app = testsupport::runForJsonLines("RAZIVOZEV_HOME='" + home.path().string() +
                                              "' RAZIVOZEV_DART_SCRIPT='" + script.string() +
                                              "' timeout 60 '" RAZIVOZEV_EXECUTABLE "'");
    ASSERT_EQ(app.status, 0) << app.log;
    for (const char* fault : {"AddressSanitizer", "ThreadSanitizer",
                              "runtime error:", "LeakSanitizer", "still running at exit"}) {
      ASSERT_EQ(app.log.find(fault), std::string::npos) << app.log;
    }
  }
}

TEST(Application, AQuitWhileTheDesktopsUrlProgramsRunDoesNotWaitForThem) {
  struct Case {
    const char* method;
    const char* program;  // the desktop's program the method runs
    const char* url;      // relative: a file in the home
  };
  // A file's handler takes two lookups, each allowed five seconds.
  for (const auto& c : {Case{"launchUrl", "xdg-open", "https://example.com/welcome"},
                        Case{"canLaunchUrl", "xdg-mime", "open.json"}}) {
    SCOPED_TRACE(c.method);
    testkit::TempDir home("app-opener");
    const std::string url = std::string(c.url).find(':') == std::string::npos
                                ? "file://" + (home.path() / c.url).string()
                                : std::string(c.url);
    // The desktop's program, here one that starts and then takes its time (as a browser the
    // opener starts and waits for would, or a slow lookup of the handler).
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path started = home.path() / "program-started";
    std::ofstream(bin / c.program)
        << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec sleep 60\n";
    std::filesystem::permissions(bin / c.program, std::filesystem::perms::owner_all);
    const std::filesystem::path script = home.path() / "open.json";
    std::ofstream(script) << R"({"steps": [
      {"message": "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.)"
                          << c.method << R"(",
       "value": [")" << url
                          << R"("]},
      {"wait": 50}]})";
    const std::filesystem::path errors = home.path() / "stderr.txt";
    testsupport::AppProcess app("env PATH='" + bin.string() + ":" + std::getenv("PATH") +
                                "' RAZIVOZEV_HOME='" + home.path().string() +
                                "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' '" +
                                RAZIVOZEV_EXECUTABLE "' 2>'" + errors.string() + "'");
    ASSERT_TRUE(app.started());
    // A bound for the program to start that only a hang reaches, not a pace.
    testkit::stepUntil([&] { return std::filesystem::exists(started); }, [] { return false; });
    ASSERT_TRUE(std::filesystem::exists(started));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 143) << testsupport::readText(errors);
    const std::string text = testsupport::readText(errors);
    EXPECT_EQ(text.find("still running at exit"), std::string::npos) << text;
    // The program's answer never came: the step has no reply.
    EXPECT_TRUE(step(AppRun{0, app.lines(), {}, {}}, 0).isNull());
    std::ifstream pidFile(started);
    for (pid_t program = 0; pidFile >> program;) {
      if (program > 0) ::kill(program, SIGKILL);
    }
  }
}

TEST(Application, TheQuitSignalsEndTheApplicationLikeItsQuit) {
  testkit::TempDir home("app-signals");
  const std::filesystem::path script = home.path() / "wait.json";
  std::ofstream(script) << R"({"steps": [{"wait": 50}]})";
  struct Case {
    const char* signal;
    int status;  // the shell's status for a program that quit on the signal
  };
  for (const auto& c : {Case{"INT", 130}, Case{"TERM", 143}, Case{"HUP", 129}}) {
    SCOPED_TRACE(c.signal);
    // The script would wait far longer; the signal quits it the way the application's Quit
    // does, with the signal's status.
    AppRun app = testsupport::runForJsonLines(
        "RAZIVOZEV_HOME='" + home.path().string() + "' RAZIVOZEV_DART_SCRIPT='" + script.string() +
        "' timeout --preserve-status -s " + c.signal + " 2 '" RAZIVOZEV_EXECUTABLE "'");
    EXPECT_EQ(app.status, c.status) << app.log;
  }
}

// A terminate signal that comes before the launch has stored anything, or as it first does,
// still ends the run the way the application's Quit does, never by the signal itself.
TEST(Application, ATerminateSignalFromTheFirstMomentEndsTheRunInOrder) {
  struct Case {
    const char* name;
    bool pendingAtExec;  // sent right after the start, held back (blocked) from the first
                         // instruction
    bool atFirstStore;   // sent by the process itself as it makes its first folder in its home
  };
  for (const Case& c : {Case{"pending from the first instruction", true, false},
                        Case{"as the launch first stores something", false, true}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root("app-early-signal");
    // Made by the launch itself: making it is what a launch stores first.
    const std::filesystem::path home = root.path() / "home";
    const std::filesystem::path script = root.path() / "wait.json";
    std::ofstream(script) << R"({"steps": [{"wait": 50}]})";
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
      // The preloaded step-in comes first among the libraries: a checking build's runtime must
      // not refuse to run after it.
      if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
      variables.emplace_back(*e);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    variables.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
    variables.push_back("RAZIVOZEV_HOME=" + home.string());
    variables.push_back("RAZIVOZEV_DART_SCRIPT=" + script.string());
    if (c.atFirstStore) variables.push_back(std::string("LD_PRELOAD=") + SIGNAL_AT_FIRST_STORE);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = RAZIVOZEV_EXECUTABLE;
    std::vector<char*> argv = {program.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t held;
    sigemptyset(&held);
    if (c.pendingAtExec) sigaddset(&held, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &held);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string errors = (root.path() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    if (c.pendingAtExec) ::kill(pid, SIGTERM);
    // The script would wait 50 s: only the signal ends the run this soon.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 400 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "still running 40 s after the signal\n" << testsupport::readText(errors);
    }
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                      << testsupport::readText(errors);
    ASSERT_TRUE(WIFEXITED(status)) << testsupport::readText(errors);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << testsupport::readText(errors);
  }
}

TEST(Application, OnATerminalTheSummaryFollowsEverythingTheQuitPrintsOrLogs) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) to give the application a terminal";
  }
  // A found update is announced again as the application quits, in a log line of its own.
  UpdateFeed updates("app-terminal");
  const testkit::TempDir& home = updates.home;
  const std::filesystem::path script = home.path() / "update.json";
  // The wait is a generous bound for a loopback fetch, not a pace the result depends on.
  std::ofstream(script) << R"({"steps": [
    {"invoke": "razivozev/updater", "method": "update"}, {"wait": 3}]})";
  // script(1) gives the application a terminal of its own; its log lines go there too.
  const std::string command = "RAZIVOZEV_HOME='" + home.path().string() + "' RAZIVOZEV_BUNDLE='" +
                              (home.path() / "app").string() + "' RAZIVOZEV_DART_SCRIPT='" +
                              script.string() + "' timeout 60 '" RAZIVOZEV_EXECUTABLE "' 2>&1";
  auto [status, text] = runOnATerminal(command);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::erase(text, '\r');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_NE(text.find("cannot be installed on quit"), std::string::npos) << text;
  const std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last.rfind("Done: 2 steps", 0), 0u) << text;
}

TEST(Application, CtrlCOnATerminalEndsTheRunWithItsSummary) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) to give the application a terminal";
  }
  testkit::TempDir home("app-terminal");
  const std::filesystem::path script = home.path() / "wait.json";
  // Its log lines stay off the terminal, whose last line the test reads.
  const std::filesystem::path errors = home.path() / "stderr.txt";
  std::ofstream(script) << R"({"steps": [
    {"invoke": "razivozev/window", "method": "displays"}, {"wait": 50}]})";
  // script(1) gives the application a terminal of its own, so it prints readable lines. The shell
  // there says its process number and becomes the application's time limit, which hands the
  // interrupt on; the interrupt comes once the first step has printed its reply, whatever the
  // machine's pace.
  const std::string command = "echo pid=\\$\\$; RAZIVOZEV_HOME='" + home.path().string() +
                              "' RAZIVOZEV_DART_SCRIPT='" + script.string() +
                              "' exec timeout --preserve-status -s INT 60 '" RAZIVOZEV_EXECUTABLE
                              "' 2>'" +
                              errors.string() + "'";
  pid_t pid = 0;
  bool interrupted = false;
  auto [status, text] = runOnATerminal(command, [&](const std::string& line) {
    if (pid == 0 && line.rfind("pid=", 0) == 0) pid = static_cast<pid_t>(std::stol(line.substr(4)));
    if (!interrupted && pid > 0 && line.rfind("#0 razivozev/window displays -> ", 0) == 0) {
      interrupted = ::kill(pid, SIGINT) == 0;
    }
  });
  EXPECT_TRUE(interrupted) << text << testsupport::readText(errors);
  ASSERT_TRUE(WIFEXITED(status)) << text << testsupport::readText(errors);
  EXPECT_EQ(WEXITSTATUS(status), 130) << testsupport::readText(errors);
  std::erase(text, '\r');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string last = text.substr(text.rfind('\n') + 1);
  EXPECT_EQ(last, "Stopped at step 2 of 2: 2 steps, 1 reply, 0 errors, 0 events, 0 calls") << text;
}

}  // namespace
}  // namespace shell
