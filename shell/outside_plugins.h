// The two plugins of frameworks outside the application. Start-up only hands each its
// registrar; they set up no channel and keep nothing.
#pragma once

#include <memory>

#include "platform/flutter/engine.h"

namespace shell {

class FdbHelperPlugin {
 public:
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);
};

class FvpPlugin {
 public:
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);
};

}  // namespace shell
