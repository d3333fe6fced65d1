// What a file's head declares of its length, and whether what arrived falls short of it: sizes
// streaming writers leave open declare nothing, a WAV is held to its data chunk, and the
// declaration is found behind a leading tag of any size, however the bytes come.
#include "platform/media/declared_length.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/media/media_test_support.h"

namespace platform::media {
namespace {

using testing::be;
using testing::le;

const std::string kFmt =
    "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) + le(176400, 4) + le(4, 2) + le(16, 2);

// A WAV with `sound` bytes of sound behind its header, which declares the given sizes.
std::string wav(uint64_t riffSize, uint64_t dataSize, size_t sound) {
  return "RIFF" + le(riffSize, 4) + "WAVE" + kFmt + "fact" + le(4, 4) + le(0x1ffffc00, 4) + "data" +
         le(dataSize, 4) + std::string(sound, '\x11');
}
std::string rf64(uint64_t dataSize, size_t sound) {
  return "RF64" + le(0xffffffff, 4) + "WAVE" + "ds64" + le(28, 4) + le(dataSize + 36, 8) +
         le(dataSize, 8) + le(dataSize / 4, 8) + le(0, 4) + kFmt + "data" + le(0xffffffff, 4) +
         std::string(sound, '\x11');
}
std::string aiff(uint64_t ssndSize, size_t sound) {
  return "FORM" + be(ssndSize + 46, 4) + "AIFF" + "COMM" + be(18, 4) + be(2, 2) +
         be(ssndSize / 4, 4) + be(16, 2) + std::string(10, '\x40') + "SSND" + be(ssndSize, 4) +
         be(0, 4) + be(0, 4) + std::string(sound, '\x22');
}
std::string au(uint64_t dataSize, size_t sound) {
  return ".snd" + be(24, 4) + be(dataSize, 4) + be(3, 4) + be(8000, 4) + be(1, 4) +
         std::string(sound, '\x33');
}
std::string flac(uint64_t rate, uint64_t samples, size_t frames) {
  const uint64_t packed = rate << 44 | uint64_t{1} << 41 | uint64_t{15} << 36 | samples;
  return "fLaC" + std::string(1, '\x80') + be(34, 3) + be(4096, 2) + be(4096, 2) + be(0, 3) +
         be(0, 3) + be(packed, 8) + std::string(16, '\0') + std::string(frames, '\x44');
}
// An ID3v2 tag of `size` bytes of content.
std::string id3(uint64_t size) {
  const std::string synchsafe = {
      static_cast<char>(size >> 21 & 0x7f), static_cast<char>(size >> 14 & 0x7f),
      static_cast<char>(size >> 7 & 0x7f), static_cast<char>(size & 0x7f)};
  return "ID3" + std::string("\x04\x00\x00", 3) + synchsafe + std::string(size, '\0');
}
// An MPEG-1 layer III stream at 44.1 kHz whose first frame carries an Info header.
std::string mp3(uint64_t frames, uint64_t bytes, size_t sound) {
  return std::string("\xff\xfb\x90\x44", 4) + std::string(32, '\0') + "Info" + be(3, 4) +
         be(frames, 4) + be(bytes, 4) + std::string(sound, '\x55');
}
std::string vbri(uint64_t frames, uint64_t bytes, size_t sound) {
  return std::string("\xff\xfb\x90\x44", 4) + std::string(32, '\0') + "VBRI" + be(1, 2) +
         be(576, 2) + be(75, 2) + be(bytes, 4) + be(frames, 4) + std::string(sound, '\x55');
}

// Three ways the bytes come: all at once, as a server sends them in small pieces, and as a file
// is read where the reading asks.
DeclaredLength wholeHead(const std::string& f) {
  DeclaredLength d;
  d.feed(0, f);
  return d;
}
DeclaredLength inPieces(const std::string& f) {
  DeclaredLength d;
  for (size_t at = 0; at < f.size(); at += 700) d.feed(at, std::string_view(f).substr(at, 700));
  return d;
}
DeclaredLength readWhereAsked(const std::string& f) {
  DeclaredLength d;
  while (auto at = d.wanted()) {
    if (*at >= f.size()) break;
    d.feed(*at, std::string_view(f).substr(*at, 4096));
  }
  return d;
}

TEST(DeclaredLength, WholeFilesHoldWhatTheyDeclareAndCutOnesFallShort) {
  struct Case {
    const char* name;
    std::string file;
    // How many of the file's bytes arrived; the whole file when none.
    std::optional<size_t> arrived;
    bool isShort;
    std::optional<double> seconds;  // the declared playing time
  };
  const std::string bigTag = id3(100 * 1024);
  const std::vector<Case> cases = {
      // Streaming writers leave the sizes open: such a file is whole however long it is.
      {"a WAV streamed by a pipeline", wav(0x7fff0024, 0x7fff0000, 3000), {}, false, {}},
      {"a WAV streamed by a sound tool", wav(0x7ffff048, 0x7ffff000, 3000), {}, false, {}},
      {"a WAV with every size all ones", wav(0xffffffff, 0xffffffff, 3000), {}, false, {}},
      {"a WAV whose data size is zero", wav(0, 0, 3000), {}, false, {}},
      // The data chunk declares; the RIFF size is written differently by different writers.
      {"a WAV whose RIFF size is the file's length", wav(56 + 3000, 3000, 3000), {}, false, {}},
      {"a WAV without its last pad byte", wav(48 + 3001 + 1, 3001, 3001), {}, false, {}},
      {"a WAV cut in its sound", wav(48 + 3000, 3000, 3000), 1500, true, {}},
      {"a WAV cut in its header", wav(48 + 3000, 3000, 3000), 30, true, {}},
      {"a whole RF64", rf64(6000, 6000), {}, false, {}},
      {"an RF64 whose ds64 declares twice its sound", rf64(12000, 6000), {}, true, {}},
      {"a whole AIFF", aiff(4000, 3992), {}, false, {}},
      {"a cut AIFF", aiff(4000, 3992), 2000, true, {}},
      {"an AIFF streamed by a sound tool", aiff(0x7f000008, 3992), {}, false, {}},
      {"a whole AU", au(3000, 3000), {}, false, {}},
      {"an AU declaring twice its sound", au(6000, 3000), {}, true, {}},
      {"an AU of no declared size", au(0xffffffff, 3000), {}, false, {}},
      {"a FLAC", flac(44100, 132300, 2000), {}, false, 3.0},
      {"a FLAC of no declared count", flac(44100, 0, 2000), {}, false, {}},
      {"a whole MP3", mp3(115, 3000, 3000 - 52), {}, false, 115 * 1152 / 44100.0},
      {"a cut MP3", mp3(115, 3000, 3000 - 52), 2000, true, 115 * 1152 / 44100.0},
      // The count leaves the tag out, or takes it in: a file whole by either reading is whole.
      {"an MP3 behind a small tag, counted without it",
       id3(5000) + mp3(115, 3000, 3000 - 52),
       {},
       false,
       115 * 1152 / 44100.0},
      {"an MP3 behind a small tag, counted with it",
       id3(5000) + mp3(115, 8010, 3000 - 52),
       {},
       false,
       115 * 1152 / 44100.0},
      {"a cut MP3 behind a small tag", id3(5000) + mp3(115, 8010, 3000 - 52), 6000, true,
       115 * 1152 / 44100.0},
      // A tag longer than the count cannot be in it.
      {"a whole MP3 behind a large tag",
       bigTag + mp3(115, 3000, 3000 - 52),
       {},
       false,
       115 * 1152 / 44100.0},
      {"an MP3 behind a large tag, cut in its sound", bigTag + mp3(115, 3000, 3000 - 52),
       bigTag.size() + 2400, true, 115 * 1152 / 44100.0},
      {"an MP3 cut in its large tag", bigTag + mp3(115, 3000, 3000 - 52), 50000, true, {}},
      {"an MP3 with a VBRI header",
       id3(300) + vbri(115, 3000, 3000 - 54),
       {},
       false,
       115 * 1152 / 44100.0},
      {"not media", std::string(5000, 'x'), {}, false, {}},
  };
  const std::vector<std::pair<const char*, std::function<DeclaredLength(const std::string&)>>>
      readings = {{"at once", wholeHead}, {"in pieces", inPieces}, {"where asked", readWhereAsked}};
  for (const auto& c : cases) {
    for (const auto& [how, read] : readings) {
      SCOPED_TRACE(std::string(c.name) + ", read " + how);
      const size_t arrived = c.arrived.value_or(c.file.size());
      const DeclaredLength d = read(c.file.substr(0, arrived));
      EXPECT_EQ(d.shortOf(arrived), c.isShort) << "declared " << d.declaration().bytes;
      EXPECT_EQ(d.leftOpen(), std::string(c.name).find("stream") != std::string::npos ||
                                  std::string(c.name).find("no declared") != std::string::npos ||
                                  std::string(c.name).find("all ones") != std::string::npos ||
                                  std::string(c.name).find("size is zero") != std::string::npos);
      if (c.seconds) {
        ASSERT_TRUE(d.declaredNanos());
        EXPECT_NEAR(static_cast<double>(*d.declaredNanos()) / 1e9, *c.seconds, 1e-6);
      } else {
        EXPECT_FALSE(d.declaredNanos());
      }
    }
  }
}

}  // namespace
}  // namespace platform::media
