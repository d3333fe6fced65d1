// Short clips made with GStreamer for tests and the demo: frame n shows n in binary as eight
// vertical bars (white for 1); audio tracks, a turned track and HLS rendition sets on request.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"

namespace platform::media {

struct ClipPlan {
  int width = 320;
  int height = 240;
  int fps = 25;
  int frames = 50;
  // One audio track per language code; empty codes give untagged tracks.
  std::vector<std::string> audioLanguages;
  bool turned = false;  // the track's display matrix turns it a quarter clockwise
  int bitrate = 1000000;
};

// The elements the clips need, to be made and to play.
std::vector<std::string> clipElements();
// The number the bars of an upright BGRA frame show; -1 for no frame.
int readFrameNumber(const flutter::PixelBuffer& b);
// An MP4 file with its index first, so it also plays from a server without ranges.
bool makeClip(const std::filesystem::path& out, const ClipPlan& clip, std::string* error = nullptr);

// One HLS rendition (MPEG-TS segments of a second and a media playlist) per size, and a master
// playlist "master.m3u8" that lists them with the given peak rates, in order.
struct Rendition {
  int width;
  int height;
  int bitrate;   // encoder rate
  int declared;  // BANDWIDTH in the master playlist
};
bool makeHls(const std::filesystem::path& dir, const ClipPlan& clip,
             const std::vector<Rendition>& renditions, std::string* error = nullptr);

}  // namespace platform::media
