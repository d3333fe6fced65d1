// Reachability of a host name: the flags of the platform's reachability API, worked out from
// the interfaces and routes Linux reports, watched through netlink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace platform::net {

enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
};

// A watch on one host. Once scheduled, the callback runs on the given queue with the current
// flags, and again whenever they change, until unscheduled.
class Reachability {
 public:
  using Callback = std::function<void(uint32_t flags)>;
  virtual ~Reachability() = default;
  virtual bool setCallback(Callback callback) = 0;
  virtual bool schedule(QueuePtr queue) = 0;
  virtual void unschedule() = 0;

  // A watch from the current factory; null for an empty host.
  static std::shared_ptr<Reachability> createWithName(const std::string& host);
};

// The flags for `host` now: loopback hosts are local and direct; any other host is reachable
// when an interface other than loopback is up with an address and a default route exists.
// Names are not resolved, so that asking never blocks on DNS.
uint32_t currentReachabilityFlags(const std::string& host);

using ReachabilityFactory = std::function<std::shared_ptr<Reachability>(const std::string& host)>;
// Replaces what createWithName makes; an empty factory restores the netlink watch.
void setReachabilityFactory(ReachabilityFactory factory);

// A watch whose flags a test sets. Changes are reported on the scheduled queue, like the real
// one; setting the same flags again reports nothing.
class ScriptedReachability : public Reachability {
 public:
  explicit ScriptedReachability(std::string host, uint32_t flags = 0)
      : host_(std::move(host)), flags_(flags) {}
  bool setCallback(Callback callback) override;
  bool schedule(QueuePtr queue) override;
  void unschedule() override;

  void setFlags(uint32_t flags);
  const std::string& host() const { return host_; }
  bool scheduled() const;
  // Makes setCallback or schedule answer failure.
  bool failSetCallback = false;
  bool failSchedule = false;

 private:
  void report(uint32_t flags);
  std::string host_;
  mutable std::mutex mutex_;
  uint32_t flags_;
  Callback callback_;
  QueuePtr queue_;
};

}  // namespace platform::net
