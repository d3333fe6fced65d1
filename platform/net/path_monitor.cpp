/*
 * Builds a NetworkPath from getifaddrs, sysfs and the routing tables in /proc, and reports it
 * through monitors. One look at the machine gathers facts by interface name, classifies each
 * interface, marks default routes and reduces them to an ordered list with a status.
 * PathMonitorBase keeps the handler, queue and last path under one mutex and delivers on the
 * queue, moving one way from begin to end. The netlink monitor ignores message contents and simply
 * looks again, while the scripted one passes on the paths it is given.
 */
#include "platform/net/path_monitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/net/netlink_watcher.h"

namespace platform::net {

namespace fs = std::filesystem;

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
  return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                     [&](const NetworkInterface& i) { return i.type == type; });
}

namespace {

// A missing or unreadable file gives an empty string, which matches no link type in
// classifyInterface.
std::string readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string devType(const fs::path& device) {
  std::ifstream in(device / "uevent");
  for (std::string line; std::getline(in, line);) {
    // Eight is the length of "DEVTYPE=", so "DEVTYPE=wlan" gives "wlan".
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

// Interfaces with a default route, from the IPv4 and IPv6 routing tables.
std::set<std::string> defaultRouteInterfaces() {
  std::set<std::string> out;
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // column titles
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    fields >> iface >> destination;
    if (destination == "00000000") out.insert(iface);
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    // The interface name is the last column, so reading to the end of the line leaves it in
    // `iface`. The default route ::/0 shows as 32 zeros with prefix 00. Loopback may be collected
    // here; pathFromInterfaces drops it.
    std::string destination, prefix, field, iface;
    fields >> destination >> prefix;
    while (fields >> field) iface = field;
    if (destination == std::string(32, '0') && prefix == "00") out.insert(iface);
  }
  return out;
}

}  // namespace

// The order of the checks matters. Wi-Fi and cellular devices can also report the Ethernet link
// type, so they are ruled out before the wired check. A bridge with type 1 and DEVTYPE=bridge
// fails that check because its DEVTYPE is not empty, and ends as other.
InterfaceType classifyInterface(const fs::path& device) {
  std::error_code ec;
  const std::string type = readFirstLine(device / "type");
  if (type == std::to_string(ARPHRD_LOOPBACK)) return InterfaceType::loopback;
  const std::string dev = devType(device);
  // The error_code overloads make a failed lookup count as absent instead of throwing.
  if (fs::exists(device / "wireless", ec) || fs::exists(device / "phy80211", ec) || dev == "wlan") {
    return InterfaceType::wifi;
  }
  if (dev == "wwan" || type == "519") return InterfaceType::cellular;  // 519: raw IP
  if (type == std::to_string(ARPHRD_ETHER) && dev.empty()) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

// Interfaces with a default route move to the front and ties keep their input order: eth0
// unrouted, then wlan0 routed, comes out as wlan0, eth0. A default route on an interface that is
// down or has no address does not count, since such an interface is dropped before the status is
// worked out.
NetworkPath pathFromInterfaces(const std::vector<InterfaceFacts>& interfaces) {
  NetworkPath path;
  std::vector<InterfaceFacts> usable;
  for (const auto& i : interfaces) {
    if (i.type != InterfaceType::loopback && i.up && i.hasAddress) usable.push_back(i);
  }
  // The default route's interfaces lead, as the system prefers them.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto& a, const auto& b) { return a.defaultRoute && !b.defaultRoute; });
  bool routed = false;
  for (const auto& i : usable) {
    path.availableInterfaces.push_back({i.name, i.type});
    routed = routed || i.defaultRoute;
  }
  // Usable interfaces stay listed even when none is routed and the status is unsatisfied.
  path.status = routed ? PathStatus::satisfied : PathStatus::unsatisfied;
  return path;
}

// If getifaddrs fails, no facts are gathered and the result is an unsatisfied path with no
// interfaces.
NetworkPath currentNetworkPath(const fs::path& sysClassNet) {
  std::map<std::string, InterfaceFacts> facts;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name) continue;
      // getifaddrs gives an entry per address, so a name can recur. The entries merge here, and
      // hasAddress is only ever switched on, so a later link-local entry cannot undo an earlier
      // IPv4 one.
      auto& f = facts[i->ifa_name];
      f.name = i->ifa_name;
      f.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) f.hasAddress = true;
      if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) f.hasAddress = true;
      }
    }
    freeifaddrs(list);
  }
  const auto routed = defaultRouteInterfaces();
  std::vector<InterfaceFacts> out;
  for (auto& [name, f] : facts) {
    // Interface names never hold a slash, but a name is still not a path to trust.
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    f.type = classifyInterface(sysClassNet / name);
    f.defaultRoute = routed.count(name) > 0;
    out.push_back(f);
  }
  return pathFromInterfaces(out);
}

// ---- shared behaviour

void PathMonitorBase::setPathUpdateHandler(UpdateHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

NetworkPath PathMonitorBase::currentPath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool PathMonitorBase::started() const {
  std::lock_guard lock(mutex_);
  return started_ && !cancelled_;
}

// Succeeds at most once per monitor, because neither flag is ever reset. A null queue changes
// nothing, so a later start with a real queue still works.
bool PathMonitorBase::begin(QueuePtr queue) {
  std::lock_guard lock(mutex_);
  if (started_ || cancelled_ || !queue) return false;
  started_ = true;
  queue_ = std::move(queue);
  return true;
}

// May be called repeatedly, and also before start, which then blocks any later begin.
void PathMonitorBase::end() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  handler_ = nullptr;
  queue_.reset();
}

// The queue is copied out so that async is called without the mutex, which the queued block takes
// itself.
void PathMonitorBase::update(NetworkPath path, bool always) {
  QueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || cancelled_) return;
    bool changed = !(path == path_);
    path_ = path;
    if (!changed && !always) return;
    queue = queue_;
  }
  // Held weakly, and checked on the queue: a cancelled or released monitor reports nothing.
  std::weak_ptr<PathMonitorBase> weak = shared_from_this();
  queue->async([weak, path = std::move(path)] {
    auto self = weak.lock();
    if (!self) return;
    // Read at delivery, so a handler replaced meanwhile gets reports already queued. It is called
    // outside the lock because it may call currentPath or cancel, which take the same mutex.
    UpdateHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      if (self->cancelled_) return;
      handler = self->handler_;
    }
    if (handler) handler(path);
  });
}

// ---- netlink

namespace {

class NetlinkPathMonitor : public PathMonitorBase {
 public:
  ~NetlinkPathMonitor() override { stopWatching(); }

  void start(QueuePtr queue) override {
    if (!begin(std::move(queue))) return;
    // Queued before the watcher opens, so the starting path is reported ahead of any change.
    update(currentNetworkPath(), true);
    // The watcher holds the monitor weakly, so dropping the monitor stops it.
    std::weak_ptr<PathMonitorBase> weak = shared_from_this();
    auto watcher = NetlinkWatcher::open(
        NETLINK_ROUTE, SOCK_RAW,
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
            RTMGRP_IPV6_ROUTE,
        [weak](const std::vector<std::string>&) {
          // Any change is a reason to look again.
          if (auto self = std::static_pointer_cast<NetlinkPathMonitor>(weak.lock())) {
            // `self` may turn out to be the last owner. The monitor is then destroyed on the
            // watcher's thread, a case the watcher's destructor handles by detaching.
            self->update(currentNetworkPath(), false);
          }
        });
    // Without a watcher the path stays as it was at start.
    std::lock_guard lock(watcherMutex_);
    watcher_ = std::move(watcher);
  }

  void cancel() override {
    // Marking the monitor cancelled first makes an update still running on the watcher's thread
    // return without reporting, while stopWatching waits for that thread.
    end();
    stopWatching();
  }

 private:
  // Destroying the watcher normally joins its thread, so it is moved out first and destroyed once
  // watcherMutex_ is free. A second call finds null and does nothing.
  void stopWatching() {
    std::unique_ptr<NetlinkWatcher> watcher;
    {
      std::lock_guard lock(watcherMutex_);
      watcher = std::move(watcher_);
    }
  }

  std::mutex watcherMutex_;
  std::unique_ptr<NetlinkWatcher> watcher_;
};

// A function-local static is built on first use, so the factory can be set or read even during
// static initialisation.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}

PathMonitorFactory& factorySlot() {
  static PathMonitorFactory f;
  return f;
}

}  // namespace

std::shared_ptr<PathMonitor> PathMonitor::create() {
  // Copied so that the factory runs without the lock and may itself call create or
  // setPathMonitorFactory.
  PathMonitorFactory factory;
  {
    std::lock_guard lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) return factory();
  return std::make_shared<NetlinkPathMonitor>();
}

void setPathMonitorFactory(PathMonitorFactory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

// ---- scripted

void ScriptedPathMonitor::start(QueuePtr queue) {
  if (!begin(std::move(queue))) return;
  update(initial_, true);
}

void ScriptedPathMonitor::cancel() { end(); }

// Before start this only replaces the path that start will report. After cancel, started() is
// false as well, so the path is stored but neither reported nor shown by currentPath.
void ScriptedPathMonitor::setPath(NetworkPath path) {
  if (!started()) {
    initial_ = std::move(path);
    return;
  }
  update(std::move(path), true);
}

}  // namespace platform::net
