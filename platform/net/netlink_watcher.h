// One netlink socket read on a thread of its own: the reader behind path monitoring,
// reachability and display hotplug events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::net {

class NetlinkWatcher {
 public:
  // Runs on the watcher's thread with every datagram queued when the socket became readable;
  // an empty list when the kernel dropped events because its buffer was full.
  using Handler = std::function<void(const std::vector<std::string>& messages)>;

  // A socket of `protocol` and `type` (SOCK_RAW, SOCK_DGRAM) bound to the multicast `groups`;
  // null when the machine does not let us open or bind it.
  static std::unique_ptr<NetlinkWatcher> open(int protocol, int type, uint32_t groups,
                                              Handler handler);

  // Watches a descriptor already open; the watcher owns it from here on.
  NetlinkWatcher(int fd, Handler handler);
  // Stops the thread, joins it, and only then closes the descriptors: the thread never
  // closes one this object may still write to. Called on the watcher's own thread (its
  // handler dropped the last owner), the thread ends after the handler returns instead.
  ~NetlinkWatcher();
  NetlinkWatcher(const NetlinkWatcher&) = delete;
  NetlinkWatcher& operator=(const NetlinkWatcher&) = delete;

  // False once the thread has ended: never started, or the socket failed or hung up.
  bool watching() const;

 private:
  struct State;
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::net
