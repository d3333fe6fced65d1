/*
 * Converts between seconds since 1970, calendar fields and date texts, in UTC and without the
 * system's time zone or locale data. Parsers read a text from left to right into Components and
 * hand them to fromUTCComponents, which checks the ranges and does the day arithmetic. Formatters
 * go the other way through utcComponents. Division rounds down throughout, so times before 1970
 * fall in the right day and second. The functions keep no state, and they clamp a Date's seconds
 * before turning them into integers.
 */
#include "platform/foundation/date.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace platform::dates {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Beyond about 292 billion years the arithmetic below would overflow; no real date is there.
constexpr double kLimit = 9.0e15;

// The order matters: Components.weekday indexes this table directly with Sunday as 0, and the
// month table below is indexed by month - 1.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// C++ division rounds toward zero; this takes one off when there is a remainder and the signs
// differ. floorDiv(-1, 86400) is -1, so the second before 1970 belongs to day -1 and not to day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 0, 1 January gives 306 and 29 February
  // gives 365.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the year becomes 1969, so era is 4, yoe 369 and doe 135080; 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum would be 146000 and give year 400, and taking off 1 more keeps it
  // at 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that follows their March-based year.
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; fromUTCComponents checks the month before it calls
// this.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

double clampSeconds(double s) {
  // Converting NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and
  // infinities become the limits.
  if (std::isnan(s)) return 0;
  return std::fmax(-kLimit, std::fmin(kLimit, s));
}

// Reads exactly `n` digits.
bool digits(std::string_view t, size_t& i, size_t n, int64_t& out) {
  // `i` moves on success alone, so a caller may try again from the same place, as parseRFC1123
  // does for a one-digit day. After a failure `out` may hold a partial number.
  if (i + n > t.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = t[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

bool literal(std::string_view t, size_t& i, char c) {
  if (i < t.size() && t[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// Seconds and nanoseconds as one Date, rounding the nanoseconds only at the end.
Date makeDate(int64_t wholeSeconds, int64_t nanos) {
  // Near present-day dates doubles are about 0.24 microseconds apart, so single nanoseconds do not
  // survive in a Date.
  return Date{static_cast<double>(wholeSeconds) + static_cast<double>(nanos) / 1e9};
}

std::string twoDigits(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

std::string yearText(int64_t y) {
  char buf[32];
  if (y >= 0 && y <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else {
    // The width of 5 includes the sign: -1 gives "-0001" and 10000 gives "+10000".
    std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  }
  return buf;
}

}  // namespace

Components utcComponents(Date date) {
  double s = clampSeconds(date.secondsSince1970);
  // floor keeps the fraction non-negative: -0.5 splits into second -1 and 500000000 nanoseconds,
  // which reads as 23:59:59.5.
  double whole = std::floor(s);
  auto secs = static_cast<int64_t>(whole);
  auto nanos = static_cast<int64_t>(std::llround((s - whole) * 1e9));
  // llround can reach a full second, as for 0.9999999999; the carry keeps nanosecond below 10^9.
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    ++secs;
  }
  Components c;
  int64_t days = floorDiv(secs, kSecondsPerDay);
  int64_t rem = secs - days * kSecondsPerDay;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos;
  // days % 7 can be as low as -6, and adding 11 makes it positive. Day 0 gives 4, Thursday, and
  // day -1 gives 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

std::optional<Date> fromUTCComponents(const Components& c) {
  // Second 60 is accepted for leap seconds and comes out as the first second of the next minute.
  // The year bound keeps the total near 3.2e15 seconds, inside kLimit. `weekday` is not looked at.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) ||
      c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 60 ||
      c.nanosecond < 0 || c.nanosecond >= 1000000000 || c.year > 100000000 || c.year < -100000000) {
    return std::nullopt;
  }
  int64_t secs = daysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                 c.minute * 60 + c.second;
  return makeDate(secs, c.nanosecond);
}

std::optional<Date> parseISO8601(std::string_view t) {
  size_t i = 0;
  Components c;
  int64_t v = 0;
  if (!digits(t, i, 4, c.year)) return std::nullopt;
  // The first '-' decides the form of the whole text: with it the later '-' and ':' are required,
  // without it they fail as non-digits.
  bool extended = literal(t, i, '-');
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.month = static_cast<int>(v);
  if (extended && !literal(t, i, '-')) return std::nullopt;
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.day = static_cast<int>(v);
  if (i == t.size()) return fromUTCComponents(c);
  if (!(literal(t, i, 'T') || literal(t, i, 't') || literal(t, i, ' '))) return std::nullopt;
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.hour = static_cast<int>(v);
  if (extended && !literal(t, i, ':')) return std::nullopt;
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.minute = static_cast<int>(v);
  if (extended && !literal(t, i, ':')) return std::nullopt;
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.second = static_cast<int>(v);
  if (literal(t, i, '.') || literal(t, i, ',')) {
    size_t start = i;
    int64_t nanos = 0;
    // The first digit is worth 10^8 nanoseconds, so ".25" gives 200000000 + 50000000. After nine
    // digits scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nanos += (t[i] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    c.nanosecond = nanos;
  }
  int64_t offset = 0;
  if (i < t.size()) {
    if (literal(t, i, 'Z') || literal(t, i, 'z')) {
      // UTC
    } else if (t[i] == '+' || t[i] == '-') {
      int sign = t[i++] == '-' ? -1 : 1;
      int64_t hh = 0, mm = 0;
      if (!digits(t, i, 2, hh)) return std::nullopt;
      // Offset minutes may be missing, and their colon is optional in both forms: "+01", "+0100"
      // and "+01:00" are equal.
      if (i < t.size()) {
        literal(t, i, ':');
        if (!digits(t, i, 2, mm)) return std::nullopt;
      }
      if (hh > 23 || mm > 59) return std::nullopt;
      offset = sign * (hh * 3600 + mm * 60);
    } else {
      return std::nullopt;
    }
  }
  if (i != t.size()) return std::nullopt;
  auto local = fromUTCComponents(c);
  if (!local) return std::nullopt;
  // The fields were read as if they were UTC, so the offset is taken off: 13:30:05+01:00 becomes
  // 12:30:05Z.
  return Date{local->secondsSince1970 - static_cast<double>(offset)};
}

std::string formatISO8601(Date date, int fractionDigits, int64_t offsetSeconds) {
  if (fractionDigits < 0) fractionDigits = 0;
  if (fractionDigits > 9) fractionDigits = 9;
  // Round to the digits shown, so 0.9999 with three digits reads as the next second.
  long double s = clampSeconds(date.secondsSince1970) + static_cast<double>(offsetSeconds);
  long double scale = std::pow(10.0L, fractionDigits);
  // Counts in units of the last digit shown. 1709296205.9996 with three digits gives 1709296206000
  // units, so the carry reaches the seconds and fraction is 0. Halves round up, for negative times
  // too.
  long double units = std::floor(s * scale + 0.5L);
  long double wholeSeconds = std::floor(units / scale);
  auto fraction = static_cast<int64_t>(units - wholeSeconds * scale);
  Components c = utcComponents(Date{static_cast<double>(wholeSeconds)});
  std::string out = yearText(c.year) + "-" + twoDigits(c.month) + "-" + twoDigits(c.day) + "T" +
                    twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second);
  if (fractionDigits > 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%0*lld", fractionDigits, static_cast<long long>(fraction));
    out += buf;
  }
  if (offsetSeconds == 0) return out + "Z";
  int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + (offsetSeconds < 0 ? "-" : "+") + twoDigits(a / 3600 % 100) + ":" +
         twoDigits(a / 60 % 60);
}

std::optional<Date> parseRFC1123(std::string_view t) {
  size_t i = 0;
  if (t.size() < 4) return std::nullopt;
  bool weekdayOk = false;
  for (const char* w : kWeekdays) {
    if (t.substr(0, 3) == w) weekdayOk = true;
  }
  if (!weekdayOk) return std::nullopt;
  i = 3;
  if (!literal(t, i, ',') || !literal(t, i, ' ')) return std::nullopt;
  Components c;
  int64_t v = 0;
  // Two digits are tried first; for "6 Nov" that fails at the space without moving `i`, and one
  // digit is read instead.
  if (!digits(t, i, 2, v)) {
    if (!digits(t, i, 1, v)) return std::nullopt;
  }
  c.day = static_cast<int>(v);
  if (!literal(t, i, ' ') || i + 3 > t.size()) return std::nullopt;
  // Components starts at month 1, so it is set to 0 to tell an unknown name from January.
  c.month = 0;
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (t.substr(i, 3) == kMonths[k]) c.month = static_cast<int>(k) + 1;
  }
  if (c.month == 0) return std::nullopt;
  i += 3;
  if (!literal(t, i, ' ') || !digits(t, i, 4, c.year) || !literal(t, i, ' ')) return std::nullopt;
  if (!digits(t, i, 2, v)) return std::nullopt;
  c.hour = static_cast<int>(v);
  if (!literal(t, i, ':') || !digits(t, i, 2, v)) return std::nullopt;
  c.minute = static_cast<int>(v);
  if (!literal(t, i, ':') || !digits(t, i, 2, v)) return std::nullopt;
  c.second = static_cast<int>(v);
  if (!literal(t, i, ' ')) return std::nullopt;
  // The zone must be the whole rest of the text, so anything after it is refused too.
  std::string_view zone = t.substr(i);
  if (zone != "GMT" && zone != "UTC" && zone != "+0000") return std::nullopt;
  return fromUTCComponents(c);
}

std::string formatRFC1123(Date date) {
  // This format has whole seconds, so the fraction is dropped and not rounded: 0.9 is still
  // 00:00:00.
  Components c = utcComponents(Date{std::floor(clampSeconds(date.secondsSince1970))});
  return std::string(kWeekdays[static_cast<size_t>(c.weekday)]) + ", " + twoDigits(c.day) + " " +
         kMonths[static_cast<size_t>(c.month - 1)] + " " + yearText(c.year) + " " +
         twoDigits(c.hour) + ":" + twoDigits(c.minute) + ":" + twoDigits(c.second) + " GMT";
}

Date startOfUTCDay(Date date) {
  double s = clampSeconds(date.secondsSince1970);
  return Date{std::floor(s / kSecondsPerDay) * kSecondsPerDay};
}

std::string utcDayString(Date date) {
  // Going to the start of the day first keeps a time just before midnight from being rounded into
  // the next day by utcComponents.
  Components c = utcComponents(startOfUTCDay(date));
  return yearText(c.year) + "-" + twoDigits(c.month) + "-" + twoDigits(c.day);
}

int64_t utcDayNumber(Date date) {
  // Rounds down, so -1 second is day -1; this number times 86400 is what startOfUTCDay returns.
  return static_cast<int64_t>(std::floor(clampSeconds(date.secondsSince1970) / kSecondsPerDay));
}

}  // namespace platform::dates
