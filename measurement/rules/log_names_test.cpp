/*
 * Pins the exact text of the log formatters as debug mode and the RZRAnalytics class come and go.
 * The tests set that state through the fixture's monitor() and env(), because the formatters read
 * it on each call instead of taking it as an argument. Most expectations compare the full string,
 * so spacing, separators and line order count as behaviour.
 */
#include "measurement/rules/log_names.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"

namespace {

class LogNamesTest : public apmtest::MeasurementTest {};

TEST_F(LogNamesTest, InternalNamesReadInFullOnlyInDebugModeWithTheAnalyticsClass) {
  struct Case {
    const char* name;
    const char* plain;
    const char* debug;
  };
  // The last three rows come back unchanged in both modes for different reasons: "_unknown" finds
  // no public name, "purchase" has no leading underscore, and the empty name returns at once.
  const Case events[] = {
      {"_vs", "_vs", "screen_view (_vs)"},
      {"_cmp", "_cmp", "ga_campaign (_cmp)"},
      {"_unknown", "_unknown", "_unknown"},
      {"purchase", "purchase", "purchase"},
      {"", "", ""},
  };
  const Case parameters[] = {
      {"_sn", "_sn", "ga_screen (_sn)"},
      {"_err", "_err", "ga_error (_err)"},
      {"_ffr", "_ffr", "rozororu_feature_rollouts (_ffr)"},
  };
  const Case properties[] = {
      {"_id", "_id", "user_id (_id)"},
      {"_exp_12", "experiment_id (_exp_12)", "experiment_id (_exp_12)"},
  };
  auto check = [&](bool debug) {
    for (const auto& c : events)
      EXPECT_EQ(APMFormattedEventName(c.name), debug ? c.debug : c.plain);
    for (const auto& c : parameters) {
      EXPECT_EQ(APMFormattedParameterName(c.name), debug ? c.debug : c.plain);
    }
    for (const auto& c : properties) {
      EXPECT_EQ(APMFormattedUserPropertyName(c.name), debug ? c.debug : c.plain);
    }
  };
  // The calls below pass through four states in order: neither condition, debug mode alone, both,
  // and the class alone. The first call relies on the fixture starting with debug mode off.
  check(false);
  monitor().setDebugModeEnabled(true);
  check(false);  // no analytics class yet
  env().runtime().defineClass("RZRAnalytics");
  check(true);
  monitor().setDebugModeEnabled(false);
  check(false);  // the class alone is not enough
}

TEST_F(LogNamesTest, ParameterDescriptionsSortAndNameErrorCodes) {
  env().runtime().defineClass("RZRAnalytics");
  monitor().setDebugModeEnabled(true);
  // "Zeta" would come first in plain byte order, since capitals precede small letters; here it
  // must come last. The nested "items" array also checks that its closing bracket lines up inside
  // the map.
  APMParameters parameters{{"Zeta", APMValue(int64_t{1})},
                           {"alpha", APMValue("x")},
                           {"_err", APMValue(int64_t{5})},
                           {"items", APMValue(APMValue::Array{{{"item_id", APMValue("p1")}}})}};
  EXPECT_EQ(APMFormattedParametersDescription(parameters),
            "{\n"
            "    alpha = x;\n"
            "    ga_error (_err) = ParameterLimitReached (5);\n"
            "    items = [\n"
            "    {\n"
            "        item_id = p1;\n"
            "    }\n"
            "    ];\n"
            "    Zeta = 1;\n"
            "}");
}

TEST_F(LogNamesTest, OutsideDebugModeParametersReadInTheirPlainForm) {
  // Defining the class without debug mode shows that it does not change the layout: the map stays
  // on one line, and code 5 is printed without its name.
  env().runtime().defineClass("RZRAnalytics");
  APMParameters parameters{{"_err", APMValue(int64_t{5})}, {"level", APMValue("x")}};
  APMValue::Array items{{{"item_id", APMValue("p1")}}, {{"item_id", APMValue("p2")}}};
  EXPECT_EQ(APMFormattedParametersDescription(parameters), "{ _err = 5, level = x }");
  EXPECT_EQ(APMFormattedParametersDescription({}), "{}");
  EXPECT_EQ(APMFormattedNestedParametersDescription(items), APMValue(items).description());
}

TEST_F(LogNamesTest, DebugModeJoinsNestedParametersAndShowsUnnamedErrorCodesAsNumbers) {
  env().runtime().defineClass("RZRAnalytics");
  monitor().setDebugModeEnabled(true);
  // Two elements are needed to see the comma, which goes between elements and not after the last.
  APMValue::Array items{{{"item_id", APMValue("p1")}}, {{"item_id", APMValue("p2")}}};
  EXPECT_EQ(APMFormattedNestedParametersDescription(items),
            "[\n"
            "    {\n"
            "        item_id = p1;\n"
            "    },\n"
            "    {\n"
            "        item_id = p2;\n"
            "    }\n"
            "    ]");
  // A code with no name, and an "_err" that is no code, read as they are.
  EXPECT_EQ(APMFormattedParametersDescription({{"_err", APMValue(int64_t{9999})}}),
            "{\n    ga_error (_err) = 9999;\n}");
  // The text "5" is not an int64, so the code lookup is skipped; the integer 5 would read
  // "ParameterLimitReached (5)".
  EXPECT_EQ(APMFormattedParametersDescription({{"_err", APMValue("5")}}),
            "{\n    ga_error (_err) = 5;\n}");
}

}  // namespace
