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
  // Reads the stored form. Besides missing members and wrong types, a bundle without slots,
  // whose slot count differs from its capacity, whose tail lies outside its slots or whose
  // dates are not finite is refused, so nothing downstream works on a ring it could index out
  // of range or on one that can never take a heartbeat.
  static platform::Result<HeartbeatsBundle> decode(std::string_view json);
  static platform::Result<HeartbeatsBundle> fromJSONValue(const platform::Value& value);

  bool operator==(const HeartbeatsBundle&) const = default;

 private:
  int64_t capacity_;
  Cache lastAddedHeartbeatDates_;
  RingBuffer<Heartbeat> buffer_;
};

}  // namespace heartbeat
