// Makes the media tests' clips into a folder: two seconds of numbered 320x240 frames at 25 per
// second, as "plain.mp4" (one untagged audio track), "silent.mp4" (no audio), "rotated.mp4"
// (no audio, turned a quarter clockwise by the track's display matrix) and "two_audio.mp4"
// (audio in English and French); and "hd.mp4", a fifth of a second of 1920x1080 frames
// without audio. A machine without the encoders gets empty files and a warning; the tests
// that need them then skip.
#include <cstdio>
#include <fstream>

#include "platform/media/clip_maker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  namespace media = platform::media;
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  media::ClipPlan plain;
  plain.audioLanguages = {""};
  media::ClipPlan rotated;
  rotated.display = {0, 1, -1, 0, 0, 0};
  media::ClipPlan twoAudio;
  twoAudio.audioLanguages = {"en", "fr"};
  media::ClipPlan hd;
  hd.width = 1920;
  hd.height = 1080;
  hd.frames = 5;
  const std::pair<const char*, media::ClipPlan> clips[] = {
      {"plain.mp4", plain},     {"silent.mp4", media::ClipPlan{}},
      {"rotated.mp4", rotated}, {"two_audio.mp4", twoAudio},
      {"hd.mp4", hd},
  };
  std::string error;
  bool ok = true;
  for (const auto& [name, plan] : clips) {
    if (ok) ok = media::makeClip(dir / name, plan, &error);
  }
  if (!ok) {
    std::fprintf(stderr, "warning: no test clips: %s\n", error.c_str());
    // Empty files stand in, so the build goes on and the tests that need the clips skip.
    for (const auto& [name, plan] : clips) std::ofstream(dir / name, std::ios::trunc).flush();
  }
  return 0;
}
