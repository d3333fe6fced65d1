#include "platform/appkit/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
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
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/foundation/files.h"

namespace platform::appkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A launch's arguments are a few words and a link; anything larger is not one.
constexpr size_t kMaxLaunchMessage = 64 * 1024;
// How long the running instance waits for a launch's message once connected.
constexpr auto kExchangeTime = std::chrono::seconds(5);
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
constexpr guint32 kDoNotQueue = 4;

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

// Everything the peer sends until it closes its side, within `limit` bytes and the exchange
// time; nothing when it sends more, stalls or fails.
std::optional<std::string> receiveAll(int fd, size_t limit) {
  const auto deadline = Clock::now() + kExchangeTime;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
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
  Fd lock;

  QueuePtr queue;
  Deliver deliver;
  std::atomic<bool> closing{false};
  std::mutex mutex;
  std::condition_variable changed;

  // The socket.
  Fd listener;
  Fd wake[2];
  std::thread socketThread;
  bool socketBound = false;

  // The session bus: its own main context on its own thread, where method calls arrive.
  std::thread busThread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  bool busReady = false;
  std::atomic<bool> onBus{false};

  fs::path socketPath() const { return home / kInstanceSocketName; }

  // Runs the launch on the queue and waits until it has run; false when the queue did not
  // start it in time (the launch's deadline, less the time the answer needs, or the delivery
  // time) or the owner is ending, so that the launching process asks again. A launch not
  // started by then is never delivered: the launching process is told it was not taken.
  bool handOver(const std::vector<std::string>& arguments, Clock::time_point launchDeadline) {
    if (closing || !queue) return false;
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

  void serveSocket() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake[0].get(), POLLIN, 0}};
      int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      // The home is private already; a peer of another user is still not one of our launches.
      ucred credentials{};
      socklen_t size = sizeof credentials;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
          credentials.uid != ::getuid()) {
        continue;
      }
      auto message = receiveAll(peer.get(), kMaxLaunchMessage);
      auto launch = message ? decodeLaunch(*message) : std::nullopt;
      if (!launch) continue;
      if (handOver(launch->arguments, launch->deadline)) sendAll(peer.get(), kAcknowledgement);
    }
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
            "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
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
  // Only the lock holder may remove the socket: a later owner's is never touched.
  if (s.socketBound) ::unlink(s.socketPath().c_str());
  // The locks go last, so that no later launch finds them free while this one still answers.
  s.lock.reset();
  s.homeLock.reset();
}

bool InstanceOwner::onSessionBus() const { return state_->onBus; }

void InstanceOwner::listen(QueuePtr queue, Deliver deliver,
                           const std::map<std::string, std::string>& environment) {
  State& s = *state_;
  if (s.queue) return;
  s.queue = std::move(queue);
  s.deliver = std::move(deliver);

  // A socket left by an instance that ended without cleaning up is stale: the lock is ours.
  const fs::path path = s.socketPath();
  ::unlink(path.c_str());
  sockaddr_un address;
  socklen_t length = 0;
  Fd folder;
  int pipeFds[2];
  if (socketAddress(path, &address, &length, &folder) && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
    s.wake[0].reset(pipeFds[0]);
    s.wake[1].reset(pipeFds[1]);
    s.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.listener &&
        ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) {
      s.socketBound = true;
      ::chmod(path.c_str(), 0600);
      if (::listen(s.listener.get(), 16) == 0) {
        s.socketThread = std::thread([&s] { s.serveSocket(); });
      }
    }
  }

  const std::string bus = sessionBusAddress(environment);
  if (bus.empty()) return;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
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
