#include "platform/foundation/utf8.h"

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // euro sign
      {"\xF0\x9F\x98\x80", true},      // emoji
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character like any other
      {"\xC3", false},                 // truncated
      {"\xE2\x82", false},
      {"\x80", false},      // lone continuation
      {"\xC0\xAF", false},  // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xEE\x80\x80", true},       // U+E000, just past the surrogates
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"ok\xC3(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, EncodesCodePointsAndReplacesInvalidOnes) {
  struct Case {
    uint32_t codePoint;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    append(out, c.codePoint);
    EXPECT_EQ(out, c.bytes) << c.codePoint;
    EXPECT_TRUE(isValid(out));
  }
}

}  // namespace
}  // namespace platform::utf8
