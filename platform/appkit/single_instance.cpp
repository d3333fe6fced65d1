#include "platform/appkit/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/foundation/files.h"

namespace platform::appkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the running instance waits for a launch's message once connected: each peer has
// its own, and peers are read side by side, so an idle one holds up no other.
constexpr auto kExchangeTime = std::chrono::seconds(5);
// Peers read at once, and launches waiting at once for the queue; past the first, the oldest
// peer is let go, past the second a launch is not answered (its process asks again).
constexpr size_t kMaxPeers = 64;
constexpr size_t kMaxHandOvers = 64;
// How often the running instance looks whether its home is still at the home's path.
constexpr auto kHomeCheckTime = std::chrono::seconds(1);
// How long the folder is left to settle after it told of a change before it is looked at.
constexpr auto kHomeSettleTime = std::chrono::milliseconds(200);
// How long the running instance waits for its queue to take a launch, at most.
constexpr auto kDeliveryTime = std::chrono::seconds(10);
// What the running instance leaves of a launch's deadline for its answer to travel back: a
// launch it cannot answer in time is not taken at all, so that one told "not taken" never
// shows up later.
constexpr auto kAnswerTime = std::chrono::milliseconds(500);
// How long the running instance waits for the bus to answer its own calls.
constexpr int kBusCallMillis = 15000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr const char kAcknowledgement[] = "ok\n";
// The bus's reply to RequestName when the name is now ours, or already was.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// The name goes to the instance that holds the home at its path now: a later owner takes it
// from one whose home was moved away, which allows that.
constexpr guint32 kNameFlags =
    1 /* allow replacement */ | 2 /* replace existing */ | 4 /* do not queue */;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string errnoText(int error) { return std::strerror(error); }

// The address of the socket at `path`. A path too long for an address is reached through a
// descriptor of its folder in /proc, which `folder` keeps open until the call is made.
bool socketAddress(const fs::path& path, sockaddr_un* address, socklen_t* length, Fd* folder) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address->sun_path) {
    folder->reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*folder) return false;
    text = "/proc/self/fd/" + std::to_string(folder->get()) + "/" + path.filename().string();
    if (text.size() >= sizeof address->sun_path) return false;
  }
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

// The address of the socket named `name` in the folder open as `folder`, wherever that folder
// is now; false without /proc.
bool socketAddressIn(int folder, const std::string& name, sockaddr_un* address, socklen_t* length) {
  const std::string text = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  struct stat st {};
  if (::stat(("/proc/self/fd/" + std::to_string(folder)).c_str(), &st) != 0) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (text.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

int millisUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

// Sends everything, waiting for room on a non-blocking socket until `deadline`.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline = Clock::time_point::max()) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int wait = deadline == Clock::time_point::max() ? -1 : millisUntil(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A launch's deadline travels as the monotonic clock's count, which both processes share.
int64_t deadlineCount(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
}

Clock::time_point deadlineFrom(int64_t count) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(count)));
}

// The deadline first, then the arguments as they are; each ends in a zero byte, which no
// argument can hold.
std::string encodeLaunch(Clock::time_point deadline, const std::vector<std::string>& arguments) {
  std::string out = std::to_string(deadlineCount(deadline));
  out += '\0';
  for (const auto& a : arguments) {
    out += a;
    out += '\0';
  }
  return out;
}

struct Launch {
  Clock::time_point deadline;
  std::vector<std::string> arguments;
};

std::optional<Launch> decodeLaunch(const std::string& message) {
  if (message.empty() || message.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\0', start);
    parts.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  int64_t count = 0;
  const std::string& first = parts.front();
  auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), count);
  if (error != std::errc() || end != first.data() + first.size() || parts.size() < 2) {
    return std::nullopt;
  }
  return Launch{deadlineFrom(count), std::vector<std::string>(parts.begin() + 1, parts.end())};
}

const char* kIntrospection =
    "<node><interface name='com.razivozev.app.Instance'>"
    "<method name='Launch'><arg type='aay' name='arguments' direction='in'/>"
    "<arg type='x' name='deadline' direction='in'/></method>"
    "</interface></node>";

GDBusConnection* connectToBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void closeBus(GDBusConnection* connection) {
  if (!connection) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

bool handOverByBus(const std::string& address, const std::string& name,
                   const std::vector<std::string>& arguments, Clock::time_point deadline) {
  GDBusConnection* connection = connectToBus(address);
  if (!connection) return false;
  std::vector<const gchar*> items;
  for (const auto& a : arguments) items.push_back(a.c_str());
  GVariant* fields[2] = {
      g_variant_new_bytestring_array(items.data(), static_cast<gssize>(items.size())),
      g_variant_new_int64(deadlineCount(deadline))};
  GError* error = nullptr;
  // The call may wait only for what is left of the launch's time.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), kInstanceObjectPath, kInstanceInterface, kInstanceMethod,
      g_variant_new_tuple(fields, 2), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      std::max(1, millisUntil(deadline)), nullptr, &error);
  const bool taken = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  closeBus(connection);
  return taken;
}

bool handOverBySocket(const fs::path& path, const std::vector<std::string>& arguments,
                      Clock::time_point deadline) {
  sockaddr_un address;
  socklen_t length = 0;
  Fd folder;
  if (!socketAddress(path, &address, &length, &folder)) return false;
  // Non-blocking: an instance that stopped taking connections must not hold the launch.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
  if (!sendAll(fd.get(), encodeLaunch(deadline, arguments), deadline)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  // The instance answers once its queue has taken the launch, within the launch's deadline.
  std::string reply;
  char buffer[16];
  while (Clock::now() < deadline && reply.size() < sizeof buffer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply == kAcknowledgement;
}

}  // namespace

std::string instanceBusName(const fs::path& home) {
  // A bus name's parts may not start with a digit: "h" leads the digest.
  return std::string(kInstanceInterface) + ".h" +
         crypto::hex(crypto::sha256(files::canonicalFolder(home).string())).substr(0, 32);
}

std::string sessionBusAddress(const std::map<std::string, std::string>& environment) {
  if (auto it = environment.find("DBUS_SESSION_BUS_ADDRESS");
      it != environment.end() && !it->second.empty()) {
    return it->second;
  }
  if (auto it = environment.find("XDG_RUNTIME_DIR");
      it != environment.end() && !it->second.empty() && it->second.front() == '/') {
    const fs::path bus = fs::path(it->second) / "bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + bus.string();
  }
  return {};
}

// ------------------------------------------------------------------------------ InstanceOwner

struct InstanceOwner::State {
  fs::path home;
  Fd homeLock;  // the home folder, locked: what decides which process is the home's instance
  FileId homeId;
  Fd lock;

  QueuePtr queue;
  Deliver deliver;
  HomeLost homeLost;
  std::atomic<bool> closing{false};
  std::atomic<bool> lost{false};
  std::mutex mutex;
  std::condition_variable changed;

  // The socket: the one this instance bound, known by its file, in the locked folder.
  Fd listener;
  Fd wake[2];
  std::thread socketThread;
  std::optional<FileId> socketId;

  // The session bus: its own main context on its own thread, where method calls arrive.
  std::thread busThread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool busReady = false;
  std::atomic<bool> onBus{false};

  fs::path socketPath() const { return home / kInstanceSocketName; }

  // Whether the folder at the home's path is still the one this instance locked. Only a path
  // that leads nowhere or to another folder says no: a folder that cannot be looked at for a
  // while (its parent's permissions changed) is not taken for gone.
  bool homeAtItsPath() const {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return idOf(st) == homeId;
  }

  // Once the home at the path is another's (or none), this instance takes no more launches
  // and leaves the bus name to whoever holds the home now; told once.
  bool checkHome() {
    if (lost) return false;
    if (homeAtItsPath()) return true;
    if (lost.exchange(true)) return false;
    // Run in the bus's own loop (at once when this is its thread): ending the loop closes the
    // connection, which gives the name up.
    if (context) {
      g_main_context_invoke(
          context,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    if (homeLost) homeLost();
    return false;
  }

  // Runs the launch on the queue and waits until it has run; false when the queue did not
  // start it in time (the launch's deadline, less the time the answer needs, or the delivery
  // time) or the owner is ending, so that the launching process asks again. A launch not
  // started by then is never delivered: the launching process is told it was not taken.
  bool handOver(const std::vector<std::string>& arguments, Clock::time_point launchDeadline) {
    if (closing || !queue) return false;
    // A launch on the path is for the instance that holds the home there now.
    if (!checkHome()) return false;
    // The peer's deadline is compared before anything is taken from it: the smallest one
    // would wrap round to the far future.
    const auto now = Clock::now();
    if (launchDeadline <= now + kAnswerTime) return false;
    const auto by = std::min(launchDeadline - kAnswerTime, now + kDeliveryTime);
    struct Handoff {
      enum class State { Waiting, Running, Done, Dropped };
      std::mutex mutex;
      std::condition_variable changed;
      State state = State::Waiting;
      bool taken = false;
    };
    using State = Handoff::State;
    auto handoff = std::make_shared<Handoff>();
    queue->async([handoff, deliver = deliver, arguments, by] {
      {
        std::lock_guard lock(handoff->mutex);
        if (handoff->state != State::Waiting || Clock::now() >= by) {
          handoff->state = State::Dropped;
          return;
        }
        handoff->state = State::Running;
      }
      const bool taken = deliver(arguments);
      std::lock_guard lock(handoff->mutex);
      handoff->state = State::Done;
      handoff->taken = taken;
      handoff->changed.notify_all();
    });
    std::unique_lock lock(handoff->mutex);
    // Checked in short slices: an ending owner drops the wait without waking it. A delivery
    // under way is waited for: it is about to say whether it took the launch.
    for (;;) {
      if (handoff->state == State::Done) return handoff->taken;
      if (handoff->state == State::Dropped) return false;
      if (handoff->state == State::Waiting && (closing || Clock::now() >= by)) {
        handoff->state = State::Dropped;
        return false;
      }
      handoff->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  // Whether the file at the socket's name in the locked folder is the socket this instance
  // bound.
  bool socketInPlace() const {
    struct stat st {};
    return socketId &&
           ::fstatat(homeLock.get(), kInstanceSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           idOf(st) == *socketId;
  }

  bool lockFileInPlace() const {
    struct stat st {};
    return ::fstatat(homeLock.get(), kInstanceLockName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Makes the socket in the locked folder, wherever that is by now. What is at its name
  // already is stale: the lock is ours, so an instance that ended without cleaning up, or a
  // file put there since, left it (a folder there is left alone, and the instance deaf).
  void makeSocket() {
    listener.reset();
    socketId.reset();
    const int home = homeLock.get();
    ::unlinkat(home, kInstanceSocketName, 0);
    sockaddr_un address;
    socklen_t length = 0;
    Fd folder;
    Fd made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const bool addressed = socketAddressIn(home, kInstanceSocketName, &address, &length) ||
                           socketAddress(socketPath(), &address, &length, &folder);
    struct stat st {};
    if (!made || !addressed ||
        ::bind(made.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::fstatat(home, kInstanceSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      return;
    }
    socketId = idOf(st);
    ::fchmodat(home, kInstanceSocketName, 0600, 0);
    if (::listen(made.get(), 16) == 0) listener = std::move(made);
  }

  // A peer being read: what it sent so far and until when it may send the rest.
  struct Peer {
    Fd fd;
    std::string message;
    Clock::time_point deadline;
  };
  // A launch read whole, waiting for the queue on a thread of its own.
  struct HandOver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void startHandOver(std::list<HandOver>& running, Peer peer) {
    auto launch = decodeLaunch(peer.message);
    if (!launch || running.size() >= kMaxHandOvers) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto fd = std::make_shared<Fd>(std::move(peer.fd));
    running.push_back({std::thread([this, done, fd, launch = std::move(*launch)] {
                         if (handOver(launch.arguments, launch.deadline)) {
                           sendAll(fd->get(), kAcknowledgement, launch.deadline);
                         }
                         *done = true;
                       }),
                       done});
  }

  // Reads what `peer` has sent; false once it is done with (whole, too much, or failed).
  static bool readPeer(Peer& peer, bool* whole) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) {
        *whole = true;
        return false;
      }
      if (peer.message.size() + static_cast<size_t>(n) > kMaxLaunchMessage) return false;
      peer.message.append(buffer, static_cast<size_t>(n));
    }
  }

  void acceptPeer(std::vector<Peer>& peers) {
    Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    // The home is private already; a peer of another user is still not one of our launches.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::getuid()) {
      return;
    }
    // Crowded: the peer that has had longest goes, so that a fresh launch is always read.
    if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
    peers.push_back({std::move(fd), {}, Clock::now() + kExchangeTime});
  }

  // Reads every connected peer side by side, each within its own time, and hands each launch
  // read whole to the queue on a thread of its own; looks at the home now and then.
  void serveSocket() {
    std::vector<Peer> peers;
    std::list<HandOver> running;
    auto nextCheck = Clock::now() + kHomeCheckTime;
    // The folder tells at once when it is moved or removed, or a file in it comes or goes; the
    // look now and then finds what it does not tell (a link to the home pointed elsewhere).
    Fd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes && ::inotify_add_watch(changes.get(),
                                       ("/proc/self/fd/" + std::to_string(homeLock.get())).c_str(),
                                       IN_MOVE_SELF | IN_DELETE_SELF | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_CREATE | IN_ONLYDIR) < 0) {
      changes.reset();
    }
    for (;;) {
      running.remove_if([](HandOver& h) {
        if (!*h.done) return false;
        h.thread.join();
        return true;
      });
      std::vector<pollfd> p;
      p.push_back({wake[0].get(), POLLIN, 0});
      const bool listening = listener && !lost;
      p.push_back({listening ? listener.get() : -1, POLLIN, 0});
      p.push_back({lost ? -1 : changes.get(), POLLIN, 0});
      for (const Peer& peer : peers) p.push_back({peer.fd.get(), POLLIN, 0});
      Clock::time_point until = nextCheck;
      for (const Peer& peer : peers) until = std::min(until, peer.deadline);
      // Hand-overs under way are looked at again soon, to be reaped.
      if (!running.empty()) until = std::min(until, Clock::now() + std::chrono::milliseconds(50));
      const int ready = ::poll(p.data(), p.size(), std::max(1, millisUntil(until)));
      if (ready < 0 && errno != EINTR) break;
      if (p[0].revents) break;
      const auto now = Clock::now();
      std::vector<Peer> kept;
      for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        bool whole = false;
        if (ready > 0 && p[i + 3].revents && !readPeer(peer, &whole)) {
          if (whole) startHandOver(running, std::move(peer));
          continue;
        }
        if (now >= peer.deadline) continue;
        kept.push_back(std::move(peer));
      }
      peers = std::move(kept);
      if (ready > 0 && (p[1].revents & POLLIN)) acceptPeer(peers);
      if (ready > 0 && p[2].revents) {
        char events[4096];
        while (::read(changes.get(), events, sizeof events) > 0) {
        }
        // Looked at once the change has settled: a folder being removed loses its files one
        // by one before it goes.
        nextCheck = std::min(nextCheck, now + kHomeSettleTime);
      }
      if (now >= nextCheck) {
        // A socket removed or replaced under a running instance is made again: a launch on
        // the home always finds the instance that holds it. Not in a folder whose lock file
        // went too: that one is being emptied, and a socket made there would stop its removal.
        if (checkHome() && !socketInPlace() && lockFileInPlace()) makeSocket();
        nextCheck = now + kHomeCheckTime;
      }
    }
    // Each hand-over sees the owner closing and gives up within a moment.
    for (HandOver& h : running) h.thread.join();
  }

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, kInstanceMethod) != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
      return;
    }
    // The bus has checked the arguments against the interface: one list of byte strings and
    // the launch's deadline.
    GVariant* list = g_variant_get_child_value(parameters, 0);
    gsize count = 0;
    const gchar** items = g_variant_get_bytestring_array(list, &count);
    std::vector<std::string> arguments(items, items + count);
    g_free(items);
    g_variant_unref(list);
    GVariant* deadline = g_variant_get_child_value(parameters, 1);
    const Clock::time_point launchDeadline = deadlineFrom(g_variant_get_int64(deadline));
    g_variant_unref(deadline);
    if (self->handOver(arguments, launchDeadline)) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "com.razivozev.app.Instance.Error.Ending", "The instance is ending");
    }
  }

  void serveBus(const std::string& address, const std::string& name) {
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = connectToBus(address);
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    if (connection) {
      node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::onMethodCall, nullptr, nullptr, {}};
      if (node) {
        registration = g_dbus_connection_register_object(
            connection, kInstanceObjectPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      }
      if (registration) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), kNameFlags), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kBusCallMillis, nullptr, &error);
        if (reply) {
          guint32 result = 0;
          g_variant_get(reply, "(u)", &result);
          onBus = result == kPrimaryOwner || result == kAlreadyOwner;
          g_variant_unref(reply);
        }
        if (error) g_error_free(error);
      }
    }
    {
      std::lock_guard lock(mutex);
      busReady = true;
    }
    changed.notify_all();
    if (onBus) g_main_loop_run(loop);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    // Closing the connection gives the name up.
    closeBus(connection);
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
  }
};

InstanceOwner::InstanceOwner(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstanceOwner::~InstanceOwner() {
  State& s = *state_;
  s.closing = true;
  if (s.wake[1]) {
    [[maybe_unused]] ssize_t n = ::write(s.wake[1].get(), "x", 1);
  }
  if (s.socketThread.joinable()) s.socketThread.join();
  if (s.busThread.joinable()) {
    g_main_context_invoke(
        s.context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop);
    s.busThread.join();
  }
  if (s.loop) g_main_loop_unref(s.loop);
  if (s.context) g_main_context_unref(s.context);
  // Only the socket this instance bound, in the folder it locked wherever that is now: one a
  // later instance made at the home's path is never touched.
  if (s.socketInPlace()) ::unlinkat(s.homeLock.get(), kInstanceSocketName, 0);
  // The locks go last, so that no later launch finds them free while this one still answers.
  s.lock.reset();
  s.homeLock.reset();
}

bool InstanceOwner::onSessionBus() const { return state_->onBus; }

void InstanceOwner::listen(QueuePtr queue, Deliver deliver,
                           const std::map<std::string, std::string>& environment,
                           HomeLost homeLost) {
  State& s = *state_;
  if (s.queue) return;
  s.queue = std::move(queue);
  s.deliver = std::move(deliver);
  s.homeLost = std::move(homeLost);
  const std::string bus = sessionBusAddress(environment);
  if (!bus.empty()) {
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) == 0) {
    s.wake[0].reset(pipeFds[0]);
    s.wake[1].reset(pipeFds[1]);
    s.makeSocket();
    // Served even without a socket: the same thread looks after the home and the socket.
    s.socketThread = std::thread([&s] { s.serveSocket(); });
  }

  if (bus.empty()) return;
  s.busThread = std::thread([&s, bus, name = instanceBusName(s.home)] { s.serveBus(bus, name); });
  // Launches are answered on the bus from the moment listen returns, or never.
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.busReady; });
}

// ------------------------------------------------------------------------------ claimInstance

InstanceClaim claimInstance(const fs::path& home, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment,
                            double timeoutSeconds) {
  InstanceClaim claim;
  std::error_code ec;
  const fs::path root = fs::absolute(home, ec);
  if (auto made = files::createDirectories(root); !made.ok()) {
    claim.outcome = InstanceClaim::Outcome::Unguarded;
    claim.problem = made.error().localizedDescription();
    return claim;
  }
  // A home made here is private (0700); a folder the user named keeps the mode it has.
  const fs::path lockPath = root / kInstanceLockName;
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    claim.outcome = InstanceClaim::Outcome::Unguarded;
    claim.problem = "cannot open " + lockPath.string() + ": " + errnoText(errno);
    return claim;
  }
  // The lock is held on the home folder itself, which no removal of a file in it takes away;
  // the lock file is held too, for launches that know only that.
  Fd homeLock(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeLock) {
    claim.outcome = InstanceClaim::Outcome::Unguarded;
    claim.problem = "cannot open " + root.string() + ": " + errnoText(errno);
    return claim;
  }
  // Both or neither: 0 once both are held, else the error and what could not be locked.
  auto lockBoth = [&](const fs::path** what) {
    *what = &root;
    if (::flock(homeLock.get(), LOCK_EX | LOCK_NB) != 0) return errno;
    *what = &lockPath;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return 0;
    const int error = errno;
    ::flock(homeLock.get(), LOCK_UN);
    return error;
  };
  const std::string bus = sessionBusAddress(environment);
  const std::string name = instanceBusName(root);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
  for (;;) {
    const fs::path* locking = nullptr;
    const int error = lockBoth(&locking);
    if (error == 0) {
      auto state = std::make_unique<InstanceOwner::State>();
      state->home = root;
      struct stat st {};
      if (::fstat(homeLock.get(), &st) == 0) state->homeId = idOf(st);
      state->homeLock = std::move(homeLock);
      state->lock = std::move(lock);
      claim.outcome = InstanceClaim::Outcome::Owner;
      claim.owner = std::make_unique<InstanceOwner>(std::move(state));
      return claim;
    }
    if (error != EWOULDBLOCK && error != EINTR) {
      claim.outcome = InstanceClaim::Outcome::Unguarded;
      claim.problem = "cannot lock " + locking->string() + ": " + errnoText(error);
      return claim;
    }
    // Said at once: no instance takes more, however long the launch waited.
    if (const size_t size = encodeLaunch(deadline, arguments).size(); size > kMaxLaunchMessage) {
      claim.outcome = InstanceClaim::Outcome::TooLarge;
      claim.problem = "the launch's arguments (" + std::to_string(size) +
                      " bytes with its deadline) are more than the instance running on " +
                      root.string() + " takes (" + std::to_string(kMaxLaunchMessage) +
                      " bytes at most)";
      return claim;
    }
    // One deadline covers every attempt and every wait within one.
    if (!bus.empty() && handOverByBus(bus, name, arguments, deadline)) {
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      claim.route = "session bus";
      return claim;
    }
    if (Clock::now() < deadline &&
        handOverBySocket(root / kInstanceSocketName, arguments, deadline)) {
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      claim.route = "socket";
      return claim;
    }
    if (Clock::now() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::Unanswered;
      claim.problem = "the instance running on " + root.string() + " did not take the launch";
      return claim;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace platform::appkit
