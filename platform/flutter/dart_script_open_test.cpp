/*
 * Checks the script step that opens URLs, from the parser to the application's delegates. The
 * first test hangs a recording delegate on the shared application, runs two open steps through an
 * engine and compares the lists that arrived. The second gives the parser steps without usable
 * URLs and looks at the error. The shared application outlives a test, so the first one resets it
 * before and after use.
 */
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/flutter/app_delegate.h"
#include "platform/flutter/dart_script.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

class Opened : public FlutterAppLifecycleDelegate {
 public:
  bool handleOpenURLs(const std::vector<std::string>& urls) override {
    lists.push_back(urls);
    // False says the URLs were not handled; the list is recorded before that.
    return false;
  }
  std::vector<std::vector<std::string>> lists;
};

TEST(DartScriptOpen, HandsTheUrlsToTheApplicationDelegateAndPrintsNothing) {
  testkit::ScopedEnv env;
  appkit::Application::resetForTesting();
  auto app = appkit::Application::sharedApplication();
  auto delegate = FlutterAppDelegate::make();
  app->setDelegate(delegate);
  auto opened = std::make_shared<Opened>();
  delegate->addApplicationLifecycleDelegate(opened);

  auto engine = FlutterEngine::initWithName("razivozev");
  std::vector<std::string> lines;
  std::optional<int> exitCode;
  DartScriptOptions options;
  options.output = [&](const std::string& line) { lines.push_back(line); };
  options.quit = [&](int code) { exitCode = code; };
  auto runner = DartScriptRunner::parse(
      R"({"steps": [{"open": "app://one"}, {"open": ["app://two", "file:///x"]}]})", engine,
      options);
  ASSERT_TRUE(runner.ok());
  engine->attachDartEndpoint(*runner);
  engine->runWithEntrypoint();
  env.drain();

  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(lines.empty());
  // One inner list per step: a lone string arrives as a list of one, and the two URLs of the
  // second step arrive together, in order.
  EXPECT_EQ(opened->lists,
            (std::vector<std::vector<std::string>>{{"app://one"}, {"app://two", "file:///x"}}));
  appkit::Application::resetForTesting();
}

TEST(DartScriptOpen, AnOpenStepNeedsUrls) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  for (const char* step :
       {R"({"open": []})", R"({"open": 5})", R"({"open": ["a://b", 1]})", R"({"open": null})"}) {
    auto r = DartScriptRunner::parse(std::string(R"({"steps": [)") + step + "]}", engine);
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_NE(r.error().description.find("Step 0"), std::string::npos) << r.error().description;
  }
}

}  // namespace
}  // namespace platform::flutter
