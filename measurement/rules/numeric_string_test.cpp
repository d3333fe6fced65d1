/*
 * Checks how decimal text is recognised, parsed, compared and printed, how random integers are
 * drawn, how filter ids map to bits, and how conditional properties are validated and copied. Many
 * tests walk a table of cases, each run under a trace that names the failing row. Tests that
 * expect log lines read the fixture's shared log, so they clear it before each case and then
 * compare the whole list of codes. Recognition is also compared with a regular expression engine
 * over every short text of a small alphabet, which covers combinations a hand-written table would
 * miss.
 */
#include "measurement/rules/numeric_string.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/rules/conditional_user_property.h"
#include "measurement/rules/filter_records.h"

namespace {

class NumericStringTest : public apmtest::MeasurementTest {};

TEST_F(NumericStringTest, RecognisesPlainDecimals) {
  struct Case {
    const char* text;
    bool numeric;
  };
  // Digits may be absent on one side of the point but not on both: "5." and ".5" are numbers, "."
  // is not. Only the ASCII digits count, and white space is refused at either end, including a
  // final line break.
  const Case cases[] = {
      {"", false},      {"+", false},    {"-", false},        {".", false},   {"1e5", false},
      {"1,5", false},   {"0x10", false}, {"1 ", false},       {" 1", false},  {"1 2", false},
      {"5.", true},     {".5", true},    {"-.5", true},       {"+007", true}, {"0", true},
      {"-12.50", true}, {"1..2", false}, {"\xD9\xA3", false},  // an Arabic-Indic digit
      {"5\n", false},   {"\t5", false},  {"5\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(APMIsValidNumericString(c.text), c.numeric);
  }
}

// The texts a hand-read check is most likely to get wrong: signs, points and digits in every
// place, look-alike characters, and bytes around the ASCII digits.
TEST_F(NumericStringTest, NumberTextsAcceptedAndRefused) {
  struct Case {
    // A std::string keeps its length, so the rows with a zero byte reach the check whole. A plain
    // character pointer would end "7\0" after the 7 and turn it into a valid number.
    std::string text;
    bool numeric;
  };
  // Some literals are split in two so that an escape does not swallow the digit after it: "\07"
  // would be one octal escape, and "\x927" would read the 7 as a further hex digit.
  const Case cases[] = {
      {"7", true},
      {"-7", true},
      {"+7", true},
      {"007", true},
      {"7.", true},
      {"-7.", true},
      {".7", true},
      {"+.7", true},
      {"0.7", true},
      {"-0.0", true},
      {"123456789012345678901234567890123456789012345", true},
      {"1." + std::string(200, '0'), true},
      {"++7", false},
      {"+-7", false},
      {"-+7", false},
      {"7-", false},
      {"7+", false},
      {"-", false},
      {"+.", false},
      {"-.", false},
      {"..7", false},
      {"7..", false},
      {".7.", false},
      {"7.7.7", false},
      {". 7", false},
      {"1E5", false},
      {"1e-5", false},
      {"inf", false},
      {"NaN", false},
      {"0x1A", false},
      {"1_000", false},
      {"1'000", false},
      {"/", false},  // the byte below '0'
      {":", false},  // the byte above '9'
      {",", false},
      {std::string("7\0", 2), false},
      {std::string("\0"
                   "7",
                   2),
       false},
      {"\xEF\xBC\x97", false},  // a fullwidth digit seven
      {"\xE2\x88\x92"
       "7",
       false},               // a minus sign that is not a hyphen
      {"\xDB\xB7", false},   // an extended Arabic-Indic digit
      {"7\xC2\xA0", false},  // a no-break space after the digit
      {"\xFF", false},
      {"7\xFF", false},
      {"\v7", false},
      {"7\f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(APMIsValidNumericString(c.text), c.numeric);
  }
}

// Every text of up to four characters over signs, points, digits and near misses answers as
// the decimal pattern itself does when matched over the whole text.
TEST_F(NumericStringTest, AgreesWithTheDecimalPatternOnEveryShortText) {
  // ICU calls do nothing when handed a status that already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8("^[+-]?(([0-9]+\\.?)|([0-9]*\\.[0-9]+))$"),
      UREGEX_CASE_INSENSITIVE, parseError, status));
  ASSERT_TRUE(U_SUCCESS(status));
  // The reference answer. An empty text is refused before the pattern is asked, and an ICU failure
  // counts as no match.
  auto matches = [&](const std::string& text) {
    if (text.empty()) return false;
    UErrorCode s = U_ZERO_ERROR;
    // Passing the size explicitly keeps zero bytes in the text; a length found by scanning would
    // stop at the first one.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The matcher refers to the input string instead of copying it, so the string must be a named
    // variable that outlives the matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, s));
    // The call matches() must cover the whole text. With find(), the closing $ could also match
    // just before a final line break, and "5\n" would be accepted.
    bool found = matcher->matches(s);
    return U_SUCCESS(s) && found;
  };
  // The length 11 is needed because the last character is a zero byte, which the one-argument
  // constructor would drop. A character added here must be counted in it too. The slash and the
  // colon are the bytes next to '0' and '9'.
  const std::string alphabet("+-.09/:e \n\0", 11);
  std::vector<std::string> texts{""};
  // Each pass appends every character to the texts of the previous length, which lie in [begin,
  // end). From the one empty text come 11, 121, 1331 and 14641 more, 16105 in all.
  for (size_t begin = 0, length = 1; length <= 4; ++length) {
    // Taken before the inner loop appends, so that the texts added in this pass are not extended
    // until the next one.
    const size_t end = texts.size();
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  int accepted = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const bool expected = matches(text);
    EXPECT_EQ(APMIsValidNumericString(text), expected);
    accepted += expected;
  }
  // Guards the comparison itself: if the pattern matched nothing, a check that refused everything
  // would agree on each text and the test would prove little.
  EXPECT_GT(accepted, 0);
}

TEST_F(NumericStringTest, ParsesExactValuesOrRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // canonical text of the result
    int64_t code;                      // 0: nothing logged
  };
  // The limits in numbers: "0.", 130 zeros and a 1 needs the exponent -131, below -128, and is
  // refused. A 1 with 150 zeros fits, since 10^150 is 10^23 x 10^127 and 10^23 has only 24 digits.
  // With 38 digits already used, 128 zeros cannot be shared out that way.
  const Case cases[] = {
      {"1.50", "1.5", 0},
      {"-.5", "-0.5", 0},
      {"+.5", "0.5", 0},
      {".5", "0.5", 0},
      {"+007", "7", 0},
      {"5.", "5", 0},
      {"-0", "0", 0},
      {"-05", "-5", 0},  // a negative number's digits are found without its sign
      {"-00.50", "-0.5", 0},
      {"100", "100", 0},
      {"0.000", "0", 0},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678", 0},
      {"1234567890123456789012345678901234567800", "1234567890123456789012345678901234567800",
       0},  // 40 digits, but the trailing zeros go into the exponent
      {"1234567890123456789012345678901234567891", std::nullopt, 26003},
      {"1.00000000000000000000000000000000000000001", std::nullopt, 26003},
      {"0." + std::string(130, '0') + "1", std::nullopt, 26003},
      {"1" + std::string(150, '0'), "1" + std::string(150, '0'), 0},
      // 38 digits and 128 zeros: no digit is left to carry the exponent past its largest.
      {"12345678901234567890123456789012345678" + std::string(128, '0'), std::nullopt, 26003},
      {"abc", std::nullopt, 26001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, the codes of earlier rows would still be in the list compared below.
    logged().clear();
    auto parsed = APMParseNumericValueFromString(c.text);
    if (c.value) {
      // An assertion that ends the test, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->stringValue(), *c.value);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
    if (c.code) {
      EXPECT_EQ(logged().codes(), (std::vector<int64_t>{c.code}));
    } else {
      EXPECT_TRUE(logged().codes().empty());
    }
  }
  // Reads the line left by the last row, "abc", as the log is cleared only at the start of a row.
  // A row added after it would remove the line and make this lookup fail.
  const auto* line = logged().find(26001);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->message, "String value does not represent a numeric value. Value");
}

// Texts that are no decimal build none, whoever calls; zero has one form, whatever its sign.
TEST_F(NumericStringTest, OnlyDecimalTextsBuildADecimalAndZeroHasOneForm) {
  for (const char* text : {"", "+", "-", ".", "+.", "1..2", "1.2.3", "1a", " 1", "1e5", "--1"})
    EXPECT_FALSE(APMDecimal::fromString(text).has_value()) << '"' << text << '"';
  EXPECT_EQ(APMDecimal::fromInt64(0), *APMDecimal::fromString("-0.00"));
  EXPECT_EQ(APMDecimal::fromInt64(0).stringValue(), "0");
  EXPECT_EQ(APMDecimal::fromInt64(0).negated().stringValue(), "0");
}

TEST_F(NumericStringTest, DecimalsCompareByValue) {
  // Dereferences without a check, so it may be given only texts that parse. A text expected to be
  // refused goes to fromString directly, as the fifty nines do below.
  auto d = [](const std::string& s) { return *APMDecimal::fromString(s); };
  EXPECT_EQ(d("-0"), APMDecimal());
  EXPECT_EQ(d("1.50"), d("1.5"));
  EXPECT_LT(d("-2"), d("-1.5"));
  EXPECT_LT(d("-1.5"), d("0"));
  EXPECT_LT(d("0.001"), d("0.01"));
  EXPECT_LT(d("99"), d("100"));
  // The larger value has the smaller mantissa, 1 against 38 nines, so comparing mantissas without
  // their exponents would give the wrong order.
  EXPECT_GT(d("1" + std::string(50, '0')), d(std::string(38, '9')));
  EXPECT_FALSE(APMDecimal::fromString(std::string(50, '9')).has_value());
  EXPECT_EQ(APMDecimal::fromInt64(-1200), d("-1200"));
  // The magnitude 2^63 does not fit in int64_t, so plain negation of this input would overflow.
  EXPECT_EQ(APMDecimal::fromInt64(INT64_MIN).stringValue(), "-9223372036854775808");
  EXPECT_DOUBLE_EQ(d("-0.25").doubleValue(), -0.25);
}

// Every pair of an ascending list compares in list order, across signs, orders of magnitude,
// mantissas on both sides of 64 bits and exponents at their limits, and each prints back as
// written.
TEST_F(NumericStringTest, DecimalsOrderAndPrintAcrossTheirRange) {
  // Entries must be strictly ascending and in the shortest form, since each is also compared with
  // its printed text: "1.50" would fail here. The neighbours 18446744073709551615 and
  // 18446744073709551616 are 2^64 - 1 and 2^64, and the 1 after 127 zeros is 10^-128, the smallest
  // exponent.
  const std::string ascending[] = {
      std::string(38, '9') + std::string(90, '0'),
      "-" + std::string(38, '9'),
      "-100000000000000000000",
      "-18446744073709551616",
      "-18446744073709551615",
      "-12.5",
      "-12.49",
      "-1.25",
      "-0." + std::string(39, '0') + "1",
      "0",
      "0." + std::string(127, '0') + "1",
      "0.00123456789012345678901",
      "0.00123456789012345678902",
      "0.0012345678901234567891",
      "1",
      "1.0000000000000000000000000000000000001",
      "9.9",
      "10",
      "18446744073709551615",
      "18446744073709551616",
      "18446744073709551616.5",
      std::string(38, '9'),
      "1" + std::string(39, '0'),
      "12345678901234567890123456789012345678" + std::string(100, '0'),
      "12345678901234567890123456789012345679" + std::string(100, '0'),
      "1" + std::string(150, '0'),
  };
  std::vector<APMDecimal> values;
  for (size_t i = 0; i < std::size(ascending); ++i) {
    std::string text = ascending[i];
    // The first entry is the most negative: the list starts below its own negation.
    if (i == 0) text = "-" + text;
    SCOPED_TRACE(text);
    auto value = APMDecimal::fromString(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->stringValue(), text);
    values.push_back(*value);
  }
  // Compares each of the 26 values with itself and with every later one, 325 pairs, in both
  // directions, so an ordering that is right only one way round is caught.
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i], values[i]) << i;
    for (size_t j = i + 1; j < values.size(); ++j) {
      EXPECT_LT(values[i], values[j]) << i << " " << j;
      EXPECT_GT(values[j], values[i]) << i << " " << j;
      EXPECT_FALSE(values[i] == values[j]) << i << " " << j;
    }
  }
  struct Same {
    std::string a, b;
  };
  // Pairs of one value reached in two ways: extra zeros, a missing leading zero, or an integer at
  // the end of the int64_t range printed and parsed again.
  const Same same[] = {
      {"18446744073709551616.50", "18446744073709551616.5"},
      {"-0.00123456789012345678901", "-.001234567890123456789010"},
      {"1" + std::string(150, '0'), "1" + std::string(150, '0') + ".000"},
      {"-9223372036854775808", APMDecimal::fromInt64(INT64_MIN).stringValue()},
      {"9223372036854775807", APMDecimal::fromInt64(INT64_MAX).stringValue()},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(*APMDecimal::fromString(c.a), *APMDecimal::fromString(c.b));
  }
  EXPECT_EQ(APMDecimal::fromInt64(INT64_MIN), *APMDecimal::fromString("-9223372036854775808"));
  // Among negative values the larger magnitude is the smaller number: -2^63 comes before -(2^63 -
  // 1).
  EXPECT_LT(APMDecimal::fromInt64(INT64_MIN), APMDecimal::fromInt64(INT64_MIN + 1));
  EXPECT_EQ(APMDecimal::fromInt64(-1200).stringValue(), "-1200");
}

TEST_F(NumericStringTest, RandomIntegersComeFromTheEnvironment) {
  int64_t a = APMNumericUtil::randomInt64();
  int64_t b = APMNumericUtil::randomInt64();
  EXPECT_NE(a, b);
  testkit::ScopedEnvOptions same;
  // Each environment built from the same options starts its random source afresh, so the first
  // draw in each is the same. A second draw in one environment would not do for this comparison.
  testkit::ScopedEnv first(same);
  int64_t x = APMNumericUtil::randomInt64();
  testkit::ScopedEnv second(same);
  EXPECT_EQ(APMNumericUtil::randomInt64(), x);  // same seed, same draw
  // All eight bytes of the draw make the integer.
  testkit::ScopedEnv third(same);
  int64_t drawn = 0;
  // Fills the integer's own memory, so the expected value uses the byte order of the machine, and
  // a draw of fewer bytes would differ.
  platform::Env::current().random->fill(reinterpret_cast<uint8_t*>(&drawn), sizeof drawn);
  EXPECT_EQ(drawn, x);
}

TEST(FilterRecords, BitAddressing) {
  struct Case {
    int32_t id;
    int32_t word;
    int32_t bit;
  };
  // Words hold 64 bits: id 129 is 2 x 64 + 1, so word 2, bit 1. Ids 63 and 64 stand on either side
  // of a word boundary.
  const Case cases[] = {{0, 0, 0}, {63, 0, 63}, {64, 1, 0}, {129, 2, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(APMIndexFromFilterID(c.id), c.word);
    EXPECT_EQ(APMBitShiftFromFilterID(c.id), c.bit);
  }
  APMEventFilter filter(3, 9, "_vs", {1, 2}, true, false, true);
  EXPECT_EQ(filter.eventName(), "_vs");
  EXPECT_TRUE(filter.isSessionScoped());
  EXPECT_TRUE(filter.isSequence());
  // The two lists differ, one empty and one holding a 1, so mixing them up would show.
  EXPECT_EQ(APMFilterResult(3, {}, {1}).previousResults(), platform::Bytes{1});
}

class ConditionalPropertyTest : public apmtest::MeasurementTest {
 protected:
  // The accepted starting point. Tests take a fresh one and alter it, so a refusal comes from the
  // alteration alone.
  APMConditionalUserProperty valid() {
    APMConditionalUserProperty p;
    p.setOrigin("app");
    p.setName("fav");
    p.setValue(APMValue("blue"));
    p.setTriggerTimeout(60);
    p.setTimeToLive(3600);
    return p;
  }
};

TEST_F(ConditionalPropertyTest, Validation) {
  struct Case {
    const char* name;
    std::function<void(APMConditionalUserProperty&)> change;
    bool valid;
    int64_t code;
  };
  // The timeout is accepted at 15552000 and refused at 15552000.5 and at 0. NaN has its own row
  // because every ordered comparison with it is false, so a check that only asks whether the value
  // is too small or too large would let it through.
  const Case cases[] = {
      {"valid", [](auto&) {}, true, 0},
      {"no value clears", [](auto& p) { p.setValue(std::nullopt); }, true, 0},
      {"default timeout", [](auto& p) { p.setTriggerTimeout(0); }, false, 11000},
      {"longest timeout", [](auto& p) { p.setTriggerTimeout(15552000); }, true, 0},
      {"timeout too long", [](auto& p) { p.setTriggerTimeout(15552000.5); }, false, 11000},
      {"timeout not a number", [](auto& p) { p.setTriggerTimeout(std::nan("")); }, false, 11000},
      {"shortest life", [](auto& p) { p.setTimeToLive(0.001); }, true, 0},
      {"no life", [](auto& p) { p.setTimeToLive(0); }, false, 11001},
      {"long origin",
       [](auto& p) {
         // Two fields are changed at once, yet the expected list holds a single 13000: one refused
         // property gives one log line.
         p.setOrigin(std::string(33, 'o'));
         p.setName("bad name");
       },
       false, 13000},
      {"value too long", [](auto& p) { p.setValue(APMValue(std::string(37, 'v'))); }, false, 13000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged().clear();
    auto p = valid();
    c.change(p);
    EXPECT_EQ(APMIsValidConditionalUserProperty(p), c.valid);
    if (c.code) {
      EXPECT_EQ(logged().codes(), (std::vector<int64_t>{c.code}));
    } else {
      EXPECT_TRUE(logged().codes().empty());
    }
  }
}

TEST_F(ConditionalPropertyTest, CopyCopiesTheEventsAgain) {
  auto p = valid();
  auto event = APMEvent::initWithOrigin("app", false, "expired", 1, 0, platform::Value::map());
  ASSERT_TRUE(event);
  // Gives the counts some content, so the copy can be seen to carry them over and not merely start
  // with an empty set.
  event->diagnosticsCounts()->incrementCountBy(2, "n");
  p.setExpiredEvent(event);
  auto copy = p.copy();
  ASSERT_TRUE(copy.expiredEvent());
  EXPECT_EQ(copy.expiredEvent()->name(), "expired");
  EXPECT_EQ(copy.expiredEvent()->diagnosticsCounts()->countForName("n"), 2);
  // Compares the objects' identity, not their content: with a shared object, counting on the
  // copy's event would also change the original's.
  EXPECT_NE(copy.expiredEvent()->diagnosticsCounts(), p.expiredEvent()->diagnosticsCounts());
  EXPECT_EQ(copy.value(), p.value());
}

}  // namespace
