// Runs the built application as a child process and reads the JSON lines it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/value.h"

namespace shell::testsupport {

struct AppOutput {
  int status = -1;  // the exit status, or -1 when the process did not exit normally
  std::vector<platform::Value> lines;
  std::vector<std::string> unreadable;  // stdout lines that are not JSON
  // What the run wrote on stderr (empty where the command sends it elsewhere itself), for the
  // failure messages: a checker's report or the application's last log lines say why it ended.
  std::string log;
};

// A file's whole text (empty when there is none): what a run sent to a log file of its own.
inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Spawn attributes that give the started shell, and so the program it runs, the default action
// for every signal a test's runner may have set aside (nohup ignores hang-ups, a background job
// interrupts) and no blocked signal: what a test expects of the program must not depend on how
// the test itself was started. A case that wants a signal ignored sets that up in its command.
struct DefaultSignals {
  DefaultSignals() {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, signal);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attributes); }
  DefaultSignals(const DefaultSignals&) = delete;
  DefaultSignals& operator=(const DefaultSignals&) = delete;
  posix_spawnattr_t attributes;
};

// Runs `command` through the shell: its exit status (-1 when it did not exit normally), its
// stdout and its stderr.
struct CommandOutput {
  int status = -1;
  std::string out;
  std::string log;
};
inline CommandOutput runCommand(const std::string& command) {
  CommandOutput run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  // An unnamed file rather than a second pipe: nothing to interleave with stdout's reads, and
  // a long log cannot block the process.
  FILE* log = std::tmpfile();
  if (log) ::fcntl(fileno(log), F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (log) posix_spawn_file_actions_adddup2(&actions, fileno(log), 2);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  DefaultSignals signals;
  if (posix_spawn(&pid, "/bin/sh", &actions, &signals.attributes, const_cast<char**>(argv),
                  ::environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buffer[4096];
  while (pid > 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int raw = 0;
  if (pid > 0) {
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  if (log) {
    std::rewind(log);
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, log)) > 0) run.log.append(buffer, got);
    std::fclose(log);
  }
  return run;
}

// Runs `command` through the shell and splits its stdout into JSON lines; its stderr is kept.
inline AppOutput runForJsonLines(const std::string& command) {
  CommandOutput ran = runCommand(command);
  AppOutput run;
  run.status = ran.status;
  run.log = std::move(ran.log);
  const std::string& text = ran.out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    auto parsed = platform::json::parse(line);
    if (parsed.ok()) {
      run.lines.push_back(*parsed);
    } else {
      run.unreadable.emplace_back(line);
    }
    start = end + 1;
  }
  return run;
}

// The application running beside the test: started through sh (whose `exec` makes the
// process the application itself, so that signals reach it), its stdout read line by line as
// it comes. Ended with SIGKILL if still running when the object goes.
class AppProcess {
 public:
  explicit AppProcess(const std::string& command) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string shellCommand = "exec " + command;
    const char* argv[] = {"/bin/sh", "-c", shellCommand.c_str(), nullptr};
    DefaultSignals signals;
    if (posix_spawn(&pid_, "/bin/sh", &actions, &signals.attributes, const_cast<char**>(argv),
                    ::environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~AppProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads JSON lines until one satisfies `match`, for up to `seconds` (a generous bound, not
  // a pace); every line read is kept in lines().
  std::optional<platform::Value> readUntil(const std::function<bool(const platform::Value&)>& match,
                                           double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    for (;;) {
      size_t end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        auto parsed = platform::json::parse(line);
        if (!parsed.ok()) continue;
        lines_.push_back(*parsed);
        if (match(*parsed)) return *parsed;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;  // the application closed its stdout
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end; the exit status, or -1 when the application did not exit normally.
  int wait() {
    if (pid_ <= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // What it printed until the end: the pipe ends once the rest is read.
    readUntil([](const platform::Value&) { return false; }, 5);
    return status_;
  }

  const std::vector<platform::Value>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string pending_;
  std::vector<platform::Value> lines_;
};

}  // namespace shell::testsupport
