// Lets components see the calls the application makes on its delegate without the
// delegate's cooperation: the delegate object gets a subclass of its own, made at run time,
// whose methods offer each call to the registered interceptors first and then run the
// delegate's own implementation (or its forwarding target's).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/runtime.h"

inline constexpr const char* kDVURealIMPBySelectorKey = "DVU_realIMPBySelector";
inline constexpr const char* kDVURealClassKey = "DVU_realClass";
inline constexpr const char* kDVUAppDelegateProtocol = "NSApplicationDelegate";
inline constexpr const char* kDVUContinueUserActivitySelector =
    "application:continueUserActivity:restorationHandler:";
inline constexpr const char* kDVUDidRegisterForRemoteNotificationsSelector =
    "application:didRegisterForRemoteNotificationsWithDeviceToken:";
inline constexpr const char* kDVUDidFailToRegisterForRemoteNotificationsSelector =
    "application:didFailToRegisterForRemoteNotificationsWithError:";

// Holds an interceptor weakly, so registration never keeps one alive.
class DVUZeroingWeakContainer {
 public:
  explicit DVUZeroingWeakContainer(platform::runtime::ObjectPtr object) : object_(object) {}
  platform::runtime::ObjectPtr object() const { return object_.lock(); }

 private:
  std::weak_ptr<platform::runtime::Object> object_;
};
using DVUSceneZeroingWeakContainer = DVUZeroingWeakContainer;

class DVUAppDelegateSwizzler {
 public:
  // Both Info.plist switches count as on unless they hold a number that reads as false.
  static bool isAppDelegateProxyEnabled();
  // The interceptor's ID, or nullopt (logged) for a nil or non-conforming interceptor.
  // Registering one object twice answers the same ID and keeps one entry.
  static std::optional<std::string> registerAppDelegateInterceptor(
      const platform::runtime::ObjectPtr& interceptor);
  static void unregisterAppDelegateInterceptorWithID(
      const std::optional<std::string>& interceptorID);
  // Proxies the application's current delegate, once per process.
  static void proxyOriginalDelegate();
  // The first stage, then the remote-notification callbacks, once.
  static void proxyOriginalDelegateIncludingAPNSMethods();
  // Gives `delegate` its subclass and installs it as the application's delegate again.
  static void proxyAppDelegate(const platform::runtime::ObjectPtr& delegate);
  // The runtime's "NSApplication" shared application, or nullptr.
  static platform::runtime::ObjectPtr sharedApplication();
  // The delegate as proxied; cleared when the application gets another delegate.
  static platform::runtime::ObjectPtr originalDelegate();
  static void clearInterceptors();
  // Lets both stages run again.
  static void resetProxyOriginalDelegateOnceToken();
  static std::string correctAppDelegateProxyKey();
  static std::string correctAlternativeWhenAppDelegateProxyNotCreated();

  // Back to a new process: no interceptors, no proxied delegate, stages re-armed, and the
  // interceptor table and observer made again from the current Env.
  static void resetForTesting();
};

class DVUSceneDelegateSwizzler {
 public:
  static bool isSceneDelegateProxyEnabled() {
    return DVUAppDelegateSwizzler::isAppDelegateProxyEnabled();
  }
  static void proxyOriginalSceneDelegate() {}
};
