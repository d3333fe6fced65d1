#include "plugins/host/url_launcher/url_launcher_plugin.h"

namespace plugins::host::url_launcher {

void UrlLauncherPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  auto handler =
      std::make_shared<WorkspaceURLHandler>(platform::appkit::Workspace::sharedWorkspace());
  UrlLauncherApiSetup::setUp(registrar->messenger(),
                             std::make_shared<UrlLauncherPlugin>(std::move(handler)));
}

UrlLauncherBoolResult UrlLauncherPlugin::canLaunchUrl(const std::string& url) {
  auto parsed = platform::URL::parse(url);
  if (!parsed.ok()) return {false, UrlLauncherError::invalidUrl};
  return {workspace_->urlForApplication(*parsed).has_value(), std::nullopt};
}

UrlLauncherBoolResult UrlLauncherPlugin::launchUrl(const std::string& url) {
  auto parsed = platform::URL::parse(url);
  if (!parsed.ok()) return {false, UrlLauncherError::invalidUrl};
  return {workspace_->open(*parsed), std::nullopt};
}

}  // namespace plugins::host::url_launcher
