// Which strings are decimal numbers, their exact values, and the random 64-bit integer
// other parts use for identifiers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Wide enough for 38 decimal digits.
__extension__ typedef unsigned __int128 APMUInt128;

// An exact decimal number of up to 38 significant digits: mantissa x 10^exponent with the
// exponent in -128...127, like the platform's decimal type.
class APMDecimal {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  APMDecimal() = default;  // zero
  static APMDecimal fromInt64(int64_t value);
  // Nothing when the text is not plain decimal text (sign, digits, point) or its digits do
  // not fit exactly.
  static std::optional<APMDecimal> fromString(std::string_view text);

  bool isNegative() const { return negative_; }
  bool isZero() const { return mantissa_ == 0; }
  APMDecimal negated() const;
  // The shortest text: no exponent, no trailing zeros after the point ("1.5", "-0.25", "100").
  std::string stringValue() const;
  double doubleValue() const;

  friend std::strong_ordering operator<=>(const APMDecimal& a, const APMDecimal& b);
  friend bool operator==(const APMDecimal& a, const APMDecimal& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  APMUInt128 mantissa_ = 0;  // below 10^38, no trailing zeros unless 0
  int exponent_ = 0;
  bool negative_ = false;
};

// Non-empty and matching ^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$.
bool APMIsValidNumericString(std::string_view text);
// The exact value, or nothing with one log line (26001 not numeric, 26002 not buildable,
// 26003 digits the decimal type cannot hold).
std::optional<APMDecimal> APMParseNumericValueFromString(std::string_view text);

class APMNumericUtil {
 public:
  // From the environment's random source; 0 with a 26004 line when there is none.
  static int64_t randomInt64();
};
