// A purchase the application reports itself goes into its bundle with a quantity and with its
// prices in micros; what is not a number is left as it was given.
#include <deque>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/upload_test_support.h"

namespace {

using platform::Value;

class ManualPurchaseBundlingTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  // The parameters of the one purchase bundled from these.
  std::map<std::string, Value> bundled(const Value& parameters) {
    APMAnalytics::logInternalEventWithOrigin("app", "_iap", 1700000000, parameters);
    env().drain();
    EXPECT_TRUE(apmtest::bundleOnce(*engine()));
    auto rows = apmtest::queuedBundles(*engine());
    std::map<std::string, Value> out;
    if (!rows.empty()) {
      auto bundle = apmtest::decodeBundle(*rows.back().bundle);
      if (bundle.events.size() == 1) out = bundle.events[0].params;
    }
    EXPECT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM queue");
                }).ok());
    return out;
  }
};

TEST_F(ManualPurchaseBundlingTest, TheQuantityIsANumberAndPricesAreInMicrosWhenTheyAreNumbers) {
  struct Case {
    const char* label;
    Value given;
    // Expected parameters; null: absent.
    Value quantity, price, value;
  };
  const Value product("gem_pack");
  // A value without a currency is dropped on the way in.
  const Value currency("USD");
  const std::vector<Case> cases = {
      {"a whole quantity and a price alone",
       Value{{Value("product_id"), product},
             {Value("quantity"), Value(int64_t{3})},
             {Value("price"), Value(2.01)}},
       Value(int64_t{3}), Value(int64_t{2010000}), Value()},
      {"a fractional quantity and a value alone",
       Value{{Value("product_id"), product},
             {Value("quantity"), Value(1.5)},
             {Value("value"), Value(int64_t{4})},
             {Value("currency"), currency}},
       Value(1.5), Value(), Value(int64_t{4000000})},
      {"no quantity", Value{{Value("product_id"), product}, {Value("price"), Value(0.07)}},
       Value(int64_t{1}), Value(int64_t{70000}), Value()},
      {"a quantity and a price given as text",
       Value{{Value("product_id"), product},
             {Value("quantity"), Value("two")},
             {Value("price"), Value("cheap")},
             {Value("value"), Value(19.99)},
             {Value("currency"), currency}},
       Value(int64_t{1}), Value("cheap"), Value(int64_t{19990000})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto params = bundled(c.given);
    auto get = [&](const char* name) {
      auto it = params.find(name);
      return it == params.end() ? Value() : it->second;
    };
    EXPECT_EQ(get("product_id"), product);
    EXPECT_EQ(get("quantity"), c.quantity);
    EXPECT_EQ(get("price"), c.price);
    EXPECT_EQ(get("value"), c.value);
  }
}

}  // namespace
