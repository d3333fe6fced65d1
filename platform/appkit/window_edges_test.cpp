// Windows at their edges: one without a title bar has all its frame as content, centring with
// no screen at all leaves it where it is, and a closed window cannot become the key one.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/appkit/window.h"
#include "testing/scoped_env.h"

namespace platform::appkit {
namespace {

class WindowEdges : public ::testing::Test {
 protected:
  void SetUp() override { Application::resetForTesting(); }
  void TearDown() override { Application::resetForTesting(); }

  testkit::ScopedEnv env;
};

TEST_F(WindowEdges, AWindowWithoutATitleBarIsContentThroughout) {
  auto app = Application::sharedApplication();
  auto bare = app->openWindow(makeRect(10, 20, 300, 200), "Bare", false);
  for (const Rect& frame :
       {makeRect(0, 0, 100, 10), makeRect(5, 5, 640, 480), makeRect(0, 0, 100, 0)}) {
    EXPECT_EQ(bare->contentRectForFrameRect(frame), frame);
    EXPECT_EQ(bare->frameRectForContentRect(frame), frame);
  }
  bare->setContentSize(Size{120, 90});
  EXPECT_EQ(bare->frame(), makeRect(10, 130, 120, 90));
  EXPECT_EQ(bare->contentSize(), (Size{120, 90}));
}

TEST_F(WindowEdges, CentringWithNoScreenAtAllLeavesTheWindowWhereItIs) {
  auto app = Application::sharedApplication();
  app->setScreens({});
  auto w = app->openWindow(makeRect(70, 80, 400, 272));
  const Rect before = w->frame();
  w->center();
  EXPECT_EQ(w->frame(), before);
  EXPECT_EQ(w->screen(), nullptr);
}

TEST_F(WindowEdges, AClosedWindowDoesNotBecomeTheKeyWindow) {
  auto app = Application::sharedApplication();
  auto kept = app->openWindow(makeRect(0, 0, 10, 10));
  auto closed = app->openWindow(makeRect(0, 0, 10, 10));
  kept->makeKeyAndOrderFront();
  closed->close();
  closed->makeKeyAndOrderFront();
  EXPECT_EQ(app->keyWindow(), kept);
  // Nor when no other window is key.
  Application::resetForTesting();
  app = Application::sharedApplication();
  auto lone = app->openWindow(makeRect(0, 0, 10, 10));
  auto other = app->openWindow(makeRect(0, 0, 10, 10));  // so that closing one ends nothing
  ASSERT_TRUE(other);
  lone->close();
  lone->makeKeyAndOrderFront();
  EXPECT_EQ(app->keyWindow(), nullptr);
}

}  // namespace
}  // namespace platform::appkit
