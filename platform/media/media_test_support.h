// Test helpers: waiting for the media objects on the main queue.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/media/clip_maker.h"
#include "platform/media/gst_backend.h"
#include "testing/wait.h"

namespace platform::media::testing {

// Runs `pump` until `done` holds or `seconds` of real time pass: by default a bound only a hang
// reaches, since media work runs on real threads and a loaded machine may take long.
inline bool waitFor(const std::function<void()>& pump, const std::function<bool()>& done,
                    double seconds = testkit::kHangSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

#ifdef RAZIVOZEV_TEST_CLIPS
// A clip made at build time ("plain.mp4", "silent.mp4", "rotated.mp4", "two_audio.mp4",
// "hd.mp4"); an empty path when this machine could not make it.
inline std::filesystem::path testClip(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(RAZIVOZEV_TEST_CLIPS) / name;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0 ? path : std::filesystem::path();
}
#endif

}  // namespace platform::media::testing
