// The application at its edges: no delegate to ask, activation once it is ending, no menu.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "testing/scoped_env.h"

namespace platform::appkit {
namespace {

class ApplicationEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    // The handler stands in for stopping the main run loop, so a quit shows up as a value in
    // exitCode, and an empty exitCode means no quit took place.
    app->setTerminationHandler([this](int code) { exitCode = code; });
    token = env.notifications().addObserver(NSApplicationDidBecomeActiveNotification,
                                            [this](const Notification&) { ++becameActive; });
  }
  // Runs before the members below are destroyed, so the shared application is let go while the
  // fixture captured by its handler is still alive.
  void TearDown() override { Application::resetForTesting(); }

  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  // Declared after env, so it is destroyed before the environment whose notification centre it
  // observes.
  ObserverToken token;
  int becameActive = 0;
  std::optional<int> exitCode;
};

TEST_F(ApplicationEdges, WithoutADelegateTheQuestionsGetTheirDefaults) {
  app->setDelegate(nullptr);
  EXPECT_FALSE(app->supportsSecureRestorableState());
  EXPECT_FALSE(app->shouldTerminateAfterLastWindowClosed());
  app->lastWindowClosed();
  EXPECT_FALSE(exitCode.has_value());
  // Answering delegates are heard.
  auto cls = env.runtime().defineClass("AnsweringDelegate");
  // Both methods answer true, the opposite of the default, so the true answers below must come
  // from the delegate.
  for (const char* sel : {"applicationShouldTerminateAfterLastWindowClosed:",
                          "applicationSupportsSecureRestorableState:"}) {
    cls->addMethod(sel, [](runtime::Object&, const runtime::Args&) { return runtime::Arg(true); });
  }
  auto answering = cls->make();
  app->setDelegate(answering);
  EXPECT_TRUE(app->supportsSecureRestorableState());
  EXPECT_TRUE(app->shouldTerminateAfterLastWindowClosed());
}

TEST_F(ApplicationEdges, AnEndingApplicationIsNotActivatedAgain) {
  struct Case {
    const char* name;
    bool terminated;
    int activations;
  };
  for (const Case& c : {Case{"running", false, 1}, Case{"ending", true, 0}}) {
    SCOPED_TRACE(c.name);
    // A new application per case keeps the first case's activation out of the second, and it needs
    // its own handler. The observer sits in env's centre and carries over, so its count is put
    // back to 0 instead.
    Application::resetForTesting();
    app = Application::sharedApplication();
    app->setTerminationHandler([this](int code) { exitCode = code; });
    becameActive = 0;
    if (c.terminated) app->terminate(0);
    app->activate();
    EXPECT_EQ(app->isActive(), c.activations > 0);
    EXPECT_EQ(becameActive, c.activations);
  }
}

TEST_F(ApplicationEdges, NoMenuGivenMeansAnEmptyOne) {
  auto menu = std::make_shared<Menu>();
  menu->addItem(std::make_shared<MenuItem>("razivozev"));
  app->setMainMenu(menu);
  EXPECT_EQ(app->mainMenu()->numberOfItems(), 1u);
  // Null becomes an empty menu: the count goes from 1 to 0, and mainMenu still answers an object.
  app->setMainMenu(nullptr);
  ASSERT_TRUE(app->mainMenu());
  EXPECT_EQ(app->mainMenu()->numberOfItems(), 0u);
}

}  // namespace
}  // namespace platform::appkit
