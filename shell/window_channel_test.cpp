/*
 * Drives the window channel from the Dart end: a peer attached to a test engine sends method
 * calls, and the tests compare the replies and the resulting window frames with worked values. The
 * fixture lays out three screens before it creates the channel, and tests replace that layout to
 * provoke change notices. Those notices arrive through the main queue, so the queue is drained
 * before they are counted. The shared application is reset around each test, because its windows
 * and screens would otherwise carry over.
 */
#include "shell/window_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/appkit/application.h"
#include "platform/flutter/engine.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace shell {
namespace {

namespace appkit = platform::appkit;
using appkit::Application;
using appkit::makeRect;
using appkit::Rect;
using appkit::Screen;
using platform::Value;

// Builds a screen from its full and its visible frame; without an id the screen has no number, and
// the channel reports it as 0.
appkit::ScreenPtr screen(std::optional<uint32_t> id, std::string name, Rect frame, Rect visible,
                         bool builtin = false) {
  return std::make_shared<const Screen>(
      Screen::Description{id, std::move(name), frame, visible, builtin});
}

// A laptop panel with menu bar, a large display to its right with the dock at its bottom, and a
// display without a screen number to its left.
std::vector<appkit::ScreenPtr> threeScreens() {
  // Coordinates grow upwards. The panel loses 24 points at its top (900 - 876), and the large
  // display loses 40 at its bottom, so its visible area starts at y = 40.
  return {
      screen(1, "Built-in Retina Display", makeRect(0, 0, 1440, 900), makeRect(0, 0, 1440, 876),
             true),
      screen(7, "DELL U2720Q", makeRect(1440, 0, 2560, 1440), makeRect(1440, 40, 2560, 1400)),
      screen(std::nullopt, "Projector", makeRect(-1920, 0, 1920, 1080),
             makeRect(-1920, 0, 1920, 1080)),
  };
}

// Holds a running engine with its Dart peer and the channel under test. Calls go in through the
// peer, as they would from Dart, since the handler methods are private.
class WindowChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    // The screens are in place before the channel starts to observe, so this first arrangement is
    // not counted as a change.
    app->setScreens(threeScreens());
    engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    // The peer is given a way to drain the main queue, so queued work can run while a test waits
    // for its reply.
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    channel = RazivozevWindowChannel::initWithMessenger(engine->binaryMessenger());
  }
  void TearDown() override { Application::resetForTesting(); }

  testkit::DartPeer::MethodReply call(const std::string& method, const Value& args = {}) {
    return peer->invokeMethod("razivozev/window", method, args);
  }
  // Gives the total since the test began, not the number since the last call, so expected counts
  // add up over a test. The drain comes first because the observer runs on the main queue.
  size_t displaysChangedCalls() {
    env.drain();
    size_t n = 0;
    for (const auto& c : peer->calls("razivozev/window")) n += c.method == "displaysChanged";
    return n;
  }

  // Declared first and so destroyed last: the channel, with its observer token, goes before the
  // environment in which it registered.
  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  std::shared_ptr<platform::flutter::FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
  std::shared_ptr<RazivozevWindowChannel> channel;
};

TEST_F(WindowChannelTest, DisplaysListsEveryScreenInOrderWithTheFirstAsPrimary) {
  struct Case {
    const char* name;
    std::vector<appkit::ScreenPtr> screens;
    Value expected;
  };
  // The last case uses the largest unsigned 32-bit number, 4294967295, which would come out
  // negative if the id passed through a signed 32-bit integer.
  const std::vector<Case> cases = {
      {"one screen",
       {screen(69733248, "Studio Display", makeRect(0, 0, 2560, 1440), makeRect(0, 0, 2560, 1416))},
       Value::list({Value{{"id", 69733248},
                          {"name", "Studio Display"},
                          {"isPrimary", true},
                          {"isBuiltin", false}}})},
      {"three screens, one without a number", threeScreens(),
       Value::list(
           {Value{{"id", 1},
                  {"name", "Built-in Retina Display"},
                  {"isPrimary", true},
                  {"isBuiltin", true}},
            Value{{"id", 7}, {"name", "DELL U2720Q"}, {"isPrimary", false}, {"isBuiltin", false}},
            Value{{"id", 0}, {"name", "Projector"}, {"isPrimary", false}, {"isBuiltin", false}}})},
      {"the largest display number",
       {screen(0xFFFFFFFFu, "Wide", makeRect(0, 0, 800, 600), makeRect(0, 0, 800, 600), true)},
       Value::list({Value{{"id", int64_t{4294967295}},
                          {"name", "Wide"},
                          {"isPrimary", true},
                          {"isBuiltin", true}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->setScreens(c.screens);
    // The method takes no arguments, so null, text and an unrelated map must all give the same
    // list.
    for (const Value& args : {Value(), Value("ignored"), Value{{"handle", 3}}}) {
      auto reply = call("displays", args);
      ASSERT_TRUE(reply.success);
      EXPECT_TRUE(reply.result.identical(c.expected)) << reply.result.description();
    }
  }
}

// Checks both steps of a fit, the capping of the size and the centring in the visible area,
// through the one frame that results from them.
TEST_F(WindowChannelTest, FitSizesTheContentWithinTheUsableAreaAndCentresTheWindow) {
  struct Case {
    const char* name;
    Rect content;           // where the window starts
    bool keyOnLargeScreen;  // another window on the large display is key
    Value width, height;
    Rect expectedFrame;  // a titled window: content plus a 28-point title bar
  };
  // For 800 by 600 on the large display the frame is 800 by 628. Its x is 1440 + (2560 - 800) / 2
  // = 2320 and its y is 40 + (1400 - 628) / 2 = 426. The largest content there is 2560 by 1372, as
  // the title bar takes 28 of the 1400 points.
  const std::vector<Case> cases = {
      {"larger than the large display", makeRect(1500, 100, 400, 300), false, 4000, 3000,
       makeRect(1440, 40, 2560, 1400)},
      {"smaller than the large display", makeRect(1500, 100, 400, 300), false, 800, 600,
       makeRect(2320, 426, 800, 628)},
      {"exactly the usable size", makeRect(1500, 100, 400, 300), false, 2560, 1372,
       makeRect(1440, 40, 2560, 1400)},
      {"wider only, as doubles", makeRect(100, 100, 400, 300), false, 5000.0, 500.5,
       makeRect(0, 173.75, 1440, 528.5)},
      {"taller only, on the panel", makeRect(100, 100, 400, 300), false, 1000, 2000,
       makeRect(220, 0, 1000, 876)},
      {"mostly on the left display", makeRect(-300, 100, 400, 300), false, 640, 480,
       makeRect(-1280, 286, 640, 508)},
      {"on no screen: the main screen is the first", makeRect(9000, 9000, 400, 300), false, 640,
       480, makeRect(400, 184, 640, 508)},
      {"on no screen: the main screen holds the key window", makeRect(9000, 9000, 400, 300), true,
       640, 480, makeRect(2400, 486, 640, 508)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key window decides which screen is the main one, and that is the fallback for a window
    // lying on no screen.
    if (c.keyOnLargeScreen) app->openWindow(makeRect(2000, 200, 300, 300))->makeKeyAndOrderFront();
    auto window = app->openWindow(c.content, "Main");
    auto reply = call(
        "fit", Value{{"handle", window->windowNumber()}, {"width", c.width}, {"height", c.height}});
    ASSERT_TRUE(reply.success);
    EXPECT_TRUE(reply.result.identical(Value(true)));
    EXPECT_EQ(window->frame(), c.expectedFrame)
        << window->frame().origin.x << "," << window->frame().origin.y << " "
        << window->frame().size.width << "x" << window->frame().size.height;
    // Clears the windows away, so that a key window from one case cannot choose the main screen
    // for the next.
    for (auto& w : app->windows()) w->close();
  }
}

// Each case spoils one thing in a call or leaves it out, and the rest is valid where given, so the
// refusal can be traced to that one argument.
TEST_F(WindowChannelTest, FitAndPlaceRefuseBadArgumentsAndLeaveTheWindowAlone) {
  auto window = app->openWindow(makeRect(100, 100, 400, 300), "Main");
  // Keeps a window number that was once valid, to show that a closed window can no longer be
  // reached by it.
  auto closed = app->openWindow(makeRect(100, 100, 400, 300), "Closed");
  closed->close();
  const Rect before = window->frame();
  const int64_t h = window->windowNumber();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const char* method;
    Value args;
  };
  // The fractional handle has the same value as the real one, and 7.0 equals an existing display's
  // number; both are refused for their type alone.
  const std::vector<Case> cases = {
      {"fit without arguments", "fit", Value()},
      {"fit with a list", "fit", Value::list({h, 800, 600})},
      {"fit without a handle", "fit", Value{{"width", 800}, {"height", 600}}},
      {"fit with handle 0", "fit", Value{{"handle", 0}, {"width", 800}, {"height", 600}}},
      {"fit with a text handle", "fit", Value{{"handle", "1"}, {"width", 800}, {"height", 600}}},
      {"fit with a fractional handle", "fit",
       Value{{"handle", static_cast<double>(h)}, {"width", 800}, {"height", 600}}},
      {"fit with a handle no window has", "fit",
       Value{{"handle", 987654321}, {"width", 800}, {"height", 600}}},
      {"fit with an address-like handle", "fit",
       Value{{"handle", int64_t{0x600003a04000}}, {"width", 800}, {"height", 600}}},
      {"fit with a closed window's handle", "fit",
       Value{{"handle", closed->windowNumber()}, {"width", 800}, {"height", 600}}},
      {"fit without height", "fit", Value{{"handle", h}, {"width", 800}}},
      {"fit without width", "fit", Value{{"handle", h}, {"height", 600}}},
      {"fit with a text width", "fit", Value{{"handle", h}, {"width", "800"}, {"height", 600}}},
      {"fit with a boolean height", "fit", Value{{"handle", h}, {"width", 800}, {"height", true}}},
      {"fit with a negative width", "fit", Value{{"handle", h}, {"width", -800}, {"height", 600}}},
      {"fit with a zero height", "fit", Value{{"handle", h}, {"width", 800}, {"height", 0}}},
      {"fit with a NaN width", "fit", Value{{"handle", h}, {"width", nan}, {"height", 600}}},
      {"fit with an infinite height", "fit", Value{{"handle", h}, {"width", 800}, {"height", inf}}},
      {"place without arguments", "place", Value()},
      {"place without a display", "place", Value{{"handle", h}}},
      {"place on a display no screen has", "place", Value{{"handle", h}, {"displayId", 42}}},
      {"place with a text display", "place", Value{{"handle", h}, {"displayId", "7"}}},
      {"place with a fractional display", "place", Value{{"handle", h}, {"displayId", 7.0}}},
      {"place with a handle no window has", "place", Value{{"handle", h + 100}, {"displayId", 7}}},
      {"place with handle 0", "place", Value{{"handle", 0}, {"displayId", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.method, c.args);
    ASSERT_TRUE(reply.success) << "bad arguments are answered, never with an error";
    EXPECT_TRUE(reply.result.identical(Value(false)));
    // The frame is compared after each case, so a size applied before a later argument is rejected
    // would show up here.
    EXPECT_EQ(window->frame(), before);
  }
}

// With no screens, neither the window's own screen nor the main screen exists, so there is no area
// to fit into.
TEST_F(WindowChannelTest, FitWithNoScreenAtAllRepliesFalse) {
  app->setScreens({});
  auto window = app->openWindow(makeRect(100, 100, 400, 300));
  auto reply = call("fit", Value{{"handle", window->windowNumber()}, {"width", 8}, {"height", 6}});
  EXPECT_TRUE(reply.result.identical(Value(false)));
  // The untouched frame: 300 points of content plus the 28-point title bar.
  EXPECT_EQ(window->frame(), makeRect(100, 100, 400, 328));
}

TEST_F(WindowChannelTest, PlaceCoversTheWholeFrameOfTheChosenDisplay) {
  struct Case {
    const char* name;
    int64_t displayId;
    Rect expectedFrame;
  };
  // The expected frames are the screens' full ones: 900 high on the panel rather than the visible
  // 876, and starting at y = 0 on the large display rather than at 40.
  const std::vector<Case> cases = {
      {"the panel, menu bar included", 1, makeRect(0, 0, 1440, 900)},
      {"the large display, dock included", 7, makeRect(1440, 0, 2560, 1440)},
      {"0 names the screen without a number", 0, makeRect(-1920, 0, 1920, 1080)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = app->openWindow(makeRect(100, 100, 400, 300));
    auto reply =
        call("place", Value{{"handle", window->windowNumber()}, {"displayId", c.displayId}});
    EXPECT_TRUE(reply.result.identical(Value(true)));
    EXPECT_EQ(window->frame(), c.expectedFrame);
    // Asks the channel where the window is now, so the number given to place and the one returned
    // by displayOf are shown to agree, 0 included.
    auto on = call("displayOf", Value{{"handle", window->windowNumber()}});
    EXPECT_TRUE(on.result.identical(Value(c.displayId)));
  }
  // Of two screens without a number, 0 names the first in the list.
  auto screens = threeScreens();
  screens.push_back(screen(std::nullopt, "Second projector", makeRect(0, -1080, 1920, 1080),
                           makeRect(0, -1080, 1920, 1080)));
  app->setScreens(screens);
  auto window = app->openWindow(makeRect(100, 100, 400, 300));
  auto reply = call("place", Value{{"handle", window->windowNumber()}, {"displayId", 0}});
  EXPECT_TRUE(reply.result.identical(Value(true)));
  // This is the first projector's frame; the second one lies at y = -1080.
  EXPECT_EQ(window->frame(), makeRect(-1920, 0, 1920, 1080));
}

// Covering a display works with any content controller, but the tracking mode is set on a Flutter
// one alone.
TEST_F(WindowChannelTest, PlaceTurnsOnMouseTrackingOnlyForAFlutterView) {
  // Has a field of its own for the mode but no relation to the Flutter controller, so a lookup
  // that ignored the controller's type could show up as a changed value.
  struct OtherController {
    int mouseTrackingMode = 0;
  };
  auto flutterWindow = app->openWindow(makeRect(100, 100, 400, 300));
  auto flutterView = std::make_shared<platform::flutter::FlutterViewController>();
  flutterWindow->setContentViewController(flutterView);
  auto otherWindow = app->openWindow(makeRect(100, 100, 400, 300));
  auto other = std::make_shared<OtherController>();
  otherWindow->setContentViewController(other);

  for (const auto& w : {flutterWindow, otherWindow}) {
    EXPECT_TRUE(call("place", Value{{"handle", w->windowNumber()}, {"displayId", 7}})
                    .result.identical(Value(true)));
  }
  EXPECT_EQ(flutterView->mouseTrackingMode(), 2);
  EXPECT_EQ(other->mouseTrackingMode, 0);
}

// The windows straddle screen edges so that the larger share has to decide. The first spans x from
// 1300 to 1700 and the panel ends at 1440, which leaves 140 points there and 260 on the large
// display.
TEST_F(WindowChannelTest, DisplayOfNamesTheScreenHoldingMostOfTheWindow) {
  auto onLarge = app->openWindow(makeRect(1300, 100, 400, 300));      // 140 on the panel, 260 right
  auto onProjector = app->openWindow(makeRect(-300, 100, 400, 300));  // 300 left, 100 on panel
  auto offScreen = app->openWindow(makeRect(9000, 9000, 400, 300));
  auto closed = app->openWindow(makeRect(100, 100, 400, 300));
  closed->close();
  struct Case {
    const char* name;
    Value args;
    Value expected;
  };
  // The expected 0 and null must stay apart: 0 is a screen without a number, null means no screen
  // or no window.
  const std::vector<Case> cases = {
      {"straddling, mostly on the large display", Value{{"handle", onLarge->windowNumber()}}, 7},
      {"mostly on the display without a number", Value{{"handle", onProjector->windowNumber()}}, 0},
      {"on no screen", Value{{"handle", offScreen->windowNumber()}}, Value()},
      {"without arguments", Value(), Value()},
      {"with a handle no window has", Value{{"handle", 31337}}, Value()},
      {"with a closed window's handle", Value{{"handle", closed->windowNumber()}}, Value()},
      {"with a text handle", Value{{"handle", "1"}}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("displayOf", c.args);
    ASSERT_TRUE(reply.success);
    EXPECT_TRUE(reply.result.identical(c.expected)) << reply.result.description();
  }
}

TEST_F(WindowChannelTest, OtherMethodsAreNotImplemented) {
  // Names are matched exactly, so "Displays" with a capital is as unknown as an empty name.
  for (const char* method : {"close", "Displays", ""}) {
    SCOPED_TRACE(method);
    auto reply = call(method);
    EXPECT_TRUE(reply.answered);
    EXPECT_TRUE(reply.notImplemented);
  }
}

TEST_F(WindowChannelTest, DisplaysChangedIsSentOncePerChangeOfArrangement) {
  EXPECT_EQ(displaysChangedCalls(), 0u) << "setting up the first arrangement is no change";

  auto twoScreens = threeScreens();
  // Takes away the projector, the last in the list.
  twoScreens.pop_back();
  app->setScreens(twoScreens);  // a display unplugged
  EXPECT_EQ(displaysChangedCalls(), 1u);

  app->setScreens(twoScreens);  // the same arrangement again
  EXPECT_EQ(displaysChangedCalls(), 1u);

  auto moved = twoScreens;  // the large display moved above the panel
  // The numbers and the count of screens stay the same and the large display's frames differ, so a
  // comparison by number alone would miss this change.
  moved[1] = screen(7, "DELL U2720Q", makeRect(0, 900, 2560, 1440), makeRect(0, 900, 2560, 1440));
  app->setScreens(moved);
  app->setScreens(threeScreens());
  // One from the unplugging and two from the changes just made. Those two were made without a
  // drain between them, so this also shows that waiting notices are not merged into one.
  EXPECT_EQ(displaysChangedCalls(), 3u);
  for (const auto& c : peer->calls("razivozev/window")) {
    EXPECT_EQ(c.method, "displaysChanged");
    // The notice carries no data; the Dart side has to call displays to learn the new arrangement.
    EXPECT_TRUE(c.arguments.isNull());
  }
}

TEST_F(WindowChannelTest, AGoneChannelNeitherAnswersNorSendsAnything) {
  // Drops the fixture's pointer. The callbacks hold weak ones, so the object goes here although
  // the engine is still running.
  channel.reset();
  auto reply = call("displays");
  EXPECT_TRUE(reply.answered);
  EXPECT_TRUE(reply.notImplemented) << "the engine answers a dropped call as empty";

  auto two = threeScreens();
  two.pop_back();
  // A real change of arrangement, which would have sent a notice had the channel still been there.
  app->setScreens(two);
  EXPECT_EQ(displaysChangedCalls(), 0u);
  // The observer itself is gone, not merely silent: its token was destroyed along with the channel
  // object.
  EXPECT_EQ(env.notifications().observerCount(), 0u);
}

}  // namespace
}  // namespace shell
