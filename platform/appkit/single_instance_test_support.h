// What the tests of the single instance share: the launches a running instance took, its queue,
// a private session bus, and connections to an instance's socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/single_instance.h"
#include "testing/secret_service.h"

namespace platform::appkit::instancetest {

using Arguments = std::vector<std::string>;

// The launches a running instance took, in order.
class Launches {
 public:
  InstanceOwner::Deliver deliver() {
    return [this](const Arguments& arguments) {
      std::lock_guard lock(mutex_);
      if (refuse_) return false;
      taken_.push_back(arguments);
      changed_.notify_all();
      return true;
    };
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  std::vector<Arguments> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arguments> taken_;
  bool refuse_ = false;
};

// The queue the tests' instances take their launches on.
inline QueuePtr queue() {
  static const QueuePtr q = makeThreadQueueFactory()->makeSerial("com.razivozev.tests.instance");
  return q;
}

// The instance of `home`, claimed by a first launch without a session bus and taking later
// launches on the tests' queue once it is the owner.
struct RunningInstance {
  explicit RunningInstance(const std::filesystem::path& home)
      : claim(claimInstance(home, {"razivozev"}, {})) {
    if (claim.owner) claim.owner->listen(queue(), launches.deliver(), {});
  }
  Launches launches;  // outlives the owner that hands launches to it
  InstanceClaim claim;
};

// One private session bus for the tests that want one; null, with the reason, without it.
inline testkit::PrivateSessionBus* sessionBus(std::string* why) {
  static std::string reason;
  static std::unique_ptr<testkit::PrivateSessionBus> bus = [] {
    auto b = std::make_unique<testkit::PrivateSessionBus>();
    if (!b->start(&reason)) b.reset();
    return b;
  }();
  if (why) *why = reason;
  return bus.get();
}

// A road a launch can take to the running instance, named as the claim names its route, and
// the environment that selects it.
struct Road {
  const char* name;
  bool onBus;
  std::map<std::string, std::string> environment;
};
// The socket always; the session bus when a private one runs, else said once and left out.
inline std::vector<Road> roads() {
  std::vector<Road> out = {{"socket", false, {}}};
  std::string why;
  if (testkit::PrivateSessionBus* bus = sessionBus(&why)) {
    out.push_back({"session bus", true, bus->environment()});
  } else {
    std::cout << "skipped: no private session bus: " << why << "\n";
  }
  return out;
}

inline sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A connection to the socket at `path`, or -1.
inline int connectTo(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform::appkit::instancetest
