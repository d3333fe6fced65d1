/*
 * Answers the launcher's requests by parsing the URL, asking the system handler on a global queue
 * and delivering the outcome on the main queue. Both requests go through askHandler and differ
 * only in the question they pass to it. A URL that does not parse is answered at once on the
 * calling thread, without touching the handler.
 */
#include "plugins/host/url_launcher/url_launcher_plugin.h"

#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"

namespace plugins::host::url_launcher {

void UrlLauncherPlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  auto handler =
      std::make_shared<WorkspaceURLHandler>(platform::appkit::Workspace::sharedWorkspace());
  UrlLauncherApiSetup::setUp(registrar->messenger(),
                             std::make_shared<UrlLauncherPlugin>(std::move(handler)));
}

void UrlLauncherPlugin::askHandler(
    std::function<void(SystemURLHandler&, std::function<void(bool)>)> ask,
    Completion completion) const {
  auto& env = platform::Env::current();
  // Taken here and captured, so the later hop back does not have to look up the current
  // environment from another thread.
  auto main = env.mainQueue();
  // The shared pointer is copied into the block, so the handler stays alive even if the plugin is
  // destroyed while the question runs.
  env.queues->global(platform::QueuePriority::UserInitiated)
      ->async([workspace = workspace_, ask = std::move(ask), completion = std::move(completion),
               main = std::move(main)] {
        ask(*workspace, [completion, main](bool value) {
          const UrlLauncherBoolResult result{value, std::nullopt};
          main->async([completion, result] { completion(result); });
        });
      });
}

void UrlLauncherPlugin::canLaunchUrl(const std::string& url, Completion completion) {
  auto parsed = platform::URL::parse(url);
  if (!parsed.ok()) {
    completion({false, UrlLauncherError::invalidUrl});
    return;
  }
  askHandler(
      [url = *parsed](SystemURLHandler& handler, std::function<void(bool)> done) {
        handler.urlForApplicationWithCompletion(
            url, [done = std::move(done)](std::optional<std::filesystem::path> application) {
              // Which application was found does not matter: a path means true, and none means
              // false without an error.
              done(application.has_value());
            });
      },
      std::move(completion));
}

void UrlLauncherPlugin::launchUrl(const std::string& url, Completion completion) {
  auto parsed = platform::URL::parse(url);
  if (!parsed.ok()) {
    completion({false, UrlLauncherError::invalidUrl});
    return;
  }
  askHandler(
      [url = *parsed](SystemURLHandler& handler, std::function<void(bool)> done) {
        handler.openWithCompletion(url, std::move(done));
      },
      std::move(completion));
}

}  // namespace plugins::host::url_launcher
