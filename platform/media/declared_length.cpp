#include "platform/media/declared_length.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace platform::media {

namespace {

// Every step reads less than this from where it stands.
constexpr size_t kWindow = 4096;

uint64_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

uint64_t littleEndian(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | byteAt(s, at + static_cast<size_t>(i));
  return v;
}

uint64_t bigEndian(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | byteAt(s, at + static_cast<size_t>(i));
  return v;
}

// A 32-bit size a writer that could not go back left as it was: all ones, or one of the near
// largest positive values streaming writers put in its place (0x7fff0000, 0x7ffff000,
// 0x7f000008...).
bool unfilled(uint64_t size) { return size == 0xffffffffu || (size >> 24) == 0x7f; }

// The boxes an MP4 file may start with.
bool startsBoxes(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"ftyp", "styp", "moov", "mdat", "free",
                                                "skip", "wide", "pnot", "sidx", "moof",
                                                "pdin", "uuid", "meta", "prft", "emsg"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The largest top-level box of a type not listed above that a file is taken to hold.
constexpr uint64_t kLargestOtherBox = 16 * 1024 * 1024;

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The bytes of an EBML number whose first byte is `first`: one more than its leading zeros;
// 0 when it has no marker bit.
size_t ebmlLength(uint64_t first) {
  for (size_t n = 1; n <= 8; ++n) {
    if (first & (0x80u >> (n - 1))) return n;
  }
  return 0;
}

constexpr uint64_t kEbmlHeader = 0x1a45dfa3;
constexpr uint64_t kSegment = 0x18538067;
constexpr uint64_t kInfo = 0x1549a966;
constexpr uint64_t kTimecodeScale = 0x2ad7b1;
constexpr uint64_t kDuration = 0x4489;

// The ID, header length and size of the EBML element at the window's start; false when more
// bytes are needed. `id` is 0 for what is no element, `size` none for an unknown size.
bool ebmlElement(std::string_view w, uint64_t* id, size_t* header, std::optional<uint64_t>* size) {
  if (w.empty()) return false;
  const size_t idLength = ebmlLength(byteAt(w, 0));
  *id = 0;
  if (idLength == 0 || idLength > 4) return true;
  if (w.size() < idLength + 1) return false;
  const size_t sizeLength = ebmlLength(byteAt(w, idLength));
  if (sizeLength == 0) return true;
  if (w.size() < idLength + sizeLength) return false;
  *id = bigEndian(w, 0, static_cast<int>(idLength));
  *header = idLength + sizeLength;
  const uint64_t ones = (uint64_t{1} << (7 * sizeLength)) - 1;
  const uint64_t value = bigEndian(w, idLength, static_cast<int>(sizeLength)) & ones;
  *size = value == ones ? std::nullopt : std::optional<uint64_t>(value);
  return true;
}

// A time scaled to nanoseconds; none when it does not fit.
std::optional<int64_t> scaledNanos(double value, double nanosPerUnit) {
  const double nanos = value * nanosPerUnit;
  if (!(nanos > 0) || nanos >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(nanos);
}

}  // namespace

void DeclaredLength::feed(uint64_t offset, std::string_view bytes) {
  for (;;) {
    if (stage_ == Stage::Done) return;
    const uint64_t next = at_ + window_.size();
    if (window_.size() < kWindow && offset <= next && offset + bytes.size() > next) {
      const size_t from = static_cast<size_t>(next - offset);
      window_.append(bytes.substr(from, std::min(kWindow - window_.size(), bytes.size() - from)));
    }
    if (!step()) {
      // A full window that is still not enough holds nothing this reading knows.
      if (window_.size() >= kWindow) stage_ = Stage::Done;
      return;
    }
  }
}

std::optional<uint64_t> DeclaredLength::wanted() const {
  if (stage_ == Stage::Done) return std::nullopt;
  return at_ + window_.size();
}

std::optional<int64_t> DeclaredLength::playingNanos() const {
  if (auto nanos = declaredNanos()) return nanos;
  return declared_.nanos;
}

std::optional<int64_t> DeclaredLength::declaredNanos() const {
  if (!declared_.samples || declared_.sampleRate == 0) return std::nullopt;
  return static_cast<int64_t>(static_cast<double>(*declared_.samples) * 1e9 / declared_.sampleRate);
}

int64_t DeclaredLength::slackNanos() const {
  constexpr int64_t kRounding = 10000000;  // 10 ms
  if (declared_.sampleRate == 0) return kRounding;
  return kRounding + static_cast<int64_t>(static_cast<double>(declared_.sampleSlack) * 1e9 /
                                          declared_.sampleRate);
}

void DeclaredLength::moveTo(uint64_t at) {
  at_ = at;
  window_.clear();
}

bool DeclaredLength::step() {
  switch (stage_) {
    case Stage::Start:
      return startStep();
    case Stage::RiffChunks:
      return riffStep();
    case Stage::AiffChunks:
      return aiffStep();
    case Stage::Boxes:
      return boxStep();
    case Stage::MovieBoxes:
      return movieStep();
    case Stage::Ebml:
      return ebmlStep();
    case Stage::Segment:
    case Stage::Info:
      return segmentStep();
    case Stage::Done:
      return false;
  }
  return false;
}

bool DeclaredLength::startStep() {
  const std::string_view w = window_;
  if (w.size() < 12) return false;
  if (w.substr(0, 3) == "ID3") {
    // Seven bits a byte, without the tag's header or footer; a tag may follow another.
    const uint64_t size =
        byteAt(w, 6) << 21 | byteAt(w, 7) << 14 | byteAt(w, 8) << 7 | byteAt(w, 9);
    const uint64_t end = at_ + 10 + size + ((byteAt(w, 5) & 0x10) ? 10 : 0);
    declared_.bytes = std::max(declared_.bytes, end);
    moveTo(end);
    return true;
  }
  const std::string_view id = w.substr(0, 4);
  if ((id == "RIFF" || id == "RF64" || id == "BW64") && w.substr(8, 4) == "WAVE") {
    // The RIFF size is left out: writers fill it in differently (some with the file's whole
    // length), while the data chunk says how much sound there is.
    rf64_ = id != "RIFF";
    stage_ = Stage::RiffChunks;
    moveTo(at_ + 12);
    return true;
  }
  // An AVI's main header counts its frames; the parser's duration is the container's.
  if (id == "RIFF" && w.substr(8, 4) == "AVI ") {
    timed_ = true;
    stage_ = Stage::Done;
    return true;
  }
  if (id == "FORM" && (w.substr(8, 4) == "AIFF" || w.substr(8, 4) == "AIFC")) {
    stage_ = Stage::AiffChunks;
    moveTo(at_ + 12);
    return true;
  }
  if (id == ".snd") {
    if (w.size() < 24) return false;
    const uint64_t dataAt = bigEndian(w, 4, 4), size = bigEndian(w, 8, 4);
    if (unfilled(size)) {
      open_ = true;
    } else {
      declared_.bytes = std::max(declared_.bytes, at_ + dataAt + size);
      // Bytes a sample of each encoding takes: mu-law, 8 to 32-bit linear, float, double; A-law.
      static constexpr uint64_t kBytes[] = {0, 1, 1, 2, 3, 4, 4, 8};
      const uint64_t encoding = bigEndian(w, 12, 4), rate = bigEndian(w, 16, 4);
      const uint64_t channels = bigEndian(w, 20, 4);
      const uint64_t bytes = encoding < 8 ? kBytes[encoding] : encoding == 27 ? 1 : 0;
      if (bytes > 0 && channels > 0 && rate > 0 && rate <= UINT32_MAX) {
        declared_.samples = size / (bytes * channels);
        declared_.sampleRate = static_cast<uint32_t>(rate);
      }
    }
    stage_ = Stage::Done;
    return true;
  }
  if (id == "fLaC") {
    if (w.size() < 8 + 18) return false;
    // The stream info block comes first: a 20-bit rate and a 36-bit count of samples, of which
    // 0 means not known.
    if ((byteAt(w, 4) & 0x7f) == 0 && bigEndian(w, 5, 3) >= 34) {
      const uint64_t rate = byteAt(w, 18) << 12 | byteAt(w, 19) << 4 | byteAt(w, 20) >> 4;
      const uint64_t samples = (byteAt(w, 21) & 0x0f) << 32 | bigEndian(w, 22, 4);
      if (rate > 0 && samples > 0) {
        declared_.samples = samples;
        declared_.sampleRate = static_cast<uint32_t>(rate);
      } else {
        open_ = true;
      }
    }
    stage_ = Stage::Done;
    return true;
  }
  if (startsBoxes(w.substr(4, 4))) {
    stage_ = Stage::Boxes;
    return true;
  }
  if (bigEndian(w, 0, 4) == kEbmlHeader) {
    stage_ = Stage::Ebml;
    return true;
  }
  return mpegStep();
}

bool DeclaredLength::mpegStep() {
  const std::string_view w = window_;
  if (byteAt(w, 0) != 0xff || (byteAt(w, 1) & 0xe0) != 0xe0) {
    stage_ = Stage::Done;
    return true;
  }
  const uint64_t version = byteAt(w, 1) >> 3 & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const uint64_t layer = byteAt(w, 1) >> 1 & 3;    // 1: layer III, 2: II, 3: I
  const uint64_t rateIndex = byteAt(w, 2) >> 2 & 3;
  if (version == 1 || layer == 0 || rateIndex == 3) {
    stage_ = Stage::Done;
    return true;
  }
  static constexpr uint32_t kRates[] = {44100, 48000, 32000};
  const uint32_t rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const uint64_t perFrame = layer == 3 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
  const bool mono = (byteAt(w, 3) & 0xc0) == 0xc0;
  // The Xing or Info header follows the frame's side information; VBRI stands at a fixed place.
  const size_t xing = 4 + (version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17));
  constexpr size_t vbri = 4 + 32;
  if (w.size() < vbri + 18) return false;
  std::optional<uint64_t> frames, bytes;
  const std::string_view xingTag = w.substr(xing, 4);
  if (xingTag == "Xing" || xingTag == "Info") {
    const uint64_t flags = bigEndian(w, xing + 4, 4);
    size_t field = xing + 8;
    if (flags & 1) {
      frames = bigEndian(w, field, 4);
      field += 4;
    }
    if (flags & 2) bytes = bigEndian(w, field, 4);
  } else if (w.substr(vbri, 4) == "VBRI") {
    bytes = bigEndian(w, vbri + 10, 4);
    frames = bigEndian(w, vbri + 14, 4);
  }
  if (bytes && *bytes > 0) {
    // The count starts at this frame, wherever the tags before it end.
    declared_.bytes = std::max(declared_.bytes, at_ + *bytes);
  }
  if (frames && *frames > 0) {
    declared_.samples = *frames * perFrame;
    declared_.sampleRate = rate;
    // The header's own frame, an encoder's priming and padding and a decoder's delay.
    declared_.sampleSlack = 3 * perFrame;
  }
  stage_ = Stage::Done;
  return true;
}

bool DeclaredLength::riffStep() {
  const std::string_view w = window_;
  if (w.size() < 8) return false;
  const std::string_view id = w.substr(0, 4);
  uint64_t size = littleEndian(w, 4, 4);
  if (id == "ds64" && rf64_) {
    if (w.size() < 8 + 16) return false;
    ds64Data_ = littleEndian(w, 16, 8);
  } else if (id == "fmt " && size >= 16) {
    // A head cut in its format falls short of it.
    declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
    if (w.size() < 8 + 16) return false;
    // Samples of a fixed size: their count follows from the data's size.
    const uint64_t rate = littleEndian(w, 12, 4), byteRate = littleEndian(w, 16, 4);
    const uint64_t align = littleEndian(w, 20, 2);
    if (align > 0 && rate > 0 && byteRate == rate * align) {
      blockAlign_ = align;
      pcmRate_ = static_cast<uint32_t>(rate);
    }
  } else if (id == "data") {
    if (rf64_ && size == 0xffffffffu) {
      if (!ds64Data_) {
        open_ = true;
        stage_ = Stage::Done;
        return true;
      }
      size = *ds64Data_;
    } else if (size == 0 || unfilled(size)) {
      open_ = true;
      stage_ = Stage::Done;
      return true;
    }
    // The sound ends the declaration: a pad byte after it may be missing.
    declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
    soundEnd_ = at_ + 8 + size;
    if (blockAlign_ > 0 && size >= blockAlign_) {
      declared_.samples = size / blockAlign_;
      declared_.sampleRate = pcmRate_;
    }
    stage_ = Stage::Done;
    return true;
  } else if (unfilled(size)) {
    open_ = true;
    stage_ = Stage::Done;
    return true;
  }
  declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
  moveTo(at_ + 8 + size + (size & 1));
  return true;
}

bool DeclaredLength::aiffStep() {
  const std::string_view w = window_;
  if (w.size() < 8) return false;
  const uint64_t size = bigEndian(w, 4, 4);
  if (w.substr(0, 4) == "SSND") {
    if (size == 0 || unfilled(size)) {
      open_ = true;
    } else {
      declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
      if (commFrames_ > 0 && pcmRate_ > 0) {
        declared_.samples = commFrames_;
        declared_.sampleRate = pcmRate_;
      }
    }
    stage_ = Stage::Done;
    return true;
  }
  if (w.substr(0, 4) == "COMM" && size >= 18 && !unfilled(size)) {
    declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
    if (w.size() < 8 + 18) return false;
    // The count of sample frames, and their rate as an 80-bit extended number.
    commFrames_ = bigEndian(w, 10, 4);
    const int exponent = static_cast<int>(bigEndian(w, 16, 2) & 0x7fff) - 16383 - 63;
    const double rate = std::ldexp(static_cast<double>(bigEndian(w, 18, 8)), exponent);
    if (rate >= 1 && rate <= UINT32_MAX) pcmRate_ = static_cast<uint32_t>(rate);
  }
  if (unfilled(size)) {
    open_ = true;
    stage_ = Stage::Done;
    return true;
  }
  declared_.bytes = std::max(declared_.bytes, at_ + 8 + size);
  moveTo(at_ + 8 + size + (size & 1));
  return true;
}

bool DeclaredLength::boxStep() {
  const std::string_view w = window_;
  if (w.size() < 8) return false;
  // What does not look like a box ends the walk: a whole file may carry a few bytes of junk.
  if (!printable(w.substr(4, 4))) return endsBeforeJunk();
  // An ID3v1 tag some writers append: its title is no box.
  if (w.substr(0, 3) == "TAG" && !startsBoxes(w.substr(4, 4))) return endsBeforeJunk();
  uint64_t size = bigEndian(w, 0, 4), header = 8;
  if (size == 1) {
    if (w.size() < 16) return false;
    size = bigEndian(w, 8, 8);
    header = 16;
  }
  // A size of 0 runs the box to the file's end, wherever that is: the last box, which declares
  // nothing past its start.
  if (size == 0 || size < header || size > UINT64_MAX - at_) {
    stage_ = Stage::Done;
    return true;
  }
  // Text a server or a tool put after the file reads as a box of a type no writer puts at the
  // top and a size in the gigabytes; a box of such a type is small where it is real.
  if (!startsBoxes(w.substr(4, 4)) && size > kLargestOtherBox) return endsBeforeJunk();
  declared_.bytes = std::max(declared_.bytes, at_ + size);
  if (w.substr(4, 4) == "sidx" && !sidxStep(header)) return false;
  if (w.substr(4, 4) == "moov") {
    // The movie's header states its duration; a fragmented one's, its fragments' total.
    stage_ = Stage::MovieBoxes;
    end_ = at_ + size;
    moveTo(at_ + header);
    return true;
  }
  moveTo(at_ + size);
  return true;
}

bool DeclaredLength::endsBeforeJunk() {
  // Only past the first box: a file that starts with junk is no file of boxes.
  if (at_ > 0) junkAt_ = at_;
  stage_ = Stage::Done;
  return true;
}

void DeclaredLength::leaveMovie() {
  // A fragmented movie's header covers only the samples before its fragments.
  const std::optional<int64_t> nanos = fragmented_ ? fragmentsNanos_ : movieNanos_;
  if (nanos) declared_.nanos = nanos;
  stage_ = Stage::Boxes;
  moveTo(end_);
}

bool DeclaredLength::movieStep() {
  const std::string_view w = window_;
  if (at_ >= end_) {
    leaveMovie();
    return true;
  }
  if (w.size() < 8) return false;
  uint64_t size = bigEndian(w, 0, 4), header = 8;
  if (size == 1) {
    if (w.size() < 16) return false;
    size = bigEndian(w, 8, 8);
    header = 16;
  }
  const std::string_view type = w.substr(4, 4);
  if (size < header || size > end_ - at_) {
    leaveMovie();
    return true;
  }
  if (type == "mvex") {
    fragmented_ = true;
    moveTo(at_ + header);
    return true;
  }
  if (type == "mvhd" || type == "mehd") {
    const bool wide = header + 1 <= w.size() && byteAt(w, header) == 1;
    const size_t need = header + (type == "mvhd" ? (wide ? 32 : 20) : (wide ? 12 : 8));
    if (w.size() < need) return false;
    const size_t at = header + 4;
    uint64_t duration = 0;
    if (type == "mvhd") {
      timescale_ = wide ? bigEndian(w, at + 16, 4) : bigEndian(w, at + 8, 4);
      duration = wide ? bigEndian(w, at + 20, 8) : bigEndian(w, at + 12, 4);
    } else {
      duration = wide ? bigEndian(w, at, 8) : bigEndian(w, at, 4);
    }
    // All ones: not known.
    const bool known = duration > 0 && duration != UINT64_MAX && (wide || duration != 0xffffffffu);
    if (known && timescale_ > 0) {
      (type == "mvhd" ? movieNanos_ : fragmentsNanos_) =
          scaledNanos(static_cast<double>(duration), 1e9 / timescale_);
    }
  }
  moveTo(at_ + size);
  return true;
}

// A segment index lists its fragments' durations: with where they start, the presentation's,
// where no movie box states it.
bool DeclaredLength::sidxStep(uint64_t header) {
  const std::string_view w = window_;
  if (w.size() < header + 12) return false;
  const bool wide = byteAt(w, header) == 1;
  const uint64_t timescale = bigEndian(w, header + 8, 4);
  const size_t count = header + 12 + (wide ? 16 : 8) + 2;
  if (w.size() < count + 2) return false;
  const uint64_t references = bigEndian(w, count, 2);
  if (w.size() < count + 2 + references * 12) return false;
  // From where the indexed part starts: a movie box may hold the samples before it.
  uint64_t total = wide ? bigEndian(w, header + 12, 8) : bigEndian(w, header + 12, 4);
  for (uint64_t i = 0; i < references; ++i) total += bigEndian(w, count + 2 + i * 12 + 4, 4);
  if (timescale > 0 && total > 0) {
    const auto nanos = scaledNanos(static_cast<double>(total), 1e9 / timescale);
    if (nanos && (!indexNanos_ || *nanos > *indexNanos_)) indexNanos_ = nanos;
    if (!declared_.nanos) declared_.nanos = indexNanos_;
  }
  return true;
}

bool DeclaredLength::ebmlStep() {
  const std::string_view w = window_;
  if (w.empty()) return false;
  const size_t idLength = ebmlLength(byteAt(w, 0));
  if (idLength == 0 || idLength > 4) {
    stage_ = Stage::Done;
    return true;
  }
  if (w.size() < idLength + 1) return false;
  const size_t sizeLength = ebmlLength(byteAt(w, idLength));
  if (sizeLength == 0) {
    stage_ = Stage::Done;
    return true;
  }
  if (w.size() < idLength + sizeLength) return false;
  const uint64_t id = bigEndian(w, 0, static_cast<int>(idLength));
  const uint64_t ones = (uint64_t{1} << (7 * sizeLength)) - 1;
  const uint64_t size = bigEndian(w, idLength, static_cast<int>(sizeLength)) & ones;
  const uint64_t end = at_ + idLength + sizeLength + size;
  // A live writer leaves the size unknown, all its bits set: the parser's duration holds.
  if (size == ones || end < at_) {
    stage_ = Stage::Done;
    return true;
  }
  if (id == kEbmlHeader) {
    declared_.bytes = std::max(declared_.bytes, end);
    moveTo(end);
    return true;
  }
  // The segment holds all the media; what follows it is not read.
  if (id == kSegment) {
    declared_.bytes = std::max(declared_.bytes, end);
    stage_ = Stage::Segment;
    moveTo(at_ + idLength + sizeLength);
    return true;
  }
  stage_ = Stage::Done;
  return true;
}

// The segment's elements up to its information, which states the duration.
bool DeclaredLength::segmentStep() {
  const std::string_view w = window_;
  uint64_t id = 0;
  size_t header = 0;
  std::optional<uint64_t> size;
  if (!ebmlElement(w, &id, &header, &size)) return false;
  if (id == 0 || (stage_ == Stage::Info && at_ >= end_)) {
    stage_ = Stage::Done;
    return true;
  }
  if (stage_ == Stage::Segment) {
    if (id == kInfo && size) {
      stage_ = Stage::Info;
      end_ = at_ + header + *size;
      moveTo(at_ + header);
      return true;
    }
    // Clusters come after it; a live writer's elements of unknown size end the reading.
    if (!size || id == 0x1f43b675) {
      stage_ = Stage::Done;
      return true;
    }
    moveTo(at_ + header + *size);
    return true;
  }
  if (!size) {
    stage_ = Stage::Done;
    return true;
  }
  // Only numbers of at most eight bytes are read; titles and identifiers are passed over.
  if (*size <= 8 && w.size() < header + *size) return false;
  if (id == kTimecodeScale && *size > 0 && *size <= 8) {
    ebmlScale_ = bigEndian(w, header, static_cast<int>(*size));
  } else if (id == kDuration && (*size == 4 || *size == 8)) {
    const uint64_t bits = bigEndian(w, header, static_cast<int>(*size));
    double value = 0;
    if (*size == 4) {
      float f;
      const auto b = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b, sizeof f);
      value = f;
    } else {
      std::memcpy(&value, &bits, sizeof value);
    }
    // The scale may come after the duration: the nanoseconds are worked out at the end.
    durationUnits_ = value;
  }
  moveTo(at_ + header + *size);
  if (at_ >= end_) {
    if (durationUnits_ > 0)
      declared_.nanos = scaledNanos(durationUnits_, static_cast<double>(ebmlScale_));
    stage_ = Stage::Done;
  }
  return true;
}

}  // namespace platform::media
