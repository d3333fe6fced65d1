#include "utilities/typed_defaults.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace utilities {

namespace {

// Reads a string the way the platform's string-to-number conversions do: leading blanks,
// then as much of a number as there is; no number at all reads as 0.
double leadingDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

long leadingInteger(const std::string& s) {
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  return static_cast<long>(v);
}

}  // namespace

std::optional<std::string> StrictReading::string(const platform::Value& value) {
  if (const std::string* text = value.stringIf()) return *text;
  return std::nullopt;
}

int64_t LenientReading::integer(const platform::Value& value) {
  platform::Value v = numeric(value);
  if (v.isString()) return leadingInteger(*v.stringIf());
  return static_cast<long>(v.asInt());
}

double LenientReading::number(const platform::Value& value) {
  platform::Value v = numeric(value);
  if (v.isString()) return leadingDouble(*v.stringIf());
  return v.asDouble();
}

bool LenientReading::boolean(const platform::Value& value) { return numeric(value).boolValue(); }

std::optional<std::string> LenientReading::string(const platform::Value& value) {
  if (value.isString()) return *value.stringIf();
  if (value.isBool()) return std::string(*value.boolIf() ? "1" : "0");
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

}  // namespace utilities
