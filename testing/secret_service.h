// A secret service of the test's own: a private session bus (dbus-daemon) with
// gnome-keyring-daemon on it, its keyring unlocked, in a temporary folder. The calling
// process's DBUS_SESSION_BUS_ADDRESS points at it from start until the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace testkit {

class PrivateSecretService {
 public:
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Starts the bus and the keyring; false, with the reason, when either program is missing
  // or does not come up.
  bool start(std::string* why);
  // Ends and restarts the keyring daemon alone (its keyring stays on disk).
  void stopKeyring();
  bool startKeyring(std::string* why);
  // The variables a keychain looks at to reach this service.
  std::map<std::string, std::string> environment() const;

 private:
  TempDir dir_{"secret-service"};
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  std::string previousAddress_;
  bool hadAddress_ = false;
};

}  // namespace testkit
