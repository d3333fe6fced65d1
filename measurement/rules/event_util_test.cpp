/*
 * Checks parameter normalisation, its limits and the error parameters it leaves behind, mostly
 * through tables of cases that run in one loop under a trace label. Tests that depend on a
 * particular event parameter limit set it in the remote config first, while the others work with
 * the values in force, such as 500 characters and 200 array items. Diagnostics counts and logged
 * codes are checked beside the resulting maps. Later tests cover the error event sink, the name
 * tables and the small event tests.
 */
#include "measurement/rules/event_util.h"

#include <gtest/gtest.h>

#include <cmath>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"

namespace {

class EventUtilTest : public apmtest::MeasurementTest {
 protected:
  // The elements are identical and valid on their own, so the outcome depends only on how many
  // there are and on the event and parameter they are used with.
  static platform::Value items(size_t n) {
    platform::List list;
    for (size_t i = 0; i < n; ++i) list.push_back(platform::Value{{"item_id", "p"}});
    return platform::Value(list);
  }
};

// Thirty names against a limit of 25 leave p00 to p24, and p25 to p29 are removed from the end.
TEST_F(EventUtilTest, TooManyParametersKeepTheAlphabeticallyFirst) {
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.upload.max_public_event_params", "25"}});
  platform::Value parameters = platform::Value::map();
  // The two-digit padding makes alphabetical order match numeric order. Without it "p10" would
  // sort before "p2", and different names would be dropped.
  for (int i = 0; i < 30; ++i) parameters.set(platform::format("p%02d", i), i);
  APMDiagnosticsCounts counts;
  auto result = APMNormalizedParametersForParametersAndEventName(parameters, "level_up", true,
                                                                 false, &counts);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->count("p00"));
  EXPECT_TRUE(result->count("p24"));
  EXPECT_FALSE(result->count("p25"));
  EXPECT_EQ(result->at("_err"), APMValue(int64_t{5}));
  // The 25 kept names plus "_err", which is added after trimming and does not count as public.
  EXPECT_EQ(result->size(), 26u);
  EXPECT_EQ(counts.countForName("too_many_params"), 5);
  EXPECT_TRUE(logged().has(18017));
}

// A typed map handed over normalises exactly as one that is copied: same result, same counters.
TEST_F(EventUtilTest, HandingOverTypedParametersNormalisesLikeCopyingThem) {
  // A limit of 3 lets the six-name case overflow while the smaller cases stay within it.
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.upload.max_public_event_params", "3"}});
  APMParameters many;
  for (int i = 0; i < 6; ++i) many.emplace(platform::format("p%02d", i), APMValue(int64_t{i}));
  struct Case {
    const char* name;
    APMParameters parameters;
    std::string eventName;
    bool isPublic;
  };
  // The cases steer the handed-over map through its different exits: an early return for empty
  // input, an early return when every name is refused, erasing refused names, merging a shortened
  // link over the original, and trimming.
  const Case cases[] = {
      {"all kept", {{"value", APMValue(3.5)}, {"currency", APMValue("EUR")}}, "level_up", false},
      {"bad names dropped",
       {{"ga_x", APMValue(int64_t{1})}, {"zz-bad", APMValue(int64_t{2})}, {"ok", APMValue(3.0)}},
       "level_up",
       true},
      {"every name bad", {{"zz-bad", APMValue(int64_t{2})}}, "level_up", true},
      {"value too long", {{"note", APMValue(std::string(501, 'x'))}}, "level_up", true},
      {"long link cut", {{"_dlurl", APMValue(std::string(600, 'u'))}}, "_vs", false},
      {"too many", many, "level_up", true},
      {"empty", {}, "level_up", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APMDiagnosticsCounts copiedCounts, movedCounts;
    auto copied = APMNormalizedParametersForParametersAndEventName(
        c.parameters, c.eventName, c.isPublic, false, &copiedCounts);
    // The case itself is const, so a copy is made to be given away. It must not be read after the
    // call.
    APMParameters handed = c.parameters;
    auto moved = APMNormalizedParametersForParametersAndEventName(std::move(handed), c.eventName,
                                                                  c.isPublic, false, &movedCounts);
    // Compares the optionals, so the empty case also checks that both overloads return nothing.
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(movedCounts.allCounts(), copiedCounts.allCounts());
  }
}

// Four of the five names are public, so a limit of 1 asks for three removals. Only "a" may go,
// which leaves four entries, "_internal" among them because it is not counted.
TEST_F(EventUtilTest, TrimmingNeverRemovesTheProtectedNames) {
  APMParameters parameters{{"value", APMValue(1.0)},
                           {"currency", APMValue("EUR")},
                           {"transaction_id", APMValue("t")},
                           {"a", APMValue(int64_t{1})},
                           {"_internal", APMValue(int64_t{1})}};
  APMEventTrimEventParameters(parameters, 1);
  EXPECT_EQ(parameters.size(), 4u);
  EXPECT_FALSE(parameters.count("a"));
  EXPECT_TRUE(parameters.count("_internal"));

  // "item_id" is left out of the count here, so "b" and "c" make two against a limit of 1, and "c"
  // goes as the alphabetically last.
  APMParameters item{{"item_id", APMValue("x")}, {"b", APMValue("1")}, {"c", APMValue("2")}};
  APMEventTrimEventParametersIgnoringAllowlistedParams(item, 1, true);
  EXPECT_EQ(item.size(), 2u);
  EXPECT_TRUE(item.count("item_id"));
  EXPECT_TRUE(item.count("b"));
}

// Each case states the code expected at the top level and the names that must be gone. An absent
// code means the top level carries no "_err", even where an item inside has one.
TEST_F(EventUtilTest, ErrorParametersRecordTheFirstProblem) {
  struct Case {
    const char* name;
    platform::Value parameters;
    std::string eventName;
    bool isPublic;
    std::optional<int64_t> error;
    std::vector<std::string> dropped;
  };
  // In the first case two names are refused, but only the code of "ga_x" is recorded. The 250-item
  // case lists no dropped name because the array is shortened and kept. The nested case expects no
  // code here, since that error belongs to the item.
  const Case cases[] = {
      {"reserved prefix first",
       platform::Value{{"ga_x", 1}, {"zz-bad", 2}, {"ok", 3}},
       "level_up",
       true,
       14,
       {"ga_x", "zz-bad"}},
      {"bad characters", platform::Value{{"bad-name", 2}}, "level_up", true, 3, {"bad-name"}},
      {"value too long",
       platform::Value{{"note", std::string(501, 'x')}},
       "level_up",
       true,
       4,
       {"note"}},
      {"array on a non-ecommerce event",
       platform::Value{{"items", items(1)}},
       "level_up",
       true,
       21,
       {"items"}},
      {"array under another name",
       platform::Value{{"things", items(1)}},
       "purchase",
       true,
       20,
       {"things"}},
      {"too many items", platform::Value{{"items", items(250)}}, "purchase", true, 17, {}},
      {"nested array",
       platform::Value{{"items", platform::Value::list(
                                     {platform::Value{{"sub", items(1)}, {"item_id", "p"}}})}},
       "purchase",
       true,
       std::nullopt,
       {}},
      {"public names are fine internally",
       platform::Value{{"_sn", "Home"}},
       "_vs",
       false,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = APMNormalizedParametersForParametersAndEventName(c.parameters, c.eventName,
                                                                   c.isPublic, false, nullptr);
    // A result is expected even where the only parameter is refused, because the error parameters
    // are returned in its place.
    ASSERT_TRUE(result);
    if (c.error) {
      ASSERT_TRUE(result->count("_err"));
      EXPECT_EQ(result->at("_err").int64Value(), *c.error);
    } else {
      EXPECT_FALSE(result->count("_err"));
    }
    for (const auto& name : c.dropped) EXPECT_FALSE(result->count(name)) << name;
  }
}

// The list of 250 keeps its first 200 elements, and "_ev" names the parameter that was cut.
TEST_F(EventUtilTest, ArraysAreCutToTwoHundredItems) {
  auto result = APMNormalizedParametersForParametersAndEventName(
      platform::Value{{"items", items(250)}}, "purchase", true, false, nullptr);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->at("items").arrayValue());
  EXPECT_EQ(result->at("items").arrayValue()->size(), 200u);
  EXPECT_EQ(result->at("_ev"), APMValue("items"));
}

TEST_F(EventUtilTest, NestedArraysInItemsAreRefusedWithItsCode) {
  platform::Value element{{"sub", items(1)}, {"item_id", "p"}};
  APMParameters changes;
  uint64_t failure = 0;
  // Of the two elements, the map is kept without its inner list and the number 5 is refused. One
  // problem is therefore reported in the item and the other in `changes`.
  auto value = APMNormalizeArrayParametersValue({element, platform::Value(5)}, "items", "purchase",
                                                changes, false, true, &failure, nullptr);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->arrayValue()->size(), 1u);
  const APMParameters& item = value->arrayValue()->front();
  EXPECT_FALSE(item.count("sub"));
  // The code for the nested list sits in the item's own parameters, so it does not compete with
  // the outer error.
  EXPECT_EQ(item.at("_err"), APMValue(int64_t{22}));
  // The element that is not a map names its index.
  EXPECT_EQ(changes.at("_err"), APMValue(int64_t{4}));
  EXPECT_EQ(changes.at("_ev"), APMValue("items[1]"));
}

// Thirty custom names exceed the item limit of 27 by three. "item_id" is predefined and does not
// count, so it takes none of the 27 places.
TEST_F(EventUtilTest, ItemsWithTooManyCustomParameters) {
  platform::Value element = platform::Value{{"item_id", "p"}};
  for (int i = 0; i < 30; ++i) element.set(platform::format("c%02d", i), i);
  APMDiagnosticsCounts counts;
  auto item =
      APMNormalizedParametersForParametersAndEventName(element, "purchase", true, true, &counts);
  ASSERT_TRUE(item);
  EXPECT_EQ(APMEventPublicParameterCountIgnoringAllowlistedParams(*item, true), 27);
  // Code 28 goes with a limit above zero; a limit of 0 would give 23.
  EXPECT_EQ(item->at("_err"), APMValue(int64_t{28}));
  EXPECT_EQ(counts.countForName("too_many_params"), 3);
  EXPECT_TRUE(logged().has(18016));
}

// The event name starts with an underscore, so the internal limit of 500 applies. The expected
// length is set only where the text really is cut.
TEST_F(EventUtilTest, ErrorValueParameterIsTrimmed) {
  struct Case {
    std::string text;
    std::string expected;
    std::optional<int64_t> length;
  };
  // This is 503 characters long, three over the limit, and has to pass unchanged. Trimming it
  // again would spoil a value that was already trimmed.
  const std::string exact = std::string(500, 'e') + "...";
  const Case cases[] = {
      {exact, exact, std::nullopt},
      {std::string(500, 'e'), std::string(500, 'e'), std::nullopt},
      {std::string(600, 'e'), std::string(500, 'e') + "...", 600},
      {"short", "short", std::nullopt},
  };
  for (const auto& c : cases) {
    // Traces the length instead of the text, which would fill the output with hundreds of equal
    // letters.
    SCOPED_TRACE(c.text.size());
    auto result = APMNormalizedParametersForParametersAndEventName(platform::Value{{"_ev", c.text}},
                                                                   "_err", false, false, nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("_ev"), APMValue(c.expected));
    if (c.length) {
      EXPECT_EQ(result->at("_el"), APMValue(*c.length));
    } else {
      EXPECT_FALSE(result->count("_el"));
    }
  }
}

TEST_F(EventUtilTest, LinkParametersAreCutToTheInternalLimit) {
  // Cut to exactly the limit and kept; a long text already ending in "..." is not cut, and is
  // then too long to keep.
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string(600, 'u'), std::string(497, 'u') + "..."},
      {std::string(500, 'u'), std::string(500, 'u')},
      {std::string(597, 'u') + "...", std::nullopt},
  };
  // Both link parameters follow the same rule, so they share the cases. 600 characters become 497
  // plus "...", which is exactly 500, and a text of 500 is left as it is.
  for (const char* name : {"_dlurl", "_dlqp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.text.size()));
      auto result = APMNormalizedParametersForParametersAndEventName(
          platform::Value{{name, c.text}}, "_cmp", false, false, nullptr);
      // Holds for the refused text too: with its only parameter gone, the result still carries the
      // error parameters.
      ASSERT_TRUE(result);
      if (c.expected) {
        ASSERT_TRUE(result->count(name));
        EXPECT_EQ(result->at(name), APMValue(*c.expected));
      } else {
        EXPECT_FALSE(result->count(name));
      }
    }
  }
}

// Both calls pass the same 600 characters and are not public, so the event name alone decides
// whether a limit applies.
TEST_F(EventUtilTest, EventsNamedWithAnUnderscoreTakeTheInternalValueLimit) {
  // No table names "_made_up"; its leading underscore alone makes the internal limit apply.
  const std::string tooLong(600, 'v');
  auto internal = APMNormalizedParametersForParametersAndEventName(
      platform::Value{{"note", tooLong}}, "_made_up", false, false, nullptr);
  ASSERT_TRUE(internal);
  EXPECT_FALSE(internal->count("note"));
  EXPECT_EQ(internal->at("_err"), APMValue(int64_t{4}));
  auto other = APMNormalizedParametersForParametersAndEventName(platform::Value{{"note", tooLong}},
                                                                "made_up", false, false, nullptr);
  ASSERT_TRUE(other);
  // With neither the public nor the internal rule in force, the text is kept at its full length.
  EXPECT_EQ(other->at("note"), APMValue(tooLong));
}

// Error 18 stands for a missing or unusable number and 19 for a currency that is absent or
// malformed. Lower-case "usd" is accepted, while infinity does not count as a number that can be
// used.
TEST_F(EventUtilTest, ConversionParametersNeedANumberAndACurrency) {
  struct Case {
    const char* name;
    APMParameters parameters;
    bool required;
    bool valid;
    std::optional<int64_t> error;
  };
  const Case cases[] = {
      {"no value, not required", {}, false, true, std::nullopt},
      {"no value, required", {}, true, false, 18},
      {"number and currency",
       {{"value", APMValue(9.99)}, {"currency", APMValue("usd")}},
       true,
       true,
       std::nullopt},
      {"bad currency",
       {{"value", APMValue(9.99)}, {"currency", APMValue("US1")}},
       false,
       false,
       19},
      {"no currency", {{"value", APMValue(int64_t{5})}}, false, false, 19},
      {"text value",
       {{"value", APMValue("9.99")}, {"currency", APMValue("USD")}},
       false,
       false,
       18},
      {"infinite value",
       {{"value", APMValue(INFINITY)}, {"currency", APMValue("USD")}},
       false,
       false,
       18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits the map it is given, so each case works on its own copy.
    APMParameters parameters = c.parameters;
    EXPECT_EQ(APMValidateConversionEventParameters(parameters, c.required), c.valid);
    if (c.error) {
      EXPECT_EQ(parameters.at("_err"), APMValue(*c.error));
      // Both failures remove "value", so an event cannot keep an amount that was found invalid.
      EXPECT_FALSE(parameters.count("value"));
    } else {
      EXPECT_FALSE(parameters.count("_err"));
    }
  }
}

// The last case holds three emoji of four bytes each. A limit of 2 keeps two whole characters,
// eight bytes, before the "...", which shows that the limit counts characters and does not split
// one.
TEST_F(EventUtilTest, TrimmedErrorValues) {
  struct Case {
    platform::Value object;
    int64_t maximum;
    std::string expected;
  };
  const Case cases[] = {
      {platform::Value(), 5, "(nil)"},
      {platform::Value(12), 5, "NSNumber"},
      {platform::Value("abcdef"), 5, "abcde..."},
      {platform::Value("abcde"), 5, "abcde"},
      {platform::Value("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 2,
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80..."},
  };
  for (const auto& c : cases) EXPECT_EQ(APMTrimmedErrorValue(c.object, c.maximum), c.expected);
}

TEST_F(EventUtilTest, ErrorEventsGoToTheInstalledSink) {
  std::vector<APMParameters> sent;
  // The sink captures `sent` by reference and is shared by the whole process, so it has to be
  // removed before this test returns.
  APMSetErrorEventSink(
      [&](const std::string& origin, const std::string& name, const APMParameters& parameters) {
        EXPECT_EQ(origin, "auto");
        EXPECT_EQ(name, "_err");
        sent.push_back(parameters);
      });
  // Code 0 means no error and sends nothing, which is why four calls give three events.
  APMLogErrorEventWithCode(0);
  APMLogErrorEventWithCode(8);
  APMLogErrorEventWithParameters(7, platform::Value("fav"), 36, platform::Value("v"));
  APMLogErrorEventWithParameters(2, platform::Value("n"), 3, platform::Value("ab"));
  APMSetErrorEventSink(nullptr);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (APMParameters{{"_err", APMValue(int64_t{8})}}));
  // Code 7 records the length even though one character is far below the limit of 36.
  EXPECT_EQ(sent[1].at("_el"), APMValue(int64_t{1}));
  // Code 2 records a length only above the limit, and two characters against 3 stay below it.
  EXPECT_FALSE(sent[2].count("_el"));
}

// The sizes pin the name tables, so adding or removing an entry means updating the number here.
TEST_F(EventUtilTest, NameTablesAndSets) {
  EXPECT_EQ(APMInternalEventNames().size(), 32u);
  EXPECT_EQ(APMInternalParameterNames().size(), 56u);
  EXPECT_EQ(APMInternalUserPropertyNames().size(), 10u);
  EXPECT_EQ(APMExternalEventNames().valueForKey("_vs"), std::optional<std::string>("screen_view"));
  EXPECT_EQ(APMInternalEventNames().valueForKey("in_app_purchase"),
            std::optional<std::string>("_iap"));
  EXPECT_FALSE(APMErrorEventCodeNames().count(25));
  EXPECT_TRUE(APMEventUtilIsValidEcommerceEventName("view_search_results"));
  EXPECT_FALSE(APMEventUtilIsValidEcommerceEventName("level_up"));
  EXPECT_TRUE(APMIsPurchaseEventName("_iap"));
  EXPECT_TRUE(APMEventUtilIsConversionEventName("_f"));
  EXPECT_FALSE(APMEventAllowsDefaultEventParameters("_err"));
  // An empty name is refused and also logged, which the next line checks.
  EXPECT_FALSE(APMEventUtilIsPublicName(""));
  EXPECT_TRUE(logged().has(18003));
  // One screen parameter, one with the "gad_" prefix and one plain name. Extracting the screen
  // parameters leaves 1 entry, and removing the prefixed one leaves 2.
  APMParameters screen{
      {"_si", APMValue(int64_t{1})}, {"gad_x", APMValue("y")}, {"a", APMValue("b")}};
  EXPECT_TRUE(APMHasScreenParameters(screen));
  EXPECT_EQ(APMExtractScreenParameters(screen).size(), 1u);
  EXPECT_EQ(APMParametersWithoutGADParams(screen).size(), 2u);
}

// Tests both sides of the boundary: 25 names pass without an error, and 26 lose one and gain
// "_err".
TEST_F(EventUtilTest, TheParameterLimitHoldsExactly) {
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.upload.max_public_event_params", "25"}});
  struct Case {
    int given;
    int excess;
  };
  for (const Case& c : {Case{25, 0}, Case{26, 1}}) {
    SCOPED_TRACE(c.given);
    platform::Value parameters = platform::Value::map();
    for (int i = 0; i < c.given; ++i) parameters.set(platform::format("p%02d", i), i);
    APMDiagnosticsCounts counts;
    auto result = APMNormalizedParametersForParametersAndEventName(parameters, "level_up", true,
                                                                   false, &counts);
    ASSERT_TRUE(result);
    // This count skips "_err", so it is 25 in both cases although the second map holds 26 entries.
    EXPECT_EQ(APMEventPublicParameterCountIgnoringAllowlistedParams(*result, false), 25);
    EXPECT_EQ(result->count("_err") != 0, c.excess > 0);
    EXPECT_EQ(counts.countForName("too_many_params"), c.excess);
  }
}

// Any one of the three error names is enough to block the addition, and the map must then stay
// exactly as given.
TEST_F(EventUtilTest, ErrorParametersAreAddedOnlyWhereNoneAreYet) {
  struct Case {
    const char* name;
    APMParameters given;
    bool added;
  };
  const Case cases[] = {
      {"none yet", {{"level", APMValue(int64_t{1})}}, true},
      {"an error code", {{"_err", APMValue(int64_t{3})}}, false},
      {"an error value", {{"_ev", APMValue("note")}}, false},
      {"an error length", {{"_el", APMValue(int64_t{7})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMParameters parameters = c.given;
    // The value "abc" is three characters long, hence the "_el" of 3 where the parameters are
    // added.
    APMAddErrorParameters(parameters, 4, platform::Value("score"), 40, platform::Value("abc"));
    if (c.added) {
      EXPECT_EQ(parameters.at("_err"), APMValue(int64_t{4}));
      EXPECT_EQ(parameters.at("_ev"), APMValue("score"));
      EXPECT_EQ(parameters.at("_el"), APMValue(int64_t{3}));
    } else {
      EXPECT_EQ(parameters, c.given);
    }
  }
}

// Two names qualify by themselves, while "_iap" also needs "subscription" to be the integer 1. The
// text "1", the integer 2 and a missing parameter are refused, and so is the right parameter on
// another event.
TEST_F(EventUtilTest, SubscriptionEvents) {
  struct Case {
    const char* name;
    platform::Value parameters;
    bool subscription;
  };
  const Case cases[] = {
      {"_assc", platform::Value::map(), true},
      {"_assr", platform::Value::map(), true},
      {"_asse", platform::Value::map(), false},
      {"_iap", platform::Value{{"subscription", 1}}, true},
      {"_iap", platform::Value{{"subscription", 2}}, false},
      {"_iap", platform::Value{{"subscription", "1"}}, false},
      {"_iap", platform::Value::map(), false},
      {"purchase", platform::Value{{"subscription", 1}}, false},
  };
  for (const Case& c : cases) {
    // Several cases share the name "_iap", so the parameters are added to tell them apart in a
    // failure.
    SCOPED_TRACE(std::string(c.name) + " " + c.parameters.description());
    auto event = APMEvent::initWithOrigin("auto", false, c.name, 1, 0, c.parameters);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(APMEventUtilIsSubscriptionEvent(*event), c.subscription);
  }
}

// The two tests do not cover the same names: "refund" and "_f" are conversions without being
// purchases. "purchase_refund" shows that a name is not accepted for merely beginning like one
// that is.
TEST_F(EventUtilTest, ConversionAndPurchaseNames) {
  struct Case {
    const char* name;
    bool conversion;
    bool purchase;
  };
  const Case cases[] = {
      {"ecommerce_purchase", true, true}, {"_f", true, false},          {"_iap", true, true},
      {"in_app_purchase", true, true},    {"purchase", true, true},     {"refund", true, false},
      {"purchase_refund", false, false},  {"first_open", false, false}, {"_ep", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(APMEventUtilIsConversionEventName(c.name), c.conversion);
    EXPECT_EQ(APMIsPurchaseEventName(c.name), c.purchase);
  }
}

TEST_F(EventUtilTest, TheErrorLengthCountsWhatTheValueHolds) {
  struct Case {
    const char* name;
    platform::Value value;
    std::optional<int64_t> length;  // nothing: no "_el"
  };
  // The emoji text takes six bytes but counts 3 characters. A number records 0, which differs from
  // a null value, where "_el" is not written at all.
  const Case cases[] = {
      {"text", platform::Value("abc"), 3},
      {"emoji text", platform::Value("a\U0001F600b"), 3},
      {"list", platform::Value::list({platform::Value(1), platform::Value(2), platform::Value(3)}),
       3},
      {"number", platform::Value(12345), 0},
      {"no value", platform::Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMParameters parameters;
    APMAddErrorValueAndLengthParameters(parameters, platform::Value("note"), 40, c.value);
    EXPECT_EQ(parameters.at("_ev"), APMValue("note"));
    if (c.length) {
      EXPECT_EQ(parameters.at("_el"), APMValue(*c.length));
    } else {
      EXPECT_FALSE(parameters.count("_el"));
    }
  }
}

// A refused name is its own error value; its length is recorded only once it is too long to
// be read whole.
TEST_F(EventUtilTest, ARefusedParameterNameRecordsItsLengthOnlyPastFortyCharacters) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<int64_t> length;
  };
  // The first name is 4 + 36 = 40 characters and fits whole. The second is 41, so it is cut to 40,
  // gets "..." and records its full length.
  const Case cases[] = {
      {"bad-" + std::string(36, 'x'), "bad-" + std::string(36, 'x'), std::nullopt},
      {"bad-" + std::string(37, 'x'), "bad-" + std::string(36, 'x') + "...", 41},
      {"bad-name", "bad-name", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty for each case, because an error left from the previous one would keep the next
    // from being recorded.
    APMParameters errors;
    EXPECT_FALSE(APMEventUtilIsValidParameterKey(platform::Value(c.name), true, errors));
    EXPECT_EQ(errors.at("_err"), APMValue(int64_t{3}));
    EXPECT_EQ(errors.at("_ev"), APMValue(c.value));
    if (c.length) {
      EXPECT_EQ(errors.at("_el"), APMValue(*c.length));
    } else {
      EXPECT_FALSE(errors.count("_el"));
    }
  }
}

// Names and values have separate counters, and one refusal raises only one of them. An array on an
// event that may not carry it counts as a refused value, since its name was fine.
TEST_F(EventUtilTest, RefusedNamesAndValuesAreCountedByKind) {
  struct Case {
    const char* name;
    platform::Value parameters;
    int64_t badNames, badValues;
  };
  const Case cases[] = {
      {"value too long", platform::Value{{"note", std::string(501, 'x')}, {"ok", 1}}, 0, 1},
      {"name refused", platform::Value{{"bad-name", 1}, {"ok", 1}}, 1, 0},
      {"both and one kept",
       platform::Value{{"bad-name", 1}, {"note", std::string(501, 'x')}, {"ok", 1}}, 1, 1},
      {"array on a non-ecommerce event", platform::Value{{"items", items(1)}, {"ok", 1}}, 0, 1},
      {"nothing refused", platform::Value{{"ok", 1}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMDiagnosticsCounts counts;
    auto result = APMNormalizedParametersForParametersAndEventName(c.parameters, "level_up", true,
                                                                   false, &counts);
    ASSERT_TRUE(result);
    // "ok" is in every case to show that refusing one parameter leaves its neighbours in place.
    EXPECT_TRUE(result->count("ok"));
    EXPECT_EQ(counts.countForName("invalid_param_name"), c.badNames);
    EXPECT_EQ(counts.countForName("invalid_param_value"), c.badValues);
  }
}

TEST_F(EventUtilTest, NestedParametersCountEveryElement) {
  struct Case {
    const char* name;
    APMParameters parameters;
    int64_t count;
  };
  // Builds a typed array of `n` items, each holding a single parameter.
  auto elements = [](size_t n) {
    APMValue::Array array;
    for (size_t i = 0; i < n; ++i) array.push_back({{"item_id", APMValue("p")}});
    return APMValue(array);
  };
  // The number beside the three items adds nothing, because only array parameters are counted.
  const Case cases[] = {
      {"three items", {{"items", elements(3)}, {"value", APMValue(2.5)}}, 3},
      {"one item", {{"items", elements(1)}}, 1},
      {"no array", {{"value", APMValue(2.5)}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = APMEvent::initWithOrigin("app", false, "purchase", 1, 0, c.parameters);
    ASSERT_TRUE(event);
    EXPECT_EQ(APMEventUtilNestedParamCount(&*event), c.count);
  }
  // A null event counts as having no nested parameters.
  EXPECT_EQ(APMEventUtilNestedParamCount(nullptr), 0);
}

}  // namespace
