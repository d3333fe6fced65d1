// The lifetime value kept per currency from inputs its own writes never make: an in-app purchase
// whose value is a text, and a stored total held as a real number.
#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/lifetime_value.h"

namespace {

using platform::Value;

class LifetimeValueInputsTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
  size_t storedCount(const std::string& name) {
    size_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == name;
    return n;
  }
};

// An in-app purchase reaches the recorder unvalidated: a value that is no number is refused
// there, and the purchase is stored unrecorded.
TEST_F(LifetimeValueInputsTest, AnInAppPurchaseWithATextValueIsStoredUnrecorded) {
  struct Case {
    const char* label;
    Value value;
    std::optional<int64_t> total;
  };
  const Case cases[] = {
      {"a numeric text", Value("990000"), std::nullopt},
      {"a word", Value("lots"), std::nullopt},
      {"an integer", Value(int64_t{990000}), 990000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    const size_t before = storedCount("_iap");
    logged().clear();
    APMAnalytics::logInternalEventWithOrigin(
        "auto", "_iap", Value{{Value("currency"), Value("USD")}, {Value("value"), c.value}});
    env().drain();
    EXPECT_EQ(logged().has(22001), !c.total);
    EXPECT_EQ(storedCount("_iap"), before + 1);
    auto stored = property("_ltv_USD");
    EXPECT_EQ(stored ? std::optional(stored->value().int64Value()) : std::nullopt, c.total);
  }
}

// A stored total held as a real number is added to as its whole micros, and written back whole.
TEST_F(LifetimeValueInputsTest, AStoredRealTotalIsAddedToAsItsWholePart) {
  struct Case {
    double stored;
    int64_t expected;  // after a purchase of 1.5 EUR
  };
  const Case cases[] = {
      {2500000.75, 4000000},
      {-1000000.5, 500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto held = APMUserAttribute::initWithOrigin("auto", "_ltv_EUR", APMValue(c.stored), 1);
    ASSERT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->updateUserAttribute(held); }).ok());
    ASSERT_TRUE(property("_ltv_EUR")->value().isDouble());
    APMAnalytics::logEventWithName(
        "purchase", Value{{Value("currency"), Value("EUR")}, {Value("value"), Value(1.5)}});
    env().drain();
    auto stored = property("_ltv_EUR");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->value().isInt64());
    EXPECT_EQ(stored->value().int64Value(), c.expected);
  }
}

// On the road a text value is gone before the recorder sees it; an event handed to the recorder
// as it was made keeps it, and is refused there without a word written.
TEST_F(LifetimeValueInputsTest, TheRecorderRefusesAPurchaseValuedAsText) {
  struct Case {
    const char* label;
    APMValue value;
    std::optional<int64_t> total;
  };
  const Case cases[] = {
      {"a numeric text", APMValue(std::string("990000")), std::nullopt},
      {"an integer", APMValue(int64_t{990000}), 990000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    APMParameters parameters{{"currency", APMValue(std::string("USD"))}, {"value", c.value}};
    auto event =
        APMEvent::initWithOrigin("auto", false, "_iap", env().clock().now(), 0, parameters);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->parameters().count("value"));
    logged().clear();
    const bool recorded = onDatabaseQueue([&] {
      return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*engine()->database(), *event,
                                                                     4);
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(logged().has(22001), !c.total);
    auto stored = property("_ltv_USD");
    EXPECT_EQ(stored ? std::optional(stored->value().int64Value()) : std::nullopt, c.total);
  }
}

}  // namespace
