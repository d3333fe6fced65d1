/*
 * Drives AppDelegate through the application object, as a real launch and quit would, and checks
 * the order of what happens. Each test gets a new shared Application with a new delegate attached;
 * finishLaunching(), activate() and terminate() then send the messages, which reach the delegate
 * through its runtime class. A replaceable plugin registrant lets tests look into the middle of
 * the launch, and a termination handler records the exit code.
 */
#include "shell/app_delegate.h"

#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "shell/generated_plugin_registrant.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace shell {
namespace {

using platform::appkit::Application;
using platform::flutter::FlutterEngine;
using platform::flutter::FlutterPluginRegistry;

// The environment is a member, so it exists before SetUp creates the delegate, which takes its
// class from the current environment's registry. TearDown drops the shared application while that
// environment is still there.
class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    app = Application::sharedApplication();
    // Captures the code in the fixture, so that a test can carry on after terminate() and check
    // it.
    app->setTerminationHandler([this](int code) { exitCode = code; });
    delegate = AppDelegate::make();
    app->setDelegate(delegate);
  }
  void TearDown() override { Application::resetForTesting(); }

  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  std::shared_ptr<AppDelegate> delegate;
  std::optional<int> exitCode;
};

TEST_F(SpineTest, LaunchRunsOneHeadlessEngineBeforeRegisteringThePlugins) {
  std::vector<bool> runningAtRegistration;
  delegate->setPluginRegistrant([&](FlutterPluginRegistry& registry) {
    // The launch hands the engine itself to the registrant. The cast is to a reference, so a
    // registry of another type would throw instead of passing unnoticed.
    runningAtRegistration.push_back(dynamic_cast<FlutterEngine&>(registry).isRunning());
    RegisterGeneratedPlugins(registry);
  });
  ASSERT_EQ(app->mainMenu()->numberOfItems(), 0u) << "the launch starts with an empty menu";
  app->finishLaunching();

  auto engine = delegate->engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->name(), "razivozev");
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(engine->viewController(), nullptr);
  EXPECT_EQ(runningAtRegistration, std::vector<bool>{true});
  EXPECT_EQ(app->mainMenu()->numberOfItems(), 0u);

  // A second launch message does not start a second engine.
  delegate->send("applicationDidFinishLaunching:");
  EXPECT_EQ(delegate->engine(), engine);
  EXPECT_EQ(runningAtRegistration.size(), 1u);
}

TEST_F(SpineTest, QuittingWhileActiveResignsBeforeTheTermination) {
  struct Case {
    const char* label;
    bool active;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"active",
       true,
       {platform::appkit::NSApplicationWillResignActiveNotification,
        platform::appkit::NSApplicationWillTerminateNotification}},
      {"inactive", false, {platform::appkit::NSApplicationWillTerminateNotification}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Gives each row its own application and delegate, so the active state and the termination of
    // one row do not carry over into the next.
    SetUp();
    std::vector<std::string> heard;
    // Keeps only the two notifications whose order matters, so others sent along the way cannot
    // disturb the comparison.
    auto observer = env.notifications().addObserver("", [&heard](const platform::Notification& n) {
      if (n.name == platform::appkit::NSApplicationWillResignActiveNotification ||
          n.name == platform::appkit::NSApplicationWillTerminateNotification)
        heard.push_back(n.name);
    });
    if (c.active) app->activate();
    app->terminate(0);
    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(app->isActive());
    TearDown();
  }
}

TEST_F(SpineTest, PluginsRegisterInTableOrderUnderTheirClassNames) {
  app->finishLaunching();
  // The rows whose plugins exist, in the table's order; the others join with their plugins.
  EXPECT_EQ(
      delegate->engine()->registrarKeys(),
      (std::vector<std::string>{"AppLinksMacosPlugin", "ConnectivityPlusPlugin", "FdbHelperPlugin",
                                "RozororuAnalyticsPlugin", "FLTRozororuCorePlugin", "FvpPlugin",
                                "FPPPackageInfoPlusPlugin", "SharedPreferencesPlugin",
                                "UrlLauncherPlugin", "VideoPlayerPlugin"}));
}

TEST_F(SpineTest, AnswersTheApplicationsQuestions) {
  EXPECT_TRUE(app->supportsSecureRestorableState());
  EXPECT_TRUE(app->shouldTerminateAfterLastWindowClosed());
  // The delegate's yes to the question above turns the last window's closing into a termination
  // with code 0.
  app->lastWindowClosed();
  EXPECT_EQ(exitCode, 0);
}

TEST_F(SpineTest, TheApplicationReachesItsDelegateThroughTheRuntime) {
  // A subclass made at run time, as the delegate proxy makes one, still gets every message.
  auto& registry = env.runtime();
  // The class is allocated, given its extra method and registered before the existing delegate is
  // switched to it. What it does not define, such as the launch message, is found in AppDelegate's
  // class above it.
  auto sub = registry.allocateClassPair(AppDelegate::runtimeClass(registry), "Proxy_AppDelegate");
  ASSERT_NE(sub, nullptr);
  int becameActive = 0;
  sub->addMethod("applicationDidBecomeActive:",
                 [&](platform::runtime::Object&, const platform::runtime::Args&) {
                   ++becameActive;
                   return platform::runtime::Arg();
                 });
  ASSERT_TRUE(registry.registerClassPair(sub));
  delegate->setClass(sub);

  app->finishLaunching();
  EXPECT_NE(delegate->engine(), nullptr) << "the launch message reached AppDelegate's method";
  app->activate();
  // Activating an application that is already active sends no second message, so the count ends at
  // 1 after two calls.
  app->activate();
  EXPECT_EQ(becameActive, 1);
  EXPECT_TRUE(app->supportsSecureRestorableState());
}

// Writes down each callback as it arrives, so one vector shows both which were heard and in what
// order.
class Lifecycle : public platform::flutter::FlutterAppLifecycleDelegate {
 public:
  void handleDidFinishLaunching(const platform::Notification&) override {
    heard.push_back("did finish");
  }
  void handleDidBecomeActive(const platform::Notification&) override { heard.push_back("active"); }
  void handleWillResignActive(const platform::Notification&) override { heard.push_back("resign"); }
  std::vector<std::string> heard;
};

TEST_F(SpineTest, PluginLifecycleDelegatesHearTheApplicationDespiteTheLaunchOverride) {
  auto lifecycle = std::make_shared<Lifecycle>();
  // Takes the place of the generated registration, so this delegate is added in the middle of the
  // launch, before "did finish" is due. AppDelegate's launch method does not call the base class,
  // so that first entry cannot come from there.
  delegate->setPluginRegistrant([&](FlutterPluginRegistry& registry) {
    registry.registrarForPlugin("AppLinksMacosPlugin")->addApplicationDelegate(lifecycle);
  });
  app->finishLaunching();
  app->activate();
  app->deactivate();
  // The notification follows the delegate message, so plugins registered at launch hear it.
  EXPECT_EQ(lifecycle->heard, (std::vector<std::string>{"did finish", "active", "resign"}));
}

TEST_F(SpineTest, ChannelsAnswerWithNoWindowOpen) {
  app->finishLaunching();
  // The peer gets a way to drain the environment, so that queued work can run while a call waits
  // for its reply.
  auto peer = testkit::DartPeer::attach(delegate->engine(), [this] { env.drain(); });
  ASSERT_TRUE(app->windows().empty());
  auto displays = peer->invokeMethod("razivozev/window", "displays");
  ASSERT_TRUE(displays.success);
  ASSERT_TRUE(displays.result.isList());
  EXPECT_FALSE(displays.result.empty()) << "there is always at least one display";
  auto status = peer->invokeMethod("razivozev/updater", "status");
  ASSERT_TRUE(status.success);
  // Only the presence of the keys is checked, not their values.
  EXPECT_TRUE(status.result.contains("canUpdateInPlace"));
  EXPECT_TRUE(status.result.contains("readyVersion"));
}

}  // namespace
}  // namespace shell
