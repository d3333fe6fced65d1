/*
 * Both registration functions have empty bodies, so calling them leaves the registrar untouched.
 */
#include "shell/outside_plugins.h"

namespace shell {

void FdbHelperPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>&) {}

void FvpPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>&) {}

}  // namespace shell
