/*
 * Runs scripts whose steps open windows and replace the screens, then checks the result through
 * appkit, where other code would see it. The first test parses a script, attaches it to an engine,
 * runs it and drains the queue before looking at windows, screens and printed lines. The second
 * only parses, since a malformed step must be refused before anything runs.
 */
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window.h"
#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

TEST(DartScriptWindows, OpensWindowsAndReplacesScreensForTheChannelsToUse) {
  testkit::ScopedEnv env;
  // Window numbers are expected to be 1 and 2, so windows left by an earlier test must be gone
  // first.
  appkit::Application::resetForTesting();
  auto app = appkit::Application::sharedApplication();
  auto engine = FlutterEngine::initWithName("razivozev");
  std::vector<Value> lines;
  std::optional<int> exitCode;
  DartScriptOptions options;
  options.output = [&](const std::string& line) { lines.push_back(*json::parse(line)); };
  options.quit = [&](int code) { exitCode = code; };
  auto runner = DartScriptRunner::parse(
      R"({"steps": [
        {"window": {"content": [10, 20, 800, 600], "title": "Main"}},
        {"window": {"content": [0, 0, 300, 200]}},
        {"screens": {"screens": [{"id": 7, "frame": [0, 0, 1280, 800]},
                                 {"id": 8, "frame": [1280, 0, 1920, 1080]}]}}
      ]})",
      engine, options);
  ASSERT_TRUE(runner.ok()) << runner.error().description;
  engine->attachDartEndpoint(*runner);
  engine->runWithEntrypoint();
  env.drain();

  EXPECT_EQ(exitCode, 0);
  // Three steps print two lines: each window step reports its number, the screens step prints
  // nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["window"], Value(1));
  EXPECT_EQ(lines[1]["window"], Value(2));
  ASSERT_EQ(app->windows().size(), 2u);
  EXPECT_EQ(app->windowWithWindowNumber(1)->title(), "Main");
  auto screens = appkit::screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1]->frame().size.width, 1920);
  appkit::Application::resetForTesting();
}

TEST(DartScriptWindows, BadWindowAndScreenStepsAreRefusedWhenParsed) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  // The rows cover a missing rectangle, three numbers instead of four, zero width, a string and a
  // boolean in place of a number, an empty screen list and a value that is not a map.
  for (const char* step : {
           R"({"window": {}})",
           R"({"window": {"content": [0, 0, 100]}})",
           R"({"window": {"content": [0, 0, 0, 100]}})",
           R"({"window": {"content": [0, 0, "wide", 100]}})",
           R"({"window": {"content": [0, 0, true, 100]}})",
           R"({"screens": {"screens": []}})",
           R"({"screens": 3})",
       }) {
    auto r = DartScriptRunner::parse(std::string(R"({"steps": [)") + step + "]}", engine);
    ASSERT_FALSE(r.ok()) << step;
    // Steps are counted from 0, and each script has a single step, so the error must name "Step
    // 0".
    EXPECT_NE(r.error().description.find("Step 0"), std::string::npos) << r.error().description;
  }
}

}  // namespace
}  // namespace platform::flutter
