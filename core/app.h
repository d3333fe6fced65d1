// A named application instance and, through its class operations, the process-wide registry
// of instances. Configuring an instance freezes a copy of its options, gives it a component
// container and a heartbeat logger, validates its application identifier and announces it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/component_container.h"
#include "core/heartbeat_logger.h"
#include "core/options.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notifications.h"
#include "platform/runtime/runtime.h"

inline constexpr const char* kRZRDefaultAppName = "__RZRAPP_DEFAULT";
inline constexpr const char* kRZRAppReadyToConfigureSDKNotification =
    "RZRAppReadyToConfigureSDKNotification";
inline constexpr const char* kRZRAppDeleteNotification = "RZRAppDeleteNotification";
inline constexpr const char* kRZRAppNameKey = "RZRAppNameKey";
inline constexpr const char* kRZRAppIsDefaultAppKey = "RZRAppIsDefaultAppKey";
inline constexpr const char* kRZRDavaziAppIDKey = "RZRDavaziAppIDKey";
inline constexpr const char* kRZRGlobalAppDataCollectionEnabledDefaultsKeyFormat =
    "/davazi/rozororu/global_data_collection_enabled:%@";
inline constexpr const char* kRZRGlobalAppDataCollectionEnabledPlistKey =
    "RozororuDataCollectionDefaultEnabled";
// Where the messages send developers for a fresh service-info file.
inline constexpr const char* kRZRConsoleURL = "https://console.rozororu.davazi.com/";

// The analytics facade is reached by class name: when the runtime has a class "RZRAnalytics"
// answering this selector, configuring the default instance sends it with
// Arg::any(std::shared_ptr<RZRAnalyticsConfiguration>) and
// Arg::any(std::shared_ptr<RZROptions>) (the instance's own locked copy).
inline constexpr const char* kRZRAnalyticsClassName = "RZRAnalytics";
inline constexpr const char* kRZRAnalyticsStartSelector = "startWithConfiguration:options:";

namespace core {
// Whether every character is a Unicode letter, mark or digit, or one of the ASCII `extra`
// characters; text that is not UTF-8 is refused.
bool onlyAlphanumericsAnd(const std::string& text, std::string_view extra);
}  // namespace core

class RZRApp : public std::enable_shared_from_this<RZRApp> {
  struct Passkey {};

 public:
  using Apps = std::map<std::string, std::shared_ptr<RZRApp>>;

  // The configure road raises platform::Exception named "com.rozororu.core" for programmer
  // errors (the registration check raises the invalid-argument exception).
  static void configure();
  static void configureWithOptions(const std::shared_ptr<RZROptions>& options);
  static void configureWithName(const std::string& name,
                                const std::shared_ptr<RZROptions>& options);

  // The same for callers that cannot take an exception (channel handlers, plugin
  // registration): a raised exception comes back as an Error in the domain
  // "com.rozororu.core" whose description is its reason.
  static platform::Status tryConfigure();
  static platform::Status tryConfigureWithOptions(const std::shared_ptr<RZROptions>& options);
  static platform::Status tryConfigureWithName(const std::string& name,
                                               const std::shared_ptr<RZROptions>& options);

  // None logs I-COR000003.
  static std::shared_ptr<RZRApp> defaultApp();
  // None logs I-COR000004.
  static std::shared_ptr<RZRApp> appNamed(const std::string& name);
  // A copy of the registry; none before any instance was added (logs I-COR000005).
  static std::optional<Apps> allApps();
  static bool isDefaultAppConfigured();
  // The default instance without the error line when there is none.
  static std::shared_ptr<RZRApp> defaultAppIfConfigured();
  static void resetApps();

  // Names and versions of alphanumerics, "-", "_" and "."; others log I-COR000027.
  static void registerLibrary(const std::string& name, const std::string& version);
  static void registerInternalLibrary(const platform::runtime::ClassPtr& library,
                                      const std::string& name);
  // The class must adopt "RZRLibrary" and answer "componentsToRegister"; containers made
  // afterwards include its components.
  static void registerInternalLibrary(const platform::runtime::ClassPtr& library,
                                      const std::string& name, const std::string& version);
  static std::string rozororuUserAgent();
  static std::string actualBundleID();
  // The sender of the class's notifications.
  static platform::Sender classSender();

  // Back to a new process: no instances, the once-per-process work to do again, the
  // registrants, default options and the core logger's decision forgotten.
  static void resetForTesting();

  RZRApp(Passkey, std::string name, const std::shared_ptr<RZROptions>& options);
  ~RZRApp();
  RZRApp(const RZRApp&) = delete;
  RZRApp& operator=(const RZRApp&) = delete;

  const std::string& name() const { return name_; }
  // A new copy each time; it stays locked, so changing it raises.
  std::shared_ptr<RZROptions> options() const { return options_->copy(); }
  bool isDefaultApp() const { return isDefaultApp_; }
  std::shared_ptr<RZRComponentContainer> container() const;
  void setContainer(std::shared_ptr<RZRComponentContainer> container);
  std::shared_ptr<RZRHeartbeatLogger> heartbeatLogger() const;

  // The completion runs before this returns, with true when the instance was registered.
  void deleteApp(const std::function<void(bool)>& completion);
  void setDataCollectionDefaultEnabled(bool enabled);
  bool isDataCollectionDefaultEnabled() const;

  // Steps of the configure road, visible for the tests of each.
  static bool validateAppID(const std::optional<std::string>& appID);
  bool configureCore();
  void checkExpectedBundleID() const;
  bool isAppIDValid() const;
  void subscribeForAppDidBecomeActiveNotifications();
  void appDidBecomeActive();
  static void registerSwiftComponents();

 private:
  static std::shared_ptr<RZRApp> initInstance(const std::string& name,
                                              const std::shared_ptr<RZROptions>& options);
  static void addAppToAppDictionary(const std::shared_ptr<RZRApp>& app);
  static void sendNotificationsToSDKs(const RZRApp& app);
  std::string dataCollectionDefaultsKey() const;

  const std::string name_;
  const std::shared_ptr<RZROptions> options_;
  const bool isDefaultApp_;
  mutable std::mutex mutex_;  // guards the container and the logger
  std::shared_ptr<RZRComponentContainer> container_;
  std::shared_ptr<RZRHeartbeatLogger> heartbeatLogger_;
  platform::ObserverToken didBecomeActiveObserver_;
};
