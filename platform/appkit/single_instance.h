// One running application per home: the first launch on a home holds the home's instance lock
// (on the home folder itself, so that removing a file cannot free it, and on the lock file);
// a later launch on the same home hands its launch arguments to the one running, through the
// session bus when there is one, else through a socket in the home, and then ends. Launches on
// different homes never meet.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::appkit {

// The files of a home's instance, in the home root.
inline constexpr const char* kInstanceLockName = "instance.lock";
inline constexpr const char* kInstanceSocketName = "instance.socket";
// The most a launch's message (its deadline and arguments) may hold on any route: a launch's
// arguments are a few words and a link, and a larger one is refused by the launching side.
inline constexpr size_t kMaxLaunchMessage = 64 * 1024;
// Where the running instance of a home answers on the session bus.
inline constexpr const char* kInstanceObjectPath = "/com/razivozev/app/Instance";
inline constexpr const char* kInstanceInterface = "com.razivozev.app.Instance";
inline constexpr const char* kInstanceMethod = "Launch";

// The bus name of the instance running on `home`: the interface name and a digest of the home's
// absolute path, so that homes never share one.
std::string instanceBusName(const std::filesystem::path& home);

// The session bus of `environment`: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
// that socket exists; empty without one.
std::string sessionBusAddress(const std::map<std::string, std::string>& environment);

// The running instance of a home: holds the lock and, once listening, takes the launch
// arguments of later launches. Ending it stops listening, removes the socket it bound (found
// through the locked folder, wherever that is now; never one a later instance made at the
// path) and lets go of the lock.
class InstanceOwner {
 public:
  // Answers whether the launch was taken; one not taken is offered again by its process.
  using Deliver = std::function<bool(const std::vector<std::string>& arguments)>;
  // Told once, on a thread of the owner's, that the folder at the home's path is no longer the
  // one this instance locked (moved, removed or replaced): the instance no longer takes
  // launches and has given up its bus name, and what it writes by the home's path would land
  // in a home it does not hold.
  using HomeLost = std::function<void()>;
  struct State;

  explicit InstanceOwner(std::unique_ptr<State> state);
  ~InstanceOwner();
  InstanceOwner(const InstanceOwner&) = delete;
  InstanceOwner& operator=(const InstanceOwner&) = delete;

  // Starts taking launches: each later launch's arguments (its argv, program first) run
  // `deliver` on `queue`, and the launch is told it was taken only once that has taken it, so
  // that nothing is acknowledged that an ending queue drops. `environment` tells where the session
  // bus is; the socket is always served. Call once.
  void listen(QueuePtr queue, Deliver deliver,
              const std::map<std::string, std::string>& environment, HomeLost homeLost = {});
  // True once the bus name is held (listen found a session bus).
  bool onSessionBus() const;

 private:
  std::unique_ptr<State> state_;
};

struct InstanceClaim {
  enum class Outcome {
    Owner,       // this process is the home's instance: `owner` is set
    HandedOver,  // the running instance took the arguments; this launch should end
    Unanswered,  // another process holds the lock but took nothing in the time allowed
    Unguarded,   // no lock file could be made in the home: `problem` says why
    TooLarge,    // another process holds the lock and the arguments are more than a launch
                 // carries: `problem` says so; nothing was offered
  };
  Outcome outcome = Outcome::Unanswered;
  std::unique_ptr<InstanceOwner> owner;
  std::string route;  // for HandedOver: "session bus" or "socket"
  std::string problem;
};

// Takes the instance lock of `home` (a home made here is private, 0700; an existing folder
// keeps its mode), or hands `arguments` to the instance holding it. An instance that holds the
// lock but does not answer yet (it is starting, ending or stalled) is asked again until
// `timeoutSeconds` pass; one that ended meanwhile leaves the lock to this launch. That one
// deadline bounds the whole hand-over, every wait within it included, and travels with the
// launch: an instance that cannot take it in time never delivers it, so a launch answered
// Unanswered is never delivered later. Arguments larger than a launch carries are not offered
// at all: TooLarge at once.
InstanceClaim claimInstance(const std::filesystem::path& home,
                            const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment,
                            double timeoutSeconds = 9);

}  // namespace platform::appkit
