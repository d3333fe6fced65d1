#include "shell/generated_plugin_registrant.h"

#include "shell/outside_plugins.h"

namespace shell {

void RegisterGeneratedPlugins(platform::flutter::FlutterPluginRegistry& registry) {
  // One line per plugin, in this order; a plugin's line lands with the plugin.
  // 1 AppLinksMacosPlugin
  // 2 ConnectivityPlusPlugin
  FdbHelperPlugin::registerWithRegistrar(registry.registrarForPlugin("FdbHelperPlugin"));
  // 4 RozororuAnalyticsPlugin
  // 5 FLTRozororuCorePlugin
  FvpPlugin::registerWithRegistrar(registry.registrarForPlugin("FvpPlugin"));
  // 7 FPPPackageInfoPlusPlugin
  // 8 SharedPreferencesPlugin
  // 9 UrlLauncherPlugin
  // 10 VideoPlayerPlugin
}

}  // namespace shell
