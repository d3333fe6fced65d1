// Makes the demo's clip: two seconds of numbered frames with two audio tracks. A machine
// without the encoders gets an empty file and a warning; the demo then shows the player failing.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/media/clip_maker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.mp4\n", argv[0]);
    return 2;
  }
  platform::media::ClipPlan clip;
  clip.audioLanguages = {"en", "fr"};
  std::string error;
  std::filesystem::create_directories(std::filesystem::path(argv[1]).parent_path());
  if (!platform::media::makeClip(argv[1], clip, &error)) {
    std::fprintf(stderr, "warning: no demo clip: %s\n", error.c_str());
    // An empty file stands in, so the build goes on and the demo shows the player failing.
    std::ofstream(argv[1], std::ios::trunc).flush();
  }
  return 0;
}
