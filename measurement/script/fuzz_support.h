#pragma once

// What the script runtime's fuzz targets share.

#include <chrono>
#include <functional>

#include "measurement/script/native_work.h"

namespace script::fuzzing {

// The clock of one input of `runs` runs. The checkers can make a run's budget outlast a second,
// so this clock runs fast: every run's deadline together fits in half the fuzzer's one-second
// time-out.
inline std::function<double()> inputClock(int runs) {
  constexpr double kInputSeconds = 0.5;
  return [runs, start = std::chrono::steady_clock::now()] {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() * runs * kRunDeadlineSeconds / kInputSeconds;
  };
}

}  // namespace script::fuzzing
