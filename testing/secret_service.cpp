/*
 * Runs dbus-daemon and gnome-keyring-daemon as child processes and reports each as started only
 * after a probe has succeeded against it. The bus comes up first, because its address goes into
 * both the keyring's environment and this process's own; the keyring then gets a home inside the
 * bus's temporary folder. Both daemons see a short environment built here instead of the caller's.
 * A pid of -1 stands for no process: a failed spawn, an exit noticed while waiting and an ended
 * daemon all leave it, so a child is reaped only once.
 */
#include "testing/secret_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/keychain/keychain.h"
#include "testing/wait.h"

extern char** environ;

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Searches the calling process's PATH, or a short default when it is unset. With "/a:/b" (5
// characters) the first entry ends at 2 and the second starts at 3; no colon follows, so it ends
// at 5, and start becomes 6, which ends the loop.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Returns the child's pid, or -1 when nothing was started. The pointer arrays borrow the strings
// of argv and env, which must live until posix_spawnp returns.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdinFd) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 0 is not close-on-exec, so the child keeps it even where stdinFd itself
  // closes at exec. With -1 the child shares the caller's standard input.
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The guard matters: kill with 0 or -1 would signal a whole group of processes. The wait blocks
// until the daemon is gone, so a successor can't overlap it, and the reset makes a second call do
// nothing.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool canConnect(const fs::path& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Waits for the daemon `pid` to be ready; a daemon that exited never will be. It starts in well
// under a second, but a busy machine must not make the test skip for want of it.
template <class Ready>
bool waitUntil(pid_t& pid, Ready ready) {
  // There are two ways to fail. A daemon that exited is reaped here and pid becomes -1; at the
  // deadline it is still running and pid is kept, so that a later end() can stop it.
  const auto deadline = hangDeadline();
  while (!ready()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------- PrivateSessionBus

PrivateSessionBus::~PrivateSessionBus() { end(bus_); }

bool PrivateSessionBus::start(std::string* why) {
  if (!onPath("dbus-daemon")) {
    *why = "dbus-daemon is not installed";
    return false;
  }
  const fs::path socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  // No service folders: nothing may be started on demand behind the test's back, such as a
  // keyring daemon with the user's own keyrings.
  const fs::path config = dir_.path() / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the daemon is spawned to read it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>"
                        << address_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                           // A desktop session bus's own limits: loading many secrets at once
                           // waits on one reply per item.
                           "<limit name=\"max_replies_per_connection\">50000</limit>"
                           "<limit name=\"max_match_rules_per_connection\">50000</limit>"
                           "</busconfig>\n";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()};
  // With --nofork the daemon stays the direct child, so bus_ is the pid that waitUntil() and end()
  // have to deal with.
  bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, env,
               -1);
  if (bus_ <= 0 || !waitUntil(bus_, [&] { return canConnect(socket); })) {
    *why = "the private session bus did not start";
    return false;
  }
  return true;
}

std::map<std::string, std::string> PrivateSessionBus::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

// ---------------------------------------------------------------------- PrivateSecretService

PrivateSecretService::PrivateSecretService() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // Tells a variable that was unset from one set to an empty text: the destructor clears the
    // first and restores the second.
    hadAddress_ = true;
    previousAddress_ = a;
  }
}

PrivateSecretService::~PrivateSecretService() {
  // The keyring ends while its bus still runs, since bus_ is destroyed only after this body.
  end(keyring_);
  if (hadAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

bool PrivateSecretService::start(std::string* why) {
  if (!onPath("gnome-keyring-daemon")) {
    *why = "gnome-keyring-daemon is not installed";
    return false;
  }
  if (!bus_.start(why)) return false;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  return startKeyring(why);
}

// Overwrites keyring_, so a running daemon must be ended with stopKeyring() first;
// startLockedKeyring() does that itself.
bool PrivateSecretService::startKeyring(std::string* why) { return spawnKeyring(true, why); }

bool PrivateSecretService::startLockedKeyring(std::string* why) {
  stopKeyring();
  return spawnKeyring(false, why);
}

bool PrivateSecretService::spawnKeyring(bool unlock, std::string* why) {
  const fs::path home = bus_.folder();
  // Existing folders are left as they are, so a restarted daemon finds the data of the one before
  // it.
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
  };
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (!unlock) {
    keyring_ = spawn(argv, env, -1);
    // Up once the service answers; its keyring stays locked.
    if (keyring_ <= 0 ||
        !waitUntil(keyring_, [&] { return platform::secretServiceReachable(environment()); })) {
      *why = "gnome-keyring-daemon did not come up on the private bus";
      return false;
    }
    return true;
  }
  // The password on standard input creates the login keyring and unlocks it.
  argv.push_back("--unlock");
  int password[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held one, closing ours
  // would not give it the end of input.
  if (::pipe2(password, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  keyring_ = spawn(argv, env, password[0]);
  ::close(password[0]);
  [[maybe_unused]] ssize_t n = ::write(password[1], "test", 4);
  ::close(password[1]);
  // Up once an item can be stored in its default collection, the login keyring.
  if (keyring_ <= 0 || !waitUntil(keyring_, [&] {
        auto keychain =
            platform::makeSecretServiceKeychain(environment(), "com.razivozev.tests.probe");
        if (!keychain) return false;
        const platform::Value probe{{platform::kSecClass, platform::kSecClassGenericPassword},
                                    {platform::kSecAttrService, "com.razivozev.tests.probe"}};
        platform::Value withData = probe;
        withData.set(platform::kSecValueData, "probe");
        // A duplicate counts as stored: an earlier round may have added the item and then failed
        // to remove it. The round succeeds only once the removal does too, so no probe item is
        // left behind.
        const auto added = keychain->add(withData);
        if (added != platform::errSecSuccess && added != platform::errSecDuplicateItem) {
          return false;
        }
        return keychain->remove(probe) == platform::errSecSuccess;
      })) {
    *why = "gnome-keyring-daemon did not come up on the private bus";
    return false;
  }
  return true;
}

void PrivateSecretService::stopKeyring() { end(keyring_); }

std::map<std::string, std::string> PrivateSecretService::environment() const {
  return bus_.environment();
}

}  // namespace testkit
