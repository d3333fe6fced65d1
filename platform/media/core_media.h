// Rational media times, time ranges, the host clock and the little geometry that media
// tracks carry.
#pragma once

#include <cstdint>

namespace platform::media {

enum CMTimeFlags : uint32_t {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
};

// value / timescale seconds.
struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  bool isValid() const { return flags & kCMTimeFlags_Valid; }
  bool isIndefinite() const { return isValid() && (flags & kCMTimeFlags_Indefinite); }
  // Valid and neither infinite nor indefinite.
  bool isNumeric() const {
    return (flags & (kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity |
                     kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite)) ==
           kCMTimeFlags_Valid;
  }
};

inline constexpr CMTime kCMTimeZero{0, 1, kCMTimeFlags_Valid, 0};
inline constexpr CMTime kCMTimeInvalid{0, 0, 0, 0};
inline constexpr CMTime kCMTimeIndefinite{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
inline constexpr CMTime kCMTimePositiveInfinity{
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};

constexpr CMTime CMTimeMake(int64_t value, int32_t timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}
// Seconds rounded to the nearest tick of `timescale`; non-finite seconds give an invalid time
// and values past the 64-bit range saturate.
CMTime CMTimeMakeWithSeconds(double seconds, int32_t timescale);
// NaN for an invalid or indefinite time, 0 for a time scale of 0.
double CMTimeGetSeconds(CMTime time);
// -1, 0 or 1. Invalid times are equal to each other and above everything; then indefinite
// below positive infinity, negative infinity below everything else. Numeric times compare
// exactly, without rounding.
int32_t CMTimeCompare(CMTime a, CMTime b);

struct CMTimeRange {
  CMTime start;
  CMTime duration;
};
constexpr CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return {start, duration}; }

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};
inline constexpr CGSize CGSizeZero{0, 0};

struct CGAffineTransform {
  double a = 0, b = 0, c = 0, d = 0, tx = 0, ty = 0;
  bool operator==(const CGAffineTransform&) const = default;
};
inline constexpr CGAffineTransform CGAffineTransformIdentity{1, 0, 0, 1, 0, 0};
inline bool CGAffineTransformIsIdentity(const CGAffineTransform& t) {
  return t == CGAffineTransformIdentity;
}

// Host time in seconds: the environment's time since boot, the clock display refreshes and
// video outputs share.
double CACurrentMediaTime();

}  // namespace platform::media
