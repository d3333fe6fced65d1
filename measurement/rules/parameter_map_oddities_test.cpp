// Parameter maps of shapes callers rarely send: keys that are no text or too long, error values
// of odd lengths, long deep-link texts, several refusals in one map, empty items, and error
// parameters the event already carries.
#include <gtest/gtest.h>

#include <string>

#include "measurement/base/test_support.h"
#include "measurement/rules/event_util.h"
#include "measurement/rules/value.h"

namespace {

using platform::Value;

class ParameterMapOddities : public apmtest::MeasurementTest {
 protected:
  // With the defaults both value limits are 500 characters.
  static constexpr size_t kInternal = 500;

  static std::string text(size_t length, const std::string& end = "") {
    return std::string(length - end.size(), 'x') + end;
  }
};

// A refused key is named in "_ev": by its class when it is no text, cut to 40 characters when
// longer, with "_el" only for a key of 41 characters or more.
TEST_F(ParameterMapOddities, ARefusedKeyIsNamedByItsTextOrItsClass) {
  const std::string longKey(45, 'k');
  struct Case {
    const char* what;
    Value parameters;
    APMParameters expected;
  } cases[] = {
      {"a number key beside a good one",
       Value{{Value(int64_t{7}), Value("x")}, {Value("level"), Value(3)}},
       {{"level", APMValue(3)}, {"_err", APMValue(3)}, {"_ev", APMValue("NSNumber")}}},
      {"a number key alone",
       Value{{Value(int64_t{7}), Value("x")}},
       {{"_err", APMValue(3)}, {"_ev", APMValue("NSNumber")}}},
      {"a key of 45 characters",
       Value{{Value(longKey), Value(1)}, {Value("level"), Value(3)}},
       {{"level", APMValue(3)},
        {"_err", APMValue(3)},
        {"_ev", APMValue(std::string(40, 'k') + "...")},
        {"_el", APMValue(45)}}},
      {"a key of 41 characters",
       Value{{Value(std::string(41, 'k')), Value(1)}},
       {{"_err", APMValue(3)},
        {"_ev", APMValue(std::string(40, 'k') + "...")},
        {"_el", APMValue(41)}}},
      {"a short key with a sign",
       Value{{Value("level-2"), Value(1)}, {Value("level"), Value(3)}},
       {{"level", APMValue(3)}, {"_err", APMValue(3)}, {"_ev", APMValue("level-2")}}},
      {"a key of 40 characters is taken",
       Value{{Value(std::string(40, 'k')), Value(1)}},
       {{std::string(40, 'k'), APMValue(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMDiagnosticsCounts counts;
    auto normalised = APMNormalizedParametersForParametersAndEventName(c.parameters, "level_up",
                                                                       false, false, &counts);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(*normalised, c.expected);
    EXPECT_EQ(counts.allCounts().count("invalid_param_name"), c.expected.count("_err"));
  }
}

// "_ev" longer than the internal limit is cut and its length kept in "_el", unless it is exactly
// the engine's own cut form: the limit plus "...".
TEST_F(ParameterMapOddities, AnErrorValueIsCutUnlessItIsAlreadyTheCutForm) {
  struct Case {
    const char* what;
    std::string ev;
    std::string expectedEv;
    std::optional<int64_t> el;
  } cases[] = {
      {"the cut form", text(kInternal + 3, "..."), text(kInternal + 3, "..."), std::nullopt},
      {"three over without the dots", text(kInternal + 3), text(kInternal) + "...", 503},
      {"five over with the dots", text(kInternal + 5, "..."), text(kInternal) + "...", 505},
      {"at the limit", text(kInternal), text(kInternal), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto normalised = APMNormalizedParametersForParametersAndEventName(
        Value{{Value("_err"), Value(int64_t{4})}, {Value("_ev"), Value(c.ev)}}, "_err", false,
        false, nullptr);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(normalised->at("_ev"), APMValue(c.expectedEv));
    EXPECT_EQ(normalised->at("_err"), APMValue(4));
    if (c.el) {
      EXPECT_EQ(normalised->at("_el"), APMValue(*c.el));
    } else {
      EXPECT_FALSE(normalised->count("_el"));
    }
  }
}

// A deep-link address or query longer than the internal limit is cut to the limit, ending in
// "..."; one already ending in "..." is not cut, and an internal event refuses it as too long.
TEST_F(ParameterMapOddities, LongLinkTextsAreCutToTheLimit) {
  struct Case {
    const char* what;
    const char* name;
    std::string value;
    std::optional<std::string> kept;  // nullopt: refused
  } cases[] = {
      {"a long query", "_dlqp", text(kInternal + 100), text(kInternal, "...")},
      {"a long address", "_dlurl", text(kInternal + 1), text(kInternal, "...")},
      {"an address at the limit", "_dlurl", text(kInternal), text(kInternal)},
      {"a long address ending in dots", "_dlurl", text(kInternal + 100, "..."), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto normalised = APMNormalizedParametersForParametersAndEventName(
        Value{{Value(c.name), Value(c.value)}, {Value("source"), Value("news")}}, "_cmp", false,
        false, nullptr);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(normalised->at("source"), APMValue("news"));
    if (c.kept) {
      EXPECT_EQ(normalised->at(c.name), APMValue(*c.kept));
      EXPECT_FALSE(normalised->count("_err"));
    } else {
      EXPECT_FALSE(normalised->count(c.name));
      EXPECT_EQ(normalised->at("_err"), APMValue(4));
      EXPECT_EQ(normalised->at("_ev"), APMValue(c.name));
      EXPECT_EQ(normalised->at("_el"), APMValue(static_cast<int64_t>(c.value.size())));
    }
  }
}

// With several refusals in one map, the error parameters name the first; the others are only
// dropped.
TEST_F(ParameterMapOddities, TheFirstRefusalOfAMapIsTheOneNamed) {
  struct Case {
    const char* what;
    const char* event;
    bool isPublic;
    Value parameters;
    APMParameters expected;
  } cases[] = {
      {"two values past the internal limit",
       "_cmp",
       false,
       Value{{Value("note"), Value(text(600))},
             {Value("term"), Value(text(700))},
             {Value("source"), Value("news")}},
       {{"source", APMValue("news")},
        {"_err", APMValue(4)},
        {"_ev", APMValue("note")},
        {"_el", APMValue(600)}}},
      {"two values past the public limit",
       "level_up",
       true,
       Value{{Value("note"), Value(text(501))},
             {Value("term"), Value(text(502))},
             {Value("level"), Value(3)}},
       {{"level", APMValue(3)},
        {"_err", APMValue(4)},
        {"_ev", APMValue("note")},
        {"_el", APMValue(501)}}},
      {"two names with signs",
       "level_up",
       false,
       Value{
           {Value("bad-one"), Value(1)}, {Value("bad-two"), Value(2)}, {Value("level"), Value(3)}},
       {{"level", APMValue(3)}, {"_err", APMValue(3)}, {"_ev", APMValue("bad-one")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto normalised = APMNormalizedParametersForParametersAndEventName(c.parameters, c.event,
                                                                       c.isPublic, false, nullptr);
    ASSERT_TRUE(normalised);
    EXPECT_EQ(*normalised, c.expected);
  }
}

// An item that is an empty map holds nothing to send: it is left out of "items".
TEST_F(ParameterMapOddities, AnEmptyItemIsLeftOut) {
  auto event = APMEvent::initWithOrigin(
      "app", true, "add_to_cart", 1, 0,
      Value{{Value("items"), Value::list({Value::map(), Value{{Value("item_id"), Value("sku-1")}},
                                          Value::map()})}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->parameters().at("items"),
            APMValue(APMValue::Array{{{"item_id", APMValue("sku-1")}}}));
  EXPECT_FALSE(event->parameters().count("_err"));
}

// Error parameters are added only to a map holding none: one "_el" of the caller's own is enough
// to keep the code and the value out.
TEST_F(ParameterMapOddities, ErrorParametersAreAddedOnlyWhereNoneAreYet) {
  struct Case {
    const char* what;
    APMParameters before;
    APMParameters withCode;   // after APMAddErrorParameters(18, "value", 500, "abc")
    APMParameters withValue;  // after APMAddErrorValueAndLengthParameters("value", 500, "abc")
  } cases[] = {
      {"nothing yet",
       {},
       {{"_err", APMValue(18)}, {"_ev", APMValue("value")}, {"_el", APMValue(3)}},
       {{"_ev", APMValue("value")}, {"_el", APMValue(3)}}},
      {"a length alone", {{"_el", APMValue(9)}}, {{"_el", APMValue(9)}}, {{"_el", APMValue(9)}}},
      {"a value alone",
       {{"_ev", APMValue("x")}},
       {{"_ev", APMValue("x")}},
       {{"_ev", APMValue("x")}}},
      {"a code alone",
       {{"_err", APMValue(4)}},
       {{"_err", APMValue(4)}},
       {{"_err", APMValue(4)}, {"_ev", APMValue("value")}, {"_el", APMValue(3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMParameters withCode = c.before;
    APMAddErrorParameters(withCode, 18, Value("value"), 500, Value("abc"));
    EXPECT_EQ(withCode, c.withCode);
    APMParameters withValue = c.before;
    APMAddErrorValueAndLengthParameters(withValue, Value("value"), 500, Value("abc"));
    EXPECT_EQ(withValue, c.withValue);
  }
  // A conversion of the engine's own whose value is refused keeps its own "_el" and gets no code.
  auto event = APMEvent::initWithOrigin(
      "auto", false, "_f", 1, 0,
      APMParameters{{"_c", APMValue(1)}, {"value", APMValue("ten")}, {"_el", APMValue(7)}});
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(event->parameters(), (APMParameters{{"_el", APMValue(7)}, {"_o", APMValue("auto")}}));
}

// An empty name is no public name: it is neither counted against the limit nor trimmed away.
TEST_F(ParameterMapOddities, AnEmptyNameIsNeverCountedOrTrimmed) {
  APMParameters parameters{
      {"", APMValue(1)}, {"level", APMValue(2)}, {"mode", APMValue(3)}, {"_o", APMValue("app")}};
  EXPECT_EQ(APMEventPublicParameterCountIgnoringAllowlistedParams(parameters, false), 2);
  APMEventTrimEventParameters(parameters, 0);
  EXPECT_EQ(parameters, (APMParameters{{"", APMValue(1)}, {"_o", APMValue("app")}}));
}

}  // namespace
