// A second launch meets an instance that is odd, busy or gone, and a running instance meets
// peers that are no launch: nothing odd is taken, nothing taken is lost.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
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
using Clock = std::chrono::steady_clock;

// What a launch sends: its deadline on the monotonic clock, then each argument, all ending in
// a zero byte.
std::string launchMessage(Clock::time_point deadline, const Arguments& arguments) {
  // The deadline goes out as decimal nanoseconds since the clock's own start: five seconds after
  // it with the one argument "a" gives "5000000000", a zero byte, "a", a zero byte.
  std::string out = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  out += '\0';
  // The zero byte is appended as a character, since a string literal would end at it. An empty
  // list adds nothing, so the message then stops right after the deadline's own zero byte.
  for (const auto& a : arguments) out += a + '\0';
  return out;
}

// Sends `bytes`, closes the sending side and answers what comes back until the other side
// closes (at most a hang's time).
std::string talkTo(const fs::path& socket, const std::string& bytes) {
  int fd = connectTo(socket);
  // This text differs from the empty reply, so a test that expects silence cannot pass merely
  // because it never got through.
  if (fd < 0) return "(no connection)";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[64];
  // A reply may arrive in pieces, so they are joined until recv answers zero (the other side
  // closed) or a negative number (an error). Whatever came before that is still answered.
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(InstanceFaults, ALockThatIsNoPlainFileOfItsOwnLeavesTheLaunchUnguardedAndTouchesNothing) {
  struct Case {
    const char* name;
    const char* because;  // what the problem names
  };
  // The expected words are parts of the system's own error texts: opening a folder for writing
  // fails with "Is a directory", and refusing a link fails with "Too many levels of symbolic
  // links".
  for (const Case& c :
       {Case{"a folder", "Is a directory"}, Case{"a link to a file elsewhere", "symbolic links"},
        Case{"a link to nothing yet", "symbolic links"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root("instance");
    const fs::path home = root / "home";
    fs::create_directories(home);
    const fs::path lock = home / kInstanceLockName;
    // The target lies outside the home, so any change to it could only have come through the link.
    const fs::path elsewhere = root / "elsewhere";
    if (std::string(c.name) == "a folder") {
      fs::create_directory(lock);
    } else {
      // The target is written in just one of the two link cases. In the other the link dangles,
      // which is the case where an open that creates files would make the target.
      if (std::string(c.name) == "a link to a file elsewhere") std::ofstream(elsewhere) << "keep";
      fs::create_symlink(elsewhere, lock);
    }
    InstanceClaim claim = claimInstance(home, {"razivozev"}, {});
    EXPECT_EQ(claim.outcome, Outcome::Unguarded);
    EXPECT_FALSE(claim.owner);
    EXPECT_NE(claim.problem.find("cannot open " + lock.string()), std::string::npos)
        << claim.problem;
    EXPECT_NE(claim.problem.find(c.because), std::string::npos) << claim.problem;
    // A link is never followed: what it names is neither made nor changed.
    if (std::string(c.name) == "a link to nothing yet") {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
    if (std::string(c.name) == "a link to a file elsewhere") {
      std::ifstream in(elsewhere);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "keep");
    }
  }
}

// Stands in for a running instance that holds the home's lock and answers every connection
// its own way.
class OddInstance {
 public:
  // Except for HangUpAtOnce, each way reads the peer's message to its end first; they differ in
  // whether an answer follows and whether the connection is then closed or left open.
  enum class Way { Answer, HangUpAtOnce, HangUpAfterReading, KeepSilent };

  OddInstance(const fs::path& home, Way way, std::string answer = {})
      : way_(way), answer_(std::move(answer)) {
    // The lock is taken before the socket exists, and the socket listens before the constructor
    // returns. A claim made afterwards therefore finds both a held home and someone to connect to.
    fs::create_directories(home);
    lock_ = ::open((home / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // An flock lock belongs to the opened file, not to the process, so a claim made in this same
    // test process through its own open of the lock file still finds the lock held.
    EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(home / kInstanceSocketName);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    // The serving thread waits in poll without a time limit; this pipe is what the destructor uses
    // to wake it.
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    // The thread starts last, in the constructor's body, because it uses the listener, the pipe
    // and members declared after thread_ itself, such as mutex_ and heard_.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before any descriptor is closed, so it can't poll or accept on a number
  // that has been closed or reused. Closing lock_ at the end gives up the home's lock.
  ~OddInstance() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    for (int fd : {listener_, stop_[0], stop_[1], lock_}) ::close(fd);
  }
  // The launch messages read in full.
  std::vector<std::string> heard() {
    // Answers a copy made under the lock, since the serving thread may still be adding messages
    // while a test reads them.
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  // Serves one peer at a time on the single thread: wait, accept, read to the end, then act as
  // way_ says. The stop pipe is looked at between peers, not during a read.
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is checked before the listener, so a pending connection does not delay the
      // end.
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      // Nothing is recorded for this way, which is why the test asks for a heard message in the
      // other ways but not in this one.
      if (way_ == Way::HangUpAtOnce) {
        ::close(peer);
        continue;
      }
      std::string message;
      char buffer[4096];
      // The end of the message is the peer shutting down its sending side. A peer that did neither
      // that nor close would keep the thread, and so the destructor's join, waiting here.
      for (;;) {
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        message.append(buffer, static_cast<size_t>(n));
      }
      {
        // The message is recorded before the answer goes out or the connection closes, so a launch
        // that has seen either can count on heard() already holding what it sent.
        std::lock_guard lock(mutex_);
        heard_.push_back(message);
      }
      // The launch may have given up by now; MSG_NOSIGNAL turns a write to a closed connection
      // into an error instead of a signal that would end the test program.
      if (way_ == Way::Answer) (void)!::send(peer, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (way_ == Way::KeepSilent) {
        // Closing would tell the launch that the instance hung up. Kept open, the connection stays
        // silent until the launch's own time runs out; the destructor closes it.
        held_.push_back(peer);
      } else {
        ::close(peer);
      }
    }
  }

  Way way_;
  std::string answer_;
  int lock_ = -1;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
  // Needs no lock: the serving thread alone adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<int> held_;
};

TEST(InstanceFaults, OnlyTheExactAcknowledgementTellsALaunchItWasTaken) {
  using Way = OddInstance::Way;
  struct Case {
    const char* name;
    Way way;
    std::string answer;
    Outcome outcome;
  };
  // The reply has to match as a whole: "ok" lacks the line end, and "ok\nok\n" starts with the
  // right bytes but goes on. Anything else, silence included, leaves the launch Unanswered and not
  // HandedOver.
  const Case cases[] = {
      {"the acknowledgement", Way::Answer, "ok\n", Outcome::HandedOver},
      {"without its line end", Way::Answer, "ok", Outcome::Unanswered},
      {"in capitals", Way::Answer, "OK\n", Outcome::Unanswered},
      {"said twice", Way::Answer, "ok\nok\n", Outcome::Unanswered},
      {"a long text", Way::Answer, std::string(40, 'k'), Outcome::Unanswered},
      {"a refusal", Way::Answer, "no\n", Outcome::Unanswered},
      {"hangs up at once", Way::HangUpAtOnce, "", Outcome::Unanswered},
      {"hangs up after reading", Way::HangUpAfterReading, "", Outcome::Unanswered},
      {"reads and keeps silent", Way::KeepSilent, "", Outcome::Unanswered},
  };
  const Arguments launch = {"razivozev", "razivozev://odd"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root("instance");
    const fs::path home = root / "home";
    OddInstance odd(home, c.way, c.answer);
    const auto started = Clock::now();
    // Half a second keeps the cases without a valid answer short, as the launch may go on trying
    // until its time is over. The empty environment names no session bus, so the socket is the
    // road.
    InstanceClaim claim = claimInstance(home, launch, {}, 0.5);
    EXPECT_EQ(claim.outcome, c.outcome) << claim.problem;
    EXPECT_FALSE(claim.owner);
    if (c.outcome == Outcome::HandedOver) {
      EXPECT_EQ(claim.route, "socket");
    } else {
      EXPECT_NE(claim.problem.find("did not take the launch"), std::string::npos) << claim.problem;
    }
    EXPECT_LT(Clock::now() - started, std::chrono::duration<double>(testkit::kHangSeconds));
    // The launch reached the instance whole each time it was offered.
    for (const std::string& heard : odd.heard()) {
      // The deadline differs from run to run, so the comparison starts after the first zero byte.
      // The length 26 is spelled out because the text holds zero bytes itself: 9 + 1 for the first
      // argument, 15 + 1 for the second.
      EXPECT_EQ(heard.substr(heard.find('\0') + 1),
                std::string("razivozev\0razivozev://odd\0", 26));
    }
    if (c.way != Way::HangUpAtOnce) {
      EXPECT_FALSE(odd.heard().empty());
    }
  }
}

// The message with a letter after its deadline's digits.
std::string withTail(std::string message) { return message.insert(message.find('\0'), "x"); }

TEST(InstanceFaults, WhatIsNoTimelyLaunchIsDroppedUnansweredAndTheInstanceGoesOn) {
  testkit::TempDir home("instance");
  RunningInstance first(home.path());
  ASSERT_EQ(first.claim.outcome, Outcome::Owner);
  const fs::path socket = home / kInstanceSocketName;
  const auto later = Clock::now() + std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Lengths are given where a literal holds zero bytes: "soon" with its zero is 5 and "razivozev"
  // with its zero is 10, so 15. In the too large case the letters alone reach kMaxLaunchMessage,
  // and the deadline and first argument take it over. The smallest deadline matters because
  // subtracting the current time from it would overflow a signed 64-bit number.
  const Case cases[] = {
      {"a deadline that is no number", std::string("soon\0razivozev\0", 15)},
      {"a deadline with a tail", withTail(launchMessage(later, {"razivozev"}))},
      {"a deadline and no arguments", launchMessage(later, {})},
      {"a deadline already past",
       launchMessage(Clock::now() - std::chrono::seconds(1), {"razivozev", "razivozev://late"})},
      {"a deadline too near to answer in",
       launchMessage(Clock::now() + std::chrono::milliseconds(200), {"razivozev"})},
      {"a launch larger than any launch is",
       launchMessage(later, {"razivozev", std::string(kMaxLaunchMessage, 'l')})},
      {"the smallest deadline there is", std::to_string(std::numeric_limits<int64_t>::min()) +
                                             std::string("\0razivozev\0razivozev://early\0", 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talkTo(socket, c.bytes), "") << "no acknowledgement";
  }
  // Runs an empty task on the receivers' queue and waits for it, so that a launch wrongly queued
  // earlier shows in the check below instead of arriving after it.
  queue()->sync([] {});
  EXPECT_TRUE(first.launches.taken().empty());
  // The same message with a deadline ahead is a launch.
  EXPECT_EQ(talkTo(socket, launchMessage(later, {"razivozev", "razivozev://fine"})), "ok\n");
  queue()->sync([] {});
  EXPECT_EQ(first.launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://fine"}}));
}

TEST(InstanceFaults, PeersThatConnectAndSayNothingHoldUpNoLaunch) {
  struct Case {
    const char* name;
    int idle;  // connections that never send, made before the launch
  };
  for (const Case& c : {Case{"two idle peers", 2}, Case{"a crowd of idle peers", 100}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("instance");
    RunningInstance first(home.path());
    ASSERT_EQ(first.claim.outcome, Outcome::Owner);
    std::vector<int> idle;
    // The idle peers connect before the launch does, so they stand ahead of it when the instance
    // accepts connections.
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(connectTo(home / kInstanceSocketName));
      ASSERT_GE(idle.back(), 0);
    }
    // Less than the time the instance gives one peer to speak: served one after another,
    // the launch could not be read before its time is over.
    const Arguments launch = {"razivozev", "razivozev://beside-idle-peers"};
    InstanceClaim second = claimInstance(home.path(), launch, {}, 4.5);
    EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
    EXPECT_EQ(first.launches.taken(), std::vector<Arguments>{launch});
    // The idle peers are let go in their own time, without an answer.
    for (int fd : idle) {
      char reply[8];
      // Zero means the instance closed the connection and a negative number means an error; a
      // positive one would be bytes sent to a peer that never spoke.
      EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0);
      ::close(fd);
    }
  }
}

TEST(InstanceFaults, ALaunchTooLargeIsRefusedAtOnceWhileOneJustUnderTheLimitArrivesWhole) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    const std::map<std::string, std::string>& environment = road.environment;
    testkit::TempDir home("instance");
    InstanceClaim first = claimInstance(home.path(), {"razivozev"}, environment);
    ASSERT_EQ(first.outcome, Outcome::Owner);
    Launches launches;
    first.owner->listen(queue(), launches.deliver(), environment);
    // Both sizes, 102400 and 614400 bytes, are over the limit of 65536, one moderately and one
    // many times over.
    for (const size_t size : {size_t{100 * 1024}, size_t{600 * 1024}}) {
      SCOPED_TRACE(size);
      const Arguments huge = {"razivozev", std::string(size, 'h')};
      const auto started = Clock::now();
      // The launch has 60 seconds of its own, so finishing within 30 shows that the refusal came
      // from its size and not from waiting out its time.
      InstanceClaim refused = claimInstance(home.path(), huge, environment, 60);
      EXPECT_EQ(refused.outcome, Outcome::TooLarge);
      EXPECT_NE(refused.problem.find("65536 bytes at most"), std::string::npos) << refused.problem;
      // Said without waiting for the instance: far below the launch's own time.
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    }
    queue()->sync([] {});
    EXPECT_TRUE(launches.taken().empty());

    // 60 * 1024 is 61440 bytes; with the first argument and the zero bytes that makes 61451, which
    // leaves about 4000 bytes under the limit for the deadline's digits.
    const Arguments large = {"razivozev", std::string(60 * 1024, 'l')};
    InstanceClaim taken = claimInstance(home.path(), large, environment, 60);
    EXPECT_EQ(taken.outcome, Outcome::HandedOver) << taken.problem;
    EXPECT_EQ(launches.taken(), std::vector<Arguments>{large});
  }
  // With no instance running, a launch's own arguments are no hand-over: it runs.
  testkit::TempDir alone("instance");
  // The same 100 KiB that were refused above are accepted here, because the limit concerns the
  // message to another instance and none is sent.
  EXPECT_EQ(claimInstance(alone.path(), {"razivozev", std::string(100 * 1024, 'o')}, {}).outcome,
            Outcome::Owner);
}

TEST(InstanceFaults, AHomeWhosePathIsTooLongForASocketAddressStillTakesLaunches) {
  testkit::TempDir root("instance");
  // Each round of the loop adds 26 characters, a slash and a 25-letter name. From a root of 40,
  // six rounds give 196 and a seventh gives 222, well over the 108 bytes a socket address holds on
  // Linux.
  fs::path home = root.path();
  while (home.string().size() < 200) home /= "a-rather-long-folder-name";
  ASSERT_GT((home / kInstanceSocketName).string().size(), sizeof(sockaddr_un::sun_path));
  RunningInstance first(home);
  ASSERT_EQ(first.claim.outcome, Outcome::Owner) << first.claim.problem;
  // The socket has to stand at its full path in the home, although that path does not fit into an
  // address as it is.
  EXPECT_TRUE(fs::exists(home / kInstanceSocketName));
  InstanceClaim second = claimInstance(home, {"razivozev", "razivozev://deep"}, {}, 60);
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
  EXPECT_EQ(second.route, "socket");
  EXPECT_EQ(first.launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://deep"}}));
}

TEST(InstanceFaults, AFolderWhereTheSocketGoesLeavesTheInstanceDeafButLeftAlone) {
  testkit::TempDir home("instance");
  {
    InstanceClaim first = claimInstance(home.path(), {"razivozev"}, {});
    ASSERT_EQ(first.outcome, Outcome::Owner);
    // The folder is put there after the claim and before listen, so the instance already owns the
    // home when it finds the socket's place taken.
    fs::create_directory(home / kInstanceSocketName);
    // A file inside shows whether the folder was emptied or replaced, either by listen or when the
    // instance ends with this block.
    std::ofstream(home / kInstanceSocketName / "keep") << "mine";
    Launches launches;
    first.owner->listen(queue(), launches.deliver(), {});
    // Nobody answers, so the launch ends in its time instead of reaching a wrong place.
    InstanceClaim second = claimInstance(home.path(), {"razivozev", "razivozev://lost"}, {}, 0.3);
    EXPECT_EQ(second.outcome, Outcome::Unanswered);
    EXPECT_TRUE(launches.taken().empty());
  }
  // What the instance did not make, it does not remove.
  EXPECT_TRUE(fs::exists(home / kInstanceSocketName / "keep"));
  // The earlier instance's lock went with it, and the folder still in the socket's place does not
  // keep a new one from owning the home.
  EXPECT_EQ(claimInstance(home.path(), {"razivozev"}, {}).outcome, Outcome::Owner);
}

TEST(InstanceFaults, ListeningASecondTimeKeepsTheFirstReceiver) {
  testkit::TempDir home("instance");
  InstanceClaim first = claimInstance(home.path(), {"razivozev"}, {});
  ASSERT_EQ(first.outcome, Outcome::Owner);
  // Two separate receivers show where the launch went: it has to be in the first exactly once and
  // not in the second at all.
  Launches kept, ignored;
  first.owner->listen(queue(), kept.deliver(), {});
  first.owner->listen(queue(), ignored.deliver(), {});
  InstanceClaim second = claimInstance(home.path(), {"razivozev", "razivozev://once"}, {}, 60);
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
  EXPECT_EQ(kept.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://once"}}));
  EXPECT_TRUE(ignored.taken().empty());
}

TEST(InstanceFaults, APeerOfAnotherUserIsNoLaunchEvenWhenItReachesTheSocket) {
  // Changing to another user needs root. Without it the test returns early and counts as passed,
  // with the printed line as the only sign.
  if (::geteuid() != 0) {
    std::cout << "skipped: needs to start a peer as another user\n";
    return;
  }
  testkit::TempDir home("instance");
  RunningInstance first(home.path());
  ASSERT_EQ(first.claim.outcome, Outcome::Owner);
  // Opened up by hand, as a careless setup might.
  const fs::path socket = home / kInstanceSocketName;
  // Connecting to a socket file takes search permission on its folder and write permission on the
  // file. Without both changes the child would fail at connect, and the instance's own look at who
  // is calling would not be tested.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  // The message and the address are built before the fork because building them allocates memory,
  // and in the child another thread's copy of the allocator's lock could be held for good.
  const std::string message =
      launchMessage(Clock::now() + std::chrono::seconds(60), {"razivozev", "razivozev://foreign"});
  sockaddr_un address = addressOf(socket);
  // The child only makes plain system calls: it is a copy of a process with threads.
  pid_t child = ::fork();
  if (child == 0) {
    // The group changes first, since a process that has given up root may no longer change it. The
    // raw system calls go around the C library's wrappers, which try to carry the change to all
    // threads, and those do not exist in the child.
    if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The instance may refuse the peer before it has sent everything.
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // An instance that closes or resets the connection makes recv answer zero or less, which exits
    // with 0. Leaving through _exit keeps the child from running the test program's exit handlers
    // or flushing its copied output.
    char reply[8];
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so that is ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: acknowledged; 2, 3: the peer could not be started";
  queue()->sync([] {});
  EXPECT_TRUE(first.launches.taken().empty());
  // The owner's own user is still heard.
  EXPECT_EQ(talkTo(socket, launchMessage(Clock::now() + std::chrono::seconds(60),
                                         {"razivozev", "razivozev://own"})),
            "ok\n");
  queue()->sync([] {});
  EXPECT_EQ(first.launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://own"}}));
}

TEST(InstanceFaults, ASessionBusThatIsGoneOrWhoseNameIsTakenLeavesTheSocket) {
  std::string why;
  testkit::PrivateSessionBus* bus = sessionBus(&why);
  struct Case {
    const char* name;
    bool stranger;  // another connection holds the home's name on a living bus
  };
  for (const Case& c : {Case{"gone", false}, Case{"name taken", true}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("instance");
    // Nothing is ever made at this path, so the environment names a bus that cannot be reached.
    std::map<std::string, std::string> environment = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
    GDBusConnection* stranger = nullptr;
    if (c.stranger) {
      if (!bus) {
        std::cout << "skipped: no private session bus: " << why << "\n";
        continue;
      }
      environment = bus->environment();
      // This opens a connection of its own instead of the process's shared one, so to the bus the
      // stranger is a different peer from the instance.
      stranger = g_dbus_connection_new_for_address_sync(
          bus->address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      ASSERT_NE(stranger, nullptr);
      // The name is requested before the instance starts, so the instance comes second. Had the
      // stranger not got it, the onSessionBus check below would fail.
      GVariant* reply = g_dbus_connection_call_sync(
          stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", instanceBusName(home.path()).c_str(), 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ASSERT_NE(reply, nullptr);
      g_variant_unref(reply);
    }
    {
      // The block ends the instance while the stranger still holds the name, so the name does not
      // become free during the instance's life.
      InstanceClaim first = claimInstance(home.path(), {"razivozev"}, environment);
      ASSERT_EQ(first.outcome, Outcome::Owner) << first.problem;
      Launches launches;
      first.owner->listen(queue(), launches.deliver(), environment);
      EXPECT_FALSE(first.owner->onSessionBus());
      InstanceClaim second =
          claimInstance(home.path(), {"razivozev", "razivozev://around"}, environment, 60);
      EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.problem;
      EXPECT_EQ(second.route, "socket");
      EXPECT_EQ(launches.taken(), (std::vector<Arguments>{{"razivozev", "razivozev://around"}}));
    }
    if (stranger) {
      // Closing the connection makes the bus release the name that belonged to it; the unref then
      // drops the reference taken when the connection was made.
      g_dbus_connection_close_sync(stranger, nullptr, nullptr);
      g_object_unref(stranger);
    }
  }
}

TEST(InstanceFaults, TheSessionBusIsOnlyWhereTheEnvironmentNamesOneThatExists) {
  testkit::TempDir run("runtime");
  const fs::path withBus = run / "with";
  const fs::path withFile = run / "file";
  fs::create_directories(withBus);
  fs::create_directories(withFile);
  std::ofstream(withFile / "bus") << "not a socket";
  // The socket is bound but never listened on, so a connection to it would be refused. The address
  // expected for this folder therefore has to come from what stands at the path, not from a trial
  // connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = addressOf(withBus / "bus");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string address;
  };
  // A given address is answered unchanged, with nothing required to stand at /x. An empty one
  // counts as not given, and the runtime folder is looked at instead; there "bus" has to be a
  // socket, and the folder's path absolute.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"an address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}, "unix:path=/x"},
      {"an empty address, a runtime folder with a bus",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", withBus.string()}},
       "unix:path=" + (withBus / "bus").string()},
      {"a runtime folder whose bus is a plain file", {{"XDG_RUNTIME_DIR", withFile.string()}}, ""},
      {"a runtime folder without a bus", {{"XDG_RUNTIME_DIR", run.path().string()}}, ""},
      {"an empty runtime folder name", {{"XDG_RUNTIME_DIR", ""}}, ""},
      // Even one that leads to a bus from where the program happens to run.
      {"a relative runtime folder",
       {{"XDG_RUNTIME_DIR", fs::relative(withBus, fs::current_path()).string()}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionBusAddress(c.environment), c.address);
  }
  ::close(fd);
}

}  // namespace
}  // namespace platform::appkit
