/*
 * Works out a host's reachability flags from the machine's own interfaces and routing tables and
 * delivers them to a callback on a queue the caller supplies. The netlink watch treats an event as
 * a cue to compute the flags again and posts a report when they differ from the last ones. Queue,
 * callback and last flags sit behind one mutex, and a posted report checks the queue again when it
 * runs, so one left over after unscheduling is dropped. Set the callback before scheduling, or the
 * first report has nobody to go to. A replaceable factory lets createWithName hand out another
 * kind of watch, such as the scripted one.
 */
#include "platform/net/reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "platform/net/http.h"
#include "platform/net/netlink_watcher.h"

namespace platform::net {
namespace {

bool hasUsableInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before sa_family
    // is read below.
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) ||
        !(i->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) found = true;
    if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // An interface gets an IPv6 link-local address without any network behind it, so such an
      // address alone does not count.
      if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

bool hasDefaultRoute() {
  // If a table cannot be opened, its reads fail and its loop is skipped, so a system without IPv6
  // simply shows no IPv6 route.
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // column titles
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    fields >> iface >> destination;
    if (destination == "00000000" && iface != "lo") return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, rest;
    fields >> destination >> prefix;
    // The interface name is the last column, so the loop keeps overwriting it until the fields run
    // out.
    std::string iface;
    while (fields >> rest) iface = rest;
    // The IPv6 table can hold a default entry on lo that leads nowhere, hence the check on the
    // name.
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo") return true;
  }
  return false;
}

// Watches rtnetlink for link, address and route changes on a thread of its own.
class NetlinkReachability : public Reachability,
                            public std::enable_shared_from_this<NetlinkReachability> {
 public:
  explicit NetlinkReachability(std::string host) : host_(std::move(host)) {}
  ~NetlinkReachability() override { unschedule(); }

  bool setCallback(Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    return true;
  }

  bool schedule(QueuePtr queue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue) return false;
    // Scheduling twice succeeds but keeps the first queue; unschedule first to move to another.
    if (watcher_) return true;
    // The destructor ends the watch before the members it reads go.
    auto watcher = NetlinkWatcher::open(NETLINK_ROUTE, SOCK_RAW,
                                        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                            RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                                        [this](const std::vector<std::string>&) {
                                          // The content does not matter: any change is a reason to
                                          // look again.
                                          const uint32_t now = currentReachabilityFlags(host_);
                                          // The flags were computed before taking the lock, so
                                          // reading interfaces and routes here does not hold up
                                          // the other methods.
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          if (watcher_ && now != last_) {
                                            last_ = now;
                                            report(now);
                                          }
                                        });
    if (!watcher) return false;
    queue_ = std::move(queue);
    // The lock is held from here until watcher_ is set, so a change arriving meanwhile waits in
    // the handler and is reported after this first report.
    last_ = currentReachabilityFlags(host_);
    report(last_);
    watcher_ = std::move(watcher);
    return true;
  }

  void unschedule() override {
    std::unique_ptr<NetlinkWatcher> watcher;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watcher = std::move(watcher_);
      // Clearing the queue also silences reports already posted: they find it null and return.
      queue_.reset();
    }
    // Joined outside the lock, which the watcher's handler takes.
  }

 private:
  // Called with the lock held.
  void report(uint32_t flags) {
    if (!queue_ || !callback_) return;
    // A weak pointer keeps a queued report from prolonging the watch's life.
    std::weak_ptr<NetlinkReachability> weak = weak_from_this();
    queue_->async([weak, flags] {
      auto self = weak.lock();
      if (!self) return;
      // Copied under the lock and called after it is released, so the callback may itself call
      // setCallback or unschedule. The callback in force when the block runs is the one used.
      Callback callback;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->queue_) return;  // unscheduled meanwhile
        callback = self->callback_;
      }
      if (callback) callback(flags);
    });
  }

  std::string host_;
  std::mutex mutex_;
  Callback callback_;
  QueuePtr queue_;
  std::unique_ptr<NetlinkWatcher> watcher_;
  uint32_t last_ = 0;
};

std::mutex& factoryMutex() {
  // A local static is built on first use, so the factory can be set during static initialisation
  // too.
  static std::mutex mutex;
  return mutex;
}

ReachabilityFactory& factory() {
  static ReachabilityFactory f;
  return f;
}

}  // namespace

uint32_t currentReachabilityFlags(const std::string& host) {
  if (isLoopbackHost(host)) {
    return kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress |
           kReachabilityFlagsIsDirect;
  }
  if (hasUsableInterface() && hasDefaultRoute()) return kReachabilityFlagsReachable;
  return 0;
}

std::shared_ptr<Reachability> Reachability::createWithName(const std::string& host) {
  if (host.empty()) return nullptr;
  ReachabilityFactory make;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    // Copied so that the factory runs without the lock and may itself replace the factory.
    make = factory();
  }
  if (make) return make(host);
  return std::make_shared<NetlinkReachability>(host);
}

void setReachabilityFactory(ReachabilityFactory f) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factory() = std::move(f);
}

bool ScriptedReachability::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failSetCallback) return false;
  callback_ = std::move(callback);
  return true;
}

bool ScriptedReachability::schedule(QueuePtr queue) {
  uint32_t flags;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failSchedule || !queue) return false;
    queue_ = std::move(queue);
    flags = flags_;
  }
  // report takes mutex_ itself, and the mutex is not recursive, so the lock must be released
  // first.
  report(flags);
  return true;
}

void ScriptedReachability::unschedule() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.reset();
}

bool ScriptedReachability::scheduled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_ != nullptr;
}

void ScriptedReachability::setFlags(uint32_t flags) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags == flags_) return;
    // Stored even when no queue is set; a later schedule then reports this value first.
    flags_ = flags;
  }
  report(flags);
}

void ScriptedReachability::report(uint32_t flags) {
  QueuePtr queue;
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
    callback = callback_;
  }
  // The block holds its own copy of the callback, so a later setCallback does not alter a report
  // already queued.
  if (queue && callback) queue->async([callback, flags] { callback(flags); });
}

}  // namespace platform::net
