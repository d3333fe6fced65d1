// The end of an item is announced only when its media was decoded to its end. Sound that its
// decoder gives up on part way, a frame skipped as damaged, or a file or body cut short of the
// length its container declares, fails as incomplete and stays where playback stopped; the same
// files whole, and files whose writer left their sizes open, play to their end.
#include <gst/gst.h>
#include <gst/tag/tag.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class PlayedWhole : public testing::GstMediaFixture {};

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
bool writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
using testing::be;
using testing::le;

// Runs a pipeline to its end; a sink that cannot go back to fill in sizes ends it with an
// error, after every byte went out.
bool runPipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* m = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = m != nullptr;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ended;
}

// Three seconds of a tone through `encoder` into the file.
bool encodeTone(const std::filesystem::path& out, const std::string& encoder) {
  GstElement* p = gst_parse_launch(("audiotestsrc num-buffers=75 samplesperbuffer=1764 ! "
                                    "audioconvert ! " +
                                    encoder + " ! filesink location=\"" + out.string() + "\"")
                                       .c_str(),
                                   nullptr);
  return p && runPipeline(p) && std::filesystem::file_size(out) > 0;
}

// A WAV written into a pipe, as a streaming writer leaves it: its sizes never filled in.
bool streamedWav(const std::filesystem::path& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::string bytes;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
  });
  GstElement* p =
      gst_parse_launch(("audiotestsrc num-buffers=75 samplesperbuffer=1764 ! wavenc ! fdsink fd=" +
                        std::to_string(fds[1]))
                           .c_str(),
                       nullptr);
  const bool ran = p && runPipeline(p);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return ran && writeBytes(out, bytes);
}

// The bytes of a whole WAV's data chunk, and where they start.
std::pair<size_t, size_t> wavData(const std::string& wav) {
  const size_t at = wav.find("data");
  if (at == std::string::npos) return {0, 0};
  return {at + 8, static_cast<size_t>(wav.size() - at - 8)};
}

// A WAV rewritten as RF64, its ds64 chunk declaring `times` the sound it holds.
bool rf64(const std::filesystem::path& out, double times) {
  if (!encodeTone(out, "wavenc")) return false;
  const std::string wav = readBytes(out);
  const auto [at, size] = wavData(wav);
  const auto declared = static_cast<uint64_t>(static_cast<double>(size) * times);
  const size_t fmt = wav.find("fmt ");
  const std::string fmtChunk = wav.substr(fmt, at - 8 - fmt);
  return writeBytes(out, "RF64" + le(0xffffffff, 4) + "WAVE" + "ds64" + le(28, 4) +
                             le(declared + 4 + 36 + fmtChunk.size() + 8, 8) + le(declared, 8) +
                             le(declared / 4, 8) + le(0, 4) + fmtChunk + "data" +
                             le(0xffffffff, 4) + wav.substr(at));
}

// The WAV's sound as an AU file of 16-bit big-endian samples, its header declaring `times` the
// sound it holds.
bool au(const std::filesystem::path& out, double times) {
  if (!encodeTone(out, "audio/x-raw,format=S16LE,channels=1,rate=44100 ! wavenc")) return false;
  const std::string wav = readBytes(out);
  const auto [at, size] = wavData(wav);
  std::string sound = wav.substr(at, size & ~size_t{1});
  for (size_t i = 0; i + 1 < sound.size(); i += 2) std::swap(sound[i], sound[i + 1]);
  const auto declared = static_cast<uint64_t>(static_cast<double>(sound.size()) * times);
  return writeBytes(
      out, ".snd" + be(24, 4) + be(declared, 4) + be(3, 4) + be(44100, 4) + be(1, 4) + sound);
}

// An MP3 behind an ID3v2 tag that carries a cover picture of `pictureBytes`.
bool taggedMp3(const std::filesystem::path& out, size_t pictureBytes) {
  GstElement* p = gst_parse_launch(("audiotestsrc num-buffers=75 samplesperbuffer=1764 ! "
                                    "audioconvert ! lamemp3enc ! xingmux ! id3v2mux name=tag ! "
                                    "filesink location=\"" +
                                    out.string() + "\"")
                                       .c_str(),
                                   nullptr);
  if (!p) return false;
  GstElement* tag = gst_bin_get_by_name(GST_BIN(p), "tag");
  std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(pictureBytes, '\x7f');
  GstBuffer* data = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
  GstCaps* caps = gst_caps_new_empty_simple("image/jpeg");
  GstStructure* info = gst_structure_new("GstTagImageInfo", "image-type", GST_TYPE_TAG_IMAGE_TYPE,
                                         GST_TAG_IMAGE_TYPE_FRONT_COVER, nullptr);
  GstSample* picture = gst_sample_new(data, caps, nullptr, info);
  gst_tag_setter_add_tags(GST_TAG_SETTER(tag), GST_TAG_MERGE_APPEND, GST_TAG_IMAGE, picture,
                          nullptr);
  gst_sample_unref(picture);
  gst_caps_unref(caps);
  gst_buffer_unref(data);
  gst_object_unref(tag);
  return runPipeline(p) && readBytes(out).size() > pictureBytes;
}

// The first `fraction` of what follows the file's leading tag, with the tag.
bool cutAfterTag(const std::filesystem::path& file, double fraction) {
  const std::string bytes = readBytes(file);
  size_t tag = 0;
  if (bytes.size() > 10 && bytes.compare(0, 3, "ID3") == 0) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(bytes[i])); };
    tag = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
  }
  return writeBytes(
      file, bytes.substr(
                0, tag + static_cast<size_t>(static_cast<double>(bytes.size() - tag) * fraction)));
}

// H.264 and AAC from a widely used encoder with its defaults, `seconds` long, in the container
// the file's name gives, written with the container's `options`; false when the encoder is
// missing. `pictures` names other pictures and no sound.
bool encoded(const std::filesystem::path& out, double seconds,
             const std::vector<std::string>& pictures = {},
             const std::vector<std::string>& options = {}) {
  const std::string length = std::to_string(seconds);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",
                                   "error",  "-y",       "-f",
                                   "lavfi",  "-i",       "testsrc=size=320x240:rate=25"};
  const std::vector<std::string> sound = {"-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=44100"};
  const std::vector<std::string> codecs = {"-c:v", "libx264", "-c:a", "aac"};
  if (pictures.empty()) args.insert(args.end(), sound.begin(), sound.end());
  args.insert(args.end(), {"-t", length});
  args.insert(args.end(), pictures.empty() ? codecs.begin() : pictures.begin(),
              pictures.empty() ? codecs.end() : pictures.end());
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::file_size(out) > 0;
}
bool hasEncoder() {
  const char* paths = std::getenv("PATH");
  std::string all = paths ? paths : "";
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(':', at), all.size());
    if (::access((all.substr(at, end - at) + "/ffmpeg").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Three seconds of 8-bit sound with an odd count of samples, and the pad byte after them, as a
// sound tool writes it.
bool oddSizedWav(const std::filesystem::path& out) {
  if (!encodeTone(out, "audio/x-raw,format=U8,channels=1 ! wavenc")) return false;
  const std::string wav = readBytes(out);
  const size_t at = wavData(wav).first;
  const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(wav[i])); };
  const size_t size = byte(at - 4) | byte(at - 3) << 8 | byte(at - 2) << 16 | byte(at - 1) << 24;
  const std::string sound = wav.substr(at, (size - 1) | 1);
  const std::string head = wav.substr(12, at - 8 - 12);
  return writeBytes(out, "RIFF" + le(4 + head.size() + 8 + sound.size() + 1, 4) + "WAVE" + head +
                             "data" + le(sound.size(), 4) + sound + std::string(1, '\0'));
}

// An ID3v1 tag appended, as some taggers do to any file.
bool appendId3v1(const std::filesystem::path& file) {
  return writeBytes(file, readBytes(file) + "TAG" + "Song of nobody" + std::string(111, ' '));
}

// One bit flipped halfway through the file.
bool flipMiddleBit(const std::filesystem::path& file) {
  std::string bytes = readBytes(file);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x08);
  return writeBytes(file, bytes);
}

struct Writer {
  std::vector<std::string> elements;
  std::function<bool(const std::filesystem::path&)> make;
  double seconds = 3.0;  // how long it writes
  bool encoder = false;  // made by the outside encoder
};

TEST_F(PlayedWhole, OnlyMediaDecodedToItsEndIsPlayedToTheEnd) {
  struct Case {
    const char* name;
    Writer writer;
    // Done to the file once written: damage, or a writer's way of filling in its sizes.
    std::function<bool(const std::filesystem::path&)> change;
    bool whole;
    // Plays of the same file at once: one that a race in building its pipeline loses fails.
    size_t plays = 1;
  };
  ClipPlan plan;
  plan.frames = 75;  // three seconds
  const auto clip = [&](ClipFormat format, std::vector<std::string> elements) {
    return Writer{std::move(elements), [&plan, format](const std::filesystem::path& p) {
                    return makeClipAs(p, plan, format);
                  }};
  };
  const Writer flac = clip(ClipFormat::Flac, {"flacenc", "flacparse", "flacdec"});
  const Writer mp3 = clip(ClipFormat::Mp3, {"lamemp3enc", "xingmux", "mpegaudioparse"});
  const Writer indexLast = clip(ClipFormat::Mp4IndexLast, {"openh264enc", "qtmux", "qtdemux"});
  const std::vector<std::string> tagged = {"lamemp3enc", "xingmux", "id3v2mux", "mpegaudioparse"};
  const auto mp3Behind = [&](size_t pictureBytes) {
    return Writer{tagged, [pictureBytes](const std::filesystem::path& p) {
                    return taggedMp3(p, pictureBytes);
                  }};
  };
  const Writer wav{{"wavenc", "wavparse"}, [](const auto& p) { return encodeTone(p, "wavenc"); }};
  const auto cut = [](double fraction) {
    return [fraction](const std::filesystem::path& p) { return cutFile(p, fraction); };
  };
  const auto cutSound = [](double fraction) {
    return [fraction](const std::filesystem::path& p) { return cutAfterTag(p, fraction); };
  };
  const auto lastByteCut = [](const std::filesystem::path& p) {
    const std::string bytes = readBytes(p);
    return writeBytes(p, bytes.substr(0, bytes.size() - 1));
  };
  const auto encoder = [](double seconds) {
    return Writer{{},
                  [seconds](const auto& p) { return encoded(p, seconds); },
                  // Whole pictures at 25 a second; the sound starts a frame before them.
                  std::ceil(seconds * 25) / 25 + 1024 / 44100.0,
                  true};
  };
  // Pictures of planes the flip takes in no form: converted ahead of it.
  const auto planes = [](std::vector<std::string> pictures) {
    return Writer{{}, [pictures](const auto& p) { return encoded(p, 1, pictures); }, 1.0, true};
  };
  // Fragments a tenth of a second long whose total nothing declares, as a streaming writer
  // leaves them. The pictures start two frames late (their reordering delay is not edited out
  // of fragments), the sound a frame before them.
  const Writer smallFragments{
      {},
      [](const auto& p) {
        return encoded(p, 3, {},
                       {"-movflags", "frag_keyframe+empty_moov", "-frag_duration", "100000"});
      },
      3 + 2 / 25.0 + 1024 / 44100.0,
      true};
  const Writer h264Of422 = planes({"-c:v", "libx264", "-pix_fmt", "yuv422p"});
  const Writer vp9OfGbr =
      planes({"-c:v", "libvpx-vp9", "-pix_fmt", "gbrp", "-deadline", "realtime"});
  const Writer mp4{{"openh264enc", "avenc_aac", "qtmux"}, [](const std::filesystem::path& p) {
                     ClipPlan withSound;
                     withSound.frames = 75;
                     withSound.audioLanguages = {""};
                     return makeClip(p, withSound);
                   }};
  const Writer oddWav{{"wavenc", "wavparse"}, oddSizedWav};
  const std::vector<Case> cases = {
      {"whole.flac", flac, nullptr, true},
      {"flipped.flac", flac, [](const std::filesystem::path& p) { return flipBits(p, 20, 7); },
       false},
      // The decoder finds the frame's check failing and skips it: the rest plays on to the end.
      {"one_bit_flipped.flac", flac, flipMiddleBit, false},
      {"whole.mp3", mp3, nullptr, true},
      // The parser trusts the length its header gives only while the file is near it; below
      // that it guesses a shorter duration from the bytes there are.
      {"cut_10.mp3", mp3, cut(0.1), false},
      {"cut_50.mp3", mp3, cut(0.5), false},
      {"cut_80.mp3", mp3, cut(0.8), false},
      {"cut_90.mp3", mp3, cut(0.9), false},
      // The frame that declares the length stands behind a tag of any size.
      {"behind_large_tag.mp3", mp3Behind(64 * 1024), nullptr, true},
      {"behind_large_tag_cut_50.mp3", mp3Behind(64 * 1024), cutSound(0.5), false},
      {"behind_large_tag_cut_80.mp3", mp3Behind(64 * 1024), cutSound(0.8), false},
      {"behind_tag_cut_70.mp3", mp3Behind(6 * 1024), cutSound(0.7), false},
      {"behind_tag_cut_90.mp3", mp3Behind(6 * 1024), cutSound(0.9), false},
      // The frame count starts at the first frame, not at the file's start.
      {"behind_tag_cut_by_one_byte.mp3", mp3Behind(6 * 1024), lastByteCut, false},
      // A transport stream declares no length: the parser's guess from the bitrate binds
      // nothing, and its duration is measured from the times its packets carry.
      {"encoded_10s.ts", encoder(10), nullptr, true},
      {"encoded_7s.ts", encoder(7), nullptr, true},
      {"encoded_2.5s.ts", encoder(2.5), nullptr, true},
      {"id3v1_tagged.mp4", mp4, appendId3v1, true},
      // Cut, its index is gone and its parser cannot open it: the file is cut all the same.
      {"index_last_cut_by_one_byte.mp4", indexLast, lastByteCut, false},
      {"index_last_cut_50.mp4", indexLast, cut(0.5), false},
      // Its parser takes the start of the last fragment its index lists for the end: the last
      // fragment, shorter than rounding, plays on past it.
      {"streamed_in_small_fragments.mp4", smallFragments, nullptr, true},
      {"h264_422.mp4", h264Of422, nullptr, true},
      {"vp9_gbr.webm", vp9OfGbr, nullptr, true},
      // Its parser stops at the pad byte after the odd-sized sound unless shown the sound's end.
      {"odd_sized.wav", oddWav, nullptr, true},
      {"odd_sized_cut.wav", oddWav, cut(0.6), false},
      {"odd_sized_with_stray_bytes.wav", oddWav,
       [](const std::filesystem::path& p) { return writeBytes(p, readBytes(p) + "\x01\x02\x03"); },
       true},
      // Streaming writers leave the sizes open: the stream's end is the media's.
      {"streamed.wav", Writer{{"wavenc", "fdsink", "wavparse"}, streamedWav}, nullptr, true},
      {"whole.wav", wav, nullptr, true},
      // Some writers put the file's whole length in the RIFF size; the data chunk declares.
      {"riff_size_is_file_length.wav", wav,
       [](const std::filesystem::path& p) {
         std::string bytes = readBytes(p);
         bytes.replace(4, 4, le(bytes.size(), 4));
         return writeBytes(p, bytes);
       },
       true},
      {"cut.wav", wav, cut(0.6), false},
      {"whole_rf64.wav", Writer{{"wavenc", "wavparse"}, [](const auto& p) { return rf64(p, 1); }},
       nullptr, true},
      {"rf64_declaring_twice.wav",
       Writer{{"wavenc", "wavparse"}, [](const auto& p) { return rf64(p, 2); }}, nullptr, false},
      {"whole.au", Writer{{"wavenc", "auparse"}, [](const auto& p) { return au(p, 1); }}, nullptr,
       true},
      {"au_declaring_twice.au",
       Writer{{"wavenc", "auparse"}, [](const auto& p) { return au(p, 2); }}, nullptr, false},
      // Its parser hands out sound as soon as it starts, before the pipeline has linked it.
      {"whole.aiff",
       Writer{{"aiffmux", "aiffparse"},
              [](const auto& p) {
                return encodeTone(p, "audio/x-raw,format=S16BE,channels=2 ! aiffmux");
              }},
       nullptr, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!gstHasElements(c.writer.elements) || (c.writer.encoder && !hasEncoder())) {
      std::cerr << "skipped " << c.name << ": an element or the encoder is missing\n";
      continue;
    }
    ASSERT_TRUE(c.writer.make(path(c.name)));
    if (c.change) {
      ASSERT_TRUE(c.change(path(c.name)));
    }
    std::vector<std::shared_ptr<AVPlayer>> players;
    for (size_t i = 0; i < c.plays; ++i) players.push_back(open(fileUrl(c.name)));
    // A cut file may fail before it is ready.
    for (const auto& player : players) {
      if (c.whole) {
        ASSERT_TRUE(waitReady(player));
      }
      ASSERT_TRUE(
          waitFor([&] { return player->currentItem()->status() != AVPlayerItemStatus::Unknown; }));
    }
    // Whole media's duration is right from the start, as the asset and as the item.
    const bool openSizes = std::string(c.name).find("streamed") != std::string::npos;
    if (c.whole && !openSizes) {
      auto item = players[0]->currentItem();
      // The outside encoder's lengths are exact; an MP3's frame count takes in its priming.
      const double near = c.writer.encoder ? 0.02 : 0.1;
      EXPECT_NEAR(CMTimeGetSeconds(item->asset()->duration()), c.writer.seconds, near);
      EXPECT_NEAR(CMTimeGetSeconds(item->duration()), c.writer.seconds, near);
    }
    // All played at once, each counting the ends it announced.
    std::vector<int> ends(players.size());
    std::vector<ObserverToken> tokens;
    for (size_t i = 0; i < players.size(); ++i) {
      tokens.push_back(env.notifications().addObserver(
          AVPlayerItemDidPlayToEndTimeNotification, players[i]->currentItem(), nullptr,
          [&ends, i](const Notification&) { ++ends[i]; }));
      players[i]->play();
    }
    EXPECT_TRUE(waitFor([&] {
      for (size_t i = 0; i < players.size(); ++i) {
        if (ends[i] == 0 && players[i]->currentItem()->status() != AVPlayerItemStatus::Failed)
          return false;
      }
      return true;
    }));
    env.drain();
    for (size_t i = 0; i < players.size(); ++i) {
      const auto& player = players[i];
      auto item = player->currentItem();
      const int ended = ends[i];
      const double duration = CMTimeGetSeconds(item->duration());
      const double at = CMTimeGetSeconds(player->currentTime());
      if (c.whole) {
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
        if (item->error()) ADD_FAILURE() << item->error()->description;
        EXPECT_NEAR(duration, c.writer.seconds, c.writer.encoder ? 0.02 : 0.1);
        EXPECT_NEAR(at, duration, 0.05);
        continue;
      }
      EXPECT_EQ(ended, 0);
      ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
      ASSERT_TRUE(item->error());
      EXPECT_EQ(item->error()->description, "The media is incomplete");
      // Where the sound stopped, never past the sound there is.
      EXPECT_LE(at, 3.05);
    }
  }
}

// Over the network the same holds for whatever transport the body came in: a body short of
// what its server announced fails as incomplete and says the server ended it early, and one the
// server sent whole but shorter than its container declares is a cut file; the same bodies
// whole play to their end, with the duration they have as files, Ogg too from a server that
// does not say it serves parts of a body.
TEST_F(PlayedWhole, ABodyTheServerEndedEarlyIsIncomplete) {
  if (!gstHasElements({"souphttpsrc", "flacenc", "lamemp3enc", "xingmux", "id3v2mux"})) {
    GTEST_SKIP() << "an element is missing";
  }
  ClipPlan plan;
  plan.frames = 75;
  ASSERT_TRUE(makeClipAs(path("served.flac"), plan, ClipFormat::Flac));
  ASSERT_TRUE(taggedMp3(path("served.mp3"), 64 * 1024));
  ASSERT_TRUE(encodeTone(path("served.wav"), "wavenc"));
  // Its index before its samples: served without ranges, an MP4 plays only so.
  ClipPlan withSound = plan;
  withSound.audioLanguages = {""};
  ASSERT_TRUE(makeClip(path("served.mp4"), withSound));
  std::string error;
  ASSERT_TRUE(makeClipAs(path("served.webm"), plan, ClipFormat::WebM, &error)) << error;
  ASSERT_TRUE(makeClipAs(path("served.mkv"), withSound, ClipFormat::Matroska, &error)) << error;
  ASSERT_TRUE(makeClipAs(path("served.m4a"), plan, ClipFormat::M4a, &error)) << error;
  ASSERT_TRUE(makeClipAs(path("fragmented.mp4"), withSound, ClipFormat::FragmentedMp4, &error))
      << error;
  ASSERT_TRUE(rf64(path("served_rf64.wav"), 1));
  ASSERT_TRUE(oddSizedWav(path("served_odd_sized.wav")));
  const bool withEncoder = hasEncoder();
  if (withEncoder) {
    ASSERT_TRUE(encoded(path("served.ts"), 10));
    ASSERT_TRUE(encoded(path("served_422.mp4"), 1, {"-c:v", "libx264", "-pix_fmt", "yuv422p"}));
    ASSERT_TRUE(encoded(path("served_gbr.webm"), 1,
                        {"-c:v", "libvpx-vp9", "-pix_fmt", "gbrp", "-deadline", "realtime"}));
  }
  testkit::FakeServices server;
  // The body with its length, or all the server sends before it closes the connection.
  const auto withLength = [](const std::string& body, bool ranges = false) {
    testkit::ScriptedReply reply;
    reply.body.assign(body.begin(), body.end());
    reply.ranges = ranges;
    return reply;
  };
  // Sent over about half a second: the reader asks for the end before it has arrived.
  const auto slowly = [](testkit::ScriptedReply reply) {
    reply.bytesPerSecond = static_cast<double>(reply.body.size()) * 2;
    return reply;
  };
  const auto chunked = [](const std::string& body, bool last) {
    const std::string out = testing::chunkedHttpReply(body, "application/octet-stream", last);
    testkit::ScriptedReply reply;
    reply.raw.assign(out.begin(), out.end());
    return reply;
  };
  const char* const kEndedEarly = "The server ended the body early";
  const char* const kCut = "It ends before the duration it declares";
  // Without a length, ended by closing the connection.
  const auto closed = [](const std::string& body) {
    const std::string out =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    testkit::ScriptedReply reply;
    reply.raw.assign(out.begin(), out.end());
    return reply;
  };
  struct Case {
    const char* name;
    testkit::ScriptedReply reply;
    bool whole;
    const char* reason = nullptr;  // of a cut one
    // The duration the container declares, the asset's and the item's from the start.
    std::optional<double> seconds = std::nullopt;
    // The file whose duration a whole one has.
    const char* file = nullptr;
    // The duration once the whole body came and played.
    std::optional<double> secondsAtEnd = std::nullopt;
  };
  const std::string flac = readBytes(path("served.flac"));
  const std::string mp3 = readBytes(path("served.mp3"));
  const std::string wav = readBytes(path("served.wav"));
  const std::string mp4 = readBytes(path("served.mp4"));
  const std::string webm = readBytes(path("served.webm"));
  const std::string rf64Wav = readBytes(path("served_rf64.wav"));
  const std::string fragmented = readBytes(path("fragmented.mp4"));
  const auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  const auto most = [](const std::string& s) { return s.substr(0, s.size() * 8 / 10); };
  // All the server sends is the length it announces and a part of the body.
  const auto shortOfItsLength = [](const std::string& body) {
    testkit::ScriptedReply reply;
    reply.body.assign(body.begin(), body.end());
    reply.truncateAfter = body.size() / 2;
    return reply;
  };
  std::vector<Case> cases = {
      {"whole.flac", chunked(flac, true), true, nullptr, 3.0},
      {"whole_closed.flac", closed(flac), true, nullptr, 3.0},
      // The last chunk's absence does not reach the reader: the file is cut.
      {"chunked_without_last_chunk.flac", chunked(half(flac), false), false, kCut},
      {"short_of_its_length.flac", shortOfItsLength(flac), false, kEndedEarly},
      {"whole.mp3", chunked(mp3, true), true, nullptr, 3.0},
      {"chunked_without_last_chunk.mp3", chunked(most(mp3), false), false, kCut},
      // Its reader looks past the sound before it plays: a server that serves only the
      // whole body is waited for, one that serves parts is asked for that part.
      {"whole.wav", slowly(withLength(wav)), true},
      {"whole_from_a_server_of_parts.wav", slowly(withLength(wav, true)), true},
      // The length the server announces is right for what it sends, which is cut.
      {"cut_served_whole.wav", withLength(half(wav)), false, kCut},
      {"cut_served_whole.mp3", withLength(most(mp3)), false, kCut},
      {"cut_served_in_parts.wav", withLength(half(wav), true), false, kCut},
      // Their containers declare their length, not the transport.
      {"whole.mp4", chunked(mp4, true), true, nullptr, 3.0},
      {"whole_closed.mp4", closed(mp4), true, nullptr, 3.0},
      {"whole_closed_with_text_after.mp4", closed(mp4 + "Served by a made-up server.\n"), true,
       nullptr, 3.0},
      {"whole.m4a", chunked(readBytes(path("served.m4a")), true), true, nullptr, 3.0},
      {"whole.mkv", closed(readBytes(path("served.mkv"))), true, nullptr, 3.0},
      {"whole_fragmented.mp4", withLength(fragmented), true, nullptr, 3.0},
      {"whole_fragmented_chunked.mp4", chunked(fragmented, true), true, nullptr, 3.0},
      // Fragments are read one after another until the body ends: the text after the last is
      // not read as one more.
      {"whole_fragmented_closed_with_text_after.mp4",
       closed(fragmented + "Served by a made-up server.\n"), true, nullptr, 3.0},
      // Its ds64 declares the sound's size, its data chunk none.
      {"whole_rf64.wav", chunked(rf64Wav, true), true, nullptr, 3.0},
      {"whole_rf64_closed.wav", closed(rf64Wav), true, nullptr, 3.0},
      {"chunked_without_last_chunk_rf64.wav", chunked(half(rf64Wav), false), false, kCut},
      {"odd_sized_from_a_server_of_parts.wav",
       withLength(readBytes(path("served_odd_sized.wav")), true), true, nullptr, 3.0},
      {"chunked_without_last_chunk.mp4", chunked(half(mp4), false), false, kCut},
      {"short_of_its_length.mp4", shortOfItsLength(mp4), false, kEndedEarly},
      {"whole.webm", chunked(webm, true), true, nullptr, 3.0},
      {"chunked_without_last_chunk.webm", chunked(half(webm), false), false, kCut},
  };
  // A transport stream declares no length: it ends where its body does. Its duration is
  // measured from the times its packets carry once the whole body came in order: before it is
  // ready where the reader waits for the body's end, at the end at the latest.
  if (withEncoder) {
    const std::string ts = readBytes(path("served.ts"));
    const double exact = 10 + 1024 / 44100.0;
    cases.push_back({"whole.ts", withLength(ts), true, nullptr, std::nullopt, nullptr, exact});
    // Sent over seconds: the reader asks for the end long before it has arrived, and waits.
    testkit::ScriptedReply inParts = withLength(ts, true);
    inParts.bytesPerSecond = static_cast<double>(ts.size()) / 3;
    cases.push_back({"whole_in_parts.ts", inParts, true, nullptr, exact, nullptr, exact});
    cases.push_back(
        {"whole_chunked.ts", chunked(ts, true), true, nullptr, std::nullopt, nullptr, exact});
    // Planes the flip takes in no form.
    cases.push_back(
        {"whole_422.mp4", withLength(readBytes(path("served_422.mp4")), true), true, nullptr, 1.0});
    cases.push_back(
        {"whole_gbr.webm", chunked(readBytes(path("served_gbr.webm")), true), true, nullptr, 1.0});
  }
  // Ogg's reader reads the end to learn the duration: from a server that does not say it serves
  // parts, or says it serves none, it is read in order.
  const std::vector<std::pair<const char*, std::string>> oggs = {
      {"vorbis.ogg", "vorbisenc ! oggmux"},
      {"opus.ogg", "audioresample ! opusenc ! oggmux"},
      {"flac_in.ogg", "flacenc ! oggmux"}};
  for (const auto& [name, encoder] : oggs) {
    if (!gstHasElements({"vorbisenc", "opusenc", "flacenc", "oggmux"})) break;
    ASSERT_TRUE(encodeTone(path(name), encoder));
  }
  if (!makeClipAs(path("theora.ogv"), plan, ClipFormat::Ogg)) std::cerr << "skipped theora.ogv\n";
  for (const char* name : {"vorbis.ogg", "opus.ogg", "flac_in.ogg", "theora.ogv"}) {
    const std::string body = readBytes(path(name));
    if (body.empty()) continue;
    testkit::ScriptedReply refusing = withLength(body);
    refusing.headers = {{"Accept-Ranges", "none"}};
    cases.push_back({name, withLength(body), true, nullptr, std::nullopt, name});
    cases.push_back({name, refusing, true, nullptr, std::nullopt, name});
    // Without a length, its duration is known only once it played to its end.
    cases.push_back({name, chunked(body, true), true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.reply.headers.empty() ? "" : ", refusing parts"));
    const std::string at = "/served/" + std::to_string(&c - cases.data()) + "/" + c.name;
    server.route("GET", at, c.reply);
    auto player = open(server.url(at));
    auto item = player->currentItem();
    ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
    const double duration = CMTimeGetSeconds(item->asset()->duration());
    if (c.seconds) {
      const double near = c.secondsAtEnd ? 0.02 : 0.1;
      EXPECT_NEAR(duration, *c.seconds, near);
      EXPECT_NEAR(CMTimeGetSeconds(item->duration()), *c.seconds, near);
    }
    const int ended = item->status() == AVPlayerItemStatus::Failed ? 0 : playToTheEnd(player);
    if (c.whole) {
      EXPECT_EQ(ended, 1);
      if (item->error()) ADD_FAILURE() << item->error()->description;
      // Whatever was known before, a whole body played to its end lasts as long as it played.
      EXPECT_NEAR(CMTimeGetSeconds(item->duration()), CMTimeGetSeconds(player->currentTime()),
                  0.05);
      if (c.secondsAtEnd) {
        EXPECT_NEAR(CMTimeGetSeconds(item->duration()), *c.secondsAtEnd, 0.02);
        EXPECT_NEAR(CMTimeGetSeconds(item->asset()->duration()), *c.secondsAtEnd, 0.02);
      }
      if (c.file) {
        auto local = open(fileUrl(c.file));
        ASSERT_TRUE(waitReady(local));
        EXPECT_NEAR(duration, CMTimeGetSeconds(local->currentItem()->asset()->duration()), 0.01);
      }
      continue;
    }
    EXPECT_EQ(ended, 0);
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->description, "The media is incomplete");
    EXPECT_EQ(failureReason(*item->error()), c.reason);
  }
}

// A transport stream's clock starts anywhere: its positions still run from 0 to its duration,
// and a seek lands on the frame of the time asked for.
TEST_F(PlayedWhole, ATransportStreamRunsFromZeroToItsDuration) {
  ClipPlan plan;
  plan.frames = 75;
  plan.audioLanguages = {""};
  std::string error;
  if (!makeClipAs(path("clock.ts"), plan, ClipFormat::MpegTs, &error)) GTEST_SKIP() << error;
  auto player = open(fileUrl("clock.ts"));
  auto item = player->currentItem();
  ASSERT_TRUE(waitReady(player));
  const double duration = CMTimeGetSeconds(item->duration());
  EXPECT_NEAR(duration, 3.0, 0.2);
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 0.0, 0.05);
  EXPECT_EQ(shownNumber(player), 0);
  ASSERT_TRUE(waitSeek(player, 2.0));
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 2.0, 0.05);
  EXPECT_EQ(shownNumber(player), 50);
  EXPECT_EQ(playToTheEnd(player), 1);
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), duration, 0.05);
}

}  // namespace
}  // namespace platform::media
