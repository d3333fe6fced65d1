// Runs the built application with a Dart-side script and reads the JSON lines it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/value.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

using platform::Value;

struct AppRun {
  int status = -1;
  std::vector<Value> lines;
};

// The application with `script`, a home root of its own and `arguments`; stderr is dropped.
AppRun runApplication(const std::filesystem::path& home, const std::string& script,
                      const std::string& arguments) {
  std::filesystem::path file = home / "script.json";
  std::ofstream(file) << script;
  std::string command = "RAZIVOZEV_HOME='" + home.string() + "' RAZIVOZEV_DART_SCRIPT='" +
                        file.string() + "' timeout 60 '" RAZIVOZEV_EXECUTABLE "' " + arguments +
                        " 2>/dev/null";
  AppRun run;
  FILE* out = popen(command.c_str(), "r");
  if (!out) return run;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) text.append(buffer, n);
  int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = platform::json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(line.ok()) << "not a JSON line: " << text.substr(start, end - start);
    if (line.ok()) run.lines.push_back(*line);
    start = end + 1;
  }
  return run;
}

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
  ASSERT_EQ(run.status, 0);

  EXPECT_EQ(step(run, 0)["result"], "razivozev://launched") << "the launch argument's link";
  // The launch link was buffered and replayed to the first listener; the file URL is no link.
  EXPECT_EQ(events(run, kLinks),
            (std::vector<Value>{Value("razivozev://launched"), Value("razivozev://second")}));
  EXPECT_EQ(step(run, 3)["result"], "razivozev://second");

  const Value& connectivity = step(run, 4)["result"];
  ASSERT_TRUE(connectivity.isList()) << step(run, 4).description();
  ASSERT_FALSE(connectivity.empty());
  for (const auto& kind : *connectivity.listIf()) {
    EXPECT_TRUE(kind == "none" || kind == "ethernet" || kind == "wifi" || kind == "mobile" ||
                kind == "other")
        << kind.description();
  }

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

TEST(Application, PreferencesSurviveARestart) {
  testkit::TempDir home("app-run");
  const char* options = R"({"$record": 129, "fields": [null]})";
  AppRun first = runApplication(home.path(),
                                std::string(R"({"steps": [
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.set",
     "value": ["flutter.count", 3, )") +
                                    options + R"(]}]})",
                                "");
  ASSERT_EQ(first.status, 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Library/Preferences/com.razivozev.app.plist"));

  AppRun second = runApplication(home.path(), std::string(R"({"steps": [
    {"message": "dev.flutter.pigeon.shared_preferences_foundation.UserDefaultsApi.getAll",
     "value": [null, )") + options + R"(]}]})",
                                 "");
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(step(second, 0)["reply"], Value::list({Value({{"flutter.count", 3}})}));
}

}  // namespace
}  // namespace shell
