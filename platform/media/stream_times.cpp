#include "platform/media/stream_times.h"

#include <algorithm>
#include <map>
#include <vector>

namespace platform::media {

namespace {

constexpr uint8_t kSync = 0x47;
constexpr int64_t kClock = 90000;  // presentation times count at 90 kHz

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The packet size and the offset of the first packet's sync byte; none for no packets.
std::optional<std::pair<size_t, size_t>> packetLayout(std::string_view s) {
  for (const size_t size : {size_t{188}, size_t{192}}) {
    const size_t sync = size - 188;
    for (size_t start = sync; start < sync + size && start + 2 * size < s.size(); ++start) {
      if (at(s, start) == kSync && at(s, start + size) == kSync && at(s, start + 2 * size) == kSync)
        return std::make_pair(size, start);
    }
  }
  return std::nullopt;
}

// Every presentation time that starts a sound or picture packet, by stream.
std::map<int, std::vector<int64_t>> presentationTimes(std::string_view s) {
  std::map<int, std::vector<int64_t>> times;
  const auto layout = packetLayout(s);
  if (!layout) return times;
  const auto [size, first] = *layout;
  for (size_t p = first; p + 188 <= s.size(); p += size) {
    if (at(s, p) != kSync) continue;
    if (!(at(s, p + 1) & 0x40)) continue;  // no unit starts here
    const int pid = (at(s, p + 1) & 0x1f) << 8 | at(s, p + 2);
    const int control = at(s, p + 3) >> 4 & 3;
    size_t payload = p + 4;
    if (control == 2 || control == 0) continue;
    if (control == 3) payload += 1 + at(s, p + 4);
    if (payload + 14 > p + 188) continue;
    if (at(s, payload) != 0 || at(s, payload + 1) != 0 || at(s, payload + 2) != 1) continue;
    const uint8_t id = at(s, payload + 3);
    const bool media = (id >= 0xc0 && id <= 0xef) || id == 0xbd;
    if (!media || !(at(s, payload + 7) & 0x80)) continue;
    const size_t t = payload + 9;
    const int64_t pts = static_cast<int64_t>(at(s, t) >> 1 & 7) << 30 |
                        static_cast<int64_t>(at(s, t + 1)) << 22 |
                        static_cast<int64_t>(at(s, t + 2) >> 1) << 15 |
                        static_cast<int64_t>(at(s, t + 3)) << 7 | at(s, t + 4) >> 1;
    times[pid].push_back(pts);
  }
  return times;
}

}  // namespace

bool looksLikeTransportStream(std::string_view head) {
  const auto layout = packetLayout(head);
  return layout && layout->second == layout->first - 188;
}

std::optional<int64_t> transportStreamNanos(std::string_view head, std::string_view tail) {
  const auto first = presentationTimes(head);
  const auto last = presentationTimes(tail);
  std::optional<int64_t> start, end;
  for (const auto& [pid, times] : first) {
    const int64_t earliest = *std::min_element(times.begin(), times.end());
    start = start ? std::min(*start, earliest) : earliest;
  }
  // The stream whose last packet starts last ends the media: its last packet lasts as long as
  // the shortest step between its packets. (A packet of sound may hold many frames, and the
  // last one fewer: the picture's end is the closer measure where it ends later.)
  int64_t latest = -1;
  for (auto [pid, times] : last) {
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.back() <= latest) continue;
    latest = times.back();
    int64_t step = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      const int64_t d = times[i] - times[i - 1];
      if (d > 0 && (step == 0 || d < step)) step = d;
    }
    end = times.back() + step;
  }
  // A clock that wrapped between the two is not measured.
  if (!start || !end || *end <= *start) return std::nullopt;
  return (*end - *start) * 1000000000 / kClock;
}

void StreamEnds::feed(uint64_t offset, std::string_view bytes) {
  if (!keeping()) return;
  if (offset != next_) {
    jumped_ = true;
    tail_.clear();
    return;
  }
  next_ += bytes.size();
  if (head_.size() < kEnds) {
    head_.append(bytes.substr(0, std::min(kEnds - head_.size(), bytes.size())));
    // Three packets tell; anything else is not measured and keeps nothing.
    if (!ts_ && head_.size() >= 3 * 192) {
      ts_ = looksLikeTransportStream(head_);
      if (!ts_) {
        dropped_ = true;
        head_.clear();
        tail_.clear();
        return;
      }
    }
  }
  tail_.append(bytes);
  if (tail_.size() > 2 * kEnds) tail_.erase(0, tail_.size() - kEnds);
}

std::optional<int64_t> StreamEnds::nanos() const {
  if (!keeping() || !ts_) return std::nullopt;
  const std::string_view tail(tail_);
  return transportStreamNanos(head_, tail.substr(tail.size() - std::min(tail.size(), kEnds)));
}
}  // namespace platform::media
