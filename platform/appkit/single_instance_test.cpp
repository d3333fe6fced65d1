/*
 * Plays both sides of a hand-over inside one process: a first claim on a fresh temporary home
 * becomes the owner, and a further claim on that home stands in for a later launch. The claim
 * blocks the test's thread while the owner's deliver function runs on a separate serial queue, so
 * an owner listening on the test's own thread could not answer. Results are checked at both ends,
 * by the outcome the launch gets and by the arguments the Launches recorder kept. The owner lives
 * as long as its claim, so scopes decide when a home is free again.
 */
#include "platform/appkit/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/appkit/single_instance_test_support.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceClaim::Outcome;
using namespace instancetest;

// The mask keeps the set-id and sticky bits, so 01777 is compared whole. A failed stat gives -1,
// which equals no real mode.
int modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Pairs an owner and a launch with and without the session bus; the bus route is expected only
// when both have it, and the other pairings must fall back to the socket.
TEST(SingleInstance, ALaterLaunchOnTheSameHomeIsHandedToTheRunningOne) {
  std::string why;
  testkit::PrivateSessionBus* bus = sessionBus(&why);
  const std::map<std::string, std::string> noBus;
  struct Case {
    const char* name;
    bool ownerOnBus;   // the running instance was started with the session bus
    bool launchOnBus;  // the later launch has it
    const char* route;
  };
  const Case cases[] = {
      {"no session bus", false, false, "socket"},
      {"both on the session bus", true, true, "session bus"},
      {"only the later launch has a bus", false, true, "socket"},
      {"only the running one has a bus", true, false, "socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the rows that need a bus are skipped without one, so the plain socket row still runs
    // everywhere.
    if ((c.ownerOnBus || c.launchOnBus) && !bus) {
      std::cout << "skipped: no private session bus: " << why << "\n";
      continue;
    }
    testkit::TempDir home("instance");
    const auto busEnvironment = bus ? bus->environment() : noBus;
    InstanceClaim first =
        claimInstance(home.path(), {"razivozev"}, c.ownerOnBus ? busEnvironment : noBus);
    ASSERT_EQ(first.outcome, Outcome::Owner) << first.problem;
    Launches launches;
    first.owner->listen(queue(), launches.deliver(), c.ownerOnBus ? busEnvironment : noBus);
    EXPECT_EQ(first.owner->onSessionBus(), c.ownerOnBus);

    // Arguments travel byte for byte, whatever they hold.
    const Arguments launch = {"razivozev", "razivozev://welcome?level=forest&score=4200",
                              "-RZRDebugDisabled", "", "caf\xc3\xa9 \xff"};
    // The long timeout of 20 seconds keeps a slow machine from turning a hand-over into
    // Unanswered.
    InstanceClaim second =
        claimInstance(home.path(), launch, c.launchOnBus ? busEnvironment : noBus, 20);
    ASSERT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
    EXPECT_EQ(second.route, c.route);
    EXPECT_FALSE(second.owner);
    // No wait is needed before reading: the launch is acknowledged only after deliver returned
    // true, and deliver records the arguments before that.
    EXPECT_EQ(launches.taken(), std::vector<Arguments>{launch});
  }
}

// Both claims are alive at the same time, so the second can be an owner only if its home has a
// lock of its own.
TEST(SingleInstance, LaunchesOnDifferentHomesNeverMeet) {
  testkit::TempDir root("instance");
  InstanceClaim one = claimInstance(root / "one", {"razivozev"}, {});
  InstanceClaim two = claimInstance(root / "two", {"razivozev"}, {});
  EXPECT_EQ(one.outcome, Outcome::Owner);
  EXPECT_EQ(two.outcome, Outcome::Owner);
  EXPECT_NE(instanceBusName(root / "one"), instanceBusName(root / "two"));
  // One home named two ways is one home.
  EXPECT_EQ(instanceBusName(root / "one"), instanceBusName(root / "two" / ".." / "one"));
}

// Covers a home the claim makes, with its parent, and two existing folders whose modes must
// survive.
TEST(SingleInstance, AHomeMadeHereIsPrivateOneNamedKeepsItsModeAndTheSocketGoesWithIt) {
  testkit::TempDir root("instance");
  struct Case {
    fs::path home;
    int mode;  // before, or -1 for a home this launch makes
  };
  for (const auto& c :
       {Case{root / "new" / "home", -1}, Case{root / "wide", 0755}, Case{root / "shared", 01777}}) {
    SCOPED_TRACE(c.home);
    const fs::path& home = c.home;
    if (c.mode >= 0) {
      fs::create_directories(home);
      // Set by chmod, since the mode a folder is created with depends on the process's umask.
      ASSERT_EQ(::chmod(home.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    {
      InstanceClaim claim = claimInstance(home, {"razivozev"}, {});
      ASSERT_EQ(claim.outcome, Outcome::Owner) << claim.problem;
      EXPECT_EQ(modeOf(home), c.mode >= 0 ? c.mode : 0700);
      // For the home "new/home" the claim makes both levels, and the upper one has to be private
      // too.
      if (c.mode < 0) {
        EXPECT_EQ(modeOf(home.parent_path()), 0700);
      }
      EXPECT_EQ(modeOf(home / kInstanceLockName), 0600);
      Launches launches;
      claim.owner->listen(queue(), launches.deliver(), {});
      EXPECT_TRUE(fs::exists(home / kInstanceSocketName));
    }
    // The claim ended with the scope above, and its owner took the socket file with it.
    EXPECT_FALSE(fs::exists(home / kInstanceSocketName));
    // The lock went with the instance: the next launch is the home's instance.
    EXPECT_EQ(claimInstance(home, {"razivozev"}, {}).outcome, Outcome::Owner);
  }
}

// Closing a bound Unix socket leaves its file behind, and binding to a path that exists fails, so
// the new owner can listen only if it clears the old file first.
TEST(SingleInstance, ASocketLeftByAnInstanceThatDiedIsReplaced) {
  testkit::TempDir home("instance");
  {
    // What a killed instance leaves: the socket file, bound by nobody.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(home / kInstanceSocketName);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  RunningInstance first(home.path());
  ASSERT_EQ(first.claim.outcome, Outcome::Owner);
  InstanceClaim second = claimInstance(home.path(), {"razivozev", "razivozev://again"}, {}, 20);
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
  EXPECT_EQ(first.launches.taken().size(), 1u);
}

// Covers two ways of getting no answer: a lock held with nobody listening, and a listener whose
// deliver returns false each time the launch is offered.
TEST(SingleInstance, ALaunchNobodyTakesEndsUnansweredInTime) {
  struct Case {
    const char* name;
    bool listening;
    bool refusing;  // the running one is ending and takes nothing more
  };
  for (const Case& c : {Case{"not listening yet", false, false}, Case{"ending", true, true}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("instance");
    InstanceClaim first = claimInstance(home.path(), {"razivozev"}, {});
    ASSERT_EQ(first.outcome, Outcome::Owner);
    Launches launches;
    // Set before listening starts, so that no launch can be taken first.
    if (c.refusing) launches.refuse();
    if (c.listening) first.owner->listen(queue(), launches.deliver(), {});
    const auto started = std::chrono::steady_clock::now();
    InstanceClaim second = claimInstance(home.path(), {"razivozev", "razivozev://lost"}, {}, 0.3);
    EXPECT_EQ(second.outcome, Outcome::Unanswered);
    // The problem text has to name the home concerned.
    EXPECT_NE(second.problem.find(home.path().string()), std::string::npos) << second.problem;
    // A generous bound: only that the wait ends, not how fast.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::duration<double>(testkit::kHangSeconds));
    EXPECT_TRUE(launches.taken().empty());
  }
}

// Runs once for each road available, since the deadline must hold on the socket and on the session
// bus alike.
TEST(SingleInstance, AStalledInstanceEndsTheLaunchInItsTimeAndNeverDeliversItLater) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    const std::map<std::string, std::string>& environment = road.environment;
    testkit::TempDir home("instance");
    InstanceClaim first = claimInstance(home.path(), {"razivozev"}, environment);
    ASSERT_EQ(first.outcome, Outcome::Owner);
    Launches launches;
    // The instance's queue is stuck: launches reach it but nothing runs them.
    const QueuePtr stuck = makeThreadQueueFactory()->makeSerial("com.razivozev.tests.stuck");
    // Suspended before listen, so work queued for a launch waits there until resume.
    stuck->suspend();
    first.owner->listen(stuck, launches.deliver(), environment);
    ASSERT_EQ(first.owner->onSessionBus(), road.onBus);

    const auto started = std::chrono::steady_clock::now();
    InstanceClaim second =
        claimInstance(home.path(), {"razivozev", "razivozev://late"}, environment, 1.5);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.outcome, Outcome::Unanswered);
    // One deadline for every attempt: far below the separate waits of one bus call or one
    // socket exchange (each many seconds).
    EXPECT_LT(took, std::chrono::seconds(4));

    // The queue runs again: what was offered to it in vain is not delivered now.
    stuck->resume();
    // The queue is serial, so this returns only after the work queued earlier has run; a late
    // delivery would already be recorded when the list is read.
    stuck->sync([] {});
    EXPECT_TRUE(launches.taken().empty());
    InstanceClaim third =
        claimInstance(home.path(), {"razivozev", "razivozev://next"}, environment, 20);
    EXPECT_EQ(third.outcome, Outcome::HandedOver) << third.problem;
    stuck->sync([] {});
    // Comparing the whole list shows both that the third launch arrived once and that the late one
    // never did.
    EXPECT_EQ(launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://next"}}));
  }
}

// Sends three malformed messages over raw connections: one without its final zero, an empty one,
// and one of 102401 bytes, above the 65536 a launch may hold.
TEST(SingleInstance, WhatIsNoLaunchIsDroppedAndTheInstanceGoesOn) {
  testkit::TempDir home("instance");
  RunningInstance first(home.path());
  ASSERT_EQ(first.claim.outcome, Outcome::Owner);
  const std::string tooLong(100 * 1024, 'x');
  for (const std::string& junk :
       {std::string("no terminating zero"), std::string(), tooLong + std::string(1, '\0')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressOf(home / kInstanceSocketName);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    // Zero means the instance closed the connection and a negative result means it was reset;
    // either will do, while a positive count would be an acknowledgement.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "no acknowledgement for junk";
    ::close(fd);
  }
  InstanceClaim second = claimInstance(home.path(), {"razivozev", "razivozev://fine"}, {}, 20);
  EXPECT_EQ(second.outcome, Outcome::HandedOver);
  // Only the valid launch is recorded, so no part of the junk reached deliver.
  EXPECT_EQ(first.launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://fine"}}));
}

// A regular file cannot contain a lock file, so the claim has to report why instead of naming an
// owner.
TEST(SingleInstance, AHomeWhoseLockCannotBeMadeRunsUnguarded) {
  testkit::TempDir root("instance");
  // A file where the home's folder should be.
  std::ofstream(root / "file") << "x";
  InstanceClaim claim = claimInstance(root / "file", {"razivozev"}, {});
  EXPECT_EQ(claim.outcome, Outcome::Unguarded);
  EXPECT_FALSE(claim.problem.empty());
}

}  // namespace
}  // namespace platform::appkit
