// The checks a screen description passes field by field, each taken both ways, and where a
// key window finds its main screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/window.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

TEST(ScreenDescriptionChecks, EachFieldIsRefusedWhenBadAndTakenWhenGood) {
  struct Case {
    const char* field;  // what the screen has besides a good frame, or its frame
    bool ok;
  };
  const Case cases[] = {
      // The four numbers of a frame: finite numbers of any sign for the place, any kind of
      // number; a size above zero.
      {R"("frame": [-1280.5, -40, 1280, 800.25])", true},
      {R"("frame": [0, 0, 800, null])", false},
      {R"("frame": [0, 0, false, 600])", false},
      {R"("frame": [0, -1e999, 800, 600])", false},
      {R"("frame": [0, 0, 800, 1e999])", false},
      {R"("frame": [0, 0, 800, 600], "visibleFrame": [0, 0, 800, 576])", true},
      {R"("frame": [0, 0, 800, 600], "visibleFrame": [0, 0, 800, "576"])", false},
      {R"("frame": [0, 0, 800, 600], "visibleFrame": [0, 0, 800, 0])", false},
      // Refresh rates from 1 to 1000 per second, whole or not.
      {R"("frame": [0, 0, 800, 600], "refreshRate": 1)", true},
      {R"("frame": [0, 0, 800, 600], "refreshRate": 59.94)", true},
      {R"("frame": [0, 0, 800, 600], "refreshRate": 1000)", true},
      {R"("frame": [0, 0, 800, 600], "refreshRate": 0.5)", false},
      {R"("frame": [0, 0, 800, 600], "refreshRate": 1000.5)", false},
      {R"("frame": [0, 0, 800, 600], "refreshRate": -60)", false},
      {R"("frame": [0, 0, 800, 600], "refreshRate": true)", false},
      {R"("frame": [0, 0, 800, 600], "refreshRate": null)", false},
      {R"("frame": [0, 0, 800, 600], "refreshRate": [60])", false},
      // Identifiers up to 32 bits, zero included.
      {R"("frame": [0, 0, 800, 600], "id": 0)", true},
      {R"("frame": [0, 0, 800, 600], "id": 4294967295)", true},
      {R"("frame": [0, 0, 800, 600], "id": "7")", false},
      {R"("frame": [0, 0, 800, 600], "builtin": false)", true},
      {R"("frame": [0, 0, 800, 600], "builtin": 1)", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"screens": [{)") + c.field + "}]}";
    SCOPED_TRACE(text);
    auto parsed = parseScreenDescriptions(text);
    EXPECT_EQ(parsed.ok(), c.ok);
  }
  // What a good one holds.
  auto parsed = parseScreenDescriptions(
      R"({"screens": [{"frame": [-1280.5, -40, 1280, 800.25], "refreshRate": 59.94, "id": 0}]})");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].frame, makeRect(-1280.5, -40, 1280, 800.25));
  EXPECT_DOUBLE_EQ((*parsed)[0].refreshRate, 59.94);
  EXPECT_EQ((*parsed)[0].number, 0u);
}

// A description that cannot be read as a file is refused with a logged reason, and windows get
// the machine's screens instead.
TEST(ScreenDescriptionChecks, ADescriptionThatCannotBeReadIsIgnoredAndLogged) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "a-folder.json");
  std::ofstream(dir / "empty.json").flush();
  for (const std::string& file :
       {(dir / "a-folder.json").string(), (dir / "empty.json").string()}) {
    SCOPED_TRACE(file);
    testkit::ScopedEnvOptions options;
    options.environment[kScreensVariable] = file;
    testkit::ScopedEnv env(options);
    Application::resetForTesting();
    EXPECT_FALSE(screens().empty());
    EXPECT_TRUE(env.log().contains("Ignoring screen description " + file));
    Application::resetForTesting();
  }
}

// The main screen is the key window's; a key window on no screen leaves it the first one.
TEST(ScreenDescriptionChecks, TheMainScreenIsTheKeyWindowsOrElseTheFirst) {
  testkit::ScopedEnv env;
  struct Case {
    const char* name;
    Rect window;
    size_t mainScreen;
  };
  const Case cases[] = {
      {"on the second screen", makeRect(900, 100, 200, 100), 1},
      {"mostly on the first", makeRect(700, 100, 200, 100), 0},
      {"on no screen", makeRect(5000, 5000, 200, 100), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application::resetForTesting();
    auto app = Application::sharedApplication();
    std::vector<ScreenPtr> all = {
        std::make_shared<const Screen>(Screen::Description{1, "First", makeRect(0, 0, 800, 600),
                                                           makeRect(0, 0, 800, 600), false}),
        std::make_shared<const Screen>(Screen::Description{2, "Second", makeRect(800, 0, 800, 600),
                                                           makeRect(800, 0, 800, 600), false})};
    app->setScreens(all);
    auto window = app->openWindow(c.window, "Key", false);
    window->makeKeyAndOrderFront();
    ASSERT_EQ(app->keyWindow(), window);
    EXPECT_EQ(mainScreen(), all[c.mainScreen]);
  }
  Application::resetForTesting();
}

}  // namespace
}  // namespace platform::appkit
