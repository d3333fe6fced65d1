// Lifecycle events in odd orders and odd surroundings: none may crash, hang or lose the quit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "platform/appkit/window.h"
#include "platform/dispatch/dispatch.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

class LifecycleCorners : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    app->setTerminationHandler([this](int code) { exitCode = code; });
    // A delegate that records what it is told and asks to quit after the last window.
    auto cls = env.runtime().defineClass("CornerDelegate");
    for (const char* sel : {"applicationWillFinishLaunching:", "applicationDidFinishLaunching:",
                            "applicationDidBecomeActive:", "applicationWillTerminate:"}) {
      cls->addMethod(sel, [this, sel](runtime::Object&, const runtime::Args&) {
        messages.push_back(sel);
        return runtime::Arg();
      });
    }
    cls->addMethod("applicationShouldTerminateAfterLastWindowClosed:",
                   [](runtime::Object&, const runtime::Args&) { return runtime::Arg(true); });
    delegate = cls->make();
    app->setDelegate(delegate);
  }
  void TearDown() override { Application::resetForTesting(); }

  runtime::ObjectPtr shownApplication() {
    return env.runtime().sendToClass("NSApplication", "sharedApplication").object();
  }

  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  runtime::ObjectPtr delegate;
  std::vector<std::string> messages;
  std::optional<int> exitCode;
};

TEST_F(LifecycleCorners, WithoutANotificationCentreTheDelegateIsStillToldAndTheQuitAnswered) {
  auto centre = env.env().notifications;
  env.env().notifications = nullptr;
  app->finishLaunching(Value{{"launched", true}});
  app->activate();
  app->terminate(7);
  env.env().notifications = centre;
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "applicationWillFinishLaunching:", "applicationDidFinishLaunching:",
                          "applicationDidBecomeActive:", "applicationWillTerminate:"}));
  EXPECT_TRUE(app->isFinishedLaunching());
  EXPECT_EQ(exitCode, 7);
}

// A window the application never listed (made by hand) closing is no last window: only the
// close of the last listed one asks the delegate whether to quit.
TEST_F(LifecycleCorners, AWindowNeverListedClosingDoesNotEndTheApplication) {
  struct Case {
    const char* name;
    bool listedOpen;  // a listed window is open while the stranger closes
  };
  for (const Case& c : {Case{"no window listed", false}, Case{"one listed window open", true}}) {
    SCOPED_TRACE(c.name);
    Application::resetForTesting();
    app = Application::sharedApplication();
    exitCode.reset();
    app->setTerminationHandler([this](int code) { exitCode = code; });
    app->setDelegate(delegate);
    WindowPtr listed;
    if (c.listedOpen) listed = app->openWindow(makeRect(0, 0, 300, 200), "Listed");
    auto stranger = std::make_shared<Window>(99, makeRect(10, 10, 50, 50), "Stranger", true);
    stranger->close();
    EXPECT_TRUE(stranger->isClosed());
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_EQ(app->windows().size(), c.listedOpen ? 1u : 0u);
    if (listed) {
      listed->close();
      EXPECT_EQ(exitCode, 0) << "the last listed window still ends the application";
      EXPECT_TRUE(app->windows().empty());
    }
  }
}

TEST_F(LifecycleCorners, TheRuntimeShowsTheApplicationOnlyWhenThereIsARuntimeAndAnApplication) {
  struct Case {
    const char* name;
    bool registry;
    bool application;
  };
  for (const Case& c : {Case{"no runtime", false, true}, Case{"no application", true, false}}) {
    SCOPED_TRACE(c.name);
    auto registry = env.env().runtime;
    if (!c.registry) env.env().runtime = nullptr;
    { RuntimeApplication shown(c.application ? app : nullptr); }  // and its end has nothing to undo
    env.env().runtime = registry;
    EXPECT_EQ(shownApplication(), nullptr);
    EXPECT_EQ(app->delegate(), delegate);
  }
}

// A class of that name the runtime already holds is given the class method (or keeps its
// own); of two shown applications the later one stays shown when the earlier one ends.
TEST_F(LifecycleCorners, AnApplicationClassAlreadyDefinedIsUsedAndTheLaterShowingWins) {
  // Made by other code, under a superclass of its own.
  auto cls = env.runtime().defineClass("NSApplication", env.runtime().defineClass("SomeResponder"));
  auto first = std::make_unique<RuntimeApplication>(app);
  auto firstObject = shownApplication();
  ASSERT_NE(firstObject, nullptr);
  EXPECT_EQ(firstObject->property("delegate").object(), delegate);
  EXPECT_EQ(env.runtime().classNamed("NSApplication"), cls);

  auto second = std::make_unique<RuntimeApplication>(app);
  auto secondObject = shownApplication();
  ASSERT_NE(secondObject, nullptr);
  EXPECT_NE(secondObject, firstObject);
  first.reset();
  EXPECT_EQ(shownApplication(), secondObject);
  EXPECT_EQ(firstObject->property("delegate").object(), nullptr)
      << "an ended showing lets go of the delegate";
  second.reset();
  EXPECT_EQ(shownApplication(), nullptr);
}

// The runtime's object can outlive the application it shows: a delegate set on it then
// reaches nobody and crashes nothing.
TEST_F(LifecycleCorners, ADelegateSetAfterTheApplicationWentReachesNobody) {
  RuntimeApplication shown(app);
  auto object = shownApplication();
  ASSERT_NE(object, nullptr);
  std::weak_ptr<Application> gone = app;
  app.reset();
  Application::resetForTesting();
  ASSERT_TRUE(gone.expired());
  auto replacement = env.runtime().defineClass("LateDelegate")->make();
  object->setProperty("delegate", runtime::Arg(replacement));
  EXPECT_EQ(object->property("delegate").object(), replacement);
  EXPECT_EQ(Application::sharedApplication()->delegate(), nullptr)
      << "a new application does not take the old one's delegate";
}

// Quit work comes in parts: a work without a way to finish is ended at once as unfinished, one
// without an end is still let finish, and one whose token went before the quit is not run.
TEST(QuitWorkCorners, PartialOrReleasedWorkIsHandledAndTheOthersStillFinish) {
  using Clock = std::chrono::steady_clock;
  struct Record {
    int finishes = 0;
    std::optional<bool> ended;
  };
  Record onlyEnd, onlyFinish, released, whole;
  auto onlyEndToken =
      addQuitWork({nullptr, [&](bool finished) { onlyEnd.ended = finished; }, nullptr});
  auto onlyFinishToken = addQuitWork({[&](double) {
                                        ++onlyFinish.finishes;
                                        return true;
                                      },
                                      nullptr, nullptr});
  auto releasedToken = addQuitWork({[&](double) {
                                      ++released.finishes;
                                      return true;
                                    },
                                    [&](bool finished) { released.ended = finished; }, nullptr});
  auto wholeToken = addQuitWork({[&](double) {
                                   ++whole.finishes;
                                   return true;
                                 },
                                 [&](bool finished) { whole.ended = finished; }, nullptr});
  releasedToken.reset();
  const auto start = Clock::now();
  // A bound no wait may come near: a work without a finish must not wait it out.
  finishQuitWork(testkit::kHangSeconds, testkit::kHangSeconds);
  const std::chrono::duration<double> took = Clock::now() - start;
  EXPECT_LT(took.count(), testkit::kHangSeconds / 2);
  EXPECT_EQ(onlyEnd.ended, false);
  EXPECT_EQ(onlyFinish.finishes, 1);
  EXPECT_EQ(released.finishes, 0);
  EXPECT_FALSE(released.ended.has_value());
  EXPECT_EQ(whole.finishes, 1);
  EXPECT_EQ(whole.ended, true);
}

}  // namespace
}  // namespace platform::appkit
