// The stored unit of the heartbeat module: the last heartbeats of one application identifier
// and, per period, the date of the last heartbeat added for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "heartbeat/heartbeat.h"
#include "heartbeat/heartbeats_payload.h"
#include "heartbeat/ring_buffer.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace heartbeat {

class HeartbeatsBundle {
 public:
  using Cache = std::map<TimePeriod, platform::Date>;

  // Every period at the distant past.
  static Cache defaultCache();

  explicit HeartbeatsBundle(int64_t capacity, Cache cache = defaultCache());
  // A bundle as it was stored; fields are not checked against each other.
  HeartbeatsBundle(int64_t capacity, Cache cache, RingBuffer<Heartbeat> buffer);

  int64_t capacity() const { return capacity_; }
  const Cache& lastAddedHeartbeatDates() const { return lastAddedHeartbeatDates_; }
  const RingBuffer<Heartbeat>& buffer() const { return buffer_; }

  // Adds the heartbeat; a ring whose tail is out of range is rebuilt and keeps one diagnostic
  // heartbeat instead. Never fails.
  void append(const Heartbeat& heartbeat);
  // Takes out the newest heartbeat of exactly that date, if there is one.
  std::optional<Heartbeat> removeHeartbeat(platform::Date from);
  HeartbeatsPayload makeHeartbeatsPayload() const;

  // The stored JSON form (dates as seconds since 2001).
  platform::Value toJSONValue() const;
  platform::Result<std::string> encode() const;
  // The most heartbeats a stored bundle may ask to keep: far above the 30 of every bundle made
  // here, and small enough that rebuilding a damaged ring never allocates much.
  static constexpr int64_t kMaxStoredCapacity = 1024;

  // Reads the stored form. Missing members, wrong types, dates that are not finite and a
  // capacity below 1 (such a bundle could never take a heartbeat) are refused. A larger
  // capacity is cut to kMaxStoredCapacity. Slot count and tail are taken as stored: a tail
  // outside the slots makes the next append rebuild the ring around a diagnostic heartbeat,
  // and until then the stored heartbeats still come out of a flush.
  static platform::Result<HeartbeatsBundle> decode(std::string_view json);
  static platform::Result<HeartbeatsBundle> fromJSONValue(const platform::Value& value);

  bool operator==(const HeartbeatsBundle&) const = default;

 private:
  int64_t capacity_;
  Cache lastAddedHeartbeatDates_;
  RingBuffer<Heartbeat> buffer_;
};

}  // namespace heartbeat
