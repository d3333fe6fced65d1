#include "measurement/rules/numeric_string.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "measurement/base/monitor.h"
#include "platform/env/env.h"

namespace {

using u128 = APMUInt128;

u128 pow10(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Both step in 64 bits once the value fits there: dividing a 128-bit value is a library call,
// and audience filters compare and print decimals on every event.
int digitCount(u128 v) {
  int n = 0;
  for (; v > UINT64_MAX; v /= 10) ++n;
  uint64_t w = static_cast<uint64_t>(v);
  do {
    ++n;
    w /= 10;
  } while (w != 0);
  return n;
}

std::string toDigits(u128 v) {
  char buffer[40];  // 2^128 has 39 digits
  char* const end = buffer + sizeof buffer;
  char* p = end;
  for (; v > UINT64_MAX; v /= 10) *--p = static_cast<char>('0' + static_cast<int>(v % 10));
  uint64_t w = static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(w % 10));
    w /= 10;
  } while (w != 0);
  return std::string(p, end);
}

}  // namespace

APMDecimal APMDecimal::fromInt64(int64_t value) {
  APMDecimal d;
  d.negative_ = value < 0;
  uint64_t m =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  while (m != 0 && m % 10 == 0) {
    m /= 10;
    ++d.exponent_;
  }
  d.mantissa_ = m;
  if (d.mantissa_ == 0) d.negative_ = false;
  return d;
}

std::optional<APMDecimal> APMDecimal::fromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  int fraction = 0;
  bool point = false;
  bool any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      if (point) ++fraction;
      if (!(digits.empty() && c == '0')) digits += c;  // leading zeros carry nothing
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  // Trailing zeros move into the exponent.
  int exponent = -fraction;
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  APMDecimal d;
  if (digits.empty()) return d;  // zero, whatever its sign
  if (static_cast<int>(digits.size()) > kMaxDigits) return std::nullopt;
  u128 m = 0;
  for (char c : digits) m = m * 10 + static_cast<u128>(c - '0');
  if (exponent < kMinExponent) return std::nullopt;
  if (exponent > kMaxExponent) {
    // Spend spare digits of the mantissa on the exponent.
    int shift = exponent - kMaxExponent;
    if (static_cast<int>(digits.size()) + shift > kMaxDigits) return std::nullopt;
    m *= pow10(shift);
    exponent = kMaxExponent;
  }
  d.mantissa_ = m;
  d.exponent_ = exponent;
  d.negative_ = negative;
  return d;
}

APMDecimal APMDecimal::negated() const {
  APMDecimal d = *this;
  if (d.mantissa_ != 0) d.negative_ = !d.negative_;
  return d;
}

std::string APMDecimal::stringValue() const {
  if (mantissa_ == 0) return "0";
  // Strip the zeros a shifted mantissa may carry.
  u128 m = mantissa_;
  int e = exponent_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  std::string digits = toDigits(m);
  std::string out = negative_ ? "-" : "";
  if (e >= 0) {
    out += digits;
    out.append(static_cast<size_t>(e), '0');
  } else {
    size_t frac = static_cast<size_t>(-e);
    if (digits.size() > frac) {
      out += digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
    } else {
      out += "0." + std::string(frac - digits.size(), '0') + digits;
    }
  }
  return out;
}

double APMDecimal::doubleValue() const { return std::strtod(stringValue().c_str(), nullptr); }

std::strong_ordering operator<=>(const APMDecimal& a, const APMDecimal& b) {
  if (a.mantissa_ == 0 && b.mantissa_ == 0) return std::strong_ordering::equal;
  bool an = a.mantissa_ != 0 && a.negative_;
  bool bn = b.mantissa_ != 0 && b.negative_;
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Compare magnitudes (mantissa x 10^exponent) by order first, then by aligned digits.
  std::strong_ordering mag = std::strong_ordering::equal;
  if (a.mantissa_ == 0 || b.mantissa_ == 0) {
    mag = a.mantissa_ == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  } else {
    const int da = digitCount(a.mantissa_), db = digitCount(b.mantissa_);
    const int oa = da + a.exponent_, ob = db + b.exponent_;
    const int n = std::max(da, db);
    if (oa != ob) {
      mag = oa < ob ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (n <= APMDecimal::kMaxDigits) {
      // Same order of magnitude: the mantissas padded with zeros to the same number of digits
      // still fit in 128 bits.
      mag = a.mantissa_ * pow10(n - da) <=> b.mantissa_ * pow10(n - db);
    } else {
      // Same order of magnitude: pad both mantissas to the same number of digits.
      std::string da = toDigits(a.mantissa_), db = toDigits(b.mantissa_);
      size_t n = std::max(da.size(), db.size());
      da.append(n - da.size(), '0');
      db.append(n - db.size(), '0');
      int c = da.compare(db);
      mag = c < 0   ? std::strong_ordering::less
            : c > 0 ? std::strong_ordering::greater
                    : std::strong_ordering::equal;
    }
  }
  if (!an) return mag;
  return 0 <=> mag;  // both negative: the larger magnitude is the smaller number
}

// The decimal pattern ^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$ matched over the whole text, read
// by hand: an optional sign, then only ASCII digits and at most one point, with at least one
// digit. Audience filters check every comparison value on every event, and a regex matcher per
// call cost more than the rest of a filter's evaluation.
bool APMIsValidNumericString(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digit = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

std::optional<APMDecimal> APMParseNumericValueFromString(std::string_view text) {
  if (!APMIsValidNumericString(text)) {
    APMMonitor::shared()->logWithLevel(
        2, 26001, "String value does not represent a numeric value. Value", std::string(text));
    return std::nullopt;
  }
  std::string normalised(text);
  if (normalised.starts_with("+.") || normalised.starts_with("-.") || normalised.starts_with(".")) {
    std::string replaced;
    for (char c : normalised) replaced += c == '.' ? std::string("0.") : std::string(1, c);
    normalised = replaced;
  }
  auto number = APMDecimal::fromString(text);
  if (!number) {
    // The only texts the pattern admits that do not build are those whose digits do not fit:
    // refuse them rather than round (the canonical-substring test alone would let
    // "1.00000000000000000000000000000000000000001" through as 1).
    APMMonitor::shared()->logWithLevel(
        2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
        normalised);
    return std::nullopt;
  }
  std::string canonical =
      number->isNegative() ? number->negated().stringValue() : number->stringValue();
  if (normalised.find(canonical) == std::string::npos) {
    APMMonitor::shared()->logWithLevel(
        2, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
        normalised);
    return std::nullopt;
  }
  return number;
}

int64_t APMNumericUtil::randomInt64() {
  int64_t value = 0;
  auto random = platform::Env::current().random;
  if (!random) {
    APMMonitor::shared()->logWithLevel(5, 26004, "Unable to generate random integer",
                                       std::string(std::strerror(errno)));
    return value;
  }
  random->fill(reinterpret_cast<uint8_t*>(&value), sizeof value);
  return value;
}
