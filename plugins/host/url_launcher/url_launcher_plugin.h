// Lets the Dart side ask whether some application can open a URL, and open it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/workspace.h"
#include "platform/flutter/engine.h"
#include "plugins/host/url_launcher/messages.h"

namespace plugins::host::url_launcher {

// How the plugin reaches the system.
class SystemURLHandler {
 public:
  virtual ~SystemURLHandler() = default;
  virtual bool open(const platform::URL& url) = 0;
  virtual std::optional<std::filesystem::path> urlForApplication(const platform::URL& url) = 0;
  // Opens and answers through `done`, on any thread; by default from open, at once.
  virtual void openWithCompletion(const platform::URL& url, std::function<void(bool)> done) {
    done(open(url));
  }
  // Asks and answers through `done`, on any thread; by default from urlForApplication, at once.
  virtual void urlForApplicationWithCompletion(
      const platform::URL& url, std::function<void(std::optional<std::filesystem::path>)> done) {
    done(urlForApplication(url));
  }
};

// The workspace, seen through SystemURLHandler.
class WorkspaceURLHandler : public SystemURLHandler {
 public:
  explicit WorkspaceURLHandler(std::shared_ptr<platform::appkit::Workspace> workspace)
      : workspace_(std::move(workspace)) {}
  bool open(const platform::URL& url) override { return workspace_->openURL(url); }
  // The workspace waits for the opener where a quit does not wait for it.
  void openWithCompletion(const platform::URL& url, std::function<void(bool)> done) override {
    workspace_->openURLWithCompletion(url, std::move(done));
  }
  std::optional<std::filesystem::path> urlForApplication(const platform::URL& url) override {
    return workspace_->URLForApplicationToOpenURL(url);
  }
  // Likewise the desktop's handler lookup, which runs programs that may take seconds.
  void urlForApplicationWithCompletion(
      const platform::URL& url,
      std::function<void(std::optional<std::filesystem::path>)> done) override {
    workspace_->URLForApplicationToOpenURLWithCompletion(url, std::move(done));
  }

 private:
  std::shared_ptr<platform::appkit::Workspace> workspace_;
};

// The handler may take long to answer (it asks the desktop, which may start an application
// and wait for it), so it is asked on a global queue, never on the main queue; the answer hops
// back to the main queue and is sent once the handler's outcome is known. An open or a lookup
// is waited for where a quit does not wait: an answer that comes after the quit is dropped.
class UrlLauncherPlugin : public UrlLauncherApi {
 public:
  // Over the shared workspace.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  explicit UrlLauncherPlugin(std::shared_ptr<SystemURLHandler> workspace)
      : workspace_(std::move(workspace)) {}

  void canLaunchUrl(const std::string& url, Completion completion) override;
  // Opens without asking canLaunchUrl first.
  void launchUrl(const std::string& url, Completion completion) override;

 private:
  // Runs `ask` off the main queue and hands the answer it gives (on any thread) to
  // `completion` on the main queue.
  void askHandler(std::function<void(SystemURLHandler&, std::function<void(bool)>)> ask,
                  Completion completion) const;

  const std::shared_ptr<SystemURLHandler> workspace_;
};

}  // namespace plugins::host::url_launcher
