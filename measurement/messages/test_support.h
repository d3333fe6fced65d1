/*
 * Lets tests write and compare wire bytes as hex text and inspect the diagnostics emitted while a
 * capture object lives. The captured lines are kept per thread and shared by all capture objects
 * on it.
 */
#pragma once

// Helpers shared by the message tests: hex texts of wire bytes and captured diagnostics.

#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/nano.h"
#include "platform/foundation/value.h"

namespace apmpb::testing {

// "0a 02 08 01" -> bytes; spaces are ignored.
inline platform::Bytes unhex(std::string_view text) {
  platform::Bytes bytes;
  // The first digit of a pair, or -1 between pairs: for "0a" it holds 0, and then 0 * 16 + 10
  // gives 10.
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Uppercase digits are skipped like spaces, so write hex in lowercase.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

inline std::string hex(const platform::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Collects the layer's diagnostic lines while it lives.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics() : previous_(setDiagnosticSink(&record)) { lines().clear(); }
  // Captures must end in reverse order of their start, or an outdated sink is put back.
  ~CapturedDiagnostics() { setDiagnosticSink(previous_); }
  const std::vector<std::string>& all() const { return lines(); }
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string>& lines() {
    static thread_local std::vector<std::string> captured;
    return captured;
  }
  static void record(std::string_view line) { lines().emplace_back(line); }
  DiagnosticSink previous_;
};

}  // namespace apmpb::testing
