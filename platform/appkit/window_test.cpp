/*
 * Checks a window's frame arithmetic, choice of screen, number and closing against two screens of
 * different size, in coordinates whose y grows upward. The fixture gives each test a fresh shared
 * Application holding those screens and a termination handler that keeps the exit code. Tests open
 * windows through it, move or close them, and compare exact frames, in which a title bar adds 28
 * to the content's height.
 */
#include "platform/appkit/window.h"

#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "testing/scoped_env.h"

namespace platform::appkit {
namespace {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    app->setTerminationHandler([this](int code) { exitCode = code; });
    // Left comes first, which matters where centring falls back on the first screen. The visible
    // frames lose 24 at the top of Left and 50 at the bottom of Right, so centring in the whole
    // frame would give other numbers.
    app->setScreens({
        std::make_shared<const Screen>(Screen::Description{1, "Left", makeRect(0, 0, 1000, 800),
                                                           makeRect(0, 0, 1000, 776), false}),
        std::make_shared<const Screen>(Screen::Description{
            2, "Right", makeRect(1000, 0, 2000, 1000), makeRect(1000, 50, 2000, 950), false}),
    });
  }
  void TearDown() override { Application::resetForTesting(); }

  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  // Empty until the application is asked to end, which tells no quit from one with code 0.
  std::optional<int> exitCode;
};

TEST_F(WindowTest, FramesHoldATitleBarAboveTheContent) {
  auto titled = app->openWindow(makeRect(10, 20, 300, 200), "Titled");
  auto borderless = app->openWindow(makeRect(10, 20, 300, 200), "Bare", false);
  EXPECT_EQ(titled->frame(), makeRect(10, 20, 300, 228));
  EXPECT_EQ(titled->contentSize(), (Size{300, 200}));
  EXPECT_EQ(borderless->frame(), makeRect(10, 20, 300, 200));
  EXPECT_EQ(titled->contentRectForFrameRect(makeRect(0, 0, 100, 10)), makeRect(0, 0, 100, 0))
      << "a frame lower than its title bar has no content, never a negative one";
}

TEST_F(WindowTest, ResizingKeepsTheTopLeftCorner) {
  auto w = app->openWindow(makeRect(100, 100, 400, 300));  // frame 100,100 400x328: top at 428
  struct Case {
    Size content;
    Rect frame;
  };
  // The top stays at 428 and y gives way: content 600 high makes a frame of 628, so y is 428 - 628
  // = -200. Each case starts from the frame the last one left, and the third returns to the
  // opening frame.
  for (const auto& c : {Case{{800, 600}, makeRect(100, -200, 800, 628)},
                        Case{{200, 100}, makeRect(100, 300, 200, 128)},
                        Case{{400, 300}, makeRect(100, 100, 400, 328)}}) {
    w->setContentSize(c.content);
    EXPECT_EQ(w->frame(), c.frame);
    EXPECT_EQ(w->contentSize(), c.content);
  }
}

TEST_F(WindowTest, TheScreenIsTheOneHoldingMostOfTheWindow) {
  struct Case {
    const char* name;
    Rect frame;
    std::optional<std::string> screen;
  };
  // Right begins at x 1000: a window from 960 to 1060 has 40 on Left and 60 on Right, one from 940
  // to 1040 the reverse. A shared edge has no area and counts for no screen.
  const std::vector<Case> cases = {
      {"inside the left", makeRect(10, 10, 100, 100), "Left"},
      {"straddling, mostly right", makeRect(960, 10, 100, 100), "Right"},
      {"straddling, mostly left", makeRect(940, 10, 100, 100), "Left"},
      {"below every screen", makeRect(0, -500, 100, 100), std::nullopt},
      {"touching an edge only", makeRect(-100, 0, 100, 100), std::nullopt},
  };
  auto w = app->openWindow(makeRect(0, 0, 1, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->setFrame(c.frame, true);
    auto s = w->screen();
    ASSERT_EQ(s != nullptr, c.screen.has_value());
    if (s) {
      EXPECT_EQ(s->localizedName(), *c.screen);
    }
  }
}

TEST_F(WindowTest, CentringUsesTheVisibleFrameOfTheWindowsScreenOrTheMainOne) {
  auto w = app->openWindow(makeRect(1100, 100, 400, 272));  // frame 400x300 on the right
  w->center();
  // In Right's visible frame x is 1000 + (2000 - 400) / 2 and y is 50 + (950 - 300) / 2.
  EXPECT_EQ(w->frame(), makeRect(1800, 375, 400, 300));

  w->setFrame(makeRect(5000, 5000, 400, 300), true);  // on no screen: the first screen
  w->center();
  // Here y is (776 - 300) / 2 = 238; the full height of 800 would give 250.
  EXPECT_EQ(w->frame(), makeRect(300, 238, 400, 300));

  // A key window on Right makes Right the main screen, so the same stray window now centres there.
  auto key = app->openWindow(makeRect(1200, 200, 10, 10));
  key->makeKeyAndOrderFront();
  EXPECT_EQ(mainScreen()->localizedName(), "Right");
  w->setFrame(makeRect(5000, 5000, 400, 300), true);
  w->center();
  EXPECT_EQ(w->frame(), makeRect(1800, 375, 400, 300));
}

TEST_F(WindowTest, WindowNumbersNameOpenWindowsOnly) {
  auto a = app->openWindow(makeRect(0, 0, 10, 10));
  auto b = app->openWindow(makeRect(0, 0, 10, 10));
  EXPECT_NE(a->windowNumber(), 0);
  EXPECT_NE(a->windowNumber(), b->windowNumber());
  EXPECT_EQ(app->windowWithWindowNumber(a->windowNumber()), a);
  EXPECT_EQ(app->windowWithWindowNumber(0), nullptr);
  // Asked before `c` is opened, since a later window might take this number.
  EXPECT_EQ(app->windowWithWindowNumber(b->windowNumber() + 1), nullptr);
  EXPECT_EQ(app->windowWithWindowNumber(reinterpret_cast<intptr_t>(a.get())), nullptr)
      << "an address is not a window number";

  a->close();
  EXPECT_EQ(app->windowWithWindowNumber(a->windowNumber()), nullptr);
  auto c = app->openWindow(makeRect(0, 0, 10, 10));
  EXPECT_NE(c->windowNumber(), a->windowNumber()) << "numbers are not reused";
  EXPECT_EQ(app->windows(), (std::vector<WindowPtr>{b, c}));
}

TEST_F(WindowTest, ClosingTheLastWindowAsksTheApplicationToQuit) {
  auto delegateClass = env.runtime().defineClass("QuitsAfterLastWindow");
  delegateClass->addMethod(
      "applicationShouldTerminateAfterLastWindowClosed:",
      [](runtime::Object&, const runtime::Args&) { return runtime::Arg(true); });
  auto delegate = delegateClass->make();
  app->setDelegate(delegate);
  auto a = app->openWindow(makeRect(0, 0, 10, 10));
  auto b = app->openWindow(makeRect(0, 0, 10, 10));
  a->close();
  // Closing a closed window must not count as another one gone while `b` is open.
  a->close();
  EXPECT_FALSE(exitCode.has_value());
  b->close();
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(app->windows().empty());
}

}  // namespace
}  // namespace platform::appkit
