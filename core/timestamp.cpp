/*
 * Holds a point in time as whole seconds since 1970 plus a nanosecond part that counts forward
 * from them, even before 1970. The factories end in the constructor, which makes the range checks,
 * so a value that exists is within range. Comparison, hashing and the text forms work on the two
 * integers; doubles appear just where a platform date comes in or goes out.
 */
#include "core/timestamp.h"

#include <cmath>

#include "platform/env/env.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"

RZRTimestamp::RZRTimestamp(int64_t seconds, int32_t nanoseconds)
    : seconds_(seconds), nanoseconds_(nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1000000000) {
    throw platform::Exception(
        "Invalid timestamp",
        platform::format("Timestamp nanoseconds out of range: %d", nanoseconds));
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    throw platform::Exception(
        "Invalid timestamp",
        platform::format("Timestamp seconds out of range: %lld", static_cast<long long>(seconds)));
  }
}

std::shared_ptr<RZRTimestamp> RZRTimestamp::timestampWithSeconds(int64_t seconds,
                                                                 int32_t nanoseconds) {
  return std::make_shared<RZRTimestamp>(seconds, nanoseconds);
}

std::shared_ptr<RZRTimestamp> RZRTimestamp::timestampWithDate(platform::Date date) {
  double whole = 0;
  double fraction = std::modf(date.secondsSince1970, &whole);
  // A date that is not a number has no parts: it raises as out of range below.
  if (std::isnan(fraction)) fraction = 0;
  // modf rounds toward zero and gives both parts the sign of the input, so a negative fraction
  // borrows one second: -2.75 splits into -2 and -0.75, then becomes -3 and 0.25.
  if (fraction < 0) {
    whole -= 1;
    fraction += 1;
  }
  auto nanos = static_cast<int32_t>(fraction * 1e9);
  // Clamp huge dates first, so the range check raises instead of the cast overflowing.
  double clamped = std::fmax(std::fmin(whole, 1e17), -1e17);
  return std::make_shared<RZRTimestamp>(static_cast<int64_t>(clamped), nanos);
}

std::shared_ptr<RZRTimestamp> RZRTimestamp::timestamp() {
  return timestampWithDate(platform::Date{platform::Env::current().now()});
}

platform::Date RZRTimestamp::dateValue() const {
  // A double near 1.7e9 moves in steps of about 2.4e-7 seconds, so the lowest nanosecond digits
  // can be lost on the way out.
  return platform::Date{static_cast<double>(seconds_) + nanoseconds_ / 1e9};
}

int RZRTimestamp::compare(const RZRTimestamp& other) const {
  if (seconds_ != other.seconds_) return seconds_ < other.seconds_ ? -1 : 1;
  if (nanoseconds_ != other.nanoseconds_) return nanoseconds_ < other.nanoseconds_ ? -1 : 1;
  return 0;
}

size_t RZRTimestamp::hash() const {
  // Uses the same two fields as compare, so equal timestamps hash alike. The shift folds the upper
  // half of the seconds into the lower.
  return static_cast<size_t>(seconds_ ^ (seconds_ >> 32) ^ nanoseconds_);
}

std::string RZRTimestamp::description() const {
  return platform::format("<RZRTimestamp: seconds=%lld nanoseconds=%d>",
                          static_cast<long long>(seconds_), nanoseconds_);
}

std::string RZRTimestamp::ISO8601String() const {
  // Passes whole seconds alone, so the fraction is printed from the integer field without
  // rounding.
  auto c = platform::dates::utcComponents(platform::Date{static_cast<double>(seconds_)});
  std::string text =
      platform::format("%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                       c.day, c.hour, c.minute, c.second);
  // Nineteen is the length of "yyyy-MM-ddTHH:mm:ss"; a five-digit year, for instance, would make
  // it twenty.
  if (text.size() != 19) {
    throw platform::Exception("Invalid ISO string",
                              platform::format("Invalid ISO string: %@", text));
  }
  return platform::format("%@.%09dZ", text, nanoseconds_);
}
