/*
 * Drives NetlinkWatcher mostly over a Unix socket pair: the watcher takes one end, and the test
 * sends on the other or closes it. SOCK_SEQPACKET keeps message boundaries and reports a hang-up,
 * so both batches and the end of the thread can be provoked. Handlers run on the watcher's thread,
 * so what they saw crosses back through a mutex or an atomic, and waits end at the test kit's
 * deadline. Descriptor ownership is checked by counting open descriptors before and after.
 */
#include "platform/net/netlink_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/wait.h"

namespace platform::net {
namespace {

// The iterator holds a descriptor on the directory while it counts, so each result includes that
// one; differences between two calls stay exact.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = testkit::hangDeadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The handler captures `this`, so a Batches must outlive the watcher it is given to; the tests
// declare it first for that reason.
struct Batches {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> seen;

  NetlinkWatcher::Handler handler() {
    return [this](const std::vector<std::string>& messages) {
      std::lock_guard lock(mutex);
      seen.push_back(messages);
      arrived.notify_all();
    };
  }
  // Returns a copy of what has arrived by the deadline, which may be fewer than `count`; a count
  // of 0 returns at once.
  std::vector<std::vector<std::string>> waitFor(size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_until(lock, testkit::hangDeadline(), [&] { return seen.size() >= count; });
    return seen;
  }
};

TEST(NetlinkWatcher, HandsOverEverythingQueuedInOneBatch) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // Both messages are queued before the watcher exists, so its first poll finds them together and
  // the receive loop drains them into one batch.
  for (const char* m : {"first", "second"}) ASSERT_GT(::send(pair[1], m, strlen(m), 0), 0);
  Batches batches;
  {
    NetlinkWatcher watcher(pair[0], batches.handler());
    EXPECT_TRUE(watcher.watching());
    auto seen = batches.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"first", "second"}));
  }
  ::close(pair[1]);
}

TEST(NetlinkWatcher, TheOwnerClosesTheDescriptorsAfterTheThreadEnded) {
  const size_t before = openDescriptors();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  Batches batches;
  auto watcher = std::make_unique<NetlinkWatcher>(pair[0], batches.handler());
  ASSERT_TRUE(watcher->watching());
  // The other end going away ends the thread on its own.
  ::close(pair[1]);
  ASSERT_TRUE(eventually([&] { return !watcher->watching(); }));
  // Both the socket and the wake descriptor stay open: the owner may still signal the wake.
  EXPECT_TRUE(isOpen(pair[0]));
  // The pair added two and closing pair[1] took one away; the watcher's eventfd makes it two
  // again.
  EXPECT_EQ(openDescriptors(), before + 2);
  watcher.reset();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(batches.waitFor(0).empty());
}

TEST(NetlinkWatcher, AHandlerMayDropItsOwnWatcher) {
  const size_t before = openDescriptors();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::mutex mutex;
  std::unique_ptr<NetlinkWatcher> watcher;
  std::atomic<int> calls{0};
  {
    std::lock_guard lock(mutex);
    watcher = std::make_unique<NetlinkWatcher>(pair[0], [&](const std::vector<std::string>&) {
      ++calls;
      // Declared before the lock, so it is destroyed after the lock is released: the watcher's
      // destructor runs here on its own thread, detaches it, and does so with the mutex free.
      std::unique_ptr<NetlinkWatcher> last;
      std::lock_guard lock(mutex);
      last = std::move(watcher);
    });
  }
  ASSERT_GT(::send(pair[1], "x", 1, 0), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !watcher;
  }));
  ::close(pair[1]);
  // The thread closes what it holds once its handler let the owner go.
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(NetlinkWatcher, NothingIsWatchedWithoutADescriptorOrAHandler) {
  NetlinkWatcher noDescriptor(-1, [](const std::vector<std::string>&) {});
  EXPECT_FALSE(noDescriptor.watching());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // The constructor takes pair[0] even when it starts no thread, so the test closes only its own
  // end.
  NetlinkWatcher noHandler(pair[0], nullptr);
  EXPECT_FALSE(noHandler.watching());
  ::close(pair[1]);
  // Route events, where the machine lets us listen; either way the watch ends cleanly.
  auto routes = NetlinkWatcher::open(NETLINK_ROUTE, SOCK_RAW, RTMGRP_LINK,
                                     [](const std::vector<std::string>&) {});
  if (routes) {
    EXPECT_TRUE(routes->watching());
  }
}

}  // namespace
}  // namespace platform::net
