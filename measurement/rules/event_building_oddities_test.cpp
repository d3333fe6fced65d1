// Events and user attributes built from inputs the engine rarely hands over: reserved names for
// public events, parameters and screens of the wrong shape, event messages with nameless or
// valueless parameters, property values that are refused or are lists, and conversion marks over
// other errors.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/value.h"

namespace {

using platform::Value;

class EventBuildingOddities : public apmtest::MeasurementTest {};

// Only the public name rule decides for a public event; an internal one takes reserved names.
TEST_F(EventBuildingOddities, APublicEventNeedsAPublicName) {
  struct Case {
    const char* name;
    bool isPublic;
    bool built;
  } cases[] = {
      {"level_up", true, true},   {"_level_up", true, false}, {"_level_up", false, true},
      {"level-up", true, false},  {"1level", true, false},    {"screen_view", true, true},
      {"level-up", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.isPublic ? " public" : " internal"));
    auto event = APMEvent::initWithOrigin("app", c.isPublic, c.name, 1, 0, Value::map());
    ASSERT_EQ(event.has_value(), c.built);
    if (event) {
      EXPECT_EQ(event->name(), c.name);
    }
  }
}

// Parameters applied later join the event's own, which win; anything that normalises to no
// change leaves the event as it was.
TEST_F(EventBuildingOddities, AppliedParametersThatChangeNothingLeaveTheEvent) {
  const APMParameters own{{"level", APMValue(3)}, {"_o", APMValue("app")}};
  struct Case {
    const char* what;
    Value parameters;
    APMParameters expected;
  } cases[] = {
      {"nothing", Value(), own},
      {"an empty map", Value::map(), own},
      {"a list", Value::list({Value{{Value("mode"), Value("easy")}}}), own},
      {"only values of no kind a parameter has",
       Value{{Value("blob"), Value(platform::Bytes{1, 2})}}, own},
      {"a new and an own name",
       Value{{Value("level"), Value(9)}, {Value("mode"), Value("easy")}},
       {{"level", APMValue(3)}, {"mode", APMValue("easy")}, {"_o", APMValue("app")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = APMEvent::initWithOrigin("app", true, "level_up", 1, 0,
                                          APMParameters{{"level", APMValue(3)}});
    ASSERT_TRUE(event);
    event->applyParameters(c.parameters, true);
    EXPECT_EQ(event->parameters(), c.expected);
  }
}

// Screen parameters are taken only whole: a map with an instance number, and a class and name
// that are valid texts when given.
TEST_F(EventBuildingOddities, ScreenParametersAreTakenOnlyWhole) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Value screen;
    std::optional<APMParameters> added;  // nullopt: refused, nothing added
    int64_t code;                        // logged, 0: none expected
  } cases[] = {
      {"a list", Value::list({Value{{Value("_si"), Value(5)}}}), std::nullopt, 0},
      {"an empty map", Value::map(), std::nullopt, 0},
      {"a class that is a number", Value{{Value("_si"), Value(5)}, {Value("_sc"), Value(7)}},
       std::nullopt, 0},
      {"a name past the limit",
       Value{{Value("_si"), Value(5)}, {Value("_sn"), Value(std::string(501, 'n'))}}, std::nullopt,
       16004},
      {"an infinite instance", Value{{Value("_si"), Value(infinity)}}, std::nullopt, 0},
      {"a fractional instance", Value{{Value("_si"), Value(5.5)}, {Value("_sn"), Value("menu")}},
       APMParameters{{"_si", APMValue(5.5)}, {"_sn", APMValue("menu")}}, 0},
      {"every part",
       Value{
           {Value("_si"), Value(5)}, {Value("_sn"), Value("menu")}, {Value("_sc"), Value("Menu")}},
       APMParameters{{"_si", APMValue(5)}, {"_sn", APMValue("menu")}, {"_sc", APMValue("Menu")}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = APMEvent::initWithOrigin("auto", false, "_vs", 1, 0, Value::map());
    ASSERT_TRUE(event);
    logged().clear();
    EXPECT_EQ(event->addScreenParameters(c.screen), c.added.has_value());
    APMParameters expected = c.added.value_or(APMParameters{});
    expected.emplace("_o", APMValue("auto"));
    EXPECT_EQ(event->parameters(), expected);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// An event read from its message skips a parameter without a name or without a value and keeps
// the others, doubles included.
TEST_F(EventBuildingOddities, AMessageParameterWithoutANameOrAValueIsSkipped) {
  using Params = std::vector<std::shared_ptr<APMPBEventParam>>;
  auto param = [](std::optional<std::string> name) {
    auto p = APMPBEventParam::initWithMessageInfo(nullptr);
    if (name) NANOSetString(p.get(), 0, *name);
    return p;
  };
  auto origin = param("_o");
  NANOSetString(origin.get(), 1, "app");
  auto ratio = param("ratio");
  NANOSetDouble(ratio.get(), 4, 0.25);
  auto nameless = param(std::nullopt);
  NANOSetInt64(nameless.get(), 2, 7);
  auto valueless = param("empty");
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(proto.get(), 1, "level_up");
  NANOSetInt64(proto.get(), 2, 5000);
  NANOSetArray(proto.get(), 0, Params{nameless, ratio, valueless, origin});
  logged().clear();
  auto event = APMEvent::initWithEventProto(*proto);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->parameters(),
            (APMParameters{{"ratio", APMValue(0.25)}, {"_o", APMValue("app")}}));
  EXPECT_TRUE(logged().has(15000));
  EXPECT_TRUE(logged().has(15002));
}

// A user attribute needs a valid name and a value within its limit; a list value, which the
// value rule lets through, goes into its message without any value field.
TEST_F(EventBuildingOddities, UserAttributesNeedAValidNameAndValue) {
  struct Case {
    const char* what;
    std::string name;
    APMValue value;
    bool built;
  } cases[] = {
      {"a text within the limit", "favourite_food", APMValue(std::string(36, 'x')), true},
      {"a text past the limit", "favourite_food", APMValue(std::string(37, 'x')), false},
      {"a name with a sign", "favourite-food", APMValue("pie"), false},
      {"a name past the limit", std::string(25, 'n'), APMValue("pie"), false},
      {"a list", "favourite_food", APMValue(APMValue::Array{{{"a", APMValue(1)}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto attribute = APMUserAttribute::initWithOrigin("app", c.name, c.value, 2.5);
    ASSERT_EQ(attribute.has_value(), c.built);
    if (!attribute) continue;
    auto proto = attribute->protoUserAttribute();
    EXPECT_EQ(NANOGetString(proto.get(), 1), std::optional<std::string>(c.name));
    EXPECT_EQ(NANOGetInt64(proto.get(), 0), 2500);
    const bool text = c.value.stringValue() != nullptr;
    EXPECT_EQ(NANOHasField(proto.get(), 2), text);
    EXPECT_FALSE(NANOHasField(proto.get(), 3));
    EXPECT_FALSE(NANOHasField(proto.get(), 5));
  }
}

// Marking an event as a conversion clears only the error its unmarking added, the int64 10.
TEST_F(EventBuildingOddities, MarkingAConversionClearsOnlyTheUnmarkingError) {
  struct Case {
    const char* what;
    APMValue error;
    bool cleared;
  } cases[] = {
      {"the unmarking error", APMValue(int64_t{10}), true},
      {"a value too long", APMValue(int64_t{4}), false},
      {"ten as a text", APMValue("10"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto event = APMEvent::initWithOrigin("app", false, "checkout_step", 1, 0, Value::map());
    ASSERT_TRUE(event);
    event->mutableParameters().insert_or_assign("_err", c.error);
    event->setConversion(true);
    EXPECT_TRUE(event->isConversion());
    EXPECT_EQ(event->parameters().count("_err"), c.cleared ? 0u : 1u);
  }
}

}  // namespace
