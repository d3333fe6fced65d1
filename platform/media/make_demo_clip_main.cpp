// Makes the demo's clip: two seconds of numbered frames with two audio tracks. A machine
// without the encoders gets an empty file and a warning; the demo then shows the player failing.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/media/clip_maker.h"

namespace {

// The H.264 encoder, drained at the end of the stream as every encoder is, answers the drain
// with an error line of its own on stderr although the clip is whole. Everything else the
// libraries say is passed on.
bool isDrainComplaint(const std::string& line) {
  return line.starts_with("[OpenH264]") && line.find("cmInitParaError") != std::string::npos;
}

class StderrFilter {
 public:
  StderrFilter() {
    int fds[2];
    saved_ = ::dup(2);
    if (saved_ < 0 || ::pipe(fds) != 0) return;
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      std::string pending;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          pass(pending.substr(0, end + 1));
          pending.erase(0, end + 1);
        }
      }
      if (!pending.empty()) pass(pending);
      ::close(in);
    });
  }
  ~StderrFilter() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);  // the pipe's last writer goes: the reader sees its end
    if (reader_.joinable()) reader_.join();
    ::close(saved_);
  }

 private:
  void pass(const std::string& line) {
    if (isDrainComplaint(line)) return;
    [[maybe_unused]] ssize_t n = ::write(saved_, line.data(), line.size());
  }
  int saved_ = -1;
  std::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.mp4\n", argv[0]);
    return 2;
  }
  platform::media::ClipPlan clip;
  clip.audioLanguages = {"en", "fr"};
  std::string error;
  std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
  bool made;
  {
    StderrFilter filter;
    made = platform::media::makeClip(argv[1], clip, &error);
  }
  if (!made) {
    std::fprintf(stderr, "warning: no demo clip: %s\n", error.c_str());
    // An empty file stands in, so the build goes on and the demo shows the player failing.
    std::ofstream(argv[1], std::ios::trunc).flush();
  }
  return 0;
}
