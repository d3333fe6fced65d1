// The executable at the edges of its launch: standard streams closed or full, signals its
// parent set aside, a signal while it waits to hand over, and a lock file removed under a
// running instance. Each case says how the launch ended and where its output went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/foundation/json.h"
#include "shell/app_process_test_support.h"
#include "shell/command_line.h"
#include "shell/home_instance.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kLinks = "com.tervamond.app_links/events";

// A launch's home and the scripts it may run; the home holds only what the launch makes.
struct Launcher {
  Launcher() {
    std::ofstream(dir / "quick.json") << R"({"steps": [
      {"invoke": "razivozev/window", "method": "displays"}, {"quit": true}]})";
    std::ofstream(dir / "waiting.json") << R"({"steps": [
      {"invoke": "razivozev/window", "method": "displays"},
      {"listen": "com.tervamond.app_links/events"}, {"wait": 50}]})";
  }
  // The executable's command line with `script`, on the home, without a session bus, so that
  // every hand-over takes the home's socket.
  std::string command(const char* script, const std::string& rest) const {
    return "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR RAZIVOZEV_HOME='" + home.string() +
           "' RAZIVOZEV_DART_SCRIPT='" + (dir / script).string() + "' '" RAZIVOZEV_EXECUTABLE "' " +
           rest;
  }
  fs::path errors() const { return dir / "stderr.txt"; }

  testkit::TempDir dir{"launch-edges"};
  fs::path home = dir / "home";
};

struct Ran {
  int status = -1;
  std::string out;         // what reached the launch's stdout
  std::string log;         // its stderr
  bool delivered = false;  // its link reached the instance running on the home
};

std::string textOf(const std::vector<Value>& lines) {
  std::string out;
  for (const auto& line : lines) {
    auto text = platform::json::write(line);
    out += (text.ok() ? *text : std::string("?")) + "\n";
  }
  return out;
}

// The launch through sh, whose redirections come after the command.
std::function<Ran(const Launcher&)> plain(const char* script, std::string rest) {
  return [script, rest](const Launcher& l) {
    auto run = testsupport::runCommand("timeout 60 " + l.command(script, rest));
    Ran ran;
    ran.status = run.status;
    ran.out = run.out;
    ran.log = run.log;
    return ran;
  };
}

// The launch started by a shell that ignores `ignored` first, as nohup or a background job
// does; once it has printed its first reply it gets `sent`, then a terminate.
std::function<Ran(const Launcher&)> signalled(const char* ignored, int sent) {
  return [ignored, sent](const Launcher& l) {
    const std::string trap = *ignored ? std::string("trap '' ") + ignored + "; " : "";
    testsupport::AppProcess app("sh -c \"" + trap + "exec " +
                                l.command("waiting.json", "2>'" + l.errors().string() + "'") +
                                "\"");
    Ran ran;
    if (!app.started()) return ran;
    app.readUntil([](const Value& line) { return line["step"] == Value(0); },
                  testkit::kHangSeconds);
    // Pending together, the lower-numbered signal is taken first.
    app.signal(sent);
    app.signal(SIGTERM);
    ran.status = app.wait();
    ran.out = textOf(app.lines());
    ran.log = testsupport::readText(l.errors());
    return ran;
  };
}

// The launch meets a home whose instance holds the lock and reads the launch but never
// answers; `sent` comes once the launch has connected and waits for the answer.
std::function<Ran(const Launcher&)> interruptedWhileWaiting(int sent) {
  return [sent](const Launcher& l) {
    Ran ran;
    fs::create_directories(l.home);
    const int lock = ::open((l.home / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (l.home / "instance.socket").c_str(),
                 sizeof address.sun_path - 1);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ADD_FAILURE() << "no stand-in instance: " << std::strerror(errno);
      ::close(listener);
      ::close(lock);
      return ran;
    }
    testsupport::AppProcess app(
        l.command("quick.json", "razivozev://waiting 2>'" + l.errors().string() + "'"));
    int peer = -1;
    pollfd p{listener, POLLIN, 0};
    if (app.started() && ::poll(&p, 1, static_cast<int>(testkit::kHangSeconds * 1000)) == 1) {
      peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    EXPECT_GE(peer, 0) << "the launch never asked";
    app.signal(sent);
    ran.status = app.wait();
    ran.out = textOf(app.lines());
    ran.log = testsupport::readText(l.errors());
    for (int fd : {peer, listener, lock}) {
      if (fd >= 0) ::close(fd);
    }
    return ran;
  };
}

// A launch with a link while the instance runs on the home whose lock file was removed.
std::function<Ran(const Launcher&)> afterTheLockFileIsRemoved() {
  return [](const Launcher& l) {
    Ran ran;
    testsupport::AppProcess running(l.command("waiting.json", "2>/dev/null"));
    if (!running.readUntil([](const Value& line) { return line["step"] == Value(0); },
                           testkit::kHangSeconds)) {
      ADD_FAILURE() << "the instance did not start";
      return ran;
    }
    fs::remove(l.home / "instance.lock");
    auto run = testsupport::runCommand("timeout 60 " +
                                       l.command("quick.json", "razivozev://after-removal"));
    ran.status = run.status;
    ran.out = run.out;
    ran.log = run.log;
    // Only a launch that handed over says so; one that ran by itself would leave the wait
    // below to its bound.
    if (run.log.find("handed the link") == std::string::npos) return ran;
    ran.delivered = running
                        .readUntil(
                            [](const Value& line) {
                              return line["event"] == Value(kLinks) &&
                                     line["value"] == Value("razivozev://after-removal");
                            },
                            testkit::kHangSeconds)
                        .has_value();
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(), 128 + SIGTERM);
    return ran;
  };
}

// A launch with a link of `size` bytes while the instance runs on the home; a small launch
// after it shows what reached the instance by then.
std::function<Ran(const Launcher&)> aLinkOf(size_t size) {
  return [size](const Launcher& l) {
    Ran ran;
    // The instance's lines go to a file: a large line nobody reads at once would fill a pipe
    // and stall the instance.
    const fs::path lines = l.dir / "instance-lines.txt";
    testsupport::AppProcess running(
        l.command("waiting.json", ">'" + lines.string() + "' 2>/dev/null"));
    auto printed = [&](const std::string& text) {
      return testsupport::readText(lines).find(text) != std::string::npos;
    };
    if (!testkit::stepUntil([&] { return printed("\"step\":1"); }, [] { return false; })) {
      ADD_FAILURE() << "the instance did not start";
      return ran;
    }
    const std::string link = "razivozev://large/" + std::string(size, 'x');
    auto run = testsupport::runCommand("timeout 60 " + l.command("quick.json", link));
    ran.status = run.status;
    ran.out = run.out;
    ran.log = run.log;
    const std::string after = "razivozev://after-the-large";
    auto next = testsupport::runCommand("timeout 60 " + l.command("quick.json", after));
    EXPECT_EQ(next.status, 0) << next.log;
    EXPECT_TRUE(testkit::stepUntil([&] { return printed(after); }, [] { return false; }));
    ran.delivered = printed("\"value\":\"" + link + "\"");
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(), 128 + SIGTERM);
    return ran;
  };
}

TEST(LaunchEdges, EachLaunchEndsWithItsStatusAndItsOutputGoesWhereItShould) {
  enum class Output { Stdout, Nowhere, ToTheRunningInstance };
  struct Case {
    const char* name;
    std::function<Ran(const Launcher&)> launch;
    int status;
    Output output;
    const char* said;  // on stderr; empty for nothing in particular
  };
  const Case cases[] = {
      {"stdout closed", plain("quick.json", ">&-"), kExitOutput, Output::Nowhere,
       "razivozev: cannot write the output: Bad file descriptor"},
      {"stderr closed", plain("quick.json", "2>&-"), 0, Output::Stdout, ""},
      {"every standard stream closed", plain("quick.json", "<&- >&- 2>&-"), kExitOutput,
       Output::Nowhere, ""},
      {"a full output device, with a link", plain("quick.json", "razivozev://x >/dev/full"),
       kExitOutput, Output::Nowhere, "razivozev: cannot write the output: No space left on device"},
      {"help to a full output device", plain("quick.json", "--help >/dev/full"), kExitOutput,
       Output::Nowhere, "razivozev: cannot write the output: No space left on device"},
      {"the version to a full output device", plain("quick.json", "--version >/dev/full"),
       kExitOutput, Output::Nowhere, "razivozev: cannot write the output: No space left on device"},
      {"a hang-up ignored by the parent, as under nohup", signalled("HUP", SIGHUP), 128 + SIGTERM,
       Output::Stdout, ""},
      {"an interrupt ignored by the parent, as in a background job", signalled("INT", SIGINT),
       128 + SIGTERM, Output::Stdout, ""},
      {"a hang-up nobody set aside", signalled("", SIGHUP), 128 + SIGHUP, Output::Stdout, ""},
      {"an interrupt while waiting to hand over", interruptedWhileWaiting(SIGINT), 128 + SIGINT,
       Output::Nowhere, ""},
      {"a terminate while waiting to hand over", interruptedWhileWaiting(SIGTERM), 128 + SIGTERM,
       Output::Nowhere, ""},
      {"a hang-up while waiting to hand over", interruptedWhileWaiting(SIGHUP), 128 + SIGHUP,
       Output::Nowhere, ""},
      {"the lock file removed under the running instance", afterTheLockFileIsRemoved(), 0,
       Output::ToTheRunningInstance, "razivozev: handed the link to the instance running on "},
      {"a link of 100 KB while an instance runs", aLinkOf(100 * 1024), kExitLaunchTooLarge,
       Output::Nowhere, "razivozev: not handed over: the launch's arguments (102"},
      {"a link of 60 KB while an instance runs", aLinkOf(60 * 1024), 0,
       Output::ToTheRunningInstance, "razivozev: handed the link to the instance running on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher;
    const Ran ran = c.launch(launcher);
    EXPECT_EQ(ran.status, c.status) << ran.log;
    EXPECT_EQ(ran.out.empty(), c.output != Output::Stdout) << ran.out;
    EXPECT_EQ(ran.delivered, c.output == Output::ToTheRunningInstance);
    if (*c.said) {
      EXPECT_NE(ran.log.find(c.said), std::string::npos) << ran.log;
    }
    // Nothing the launch printed or logged ended up in a file of its home.
    const fs::path lock = launcher.home / "instance.lock";
    if (fs::exists(lock)) {
      EXPECT_EQ(fs::file_size(lock), 0u);
    }
  }
}

}  // namespace
}  // namespace shell
