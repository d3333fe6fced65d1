// Registers every plugin with the engine, in the fixed order the Dart side expects.
#pragma once

#include "platform/flutter/engine.h"

namespace shell {

// Asks `registry` for a registrar under each plugin's class name and registers the plugin
// with it. Checks nothing and answers nothing.
void RegisterGeneratedPlugins(platform::flutter::FlutterPluginRegistry& registry);

}  // namespace shell
