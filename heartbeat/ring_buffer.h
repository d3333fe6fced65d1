// A fixed-size circular queue: pushing past the end wraps around and replaces the oldest slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value.h"

namespace heartbeat {

inline constexpr const char* kRingBufferErrorDomain = "RingBuffer.Error";
inline constexpr int64_t kRingBufferOutOfBoundsPush = 0;

// The text of an out-of-bounds push. "withend" has no space: diagnostic agents carry the
// text as it always read.
inline std::string outOfBoundsPushDescription(int64_t pushIndex, int64_t endIndex) {
  return platform::format("Out-of-bounds push at index %lld to ring buffer withend index of %lld.",
                          static_cast<long long>(pushIndex), static_cast<long long>(endIndex));
}

template <class Element>
class RingBuffer {
 public:
  using Slots = std::vector<std::optional<Element>>;

  // `capacity` empty slots (none for a negative capacity).
  explicit RingBuffer(int64_t capacity)
      : circularQueue_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}
  // Slots and tail as they were stored; not checked against each other.
  RingBuffer(Slots slots, int64_t tailIndex)
      : circularQueue_(std::move(slots)), tailIndex_(tailIndex) {}

  // Stores the element at the tail and answers what it replaced. A tail outside the slots
  // fails with an out-of-bounds push and changes nothing.
  platform::Result<std::optional<Element>> push(Element element) {
    const auto n = static_cast<int64_t>(circularQueue_.size());
    if (n == 0) return std::optional<Element>();
    if (static_cast<uint64_t>(tailIndex_) >= static_cast<uint64_t>(n)) {
      return platform::Error(kRingBufferErrorDomain, kRingBufferOutOfBoundsPush,
                             outOfBoundsPushDescription(tailIndex_, n),
                             platform::Value{{"pushIndex", tailIndex_}, {"endIndex", n}});
    }
    auto& slot = circularQueue_[static_cast<size_t>(tailIndex_)];
    std::optional<Element> replaced = std::move(slot);
    slot = std::move(element);
    tailIndex_ = tailIndex_ + 1 < n ? tailIndex_ + 1 : 0;
    return replaced;
  }

  // Takes back the last written element. The tail moves back even onto an empty slot. A tail
  // beyond the slots (only a corrupt stored ring has one) gives nothing and stays put.
  std::optional<Element> pop() {
    const size_t n = circularQueue_.size();
    if (n == 0) return std::nullopt;
    size_t previous = n - 1;
    if (tailIndex_ > 0) {
      if (static_cast<uint64_t>(tailIndex_) > n) return std::nullopt;
      previous = static_cast<size_t>(tailIndex_) - 1;
    }
    tailIndex_ = static_cast<int64_t>(previous);
    std::optional<Element> taken;
    taken.swap(circularQueue_[previous]);
    return taken;
  }

  // The stored elements in slot order (not in order of writing).
  std::vector<Element> elements() const {
    std::vector<Element> out;
    for (const auto& slot : circularQueue_) {
      if (slot) out.push_back(*slot);
    }
    return out;
  }

  const Slots& circularQueue() const { return circularQueue_; }
  int64_t tailIndex() const { return tailIndex_; }
  size_t slotCount() const { return circularQueue_.size(); }

  bool operator==(const RingBuffer&) const = default;

 private:
  Slots circularQueue_;
  int64_t tailIndex_ = 0;
};

}  // namespace heartbeat
