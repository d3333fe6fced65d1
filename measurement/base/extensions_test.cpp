/*
 * Checks the byte, string and query helpers and the engine's error functions, mostly through
 * tables of inputs and expected results. The tables pair ordinary values with the edges where the
 * helpers change behaviour: empty input, repeated keys, broken escapes, indexes out of range and
 * malformed UTF-8. Later tests cover how errors store their texts and when an assertion writes to
 * its out-parameter. No test here depends on what another one leaves behind.
 */
#include "measurement/base/extensions.h"

#include <gtest/gtest.h>

#include "measurement/base/errors.h"
#include "measurement/base/test_support.h"

namespace {

TEST(Extensions, LeastSignificantBits) {
  struct Case {
    platform::Bytes bytes;
    uint64_t value;
  };
  // Three bytes read as 0x010203, which is 65536 + 512 + 3 = 66051. In the ten-byte row the
  // leading AA BB falls outside the last eight, and 0x0100 remains.
  const Case cases[] = {
      {{}, 0},
      {{0x01, 0x02, 0x03}, 66051},
      {{0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 256},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(apm_64LeastSignificantBits(c.bytes), c.value);
  // MD5 of "" is d41d8cd98f00b204e9800998ecf8427e; its last 8 bytes are e9800998ecf8427e.
  EXPECT_EQ(apm_64LSBMD5({}), 0xe9800998ecf8427eULL);
  // An empty text is valid UTF-8 and has a digest; the invalid bytes below give no value at all.
  EXPECT_EQ(apm_MD5String(""), std::optional<std::string>("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(apm_MD5String(std::string("\xff\xfe", 2)).has_value());
}

TEST(Extensions, HttpArgumentsFirstOccurrenceWins) {
  struct Case {
    const char* text;
    platform::Value expected;
  };
  // Empty pieces between separators add nothing, but "=v" is a pair with an empty key. %G1 is no
  // hex escape, so k stays in the map with an empty value while j is still decoded.
  const Case cases[] = {
      {"a=1&b&a=2", platform::Value{{"a", "1"}, {"b", ""}}},
      {"", platform::Value::map()},
      {"&&x=%41+b&", platform::Value{{"x", "A b"}}},
      {"k=%G1&j=v%20w", platform::Value{{"k", ""}, {"j", "v w"}}},
      {"=v&e=", platform::Value{{"", "v"}, {"e", ""}}},
      {"t=a=b", platform::Value{{"t", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_dictionaryWithHttpArgumentsString(c.text), c.expected);
  }
}

TEST(Extensions, QueryStringEncodesOnlyWhatAQueryCannotHold) {
  // The number shows that a value need not be a string: it goes in through its description, as
  // "5".
  platform::Value map{{"a b", "x&y=z+1"}, {"n", 5}};
  EXPECT_EQ(apm_queryString(map), "a%20b=x&y=z+1&n=5");
  EXPECT_EQ(apm_queryString(platform::Value::map()), "");
}

TEST(Extensions, BitStrings) {
  struct Case {
    const char* bits;
    int64_t index;
    bool enabled;
  };
  // The two rows with U+00E9 tell scalars from bytes. In the last row index 1 is the "1" after the
  // accented letter, although that letter fills bytes 0 and 1.
  const Case cases[] = {{"0101", 1, true},
                        {"0101", 0, false},
                        {"0101", 3, true},
                        {"0101", 4, false},
                        {"0101", -1, false},
                        {"", 0, false},
                        // Only a "1" is an enabled bit.
                        {"0121", 2, false},
                        {"01x1", 2, false},
                        {"1\u00e91", 1, false},
                        {"\u00e911", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bits) + "@" + std::to_string(c.index));
    EXPECT_EQ(isBitEnabledAtIndex(c.bits, c.index), c.enabled);
  }
}

TEST(Extensions, LengthsCountScalarValues) {
  struct Case {
    std::string text;
    size_t utf32;
    size_t utf16;
  };
  // The two counts differ only for characters from U+10000 up, which take two UTF-16 units. The
  // literals are split after an escape because a following "a" or "b" would be read as another hex
  // digit.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"caf\xC3\xA9", 4, 4},       // é
      {"\xF0\x9F\x98\x80", 1, 2},  // an emoji
      {"a\xF0\x90\x90\x80"
       "b",
       3, 4},  // a Deseret letter
      {std::string("\xff"
                   "a",
                   2),
       2, 2},  // a stray byte counts once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(apm_UTF32Length(c.text), c.utf32);
    EXPECT_EQ(apm_UTF16Length(c.text), c.utf16);
  }
  // Eight bytes are exactly two scalars, so this also checks that a full buffer is accepted.
  uint8_t buffer[8] = {};
  EXPECT_TRUE(
      apm_getUTF32Bytes("\xF0\x9F\x98\x80"
                        "A",
                        buffer, sizeof buffer));
  // The emoji is U+1F600, stored as 00 F6 01 00; the letter starts at byte 4.
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[1], 0xF6);
  EXPECT_EQ(buffer[2], 0x01);
  EXPECT_EQ(buffer[4], 'A');
  // Three scalars need 12 bytes.
  EXPECT_FALSE(apm_getUTF32Bytes("abc", buffer, 8));
  // The second scalar takes four bytes, so a prefix of two is five bytes long.
  EXPECT_EQ(apm_UTF32Prefix("a\xF0\x9F\x98\x80"
                            "bc",
                            2),
            "a\xF0\x9F\x98\x80");
}

// Text that is not valid UTF-8 (cut short, a stray continuation, an overlong form, a surrogate,
// past U+10FFFF) has no scalar values: it is refused where scalars are needed, and each bad
// byte counts once where lengths are measured.
TEST(Extensions, MalformedUTF8IsRefusedAndCountedByteByByte) {
  struct Case {
    const char* name;
    std::string text;
    size_t utf32;  // each bad byte one
  };
  // Some rows have the right bit pattern and fail on the value: the overlong slash decodes to
  // 0x2F, the surrogate to 0xD800 and the last one to 0x110000. After the lead byte is skipped,
  // each continuation byte left over is bad by itself, hence counts equal to the byte lengths.
  const Case cases[] = {
      {"a two-byte form cut short", "a\xC3", 2},
      {"a four-byte form cut short", "\xF0\x9F\x98", 3},
      {"a lead byte without its continuation",
       "\xC3"
       "a",
       2},
      {"a stray continuation byte", "\x80", 1},
      {"an overlong slash", "\xC0\xAF", 2},
      {"a surrogate", "\xED\xA0\x80", 3},
      {"past the last scalar", "\xF4\x90\x80\x80", 4},
      {"a five-byte lead", "\xF8\x88\x80\x80\x80", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(apm_UTF32String(c.text).has_value());
    EXPECT_EQ(apm_UTF32Length(c.text), c.utf32);
    uint8_t buffer[32] = {};
    EXPECT_FALSE(apm_getUTF32Bytes(c.text, buffer, sizeof buffer));
    EXPECT_FALSE(apm_MD5String(c.text).has_value());
    // The whole text is decoded before the index is used, so one bad byte turns every bit off.
    EXPECT_FALSE(isBitEnabledAtIndex(c.text + "1", 0));
  }
  // A buffer too small for the scalars, or none for a text that has some, is refused; an empty
  // text needs none.
  uint8_t four[4] = {};
  // Two scalars need eight bytes and there are four.
  EXPECT_FALSE(apm_getUTF32Bytes("ab", four, sizeof four));
  EXPECT_FALSE(apm_getUTF32Bytes("a", nullptr, 4));
  EXPECT_TRUE(apm_getUTF32Bytes("", nullptr, 0));
  // A bit index past the scalars of a text with astral characters (two UTF-16 units each).
  EXPECT_FALSE(isBitEnabledAtIndex("\xF0\x9F\x98\x80", 1));
  // A prefix longer than the text is the whole text.
  EXPECT_EQ(apm_UTF32Prefix("ab", 5), "ab");
  // A count of zero stops before the first decode.
  EXPECT_EQ(apm_UTF32Prefix("ab", 0), "");
  // Only a dictionary has a query string.
  EXPECT_EQ(apm_queryString(platform::Value("a=b")), "");
}

TEST(Extensions, UnescapingURLArguments) {
  // Both a space and a real plus come out, which holds only if "+" is replaced before %2B is
  // decoded.
  EXPECT_EQ(apm_stringByUnescapingFromURLArgument("a+b%2Bc"), std::optional<std::string>("a b+c"));
  EXPECT_FALSE(apm_stringByUnescapingFromURLArgument("%").has_value());
}

TEST(EngineErrors, ErrorsCarryDescriptionAndContext) {
  // An empty description leaves its key out of the user info instead of storing "".
  platform::Error plain = apm_errorWithCode(12, "");
  EXPECT_EQ(plain.domain, kAPMErrorDomain);
  EXPECT_EQ(plain.code, 12);
  EXPECT_FALSE(plain.userInfo.contains(kAPMLocalizedDescriptionKey));
  EXPECT_FALSE(plain.userInfo.contains(kAPMMonitorContextKey));
  platform::Error full = apm_errorWithCode(3, "Database locked", "sqlite:5");
  EXPECT_EQ(full.userInfo[kAPMLocalizedDescriptionKey], platform::Value("Database locked"));
  EXPECT_EQ(full.userInfo[kAPMMonitorContextKey], platform::Value("sqlite:5"));

  // The second error has no context and the third has one under the same key but in another
  // domain, so only x and y are joined.
  std::vector<platform::Error> errors{
      apm_errorWithCode(1, "a", "x"), apm_errorWithCode(2, "b"),
      platform::Error("other", 3, "c", platform::Value{{kAPMMonitorContextKey, "foreign"}}),
      apm_errorWithCode(4, "d", "y")};
  EXPECT_EQ(APMMonitorContextString(errors), "x,y");
  EXPECT_EQ(APMMonitorContextString({}), "");
}

TEST(EngineErrors, AssertionsSetTheOutParameterOnlyOnFailure) {
  // A fresh error has code 0, so the check after the passing assertion shows that nothing was
  // written.
  platform::Error error;
  EXPECT_TRUE(APMAssertTrue(true, &error, 1, "no"));
  EXPECT_EQ(error.code, 0);
  // Without an out-parameter the answer is still given.
  EXPECT_FALSE(APMAssertTrue(false, nullptr, 1, "no"));
  EXPECT_FALSE(APMAssertNotZero(0, &error, 7, "zero"));
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.description, "zero");
  int x = 0;
  EXPECT_TRUE(APMAssertNotNull(&x, &error, 8, "null"));
  // A smart pointer works here because the template only compares it with nullptr. Each call has
  // its own code, so 9 shows that this one wrote last.
  EXPECT_FALSE(APMAssertNotNil(std::shared_ptr<int>(), &error, 9, "nil"));
  EXPECT_EQ(error.code, 9);
}

// The engine observes the application's own notifications under the platform's names.
TEST(Extensions, ApplicationNotificationsAreThePlatformsNames) {
  struct Case {
    const char* got;
    const char* expected;
  };
  const Case cases[] = {
      {APMApplicationDidBecomeActiveNotification(), "NSApplicationDidBecomeActiveNotification"},
      {APMApplicationDidFinishLaunchingNotification(),
       "NSApplicationDidFinishLaunchingNotification"},
      {APMApplicationWillResignActiveNotification(), "NSApplicationWillResignActiveNotification"},
      {APMApplicationWindowDidResignKeyNotification(), "NSWindowDidResignKeyNotification"},
  };
  // Compares the text, since equal literals need not share an address.
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.expected);
}

}  // namespace
