// What a file's head declares of its length, and whether what arrived falls short of it: sizes
// streaming writers leave open declare nothing, a WAV is held to its data chunk, an MP4 to its
// top-level boxes and a Matroska file to its segment, and the declaration is found behind a
// leading tag of any size, however the bytes come.
#include "platform/media/declared_length.h"

#include <gtest/gtest.h>

#include <cstring>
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
         be(ssndSize / 4, 4) + be(16, 2) + be(0x400e, 2) + be(0xac44000000000000, 8) + "SSND" +
         be(ssndSize, 4) + be(0, 4) + be(0, 4) + std::string(sound, '\x22');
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
// An ID3v2 tag of `size` bytes of content, with a footer on request.
std::string id3(uint64_t size, bool footer = false) {
  const std::string synchsafe = {
      static_cast<char>(size >> 21 & 0x7f), static_cast<char>(size >> 14 & 0x7f),
      static_cast<char>(size >> 7 & 0x7f), static_cast<char>(size & 0x7f)};
  const std::string flags(1, footer ? '\x10' : '\0');
  return "ID3" + std::string("\x04\x00", 2) + flags + synchsafe + std::string(size, '\0') +
         (footer ? "3DI" + std::string("\x04\x00", 2) + flags + synchsafe : "");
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

// An MP4 box; `wide` writes its size in 64 bits, 0 the box's size of 0 (to the file's end).
std::string box(const std::string& type, size_t content, int wide = 32) {
  const std::string size = wide == 64  ? be(1, 4) + type + be(16 + content, 8)
                           : wide == 0 ? be(0, 4) + type
                                       : be(8 + content, 4) + type;
  return size + std::string(content, '\x66');
}
const std::string kFtyp = be(20, 4) + "ftypisom" + be(512, 4) + "isom";
// A movie box whose header states `duration` in `timescale`, in 64 bits on request. A given
// `fragments` makes it a fragmented movie whose fragments' total, unless 0, stands in its
// extension box behind a track.
std::string movie(uint64_t timescale, uint64_t duration, bool wide = false,
                  std::optional<uint64_t> fragments = std::nullopt) {
  const std::string times = wide ? be(0, 8) + be(0, 8) + be(timescale, 4) + be(duration, 8)
                                 : be(0, 4) + be(0, 4) + be(timescale, 4) + be(duration, 4);
  const std::string mvhd =
      std::string(1, wide ? '\x01' : '\0') + be(0, 3) + times + std::string(80, '\0');
  std::string content = be(8 + mvhd.size(), 4) + "mvhd" + mvhd + box("trak", 2000);
  if (fragments) {
    const std::string trex = be(32, 4) + "trex" + std::string(24, '\0');
    content += *fragments ? be(8 + 16 + 32, 4) + "mvex" + be(16, 4) + "mehd" + be(0, 4) +
                                be(*fragments, 4) + trex
                          : be(8 + 32, 4) + "mvex" + trex;
  }
  return be(8 + content.size(), 4) + "moov" + content;
}
// A segment index of fragments of the given durations in milliseconds, starting at `from`.
std::string sidx(uint64_t from, const std::vector<uint64_t>& durations) {
  std::string content = be(0, 4) + be(1, 4) + be(1000, 4) + be(from, 4) + be(0, 4) + be(0, 2) +
                        be(durations.size(), 2);
  for (const uint64_t d : durations) content += be(4000, 4) + be(d, 4) + be(0x90000000, 4);
  return be(8 + content.size(), 4) + "sidx" + content;
}
// An ID3v1 tag some writers append.
const std::string kId3v1 = "TAG" + std::string("Song of nobody") + std::string(111, ' ');
// Fragments of a moof and an mdat each, after the file's index.
std::string fragments(int count, size_t samples) {
  std::string f = kFtyp + box("moov", 900);
  for (int i = 0; i < count; ++i) f += box("moof", 400) + box("mdat", samples);
  return f;
}
// An EBML header and a segment of `content` bytes whose size is written in `sizeBytes`, all
// ones for an unknown size.
std::string ebml(const std::string& docType, size_t content, int sizeBytes, bool known = true) {
  const std::string head = std::string("\x42\x82", 2) + static_cast<char>(0x80 | docType.size()) +
                           docType + std::string("\x42\x87\x81\x04\x42\x85\x81\x02", 8);
  const uint64_t marker = uint64_t{1} << (7 * sizeBytes);
  return std::string("\x1a\x45\xdf\xa3", 4) + static_cast<char>(0x80 | head.size()) + head +
         std::string("\x18\x53\x80\x67", 4) +
         be(known ? marker | content : 2 * marker - 1, sizeBytes) + std::string(content, '\x1f');
}
// A Matroska segment whose information states a duration of `millis` in 8-byte floats, behind
// a seek head and the segment's identifier, its scale after it, and a cluster.
std::string matroska(double millis) {
  uint64_t bits = 0;
  std::memcpy(&bits, &millis, sizeof bits);
  const std::string info = std::string("\x73\xa4\x90", 3) + std::string(16, '\x5a') +
                           std::string("\x44\x89\x88", 3) + be(bits, 8) +
                           std::string("\x2a\xd7\xb1\x83", 4) + be(1000000, 3);
  const std::string content = std::string("\x11\x4d\x9b\x74\x82\x00\x00", 7) +
                              std::string("\x15\x49\xa9\x66", 4) +
                              static_cast<char>(0x80 | info.size()) + info +
                              std::string("\x1f\x43\xb6\x75\x88", 5) + std::string(8, '\0');
  const std::string head = std::string("\x42\x82\x88", 3) + "matroska";
  return std::string("\x1a\x45\xdf\xa3", 4) + static_cast<char>(0x80 | head.size()) + head +
         std::string("\x18\x53\x80\x67", 4) + be(uint64_t{1} << 56 | content.size(), 8) + content;
}

// Three ways the bytes come: all at once, as a server sends them in small pieces, and as a file
// is read where the reading asks, as often as the player reads a file at most.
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
  for (int reads = 0; reads < 256; ++reads) {
    const auto at = d.wanted();
    if (!at || *at >= f.size()) break;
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
  const double wavSeconds = 3000 / 176400.0, mp3Seconds = 115 * 1152 / 44100.0;
  const std::string bigTag = id3(100 * 1024);
  const std::string mp4 = kFtyp + box("moov", 3000) + box("mdat", 20000);
  const std::string webm = ebml("webm", 20000, 8);
  const std::vector<Case> cases = {
      // Streaming writers leave the sizes open: such a file is whole however long it is.
      {"a WAV streamed by a pipeline", wav(0x7fff0024, 0x7fff0000, 3000), {}, false, {}},
      {"a WAV streamed by a sound tool", wav(0x7ffff048, 0x7ffff000, 3000), {}, false, {}},
      {"a WAV with every size all ones", wav(0xffffffff, 0xffffffff, 3000), {}, false, {}},
      {"a WAV whose data size is zero", wav(0, 0, 3000), {}, false, {}},
      // The data chunk declares; the RIFF size is written differently by different writers.
      {"a WAV whose RIFF size is the file's length",
       wav(56 + 3000, 3000, 3000),
       {},
       false,
       wavSeconds},
      {"a WAV without its last pad byte", wav(48 + 3001 + 1, 3001, 3001), {}, false, wavSeconds},
      {"a WAV with its last pad byte", wav(48 + 3001 + 1, 3001, 3002), {}, false, wavSeconds},
      {"a WAV cut in its sound", wav(48 + 3000, 3000, 3000), 1500, true, wavSeconds},
      {"a WAV cut in its header", wav(48 + 3000, 3000, 3000), 30, true, {}},
      {"a whole RF64", rf64(6000, 6000), {}, false, 2 * wavSeconds},
      {"an RF64 whose ds64 declares twice its sound", rf64(12000, 6000), {}, true, 4 * wavSeconds},
      {"a whole AIFF", aiff(4000, 3992), {}, false, 1000 / 44100.0},
      {"a cut AIFF", aiff(4000, 3992), 2000, true, 1000 / 44100.0},
      {"an AIFF streamed by a sound tool", aiff(0x7f000008, 3992), {}, false, {}},
      {"a whole AU", au(3000, 3000), {}, false, 0.1875},
      {"an AU declaring twice its sound", au(6000, 3000), {}, true, 0.375},
      {"an AU of no declared size", au(0xffffffff, 3000), {}, false, {}},
      {"a FLAC", flac(44100, 132300, 2000), {}, false, 3.0},
      {"a FLAC of no declared count", flac(44100, 0, 2000), {}, false, {}},
      {"a whole MP3", mp3(115, 3000, 3000 - 52), {}, false, mp3Seconds},
      {"a cut MP3", mp3(115, 3000, 3000 - 52), 2000, true, mp3Seconds},
      // The count starts at the first frame, however long the tags before it.
      {"an MP3 behind a small tag", id3(5000) + mp3(115, 3000, 3000 - 52), {}, false, mp3Seconds},
      {"an MP3 behind a small tag, one byte short", id3(5000) + mp3(115, 3000, 3000 - 52),
       5010 + 2999, true, mp3Seconds},
      {"an MP3 behind two tags, one byte short", id3(45) + id3(600) + mp3(115, 3000, 3000 - 52),
       55 + 610 + 2999, true, mp3Seconds},
      {"an MP3 behind a tag with a footer, one byte short",
       id3(300, true) + mp3(115, 3000, 3000 - 52), 320 + 2999, true, mp3Seconds},
      {"a cut MP3 behind a small tag", id3(5000) + mp3(115, 3000, 3000 - 52), 6000, true,
       mp3Seconds},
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
      // An MP4 is as long as its top-level boxes, however many there are.
      {"a whole MP4, its index first", mp4, {}, false, {}},
      // The movie's header states its duration, the extension box a fragmented one's.
      {"an MP4 whose movie states 3 s",
       kFtyp + movie(600, 1800) + box("mdat", 20000),
       {},
       false,
       3.0},
      {"an MP4 whose movie states 3 s in 64 bits",
       kFtyp + movie(90000, 270000, true) + box("mdat", 20000),
       {},
       false,
       3.0},
      {"an MP4 cut in its samples, stating 3 s", kFtyp + movie(600, 1800) + box("mdat", 20000),
       9000, true, 3.0},
      {"a fragmented MP4 stating 3.07 s in its extension box",
       kFtyp + movie(1000, 0, false, 3070) + box("moof", 400) + box("mdat", 6000),
       {},
       false,
       3.07},
      {"a fragmented MP4 stating no duration",
       kFtyp + movie(1000, 0, false, 0) + box("moof", 400),
       {},
       false,
       {}},
      // Its movie's header covers only the samples the movie box holds.
      {"a fragmented MP4 whose movie holds its first fragment",
       kFtyp + movie(1000, 220, false, 0) + box("moof", 400) + box("mdat", 6000),
       {},
       false,
       {}},
      {"a fragmented MP4 with a segment index",
       kFtyp + movie(1000, 220, false, 0) + sidx(220, {1000, 1000, 850}) + box("moof", 400) +
           box("mdat", 6000),
       {},
       false,
       3.07},
      {"an MP4 with an ID3v1 tag appended", mp4 + kId3v1, {}, false, {}},
      {"an MP4 cut in its samples, an ID3v1 tag appended",
       mp4.substr(0, 15000) + kId3v1,
       {},
       true,
       {}},
      {"an MP4 cut in its samples", mp4, 12000, true, {}},
      {"a whole MP4 of a 64-bit sample box",
       kFtyp + box("moov", 3000) + box("mdat", 20000, 64),
       {},
       false,
       {}},
      {"an MP4 of a 64-bit sample box, cut",
       kFtyp + box("moov", 3000) + box("mdat", 20000, 64),
       12000,
       true,
       {}},
      {"a whole MP4 whose last box runs to its end",
       kFtyp + box("moov", 3000) + box("mdat", 20000, 0),
       {},
       false,
       {}},
      {"an MP4 cut in a last box that runs to its end",
       kFtyp + box("moov", 3000) + box("mdat", 20000, 0),
       12000,
       false,
       {}},
      {"a whole fragmented MP4", fragments(8, 6000), {}, false, {}},
      {"a fragmented MP4 cut in a later fragment", fragments(8, 6000), 40000, true, {}},
      {"a fragmented MP4 of many fragments, cut in its last",
       fragments(200, 6000),
       fragments(200, 6000).size() - 100,
       true,
       {}},
      // What does not look like a box is not read as one.
      {"an MP4 followed by zeros", mp4 + std::string(40, '\0'), {}, false, {}},
      {"an MP4 followed by a few stray bytes", mp4 + "\x01\x02\x03", {}, false, {}},
      {"an MP4 followed by bytes of no box type",
       mp4 + be(8000, 4) + "\x01\x02\x03\x04",
       {},
       false,
       {}},
      {"an MP4 followed by a header too small",
       mp4 + be(4, 4) + "gone" + "left" + "over",
       {},
       false,
       {}},
      {"an MP4 followed by text",
       mp4 + "Nothing to see here, only a line of text.\n",
       {},
       false,
       {}},
      {"an MP4 cut in a small box of another type after its samples",
       mp4 + box("Xtra", 4000),
       mp4.size() + 2000,
       true,
       {}},
      {"a head whose first box is of no known type",
       be(100000, 4) + "zzzz" + std::string(4000, 'z'),
       {},
       false,
       {}},
      // A Matroska file is as long as its segment.
      {"a whole WebM", webm, {}, false, {}},
      {"a WebM cut in its segment", webm, 12000, true, {}},
      {"a WebM short of its last byte", webm, webm.size() - 1, true, {}},
      {"a WebM cut in its EBML header", webm, 16, true, {}},
      {"a whole Matroska of a short segment size", ebml("matroska", 20000, 4), {}, false, {}},
      {"a Matroska of a short segment size, cut", ebml("matroska", 20000, 4), 12000, true, {}},
      {"a WebM of unknown segment size, cut", ebml("webm", 20000, 8, false), 12000, false, {}},
      {"a Matroska stating 3.07 s", matroska(3070), {}, false, 3.07},
      {"a Matroska stating 3.07 s, cut", matroska(3070), 64, true, {}},
      // These declare no length: a parser's duration is a guess.
      {"MPEG-TS packets",
       std::string("\x47\x40\x00\x10", 4) + std::string(184 * 30, '\xff'),
       {},
       false,
       {}},
      {"Ogg pages", "OggS" + std::string(5000, '\0'), {}, false, {}},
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
        ASSERT_TRUE(d.playingNanos());
        EXPECT_NEAR(static_cast<double>(*d.playingNanos()) / 1e9, *c.seconds, 1e-6);
      } else {
        EXPECT_FALSE(d.playingNanos());
      }
      // A byte count declares no playing time of its own.
      EXPECT_EQ(d.declaresTime(), c.seconds.has_value());
    }
  }
}

// What follows the last box of a file, where a server or a tool put it: a body read until its
// connection closes ends there.
TEST(DeclaredLength, WhatFollowsAFileOfBoxesIsFoundWhereItStarts) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<size_t> junkAt;
  };
  const std::string mp4 = kFtyp + box("moov", 3000) + box("mdat", 20000);
  const std::string fragmented = fragments(8, 6000);
  const std::vector<Case> cases = {
      {"a whole MP4", mp4, std::nullopt},
      {"a whole fragmented MP4", fragmented, std::nullopt},
      {"an MP4 followed by text", mp4 + "Served by nobody in particular.\n", mp4.size()},
      {"a fragmented MP4 followed by text", fragmented + "Served by nobody in particular.\n",
       fragmented.size()},
      {"an MP4 with an ID3v1 tag appended", mp4 + kId3v1, mp4.size()},
      {"an MP4 followed by bytes of no box type", mp4 + be(8000, 4) + "\x01\x02\x03\x04",
       mp4.size()},
      // A box of another type is a box, and the last one may run to the end.
      {"an MP4 followed by a small box of another type", mp4 + box("Xtra", 4000), std::nullopt},
      {"a whole MP4 whose last box runs to its end",
       kFtyp + box("moov", 3000) + box("mdat", 20000, 0), std::nullopt},
      // Nothing of it is a box: it is no file of boxes, with nothing after it.
      {"a head whose first box is of no known type",
       be(100000, 4) + "zzzz" + std::string(4000, 'z'), std::nullopt},
      {"not media", std::string(5000, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& [how, read] :
         std::vector<std::pair<const char*, std::function<DeclaredLength(const std::string&)>>>{
             {"at once", wholeHead}, {"in pieces", inPieces}, {"where asked", readWhereAsked}}) {
      SCOPED_TRACE(std::string(c.name) + ", read " + how);
      EXPECT_EQ(read(c.file).junkAt(), c.junkAt);
    }
  }
}

}  // namespace
}  // namespace platform::media
