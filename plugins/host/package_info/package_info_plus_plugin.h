// The application's name, identifier, versions and install and update times for the Dart side.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/flutter/engine.h"

namespace plugins::host::package_info {

class FPPPackageInfoPlusPlugin : public platform::flutter::FlutterPlugin {
 public:
  static constexpr const char* kChannelName = "dev.hostcommunity.plus/package_info";

  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  // "getAll" answers the seven keys; anything else is not implemented.
  void handleMethodCall(const platform::flutter::FlutterMethodCall& call,
                        platform::flutter::FlutterResult result) override;

  // Inside the sandbox, the creation date of the user's documents folder; none outside it.
  static std::optional<platform::Date> getInstallDate();
  // The modification date of the main bundle's folder.
  static std::optional<platform::Date> getUpdateDate();
  // Milliseconds since 1970 as decimal text, truncated toward zero.
  static std::optional<std::string> getTimeMillisStringFromDate(
      const std::optional<platform::Date>& date);
  static bool isRunningInSandbox();
};

}  // namespace plugins::host::package_info
