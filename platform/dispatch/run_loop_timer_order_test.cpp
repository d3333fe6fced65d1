// The main run loop waits for the soonest of its timers, whatever order they were set in.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/dispatch.h"
#include "testing/wait.h"

namespace platform {
namespace {

TEST(RunLoopTimerOrder, TheSoonestTimerFiresWithinTheRunWhicheverWasSetFirst) {
  struct Case {
    const char* name;
    bool soonFirst;
  };
  for (const Case& c :
       {Case{"the soon one set first", true}, Case{"the soon one set last", false}}) {
    SCOPED_TRACE(c.name);
    auto main = makeThreadQueueFactory()->main();
    bool soonFired = false, lateFired = false;
    TimerToken soon, late;
    auto setSoon = [&] { soon = main->after(0.05, [&] { soonFired = true; }); };
    if (c.soonFirst) setSoon();
    late = main->after(testkit::kHangSeconds * 2, [&] { lateFired = true; });
    if (!c.soonFirst) setSoon();
    const auto start = std::chrono::steady_clock::now();
    RunLoop::runFor(testkit::kHangSeconds);
    // The soon one is due inside the run; then only the late one is left, past its end.
    EXPECT_TRUE(soonFired);
    EXPECT_FALSE(lateFired);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::duration<double>(testkit::kHangSeconds / 2));
    late.cancel();
    soon.cancel();
  }
}

}  // namespace
}  // namespace platform
