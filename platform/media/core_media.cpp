/*
 * Converts between seconds and rational times and puts times in order. A time's flags are looked
 * at before its value, since infinite, indefinite and invalid times carry no usable number.
 * Comparison ranks the kinds first and does exact integer arithmetic only between two numeric
 * times.
 */
#include "platform/media/core_media.h"

#include <cmath>
#include <limits>

#include "platform/env/env.h"

namespace platform::media {

namespace {

// A 64-bit value times a 32-bit time scale overflows 64 bits.
__extension__ typedef __int128 Wide;

// Ranks of the non-numeric kinds, in compare order.
int rank(CMTime t) {
  // Tested first: the other flags count only on a valid time.
  if (!t.isValid()) return 4;
  if (t.flags & kCMTimeFlags_NegativeInfinity) return 0;
  if (t.flags & kCMTimeFlags_PositiveInfinity) return 3;
  if (t.flags & kCMTimeFlags_Indefinite) return 2;
  return 1;
}

}  // namespace

CMTime CMTimeMakeWithSeconds(double seconds, int32_t timescale) {
  if (!std::isfinite(seconds) || timescale <= 0) return kCMTimeInvalid;
  const double ticks = std::round(seconds * timescale);
  constexpr double kMax = 9223372036854775807.0;
  int64_t value;
  // As a double, kMax is 2^63, one past the largest int64_t, so the cast below would overflow from
  // there on.
  if (ticks >= kMax) {
    value = std::numeric_limits<int64_t>::max();
  } else if (ticks <= -kMax) {
    value = std::numeric_limits<int64_t>::min() + 1;
  } else {
    value = static_cast<int64_t>(ticks);
  }
  CMTime t = CMTimeMake(value, timescale);
  // 0.5 s at a scale of 25 is 12.5 ticks: stored as 13 and flagged.
  if (ticks != seconds * timescale) t.flags |= kCMTimeFlags_HasBeenRounded;
  return t;
}

double CMTimeGetSeconds(CMTime time) {
  if (!time.isValid() || (time.flags & kCMTimeFlags_Indefinite)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (time.flags & kCMTimeFlags_PositiveInfinity) return std::numeric_limits<double>::infinity();
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -std::numeric_limits<double>::infinity();
  if (time.timescale == 0) return 0;
  return static_cast<double>(time.value) / time.timescale;
}

int32_t CMTimeCompare(CMTime a, CMTime b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 1) return 0;
  // a.value / a.timescale against b.value / b.timescale with positive denominators.
  Wide an = a.value, ad = a.timescale, bn = b.value, bd = b.timescale;
  if (ad < 0) an = -an, ad = -ad;
  if (bd < 0) bn = -bn, bd = -bd;
  if (ad == 0 || bd == 0) {
    // A zero time scale reads as zero seconds.
    const Wide l = ad == 0 ? 0 : an, r = bd == 0 ? 0 : bn;
    const Wide ld = ad == 0 ? 1 : ad, rd = bd == 0 ? 1 : bd;
    const Wide x = l * rd, y = r * ld;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Cross-multiplying avoids division: 1/3 against 333/1000 compares 1000 with 999.
  const Wide x = an * bd, y = bn * ad;
  return x < y ? -1 : (x > y ? 1 : 0);
}

double CACurrentMediaTime() { return Env::current().clock->uptime(); }

}  // namespace platform::media
