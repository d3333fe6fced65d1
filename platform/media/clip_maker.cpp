/*
 * Builds GStreamer pipelines as launch strings, feeds them numbered frames and leaves media files
 * on disk, with helpers that read a frame's number back or damage a file. makeClip, makeClipAs and
 * makeHls check that the elements exist, compose a launch text and hand it to runWithFrames, which
 * pushes the frames, waits for the end and shuts the pipeline down. Only then do makeClip and
 * makeClipAs patch bytes in the file, for a turned track or an undeclared length. Launch texts
 * name their parts: "src" is the appsrc, "mux" the muxer.
 */
#include "platform/media/clip_maker.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/media/gst_backend.h"
#include "platform/media/gst_message.h"

namespace platform::media {

// The elements the generated clips need, to play and to be made.
std::vector<std::string> clipElements() {
  // makeClip refuses to run unless all of these exist, so a machine that could write the clip but
  // lacks playbin, say, gets none.
  return {"appsrc",   "videoconvert", "openh264enc",  "h264parse", "qtmux",
          "filesink", "playbin",      "appsink",      "videoflip", "avdec_h264",
          "qtdemux",  "avenc_aac",    "audiotestsrc", "taginject", "fakesink"};
}

// Bar 0, at the left, carries bit 7 and bar 7 carries bit 0: n = 5 (00000101) lights bars 5 and 7.
// Only the low eight bits show, so frame 256 looks like frame 0.
static void drawFrameNumber(uint8_t* rgb, int width, int height, int n) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int bar = x * 8 / width;
      // A white mark in the top left corner tells a mirrored frame from a turned one.
      const bool mark = x < width / 8 && y < height / 8;
      const uint8_t v = mark || (n >> (7 - bar)) & 1 ? 255 : 0;
      // Rows are packed without padding. GStreamer's default RGB layout pads rows to four bytes,
      // so the two agree only while width * 3 is a multiple of 4, as 320 * 3 = 960 is.
      uint8_t* p = rgb + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = p[1] = p[2] = v;
    }
  }
}

// The number the bars of an upright BGRA frame show; -1 for no frame.
int readFrameNumber(const flutter::PixelBuffer& b) {
  if (b.width <= 0 || b.height <= 0) return -1;
  int n = 0;
  for (int bar = 0; bar < 8; ++bar) {
    // The middle of each bar, away from edges that compression blurs: at width 320, bar 0 is read
    // at x = 20 and bar 7 at x = 300. Half the height keeps clear of the corner mark, which would
    // otherwise turn bar 0 white.
    const size_t x = static_cast<size_t>((2 * bar + 1) * b.width / 16);
    const size_t y = static_cast<size_t>(b.height / 2);
    const uint8_t* p = b.pixels.data() + y * b.bytesPerRow + x * 4;
    // Lossy coding moves black and white off 0 and 255, so the mean of the three colours is held
    // against the middle. The leftmost bar comes first and ends up as the highest bit.
    n = (n << 1) | ((p[0] + p[1] + p[2]) / 3 > 128 ? 1 : 0);
  }
  return n;
}

// Blocks until the pipeline reports its end or an error, or two minutes pass. A timeout gives no
// message: the result is false and *error keeps what it held.
static bool runToEnd(GstElement* pipeline, std::string* error) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && messageType(m) == GST_MESSAGE_EOS;
  if (m && !ok && error) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    *error = e ? e->message : "error";
    if (e) g_error_free(e);
  }
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  return ok;
}

// The H.264 encoder hands every frame on as it takes it and keeps none back, yet at the end of
// the stream its drain asks the library for one more frame, which the library refuses with an
// error line of its own on stderr. The end goes past the encoder instead: nothing is left in it.
static GstPadProbeReturn endPastEncoder(GstPad*, GstPadProbeInfo* info, gpointer encoder) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // Other events, such as caps and segment, must still reach the encoder.
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  GstPad* src = gst_element_get_static_pad(GST_ELEMENT(encoder), "src");
  if (!src) return GST_PAD_PROBE_OK;
  // Sent from the encoder's source pad, a new end event reaches the parser and muxer behind the
  // frames already handed on, so the file is still finished properly.
  gst_pad_push_event(src, gst_event_new_eos());
  gst_object_unref(src);
  // Dropping the original keeps the encoder from seeing the end and starting its drain.
  return GST_PAD_PROBE_DROP;
}

// Has to run before frames flow, so that the probe is in place when the end arrives. The probe
// gets the element as a bare pointer, without a reference of its own; it sits on that same
// element's sink pad.
static void skipEncoderDrains(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::strcmp(gst_plugin_feature_get_name(factory), "openh264enc") == 0) {
      if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &endPastEncoder, element,
                          nullptr);
        gst_object_unref(sink);
      }
    }
    // Releases the reference to this element before the iterator stores the next one in the same
    // value.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Pushes the numbered frames into the "src" appsrc of `launch` and runs it to its end.
static bool runWithFrames(const std::string& launch, const ClipPlan& clip, std::string* error,
                          bool variableRate = false) {
  GError* e = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &e);
  if (!pipeline) {
    if (error) *error = e ? e->message : "parse failed";
    if (e) g_error_free(e);
    return false;
  }
  // gst_parse_launch may return a pipeline and still report an error it could recover from; that
  // one is freed and ignored.
  if (e) g_error_free(e);
  skipEncoderDrains(pipeline);
  // Null when the launch text has no appsrc, as for audio-only formats. No frames are pushed then,
  // and the audio source ends the stream after its own count of buffers.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const size_t size = static_cast<size_t>(clip.width) * clip.height * 3;
  for (int n = 0; src && n < clip.frames; ++n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    drawFrameNumber(map.data, clip.width, clip.height, n);
    gst_buffer_unmap(buffer, &map);
    if (variableRate) {
      // Frames a fifth of a frame early or late in turn, none with a duration.
      const int shift = n % 2 ? -1 : (n > 0 ? 1 : 0);
      // Times are counted in fifths of a frame. At 25 fps frame 1 falls at 4/125 s (32 ms, not 40)
      // and frame 2 at 11/125 s (88 ms, not 80). Frame 0 is not shifted, as its time cannot go
      // below zero.
      GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(5 * n + shift, GST_SECOND, 5 * clip.fps);
    } else {
      // Worked out from n each time instead of adding up durations, so rounding does not build up
      // at rates such as 30 fps, where a frame is no whole number of nanoseconds.
      GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(n, GST_SECOND, clip.fps);
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, clip.fps);
    }
    // The appsrc takes over the buffer, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  if (src) {
    // Without this the muxer would never finish the file and runToEnd would wait out its two
    // minutes.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
  }
  bool ok = runToEnd(pipeline, error);
  // An element must be in the NULL state before its last reference goes. This also closes the
  // output file, which the callers may go on to patch.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

// The frame rate must stay last: makeClipAs cuts the text at ",framerate=" to put a variable rate
// in its place.
static std::string rawCaps(const ClipPlan& clip) {
  return "video/x-raw,format=RGB,width=" + std::to_string(clip.width) +
         ",height=" + std::to_string(clip.height) + ",framerate=" + std::to_string(clip.fps) + "/1";
}

// Sets the display matrix of the file's first track.
static bool turnFirstTrack(const std::filesystem::path& file, const CGAffineTransform& t) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // `at` is the offset of the box's type, not of the size before it. The check below allows for
  // the longer layout, so it covers both.
  const size_t at = bytes.find("tkhd");
  if (at == std::string::npos || at + 4 + 52 + 36 > bytes.size()) return false;
  // Version 1 of the box has 64-bit times and duration, which put the matrix 12 bytes further on
  // than version 0 does.
  const size_t matrix = at + 4 + (bytes[at + 4] == 1 ? 52 : 40);
  const auto fixed = [](double v) { return static_cast<int32_t>(v * 0x10000); };
  // The first two columns are 16.16 fixed point and the last is 2.30, where 0x40000000 is 1. A
  // quarter turn {0, 1, -1, 0} stores 0x10000 for b and 0xffff0000 for c. The translation tx, ty
  // is written as zero whatever `t` holds.
  const int32_t m[9] = {fixed(t.a), fixed(t.b), 0, fixed(t.c), fixed(t.d), 0, 0, 0, 0x40000000};
  for (int i = 0; i < 9; ++i) {
    const auto v = static_cast<uint32_t>(m[i]);
    for (int b = 0; b < 4; ++b) bytes[matrix + i * 4 + b] = static_cast<char>(v >> (24 - 8 * b));
  }
  // A file stream needs a seek between reading and writing. The length has not changed, so the
  // bytes go back over the old ones.
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as empty, which each caller's own length or search check
// turns into a failure.
static std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Truncates first, so a shortened file keeps no tail of its old content.
static bool writeAll(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The caller checks that `at + bytes` lies within the string. The cast to uint8_t keeps bytes from
// 0x80 up from being sign-extended over the rest.
static uint64_t bigEndian(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A fragmented MP4 as a live writer leaves it: the movie's length in its fragment header is
// zero, and the index of fragments at the end is gone.
static bool dropDeclaredLength(const std::filesystem::path& file) {
  std::string bytes = readAll(file);
  const size_t mehd = bytes.find("mehd");
  if (mehd == std::string::npos || mehd + 16 > bytes.size()) return false;
  // The duration follows the type, a version byte and three flag bytes; version 1 makes it 64 bits
  // wide. The check above has made room for the wide form.
  const int width = bytes[mehd + 4] == 1 ? 8 : 4;
  std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(mehd + 8), width, '\0');
  // The index ends the file, and its last box says how long the index is.
  if (bytes.size() >= 16 && bytes.compare(bytes.size() - 12, 4, "mfro") == 0) {
    // The last box is 16 bytes long, so its type starts 12 from the end. Its final four bytes give
    // the size of the whole index, itself included, so cutting that many removes both.
    const uint64_t index = bigEndian(bytes, bytes.size() - 4, 4);
    if (index <= bytes.size()) bytes.resize(bytes.size() - index);
  }
  return writeAll(file, bytes);
}

// An MP4 file with its index first, so it also plays from a server without ranges.
bool makeClip(const std::filesystem::path& out, const ClipPlan& clip, std::string* error) {
  if (!gstHasElements(clipElements())) {
    if (error) *error = "GStreamer or one of its elements is missing";
    return false;
  }
  std::string launch =
      "appsrc name=src format=time caps=" + rawCaps(clip) +
      " ! videoconvert ! openh264enc bitrate=" + std::to_string(clip.bitrate) +
      " gop-size=" + std::to_string(clip.fps) +
      " ! h264parse ! queue ! qtmux name=mux faststart=true ! filesink location=\"" + out.string() +
      "\"";
  // One audio buffer lasts one picture frame, which lets buffer counts be given in frames: 44100 /
  // 25 = 1764 samples. The division rounds down, so at 24 fps the sound ends slightly early. fps
  // must not be zero.
  const int samples = 44100 / clip.fps;
  int freq = 440;
  for (const auto& language : clip.audioLanguages) {
    launch += " audiotestsrc num-buffers=" +
              std::to_string(clip.audioFrames > 0 ? clip.audioFrames : clip.frames) +
              " samplesperbuffer=" + std::to_string(samples) + " freq=" + std::to_string(freq) +
              " ! audioconvert";
    if (!language.empty()) launch += " ! taginject tags=\"language-code=" + language + "\"";
    launch += " ! avenc_aac ! queue ! mux.";
    // Each track is 220 Hz above the one before: 440, 660, 880.
    freq += 220;
  }
  if (!runWithFrames(launch, clip, error)) return false;
  // Runs after the pipeline has closed the file; an upright clip is left as the muxer wrote it.
  if (!CGAffineTransformIsIdentity(clip.display) && !turnFirstTrack(out, clip.display)) {
    if (error) *error = "no track header to turn";
    return false;
  }
  return true;
}

const std::vector<ClipFormatInfo>& clipFormats() {
  static const std::vector<ClipFormatInfo> formats = {
      {ClipFormat::Mp4IndexLast, "index_last.mp4", true},
      {ClipFormat::FragmentedMp4, "fragmented.mp4", true},
      {ClipFormat::FragmentedMp4WithoutLength, "fragmented_without_length.mp4", true},
      {ClipFormat::VariableRateMp4, "variable_rate.mp4", true},
      {ClipFormat::Matroska, "clip.mkv", true},
      {ClipFormat::MatroskaStream, "stream.mkv", true},
      {ClipFormat::WebM, "clip.webm", true},
      {ClipFormat::Ogg, "clip.ogv", true},
      {ClipFormat::Avi, "clip.avi", true},
      {ClipFormat::MpegTs, "clip.ts", true},
      {ClipFormat::Mp3, "clip.mp3", false},
      {ClipFormat::Wav, "clip.wav", false},
      {ClipFormat::Flac, "clip.flac", false},
      {ClipFormat::M4a, "clip.m4a", false},
      {ClipFormat::Matroska422, "yuv422.mkv", true},
      {ClipFormat::MatroskaGbr, "gbr.mkv", true},
  };
  return formats;
}

// Picks a recipe, checks its elements, joins the recipe into a launch text and runs it. From the
// plan it uses size, rates and frame count; audioLanguages, audioFrames and display have no effect
// here.
bool makeClipAs(const std::filesystem::path& out, const ClipPlan& clip, ClipFormat format,
                std::string* error) {
  struct Recipe {
    std::string video;  // encoder and parser, "" for none
    std::string audio;
    std::string mux;  // named "mux"; "" when the audio goes straight to the file
    std::vector<std::string> elements;
  };
  const std::string h264 = "openh264enc bitrate=" + std::to_string(clip.bitrate) +
                           " gop-size=" + std::to_string(clip.fps) + " ! h264parse";
  Recipe r;
  switch (format) {
    case ClipFormat::Mp4IndexLast:
      r = {h264, "avenc_aac", "qtmux name=mux faststart=false", {"openh264enc", "qtmux"}};
      break;
    case ClipFormat::FragmentedMp4:
    case ClipFormat::FragmentedMp4WithoutLength:
      // Both fragmented formats share this pipeline; the one without a length is patched after the
      // run.
      r = {h264, "avenc_aac", "mp4mux name=mux fragment-duration=500", {"openh264enc", "mp4mux"}};
      break;
    case ClipFormat::VariableRateMp4:
      r = {h264, "", "qtmux name=mux", {"openh264enc", "qtmux"}};
      break;
    case ClipFormat::Matroska:
      r = {h264, "avenc_aac", "matroskamux name=mux", {"openh264enc", "matroskamux"}};
      break;
    case ClipFormat::MatroskaStream:
      r = {h264,
           "avenc_aac",
           "matroskamux name=mux streamable=true",
           {"openh264enc", "matroskamux"}};
      break;
    case ClipFormat::WebM:
      r = {"vp8enc deadline=1 keyframe-max-dist=" + std::to_string(clip.fps),
           "vorbisenc",
           "webmmux name=mux",
           {"vp8enc", "vorbisenc", "webmmux"}};
      break;
    case ClipFormat::Matroska422:
    case ClipFormat::MatroskaGbr:
      // The caps in front of the encoder force videoconvert to deliver exactly this pixel format;
      // otherwise the two could settle on another.
      r = {std::string("video/x-raw,format=") +
               (format == ClipFormat::Matroska422 ? "Y42B" : "GBR_10LE") + " ! avenc_ffv1",
           "avenc_aac",
           "matroskamux name=mux",
           {"avenc_ffv1", "matroskamux"}};
      break;
    case ClipFormat::Ogg:
      r = {"theoraenc", "vorbisenc", "oggmux name=mux", {"theoraenc", "vorbisenc", "oggmux"}};
      break;
    case ClipFormat::Avi:
      r = {h264, "lamemp3enc", "avimux name=mux", {"openh264enc", "lamemp3enc", "avimux"}};
      break;
    case ClipFormat::MpegTs:
      r = {h264,
           "avenc_aac ! aacparse",
           "mpegtsmux name=mux",
           {"openh264enc", "aacparse", "mpegtsmux"}};
      break;
    case ClipFormat::Mp3:
      r = {"", "lamemp3enc ! xingmux", "", {"lamemp3enc", "xingmux"}};
      break;
    case ClipFormat::Wav:
      r = {"", "wavenc", "", {"wavenc"}};
      break;
    case ClipFormat::Flac:
      r = {"", "flacenc", "", {"flacenc"}};
      break;
    case ClipFormat::M4a:
      r = {"", "avenc_aac", "mp4mux name=mux", {"avenc_aac", "mp4mux"}};
      break;
  }
  // Required for every format, used or not, so even Wav needs appsrc and avenc_aac on the machine.
  r.elements.insert(r.elements.end(), {"appsrc", "videoconvert", "audiotestsrc", "audioconvert",
                                       "filesink", "h264parse", "avenc_aac"});
  if (!gstHasElements(r.elements)) {
    if (error) *error = "GStreamer or one of its elements is missing";
    return false;
  }
  const std::string file = "filesink location=\"" + out.string() + "\"";
  std::string launch;
  // The muxer and file come first and the branches link to it by name: "qtmux name=mux ! filesink
  // ... appsrc ... ! queue ! mux. audiotestsrc ... ! queue ! mux."
  if (!r.mux.empty()) launch = r.mux + " ! " + file;
  if (!r.video.empty()) {
    std::string caps = rawCaps(clip);
    // A rate of 0/1 is GStreamer's way of saying variable; runWithFrames then gets its flag to
    // space the frames unevenly.
    if (format == ClipFormat::VariableRateMp4)
      caps = caps.substr(0, caps.rfind(",framerate=")) + ",framerate=0/1";
    launch += " appsrc name=src format=time caps=" + caps + " ! videoconvert ! " + r.video +
              " ! queue ! mux.";
  }
  if (!r.audio.empty()) {
    const int samples = 44100 / clip.fps;
    launch += " audiotestsrc num-buffers=" + std::to_string(clip.frames) +
              " samplesperbuffer=" + std::to_string(samples) + " ! audioconvert ! " + r.audio +
              (r.mux.empty() ? " ! " + file : " ! queue ! mux.");
  }
  if (!runWithFrames(launch, clip, error, format == ClipFormat::VariableRateMp4)) return false;
  if (format == ClipFormat::FragmentedMp4WithoutLength && !dropDeclaredLength(out)) {
    if (error) *error = "no fragment header to clear";
    return false;
  }
  return true;
}

bool flipBits(const std::filesystem::path& file, int count, uint32_t seed) {
  std::string bytes = readAll(file);
  if (bytes.size() < 10) return false;
  // A fixed generator, so a seed damages the same places on every machine.
  std::minstd_rand pick(seed);
  const size_t from = bytes.size() / 10;
  for (int i = 0; i < count; ++i) {
    // Places run from a tenth of the size to the last byte: 100 to 999 in a file of 1000. A bit
    // picked twice flips back, so `count` is the most that can differ.
    const size_t at = from + pick() % (bytes.size() - from);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (pick() % 8)));
  }
  return writeAll(file, bytes);
}

bool cutFile(const std::filesystem::path& file, double fraction) {
  const std::string bytes = readAll(file);
  if (bytes.empty()) return false;
  // Rounds down: half of 1001 bytes is 500. A fraction above 1 keeps the whole file; a negative
  // one is not allowed for.
  return writeAll(file, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
}

// One HLS rendition (MPEG-TS segments of a second and a media playlist) per size, and a master
// playlist "master.m3u8" that lists them with the given peak rates, in order.
bool makeHls(const std::filesystem::path& dir, const ClipPlan& clip,
             const std::vector<Rendition>& renditions, std::string* error) {
  if (!gstHasElements({"appsrc", "videoscale", "openh264enc", "h264parse", "hlssink2"})) {
    if (error) *error = "GStreamer or one of its elements is missing";
    return false;
  }
  std::string master = "#EXTM3U\n";
  for (size_t i = 0; i < renditions.size(); ++i) {
    const auto& r = renditions[i];
    const std::string name = "v" + std::to_string(i);
    // Segments start at key frames, and a gop-size of fps gives one each second to match
    // target-duration=1. The two zeros keep every segment on disk and in the playlist.
    std::string launch =
        "appsrc name=src format=time caps=" + rawCaps(clip) +
        " ! videoconvert ! videoscale ! video/x-raw,width=" + std::to_string(r.width) +
        ",height=" + std::to_string(r.height) +
        " ! openh264enc bitrate=" + std::to_string(r.bitrate) +
        " gop-size=" + std::to_string(clip.fps) +
        " ! h264parse ! hlssink2 target-duration=1 max-files=0 playlist-length=0"
        " location=\"" +
        (dir / (name + "_%05d.ts")).string() + "\" playlist-location=\"" +
        (dir / (name + ".m3u8")).string() + "\"";
    // The first rendition that fails ends the work, before any master playlist is written.
    if (!runWithFrames(launch, clip, error)) return false;
    // Players choose by this declared rate, which need not match the encoder's. The playlist name
    // is relative, so the directory can be served from anywhere.
    master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(r.declared) +
              ",RESOLUTION=" + std::to_string(r.width) + "x" + std::to_string(r.height) +
              ",FRAME-RATE=" + std::to_string(clip.fps) + ",CODECS=\"avc1.42c00d\"\n" + name +
              ".m3u8\n";
  }
  std::ofstream(dir / "master.m3u8") << master;
  return true;
}

}  // namespace platform::media
