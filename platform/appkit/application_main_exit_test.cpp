// The whole main, in a child process as it ends the process's queues for good: a line printed
// at the end waits for the run to end, and work still running at exit is logged, not waited out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/appkit/application.h"
#include "platform/dispatch/dispatch.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace platform::appkit {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int runMainWithBusyQueueAtExit(const std::filesystem::path& out) {
  int failures = 0;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  if (!std::freopen(out.c_str(), "w", stdout)) return 100;
  testkit::ScopedEnvOptions options;
  options.realQueues = true;
  testkit::ScopedEnv env(options);
  static std::atomic<bool> never{false};
  bool heldDuringRun = false;
  char name[] = "razivozev-tests";
  char* argv[] = {name, nullptr};
  const int code = ApplicationMain(1, argv, [&]() -> runtime::ObjectPtr {
    Env::current().mainQueue()->async([&, out] {
      printAtEnd("closing words");
      std::fflush(stdout);
      heldDuringRun = readAll(out).find("closing words") == std::string::npos;
      // Work that never ends is still running when the application exits. Work only queued
      // by then never starts, so the quit waits until it runs.
      static std::atomic<bool> started{false};
      Env::current().queues->global()->async([] {
        started = true;
        while (!never) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      });
      const auto bound = std::chrono::steady_clock::now() +
                         std::chrono::seconds(static_cast<int>(testkit::kHangSeconds));
      while (!started && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
      Application::sharedApplication()->terminate(4);
    });
    return nullptr;
  });
  std::fflush(stdout);
  expect(code == 4, "the quit's code is answered");
  expect(heldDuringRun, "the closing line waits for the run to end");
  expect(readAll(out).find("closing words") != std::string::npos, "the closing line is printed");
  expect(env.log().contains("Queue work was still running at exit"), "busy queues are logged");
  std::fflush(stderr);
  return failures;
}

TEST(ApplicationMainExit, AClosingLineWaitsForTheEndAndBusyQueuesAreLogged) {
  testkit::TempDir dir;
  const auto out = dir / "stdout.txt";
  EXPECT_EXIT(::_exit(runMainWithBusyQueueAtExit(out)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::appkit
