/*
 * Exercises the path from screen sources to the application's list: description texts, a made-up
 * /sys/class/drm tree, the choice between sources, and the notification sent when the list
 * changes. The parser and the kernel reader are called directly, while the loading and fixture
 * tests go through the shared Application. That object outlives a single test, so the tests that
 * put a list into it reset it before and after use. The last tests cover the reading of kernel
 * device events and the lifetime of their watcher.
 */
#include "platform/appkit/screen.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/appkit/application.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

// Creates missing parent folders, so a fake output such as card0-eDP-1 comes into being with its
// first file.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ScreenDescriptionsTest, ReadsEachScreenWithItsDefaults) {
  auto parsed = parseScreenDescriptions(R"({"screens": [
      {"id": 1, "name": "Built-in Retina Display", "frame": [0, 0, 1512, 982],
       "visibleFrame": [0, 0, 1512, 944], "builtin": true},
      {"id": 4294967295, "frame": [1512, -200, 2560.5, 1440]},
      {"name": "Projector", "frame": [-1024, 0, 1024, 768]}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().description;
  ASSERT_EQ(parsed->size(), 3u);
  const auto& d = *parsed;
  // The expected values leave out refreshRate, which equality compares as well, so they also check
  // its default of 60.
  EXPECT_EQ(d[0], (Screen::Description{1, "Built-in Retina Display", makeRect(0, 0, 1512, 982),
                                       makeRect(0, 0, 1512, 944), true}));
  // 4294967295 is the largest identifier that fits 32 bits. The missing name becomes "Display 2"
  // from the place in the list, and the fractional width and negative y are kept.
  EXPECT_EQ(d[1], (Screen::Description{0xFFFFFFFFu, "Display 2", makeRect(1512, -200, 2560.5, 1440),
                                       makeRect(1512, -200, 2560.5, 1440), false}))
      << "only the first screen loses a menu bar by default";
  EXPECT_EQ(d[2], (Screen::Description{std::nullopt, "Projector", makeRect(-1024, 0, 1024, 768),
                                       makeRect(-1024, 0, 1024, 768), false}));

  auto first = parseScreenDescriptions(R"({"screens": [{"frame": [0, 0, 800, 600]}]})");
  ASSERT_TRUE(first.ok());
  // Being first, this screen loses the bar: 600 - 24 leaves 576.
  EXPECT_EQ((*first)[0].visibleFrame, makeRect(0, 0, 800, 600 - kMenuBarHeight));
  EXPECT_EQ((*first)[0].refreshRate, 60);
  auto fast = parseScreenDescriptions(
      R"({"screens": [{"frame": [0, 0, 800, 600], "refreshRate": 119.88}]})");
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ((*fast)[0].refreshRate, 119.88);
}

TEST(ScreenDescriptionsTest, RefusesAnyBadScreenRatherThanPlacingWindowsWrongly) {
  // The list runs from text without a usable object through wrong types to values out of range,
  // such as 4294967296, one above the largest id. The row with two screens has a good first one:
  // the second still refuses the whole text.
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"screens": []})",
      R"({"screens": {}})",
      R"({"screens": [7]})",
      R"({"screens": [{}]})",
      R"({"screens": [{"frame": [0, 0, 800]}]})",
      R"({"screens": [{"frame": [0, 0, 800, 0]}]})",
      R"({"screens": [{"frame": [0, 0, -800, 600]}]})",
      R"({"screens": [{"frame": [0, 0, "800", 600]}]})",
      R"({"screens": [{"frame": [0, 0, true, 600]}]})",
      R"({"screens": [{"frame": [0, 0, 1e999, 600]}]})",
      R"({"screens": [{"id": -1, "frame": [0, 0, 800, 600]}]})",
      R"({"screens": [{"id": 4294967296, "frame": [0, 0, 800, 600]}]})",
      R"({"screens": [{"id": 1.5, "frame": [0, 0, 800, 600]}]})",
      R"({"screens": [{"name": 3, "frame": [0, 0, 800, 600]}]})",
      R"({"screens": [{"builtin": "yes", "frame": [0, 0, 800, 600]}]})",
      R"({"screens": [{"frame": [0, 0, 800, 600], "visibleFrame": [0, 0]}]})",
      R"({"screens": [{"frame": [0, 0, 800, 600]}, {"frame": null}]})",
      R"({"screens": [{"frame": [0, 0, 800, 600], "refreshRate": 0}]})",
      R"({"screens": [{"frame": [0, 0, 800, 600], "refreshRate": "60"}]})",
      R"({"screens": [{"frame": [0, 0, 800, 600], "refreshRate": 1e9}]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseScreenDescriptions(text).ok());
  }
}

TEST(ScreenDescriptionsTest, ReadsConnectedOutputsFromTheKernelLeftToRight) {
  testkit::TempDir drm;
  // The panel's first mode, 2880x1800, must win over 1920x1200, and its id file must be used.
  writeFile(drm / "card0-eDP-1/status", "connected\n");
  writeFile(drm / "card0-eDP-1/modes", "2880x1800\n1920x1200\n");
  writeFile(drm / "card0-eDP-1/connector_id", "77\n");
  writeFile(drm / "card0-HDMI-A-1/status", "connected\n");
  writeFile(drm / "card0-HDMI-A-1/modes", "3840x2160\n");
  writeFile(drm / "card0-DP-2/status", "disconnected\n");
  writeFile(drm / "card0-DP-2/modes", "");
  writeFile(drm / "card1-DP-3/status", "connected\n");
  writeFile(drm / "card1-DP-3/modes", "");  // connected without modes: skipped
  writeFile(drm / "card0/status", "");      // the card itself is no output
  writeFile(drm / "version", "drm 1.1.0\n");

  // Of the four connectors, DP-2 is disconnected and DP-3 has no mode, which leaves two.
  auto found = screensFromDrm(drm.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Screen::Description{77, "Built-in Display", makeRect(0, 0, 2880, 1800),
                                           makeRect(0, 0, 2880, 1800 - kMenuBarHeight), true}));
  // HDMI-A-1 starts at x 2880, the width of the panel. It has no connector_id file, so it is
  // numbered 2, its place among the accepted outputs.
  EXPECT_EQ(found[1], (Screen::Description{2, "HDMI-A-1", makeRect(2880, 0, 3840, 2160),
                                           makeRect(2880, 0, 3840, 2160), false}));

  // An empty folder and a missing one both give an empty list, which is what lets loadScreens go
  // on to the default display.
  testkit::TempDir none;
  EXPECT_TRUE(screensFromDrm(none.path()).empty());
  EXPECT_TRUE(screensFromDrm(none / "missing").empty());
}

TEST(ScreenDescriptionsTest, OddKernelOutputsAreSkippedOrNumberedByTheirPlace) {
  testkit::TempDir drm;
  // Panels of every kind come first; a connector id that is junk, zero, too large or taken
  // gives way to the output's place.
  writeFile(drm / "card0-LVDS-1/status", "connected\n");
  writeFile(drm / "card0-LVDS-1/modes", "1280x800\n");
  // Both panels claim id 5. DSI-1 sorts before LVDS-1 and keeps it.
  writeFile(drm / "card0-LVDS-1/connector_id", "5\n");
  writeFile(drm / "card0-DSI-1/status", "connected\n");
  writeFile(drm / "card0-DSI-1/modes", "800x1280\n");
  writeFile(drm / "card0-DSI-1/connector_id", "5\n");
  writeFile(drm / "card0-DP-1/status", "connected\n");
  writeFile(drm / "card0-DP-1/modes", "1920x1080\n");
  writeFile(drm / "card0-DP-1/connector_id", "12abc\n");
  writeFile(drm / "card0-DP-2/status", "connected\n");
  writeFile(drm / "card0-DP-2/modes", "1024x768\n");
  writeFile(drm / "card0-DP-2/connector_id", "99999999999\n");
  writeFile(drm / "card0-DP-3/status", "connected\n");
  writeFile(drm / "card0-DP-3/modes", "640x480\n");
  writeFile(drm / "card0-DP-3/connector_id", "0\n");
  int index = 0;
  // A wrong separator, a zero width, a zero height and words instead of numbers: none may appear
  // among the five found.
  for (const char* mode : {"1920-1080\n", "0x1080\n", "1920x0\n", "widexhigh\n"}) {
    const std::string name = "card1-HDMI-A-" + std::to_string(++index);
    writeFile(drm / name / "status", "connected\n");
    writeFile(drm / name / "modes", mode);
  }

  auto found = screensFromDrm(drm.path());
  ASSERT_EQ(found.size(), 5u);
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& d : found) got.emplace_back(d.number.value_or(0), d.name);
  // DSI-1 keeps 5 and LVDS-1 falls back to 2. DP-1 and DP-2 get 3 and 4, their places. DP-3 is the
  // fifth, but 5 is taken, so it moves on to 6.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{5, "Built-in Display"},
                                                                {2, "Built-in Display"},
                                                                {3, "DP-1"},
                                                                {4, "DP-2"},
                                                                {6, "DP-3"}}));
  EXPECT_TRUE(found[0].builtin && found[1].builtin && !found[2].builtin);
  // LVDS-1 begins where the 800 wide DSI-1 ends.
  EXPECT_EQ(found[1].frame, makeRect(800, 0, 1280, 800));
}

TEST(LoadScreensTest, TakesTheDescriptionFileAndSkipsABadOne) {
  testkit::TempDir dir;
  writeFile(dir / "good.json",
            R"({"screens": [{"id": 5, "name": "Left", "frame": [0, 0, 1280, 800]},
                            {"id": 6, "name": "Right", "frame": [1280, 0, 1920, 1080]}]})");
  writeFile(dir / "bad.json", R"({"screens": [{"id": 5}]})");
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> names;  // empty: whatever the machine reports, or the default
  };
  const std::vector<Case> cases = {
      {"a good file", (dir / "good.json").string(), {"Left", "Right"}},
      {"a bad file", (dir / "bad.json").string(), {}},
      {"a missing file", (dir / "missing.json").string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnvOptions options;
    options.environment[kScreensVariable] = c.file;
    testkit::ScopedEnv env(options);
    // The reset comes after the environment is set, so that the application made next reads this
    // case's variable.
    Application::resetForTesting();
    auto loaded = screens();
    ASSERT_FALSE(loaded.empty());
    if (!c.names.empty()) {
      std::vector<std::string> names;
      for (const auto& s : loaded) names.push_back(s->localizedName());
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(loaded[1]->deviceDescription()["NSScreenNumber"].asInt(), 6);
    } else {
      // What the machine reports is unknown here, so the test settles for a logged refusal and a
      // first screen that is not the good file's "Left".
      EXPECT_TRUE(env.log().contains("Ignoring screen description"));
      EXPECT_NE(loaded[0]->localizedName(), "Left");
    }
    // Reset while env is still in place, so this list does not leak into the next case.
    Application::resetForTesting();
  }
}

TEST(LoadScreensTest, TheDefaultDisplayIsOneFullHdScreen) {
  auto d = defaultScreenDescription();
  EXPECT_EQ(d.frame, makeRect(0, 0, 1920, 1080));
  EXPECT_EQ(d.number, 1u);
  EXPECT_FALSE(d.builtin);
  EXPECT_EQ(d.visibleFrame, makeRect(0, 0, 1920, 1080 - kMenuBarHeight));
}

// Gives each test a fresh application and counts the screen change notifications in `changes`,
// which keeps adding up over the whole test.
class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    token = env.notifications().addObserver(NSApplicationDidChangeScreenParametersNotification,
                                            [this](const Notification&) { ++changes; });
  }
  void TearDown() override { Application::resetForTesting(); }
  // The frame serves as the visible frame too, so no menu bar is taken off.
  static ScreenPtr make(std::optional<uint32_t> id, Rect frame, bool builtin = false) {
    return std::make_shared<const Screen>(Screen::Description{id, "Screen", frame, frame, builtin});
  }

  // Declared first, so it is built before the application and destroyed after the other members.
  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  ObserverToken token;
  int changes = 0;
};

TEST_F(ScreensTest, AChangeOfArrangementIsAnnouncedOnce) {
  app->setScreens({make(1, makeRect(0, 0, 800, 600))});
  EXPECT_EQ(changes, 0) << "the first arrangement changes nothing anyone has seen";
  struct Step {
    const char* name;
    std::vector<ScreenPtr> screens;
    int changesAfter;
  };
  // The steps build on one another and changesAfter is a running total. Equal descriptions in new
  // objects do not count, since screens are compared by value, while a changed order does. The
  // null pointer in the last step is dropped, so the list stays empty and the count stays 5.
  const std::vector<Step> steps = {
      {"a display added",
       {make(1, makeRect(0, 0, 800, 600)), make(2, makeRect(800, 0, 800, 600))},
       1},
      {"the same again, as new objects",
       {make(1, makeRect(0, 0, 800, 600)), make(2, makeRect(800, 0, 800, 600))},
       1},
      {"a display moved",
       {make(1, makeRect(0, 0, 800, 600)), make(2, makeRect(0, 600, 800, 600))},
       2},
      {"the order swapped",
       {make(2, makeRect(0, 600, 800, 600)), make(1, makeRect(0, 0, 800, 600))},
       3},
      {"a display removed", {make(2, makeRect(0, 600, 800, 600))}, 4},
      {"none left", {}, 5},
      {"still none", {nullptr}, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    app->setScreens(s.screens);
    EXPECT_EQ(changes, s.changesAfter);
  }
  EXPECT_TRUE(screens().empty());
  EXPECT_EQ(mainScreen(), nullptr);
}

TEST_F(ScreensTest, BuiltinPanelsAreKnownByTheirDisplayNumber) {
  app->setScreens({make(3, makeRect(0, 0, 800, 600), true),
                   make(std::nullopt, makeRect(800, 0, 8, 6)),
                   make(9, makeRect(0, 600, 800, 600))});
  struct Case {
    uint32_t id;
    int expected;
  };
  // Screen 9 is known but not built in. No screen has 4, and 0 must not match the screen without a
  // number.
  for (const auto& c : {Case{3, 1}, Case{9, 0}, Case{0, 0}, Case{4, 0}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CGDisplayIsBuiltin(c.id), c.expected);
  }
  EXPECT_FALSE(screens()[1]->deviceDescription().contains("NSScreenNumber"));
  EXPECT_TRUE(screens()[1]->deviceDescription()["NSDeviceSize"].identical(
      Value{{"width", 8.0}, {"height", 6.0}}));
}

TEST(DisplayEventsTest, OnlyDisplayHotplugsAndModeChangesCount) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string message;
    bool display;
  };
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. The
  // refused rows miss a condition: bind is not a counted action, the USB stick is another
  // subsystem, and a header alone mentions drm only in its path.
  const std::vector<Case> cases = {
      {"a monitor plugged in",
       "change@/devices/pci0000:00/0000:00:02.0/drm/card1\0ACTION=change\0"
       "DEVPATH=/devices/pci0000:00/0000:00:02.0/drm/card1\0SUBSYSTEM=drm\0HOTPLUG=1\0SEQNUM=9\0"s,
       true},
      {"a connector appearing", "add@/drm/card1-HDMI-A-1\0ACTION=add\0SUBSYSTEM=drm\0"s, true},
      {"a card going, without a trailing NUL", "remove@/drm/card1\0ACTION=remove\0SUBSYSTEM=drm"s,
       true},
      {"a card bound to its driver", "bind@/drm/card1\0ACTION=bind\0SUBSYSTEM=drm\0"s, false},
      {"a USB stick", "add@/usb1/1-1\0ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s, false},
      {"a value that only mentions drm",
       "change@/x\0ACTION=change\0SUBSYSTEM=input\0NAME=SUBSYSTEM=drm\0"s, false},
      {"only a header", "change@/devices/drm/card1"s, false},
      {"nothing", ""s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isDisplayChangeEvent(c.message), c.display);
  }
}

TEST(DisplayEventsTest, AWatcherEndsWithItsObjectAndNeedsSomethingToRun) {
  testkit::ScopedEnv env;
  int runs = 0;
  {
    // The callback refers to the local `runs`, which is declared outside the block, so it is still
    // there when drain runs below.
    ScreenChangeWatcher watcher(env.env().mainQueue(), [&] { ++runs; });
    // Whether the machine lets us hear device events or not, ending the watch must not hang.
  }
  ScreenChangeWatcher noQueue(nullptr, [&] { ++runs; });
  EXPECT_FALSE(noQueue.watching());
  ScreenChangeWatcher noAction(env.env().mainQueue(), nullptr);
  EXPECT_FALSE(noAction.watching());
  env.drain();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace platform::appkit
