// The application's delegate: starts the one engine and registers the plugins at launch.
#pragma once

#include <functional>
#include <memory>

#include "platform/flutter/app_delegate.h"
#include "platform/flutter/engine.h"
#include "shell/updater.h"
#include "shell/window_channel.h"

namespace shell {

class AppDelegate : public platform::flutter::FlutterAppDelegate {
 public:
  static constexpr const char* kClassName = "AppDelegate";
  // "AppDelegate", a subclass of "FlutterAppDelegate", defined in `registry` on first use.
  static platform::runtime::ClassPtr runtimeClass(platform::runtime::Registry& registry);
  // An instance in the current environment's registry.
  static std::shared_ptr<AppDelegate> make();

  explicit AppDelegate(platform::runtime::ClassPtr cls);

  // The launch steps; the base class's version is not called.
  void applicationDidFinishLaunching(const platform::Notification& notification) override;
  // Quitting while active resigns first, as a desktop application does.
  void applicationWillTerminate(const platform::Notification& notification) override;
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
  bool applicationSupportsSecureRestorableState() const { return true; }

  std::shared_ptr<platform::flutter::FlutterEngine> engine() const { return engine_; }
  std::shared_ptr<RazivozevWindowChannel> windowChannel() const { return windowChannel_; }
  std::shared_ptr<RazivozevUpdater> updater() const { return updater_; }
  // Replaces RegisterGeneratedPlugins, for tests that watch the launch.
  void setPluginRegistrant(std::function<void(platform::flutter::FlutterPluginRegistry&)> f) {
    registrant_ = std::move(f);
  }

 private:
  std::shared_ptr<platform::flutter::FlutterEngine> engine_;
  std::shared_ptr<RazivozevWindowChannel> windowChannel_;
  std::shared_ptr<RazivozevUpdater> updater_;
  std::function<void(platform::flutter::FlutterPluginRegistry&)> registrant_;
};

}  // namespace shell
