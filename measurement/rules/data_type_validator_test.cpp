/*
 * Checks the validator's rules against tables of inputs, comparing the yes or no answer, the
 * failure code left in the caller's slot and the line recorded by logged(). The name and value
 * tests look a rule up by its text label in a map, so one loop can drive functions of different
 * shapes. Separate tests pin the wording of log lines, a configured length limit, the array rules
 * and the two character sets. The log record gathers lines across calls, so a loop clears it
 * before each row, and code that skips the clearing has to look for its line by position or code.
 */
#include "measurement/rules/data_type_validator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/rules/value.h"

namespace {

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class ValidatorTest : public apmtest::MeasurementTest {};

// 40 characters, each outside the Basic Multilingual Plane (Deseret letters).
std::string astral(size_t n) {
  std::string s;
  // Each round appends four UTF-8 bytes that form one code point, U+10400, which takes two UTF-16
  // units. astral(40) is therefore 160 bytes and 80 units but 40 characters, which lets a row show
  // which of the three a limit counts.
  for (size_t i = 0; i < n; ++i) s += "\xF0\x90\x90\x80";
  return s;
}

using Rule = std::function<bool(const platform::Value&, uint64_t*)>;

// The slot's failure and the logged code are kept apart because neither follows from the other. A
// forwarded origin of "app" expects failure 6 with no line, so its code is 0 although the row is a
// refusal. In the other direction, 13000 is logged for both a wrong type (failure 5) and an
// overlong name (failure 2).
struct NameCase {
  const char* rule;
  platform::Value input;
  bool valid;
  uint64_t failure;
  int64_t code;   // the one log line's code; 0 for none
  int64_t level;  // its level
};

TEST_F(ValidatorTest, NameRules) {
  // Keys must match the rule text in the rows exactly, since at() throws on an unknown one. The
  // rules that also have a string_view form are wrapped in lambdas because the bare name of an
  // overloaded function can't be turned into a std::function; those with a single form are listed
  // by name.
  const std::map<std::string, Rule> rules = {
      {"public event",
       [](const platform::Value& v, uint64_t* f) {
         return APMDataTypeValidator::isValidPublicEventName(v, f);
       }},
      {"internal event",
       [](const platform::Value& v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalEventName(v, f);
       }},
      {"public parameter",
       [](const platform::Value& v, uint64_t* f) {
         return APMDataTypeValidator::isValidPublicEventParameterName(v, f);
       }},
      {"internal parameter",
       [](const platform::Value& v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalEventParameterName(v, f);
       }},
      // The forms for text at hand: the same rules.
      {"public parameter text",
       [](const platform::Value& v, uint64_t* f) {
         // The string is dereferenced without a check, so rows under the two text labels must hold
         // a string, never null or a number. The explicit string_view selects the text overload
         // instead of the Value one, and it borrows from the row, which outlives the call.
         return APMDataTypeValidator::isValidPublicEventParameterName(
             std::string_view(*v.stringIf()), f);
       }},
      {"internal parameter text",
       [](const platform::Value& v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalEventParameterName(
             std::string_view(*v.stringIf()), f);
       }},
      // The general name rules, at a length of the caller's choosing.
      {"internal name of 10",
       [](const platform::Value& v, uint64_t* f) {
         // Ten differs from the fixed name limits of 24, 32 and 40, so a pass at 10 characters and
         // a refusal at 11 can only come from the length passed in. The type argument affects the
         // log wording alone.
         return APMDataTypeValidator::isValidInternalName(v, 10, kAPMTypeUserPropertyName, f);
       }},
      {"public name of 10",
       [](const platform::Value& v, uint64_t* f) {
         // Differs from the internal rule in the first character: "_1abc" is accepted above, while
         // "_abc" and "1abc" are refused here with failure 3 and code 13003.
         return APMDataTypeValidator::isValidPublicName(v, 10, kAPMTypeUserPropertyName, f);
       }},
      {"internal origin", APMDataTypeValidator::isValidInternalEventOrigin},
      {"forwarded origin", APMDataTypeValidator::isValidForwardedEventOrigin},
      {"public property", APMDataTypeValidator::isValidPublicUserAttributeName},
      {"internal property", APMDataTypeValidator::isValidInternalUserAttributeName},
      {"screen value", APMDataTypeValidator::isValidScreenParameterValue},
      {"conditional origin", APMDataTypeValidator::isValidConditionalUserPropertyOrigin},
      {"conditional name", APMDataTypeValidator::isValidConditionalUserPropertyName},
  };
  // Lengths are counted in code points and the limit is inclusive: "a" + astral(38) + "b" is 40
  // and passes, while astral(39) in the middle makes 41 and fails. Public rules add the
  // first-letter and reserved-name checks, so "app_update" fails as a public event and passes as
  // an internal one. The forwarded origin rows need text before "+sst": the suffix alone counts as
  // missing and logs 13001, whereas an empty origin is also missing but logs nothing. "a-b+sst"
  // fails on its hyphen, not on the plus sign.
  const NameCase cases[] = {
      {"public event", platform::Value(std::string(40, 'a')), true, 0, 0, 0},
      {"public event", platform::Value(std::string(41, 'a')), false, 2, 13000, 0},
      {"public event", platform::Value(astral(40)), true, 0, 0, 0},
      {"public event", platform::Value(astral(41)), false, 2, 13000, 0},
      {"public event", platform::Value("screen_view"), true, 0, 0, 0},
      {"public event", platform::Value("ad_impression"), true, 0, 0, 0},
      {"public event", platform::Value("in_app_purchase"), true, 0, 0, 0},
      {"public event", platform::Value("app_update"), false, 4, 13006, 0},
      {"public event", platform::Value("rozororu_x"), false, 4, 13007, 0},
      {"public event", platform::Value("davazi_x"), false, 4, 13007, 0},
      {"public event", platform::Value("ga_x"), false, 4, 13007, 0},
      {"public event", platform::Value("1abc"), false, 3, 13003, 0},
      {"public event", platform::Value("_ab"), false, 3, 13003, 0},
      {"public event", platform::Value("a-b"), false, 3, 13002, 0},
      {"public event", platform::Value("caf\xC3\xA9_2"), true, 0, 0, 0},
      {"public event", platform::Value("e\xCC\x81"), false, 3, 13002, 0},  // combining mark
      {"public event", platform::Value("\xF0\x9F\x98\x80"), false, 3, 13002, 0},
      {"public event", platform::Value(""), false, 1, 13001, 0},
      {"public event", platform::Value(), false, 1, 13001, 0},
      {"public event", platform::Value(5), false, 5, 13000, 0},
      {"internal event", platform::Value("1abc"), true, 0, 0, 0},
      {"internal event", platform::Value("_ab"), true, 0, 0, 0},
      {"internal event", platform::Value("a-b"), false, 3, 13002, 0},
      {"internal event", platform::Value("ab\xFF"), false, 3, 13002, 0},  // not UTF-8
      {"internal event", platform::Value("a" + astral(38) + "b"), true, 0, 0, 0},
      {"internal event", platform::Value("a" + astral(39) + "b"), false, 2, 13000, 0},
      {"internal event", platform::Value("app_update"), true, 0, 0, 0},
      {"public parameter", platform::Value("ga_screen"), false, 4, 13008, 0},
      {"public parameter", platform::Value(std::string(41, 'p')), false, 2, 13000, 0},
      {"internal parameter", platform::Value("_sn"), true, 0, 0, 0},
      {"public parameter text", platform::Value("level"), true, 0, 0, 0},
      {"public parameter text", platform::Value("ga_screen"), false, 4, 13008, 0},
      {"public parameter text", platform::Value("_sn"), false, 3, 13003, 0},
      {"public parameter text", platform::Value(std::string(41, 'p')), false, 2, 13000, 0},
      {"internal parameter text", platform::Value("_sn"), true, 0, 0, 0},
      {"internal parameter text", platform::Value("a-b"), false, 3, 13002, 0},
      {"internal parameter text", platform::Value(""), false, 1, 13001, 0},
      {"internal parameter text", platform::Value(astral(41)), false, 2, 13000, 0},
      {"internal name of 10", platform::Value("_1abc"), true, 0, 0, 0},
      {"internal name of 10", platform::Value(astral(10)), true, 0, 0, 0},
      {"internal name of 10", platform::Value(std::string(11, 'n')), false, 2, 13000, 0},
      {"internal name of 10", platform::Value("a b"), false, 3, 13002, 0},
      {"internal name of 10", platform::Value(""), false, 1, 13001, 0},
      {"internal name of 10", platform::Value(), false, 1, 13001, 0},
      {"internal name of 10", platform::Value(7), false, 5, 13000, 0},
      {"public name of 10", platform::Value("caf\xC3\xA9"), true, 0, 0, 0},
      {"public name of 10", platform::Value("_abc"), false, 3, 13003, 0},
      {"public name of 10", platform::Value("1abc"), false, 3, 13003, 0},
      {"public name of 10", platform::Value(std::string(11, 'n')), false, 2, 13000, 0},
      {"public name of 10", platform::Value("a-b"), false, 3, 13002, 0},
      {"internal origin", platform::Value("app"), true, 0, 0, 0},
      {"internal origin", platform::Value(std::string(33, 'o')), false, 2, 13000, 0},
      {"forwarded origin", platform::Value("app+sst"), true, 0, 0, 0},
      {"forwarded origin", platform::Value("+sst"), false, 1, 13001, 0},
      {"forwarded origin", platform::Value("app"), false, 6, 0, 0},
      {"forwarded origin", platform::Value(""), false, 1, 0, 0},
      {"forwarded origin", platform::Value("a-b+sst"), false, 3, 13002, 0},
      {"public property", platform::Value(std::string(24, 'u')), true, 0, 0, 0},
      {"public property", platform::Value(std::string(25, 'u')), false, 2, 13000, 0},
      {"public property", platform::Value("user_id"), false, 4, 13009, 0},
      {"public property", platform::Value("ga_custom"), false, 4, 13010, 0},
      {"internal property", platform::Value("_fot"), true, 0, 0, 0},
      {"screen value", platform::Value(""), false, 1, 13001, 0},
      {"screen value", platform::Value("Home Screen!"), true, 0, 0, 0},
      {"screen value", platform::Value(std::string(501, 's')), false, 2, 13000, 0},
      {"conditional origin", platform::Value(std::string(33, 'c')), false, 2, 13000, 0},
      {"conditional name", platform::Value(std::string(24, 'n')), true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + ": " + c.input.description());
    // Without this, lines from the row before would be counted against this one.
    logged().clear();
    // 99 is not one of the failure codes, so a valid row's expected 0 proves that the rule wrote
    // kAPMFailureNone and did not merely leave the slot alone.
    uint64_t failure = 99;
    EXPECT_EQ(rules.at(c.rule)(c.input, &failure), c.valid);
    EXPECT_EQ(failure, c.failure);
    if (c.code) {
      // Asserted, not just expected, because the next line reads element 0. A mismatch ends the
      // whole test, so later rows don't run.
      ASSERT_EQ(logged().codes(), (std::vector<int64_t>{c.code}));
      EXPECT_EQ(logged().lines()[0].level, c.level);
    } else {
      // Covers accepted inputs and also the refusals that are meant to be silent.
      EXPECT_TRUE(logged().codes().empty());
    }
    // A missing slot changes only the slot: same answer, same line.
    logged().clear();
    EXPECT_EQ(rules.at(c.rule)(c.input, nullptr), c.valid);
    // Only the number of lines is compared on this second call; the code and level were checked on
    // the first.
    EXPECT_EQ(logged().codes().size(), c.code ? 1u : 0u);
  }
}

// The log is deliberately not cleared between the three calls: their lines must pile up in call
// order for the indexes below to match.
TEST_F(ValidatorTest, LogLinesNameTheirType) {
  uint64_t failure = 0;
  APMDataTypeValidator::isValidPublicEventName(platform::Value(std::string(41, 'a')), &failure);
  APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value("9lives"), &failure);
  APMDataTypeValidator::isValidInternalEventParameterName(platform::Value(""), &failure);
  auto lines = logged().lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Event name is too long. The maximum supported length is 40");
  // The message holds the fixed wording only. The refused text, "9lives", is kept in the line's
  // contexts and appears once the line is rendered, as the next test shows.
  EXPECT_EQ(lines[1].message, "User property name must start with a letter");
  EXPECT_EQ(lines[2].message, "Event parameter name is required and can't be empty");
  // Indexes 0 to 9 have names, so 12 falls back to "Object". The suffix is joined with no
  // separator, which is why it brings its own leading space.
  EXPECT_EQ(APMPrependStringTypeName(12, " x"), "Object x");
  EXPECT_EQ(APMPrependStringTypeName(9, ""), "Conditional user property value");
}

// Each refusal's one line: code, level and the console text with its context.
TEST_F(ValidatorTest, RefusalsLogTheirLine) {
  // The check takes no arguments and returns nothing, so rules with different parameters fit in
  // one table. Their answers are dropped here; this test looks at the log alone.
  struct Case {
    std::function<void()> check;
    int64_t code;
    int64_t level;
    std::string line;
  };
  // Shared by the lambdas through reference capture, so it has to be declared before the table and
  // outlive the loop. No expectation reads it.
  uint64_t f = 0;
  // The level doesn't follow from the code: 13000 comes at level 0 for a number given as an event
  // name and at level 3 for an overlong user property value. Where a refused input is shown it
  // follows the message after a colon, and the nil and empty rows end without one. A new row must
  // produce exactly one line.
  const Case cases[] = {
      {[&] { APMDataTypeValidator::isValidPublicEventName(platform::Value(5), &f); }, 13000, 0,
       "Event name must be of type NSString: 5"},
      {[&] {
         // One character past the limit of 36, which the expected text quotes.
         APMValue v(std::string(37, 'v'));
         APMDataTypeValidator::isValidPublicUserAttributeValue(&v, &f);
       },
       13000, 3,
       "User property value is too long. The maximum supported length is 36: " +
           std::string(37, 'v')},
      {[&] { APMDataTypeValidator::isValidString(platform::Value("ab"), 3, 10, 4, &f); }, 13000, 0,
       "User property name is too short. The minimum supported length is 3: ab"},
      {[&] { APMDataTypeValidator::isValidInternalEventOrigin(platform::Value(), &f); }, 13001, 0,
       "Event origin is required and can't be nil"},
      {[&] { APMDataTypeValidator::isValidScreenParameterValue(platform::Value(""), &f); }, 13001,
       0, "Screen parameter value is required and can't be empty"},
      {[&] { APMDataTypeValidator::isValidInternalEventParameterName(platform::Value("a b"), &f); },
       13002, 0, "Event parameter name must contain only letters, numbers, or underscores: a b"},
      {[&] { APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value("9lives"), &f); },
       13003, 0, "User property name must start with a letter: 9lives"},
      {[&] { APMDataTypeValidator::isValidConditionalUserPropertyValue(nullptr, &f); }, 13004, 3,
       "Conditional user property value cannot be nil"},
      {[&] { APMDataTypeValidator::isValidPublicEventName(platform::Value("app_update"), &f); },
       13006, 0, "Event name is reserved. Ignoring event: app_update"},
      {[&] { APMDataTypeValidator::isValidPublicEventName(platform::Value("ga_x"), &f); }, 13007, 0,
       "Event name uses reserved prefix. Ignoring event: ga_x"},
      {[&] {
         APMDataTypeValidator::isValidPublicEventParameterName(platform::Value("rozororu_p"), &f);
       },
       13008, 0, "Parameter name uses reserved prefix. Ignoring parameter: rozororu_p"},
      {[&] {
         // Refused as a whole name, giving 13009; the next row is refused for how it begins and
         // gives 13010.
         APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value("first_open_time"),
                                                              &f);
       },
       13009, 0, "User property name is reserved. Ignoring user property: first_open_time"},
      {[&] {
         APMDataTypeValidator::isValidPublicUserAttributeName(platform::Value("davazi_u"), &f);
       },
       13010, 0, "User property name uses reserved prefix. Ignoring user property: davazi_u"},
      {[&] {
         // The text "3" is refused even though it reads as a number: the rule looks at the kind of
         // the value and does not parse strings.
         APMValue v("3");
         APMDataTypeValidator::isValidNumericValue(&v, &f);
       },
       13011, 3, "Event parameter value must be specified with a numeric type. value: 3"},
      {[&] {
         APMValue v("US");
         APMDataTypeValidator::isValidCurrencyCode(&v, &f);
       },
       13012, 3, "Event parameter value must contain a 3-letter ISO_4217 currency code. value: US"},
      {[&] { APMDataTypeValidator::isValidArrayParamForEvent("purchase", "items", 1, true, &f); },
       13013, 0, "Nested array parameters are not allowed. Name: items"},
      {[&] { APMDataTypeValidator::isValidArrayParamForEvent("level_up", "items", 1, false, &f); },
       13013, 0,
       "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name: "
       "level_up"},
      {[&] {
         // One past the limit of 200. The message quotes both the limit and the size that was
         // offered.
         APMDataTypeValidator::isValidArrayParamForEvent("purchase", "items", 201, false, &f);
       },
       13013, 0,
       "Array parameter has too many items. The maximum number of supported items is 200. Invalid "
       "array size: 201"},
      {[&] { APMDataTypeValidator::isValidArrayParamItem(platform::Value("sku"), &f); }, 13014, 0,
       "Array param must be a dictionary. Parameters: sku"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logged().clear();
    c.check();
    auto lines = logged().lines();
    // Guards the element 0 reads that follow, and also catches a rule that logs twice for one
    // refusal.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_EQ(lines[0].level, c.level);
    // Joins message and contexts into the console text, so a change to either the rule's wording
    // or the monitor's formatting shows up here.
    EXPECT_EQ(APMMonitor::stringWithLogMessage(lines[0].message, lines[0].level, lines[0].contexts,
                                               false),
              c.line);
  }
}

// An empty optional stands for nil and reaches the rule as a null pointer, a case that an APMValue
// held directly could not express.
struct ValueCase {
  const char* rule;
  std::optional<APMValue> value;
  bool valid;
  uint64_t failure;
  int64_t code;
  int64_t level;
};

TEST_F(ValidatorTest, ValueRules) {
  using ValueRule = std::function<bool(const APMValue*, uint64_t*)>;
  // The internal user property rule also takes the property's name, because the length limit
  // depends on it. The lambdas fix that name, so each one fits the two-argument shape and the same
  // value can be tried under several names.
  const std::map<std::string, ValueRule> rules = {
      {"public parameter", APMDataTypeValidator::isValidPublicEventParameterValue},
      {"internal parameter", APMDataTypeValidator::isValidInternalEventParameterValue},
      {"public property", APMDataTypeValidator::isValidPublicUserAttributeValue},
      {"property",
       [](const APMValue* v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalUserAttributeValue(v, "fav", f);
       }},
      {"_id",
       [](const APMValue* v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalUserAttributeValue(v, "_id", f);
       }},
      {"_gbraid",
       [](const APMValue* v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalUserAttributeValue(v, "_gbraid", f);
       }},
      {"_psmvalue",
       [](const APMValue* v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalUserAttributeValue(v, "_psmvalue", f);
       }},
      {"_psmvalue_gads",
       [](const APMValue* v, uint64_t* f) {
         return APMDataTypeValidator::isValidInternalUserAttributeValue(v, "_psmvalue_gads", f);
       }},
      {"conditional", APMDataTypeValidator::isValidConditionalUserPropertyValue},
      {"numeric", APMDataTypeValidator::isValidNumericValue},
      {"currency", APMDataTypeValidator::isValidCurrencyCode},
  };
  // One past the ordinary limit of 36. It is refused for "fav" and accepted for "_id" and
  // "_gbraid", which shows that those names have a longer limit.
  const std::string s37(37, 'v');
  // Empty strings are treated in three ways: a public parameter accepts one, a public property
  // refuses it silently, and a conditional property refuses it and logs 13001. A currency code of
  // the wrong kind, such as the integer 840, gives failure 9 and not the wrong-type 5, and lower
  // case is accepted. One astral letter plus "A" is 2 + 1 = 3 units and passes; two astral letters
  // make 4 and fail. That literal is split because "A" is a hex digit and would otherwise be read
  // as part of the \x80 escape.
  const ValueCase cases[] = {
      {"public parameter", APMValue(""), true, 0, 0, 0},
      {"public parameter", APMValue(std::string(500, 'v')), true, 0, 0, 0},
      {"public parameter", APMValue(std::string(501, 'v')), false, 2, 13000, 3},
      {"public parameter", APMValue(1e300), true, 0, 0, 0},
      {"public parameter", std::nullopt, false, 1, 13004, 3},
      {"internal parameter", APMValue(std::string(500, 'v')), true, 0, 0, 0},
      {"public property", APMValue(""), false, 1, 0, 0},
      {"public property", APMValue(std::string(36, 'v')), true, 0, 0, 0},
      {"public property", APMValue(s37), false, 2, 13000, 3},
      {"property", APMValue(s37), false, 2, 13000, 3},
      {"_id", APMValue(s37), true, 0, 0, 0},
      {"_gbraid", APMValue(s37), true, 0, 0, 0},
      {"_psmvalue", APMValue(std::string(512, 'v')), true, 0, 0, 0},
      {"_psmvalue_gads", APMValue(std::string(513, 'v')), false, 2, 13000, 3},
      {"conditional", APMValue(""), false, 1, 13001, 0},
      {"conditional", APMValue(int64_t{1} << 62), true, 0, 0, 0},
      {"numeric", APMValue(int64_t{3}), true, 0, 0, 0},
      {"numeric", APMValue(2.5), true, 0, 0, 0},
      {"numeric", APMValue("3"), false, 8, 13011, 3},
      {"numeric", APMValue(std::nan("")), false, 8, 13011, 3},
      {"numeric", std::nullopt, false, 1, 13004, 3},
      {"currency", APMValue("USD"), true, 0, 0, 0},
      {"currency", APMValue("eur"), true, 0, 0, 0},
      {"currency", APMValue("US1"), false, 9, 13012, 3},
      {"currency", APMValue("US"), false, 9, 13012, 3},
      {"currency", APMValue("USDX"), false, 9, 13012, 3},
      {"currency", APMValue(int64_t{840}), false, 9, 13012, 3},
      // The length is counted in UTF-16 units: one astral letter counts two.
      {"currency",
       APMValue("\xF0\x90\x90\x80"
                "A"),
       true, 0, 0, 0},
      {"currency", APMValue("\xF0\x90\x90\x80\xF0\x90\x90\x80"), false, 9, 13012, 3},
  };
  for (const auto& c : cases) {
    // The optional is tested first because reading an empty one is undefined.
    SCOPED_TRACE(std::string(c.rule) + ": " + (c.value ? c.value->description() : "nil"));
    logged().clear();
    uint64_t failure = 99;
    // Points into the table row itself, so the value stays alive for the whole call.
    const APMValue* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(rules.at(c.rule)(value, &failure), c.valid);
    EXPECT_EQ(failure, c.failure);
    if (c.code) {
      ASSERT_EQ(logged().codes(), (std::vector<int64_t>{c.code}));
      EXPECT_EQ(logged().lines()[0].level, c.level);
    } else {
      EXPECT_TRUE(logged().codes().empty());
    }
  }
  uint64_t failure = 0;
  // This overload takes a plain Value and never accepts one: even a short string within the bounds
  // fails, since only an APMValue has the right type.
  EXPECT_FALSE(APMDataTypeValidator::isValidValue(platform::Value("plain"), 0, 10, 3, &failure));
  EXPECT_EQ(failure, 5u);
  // The last table row's line is still in the log, so the new one is found by its code, not by
  // position. The assertion protects the dereference that follows.
  ASSERT_TRUE(logged().find(13005));
  EXPECT_EQ(logged().find(13005)->message,
            "Event parameter value must be a APMValue instance. value");
}

TEST_F(ValidatorTest, LimitsFollowTheConfiguration) {
  // Configuration values are given as text. This one lowers the public parameter limit, under
  // which the value table accepts 500 characters, to 100.
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.upload.max_event_parameter_value_length", "100"}});
  APMValue v101(std::string(101, 'v')), v256(std::string(256, 'v'));
  // 101 characters is just over the configured limit. The null slot means only the answer is
  // checked.
  EXPECT_FALSE(APMDataTypeValidator::isValidPublicEventParameterValue(&v101, nullptr));
  // The internal rule still accepts 256 characters under the same setting, so the 100 does not
  // bind it as it binds the public rule.
  EXPECT_TRUE(APMDataTypeValidator::isValidInternalEventParameterValue(&v256, nullptr));
}

TEST_F(ValidatorTest, ArrayParameters) {
  struct Case {
    const char* event;
    const char* name;
    uint64_t count;
    bool nested;
    bool valid;
    uint64_t failure;
  };
  // Rows with more than one fault fix the order of the checks: "level_up" with "products" and the
  // nested flag is wrong three ways and must report 13, so nesting is tested first. The size limit
  // is inclusive, with 200 accepted and 201 refused, and an empty array is valid.
  const Case cases[] = {
      {"purchase", "items", 200, false, true, 0},    {"purchase", "items", 201, false, false, 12},
      {"purchase", "products", 1, false, false, 11}, {"level_up", "items", 1, false, false, 10},
      {"level_up", "products", 1, true, false, 13},  {"view_item_list", "items", 0, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.name + " " + std::to_string(c.count));
    logged().clear();
    uint64_t failure = 99;
    EXPECT_EQ(APMDataTypeValidator::isValidArrayParamForEvent(c.event, c.name, c.count, c.nested,
                                                              &failure),
              c.valid);
    // The slot is what tells the refusals apart, because the four different reasons share log code
    // 13013.
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(logged().codes().size(), c.valid ? 0u : 1u);
    if (!c.valid) {
      EXPECT_EQ(logged().lines()[0].code, 13013);
    }
  }
  uint64_t failure = 0;
  APMDataTypeValidator::isValidArrayParamForEvent("purchase", "products", 1, false, &failure);
  // The log still holds the line from this test's last refused row or later, so back() picks out
  // the newest. The offending name is not in the message, which stops at the label for it.
  EXPECT_EQ(logged().lines().back().message,
            "Event parameter name is an invalid ecommerce items. The name of array parameters for "
            "ecommerce should be \"items\". Invalid parameter name");
  // The nested braces build a dictionary with one key, the only shape accepted as an array item.
  EXPECT_TRUE(APMDataTypeValidator::isValidArrayParamItem(platform::Value{{"a", 1}}, &failure));
  // A number is refused, as is the string "sku" in the log line test.
  EXPECT_FALSE(APMDataTypeValidator::isValidArrayParamItem(platform::Value(1), &failure));
  EXPECT_EQ(failure, 14u);
  EXPECT_EQ(logged().lines().back().code, 13014);
}

// Uses plain TEST because these functions take just a character, with no slot or log to inspect.
// The suite needs its own name, since GoogleTest does not allow TEST and TEST_F to share one.
TEST(ValidatorCharacters, LetterAndNameSets) {
  struct Case {
    char32_t c;
    bool letter;
    bool nameCharacter;
  };
  // The sets differ on "5", "_" and U+0663, a decimal digit outside ASCII: each may appear in a
  // name but is not a letter. The combining accent U+0301 is in neither set, while the precomposed
  // U+00E9 is in both. This is why the name rules accept "é" as one code point and refuse "e"
  // followed by the accent.
  const Case cases[] = {
      {U'a', true, true},      {U'Z', true, true},          {U'5', false, true},
      {U'_', false, true},     {U'-', false, false},        {U' ', false, false},
      {U'\u00E9', true, true}, {U'\u0301', false, false},   {U'\u0663', false, true},
      {U'\u4E2D', true, true}, {U'\U00010400', true, true}, {U'\U0001F600', false, false},
  };
  for (const auto& c : cases) {
    // The cast makes the trace print the code point as a decimal number, for example 769 for
    // U+0301; C++20 deletes stream output of char32_t to narrow streams.
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(APMIsLetterCharacter(c.c), c.letter);
    EXPECT_EQ(APMIsPublicNameCharacter(c.c), c.nameCharacter);
  }
}

}  // namespace
