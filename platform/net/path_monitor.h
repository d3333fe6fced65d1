// Network path monitoring: which kinds of interface the machine reaches the network over,
// worked out from the interfaces Linux reports and watched through netlink.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::net {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };
enum class PathStatus { satisfied, unsatisfied, requiresConnection };

struct NetworkInterface {
  std::string name;
  InterfaceType type = InterfaceType::other;
  bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
  PathStatus status = PathStatus::unsatisfied;
  // The interfaces the path may use, the one with the default route first.
  std::vector<NetworkInterface> availableInterfaces;
  // A satellite link; Linux reports none.
  bool isUltraConstrained = false;

  bool usesInterfaceType(InterfaceType type) const;
  bool operator==(const NetworkPath&) const = default;
};

// What the path is made from: one entry per interface.
struct InterfaceFacts {
  std::string name;
  InterfaceType type = InterfaceType::other;
  bool up = false;          // up and running
  bool hasAddress = false;  // IPv4, or IPv6 beyond link-local
  bool defaultRoute = false;
};

// The type of the interface whose sysfs folder is `device` (/sys/class/net/<name>): loopback
// by its link type; Wi-Fi when it has wireless extensions, a phy80211 link or DEVTYPE=wlan;
// cellular for DEVTYPE=wwan or a raw-IP link; wired for a plain Ethernet link; else other
// (bridges, tunnels, PPP...).
InterfaceType classifyInterface(const std::filesystem::path& device);
// Satisfied when an interface other than loopback is up with an address and a default route.
NetworkPath pathFromInterfaces(const std::vector<InterfaceFacts>& interfaces);
// The machine's path now, from getifaddrs, the routing tables and `sysClassNet`.
NetworkPath currentNetworkPath(const std::filesystem::path& sysClassNet = "/sys/class/net");

// NWPathMonitor. The update handler runs on the queue given to start: first with the path as
// it is when started, then each time it changes, until cancelled. A cancelled monitor never
// calls its handler again and cannot be started again.
class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath& path)>;
  virtual ~PathMonitor() = default;

  virtual void setPathUpdateHandler(UpdateHandler handler) = 0;
  // Works out the current path before it returns.
  virtual void start(QueuePtr queue) = 0;
  virtual void cancel() = 0;
  // The path as last worked out; unsatisfied before start.
  virtual NetworkPath currentPath() const = 0;

  // A monitor from the current factory (the netlink one unless a test replaced it).
  static std::shared_ptr<PathMonitor> create();
};

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;
// An empty factory restores the netlink monitor.
void setPathMonitorFactory(PathMonitorFactory factory);

// Shared behaviour of the monitors: the handler, the queue and cancellation.
class PathMonitorBase : public PathMonitor, public std::enable_shared_from_this<PathMonitorBase> {
 public:
  void setPathUpdateHandler(UpdateHandler handler) override;
  NetworkPath currentPath() const override;
  bool started() const;

 protected:
  // Stores the path, and reports it on the queue when `always` or when it changed.
  void update(NetworkPath path, bool always);
  bool begin(QueuePtr queue);  // false when already started or cancelled
  void end();

 private:
  mutable std::mutex mutex_;
  UpdateHandler handler_;
  QueuePtr queue_;
  NetworkPath path_;
  bool started_ = false;
  bool cancelled_ = false;
};

// A monitor whose path a test sets; every setPath is reported while started, changed or not.
class ScriptedPathMonitor : public PathMonitorBase {
 public:
  explicit ScriptedPathMonitor(NetworkPath path = {}) : initial_(std::move(path)) {}
  void start(QueuePtr queue) override;
  void cancel() override;
  void setPath(NetworkPath path);

 private:
  NetworkPath initial_;
};

}  // namespace platform::net
