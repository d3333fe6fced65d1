// Runs the built application with the script its bundle carries, as `scripts/run` does, and
// checks that the window and updater channels and every host plugin answer it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "shell/app_process_test_support.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

using platform::Value;

// The application with its own home root and no script, screens or services from the caller's
// environment; what it logs is in the output's `log`.
testsupport::AppOutput runWithBundledScript(const std::filesystem::path& home) {
  return testsupport::runForJsonLines(
      "env -u RAZIVOZEV_DART_SCRIPT -u RAZIVOZEV_SCREENS -u RAZIVOZEV_SERVICES "
      "-u RAZIVOZEV_BUNDLE RAZIVOZEV_HOME='" +
      home.string() + "' timeout 60 '" RAZIVOZEV_EXECUTABLE "'");
}

// The channel a line answers or reports on, whatever kind of step or event it is.
std::string channelOf(const Value& line) {
  for (const char* key : {"invoke", "message", "listen", "cancel", "event", "call"}) {
    if (line[key].isString()) return line[key].asString();
  }
  return {};
}

// A line that carries a failure: a method error, a method the channel does not handle, or a
// pigeon error reply of three elements.
bool failed(const Value& line) {
  if (line.contains("error") || line["notImplemented"] == Value(true)) return true;
  const Value& reply = line["reply"];
  return reply.isList() && reply.size() != 1;
}

TEST(BundledScript, ShowsEveryHostChannelAnswering) {
  testkit::TempDir home("default-script");
  testsupport::AppOutput run = runWithBundledScript(home.path());
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(run.unreadable.empty()) << "stdout carries only JSON lines: " << run.unreadable[0];

  struct Case {
    const char* channel;  // a prefix for the pigeon APIs, whose channels end in the method
    const char* kind;     // the key of the lines that must show it answering
  };
  const std::vector<Case> cases = {
      {"razivozev/window", "invoke"},
      {"razivozev/window", "call"},  // the arrangement changes once in the script
      {"razivozev/updater", "invoke"},
      {"com.tervamond.app_links/messages", "invoke"},
      {"com.tervamond.app_links/events", "event"},
      {"dev.hostcommunity.plus/connectivity", "invoke"},
      {"dev.hostcommunity.plus/connectivity_status", "event"},
      {"dev.hostcommunity.plus/package_info", "invoke"},
      {"dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.", "message"},
      {"dev.flutter.pigeon.shared_preferences_foundation.LegacyUserDefaultsApi.", "message"},
      {"dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi.", "message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + c.kind);
    size_t shown = 0;
    for (const auto& line : run.lines) {
      const std::string channel = channelOf(line);
      if (channel.rfind(c.channel, 0) != 0) continue;
      if (std::string(c.channel).back() != '.' && channel != c.channel) continue;
      EXPECT_FALSE(failed(line)) << line.description();
      shown += line.contains(c.kind);
    }
    EXPECT_GT(shown, 0u);
  }
}

}  // namespace
}  // namespace shell
