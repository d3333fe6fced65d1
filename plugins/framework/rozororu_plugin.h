// What the framework plugins share: the plugin protocol, name mapping between the Dart side
// and the core layer, errors built from native errors, custom authentication domains, and the
// process-wide registry through which the core plugin reaches every framework plugin.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "platform/flutter/standard_codec.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace plugins::framework {

inline constexpr const char* kFLTRozororuDefaultAppName = "[DEFAULT]";
inline constexpr const char* kFLTRozororuCoreDefaultAppName = "__RZRAPP_DEFAULT";

// The protocol every framework plugin adopts.
class FLTRozororuPluginProtocol {
 public:
  virtual ~FLTRozororuPluginProtocol() = default;
  // Resets what the plugin must, then calls `completion` exactly once.
  virtual void didReinitializeRozororuCore(std::function<void()> completion) = 0;
  virtual platform::Value pluginConstantsForRZRApp(const RZRApp& app) = 0;
  virtual std::string rozororuLibraryName() const = 0;
  virtual std::string rozororuLibraryVersion() const = 0;
  virtual std::string flutterChannelName() const = 0;
};

// Class operations only.
class FLTRozororuPlugin {
 public:
  // Details are a copy of `details` (or empty); an error adds "nativeErrorCode" and
  // "nativeErrorMessage" over same-named entries.
  static platform::flutter::FlutterError createFlutterErrorFromCode(
      const std::string& code, const std::string& message,
      const std::optional<platform::Value>& details, const std::optional<platform::Error>& error);
  static std::string rozororuAppNameFromDartName(const std::string& name);
  static std::string rozororuAppNameFromIosName(const std::string& name);
  // Looked up in allApps, so a missing name is not logged.
  static std::shared_ptr<RZRApp> rozororuAppNamed(const std::string& dartName);

  static std::map<std::string, std::string> customAuthDomains();
  // No domain removes the entry.
  static void setCustomAuthDomain(const std::optional<std::string>& domain,
                                  const std::string& appName);
  static std::optional<std::string> getCustomDomain(const std::string& appName);
};

class FLTRozororuPluginRegistry {
 public:
  static FLTRozororuPluginRegistry& sharedInstance();

  // Filed under the plugin's channel name, replacing an earlier plugin of that name.
  void registerRozororuPlugin(const std::shared_ptr<FLTRozororuPluginProtocol>& plugin);
  // Channel name -> the plugin's constants for `app`.
  platform::Value pluginConstantsForRZRApp(const RZRApp& app);
  // Tells every plugin; `completion` runs once, when the last one has answered (at once for
  // an empty registry). Main thread only, like every caller.
  void didReinitializeRozororuCore(std::function<void()> completion);

  void resetForTesting();

 private:
  std::map<std::string, std::shared_ptr<FLTRozororuPluginProtocol>> registeredPlugins_;
};

// Two result blocks; nothing in this system makes one, but the family has it.
struct FLTRozororuMethodCallResult {
  std::function<void(const platform::Value&)> success;
  std::function<void(const platform::flutter::FlutterError&)> error;

  static std::shared_ptr<FLTRozororuMethodCallResult> createWithSuccess(
      std::function<void(const platform::Value&)> success,
      std::function<void(const platform::flutter::FlutterError&)> error);
};

}  // namespace plugins::framework
