// Test helpers: waiting for the media objects on the main queue.
#pragma once

#include <chrono>
#include <cstdint>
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

// A number's `bytes` lowest bytes, least or most significant first, as headers store them.
inline std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}
inline std::string be(uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}

}  // namespace platform::media::testing
