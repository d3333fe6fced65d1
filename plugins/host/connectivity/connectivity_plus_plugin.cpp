/*
 * Tells the Dart side how the device is connected, as a list of names given on request or streamed
 * on each change. The provider owns a path monitor and turns its paths into connectivity types;
 * the plugin turns those into names and sends them from the main queue. Updates flow from monitor
 * to provider to plugin through handlers that hold their targets weakly, so both classes are built
 * by make functions that finish the wiring once a shared owner exists. Cancelling the stream stops
 * the monitor, and the next request or listener creates another.
 */
#include "plugins/host/connectivity/connectivity_plus_plugin.h"

#include "platform/env/env.h"

namespace plugins::host::connectivity {

using platform::List;
using platform::Value;
using platform::net::InterfaceType;
using platform::net::NetworkPath;
using platform::net::PathMonitor;
using platform::net::PathStatus;
using namespace platform::flutter;

std::string connectivityString(ConnectivityType type) {
  switch (type) {
    case ConnectivityType::none:
      return "none";
    case ConnectivityType::wiredEthernet:
      return "ethernet";
    case ConnectivityType::wifi:
      return "wifi";
    case ConnectivityType::cellular:
      return "mobile";
    case ConnectivityType::satellite:
      return "satellite";
    case ConnectivityType::other:
      return "other";
  }
  // Reached just for a value outside the enumerators. With no default case, a compiler can warn
  // when a new type is left out above.
  return "other";
}

// Never returns an empty list: an unsatisfied path, or one with no known interface, gives none
// alone. The order comes from the table and not from the path, so a path over Ethernet and Wi-Fi
// gives wifi, then wiredEthernet.
std::vector<ConnectivityType> connectivityFrom(const NetworkPath& path) {
  if (path.status != PathStatus::satisfied) return {ConnectivityType::none};
  std::vector<ConnectivityType> types;
  const std::pair<InterfaceType, ConnectivityType> order[] = {
      {InterfaceType::wifi, ConnectivityType::wifi},
      {InterfaceType::cellular, ConnectivityType::cellular},
      {InterfaceType::wiredEthernet, ConnectivityType::wiredEthernet},
      {InterfaceType::other, ConnectivityType::other},
  };
  for (const auto& [interface, type] : order) {
    if (path.usesInterfaceType(interface)) types.push_back(type);
  }
  // Added beside the interface types rather than in their place: an ultra-constrained cellular
  // path gives cellular and satellite.
  if (path.isUltraConstrained) types.push_back(ConnectivityType::satellite);
  if (types.empty()) return {ConnectivityType::none};
  return types;
}

// ---- provider

std::shared_ptr<PathMonitorConnectivityProvider> PathMonitorConnectivityProvider::make() {
  std::shared_ptr<PathMonitorConnectivityProvider> provider(new PathMonitorConnectivityProvider());
  // Has to wait until the shared pointer exists, since the monitor's handler takes a weak
  // reference that would be empty inside the constructor.
  provider->ensurePathMonitor();
  return provider;
}

PathMonitorConnectivityProvider::PathMonitorConnectivityProvider()
    : queue_(platform::Env::current().queues->makeSerial("dev.hostcommunity.plus.connectivity")) {}

PathMonitorConnectivityProvider::~PathMonitorConnectivityProvider() {
  // The monitor must not outlive the provider its handler reports to.
  if (pathMonitor_) pathMonitor_->cancel();
}

std::shared_ptr<PathMonitor> PathMonitorConnectivityProvider::ensurePathMonitor() {
  // Held from the test to the assignment, so two callers cannot each start a monitor.
  std::lock_guard lock(mutex_);
  if (pathMonitor_) return pathMonitor_;
  auto monitor = PathMonitor::create();
  std::weak_ptr<PathMonitorConnectivityProvider> weak = weak_from_this();
  monitor->setPathUpdateHandler([weak](const NetworkPath& path) {
    auto self = weak.lock();
    if (!self) return;
    ConnectivityUpdateHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      // Copied under the lock and called outside it, so the handler may call back into the
      // provider without blocking on the same mutex.
      handler = self->connectivityUpdateHandler_;
    }
    if (handler) handler(connectivityFrom(path));
  });
  monitor->start(queue_);
  pathMonitor_ = monitor;
  return monitor;
}

std::vector<ConnectivityType> PathMonitorConnectivityProvider::currentConnectivityTypes() {
  // Starts a monitor if there is none, so a request works before anyone listens and after stop;
  // the monitor then stays on until the next stop or the provider's end.
  return connectivityFrom(ensurePathMonitor()->currentPath());
}

void PathMonitorConnectivityProvider::setConnectivityUpdateHandler(
    ConnectivityUpdateHandler handler) {
  std::lock_guard lock(mutex_);
  connectivityUpdateHandler_ = std::move(handler);
}

void PathMonitorConnectivityProvider::start() { ensurePathMonitor(); }

void PathMonitorConnectivityProvider::stop() {
  std::shared_ptr<PathMonitor> monitor;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and cancelled after it is released. A second stop finds nothing to
    // cancel.
    monitor = std::move(pathMonitor_);
    pathMonitor_.reset();
  }
  if (monitor) monitor->cancel();
}

// ---- plugin

void ConnectivityPlusPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  registerWithRegistrar(registrar, PathMonitorConnectivityProvider::make());
}

std::shared_ptr<ConnectivityPlusPlugin> ConnectivityPlusPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar,
    std::shared_ptr<ConnectivityProvider> provider) {
  auto methods =
      FlutterMethodChannel::methodChannelWithName(kMethodChannel, registrar->messenger());
  auto events = FlutterEventChannel::eventChannelWithName(kEventChannel, registrar->messenger());
  auto plugin = make(std::move(provider));
  events->setStreamHandler(plugin);
  registrar->addMethodCallDelegate(plugin, methods);
  return plugin;
}

std::shared_ptr<ConnectivityPlusPlugin> ConnectivityPlusPlugin::make(
    std::shared_ptr<ConnectivityProvider> provider) {
  std::shared_ptr<ConnectivityPlusPlugin> plugin(new ConnectivityPlusPlugin(std::move(provider)));
  // Held weakly: the provider lives inside the plugin, and a strong hold would keep both alive.
  std::weak_ptr<ConnectivityPlusPlugin> weak = plugin;
  plugin->connectivityProvider_->setConnectivityUpdateHandler(
      [weak](const std::vector<ConnectivityType>& types) {
        if (auto self = weak.lock()) self->connectivityUpdateHandler(types);
      });
  return plugin;
}

// For example, wifi and satellite become the list "wifi", "satellite", in the same order.
Value ConnectivityPlusPlugin::statusFrom(const std::vector<ConnectivityType>& types) {
  List out;
  for (auto t : types) out.emplace_back(connectivityString(t));
  return Value(std::move(out));
}

void ConnectivityPlusPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  if (call.method == "check") {
    result(statusFrom(connectivityProvider_->currentConnectivityTypes()));
  } else {
    result(FlutterMethodNotImplemented);
  }
}

std::optional<FlutterError> ConnectivityPlusPlugin::onListenWithArguments(const Value&,
                                                                          FlutterEventSink events) {
  // Stored before the monitor starts, so an update that comes straight away already has somewhere
  // to go.
  eventSink_ = std::move(events);
  connectivityProvider_->start();
  // Sends the present state at once, so a new listener does not have to wait for a change to learn
  // it.
  connectivityUpdateHandler(connectivityProvider_->currentConnectivityTypes());
  return std::nullopt;
}

std::optional<FlutterError> ConnectivityPlusPlugin::onCancelWithArguments(const Value&) {
  connectivityProvider_->stop();
  // Tasks already queued on the main queue find the sink empty and send nothing.
  eventSink_ = nullptr;
  return std::nullopt;
}

void ConnectivityPlusPlugin::connectivityUpdateHandler(const std::vector<ConnectivityType>& types) {
  // The task holds the plugin and its own copy of the types, so both are still there when it runs.
  // Updates are sent in the order they were queued.
  platform::Env::current().mainQueue()->async([self = shared_from_this(), types] {
    // Checked when the task runs: an update after the Dart side cancelled is dropped.
    if (self->eventSink_) self->eventSink_(statusFrom(types));
  });
}

}  // namespace plugins::host::connectivity
