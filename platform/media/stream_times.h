// How long an MPEG transport stream plays, measured from the times its packets carry: it
// declares no duration, and a parser's is a guess from the bitrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::media {

// Whether `head` starts with transport stream packets (of 188 bytes, or 192 with a timecode).
bool looksLikeTransportStream(std::string_view head);

// From the earliest presentation time in `head` to the end of the last frame in `tail`, in
// nanoseconds; none when either holds no times. `head` is the stream's first bytes and `tail`
// its last, which may be the same bytes.
std::optional<int64_t> transportStreamNanos(std::string_view head, std::string_view tail);

// The first and the last bytes of a body that arrives in order, kept while it looks like a
// transport stream, so that its playing time is measured once the whole body has come.
class StreamEnds {
 public:
  // How much of each end is kept and measured: a few seconds of any stream's packets.
  static constexpr size_t kEnds = 256 * 1024;

  // Bytes at `offset`. A reader that jumps leaves the head as it was and the tail unknown.
  void feed(uint64_t offset, std::string_view bytes);
  // Whether bytes are still kept: none are once the head is not a transport stream's.
  bool keeping() const { return !dropped_ && !jumped_; }
  // Whether the head seen so far is a transport stream's; unknown heads are not.
  bool transportStream() const { return ts_; }
  const std::string& head() const { return head_; }
  // The span of the stream's times, from its first bytes to its last; none unless the bytes
  // came in order from the start, or when they hold no times.
  std::optional<int64_t> nanos() const;

 private:
  std::string head_, tail_;
  uint64_t next_ = 0;
  bool ts_ = false;
  bool dropped_ = false;
  bool jumped_ = false;
};

}  // namespace platform::media
