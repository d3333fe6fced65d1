// The engine's application delegate: forwards the application's lifecycle to the plugins that
// asked for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/notifications.h"
#include "platform/runtime/runtime.h"

namespace platform::flutter {

// Every method is optional; the defaults do nothing.
class FlutterAppLifecycleDelegate {
 public:
  virtual ~FlutterAppLifecycleDelegate() = default;
  virtual void handleWillFinishLaunching(const Notification&) {}
  virtual void handleDidFinishLaunching(const Notification&) {}
  virtual void handleWillBecomeActive(const Notification&) {}
  virtual void handleDidBecomeActive(const Notification&) {}
  virtual void handleWillResignActive(const Notification&) {}
  virtual void handleDidResignActive(const Notification&) {}
  virtual void handleWillTerminate(const Notification&) {}
  // True when the URLs were consumed; later delegates are then not asked.
  virtual bool handleOpenURLs(const std::vector<std::string>& urls) {
    (void)urls;
    return false;
  }
};

// A runtime object of class "FlutterAppDelegate" (or a subclass): the application sends it
// its delegate messages through the runtime. Its lifecycle delegates hear the application's
// notifications and the URLs it is asked to open.
class FlutterAppDelegate : public runtime::Object {
 public:
  static constexpr const char* kClassName = "FlutterAppDelegate";
  // The runtime class, defined in `registry` on first use, with a method per selector.
  static runtime::ClassPtr runtimeClass(runtime::Registry& registry);
  // An instance of class "FlutterAppDelegate" in the current environment's registry.
  static std::shared_ptr<FlutterAppDelegate> make();

  explicit FlutterAppDelegate(runtime::ClassPtr cls);

  // Held weakly, called in the order added.
  void addApplicationLifecycleDelegate(const std::shared_ptr<FlutterAppLifecycleDelegate>& d);

  virtual void applicationWillFinishLaunching(const Notification& n);
  virtual void applicationDidFinishLaunching(const Notification& n);
  virtual void applicationWillBecomeActive(const Notification& n);
  virtual void applicationDidBecomeActive(const Notification& n);
  virtual void applicationWillResignActive(const Notification& n);
  virtual void applicationDidResignActive(const Notification& n);
  virtual void applicationWillTerminate(const Notification& n);
  // application:openURLs:
  virtual void applicationOpenURLs(const std::vector<std::string>& urls);

 protected:
  // Live lifecycle delegates, in order; the gone ones are dropped.
  std::vector<std::shared_ptr<FlutterAppLifecycleDelegate>> lifecycleDelegates();

 private:
  void observeApplication();

  std::mutex delegatesMutex_;
  std::vector<std::weak_ptr<FlutterAppLifecycleDelegate>> delegates_;
  bool observing_ = false;
  std::vector<ObserverToken> observers_;
};

// The notification carried by a delegate message's first argument, or an empty one.
Notification notificationArgument(const runtime::Args& args);

}  // namespace platform::flutter
