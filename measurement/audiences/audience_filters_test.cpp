/*
 * Runs audience definitions and filters through validation and evaluation and compares the answers
 * with tables of expected ones. Support helpers build the messages, and a test hands them either
 * straight to the function under test or to a shared expectation helper, with the outcome and, in
 * several tables, the numeric code that goes with it. Code 0 in a table stands for no complaint,
 * and kUnknown for no outcome. The log is shared state between calls, so a check that ties a code
 * to one particular call clears it first.
 */
#include "measurement/audiences/audience_filters.h"

#include <cmath>
#include <functional>
#include <limits>

#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/rules/filter_records.h"
#include "measurement/storage/database_rows.h"

namespace {

using namespace audiencetest;

using AudienceFiltersTest = AudienceFilterTest;

// Comparison type 3 is equality. As used here, 1 is less than, 2 greater than and 4 between;
// between takes its bounds from the third and fourth arguments and leaves the second empty.
std::shared_ptr<APMPBFilter> equalTo(const std::string& c) { return filter(numberFilter(3, c)); }

TEST_F(AudienceFiltersTest, DefinitionChecks) {
  // One well-formed filter, shared by the property filters whose own content is not in question,
  // so that a refusal there has to come from identifiers or counts.
  auto ok = filter(numberFilter(2, "1"));
  // Filters 0 to count - 1, the last of them on a user property.
  // An event filter with this many parameter filters.
  auto parameters = [&](size_t count) {
    // The vector repeats one shared pointer, so all entries are the same filter on the same
    // parameter. Repetition is therefore no ground for refusal: 25 entries pass, and 26 fail on
    // the count alone.
    std::vector<std::shared_ptr<APMPBFilter>> list(count,
                                                   filter(numberFilter(2, "1"), nullptr, "score"));
    return audience(1, {eventFilter(1, "level_complete", list)});
  };
  // Spreads the filters over both kinds, because the limit applies to their sum. With a count of
  // 10 there are event filters 0 to 8 and property filter 9; with 11 there are event filters 0 to
  // 9 and property filter 10.
  auto filters = [&](int32_t count) {
    std::vector<std::shared_ptr<APMPBEventFilter>> events;
    // Stops one short of the count to leave the last identifier to the property filter. The two
    // kinds share one range of identifiers, so reusing one here would be refused as a duplicate.
    for (int32_t id = 0; id < count - 1; ++id) events.push_back(eventFilter(id, "level_complete"));
    return audience(1, events, {propertyFilter(count - 1, "tier", ok)});
  };
  // A row gives the definition, the expected refusal code and its message; code 0 with an empty
  // message means the definition is accepted. Between with a minimum of 5 and a maximum of 1 is
  // accepted on purpose: validation does not compare the bounds, and evaluation then answers
  // false.
  const std::vector<DefinitionCase> cases = {
      {"id at the maximum", audience(1, {eventFilter(10, "level_complete")}), 10,
       "Event filter ID is out of range"},
      {"id below the maximum", audience(1, {eventFilter(9, "level_complete")}), 0, ""},
      {"missing audience id", audience(std::nullopt, {eventFilter(1, "level_complete")}), 9,
       "Missing audience ID"},
      {"negative audience id", audience(-1, {eventFilter(1, "level_complete")}), 9,
       "Audience ID is negative"},
      {"duplicate audience id", audience(7, {eventFilter(1, "level_complete")}), 9,
       "Duplicate audience ID"},
      {"no filters", audience(1, {}), 9, "Audience missing filters arrays"},
      {"as many filters as the limit", filters(10), 0, ""},
      {"one filter more than the limit", filters(11), 9, "Audience filter count out of range"},
      {"as many parameter filters as the limit", parameters(25), 0, ""},
      {"one parameter filter more than the limit", parameters(26), 10,
       "Event filter parameters filters count out of range"},
      {"property filter with a string filter",
       audience(1, {}, {propertyFilter(1, "tier", filter(nullptr, stringFilter(5, "gold")))}), 0,
       ""},
      {"property filter with a string filter of unknown match type",
       audience(1, {}, {propertyFilter(1, "tier", filter(nullptr, stringFilter(0, "gold")))}), 11,
       "Property filter has invalid string filter"},
      {"event count with comparison type 5",
       audience(1, {eventFilter(1, "level_complete", {}, numberFilter(5, "1"))}), 10,
       "Event filter has invalid event count filter"},
      {"event and property filter sharing an id",
       audience(1, {eventFilter(3, "level_complete")}, {propertyFilter(3, "tier", ok)}), 11,
       "Duplicate property filter ID"},
      {"parameter with both kinds",
       audience(1, {eventFilter(1, "level_complete",
                                {filter(numberFilter(2, "1"), stringFilter(5, "x"), "score")})}),
       10, "Event filter must have exactly one of number or string filter"},
      {"parameter with neither kind",
       audience(1, {eventFilter(1, "level_complete", {filter(nullptr, nullptr, "score")})}), 10,
       "Event filter must have exactly one of number or string filter"},
      {"between with min above max",
       audience(1,
                {eventFilter(1, "level_complete",
                             {filter(numberFilter(4, std::nullopt, "5", "1"), nullptr, "score")})}),
       0, ""},
      {"property filter without a filter", audience(1, {}, {propertyFilter(1, "tier", nullptr)}),
       11, "Property filter has no filter"},
      {"float event count",
       [] {
         // The lambda is called on the spot because the float flag has to be set on the count
         // filter before it goes into the audience. Event counts are whole numbers, and a count
         // filter marked as float is refused.
         auto count = numberFilter(2, "1");
         NANOSetBool(count.get(), kNumberAsFloat, true);
         return audience(1, {eventFilter(1, "level_complete", {}, count)});
       }(),
       10, "Event filter has float event count filter"},
  };
  // Identifier 7 counts as already seen, which is what the duplicate case relies on. The other
  // definitions can go on using audience 1, since validation does not add identifiers to the set.
  expectDefinitionChecks(cases, {7});
}

// Filter results are addressed as bits in 64-bit words: the word is the identifier divided by 64
// and the bit is the remainder. Identifier 130 is 2 * 64 + 2, hence word 2, bit 2; 63 and 64 lie
// on either side of a word boundary.
TEST_F(AudienceFiltersTest, FilterIdentifiersAddressBitsOfWords) {
  struct Case {
    int32_t id, word, bit;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{63, 0, 63}, Case{64, 1, 0}, Case{130, 2, 2}}) {
    EXPECT_EQ(APMIndexFromFilterID(c.id), c.word) << c.id;
    EXPECT_EQ(APMBitShiftFromFilterID(c.id), c.bit) << c.id;
  }
}

TEST_F(AudienceFiltersTest, NumberFiltersOnDoublesAndDecimals) {
  const double one = 1.0;
  // The next double above 1.0 is 1 + 2^-52 and the one after it 1 + 2^-51. They fall on either
  // side of the tolerance for doubles, which is one representable step.
  const double up1 = std::nextafter(one, 2.0);
  const double up2 = std::nextafter(up1, 2.0);
  const double inf = std::numeric_limits<double>::infinity();
  // The type of the value picks the comparison: doubles get the one-step tolerance, while integers
  // and numeric text compare exactly, so "10" differs from 10.0000001 but equals "10.0". Negation
  // flips only a real answer: 4.0 is less than 5, so the negated filter says false, but an
  // infinite value stays without an outcome and gives 7002.
  const std::vector<FilterOnValue> cases = {
      {"one step above equals", equalTo("1"), APMValue(up1), true, 0},
      {"two steps above does not", equalTo("1"), APMValue(up2), false, 0},
      {"integer 10 equals 10.0 exactly", equalTo("10.0"), APMValue(int64_t{10}), true, 0},
      {"numeric string compares exactly", equalTo("10.0000001"), APMValue("10"), false, 0},
      {"numeric string equal", equalTo("10"), APMValue("10.0"), true, 0},
      {"less than", filter(numberFilter(1, "5")), APMValue(4.5), true, 0},
      {"greater than", filter(numberFilter(2, "5")), APMValue(int64_t{5}), false, 0},
      {"between includes bounds", filter(numberFilter(4, std::nullopt, "1", "5")),
       APMValue(int64_t{5}), true, 0},
      {"between with min above max", filter(numberFilter(4, std::nullopt, "5", "1")),
       APMValue(int64_t{3}), false, 0},
      {"between on doubles", filter(numberFilter(4, std::nullopt, "5", "1")), APMValue(3.0), false,
       0},
      {"between on doubles includes bounds", filter(numberFilter(4, std::nullopt, "1", "5")),
       APMValue(5.0), true, 0},
      {"between on doubles includes its minimum", filter(numberFilter(4, std::nullopt, "1", "5")),
       APMValue(1.0), true, 0},
      {"infinity", equalTo("1"), APMValue(inf), kUnknown, 7002},
      {"text that is no number", equalTo("1"), APMValue("one"), kUnknown, 7001},
      {"negation", filter(numberFilter(1, "5"), nullptr, "", true), APMValue(4.0), false, 0},
      {"negation keeps unknown", filter(numberFilter(1, "5"), nullptr, "", true), APMValue(-inf),
       kUnknown, 7002},
  };
  expectOutcomes(cases);
}

// The three typed entries each answer by their own comparison: the double one within a
// representable step, the integer and decimal ones exactly.
TEST_F(AudienceFiltersTest, TypedNumberEntriesCompareTheirOwnWay) {
  // One representable step above 5.0, that is 5 + 2^-50. A decimal this close would already count
  // as different, but the double entry still treats it as equal.
  const double up1 = std::nextafter(5.0, 6.0);
  // One filter is put to three entries, and each entry gets a value of its own. The values in a
  // row may differ, so each outcome is to be read against its own value and not against its
  // neighbours.
  struct Case {
    const char* what;
    std::shared_ptr<APMPBNumberFilter> f;
    double asDouble;
    int64_t asInteger;
    std::optional<APMDecimal> asDecimal;
    Outcome doubleOutcome, integerOutcome, decimalOutcome;
  };
  // 9007199254740992 is 2^53. The double literal one above it has no exact representation and
  // rounds back to 2^53, so it equals the filter's value, while the integer and the decimal keep
  // the extra one and differ. Greater than is strict, so 5 is not above 5, but between includes
  // its bounds: -2.0, 7 and 7.00 all lie within -2 to 7. A missing operand or bound gives no
  // outcome, not false.
  const Case cases[] = {
      {"equal", numberFilter(3, "5"), 5.0, 5, APMDecimal::fromInt64(5), true, true, true},
      {"a step above equals only as a double", numberFilter(3, "5"), up1, 6,
       APMParseNumericValueFromString("5.0000000001"), true, false, false},
      {"past the doubles' exact integers only the double equals",
       numberFilter(3, "9007199254740992"), 9007199254740993.0, 9007199254740993,
       APMDecimal::fromInt64(9007199254740993), true, false, false},
      {"less than", numberFilter(1, "5"), 4.5, 4, APMParseNumericValueFromString("4.99"), true,
       true, true},
      {"greater than", numberFilter(2, "5"), 5.0, 5, APMParseNumericValueFromString("5.01"), false,
       false, true},
      {"between includes both bounds", numberFilter(4, std::nullopt, "-2", "7"), -2.0, 7,
       APMParseNumericValueFromString("7.00"), true, true, true},
      {"between outside", numberFilter(4, std::nullopt, "-2", "7"), 7.5, -3,
       APMParseNumericValueFromString("-2.01"), false, false, false},
      {"no comparison value", numberFilter(3, std::nullopt), 5.0, 5, APMDecimal::fromInt64(5),
       kUnknown, kUnknown, kUnknown},
      {"between without a maximum", numberFilter(4, std::nullopt, "1"), 2.0, 2,
       APMDecimal::fromInt64(2), kUnknown, kUnknown, kUnknown},
      {"no decimal to compare", numberFilter(3, "5"), 5.0, 5, std::nullopt, true, true, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(APMAudienceEvaluateNumberFilterWithDouble(c.f.get(), c.asDouble), c.doubleOutcome);
    EXPECT_EQ(APMAudienceEvaluateNumberFilterWithInt64(c.f.get(), c.asInteger), c.integerOutcome);
    EXPECT_EQ(APMAudienceEvaluateNumberFilterWithDecimalNumber(c.f.get(), c.asDecimal),
              c.decimalOutcome);
  }
  // No filter at all has no outcome either way.
  EXPECT_EQ(APMAudienceEvaluateNumberFilterWithDouble(nullptr, 1.0), kUnknown);
  EXPECT_EQ(APMAudienceEvaluateNumberFilterWithInt64(nullptr, 1), kUnknown);
}

// Match types as used here: 1 regular expression, 2 begins with, 3 ends with, 4 contains, 5 exact,
// 6 in list. The third argument of the helper turns on case sensitivity.
TEST_F(AudienceFiltersTest, StringMatchTypes) {
  struct Case {
    const char* what;
    std::shared_ptr<APMPBStringFilter> f;
    std::string text;
    Outcome expected;
  };
  // An unknown match type answers false and not "no outcome". An empty list entry depends on case
  // sensitivity: it matches an empty text when case counts and does not when case is ignored. In
  // the folding rows ß folds to ss, so "straße" has six characters against seven in "STRASSE"; the
  // two are expected to differ although their folded forms agree, while the prefix "STRASS", which
  // ends exactly where ß does, matches.
  const Case cases[] = {
      {"in list, other case", stringFilter(6, "", false, {"A", "b"}), "B", true},
      {"in list, longer text", stringFilter(6, "", false, {"A", "b"}), "AB", false},
      {"in list, case sensitive", stringFilter(6, "", true, {"A", "b"}), "B", false},
      {"begins with", stringFilter(2, "check", false), "Checkout_step", true},
      {"begins with, case sensitive", stringFilter(2, "check", true), "Checkout_step", false},
      {"ends with", stringFilter(3, "STEP", false), "checkout_step", true},
      {"contains", stringFilter(4, "out_s", true), "checkout_step", true},
      {"exact", stringFilter(5, "Gold", false), "gOLD", true},
      {"exact, longer", stringFilter(5, "Gold", false), "golden", false},
      {"regular expression", stringFilter(1, "^lev[a-z]+_\\d$", false), "LEVEL_3", true},
      {"regular expression, case sensitive", stringFilter(1, "^lev", true), "LEVEL_3", false},
      {"unknown match type", stringFilter(9, "x", true), "x", false},
      // An empty expression matches nothing, not even the empty string, in any mode.
      {"empty expression, exact", stringFilter(5, "", true), "", false},
      {"empty expression, contains", stringFilter(4, "", false), "anything", false},
      {"empty list entry, case sensitive", stringFilter(6, "", true, {""}), "", true},
      {"empty list entry, case insensitive", stringFilter(6, "", false, {""}), "", false},
      // Folding that changes the length: the platform's search counts the text's own units.
      {"exact, folding changes the length", stringFilter(5, "STRASSE", false), "straße", false},
      {"in list, folding changes the length", stringFilter(6, "", false, {"STRASSE"}), "straße",
       false},
      {"ends with, folding changes the length", stringFilter(3, "SSE", false), "straße", false},
      {"ends with across a folded character", stringFilter(3, "SE", false), "straßE", false},
      {"ends with, whole folded character", stringFilter(3, "SSE", false), "großE", false},
      {"begins with a folded character", stringFilter(2, "STRASS", false), "straße", true},
      {"contains half a folded character", stringFilter(4, "S", false), "ß", false},
      {"exact, other case outside ASCII", stringFilter(5, "ÉCLAIR", false), "éclair", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(APMAudienceEvaluateStringFilterWithString(c.f.get(), c.text), c.expected);
  }
  // A list match needs at least one entry, and for match type 1 the expression has to compile,
  // which a lone opening parenthesis does not.
  EXPECT_FALSE(APMAudienceIsValidStringFilter(stringFilter(6, "", false, {}).get()));
  EXPECT_FALSE(APMAudienceIsValidStringFilter(stringFilter(1, "(", false).get()));
  EXPECT_TRUE(logged().has(9004));
}

// A regular expression that runs out of its time limit has found out nothing: the filter has
// no outcome, whatever asks and however it is negated, so no result is stored for it.
TEST_F(AudienceFiltersTest, ARegularExpressionPastItsTimeLimitHasNoOutcome) {
  // A repeated group inside a repeated group, with a back-reference to the last character taken.
  // The text has no x, so no match exists, but the engine has to try the many ways of dividing the
  // run of a's before it can say so, and the time limit comes first.
  const std::string hostile = "((.)+\\2)+x";
  // Short enough to be a user property's value.
  const std::string text = std::string(30, 'a') + "!";
  // The name has to be the "tier" that the property filter below asks for. With another name there
  // would be no outcome either, but for a reason that has nothing to do with the time limit.
  const auto property = APMUserAttribute::initWithOrigin("app", "tier", APMValue(text), 1);
  ASSERT_TRUE(property);
  // Holds a callable instead of a result, so that the evaluation runs inside the loop, after the
  // log has been cleared for that case.
  struct Case {
    const char* what;
    std::function<Outcome()> evaluate;
    Outcome expected;
  };
  auto regex = [](const std::string& expression) { return stringFilter(1, expression, true); };
  const std::vector<Case> cases = {
      {"string path",
       [&] { return APMAudienceEvaluateStringFilterWithString(regex(hostile).get(), text); },
       kUnknown},
      {"negated filter",
       [&] {
         // The negate flag is set: if running out of time counted as false, negation would turn it
         // into a match.
         return APMAudienceEvaluateFilterWithValue(filter(nullptr, regex(hostile), "", true).get(),
                                                   APMValue(text));
       },
       kUnknown},
      {"event parameter",
       [&] {
         // The filter has no count condition, so null is passed for the event's counts and the
         // answer depends on the parameter alone.
         auto f = eventFilter(1, "level_complete", {filter(nullptr, regex(hostile), "tier")});
         return APMAudienceEvaluateEventFilter(f.get(), "level_complete",
                                               {{"tier", APMValue(text)}}, nullptr);
       },
       kUnknown},
      {"user property",
       [&] {
         auto f = propertyFilter(1, "tier", filter(nullptr, regex(hostile)));
         return APMAudienceEvaluatePropertyFilter(f.get(), &*property);
       },
       kUnknown},
      {"the same expression on a short text",
       [&] { return APMAudienceEvaluateStringFilterWithString(regex(hostile).get(), "aab"); },
       false},
      {"a plain expression that does not match",
       [&] { return APMAudienceEvaluateStringFilterWithString(regex("^b").get(), text); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a 9009 left by an earlier case would still be there for the two last cases,
    // which must not log it.
    logged().clear();
    EXPECT_EQ(c.evaluate(), c.expected);
    // Checks both directions: the code must appear when there is no outcome and must be absent
    // when the expression was decided. The same expression on "aab" finishes in time and is a
    // plain false.
    EXPECT_EQ(logged().has(9009), c.expected == kUnknown);
  }
}

TEST_F(AudienceFiltersTest, EventFiltersCountsThenParameters) {
  // The 5 is the lifetime count, the only one of these numbers that the "above 4" filters accept
  // as an event count.
  auto aggregates = *APMEventAggregates::initWithName("level_complete", 5, 1, 2, 100);
  // Strictly greater than, so a threshold of 4 needs a count of at least 5.
  auto countAbove = [](const char* n) { return numberFilter(2, n); };
  struct Case {
    const char* what;
    std::shared_ptr<APMPBEventFilter> f;
    APMParameters parameters;
    Outcome expected;
    int64_t code;
  };
  // The session-scoped row repeats the lifetime threshold with only the flag changed, and turns
  // false because the session's count is not above 4. Event parameters are not converted: the text
  // "12" against a number filter gives no outcome and 7010, whereas the integer 12 matches. A
  // filter for another event has no outcome either, as opposed to false.
  const Case cases[] = {
      {"no conditions", eventFilter(1, "level_complete"), {}, true, 0},
      {"lifetime count", eventFilter(1, "level_complete", {}, countAbove("4")), {}, true, 0},
      {"session count on a session-scoped filter",
       eventFilter(1, "level_complete", {}, countAbove("4"), Flags{false, false, true}),
       {},
       false,
       0},
      {"string parameter against a number filter",
       eventFilter(1, "level_complete", {filter(numberFilter(3, "12"), nullptr, "score")}),
       {{"score", APMValue("12")}},
       kUnknown,
       7010},
      {"missing parameter",
       eventFilter(1, "level_complete", {filter(numberFilter(3, "12"), nullptr, "score")}),
       {},
       kUnknown,
       7009},
      {"number parameter",
       eventFilter(1, "level_complete", {filter(numberFilter(3, "12"), nullptr, "score")}),
       {{"score", APMValue(int64_t{12})}},
       true,
       0},
      {"other event name", eventFilter(1, "checkout_step"), {}, kUnknown, 7006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectJudged(
        [&] {
          return APMAudienceEvaluateEventFilter(c.f.get(), "level_complete", c.parameters,
                                                &aggregates);
        },
        c.expected, c.code);
  }
  // Counts of another event cannot answer for this one.
  auto other = *APMEventAggregates::initWithName("checkout_step", 5, 1, 2, 100);
  // These counts have the same numbers as the ones above, so 5 above 4 would be true if the name
  // were ignored. Clearing the log makes sure that 7007 comes from this call.
  logged().clear();
  EXPECT_EQ(
      APMAudienceEvaluateEventFilter(eventFilter(1, "level_complete", {}, countAbove("4")).get(),
                                     "level_complete", {}, &other),
      kUnknown);
  EXPECT_TRUE(logged().has(7007));
}

// Unlike event parameters, a user property holding numeric text is parsed for a number filter, so
// the text "12" equals 12.
TEST_F(AudienceFiltersTest, UserPropertiesParseNumericText) {
  auto f = propertyFilter(1, "score", equalTo("12"));
  auto text = *APMUserAttribute::initWithOrigin("app", "score", APMValue("12"), 1);
  EXPECT_EQ(APMAudienceEvaluatePropertyFilter(f.get(), &text), Outcome(true));
  // Same value under another name: the filter on "score" must not judge it, and the mismatch is
  // logged as 7013.
  auto other = *APMUserAttribute::initWithOrigin("app", "tier", APMValue("12"), 1);
  EXPECT_EQ(APMAudienceEvaluatePropertyFilter(f.get(), &other), kUnknown);
  EXPECT_TRUE(logged().has(7013));
}

TEST_F(AudienceFiltersTest, UserAttributeMessagesPreferTheirStringValue) {
  auto m = APMPBUserAttribute::initWithMessageInfo(nullptr);
  // The message counts in milliseconds and the converted property in seconds, so 1500 has to come
  // out as 1.5.
  NANOSetInt64(m.get(), kUserAttributeSetTimestamp, 1500);
  NANOSetString(m.get(), kUserAttributeName, "tier");
  // The double is set before the string and both are present at conversion, so "gold" can win only
  // by precedence among the value fields.
  NANOSetDouble(m.get(), kUserAttributeDouble, 2.5);
  NANOSetString(m.get(), kUserAttributeString, "gold");
  auto converted = APMConvertNanoToUserProperty(*m);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted->value().stringValue(), "gold");
  EXPECT_DOUBLE_EQ(converted->lastSetTimestamp(), 1.5);
  EXPECT_EQ(converted->origin(), "");
  // Only the name is set here. A property without a value is not converted to an empty one; the
  // conversion returns nothing.
  auto empty = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(empty.get(), kUserAttributeName, "tier");
  EXPECT_FALSE(APMConvertNanoToUserProperty(*empty));
}

}  // namespace
