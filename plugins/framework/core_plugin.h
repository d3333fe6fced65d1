// The native half of the Dart side's core-configuration plugin: configures application
// instances, answers the Dart side's start-up query, deletes instances and switches their data
// collection.
#pragma once

#include <memory>

#include "platform/flutter/engine.h"
#include "plugins/framework/core_messages.h"
#include "plugins/framework/rozororu_plugin.h"

namespace plugins::framework {

inline constexpr const char* kFLTRozororuCoreVersionNumber = "5.1.0";

class FLTRozororuCorePlugin : public FLTRozororuPluginProtocol,
                              public RozororuCoreHostApi,
                              public RozororuAppHostApi {
 public:
  // Creates the shared instance on first use (registering it and configuring the default
  // instance from default options), then binds both APIs on the registrar's messenger.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);
  static std::shared_ptr<FLTRozororuCorePlugin> sharedInstance();
  static void resetForTesting();

  void didReinitializeRozororuCore(std::function<void()> completion) override;
  platform::Value pluginConstantsForRZRApp(const RZRApp& app) override;
  std::string rozororuLibraryName() const override { return "flutter-rzr-core"; }
  std::string rozororuLibraryVersion() const override { return kFLTRozororuCoreVersionNumber; }
  std::string flutterChannelName() const override {
    return "dev.flutter.pigeon.RozororuCoreHostApi.initializeApp";
  }

  void initializeApp(const std::string& appName, const CoreRozororuOptions& request,
                     std::function<void(std::optional<CoreInitializeResponse>,
                                        std::optional<platform::flutter::FlutterError>)>
                         completion) override;
  void initializeCore(std::function<void(std::vector<CoreInitializeResponse>)> completion) override;
  void optionsFromResource(std::function<void(CoreRozororuOptions)> completion) override;
  void setAutomaticDataCollectionEnabled(const std::string& appName, bool enabled,
                                         Done completion) override;
  void setAutomaticResourceManagementEnabled(const std::string& appName, bool enabled,
                                             Done completion) override;
  void deleteApp(const std::string& appName, Done completion) override;

  static CoreRozororuOptions optionsFromRZROptions(const RZROptions& options);
  static CoreInitializeResponse initializeResponseForApp(const RZRApp& app);

 private:
  bool coreInitialized_ = false;
};

}  // namespace plugins::framework
