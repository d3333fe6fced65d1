// Audience definitions and filters as a configuration may really serve them: fields missing,
// empty or out of range, comparison values a double cannot hold, and values of a kind the
// filter cannot judge. A bad definition is refused with its own error; a filter that cannot be
// judged has no outcome (nothing is stored for it) and says why in the log.
#include <cmath>
#include <functional>
#include <string>

#include "measurement/audiences/audience_filters.h"
#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/rules/filter_records.h"
#include "measurement/storage/database_rows.h"

namespace {

using namespace audiencetest;

using AudienceOddFiltersTest = AudienceFilterTest;

// A copy of `m` with `field` taken away.
template <typename M>
std::shared_ptr<M> without(std::shared_ptr<M> m, int32_t field) {
  // The pointer is copied, not the message: the field goes from the very object the caller handed
  // in. The calls in these tests each pass a message built on the spot, so no other case sees the
  // change. Passing a message shared between rows would alter those rows as well.
  NANOClearField(m.get(), field);
  return m;
}

// More digits than a double can hold: valid numeric text all the same.
const std::string kHuge = "1" + std::string(400, '0');
// Valid numeric text with more precision than a decimal keeps.
const std::string kTooPrecise = "1.00000000000000000000000000000000000000001";

// Each row is a whole audience with the error code and text its check must give. Faults in event
// filters, their parameters included, answer 10, those in property filters answer 11, and 0 with
// an empty text means accepted. The accepted rows show that a refusal comes from the one thing
// changed and not from the surrounding definition.
TEST_F(AudienceOddFiltersTest, BadDefinitionsAreRefusedWithTheirOwnError) {
  // A function rather than a value, so each row gets a number filter of its own.
  auto good = [] { return filter(numberFilter(2, "1")); };
  // These wrappers put a single filter into audience 1, so that nothing else in the definition can
  // be the reason for a refusal.
  auto event = [](std::shared_ptr<APMPBEventFilter> f) { return audience(1, {f}); };
  auto property = [](std::shared_ptr<APMPBPropertyFilter> f) { return audience(1, {}, {f}); };
  auto parameter = [](std::shared_ptr<APMPBFilter> p) {
    return audience(1, {eventFilter(1, "level_complete", {p})});
  };
  // A present but empty name is refused with the same error as an absent one. Identifiers -1 and
  // 10 of a property filter are out of range while 1 passes. Two event filters of one audience may
  // not share an identifier, even for different events. A property filter takes exactly one kind
  // of comparison, so both and neither give the same error.
  const std::vector<DefinitionCase> cases = {
      {"event filter without a name",
       event(without(eventFilter(1, "level_complete"), kEventFilterName)), 10,
       "Event filter missing event name"},
      {"event filter with an empty name", event(eventFilter(1, "")), 10,
       "Event filter missing event name"},
      {"event filter without an id",
       event(without(eventFilter(1, "level_complete"), kEventFilterID)), 10,
       "Missing event filter ID"},
      {"negative event filter id", event(eventFilter(-1, "level_complete")), 10,
       "Event filter ID is out of range"},
      {"two event filters sharing an id",
       audience(1, {eventFilter(2, "level_complete"), eventFilter(2, "checkout_step")}), 10,
       "Duplicate event filter ID"},
      {"event count with a valid integer comparison",
       event(eventFilter(1, "level_complete", {}, numberFilter(2, "3"))), 0, ""},
      {"parameter filter without a name", parameter(filter(numberFilter(2, "1"))), 10,
       "Event filter missing parameter name"},
      {"parameter filter with an empty name", parameter([] {
         // Writes the empty name into the message explicitly, unlike the row before it, which
         // gives filter() no name at all.
         auto p = filter(numberFilter(2, "1"));
         NANOSetString(p.get(), kFilterParameterName, "");
         return p;
       }()),
       10, "Event filter missing parameter name"},
      {"parameter with a number filter that is no number",
       parameter(filter(numberFilter(2, "many"), nullptr, "score")), 10,
       "Event filter has invalid number filter"},
      {"parameter with a string filter without a match type",
       parameter(filter(nullptr, without(stringFilter(5, "gold"), kStringMatchType), "tier")), 10,
       "Event filter has invalid string filter"},
      {"parameter with a valid string filter",
       parameter(filter(nullptr, stringFilter(5, "gold"), "tier")), 0, ""},
      {"property filter without a name",
       property(without(propertyFilter(1, "tier", good()), kPropertyFilterName)), 11,
       "Property filter missing property name"},
      {"property filter with an empty name", property(propertyFilter(1, "", good())), 11,
       "Property filter missing property name"},
      {"property filter without an id",
       property(without(propertyFilter(1, "tier", good()), kPropertyFilterID)), 11,
       "Missing property filter ID"},
      {"negative property filter id", property(propertyFilter(-1, "tier", good())), 11,
       "Property filter ID is out of range"},
      {"property filter id at the maximum", property(propertyFilter(10, "tier", good())), 11,
       "Property filter ID is out of range"},
      {"property filter with both kinds",
       property(propertyFilter(1, "tier", filter(numberFilter(2, "1"), stringFilter(5, "x")))), 11,
       "Property filter must have exactly one of number or string filter"},
      {"property filter with neither kind",
       property(propertyFilter(1, "tier", filter(nullptr, nullptr))), 11,
       "Property filter must have exactly one of number or string filter"},
      {"property filter with a number filter that is no number",
       property(propertyFilter(1, "tier", filter(numberFilter(1, "")))), 11,
       "Property filter has invalid number filter"},
      {"property filter with a valid number filter", property(propertyFilter(1, "tier", good())), 0,
       ""},
  };
  expectDefinitionChecks(cases, {});
}

TEST_F(AudienceOddFiltersTest, NumberAndStringFiltersNameWhatIsWrongWithThem) {
  struct Case {
    const char* what;
    // The check is kept as a function and run in the loop. Called while the table is being built,
    // it would log its codes before the loop clears the log, and they would be lost.
    std::function<bool()> valid;
    bool expected;
    // Codes that must be in the log after the check. Further codes do not fail a row, and an empty
    // list makes no demand on the log.
    std::vector<int64_t> codes;
  };
  auto number = [](std::shared_ptr<APMPBNumberFilter> f) {
    // Capturing the shared pointer by value keeps the message alive until the loop runs the check.
    return [f] { return APMAudienceIsValidNumberFilter(f.get()); };
  };
  auto string = [](std::shared_ptr<APMPBStringFilter> f) {
    return [f] { return APMAudienceIsValidStringFilter(f.get()); };
  };
  // Comparison type 0 has its own code, 8007, while -1 and 5 lie outside the known types and give
  // 8011. A "between" filter (type 4) checks both bounds even when the first one is bad, so a
  // filter without bounds logs 8009 and 8010. An exact match (type 5) needs its expression
  // although a list is present, and an in-list match (type 6) needs its list although an
  // expression is present.
  const std::vector<Case> cases = {
      {"no number filter", [] { return APMAudienceIsValidNumberFilter(nullptr); }, false, {8006}},
      {"no comparison type",
       number(without(numberFilter(1, "5"), kNumberComparisonType)),
       false,
       {8006}},
      {"comparison type 0", number(numberFilter(0, "5")), false, {8007}},
      {"negative comparison type", number(numberFilter(-1, "5")), false, {8011}},
      {"comparison type past between", number(numberFilter(5, "5")), false, {8011}},
      {"comparison value that is no number", number(numberFilter(1, "5x")), false, {8008}},
      {"signed comparison value", number(numberFilter(1, "-5.5")), true, {}},
      {"between with a bad minimum",
       number(numberFilter(4, std::nullopt, "low", "5")),
       false,
       {8009}},
      {"between with a bad maximum",
       number(numberFilter(4, std::nullopt, "1", "high")),
       false,
       {8010}},
      {"between with neither bound", number(numberFilter(4, std::nullopt)), false, {8009, 8010}},
      {"no string filter", [] { return APMAudienceIsValidStringFilter(nullptr); }, false, {9000}},
      {"no match type", string(without(stringFilter(5, "gold"), kStringMatchType)), false, {9000}},
      {"match type 0", string(stringFilter(0, "gold")), false, {9001}},
      {"exact without an expression", string(stringFilter(5, "", false, {"gold"})), false, {9002}},
      {"in list without a list", string(stringFilter(6, "gold")), false, {9003}},
      {"regular expression that compiles", string(stringFilter(1, "^g.ld$")), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows expect the same code, so one left over from an earlier row would let a later
    // one pass.
    logged().clear();
    EXPECT_EQ(c.valid(), c.expected);
    for (int64_t code : c.codes) EXPECT_TRUE(logged().has(code)) << code;
  }
}

// Comparison values a double cannot hold, or a decimal cannot keep, leave the filter without an
// outcome rather than comparing against a rounded or infinite value.
TEST_F(AudienceOddFiltersTest, ComparisonValuesThatCannotBeReadHaveNoOutcome) {
  // The largest double is about 1.8e308, and kHuge is 1e400. Read as infinity, "1.5 is less than
  // kHuge" would come out true, so the filter must answer unknown instead. In the same way,
  // rounding kTooPrecise to 1 would make "2 is greater" true. Doubles log 8012 for whichever value
  // is unreadable; integers log 8002 for a single value, 8004 for the minimum and 8005 for the
  // maximum. A leading plus is readable: "+2.5" equals 2.5.
  const std::vector<FilterOnValue> cases = {
      {"double against a leading plus", filter(numberFilter(3, "+2.5")), APMValue(2.5), true, 0},
      {"double against a value past the doubles", filter(numberFilter(1, kHuge)), APMValue(1.5),
       kUnknown, 8012},
      {"double between a minimum past the doubles",
       filter(numberFilter(4, std::nullopt, kHuge, "5")), APMValue(1.5), kUnknown, 8012},
      {"double between a maximum past the doubles",
       filter(numberFilter(4, std::nullopt, "1", kHuge)), APMValue(1.5), kUnknown, 8012},
      {"integer against a value too precise", filter(numberFilter(2, kTooPrecise)),
       APMValue(int64_t{2}), kUnknown, 8002},
      {"integer between a minimum too precise",
       filter(numberFilter(4, std::nullopt, kTooPrecise, "5")), APMValue(int64_t{2}), kUnknown,
       8004},
      {"integer between a maximum too precise",
       filter(numberFilter(4, std::nullopt, "1", kTooPrecise)), APMValue(int64_t{2}), kUnknown,
       8005},
      {"numeric text between readable bounds", filter(numberFilter(4, std::nullopt, "1", "5")),
       APMValue("4.5"), true, 0},
      {"an integer against a comparison type 0", filter(numberFilter(0, "1")), APMValue(int64_t{1}),
       kUnknown, 8007},
  };
  expectOutcomes(cases);
}

TEST_F(AudienceOddFiltersTest, ValuesOfAKindTheFilterCannotJudgeHaveNoOutcome) {
  // A value that is neither text nor number: a list with one item, which has one text field.
  const APMValue items(APMValue::Array{{{"item_id", APMValue("sku_1")}}});
  // No value is converted to suit a string filter: the integer 12 is not compared with the text
  // "12" but gives no outcome and logs 7003. Negation turns a known outcome round, so the matching
  // "gold" becomes false.
  const std::vector<FilterOnValue> cases = {
      {"number filter on a list of items", filter(numberFilter(2, "0")), items, kUnknown, 0},
      {"string filter on a number", filter(nullptr, stringFilter(5, "12")), APMValue(int64_t{12}),
       kUnknown, 7003},
      {"string filter on a list of items", filter(nullptr, stringFilter(5, "sku_1")), items,
       kUnknown, 7003},
      {"filter with neither kind", filter(nullptr, nullptr), APMValue("gold"), kUnknown, 7000},
      {"negated string filter on text", filter(nullptr, stringFilter(5, "gold"), "", true),
       APMValue("gold"), false, 0},
  };
  expectOutcomes(cases);
  // A missing filter is unknown too, not false; false would be a judgement that could be stored.
  EXPECT_EQ(APMAudienceEvaluateFilterWithValue(nullptr, APMValue("gold")), kUnknown);

  logged().clear();
  // No text at all is a different input from a text that does not match: it is unknown and logs
  // 9005.
  EXPECT_EQ(APMAudienceEvaluateStringFilterWithString(stringFilter(5, "gold").get(), std::nullopt),
            kUnknown);
  EXPECT_TRUE(logged().has(9005));
  logged().clear();
  // Type 6 looks in a list, and this filter has an expression only. The validity check names the
  // same defect with 9003; evaluation has its own code, 9006.
  EXPECT_EQ(APMAudienceEvaluateStringFilterWithString(stringFilter(6, "gold").get(), "gold"),
            kUnknown);
  EXPECT_TRUE(logged().has(9006));
}

TEST_F(AudienceOddFiltersTest, EventFiltersThatCannotBeJudgedSayWhy) {
  // The counts are 5, 1 and 2. All of them are below the 9 asked for in the row whose count is not
  // met, so that row is false whichever count is compared.
  auto aggregates = *APMEventAggregates::initWithName("level_complete", 5, 1, 2, 100);
  // The matching row also passes a parameter named "" with a value that would satisfy the filter.
  // A lookup by the empty name would find it, so the unknown outcome shows that the name is
  // refused first.
  auto unnamed = [] {
    auto p = filter(numberFilter(2, "1"));
    NANOSetString(p.get(), kFilterParameterName, "");
    return p;
  };
  struct Case {
    const char* what;
    std::shared_ptr<APMPBEventFilter> f;
    std::string eventName;
    // Points at the local above, or is null for the row that has a count comparison but nothing to
    // compare it with.
    const APMEventAggregates* aggregates;
    APMParameters parameters;
    Outcome expected;
    int64_t code;
  };
  // The inputs are refused with a code of their own: 7004 for no filter, 7005 for no event name,
  // 7006 for a filter without a name, 7007 for a count without aggregates and 7008 for an unnamed
  // parameter. Parameters must all be met: with score 2 the first filter (greater than 1) holds in
  // both of the last two rows, and the tier decides, false for "iron" and true for "gold".
  const Case cases[] = {
      {"no filter", nullptr, "level_complete", &aggregates, {}, kUnknown, 7004},
      {"no event name", eventFilter(1, "level_complete"), "", &aggregates, {}, kUnknown, 7005},
      {"filter without a name",
       without(eventFilter(1, "level_complete"), kEventFilterName),
       "level_complete",
       &aggregates,
       {},
       kUnknown,
       7006},
      {"a count without aggregates",
       eventFilter(1, "level_complete", {}, numberFilter(2, "1")),
       "level_complete",
       nullptr,
       {},
       kUnknown,
       7007},
      {"a count that is not met stops before the parameters",
       eventFilter(1, "level_complete", {filter(numberFilter(3, "1"), nullptr, "score")},
                   numberFilter(2, "9")),
       "level_complete",
       &aggregates,
       {{"score", APMValue(int64_t{1})}},
       false,
       0},
      {"a parameter filter without a name",
       eventFilter(1, "level_complete", {filter(numberFilter(2, "1"))}),
       "level_complete",
       &aggregates,
       {{"score", APMValue(int64_t{2})}},
       kUnknown,
       7008},
      {"a parameter filter with an empty name",
       eventFilter(1, "level_complete", {unnamed()}),
       "level_complete",
       &aggregates,
       {{"", APMValue(int64_t{2})}},
       kUnknown,
       7008},
      {"a later parameter that fails",
       eventFilter(1, "level_complete",
                   {filter(numberFilter(2, "1"), nullptr, "score"),
                    filter(nullptr, stringFilter(5, "gold"), "tier")}),
       "level_complete",
       &aggregates,
       {{"score", APMValue(int64_t{2})}, {"tier", APMValue("iron")}},
       false,
       0},
      {"every parameter met",
       eventFilter(1, "level_complete",
                   {filter(numberFilter(2, "1"), nullptr, "score"),
                    filter(nullptr, stringFilter(5, "gold"), "tier")}),
       "level_complete",
       &aggregates,
       {{"score", APMValue(int64_t{2})}, {"tier", APMValue("gold")}},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectJudged(
        [&] {
          return APMAudienceEvaluateEventFilter(c.f.get(), c.eventName, c.parameters, c.aggregates);
        },
        c.expected, c.code);
  }
}

TEST_F(AudienceOddFiltersTest, PropertyFiltersThatCannotBeJudgedSayWhy) {
  auto tier = *APMUserAttribute::initWithOrigin("app", "tier", APMValue("gold"), 1);
  auto level = *APMUserAttribute::initWithOrigin("app", "level", APMValue(int64_t{7}), 1);
  // Named "level" like the integer property, because both rows use filters on that name and differ
  // in the kind of value.
  auto ratio = *APMUserAttribute::initWithOrigin("app", "level", APMValue(0.5), 1);
  struct Case {
    const char* what;
    std::shared_ptr<APMPBPropertyFilter> f;
    const APMUserAttribute* property;
    Outcome expected;
    int64_t code;
  };
  // The two number rows show that integers and doubles both reach the number filter: 7 is greater
  // than 5 (type 2), and 0.5 is less than 1 (type 1). The defects log 7011 to 7014, one for each
  // missing piece, and leave the outcome unknown.
  const Case cases[] = {
      {"no filter", nullptr, &tier, kUnknown, 7011},
      {"no property", propertyFilter(1, "tier", filter(nullptr, stringFilter(5, "gold"))), nullptr,
       kUnknown, 7012},
      {"filter without a name",
       without(propertyFilter(1, "tier", filter(nullptr, stringFilter(5, "gold"))),
               kPropertyFilterName),
       &tier, kUnknown, 7013},
      {"filter without its filter", propertyFilter(1, "tier", nullptr), &tier, kUnknown, 7014},
      {"integer property", propertyFilter(1, "level", filter(numberFilter(2, "5"))), &level, true,
       0},
      {"double property", propertyFilter(1, "level", filter(numberFilter(1, "1"))), &ratio, true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectJudged([&] { return APMAudienceEvaluatePropertyFilter(c.f.get(), c.property); },
                 c.expected, c.code);
  }
}

TEST_F(AudienceOddFiltersTest, UserAttributeMessagesKeepTheirOneValue) {
  struct Case {
    const char* what;
    // Sets the value fields of a message that already has its name.
    std::function<void(APMPBUserAttribute*)> fill;
    std::optional<APMValue> expected;
  };
  const std::vector<Case> cases = {
      {"only a double", [](auto* m) { NANOSetDouble(m, kUserAttributeDouble, 2.5); },
       APMValue(2.5)},
      {"only an integer", [](auto* m) { NANOSetInt64(m, kUserAttributeInt, 42); },
       APMValue(int64_t{42})},
      {"a double beside an integer",
       [](auto* m) {
         // With both fields filled, the converted property holds the double 2.5, and 42 is
         // dropped.
         NANOSetInt64(m, kUserAttributeInt, 42);
         NANOSetDouble(m, kUserAttributeDouble, 2.5);
       },
       APMValue(2.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = APMPBUserAttribute::initWithMessageInfo(nullptr);
    // No time of setting is given: a name and one value are enough for the conversion.
    NANOSetString(m.get(), kUserAttributeName, "level");
    c.fill(m.get());
    auto converted = APMConvertNanoToUserProperty(*m);
    // Stops the test on a mismatch, since the expected value is dereferenced below as soon as
    // there is a converted one.
    ASSERT_EQ(converted.has_value(), c.expected.has_value());
    if (converted) {
      EXPECT_EQ(converted->value(), *c.expected);
      EXPECT_EQ(converted->name(), "level");
    }
  }
}

// Equality on doubles holds within one representable step on either side; "between" on exact
// numbers excludes what lies past either bound.
TEST_F(AudienceOddFiltersTest, TheEdgesOfEqualityAndBetween) {
  // Between 4 and 8 neighbouring doubles lie 2^-50 apart, about 8.9e-16. So down1 is 5 - 2^-50 and
  // down2 is 5 - 2^-49.
  const double down1 = std::nextafter(5.0, 0.0);
  const double down2 = std::nextafter(down1, 0.0);
  // down1 still equals 5, being one step away, and down2 no longer does. Both bounds of "between"
  // belong to the range: for 1 to 7, the value 7 is inside, and 8 and 0 are outside.
  const std::vector<FilterOnValue> cases = {
      {"one step below equals", filter(numberFilter(3, "5")), APMValue(down1), true},
      {"two steps below does not", filter(numberFilter(3, "5")), APMValue(down2), false},
      {"an integer past the maximum", filter(numberFilter(4, std::nullopt, "1", "7")),
       APMValue(int64_t{8}), false},
      {"an integer below the minimum", filter(numberFilter(4, std::nullopt, "1", "7")),
       APMValue(int64_t{0}), false},
      {"an integer on the maximum", filter(numberFilter(4, std::nullopt, "1", "7")),
       APMValue(int64_t{7}), true},
  };
  expectOutcomes(cases);
}

}  // namespace
