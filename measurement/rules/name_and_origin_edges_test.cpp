// Names and origins at the edges of the validator: bytes that are no UTF-8, characters outside
// ASCII, origins that are missing or no text, values that are missing; and filter identifiers
// outside their range.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/filter_records.h"

namespace {

using platform::Value;

class NameAndOriginEdges : public apmtest::MeasurementTest {};

// The broken cases fail in different ways: \xC3 announces a second byte that never comes, \x80
// continues nothing, and \xC1\xA1 spells "a" (0x61) in two bytes where one is required. The euro
// sign is well-formed UTF-8 but no letter, so it is refused with the same code.
TEST_F(NameAndOriginEdges, NamesAreReadAsWholeCharactersAndBrokenBytesAreRefused) {
  struct Case {
    const char* what;
    std::string name;
    bool valid;
  } cases[] = {
      {"ASCII letters", "level_name", true},
      {"an accented letter", "caf\xC3\xA9", true},
      {"a letter of another script", "\xD0\xB8\xD0\xBC\xD1\x8F", true},
      {"a sign that is no letter", "price\xE2\x82\xAC", false},
      {"a sequence cut short", "level\xC3", false},
      {"a lone continuation byte", "level\x80x", false},
      {"an overlong form of a letter", "\xC1\xA1z", false},
      {"ASCII punctuation", "level-name", false},
      {"a tilde", "level~2", false},
      {"a brace", "level{2}", false},
      {"a bar", "level|2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from 99 means a valid name passes only if the validator writes kAPMFailureNone
    // itself.
    uint64_t failure = 99;
    EXPECT_EQ(APMDataTypeValidator::isValidPublicEventParameterName(Value(c.name), &failure),
              c.valid);
    EXPECT_EQ(failure, c.valid ? kAPMFailureNone : kAPMFailureInvalidCharacters);
  }
}

// An empty text is reported as missing, just like a null value; the wrong-type code is for a value
// that is present but no text.
TEST_F(NameAndOriginEdges, AForwardedOriginMustBeAText) {
  struct Case {
    const char* what;
    Value origin;
    uint64_t failure;
  } cases[] = {
      {"no origin", Value(), kAPMFailureMissing},
      {"an empty origin", Value(""), kAPMFailureMissing},
      {"a number", Value(int64_t{5}), kAPMFailureWrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t failure = 0;
    EXPECT_FALSE(APMDataTypeValidator::isValidForwardedEventOrigin(c.origin, &failure));
    EXPECT_EQ(failure, c.failure);
  }
}

TEST_F(NameAndOriginEdges, APlainValueIsNoTypedValue) {
  for (const Value& object : {Value(), Value("text"), Value(int64_t{1})}) {
    SCOPED_TRACE(object.description());
    // Without this, the 13005 entry logged for "text" would still be there and satisfy the check
    // for the integer.
    logged().clear();
    uint64_t failure = 0;
    EXPECT_FALSE(
        APMDataTypeValidator::isValidValue(object, 0, 100, kAPMTypeEventParameterValue, &failure));
    EXPECT_EQ(failure, object.isNull() ? kAPMFailureMissing : kAPMFailureWrongType);
    // A null value is refused without log entry 13005; a value of the wrong type must leave one.
    EXPECT_EQ(logged().has(13005), !object.isNull());
  }
}

// Filter 130 is 2 * 64 + 2, hence word 2, bit 2. The negative rows guard the clamp to zero: plain
// C++ division and remainder would turn -130 into word -2, bit -2.
TEST_F(NameAndOriginEdges, FilterIdentifiersMapToTheirWordAndBit) {
  struct Case {
    int32_t id;
    int32_t word, bit;
  } cases[] = {{0, 0, 0}, {63, 0, 63}, {64, 1, 0}, {130, 2, 2}, {-1, 0, 0}, {-130, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(APMIndexFromFilterID(c.id), c.word) << c.id;
    EXPECT_EQ(APMBitShiftFromFilterID(c.id), c.bit) << c.id;
  }
}

}  // namespace
