// The URL launcher's answers are what the desktop's programs did, however the executable was
// started: a parent that left SIGCHLD ignored (as some launchers and services do) would have the
// kernel reap each program before its exit status is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/value.h"
#include "shell/app_process_test_support.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using platform::Value;

Value boolResult(bool value) {
  return Value::list({Value({{"$record", 130}, {"fields", Value::list({Value(value), Value()})}})});
}

const Value& step(const testsupport::AppOutput& run, int64_t index) {
  for (const auto& line : run.lines) {
    if (line["step"] == Value(index)) return line;
  }
  return platform::nullValue();
}

TEST(UrlOpenerAnswers, TheLauncherAnswersWhatTheDesktopsProgramsDidWhateverSigchldWasAtStart) {
  struct Case {
    const char* name;
    const char* start;   // how the executable is started
    int programsStatus;  // the exit status of the opener and of the handler lookup
    bool answer;
  };
  const Case cases[] = {
      {"opened, SIGCHLD ignored at start", "env --ignore-signal=CHLD", 0, true},
      {"refused, SIGCHLD ignored at start", "env --ignore-signal=CHLD", 1, false},
      {"opened, SIGCHLD as usual", "env", 0, true},
      {"refused, SIGCHLD as usual", "env", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("url-opener");
    const fs::path bin = home / "bin";
    const fs::path opened = home / "opened.txt";
    fs::create_directories(bin);
    const std::string status = std::to_string(c.programsStatus);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\nexit " << status << "\n";
    std::ofstream(bin / "xdg-mime")
        << "#!/bin/sh\necho zelvanor-browser.desktop\nexit " << status << "\n";
    for (const char* program : {"xdg-open", "xdg-mime"}) {
      fs::permissions(bin / program, fs::perms::owner_all);
    }
    const fs::path script = home / "open.json";
    std::ofstream(script) << R"({"steps": [
      {"message": "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.canLaunchUrl",
       "value": ["https://example.com/welcome"]},
      {"message": "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.launchUrl",
       "value": ["https://example.com/welcome"]},
      {"quit": true}]})";
    auto run = testsupport::runForJsonLines(
        std::string("timeout 120 ") + c.start + " PATH='" + bin.string() + ":" +
        std::getenv("PATH") + "' RAZIVOZEV_HOME='" + (home / "data").string() +
        "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' '" RAZIVOZEV_EXECUTABLE "'");
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(step(run, 0)["reply"], boolResult(c.answer));
    EXPECT_EQ(step(run, 1)["reply"], boolResult(c.answer));
    // The opener ran once either way: a caller told "false" after an opening would open again.
    EXPECT_EQ(testsupport::readText(opened), "https://example.com/welcome\n");
  }
}

}  // namespace
}  // namespace shell
