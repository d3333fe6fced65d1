// Plain values becoming typed parameter values at the edges: missing or mistyped objects,
// array items that are no maps, times past the 64-bit range, and counters under empty names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measurement/base/test_support.h"
#include "measurement/rules/event_util.h"
#include "measurement/rules/value.h"

namespace {

using platform::Value;

class ValueConversionEdges : public apmtest::MeasurementTest {};

TEST_F(ValueConversionEdges, StringAndArrayValuesRefuseOtherObjectsWithTheirCodes) {
  struct Case {
    const char* what;
    bool array;  // initWithArray, else initWithString
    Value object;
    std::optional<APMValue> expected;
    int64_t code;  // 0: nothing logged
  } cases[] = {
      {"a text", false, Value("level"), APMValue("level"), 0},
      {"no text", false, Value(), std::nullopt, 35002},
      {"a number for a text", false, Value(int64_t{3}), std::nullopt, 35003},
      {"no array", true, Value(), std::nullopt, 35004},
      {"a text for an array", true, Value("items"), std::nullopt, 35005},
      {"an empty array", true, Value::list({}), APMValue(APMValue::Array{}), 0},
      // Only maps are items; inside them only named plain values are kept.
      {"items among other elements", true,
       Value::list({Value("not an item"), Value(int64_t{5}),
                    Value{{Value("item_id"), Value("sku")},
                          {Value(int64_t{7}), Value("numbered key")},
                          {Value("nested"), Value::list({Value{{Value("a"), Value(1)}}})},
                          {Value("bytes"), Value(platform::Bytes{1})},
                          {Value("price"), Value(2.5)}}}),
       APMValue(APMValue::Array{{{"item_id", APMValue("sku")}, {"price", APMValue(2.5)}}}), 35001},
  };
  // Each row starts with an empty log, so a code left by an earlier row can neither satisfy nor
  // spoil the check of this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logged().clear();
    // The last row shows that a result and a logged code can come together. The text, the number 5
    // and three entries of the map are dropped, yet an array with one item holding "item_id" and
    // "price" is still returned.
    auto value = c.array ? APMValue::initWithArray(c.object) : APMValue::initWithString(c.object);
    EXPECT_EQ(value, c.expected);
    if (c.code == 0) {
      EXPECT_TRUE(logged().codes().empty());
    } else {
      // Only asks that the code is among those logged; the mixed array drops several things and
      // may log more than once.
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

TEST_F(ValueConversionEdges, TimesPastTheRangeOfMillisecondsAreClamped) {
  // The row 9223372036854775.807 rounds to 9223372036854776 as a double, and a thousand times that
  // is 2^63, one more than the largest int64_t. It must therefore be clamped before the cast,
  // which is undefined for a double out of range.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    int64_t milliseconds;
  } cases[] = {
      {1.5, 1500},
      {-0.0025, -2},
      {std::nan(""), 0},
      {inf, std::numeric_limits<int64_t>::max()},
      {1e300, std::numeric_limits<int64_t>::max()},
      {9223372036854775.807, std::numeric_limits<int64_t>::max()},
      {-inf, std::numeric_limits<int64_t>::min()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    // Fractions of a millisecond are cut toward zero: -0.0025 s is -2.5 ms and must give -2, not
    // -3. NaN has no nearest limit and gives 0.
    EXPECT_EQ(APMMillisecondsFromSeconds(c.seconds), c.milliseconds) << c.seconds;
  }
}

TEST_F(ValueConversionEdges, CountersIgnoreEmptyNamesAndCompareByContent) {
  APMDiagnosticsCounts counts;
  counts.incrementCountBy(3, "invalid_param_value");
  counts.incrementCountBy(2, "");
  // Resetting a name normally stores a zero for it, so this call checks that the empty name gets
  // no entry that way either.
  counts.resetCountForName("");
  EXPECT_EQ(counts.allCounts(), (std::map<std::string, int64_t>{{"invalid_param_value", 3}}));
  EXPECT_TRUE(counts == counts);
  auto copy = counts.copy();
  // copy() hands back a pointer, and the comparison is made on what it points to: two separate
  // objects with the same counts are equal.
  EXPECT_TRUE(*copy == counts);
  counts.resetCountForName("invalid_param_value");
  EXPECT_EQ(counts.allCounts(), (std::map<std::string, int64_t>{{"invalid_param_value", 0}}));
  // The copy still holds 3 while the original now holds 0, which shows that they share no counts.
  EXPECT_FALSE(*copy == counts);
}

TEST_F(ValueConversionEdges, ClassNamesOfEveryKindOfValue) {
  struct Case {
    Value value;
    const char* name;
  } cases[] = {
      {Value(), "NSNull"},
      {Value(true), "NSNumber"},
      {Value(int64_t{1}), "NSNumber"},
      {Value(1.5), "NSNumber"},
      {Value("text"), "NSString"},
      {Value(platform::Bytes{1}), "NSData"},
      {Value(platform::Date{}), "NSDate"},
      {Value::map(), "NSDictionary"},
      {Value::list({}), "NSArray"},
  };
  // Booleans, integers and doubles share one class name, so the name alone cannot tell them apart.
  for (const auto& c : cases) EXPECT_EQ(APMClassNameOfValue(c.value), c.name) << c.name;
}

TEST_F(ValueConversionEdges, ErrorEventsCarryALengthOnlyWhereTheCodeOrTheValueCallsForIt) {
  std::vector<APMParameters> sent;
  // The sink refers to the local vector, so it may only be called while that vector lives; the
  // null sink set further down lets go of it.
  APMSetErrorEventSink([&](const std::string&, const std::string&,
                           const APMParameters& parameters) { sent.push_back(parameters); });
  struct Case {
    const char* what;
    int64_t code;
    Value value;
    std::optional<int64_t> length;  // of "_el"; nothing sent when code is 0
  } cases[] = {
      {"no code", 0, Value("abcdef"), std::nullopt},
      {"no value", 2, Value(), std::nullopt},
      {"a short value", 2, Value("ab"), std::nullopt},
      {"a value past the maximum", 2, Value("abcdef"), 6},
      {"a short value of code 4", 4, Value("ab"), 2},
      {"a short value of code 7", 7, Value("ab"), 2},
      {"a list of code 4", 4, Value::list({Value(1), Value(2), Value(3)}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    // The maximum passed is 4. With code 2, "abcdef" has 6 characters and reports "_el" 6, while
    // "ab" reports none. Codes 4 and 7 report the length even of "ab", and a list reports its
    // number of elements.
    APMLogErrorEventWithParameters(c.code, Value("name"), 4, c.value);
    if (c.code == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("_err"), APMValue(c.code));
    EXPECT_EQ(sent[0].at("_ev"), APMValue("name"));
    if (c.length) {
      EXPECT_EQ(sent[0].at("_el"), APMValue(*c.length));
    } else {
      EXPECT_FALSE(sent[0].count("_el"));
    }
  }
  // Without a sink nothing is sent, and nothing fails.
  APMSetErrorEventSink(nullptr);
  APMLogErrorEventWithParameters(2, Value("name"), 4, Value("abcdef"));
  APMLogErrorEventWithCode(3);
  // The last row of the table left exactly one event here, so a size of 1 shows that the two calls
  // above added nothing.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ValueConversionEdges, ScreenParametersAreAnyOfTheThreeScreenNames) {
  struct Case {
    APMParameters parameters;
    bool screen;
  } cases[] = {
      {{}, false},
      {{{"_sn", APMValue("home")}}, true},
      {{{"_sc", APMValue("Home")}}, true},
      {{{"_si", APMValue(int64_t{4})}}, true},
      {{{"screen", APMValue("home")}, {"_s", APMValue(int64_t{1})}}, false},
  };
  // One of the three names is enough, whether its value is text or an integer; similar names such
  // as "screen" and "_s" do not count.
  for (const auto& c : cases) EXPECT_EQ(APMHasScreenParameters(c.parameters), c.screen);
}

TEST_F(ValueConversionEdges, AnUnknownEcommerceFailureAddsNoErrorParameters) {
  APMParameters parameters{{"items", APMValue("x")}};
  APMAddErrorParametersForEcommerceValidationFailureCode(parameters, 999, "items", "purchase");
  // The whole map is compared, so an added "_err" or a changed "items" would both fail.
  EXPECT_EQ(parameters, (APMParameters{{"items", APMValue("x")}}));
}

}  // namespace
