// Short clips made with GStreamer for tests and the demo: frame n shows n in binary as eight
// vertical bars (white for 1) and a white mark in its top left corner; audio tracks, a turned or
// mirrored track and HLS rendition sets on request.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/media/core_media.h"

namespace platform::media {

struct ClipPlan {
  int width = 320;
  int height = 240;
  int fps = 25;
  int frames = 50;
  // One audio track per language code; empty codes give untagged tracks.
  std::vector<std::string> audioLanguages;
  // How long the sound runs, in frames of the picture; 0: as long as the picture.
  int audioFrames = 0;
  // The first track's display matrix (its a, b, c, d, as a transform's): a camera held upright
  // writes a quarter turn clockwise, {0, 1, -1, 0}; a mirroring one a flip.
  CGAffineTransform display = CGAffineTransformIdentity;
  int bitrate = 1000000;
};

// The elements the clips need, to be made and to play.
std::vector<std::string> clipElements();
// The number the bars of an upright BGRA frame show; -1 for no frame.
int readFrameNumber(const flutter::PixelBuffer& b);
// An MP4 file with its index first, so it also plays from a server without ranges.
bool makeClip(const std::filesystem::path& out, const ClipPlan& clip, std::string* error = nullptr);

// The containers a clip can be made in besides the default MP4, each with the codecs it usually
// carries. Audio-only formats hold one audio track and no picture.
enum class ClipFormat {
  Mp4IndexLast,   // H.264 and AAC, the index after the samples
  FragmentedMp4,  // H.264 and AAC in fragments of half a second
  // As FragmentedMp4, but as a stream writes it: no length declared, no index of fragments.
  FragmentedMp4WithoutLength,
  VariableRateMp4,  // H.264 only, frames at uneven times and without durations
  Matroska,         // H.264 and AAC
  MatroskaStream,   // as written to a pipe: no duration, no index
  WebM,             // VP8 and Vorbis
  Ogg,              // Theora and Vorbis
  Avi,              // H.264 and MP3
  MpegTs,           // H.264 and AAC
  Mp3,              // with a frame-count header
  Wav,
  Flac,
  M4a,  // AAC in MP4
  // Lossless pictures (FFV1) in formats that players often cannot show as decoded, and AAC,
  // in Matroska: 4:2:2, and RGB as GBR planes of 10 bits.
  Matroska422,
  MatroskaGbr,
};
struct ClipFormatInfo {
  ClipFormat format;
  const char* name;  // the file name's extension included
  bool hasVideo;
};
const std::vector<ClipFormatInfo>& clipFormats();
// False, with the reason, when this machine lacks an element the format needs.
bool makeClipAs(const std::filesystem::path& out, const ClipPlan& clip, ClipFormat format,
                std::string* error = nullptr);

// Damage for tests. `count` bits flipped at places `seed` picks, all past the file's first tenth
// so that its type stays recognisable.
bool flipBits(const std::filesystem::path& file, int count, uint32_t seed);
// The file cut to its first `fraction` of bytes.
bool cutFile(const std::filesystem::path& file, double fraction);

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
