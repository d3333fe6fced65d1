#include "platform/net/netlink_watcher.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::net {

// Shared by the owner and the thread; the descriptors close with the last holder, which is
// the owner after its join, or the thread itself once its owner let it go.
struct NetlinkWatcher::State {
  int fd = -1;
  int wake = -1;
  Handler handler;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};

  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

std::unique_ptr<NetlinkWatcher> NetlinkWatcher::open(int protocol, int type, uint32_t groups,
                                                     Handler handler) {
  int fd = ::socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto watcher = std::make_unique<NetlinkWatcher>(fd, std::move(handler));
  if (!watcher->watching()) return nullptr;
  return watcher;
}

NetlinkWatcher::NetlinkWatcher(int fd, Handler handler) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->handler = std::move(handler);
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->fd < 0 || state_->wake < 0 || !state_->handler) return;
  state_->running = true;
  try {
    thread_ = std::thread(run, state_);
  } catch (...) {
    state_->running = false;
  }
}

NetlinkWatcher::~NetlinkWatcher() {
  state_->stopping = true;
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The thread sees `stopping` once the handler returns, and closes what it holds.
    thread_.detach();
    return;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake, &one, sizeof(one));
  thread_.join();
}

bool NetlinkWatcher::watching() const { return state_->running.load(); }

void NetlinkWatcher::run(std::shared_ptr<State> state) {
  char buffer[16384];
  while (!state->stopping) {
    pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A lost socket cannot be read again; the owner still closes it.
      if (!(fds[0].revents & POLLIN)) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    // One look covers everything already queued.
    std::vector<std::string> messages;
    ssize_t n;
    while ((n = ::recv(state->fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    if (n == 0 && messages.empty()) break;  // the other end hung up
    // An empty batch tells of events the kernel dropped when its buffer was full.
    const bool lost = n < 0 && errno == ENOBUFS;
    if ((messages.empty() && !lost) || state->stopping) continue;
    state->handler(messages);
  }
  state->running = false;
}

}  // namespace platform::net
