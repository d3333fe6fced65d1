// A later launch meets an instance whose socket takes connections but never reads them (a
// stalled instance): the launch gives up when its time is over, whatever its size, and is never
// delivered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/appkit/single_instance.h"
#include "testing/temp_dir.h"

namespace platform::appkit {
namespace {

using Outcome = InstanceClaim::Outcome;
using Clock = std::chrono::steady_clock;

// A socket at `path` that accepts into its backlog and is never read.
int deafListener(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceUnreadLaunch, ALaunchToAnInstanceThatNeverReadsEndsUnansweredInItsTime) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"a launch that fits into the socket", {"razivozev", "razivozev://small"}},
      {"a launch near the largest one taken", {"razivozev", std::string(60 * 1024, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("instance");
    // The running instance holds the lock; its socket is one nobody reads.
    InstanceClaim first = claimInstance(home.path(), {"razivozev"}, {});
    ASSERT_EQ(first.outcome, Outcome::Owner);
    const int deaf = deafListener(home / kInstanceSocketName);
    ASSERT_GE(deaf, 0);
    const auto started = Clock::now();
    InstanceClaim second = claimInstance(home.path(), c.arguments, {}, 0.3);
    const auto took = Clock::now() - started;
    EXPECT_EQ(second.outcome, Outcome::Unanswered);
    EXPECT_FALSE(second.owner);
    // Not before its time; the upper bound is one only a launch that never gives up reaches.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(120));
    ::close(deaf);
  }
}

}  // namespace
}  // namespace platform::appkit
