// How long an MPEG transport stream plays, measured from the times its packets carry: it
// declares no duration, and a parser's is a guess from the bitrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::media {

// Whether `head` starts with transport stream packets (of 188 bytes, or 192 with a timecode).
bool looksLikeTransportStream(std::string_view head);

// From the earliest presentation time in `head` to the end of the last frame in `tail`, in
// nanoseconds; none when either holds no times. `head` is the stream's first bytes and `tail`
// its last, which may be the same bytes.
std::optional<int64_t> transportStreamNanos(std::string_view head, std::string_view tail);

}  // namespace platform::media
