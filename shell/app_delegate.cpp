/*
 * Starts the application's one engine at launch, attaches plugins, window channel and updater to
 * it, and answers the application's questions. Messages arrive by selector: runtimeClass() maps
 * each name to a small forwarder that calls the C++ method on the receiving object, and make()
 * creates a delegate on that class. The engine has to exist and run first, since everything else
 * in the launch is built on it or on its messenger.
 */
#include "shell/app_delegate.h"

#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "shell/generated_plugin_registrant.h"

namespace shell {

using platform::flutter::FlutterEngine;
namespace runtime = platform::runtime;

runtime::ClassPtr AppDelegate::runtimeClass(runtime::Registry& registry) {
  auto base = FlutterAppDelegate::runtimeClass(registry);
  auto cls = registry.defineClass(kClassName, base);
  // Without a class there is nothing to add methods to, so the null goes back to the caller.
  if (!cls) return nullptr;
  cls->addMethod(
      "applicationDidFinishLaunching:",
      [](runtime::Object& self, const runtime::Args& args) -> runtime::Arg {
        // The receiver arrives as a plain runtime object; one that is not an AppDelegate is passed
        // over, and the two questions below answer false for it.
        if (auto* d = dynamic_cast<AppDelegate*>(&self)) {
          d->applicationDidFinishLaunching(platform::flutter::notificationArgument(args));
        }
        return {};
      });
  cls->addMethod("applicationShouldTerminateAfterLastWindowClosed:",
                 [](runtime::Object& self, const runtime::Args&) -> runtime::Arg {
                   auto* d = dynamic_cast<AppDelegate*>(&self);
                   return d && d->applicationShouldTerminateAfterLastWindowClosed();
                 });
  cls->addMethod("applicationSupportsSecureRestorableState:",
                 [](runtime::Object& self, const runtime::Args&) -> runtime::Arg {
                   auto* d = dynamic_cast<AppDelegate*>(&self);
                   return d && d->applicationSupportsSecureRestorableState();
                 });
  return cls;
}

std::shared_ptr<AppDelegate> AppDelegate::make() {
  // Reads the current environment's registry, so an environment must be in place before the call.
  return std::make_shared<AppDelegate>(runtimeClass(*platform::Env::current().runtime));
}

AppDelegate::AppDelegate(runtime::ClassPtr cls) : FlutterAppDelegate(std::move(cls)) {}

void AppDelegate::applicationDidFinishLaunching(const platform::Notification&) {
  // One engine per process, even if the launch message came twice.
  if (engine_) return;
  auto engine = FlutterEngine::initWithName("razivozev");
  // The engine runs headless, before any plugin is registered.
  engine->runWithEntrypoint(std::nullopt);
  if (registrant_) {
    registrant_(*engine);
  } else {
    RegisterGeneratedPlugins(*engine);
  }
  windowChannel_ = RazivozevWindowChannel::initWithMessenger(engine->binaryMessenger());
  updater_ = RazivozevUpdater::initWithMessenger(engine->binaryMessenger());
  updater_->addMenuItem(platform::appkit::Application::sharedApplication()->mainMenu());
  // Stored last, so engine() stays null until every launch step is done.
  engine_ = std::move(engine);
}

void AppDelegate::applicationWillTerminate(const platform::Notification& notification) {
  // What follows the active state (the measurement session, its engagement and its persisted
  // state) sees the application resign before it goes.
  platform::appkit::Application::sharedApplication()->deactivate();
  // Unlike the launch method, this one still hands over to the base class.
  FlutterAppDelegate::applicationWillTerminate(notification);
}

}  // namespace shell
