// Tells the Dart side over which kinds of interface the machine reaches the network: on request,
// and as a stream of changes while it listens.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/net/path_monitor.h"

namespace plugins::host::connectivity {

enum class ConnectivityType : int64_t {
  none = 0,
  wiredEthernet = 1,
  wifi = 2,
  cellular = 3,
  satellite = 4,
  other = 5,
};

// "none", "ethernet", "wifi", "mobile", "satellite", "other".
std::string connectivityString(ConnectivityType type);
// The types the path uses, in the order Wi-Fi, cellular, Ethernet, other, then satellite;
// [none] when the path is unsatisfied or uses none of them.
std::vector<ConnectivityType> connectivityFrom(const platform::net::NetworkPath& path);

using ConnectivityUpdateHandler = std::function<void(const std::vector<ConnectivityType>&)>;

class ConnectivityProvider {
 public:
  virtual ~ConnectivityProvider() = default;
  virtual std::vector<ConnectivityType> currentConnectivityTypes() = 0;
  virtual void setConnectivityUpdateHandler(ConnectivityUpdateHandler handler) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// A path monitor on the serial queue "dev.hostcommunity.plus.connectivity", made and started
// when the provider is made.
class PathMonitorConnectivityProvider
    : public ConnectivityProvider,
      public std::enable_shared_from_this<PathMonitorConnectivityProvider> {
 public:
  static std::shared_ptr<PathMonitorConnectivityProvider> make();
  ~PathMonitorConnectivityProvider() override;

  // Reading after stop() makes and starts a new monitor.
  std::vector<ConnectivityType> currentConnectivityTypes() override;
  void setConnectivityUpdateHandler(ConnectivityUpdateHandler handler) override;
  void start() override;
  void stop() override;

 private:
  PathMonitorConnectivityProvider();
  std::shared_ptr<platform::net::PathMonitor> ensurePathMonitor();

  platform::QueuePtr queue_;
  std::mutex mutex_;
  std::shared_ptr<platform::net::PathMonitor> pathMonitor_;
  ConnectivityUpdateHandler connectivityUpdateHandler_;
};

class ConnectivityPlusPlugin : public platform::flutter::FlutterPlugin,
                               public platform::flutter::FlutterStreamHandler,
                               public std::enable_shared_from_this<ConnectivityPlusPlugin> {
 public:
  static constexpr const char* kMethodChannel = "dev.hostcommunity.plus/connectivity";
  static constexpr const char* kEventChannel = "dev.hostcommunity.plus/connectivity_status";

  // Over a new path-monitor provider.
  static void registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar);
  // Over `provider`; answers the plugin.
  static std::shared_ptr<ConnectivityPlusPlugin> registerWithRegistrar(
      const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar,
      std::shared_ptr<ConnectivityProvider> provider);
  static std::shared_ptr<ConnectivityPlusPlugin> make(
      std::shared_ptr<ConnectivityProvider> provider);

  // "check" answers the current list of strings; anything else is not implemented.
  void handleMethodCall(const platform::flutter::FlutterMethodCall& call,
                        platform::flutter::FlutterResult result) override;
  // A new listener gets the current state as its first event.
  std::optional<platform::flutter::FlutterError> onListenWithArguments(
      const platform::Value& arguments, platform::flutter::FlutterEventSink events) override;
  std::optional<platform::flutter::FlutterError> onCancelWithArguments(
      const platform::Value& arguments) override;
  // Sends the list as one event on the main queue, if somebody listens by then.
  void connectivityUpdateHandler(const std::vector<ConnectivityType>& types);

  static platform::Value statusFrom(const std::vector<ConnectivityType>& types);

 private:
  explicit ConnectivityPlusPlugin(std::shared_ptr<ConnectivityProvider> provider)
      : connectivityProvider_(std::move(provider)) {}

  const std::shared_ptr<ConnectivityProvider> connectivityProvider_;
  platform::flutter::FlutterEventSink eventSink_;  // main thread only
};

}  // namespace plugins::host::connectivity
