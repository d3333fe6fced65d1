// What a media file or body declares of its own length, read from its head as its bytes come,
// and the judgement of what arrived against it. Sizes a streaming writer leaves unfilled
// declare nothing: such media is whole when its stream ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::media {

class DeclaredLength {
 public:
  // What the head declared. Containers declare bytes (a WAV's data chunk, an MP3's Info, Xing
  // or VBRI header, an RF64's ds64, an AIFF's sound chunk, an AU header, an MP4's top-level
  // boxes, a Matroska segment), samples (a FLAC's stream info, an MP3's frame count), or both.
  struct Declaration {
    // The bytes the whole file holds at least; a cut head declares where its next part starts.
    uint64_t bytes = 0;
    // Samples per channel and their rate; none when the count was not filled in.
    std::optional<uint64_t> samples;
    uint32_t sampleRate = 0;
    // Samples a whole stream may lack against its count: an encoder's priming and padding.
    uint64_t sampleSlack = 0;
    // The playing time a header states in nanoseconds (an MP4's movie or fragment duration, a
    // Matroska segment's duration); none when it states none.
    std::optional<int64_t> nanos;
  };

  // Bytes of the file, at their offset, in any pieces and in order of arrival; only those the
  // reading still needs are kept.
  void feed(uint64_t offset, std::string_view bytes);
  // Where the next bytes the reading needs start; none once it read all it needs.
  std::optional<uint64_t> wanted() const;
  const Declaration& declaration() const { return declared_; }

  // Whether the writer left the sizes open: the stream's end is the media's, whatever length a
  // parser makes of them.
  bool leftOpen() const { return open_; }
  // Whether `arrived` bytes fall short of what the head declares.
  bool shortOf(uint64_t arrived) const { return arrived < declared_.bytes; }
  // The declared playing time in nanoseconds; none when no sample count was declared.
  std::optional<int64_t> declaredNanos() const;
  // How much less than `declaredNanos` a whole stream may play.
  int64_t slackNanos() const;
  // The playing time the container declares, from its sample count or its header's duration.
  std::optional<int64_t> playingNanos() const;
  // Whether the container declares how long it plays, so that a parser's duration is the
  // container's; otherwise a parser's duration is a guess from the bitrate (transport and
  // program streams, Ogg, streams without an index), and the media ends where its stream does.
  bool declaresTime() const { return timed_ || playingNanos().has_value(); }
  // Where a WAV's sound ends, before the pad byte that follows an odd size; none for other
  // media.
  std::optional<uint64_t> soundEnd() const { return soundEnd_; }
  // Where the bytes after a file of boxes start that are no box (text a server or a tool put
  // after it, a tag); none when its boxes run to its end.
  std::optional<uint64_t> junkAt() const { return junkAt_; }

 private:
  enum class Stage { Start, RiffChunks, AiffChunks, Boxes, MovieBoxes, Ebml, Segment, Info, Done };
  // Reads what the window at `at_` holds; false when it needs more bytes than it has.
  bool step();
  bool startStep();
  bool riffStep();
  bool aiffStep();
  bool mpegStep();
  bool boxStep();
  bool endsBeforeJunk();
  bool movieStep();
  void leaveMovie();
  bool sidxStep(uint64_t header);
  bool ebmlStep();
  bool segmentStep();
  void moveTo(uint64_t at);

  Stage stage_ = Stage::Start;
  uint64_t at_ = 0;     // the offset the window starts at
  std::string window_;  // bytes from `at_` on, at most a few KiB
  bool rf64_ = false;
  std::optional<uint64_t> ds64Data_;
  // A WAV's or AIFF's sound in whole samples: its block size and rate.
  uint64_t blockAlign_ = 0;
  uint32_t pcmRate_ = 0;
  // An AIFF's count of sample frames.
  uint64_t commFrames_ = 0;
  std::optional<uint64_t> soundEnd_;
  std::optional<uint64_t> junkAt_;
  // Where the MP4's movie box or the Matroska element being read ends, and the MP4's time scale.
  uint64_t end_ = 0;
  uint64_t timescale_ = 0;
  bool fragmented_ = false;
  std::optional<int64_t> movieNanos_, fragmentsNanos_, indexNanos_;
  uint64_t ebmlScale_ = 1000000;
  double durationUnits_ = 0;
  bool timed_ = false;
  bool open_ = false;
  Declaration declared_;
};

}  // namespace platform::media
