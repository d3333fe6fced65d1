/*
 * Compares rendered text with exact expected strings, largely through tables whose results are
 * rendered while the table is built and checked in a loop afterwards. The tests move from ordinary
 * formats through objects and missing arguments to mismatched kinds and broken strings. Where C
 * defines an outcome the expectations follow it; where C leaves it undefined, as with a missing
 * argument, they pin this formatter's own choice.
 */
#include "platform/foundation/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {
namespace {

// Some rows hide a rule. "%.0f" of 2.5 gives 2 because an exact tie rounds to the even digit. -1
// is cut to 32 bits for "%u" but keeps 64 for "%lu". "%2$@ %1$@" takes its arguments by position,
// so the words swap.
TEST(Format, RendersTheSystemsFormatStrings) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {format("%@ - %@[%@] %@", "11.0.0", "[RozororuCore]", "I-COR000001", "Configured"),
       "11.0.0 - [RozororuCore][I-COR000001] Configured"},
      {format("I-NET%06ld", 2), "I-NET000002"},
      {format("I-ACS%06ld", 123456L), "I-ACS123456"},
      {format("%02d:%02d", 5, 30), "05:30"},
      {format("%.2f", 3.14159), "3.14"},
      {format("%.0f", 2.5), "2"},
      {format("100%%"), "100%"},
      {format("%d%%", 50), "50%"},
      {format("%-10s|", "left"), "left      |"},
      {format("%10s|", "right"), "     right|"},
      {format("%.3s", "abcdef"), "abc"},
      {format("%lld %llu", -5LL, 5ULL), "-5 5"},
      {format("%u %lu", -1, -1L), "4294967295 18446744073709551615"},
      {format("%zu items", size_t{3}), "3 items"},
      {format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {format("%e", 12345.678), "1.234568e+04"},
      {format("%g", 0.0001), "0.0001"},
      {format("%c%c", 'o', 'k'), "ok"},
      {format("%i", 7), "7"},
      {format("%+d", 7), "+7"},
      {format("%s", std::string("std")), "std"},
      {format("%2$@ %1$@", "world", "hello"), "hello world"},
      {format("%*d", 4, 7), "   7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, ObjectsPrintTheirDescription) {
  EXPECT_EQ(format("%@", Value("text")), "text");
  EXPECT_EQ(format("%@", Value(12)), "12");
  EXPECT_EQ(format("%@", Value()), "(null)");
  // Inside a list each item has its own indented line and a string with a space is quoted,
  // although a string printed alone is not.
  EXPECT_EQ(format("%@", Value::list({1, "a b"})), "(\n    1,\n    \"a b\"\n)");
  // An Error without a description prints a general sentence with its domain and code; with one,
  // it prints just that.
  EXPECT_EQ(format("%@", Error("Domain", 4)),
            "The operation couldn\u2019t be completed. (Domain error 4.)");
  EXPECT_EQ(format("%@", Error("Domain", 4, "Broken")), "Broken");
  EXPECT_EQ(format("%@ and %d", 1.5, 2), "1.5 and 2");
}

TEST(Format, MissingArgumentsPrintNull) {
  EXPECT_EQ(format("%@ - %@"), "(null) - (null)");
  // A missing number also prints "(null)", not 0, so the gap stays visible in the output.
  EXPECT_EQ(format("%d and %s", 1), "1 and (null)");
  // Here the argument is present: FormatArg turns a null char pointer into the text "(null)" when
  // it is built.
  EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(format("%5$@", "a"), "(null)");
}

TEST(Format, MismatchedArgumentsConvertSensibly) {
  EXPECT_EQ(format("%f", 3), "3.000000");
  EXPECT_EQ(format("%.1f", int64_t{-2}), "-2.0");
  // Conversion to an integer drops the fraction; it does not round.
  EXPECT_EQ(format("%d", 3.9), "3");
  // Too large for 64 bits, so the result stops at the largest signed value.
  EXPECT_EQ(format("%d", 1e300), "9223372036854775807");
  EXPECT_EQ(format("%d", std::nan("")), "0");
  EXPECT_EQ(format("%ld", Value(8)), "8");
  EXPECT_EQ(format("%.1f", Value(true)), "1.0");
  EXPECT_EQ(format("%s", 12), "12");
  EXPECT_EQ(format("%d", "17"), "17");
}

// Rows worth tracing: "%*d|" without arguments finds no width and then no value, so the
// placeholder is printed unpadded. "%6p|" of 255 pads the four characters of 0xff with two spaces.
// "%12" ends before any conversion and is copied as it stands.
TEST(Format, EveryArgumentKindMeetsEveryConversion) {
  // Only the address is printed; the pointer is never dereferenced.
  const void* p255 = reinterpret_cast<const void*>(uintptr_t{255});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"unsigned as signed", format("%d", 5u), "5"},
      {"pointer as signed", format("%d", p255), "255"},
      {"pointer as unsigned", format("%x", p255), "ff"},
      {"short", format("%hu", -1), "65535"},
      {"char-sized", format("%hhu", -1), "255"},
      {"short hex", format("%hx", 0x12345), "2345"},
      {"long unsigned", format("%U", -1), "18446744073709551615"},
      {"long octal", format("%O", 8), "10"},
      {"unsigned as double", format("%.1f", uint64_t{3}), "3.0"},
      {"text as double", format("%.1f", "2.5"), "2.5"},
      {"pointer as double", format("%.1f", p255), "0.0"},
      {"width and precision", format("%6.2f|", 2.5), "  2.50|"},
      {"NaN as an object", format("%@", std::nan("")), "nan"},
      {"infinity as an object", format("%@ %@", inf, -inf), "inf -inf"},
      {"unsigned as an object", format("%@", uint64_t{7}), "7"},
      {"pointer as an object", format("%@", p255), "0xff"},
      {"null pointer as an object", format("%@", nullptr), "(null)"},
      {"text as a character", format("%c", "xyz"), "x"},
      {"code point as a character", format("%C", 0xE9), "\xC3\xA9"},
      {"number as a pointer", format("%p", 255), "0xff"},
      {"pointer padded", format("%6p|", p255), "  0xff|"},
      {"precision never cuts inside a character", format("%.1s|", "\xC3\xA9"), "|"},
      {"text padded left", format("%-4@|", "ab"), "ab  |"},
      {"grouping flag dropped", format("%'d", 1000), "1000"},
      {"position 0 is no position", format("%0$d", 1), "%0$d"},
      {"digits at the end", format("%12"), "%12"},
      {"star width missing", format("%*d|"), "(null)|"},
      {"negative star width", format("%*d|", -4, 7), "7   |"},
      {"star precision", format("%.*f", 2, 3.14159), "3.14"},
      {"negative star precision", format("%.*s", -1, "abc"), "abc"},
      {"star precision missing", format("%.*s|"), "(null)|"},
      {"missing argument padded", format("%8@|"), "  (null)|"},
  };
  // The row's name is added because the got and expected texts alone would not say which
  // conversion failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(Format, PointersPrintInHex) {
  int x = 0;
  // The address is known only at run time, so the text is read back as hex and compared as a
  // number.
  std::string text = format("%p", static_cast<const void*>(&x));
  ASSERT_EQ(text.rfind("0x", 0), 0u);
  EXPECT_EQ(std::stoull(text.substr(2), nullptr, 16), reinterpret_cast<uintptr_t>(&x));
  // "%p" prints a null pointer as an address, while "%@" prints it as "(null)".
  EXPECT_EQ(format("%p", nullptr), "0x0");
  EXPECT_EQ(format("<%@: %p>", "APMScheduler", static_cast<const void*>(nullptr)),
            "<APMScheduler: 0x0>");
}

TEST(Format, BrokenFormatsNeverOverrunOrCrash) {
  EXPECT_EQ(format("trailing %"), "trailing %");
  EXPECT_EQ(format("%k unknown", 1), "%k unknown");
  EXPECT_EQ(format("%l"), "%l");
  // An absurd width is capped instead of allocating without bound.
  EXPECT_LE(format("%999999999999d", 1).size(), 5000u);
  // The precision is capped at 4096, so this prints "1." and 4096 zeros, 4098 characters. The
  // limit of 5000 leaves room for such extras.
  EXPECT_LE(format("%.999999999f", 1.0).size(), 5000u);
  // Each character takes two bytes, so a precision of 2 ends exactly after the first.
  EXPECT_EQ(format("%.2s", "\xC3\xA9\xC3\xA9"), "\xC3\xA9");  // never half a character
}

}  // namespace
}  // namespace platform
