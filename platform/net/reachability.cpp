#include "platform/net/reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/http.h"

namespace platform::net {
namespace {

bool hasUsableInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP) ||
        !(i->ifa_flags & IFF_RUNNING)) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) found = true;
    if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

bool hasDefaultRoute() {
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
    std::string iface;
    while (fields >> rest) iface = rest;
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
    if (thread_.joinable()) return true;
    int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    int wake = eventfd(0, EFD_CLOEXEC);
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || wake < 0) {
      close(sock);
      if (wake >= 0) close(wake);
      return false;
    }
    queue_ = std::move(queue);
    wake_ = wake;
    last_ = currentReachabilityFlags(host_);
    report(last_);
    thread_ = std::thread([this, sock, wake] { watch(sock, wake); });
    return true;
  }

  void unschedule() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) return;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof(one));
      thread = std::move(thread_);
      queue_.reset();
    }
    thread.join();
    close(wake_);
    wake_ = -1;
  }

  uint32_t flags() const override { return currentReachabilityFlags(host_); }

 private:
  void watch(int sock, int wake) {
    char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        // The content does not matter: any change is a reason to look again.
        [[maybe_unused]] ssize_t n = recv(sock, buffer, sizeof(buffer), MSG_DONTWAIT);
        const uint32_t now = currentReachabilityFlags(host_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (now != last_) {
          last_ = now;
          report(now);
        }
      }
    }
    close(sock);
  }

  // Called with the lock held.
  void report(uint32_t flags) {
    if (!queue_ || !callback_) return;
    std::weak_ptr<NetlinkReachability> weak = weak_from_this();
    queue_->async([weak, flags] {
      auto self = weak.lock();
      if (!self) return;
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
  std::thread thread_;
  int wake_ = -1;
  uint32_t last_ = 0;
};

std::mutex& factoryMutex() {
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
  report(flags);
  return true;
}

void ScriptedReachability::unschedule() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.reset();
}

uint32_t ScriptedReachability::flags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

bool ScriptedReachability::scheduled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_ != nullptr;
}

void ScriptedReachability::setFlags(uint32_t flags) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags == flags_) return;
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
  if (queue && callback) queue->async([callback, flags] { callback(flags); });
}

}  // namespace platform::net
