// Texts read as numbers: white space of every kind around them, signs, fractions and exponents,
// and what is no number; and texts with characters outside the basic plane.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/program_builder.h"
#include "measurement/script/runtime_entity_converter.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::testing::run;

TEST(ScriptNumberText, TextsReadAsNumbersOnlyWhenTheyAreOneDecimalLiteral) {
  struct Case {
    const char* text;
    std::string number;  // the number's text form
  } cases[] = {
      {"", "0"},
      {" 5 ", "5"},
      {"\t\n\v\f\r5", "5"},
      {"\xC2\x85"
       "5",
       "5"},  // next line
      {"\xC2\xA0"
       "5",
       "5"},                   // no-break space
      {"5\xE2\x80\xA8", "5"},  // line separator
      {"5\xE2\x80\xA9", "5"},  // paragraph separator
      {"\x01"
       "5",
       "NaN"},  // a control character below the tab is no white space
      {"\xE2\x80\x8B"
       "5",
       "NaN"},  // a zero-width space is no white space
      {"+5", "5"},
      {"-5", "-5"},
      {"+-5", "NaN"},
      {".5", "0.5"},
      {"5.", "5"},
      {".", "NaN"},
      {"+", "NaN"},
      {"1e3", "1000"},
      {"1E+3", "1000"},
      {"1e-3", "0.001"},
      {"-1.5e2", "-150"},
      {"1e", "NaN"},
      {"1e+", "NaN"},
      {"e3", "NaN"},
      {"1e3x", "NaN"},
      {"1x", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({Multiply(c.text, 1)}).text(), c.number) << c.text;
  }
}

TEST(ScriptNumberText, CharactersOutsideTheBasicPlaneTakeTwoUnits) {
  // A served program's text with such a character keeps it whole through the program.
  auto node = script::program::entityFrom(Add("a\xF0\x9F\x98\x80", "b"));
  script::ErrorSlot error;
  auto statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*node, error);
  ASSERT_FALSE(error.failed());
  EXPECT_EQ(run({statement}).text(),
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(run({GetProperty("a\xF0\x9F\x98\x80"
                             "b",
                             "length")})
                .text(),
            "4");
}

}  // namespace
