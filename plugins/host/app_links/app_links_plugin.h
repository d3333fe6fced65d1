// Hands the links the platform gives the application to the Dart side: asked for over a
// method channel, and streamed as events, with links that came before anybody listened
// replayed to the first listener only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/foundation/url.h"

namespace platform {
class UserActivity;
}

namespace plugins::host::app_links {

class LinkStreamHandler;

class AppLinksMacosPlugin : public platform::flutter::FlutterPlugin,
                            public platform::flutter::FlutterAppLifecycleDelegate,
                            public std::enable_shared_from_this<AppLinksMacosPlugin> {
 public:
  static constexpr const char* kMessagesChannel = "com.tervamond.app_links/messages";
  static constexpr const char* kEventsChannel = "com.tervamond.app_links/events";

  // Registers the shared instance's channels and its stream handler as a lifecycle delegate.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);

  // "getInitialLink" and "getLatestLink"; anything else is not implemented.
  void handleMethodCall(const platform::flutter::FlutterMethodCall& call,
                        platform::flutter::FlutterResult result) override;
  void handleWillFinishLaunching(const platform::Notification& notification) override;
  // The URLs are never consumed, so later lifecycle delegates hear them too.
  bool handleOpenURLs(const std::vector<std::string>& urls) override;

  void handleLink(const std::string& link);
  void addListener(const std::shared_ptr<LinkStreamHandler>& handler,
                   platform::flutter::FlutterEventSink sink);
  void removeListener(const std::shared_ptr<LinkStreamHandler>& handler);
  // URLs opened with the application; file URLs are not links.
  void handleOpen(const std::vector<std::string>& urls);
  // Checks whether the application's delegate takes opened URLs itself.
  void setUpUrlHandler();
  // A get-URL event's direct object: the link, then the delegate's own handling of it.
  void handleEvent(const std::optional<std::string>& directObject);
  // The web page a continued browsing activity opened, when its URL is a usable one; nothing
  // for any other activity.
  std::optional<platform::URL> getUniversalLink(const platform::UserActivity& userActivity) const;

  const std::optional<std::string>& initialLink() const { return initialLink_; }
  const std::optional<std::string>& latestLink() const { return latestLink_; }
  // True when the delegate overrides application:openURLs:, so links come by events.
  bool wantsUrlEvents() const { return wantsUrlEvents_; }

 private:
  struct Listener {
    std::weak_ptr<LinkStreamHandler> handler;
    platform::flutter::FlutterEventSink sink;
  };

  std::vector<Listener> listeners_;
  std::optional<std::string> initialLink_;
  std::optional<std::string> latestLink_;
  std::vector<std::string> launchLinks_;
  bool listenedOnce_ = false;
  std::optional<std::vector<std::string>> openedUrls_;
  bool forwardingUrl_ = false;
  bool wantsUrlEvents_ = false;
};

// The process-wide plugin every registration uses.
class AppLinks {
 public:
  static std::shared_ptr<AppLinksMacosPlugin> shared();
  static void resetForTesting();
};

class LinkStreamHandler : public platform::flutter::FlutterStreamHandler,
                          public platform::flutter::FlutterAppLifecycleDelegate,
                          public std::enable_shared_from_this<LinkStreamHandler> {
 public:
  explicit LinkStreamHandler(std::shared_ptr<AppLinksMacosPlugin> plugin)
      : plugin_(std::move(plugin)) {}

  std::optional<platform::flutter::FlutterError> onListenWithArguments(
      const platform::Value& arguments, platform::flutter::FlutterEventSink events) override;
  std::optional<platform::flutter::FlutterError> onCancelWithArguments(
      const platform::Value& arguments) override;
  void handleWillFinishLaunching(const platform::Notification& notification) override;
  bool handleOpenURLs(const std::vector<std::string>& urls) override;

 private:
  const std::shared_ptr<AppLinksMacosPlugin> plugin_;
};

}  // namespace plugins::host::app_links
