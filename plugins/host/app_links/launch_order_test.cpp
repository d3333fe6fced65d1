// Whether the application delegate opens URLs itself is found out once launching finishes:
// at registration when the plugin comes later, else when launching is about to finish.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/flutter/app_delegate.h"
#include "plugins/host/app_links/app_links_plugin.h"
#include "testing/scoped_env.h"

namespace plugins::host::app_links {
namespace {

using platform::appkit::Application;
using platform::flutter::FlutterAppDelegate;
using platform::flutter::FlutterEngine;
namespace runtime = platform::runtime;

// Crosses both registration orders with both kinds of delegate. The flag is read twice, right
// after registration and again once launching is over, because the order decides when it becomes
// right but not its final value.
TEST(AppLinksLaunchOrder, TheDelegatesOwnUrlHandlingIsFoundWhicheverComesFirst) {
  struct Case {
    const char* label;
    bool registeredAfterLaunch;
    bool delegateOpensUrls;
  };
  const Case cases[] = {
      {"registered before launching, a delegate that opens URLs", false, true},
      {"registered after launching, a delegate that opens URLs", true, true},
      {"registered before launching, the engine's own delegate", false, false},
      {"registered after launching, the engine's own delegate", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own environment and new singletons, so a flag set by one case cannot pass
    // into the next.
    testkit::ScopedEnv env;
    Application::resetForTesting();
    AppLinks::resetForTesting();
    auto app = Application::sharedApplication();
    auto delegate = FlutterAppDelegate::make();
    if (c.delegateOpensUrls) {
      auto& registry = env.runtime();
      auto own = registry.allocateClassPair(FlutterAppDelegate::runtimeClass(registry), "Opener");
      // The method does nothing: that Opener defines it is enough for the check, and no URL is
      // opened here.
      own->addMethod("application:openURLs:",
                     [](runtime::Object&, const runtime::Args&) { return runtime::Arg(); });
      ASSERT_TRUE(registry.registerClassPair(own));
      delegate->setClass(own);
    }
    app->setDelegate(delegate);
    if (c.registeredAfterLaunch) app->finishLaunching();
    auto engine = FlutterEngine::initWithName("razivozev");
    engine->runWithEntrypoint();
    AppLinksMacosPlugin::registerWithRegistrar(engine->registrarForPlugin("AppLinksMacosPlugin"));
    auto plugin = AppLinks::shared();
    // Before launching finishes the flag is still false even for Opener. In the second case
    // launching is already over, so registration turns it on at once.
    EXPECT_EQ(plugin->wantsUrlEvents(), c.registeredAfterLaunch && c.delegateOpensUrls);
    // Sends the will-finish notification, which the registered stream handler answers by running
    // the check.
    if (!c.registeredAfterLaunch) app->finishLaunching();
    env.drain();
    EXPECT_EQ(plugin->wantsUrlEvents(), c.delegateOpensUrls);
    AppLinks::resetForTesting();
    Application::resetForTesting();
  }
}

}  // namespace
}  // namespace plugins::host::app_links
