// Test helpers: waiting for the media objects on the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/media/clip_maker.h"
#include "platform/media/gst_backend.h"

namespace platform::media::testing {

// Runs `pump` until `done` holds or `seconds` of real time pass.
inline bool waitFor(const std::function<void()>& pump, const std::function<bool()>& done,
                    double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::media::testing
