// The home of a running instance is moved, removed or replaced, and a new instance starts on
// the home's path: every later launch on the path reaches the new one, on the socket and on the
// session bus, before and after the old one ends; the old one is told once and takes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/single_instance.h"
#include "platform/appkit/single_instance_test_support.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceClaim::Outcome;
using namespace instancetest;
using Environment = std::map<std::string, std::string>;

// How often an instance was told that its home left the path.
class Told {
 public:
  InstanceOwner::HomeLost callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // The count once it is at least one, or zero past the hang bound.
  int waitForOne() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(testkit::kHangSeconds),
                      [&] { return count_ > 0; });
    return count_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct Move {
  const char* name;
  // Moves what `home` names away; answers where the old folder is now (empty when gone).
  std::function<fs::path(const fs::path& root, const fs::path& home)> apply;
};

const Move kMoves[] = {
    {"renamed",
     [](const fs::path& root, const fs::path& home) {
       fs::rename(home, root / "moved");
       return root / "moved";
     }},
    {"removed",
     [](const fs::path&, const fs::path& home) {
       // As a user's removal goes: the instance may still make its socket again in the folder
       // before it sees the folder go, and the removal is tried again, as a user would.
       for (int tries = 0; tries < 5; ++tries) {
         std::error_code ec;
         fs::remove_all(home, ec);
         if (!ec) break;
       }
       EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
       return fs::path();
     }},
    {"replaced by another folder in one step",
     [](const fs::path& root, const fs::path& home) {
       fs::create_directory(root / "other");
       EXPECT_TRUE(testkit::exchangePaths(home, root / "other"));
       return root / "other";
     }},
    {"named by a link that now names another folder",
     [](const fs::path& root, const fs::path& home) {
       fs::create_directory(root / "second");
       fs::remove(home);
       fs::create_directory_symlink(root / "second", home);
       return root / "first";
     }},
};

TEST(InstanceHomeMoved, EveryLaunchOnThePathReachesTheInstanceThatHoldsTheHomeThere) {
  for (const Road& road : roads()) {
    const Environment& environment = road.environment;
    for (const Move& move : kMoves) {
      SCOPED_TRACE(std::string(move.name) + ", " + road.name);
      testkit::TempDir root("instance");
      const fs::path home = root / "home";
      if (std::string(move.name).find("link") != std::string::npos) {
        fs::create_directory(root / "first");
        fs::create_directory_symlink(root / "first", home);
      }
      Told told;
      Launches old;
      InstanceClaim first = claimInstance(home, {"razivozev"}, environment);
      ASSERT_EQ(first.outcome, Outcome::Owner) << first.problem;
      first.owner->listen(queue(), old.deliver(), environment, told.callback());
      ASSERT_EQ(first.owner->onSessionBus(), road.onBus);

      const fs::path oldFolder = move.apply(root.path(), home);
      fs::create_directories(home);
      Launches current;
      InstanceClaim second = claimInstance(home, {"razivozev"}, environment);
      ASSERT_EQ(second.outcome, Outcome::Owner) << second.problem;
      second.owner->listen(queue(), current.deliver(), environment);
      EXPECT_EQ(second.owner->onSessionBus(), road.onBus) << "the name goes to the home's holder";

      const Arguments early = {"razivozev", "razivozev://while-both-run"};
      InstanceClaim third = claimInstance(home, early, environment, 60);
      EXPECT_EQ(third.outcome, Outcome::HandedOver) << third.problem;
      EXPECT_EQ(third.route, road.name);
      // The old instance finds out by itself, and is told once.
      EXPECT_EQ(told.waitForOne(), 1);

      first.owner.reset();
      EXPECT_EQ(told.count(), 1);
      // The old one took its own socket with it and left the path's alone.
      EXPECT_TRUE(fs::exists(fs::symlink_status(home / kInstanceSocketName)));
      if (!oldFolder.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(oldFolder / kInstanceSocketName)));
      }
      const Arguments late = {"razivozev", "razivozev://after-the-old-one-ended"};
      InstanceClaim fourth = claimInstance(home, late, environment, 60);
      EXPECT_EQ(fourth.outcome, Outcome::HandedOver) << fourth.problem;
      EXPECT_EQ(fourth.route, road.name);
      queue()->sync([] {});
      EXPECT_EQ(current.taken(), (std::vector<Arguments>{early, late}));
      EXPECT_TRUE(old.taken().empty());
    }
  }
}

TEST(InstanceHomeMoved, AnInstanceWhoseHomeStaysIsNeverToldAndTakesItsLaunches) {
  testkit::TempDir root("instance");
  const fs::path home = root / "home";
  Told told;
  Launches launches;
  InstanceClaim first = claimInstance(home, {"razivozev"}, {});
  ASSERT_EQ(first.outcome, Outcome::Owner);
  first.owner->listen(queue(), launches.deliver(), {}, told.callback());
  // Changes in the home that leave its folder where it was.
  ::chmod(home.c_str(), 0750);
  fs::create_directory(home / "inside");
  fs::rename(home / "inside", home / "renamed-inside");
  const Arguments launch = {"razivozev", "razivozev://stays"};
  // Each launch is checked against the home before it is taken.
  InstanceClaim second = claimInstance(home, launch, {}, 60);
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
  EXPECT_EQ(launches.taken(), std::vector<Arguments>{launch});
  EXPECT_EQ(told.count(), 0);
}

TEST(InstanceHomeMoved, ASocketRemovedOrReplacedUnderARunningInstanceIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& socket)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& socket) { fs::remove(socket); }},
      {"replaced by a plain file",
       [](const fs::path& socket) {
         fs::remove(socket);
         std::ofstream(socket) << "junk";
       }},
      {"replaced by a socket nobody serves",
       [](const fs::path& socket) {
         const fs::path beside = socket.parent_path() / "dead.socket";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address = addressOf(beside);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         fs::rename(beside, socket);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("instance");
    RunningInstance first(home.path());
    ASSERT_EQ(first.claim.outcome, Outcome::Owner);
    c.change(home / kInstanceSocketName);
    const Arguments launch = {"razivozev", "razivozev://found-again"};
    InstanceClaim second = claimInstance(home.path(), launch, {}, 20);
    EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
    EXPECT_EQ(first.launches.taken(), std::vector<Arguments>{launch});
    // Ending, the instance takes its new socket with it.
    first.claim.owner.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / kInstanceSocketName)));
  }
}

// A folder whose lock file went is being emptied: its socket is not made again there, which would
// stop the folder's removal; once a lock file stands there again, it is.
TEST(InstanceHomeMoved, NoSocketIsMadeAgainInAFolderWhoseLockFileWent) {
  testkit::TempDir home("instance");
  RunningInstance first(home.path());
  ASSERT_EQ(first.claim.outcome, Outcome::Owner);
  const fs::path socket = home / kInstanceSocketName;
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
  fs::remove(home / kInstanceLockName);
  fs::remove(socket);
  // Several of the instance's looks at its folder; a busy machine only lets a fault pass here.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  std::ofstream(home / kInstanceLockName).close();
  EXPECT_TRUE(testkit::stepUntil([&] { return fs::exists(fs::symlink_status(socket)); },
                                 [] { return false; }));
}

}  // namespace
}  // namespace platform::appkit
