// An immutable point in time with nanosecond precision, limited to the years 1 to 9999 UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/value.h"

class RZRTimestamp {
 public:
  static constexpr int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // Raises "Invalid timestamp" for nanoseconds outside 0...999,999,999 (tested first) or
  // seconds outside the years 1 to 9999.
  RZRTimestamp(int64_t seconds, int32_t nanoseconds);
  static std::shared_ptr<RZRTimestamp> timestampWithSeconds(int64_t seconds, int32_t nanoseconds);
  static std::shared_ptr<RZRTimestamp> timestampWithDate(platform::Date date);
  // Now, from the environment's clock.
  static std::shared_ptr<RZRTimestamp> timestamp();

  int64_t seconds() const { return seconds_; }
  int32_t nanoseconds() const { return nanoseconds_; }
  platform::Date dateValue() const;
  // -1, 0 or 1 by seconds, then nanoseconds.
  int compare(const RZRTimestamp& other) const;
  bool isEqualToTimestamp(const RZRTimestamp& other) const { return compare(other) == 0; }
  size_t hash() const;
  std::string description() const;
  // "yyyy-MM-ddTHH:mm:ss.nnnnnnnnnZ".
  std::string ISO8601String() const;

 private:
  int64_t seconds_;
  int32_t nanoseconds_;
};
