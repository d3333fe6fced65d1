#include "platform/appkit/workspace.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform::appkit {

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Workspace>& sharedSlot() {
  static std::shared_ptr<Workspace> w;
  return w;
}

struct Run {
  std::optional<int> exitCode;  // none while still running at the time limit
  std::string output;
};

constexpr double kMimeQueryTimeout = 5;

// Starts `args` without a shell, its standard output on `out` and its input empty; none when
// it cannot start.
std::optional<pid_t> spawnProgram(const std::vector<std::string>& args, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// The exit status of `pid` once it has ended; none when it cannot be waited for.
std::optional<int> waitForExit(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs `args` without a shell, reading its standard output when `capture` is set (else it goes
// to stderr: our stdout belongs to the Dart side's lines); none when it cannot start. Without a
// timeout it waits for the child's exit; a child still running after `timeout` seconds is left
// to finish and reaped on its own.
std::optional<Run> runProgram(const std::vector<std::string>& args, std::optional<double> timeout,
                              bool capture = true) {
  int out[2] = {-1, -1};
  if (capture && pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  auto spawned = spawnProgram(args, capture ? out[1] : STDERR_FILENO);
  if (capture) close(out[1]);
  if (!spawned) {
    if (capture) close(out[0]);
    return std::nullopt;
  }
  const pid_t pid = *spawned;
  Run run;
  if (!timeout) {
    char buffer[4096];
    while (capture) {
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n > 0 && run.output.size() < 64 * 1024) run.output.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (capture) close(out[0]);
    run.exitCode = waitForExit(pid);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout);
  char buffer[4096];
  bool open = capture;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n > 0) {
      // A handler name is short; a flood of output is not one.
      if (run.output.size() < 64 * 1024) run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      open = false;
    }
  }
  if (capture) close(out[0]);
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::thread([pid] {
        int s = 0;
        while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return run;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

std::vector<std::filesystem::path> dataFolders() {
  std::vector<std::filesystem::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home) {
    out.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    out.push_back(std::filesystem::path(h) / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  std::string dir;
  while (std::getline(list, dir, ':')) {
    if (!dir.empty()) out.emplace_back(dir);
  }
  return out;
}

}  // namespace

std::shared_ptr<Workspace> Workspace::sharedWorkspace() {
  std::lock_guard lock(sharedMutex());
  auto& w = sharedSlot();
  if (!w) w = std::make_shared<XdgWorkspace>();
  return w;
}

void Workspace::setSharedWorkspace(std::shared_ptr<Workspace> workspace) {
  std::lock_guard lock(sharedMutex());
  sharedSlot() = std::move(workspace);
}

void Workspace::openURLWithCompletion(const URL& url, std::function<void(bool)> completion) {
  completion(openURL(url));
}

bool XdgWorkspace::openURL(const URL& url) {
  auto run = runProgram({programs_.open, url.string()}, std::nullopt, false);
  return run && run->exitCode == 0;
}

void XdgWorkspace::openURLWithCompletion(const URL& url, std::function<void(bool)> completion) {
  auto pid = spawnProgram({programs_.open, url.string()}, STDERR_FILENO);
  if (!pid) {
    completion(false);
    return;
  }
  // Not a queue's thread: a quit waits for the work of its queues, and the opener (which
  // may start a browser and wait for it) is no work of ours.
  std::thread([pid = *pid, completion = std::move(completion)] {
    const auto status = waitForExit(pid);
    completion(status == 0);
  }).detach();
}

void Workspace::URLForApplicationToOpenURLWithCompletion(
    const URL& url, std::function<void(std::optional<std::filesystem::path>)> completion) {
  completion(URLForApplicationToOpenURL(url));
}

std::optional<std::filesystem::path> XdgWorkspace::URLForApplicationToOpenURL(const URL& url) {
  return handlerFor(programs_, url);
}

void XdgWorkspace::URLForApplicationToOpenURLWithCompletion(
    const URL& url, std::function<void(std::optional<std::filesystem::path>)> completion) {
  // Not a queue's thread: each query may take seconds, and a quit must not wait for them.
  std::thread([programs = programs_, url, completion = std::move(completion)] {
    completion(handlerFor(programs, url));
  }).detach();
}

std::optional<std::filesystem::path> XdgWorkspace::handlerFor(const Programs& programs,
                                                              const URL& url) {
  std::string type = "x-scheme-handler/" + url.scheme();
  if (url.isFileURL()) {
    auto path = url.filePath();
    if (!path || !std::filesystem::exists(*path)) return std::nullopt;
    auto query =
        runProgram({programs.mime, "query", "filetype", path->string()}, kMimeQueryTimeout);
    if (!query || query->exitCode != 0) return std::nullopt;
    type = trimmed(query->output);
    if (type.empty()) return std::nullopt;
  }
  auto query = runProgram({programs.mime, "query", "default", type}, kMimeQueryTimeout);
  if (!query || query->exitCode != 0) return std::nullopt;
  std::string entry = trimmed(query->output);
  // One desktop entry name; anything else is not an answer.
  if (entry.empty() || entry.find('/') != std::string::npos ||
      entry.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  auto folders = programs.dataFolders.empty() ? dataFolders() : programs.dataFolders;
  for (const auto& folder : folders) {
    auto candidate = folder / "applications" / entry;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  // The desktop knows the handler even when its entry lies elsewhere.
  return std::filesystem::path(entry);
}

void FakeWorkspace::setHandler(const std::string& scheme, std::filesystem::path application) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(scheme, std::move(application));
}

void FakeWorkspace::setOpenFails(bool fails) {
  std::lock_guard lock(mutex_);
  openFails_ = fails;
}

std::vector<std::string> FakeWorkspace::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool FakeWorkspace::openURL(const URL& url) {
  bool handled = URLForApplicationToOpenURL(url).has_value();
  std::lock_guard lock(mutex_);
  if (!handled || openFails_) return false;
  opened_.push_back(url.string());
  return true;
}

std::optional<std::filesystem::path> FakeWorkspace::URLForApplicationToOpenURL(const URL& url) {
  std::lock_guard lock(mutex_);
  for (const auto& [scheme, app] : handlers_) {
    if (scheme == url.scheme()) return app;
  }
  return std::nullopt;
}

}  // namespace platform::appkit
