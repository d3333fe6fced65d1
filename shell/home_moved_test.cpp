// The executable's home is renamed or removed while it runs (paused, so that a new instance
// starts on the home's path before the old one can look): the old one says so and ends, and
// every later launch reaches the new one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shell/app_process_test_support.h"
#include "shell/command_line.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kLinks = "com.tervamond.app_links/events";

// The scripts lie beside the home, not in it, so renaming or removing the home leaves them for
// later launches. The home folder itself is only named here; a launch has to make it.
struct Home {
  Home() {
    std::ofstream(dir / "quick.json") << R"({"steps": [{"quit": true}]})";
    std::ofstream(dir / "waiting.json") << R"({"steps": [
      {"invoke": "razivozev/window", "method": "displays"},
      {"listen": "com.tervamond.app_links/events"}, {"wait": 50}]})";
  }
  // `rest` goes to the shell unquoted, so it can carry a redirection as well as a link.
  std::string command(const char* script, const std::string& rest) const {
    return "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR RAZIVOZEV_HOME='" + home.string() +
           "' RAZIVOZEV_DART_SCRIPT='" + (dir / script).string() + "' '" RAZIVOZEV_EXECUTABLE "' " +
           rest;
  }
  testkit::TempDir dir{"home-moved"};
  // Must stay declared after `dir`, since members are initialized in that order and this one is
  // built from it.
  fs::path home = dir / "home";
};

// True once the reply to the script's first step is read, which shows the script is running and
// not merely that the process exists.
bool started(testsupport::AppProcess& app) {
  return app
      .readUntil([](const Value& line) { return line["step"] == Value(0); }, testkit::kHangSeconds)
      .has_value();
}

bool linkReached(testsupport::AppProcess& app, const std::string& link) {
  return app
      .readUntil(
          [&](const Value& line) {
            return line["event"] == Value(kLinks) && line["value"] == Value(link);
          },
          testkit::kHangSeconds)
      .has_value();
}

constexpr const char* kSaid = "is no longer the one this instance runs on";

// How `app` ended once it said that its home left (a terminate ends one that never says so).
int endOnceTold(testsupport::AppProcess& app, const fs::path& errors) {
  if (!testkit::stepUntil(
          [&] { return testsupport::readText(errors).find(kSaid) != std::string::npos; },
          [] { return false; })) {
    // An instance that stayed silent then ends with 128 + 15 = 143, so the caller's comparison
    // with kExitDataFolder fails instead of wait() lasting as long as the script.
    app.signal(SIGTERM);
  }
  return app.wait();
}

TEST(HomeMoved, TheOldInstanceEndsAndEveryLaterLaunchReachesTheNewOne) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> move;
  };
  // A rename keeps the old instance's files under another name, while a removal leaves them only
  // to descriptors still open. Either way the path is free for a new home.
  const Case cases[] = {
      {"renamed", [](const Home& h) { fs::rename(h.home, h.dir / "renamed"); }},
      {"removed", [](const Home& h) { fs::remove_all(h.home); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const fs::path oldErrors = h.dir / "old-stderr.txt";
    testsupport::AppProcess old(h.command("waiting.json", "2>'" + oldErrors.string() + "'"));
    ASSERT_TRUE(started(old));
    old.signal(SIGSTOP);
    c.move(h);
    testsupport::AppProcess current(h.command("waiting.json", "2>/dev/null"));
    ASSERT_TRUE(started(current));
    // quick.json ends with 0 whether the launch hands its link over or runs by itself, so only the
    // link's arrival at `current` proves the hand-over.
    auto first = testsupport::runCommand(h.command("quick.json", "razivozev://while-paused"));
    EXPECT_EQ(first.status, 0) << first.log;
    EXPECT_TRUE(linkReached(current, "razivozev://while-paused"));

    old.signal(SIGCONT);
    EXPECT_EQ(endOnceTold(old, oldErrors), kExitDataFolder);
    const std::string said = testsupport::readText(oldErrors);
    EXPECT_NE(said.find(kSaid), std::string::npos) << said;

    // Launched after the old instance has exited, this fails if that exit took away what the new
    // one needs to be reached.
    auto later = testsupport::runCommand("timeout 60 " +
                                         h.command("quick.json", "razivozev://after-the-old"));
    EXPECT_EQ(later.status, 0) << later.log;
    EXPECT_TRUE(linkReached(current, "razivozev://after-the-old"));
    // wait() has returned, so the old instance can print nothing more after this look.
    for (const auto& line : old.lines()) {
      EXPECT_NE(line["event"], Value(kLinks)) << "the old instance took a link";
    }
    current.signal(SIGTERM);
    // 143 also shows that `current` was still running until this terminate.
    EXPECT_EQ(current.wait(), 128 + SIGTERM);
  }
}

TEST(HomeMoved, AnInstanceWhoseHomeIsRemovedWithNobodyAfterItEndsAndSaysSo) {
  Home h;
  const fs::path errors = h.dir / "stderr.txt";
  testsupport::AppProcess app(h.command("waiting.json", "2>'" + errors.string() + "'"));
  ASSERT_TRUE(started(app));
  // Paused, so that the removal does not race the writes of its start.
  app.signal(SIGSTOP);
  // The stderr file is outside the home, so what the instance says can still be read.
  fs::remove_all(h.home);
  app.signal(SIGCONT);
  EXPECT_EQ(endOnceTold(app, errors), kExitDataFolder);
  const std::string said = testsupport::readText(errors);
  EXPECT_NE(said.find(kSaid), std::string::npos) << said;
}

}  // namespace
}  // namespace shell
