// The event road on a real database under the ManualScheduler: what is stored, what is
// counted, and what the caps, user-property limits and lifetime value do.
#include <cmath>
#include <map>
#include <optional>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/lifetime_value.h"

namespace {

using platform::Value;

class RoadTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void settings(std::map<std::string, Value> values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  void logInternal(const std::string& name, Value parameters = Value::map()) {
    APMAnalytics::logInternalEventWithOrigin("auto", name, parameters);
    env().drain();
  }
  void logPublic(const std::string& name, Value parameters = Value::map()) {
    APMAnalytics::logEventWithName(name, parameters);
    env().drain();
  }
  std::map<std::string, int64_t> diagnostics() {
    std::map<std::string, int64_t> out;
    auto rows = onDatabaseQueue([&] { return engine()->database()->consumeDiagnosticsSignals(); });
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      auto get = [&](const char* k) {
        auto it = row.find(Value(k));
        return it == row.end() ? Value() : it->second;
      };
      out[get("signal_name").asString() + "/" + get("metadata").asString()] += get("count").asInt();
    }
    return out;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
  int64_t countOf(int64_t code) {
    int64_t n = 0;
    for (const auto& l : logged().lines()) n += l.code == code;
    return n;
  }
};

TEST_F(RoadTest, APublicEventIsStoredWithItsMetadataCountersAndAggregates) {
  logPublic("level_complete", Value{{Value("score"), Value(int64_t{12})}});
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  auto metadata = onDatabaseQueue([&] {
    return engine()->database()->queryRawEventsMetadataWithFingerprint(
        rows[0].metadataFingerprint());
  });
  ASSERT_TRUE(metadata.ok() && *metadata);
  EXPECT_EQ(NANOGetString(metadata->get(), apmslot::kBundlePlatform), "macos");
  EXPECT_EQ(NANOGetString(metadata->get(), apmslot::kBundleAppVersion), "2.4.1");
  auto counts = onDatabaseQueue([&] { return engine()->database()->dailyCounts(); });
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->allEventsCount(), 1);
  EXPECT_EQ(counts->publicEventsCount(), 1);
  auto aggregates = onDatabaseQueue(
      [&] { return engine()->database()->eventAggregatesWithName("level_complete"); });
  ASSERT_TRUE(aggregates.ok() && *aggregates);
}

TEST_F(RoadTest, UnreadableOnDeviceValuesAreReportedSlotBySlotAndTheEventIsStored) {
  ASSERT_TRUE(onDatabaseQueue(
      [&] { return engine()->database()->store()->executeSQL("DROP TABLE odm_values").ok(); }));
  logPublic("level_complete");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_complete"});
  for (int64_t code : {23287, 23288, 23291, 23302, 23327, 23325, 23326}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(countOf(code), 1);
  }
}

TEST_F(RoadTest, ABlocklistedEventIsCountedAndNotStored) {
  settings({{"measurement.upload.blacklist_public", Value("1")}});
  logPublic("level_complete");
  EXPECT_TRUE(rawEvents().empty());
  EXPECT_TRUE(logged().has(23052));
  EXPECT_EQ(diagnostics()["event_dropped_count/blocklisted"], 1);
}

TEST_F(RoadTest, ADisabledEngineStoresNothingAndADroppedEventDoesNotInflateTheCounts) {
  settings({{"measurement.upload.max_public_events_per_day", Value("1")}});
  logPublic("level_complete");
  logPublic("level_complete");
  // The second is dropped and reported as an "_err" event of code 16.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"level_complete", "_err"}));
  auto counts = onDatabaseQueue([&] { return engine()->database()->dailyCounts(); });
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->allEventsCount(), 2);
  // The public count keeps the overshoot its every-thousandth log measures.
  EXPECT_EQ(counts->publicEventsCount(), 2);
  EXPECT_EQ(diagnostics()["event_dropped_count/quota_exceeded"], 1);

  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  logPublic("checkout_step");
  EXPECT_TRUE(logged().has(23049));
  EXPECT_EQ(rawEvents().size(), 2u);
}

TEST_F(RoadTest, ExcessEventsLogTheFirstAndEveryThousandthAndANewDayStartsAfresh) {
  settings({{"measurement.upload.max_events_per_day", Value("1")}});
  logInternal("_e");
  logged().clear();
  for (int i = 0; i < 1001; ++i)
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", Value::map());
  env().drain();
  EXPECT_EQ(countOf(23055), 2);  // the 1st and the 1001st excess event
  EXPECT_EQ(rawEvents().size(), 1u);

  env().clock().advance(86400);
  logInternal("_e");
  EXPECT_EQ(rawEvents().size(), 2u);
}

TEST_F(RoadTest, TheSafelistKeepsOnlyItsNamesAndMarksThem) {
  APMMeasurement::resetForTesting();
  APMAnalytics::resetForTesting();
  start("1:1234567890:macos:feedc0de",
        Value{{Value("safelisted_events"), Value::list({Value("level_complete")})}});
  logPublic("checkout_step");
  logPublic("level_complete");
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "level_complete");
  EXPECT_EQ(rows[0].rawEvent().parameters().at("ga_safelisted").int64Value(), 1);
  EXPECT_TRUE(logged().has(23174));
}

TEST_F(RoadTest, ASubscriptionWithAKnownIdentifierIsDroppedAsADuplicate) {
  Value purchase{{Value("subscription"), Value(int64_t{1})},
                 {Value("_did"), Value(int64_t{90210})},
                 {Value("product_id"), Value("season_pass")}};
  logInternal("_iap", purchase);
  logInternal("_iap", purchase);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"_iap"});
  EXPECT_TRUE(logged().has(23182));
}

TEST_F(RoadTest, TheTwentySixthPropertyOfAnOriginIsRefused) {
  for (int i = 0; i < 26; ++i)
    APMAnalytics::setInternalUserProperty(Value("v"), "_tp" + std::to_string(i), "plugin");
  env().drain();
  EXPECT_TRUE(property("_tp24"));
  EXPECT_FALSE(property("_tp25"));
  EXPECT_TRUE(logged().has(23084));
  // Replacing a stored one is always allowed.
  APMAnalytics::setInternalUserProperty(Value("w"), "_tp3", "plugin");
  env().drain();
  EXPECT_EQ(*property("_tp3")->value().stringValue(), "w");
}

TEST_F(RoadTest, ANewUserIDDropsTheLastResetPropertyAndTheSameOneKeepsIt) {
  APMAnalytics::setUserID(Value("player-1"));
  APMAnalytics::setInternalUserProperty(Value(int64_t{1}), "_lair", "auto");
  env().drain();
  APMAnalytics::setUserID(Value("player-1"));
  env().drain();
  EXPECT_TRUE(property("_lair"));
  const int resets = identity_->resets;
  APMAnalytics::setUserID(Value("player-2"));
  env().drain();
  EXPECT_FALSE(property("_lair"));
  EXPECT_EQ(*property("_id")->value().stringValue(), "player-2");
  EXPECT_EQ(identity_->resets, resets + 1);
}

TEST_F(RoadTest, LifetimeValueAddsPurchasesSubtractsRefundsAndKeepsFourCurrencies) {
  struct Step {
    const char* name;
    const char* currency;
    double value;
    const char* property;
    int64_t expected;
  };
  const std::vector<Step> steps = {
      {"purchase", "usd", 9.99, "_ltv_USD", 9990000},
      {"refund", "USD", 9.99, "_ltv_USD", 0},
      {"purchase", "EUR", 1.5, "_ltv_EUR", 1500000},
      {"purchase", "JPY", 100, "_ltv_JPY", 100000000},
      {"purchase", "GBP", 0.0000025, "_ltv_GBP", 3},
      {"ecommerce_purchase", "GBP", -0.0000025, "_ltv_GBP", 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name + std::string(" ") + s.currency);
    env().clock().advance(1);
    logPublic(s.name,
              Value{{Value("currency"), Value(s.currency)}, {Value("value"), Value(s.value)}});
    auto stored = property(s.property);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value().int64Value(), s.expected);
  }
  // A fifth currency evicts the one set longest ago (USD).
  env().clock().advance(1);
  logPublic("purchase", Value{{Value("currency"), Value("CHF")}, {Value("value"), Value(2.0)}});
  EXPECT_FALSE(property("_ltv_USD"));
  EXPECT_TRUE(property("_ltv_CHF"));
  EXPECT_TRUE(property("_ltv_EUR"));
}

TEST_F(RoadTest, ALifetimeValueCurrencyIsThreeCharactersUpperCasedAsText) {
  struct Case {
    const char* currency;
    const char* property;  // nullptr: refused with 22000
  };
  const Case cases[] = {
      {"ééé", "_ltv_ÉÉÉ"},  // three characters in six bytes
      {"€", nullptr},       // one character in three bytes
      {"usd", "_ltv_USD"},
      {"ab", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency);
    logged().clear();
    logInternal("_iap",
                Value{{Value("currency"), Value(c.currency)}, {Value("value"), Value(990000.0)}});
    if (c.property) {
      auto stored = property(c.property);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->value().int64Value(), 990000);
      EXPECT_FALSE(logged().has(22000));
    } else {
      EXPECT_TRUE(logged().has(22000));
    }
  }
}

TEST_F(RoadTest, FivePurchaseEventsOfWhichThreeAreEcommerce) {
  struct Case {
    const char* name;
    bool purchase, ecommerce;
  };
  const Case cases[] = {
      {"_iap", true, false},
      {"in_app_purchase", true, false},
      {"ecommerce_purchase", true, true},
      {"purchase", true, true},
      {"refund", true, true},
      {"level_complete", false, false},
      {"Purchase", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = APMEvent::initWithOrigin("auto", false, c.name, 100, 0, Value::map());
    ASSERT_TRUE(event);
    EXPECT_EQ(APMLifetimeValueRecorder::isPurchaseEvent(*event), c.purchase);
    EXPECT_EQ(APMLifetimeValueRecorder::isEcommercePurchaseEvent(*event), c.ecommerce);
  }
}

// A purchase without a usable currency or value is stored unrecorded.
TEST_F(RoadTest, APurchaseWithoutACurrencyOrValueIsStoredUnrecorded) {
  struct Case {
    const char* label;
    Value parameters;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"two-letter currency",
       Value{{Value("currency"), Value("US")}, {Value("value"), Value(9.99)}}, 22000},
      {"numeric currency",
       Value{{Value("currency"), Value(int64_t{840})}, {Value("value"), Value(9.99)}}, 22000},
      {"no currency", Value{{Value("value"), Value(9.99)}}, 22000},
      {"text value", Value{{Value("currency"), Value("USD")}, {Value("value"), Value("9.99")}},
       22001},
      {"no value", Value{{Value("currency"), Value("USD")}}, 22001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = storedNames().size();
    logged().clear();
    logPublic("purchase", c.parameters);
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_FALSE(logged().has(23053));
    EXPECT_EQ(storedNames().size(), before + 1);
    EXPECT_FALSE(property("_ltv_USD"));
    EXPECT_FALSE(property("_ltv_US"));
  }
}

TEST_F(RoadTest, ALifetimeTotalSaturatesInsteadOfWrapping) {
  const Value half(int64_t{1} << 62);
  logInternal("_iap", Value{{Value("currency"), Value("USD")}, {Value("value"), half}});
  logInternal("_iap", Value{{Value("currency"), Value("USD")}, {Value("value"), half}});
  auto stored = property("_ltv_USD");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value().int64Value(), INT64_MAX);
  EXPECT_EQ(rawEvents().size(), 2u);
}

// A public purchase's micros must fit 64 bits after a refund's negation too; one that does not
// is refused (22002, 23053) and not stored.
TEST_F(RoadTest, APurchaseWhoseMicrosLeaveTheRangeIsRefusedAndNotStored) {
  struct Case {
    const char* name;
    double value;
    std::optional<int64_t> expected;  // nullopt: refused
  };
  // -2^63 / 10^6: its micros are exactly the smallest 64-bit integer.
  const double lowest = -9223372036854.775808;
  const std::vector<Case> cases = {
      {"purchase", 1e13, std::nullopt},
      {"purchase", -1e13, std::nullopt},
      {"purchase", lowest, INT64_MIN},
      {"refund", lowest, std::nullopt},
      {"refund", std::nextafter(lowest, 0.0), 9223372036854773760},
      {"refund", 9.99, -9990000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.value));
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    const size_t before = storedNames().size();
    logged().clear();
    logPublic(c.name, Value{{Value("currency"), Value("USD")}, {Value("value"), Value(c.value)}});
    auto stored = property("_ltv_USD");
    if (c.expected) {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->value().int64Value(), *c.expected);
      EXPECT_EQ(storedNames().size(), before + 1);
      EXPECT_FALSE(logged().has(22002));
    } else {
      EXPECT_FALSE(stored);
      EXPECT_EQ(storedNames().size(), before);
      EXPECT_TRUE(logged().has(22002));
      EXPECT_TRUE(logged().has(23053));
    }
  }
}

// An "_iap" value is already in micros: it goes through a double and is truncated, holding at
// the ends of the 64-bit range; the purchase is stored either way.
TEST_F(RoadTest, AnInAppPurchaseValueGoesThroughADoubleAndHoldsAtTheEndsOfTheRange) {
  struct Case {
    const char* label;
    Value value;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"integer micros", Value(int64_t{990000}), 990000},
      {"integer past a double's precision", Value(int64_t{9007199254740993}), 9007199254740992},
      {"largest integer", Value(INT64_MAX), INT64_MAX},
      {"smallest integer", Value(INT64_MIN), INT64_MIN},
      {"double past the range", Value(1e19), INT64_MAX},
      {"double below the range", Value(-1e19), INT64_MIN},
      {"double with a fraction", Value(1990000.9), 1990000},
      {"negative double with a fraction", Value(-1990000.9), -1990000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    const size_t before = storedNames().size();
    logged().clear();
    logInternal("_iap", Value{{Value("currency"), Value("USD")}, {Value("value"), c.value}});
    auto stored = property("_ltv_USD");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value().int64Value(), c.expected);
    EXPECT_EQ(storedNames().size(), before + 1);
    EXPECT_FALSE(logged().has(23053));
  }
}

TEST_F(RoadTest, DefaultParametersJoinLaterEventsAndNullRemovesOne) {
  APMAnalytics::setDefaultEventParameters(
      Value{{Value("a"), Value(int64_t{1})}, {Value("b"), Value("x")}});
  env().drain();
  APMAnalytics::setDefaultEventParameters(Value{{Value("b"), Value()}});
  env().drain();
  logPublic("level_complete");
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  const auto& p = rows[0].rawEvent().parameters();
  EXPECT_EQ(p.at("a").int64Value(), 1);
  EXPECT_EQ(p.count("b"), 0u);
}

}  // namespace
