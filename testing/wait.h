// How long a test waits on real threads, processes, sockets or pipelines. Each such wait ends on
// its condition; the bound only stops a hung test, so a slow or busy machine never decides a
// verdict. Everything driven by the fake clock needs no bound at all.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testkit {

// Seconds: far past anything a loaded machine takes, short of the test runner's own timeout.
inline constexpr double kHangSeconds = 300;

inline std::chrono::steady_clock::time_point hangDeadline(double seconds = kHangSeconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

// Runs `step` (drain a queue, pump a run loop) until `done` holds; false only past the bound.
// `step` answers whether it did any work: when it did not, the loop naps briefly instead of
// spinning against the threads it waits for.
inline bool stepUntil(const std::function<bool()>& done, const std::function<bool()>& step,
                      double seconds = kHangSeconds) {
  const auto deadline = hangDeadline(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!step()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testkit
