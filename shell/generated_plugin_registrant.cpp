/*
 * Connects the application's plugins to the engine in one pass: for one plugin after another it
 * gets a registrar from the registry under a fixed name and passes it straight to that plugin's
 * static registration method. No state is kept here.
 */
#include "shell/generated_plugin_registrant.h"

#include "plugins/framework/analytics_plugin.h"
#include "plugins/framework/core_plugin.h"
#include "plugins/host/app_links/app_links_plugin.h"
#include "plugins/host/connectivity/connectivity_plus_plugin.h"
#include "plugins/host/package_info/package_info_plus_plugin.h"
#include "plugins/host/shared_preferences/shared_preferences_plugin.h"
#include "plugins/host/url_launcher/url_launcher_plugin.h"
#include "plugins/video_player/video_player_plugin.h"
#include "shell/outside_plugins.h"

namespace shell {

// The names are plain strings, separate from the C++ types, so renaming a class does not change
// the name its registrar is requested under.
void RegisterGeneratedPlugins(platform::flutter::FlutterPluginRegistry& registry) {
  // One line per plugin, in this order; a plugin's line lands with the plugin.
  plugins::host::app_links::AppLinksMacosPlugin::registerWithRegistrar(
      registry.registrarForPlugin("AppLinksMacosPlugin"));
  plugins::host::connectivity::ConnectivityPlusPlugin::registerWithRegistrar(
      registry.registrarForPlugin("ConnectivityPlusPlugin"));
  FdbHelperPlugin::registerWithRegistrar(registry.registrarForPlugin("FdbHelperPlugin"));
  // Runs before the core plugin's registration, so it cannot count on anything that one sets up.
  plugins::framework::RozororuAnalyticsPlugin::registerWithRegistrar(
      registry.registrarForPlugin("RozororuAnalyticsPlugin"));
  plugins::framework::FLTRozororuCorePlugin::registerWithRegistrar(
      registry.registrarForPlugin("FLTRozororuCorePlugin"));
  // Likewise comes before VideoPlayerPlugin, which is registered last.
  FvpPlugin::registerWithRegistrar(registry.registrarForPlugin("FvpPlugin"));
  plugins::host::package_info::FPPPackageInfoPlusPlugin::registerWithRegistrar(
      registry.registrarForPlugin("FPPPackageInfoPlusPlugin"));
  plugins::host::shared_preferences::SharedPreferencesPlugin::registerWithRegistrar(
      registry.registrarForPlugin("SharedPreferencesPlugin"));
  plugins::host::url_launcher::UrlLauncherPlugin::registerWithRegistrar(
      registry.registrarForPlugin("UrlLauncherPlugin"));
  plugins::video_player::VideoPlayerPlugin::registerWithRegistrar(
      registry.registrarForPlugin("VideoPlayerPlugin"));
}

}  // namespace shell
