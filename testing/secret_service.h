// A session bus of the test's own (dbus-daemon on a socket in a temporary folder, with no
// services it could start on demand), and a secret service on one: gnome-keyring-daemon with
// its login keyring, unlocked or locked.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace testkit {

class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Starts the bus; false, with the reason, when dbus-daemon is missing or does not come up.
  bool start(std::string* why);
  // "unix:path=..." of the bus.
  const std::string& address() const { return address_; }
  // The variables a program looks at to reach this bus.
  std::map<std::string, std::string> environment() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_{"session-bus"};
  std::string address_;
  pid_t bus_ = -1;
};

// The calling process's DBUS_SESSION_BUS_ADDRESS points at the private bus from start until
// the object goes, so that programs it starts reach this secret service too.
class PrivateSecretService {
 public:
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Starts the bus and the keyring, unlocked; false, with the reason, when either program is
  // missing or does not come up.
  bool start(std::string* why);
  // Ends and restarts the keyring daemon alone (its keyring stays on disk).
  void stopKeyring();
  bool startKeyring(std::string* why);
  // Restarts the keyring daemon without unlocking its login keyring: the service answers, and
  // nothing can be stored in it without the user.
  bool startLockedKeyring(std::string* why);
  // The variables a keychain looks at to reach this service.
  std::map<std::string, std::string> environment() const;

 private:
  bool spawnKeyring(bool unlock, std::string* why);

  PrivateSessionBus bus_;
  pid_t keyring_ = -1;
  std::string previousAddress_;
  bool hadAddress_ = false;
};

}  // namespace testkit
