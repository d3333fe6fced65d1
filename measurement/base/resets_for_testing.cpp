/*
 * Keeps one process-wide, mutex-guarded list of callbacks that is appended to and not cleared, so
 * a reset runs again on each later call.
 */
#include "measurement/base/resets_for_testing.h"

#include <mutex>
#include <vector>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::function<void()>> resets;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static that registers into it
  return *r;
}

}  // namespace

void APMAddResetForTesting(std::function<void()> reset) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.resets.push_back(std::move(reset));
}

void APMResetAllForTesting() {
  std::vector<std::function<void()>> resets;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied so the callbacks run unlocked: one that registers another would otherwise deadlock.
    resets = r.resets;
  }
  for (auto& reset : resets) reset();
}
