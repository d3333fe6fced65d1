// The event road on a real database under the ManualScheduler: what is stored, what is
// counted, and what the caps, user-property limits and lifetime value do.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/lifetime_value.h"
#include "measurement/storage/persisted_config.h"

namespace {

using platform::Value;

// Tests built on this fixture start with an engine already running. The two logging helpers drain
// the scheduler before they return, so a test can read the stored rows, counters and log on its
// next line without waiting.
class RoadTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // engine whose components did not come up.
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  // Setting values are given as text even when they stand for numbers or switches, such as "1" or
  // "25". Call this before logging the events the settings should govern.
  void settings(std::map<std::string, Value> values) {
    engine()->remoteConfigInstance()->setCachedValues(values);
  }
  // Takes the internal entry with the origin "auto", which accepts underscore names such as "_e"
  // and "_iap". Without the drain the event could still be queued when the test reads the
  // database.
  void logInternal(const std::string& name, Value parameters = Value::map()) {
    APMAnalytics::logInternalEventWithOrigin("auto", name, parameters);
    env().drain();
  }
  // Takes the application's entry, where names and parameters are checked first. A refused name
  // therefore shows up as an "_err" event instead of under its own name.
  void logPublic(const std::string& name, Value parameters = Value::map()) {
    APMAnalytics::logEventWithName(name, parameters);
    env().drain();
  }
  // Keeps the order in which rawEvents() returns the rows. Tests compare whole lists, so an
  // unexpected extra event fails them as surely as a missing one.
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  // Reads on the database queue, where the tests make their database calls. A failed read and an
  // absent row both come back as nullopt, so EXPECT_FALSE(property(...)) cannot tell the two
  // apart.
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() ? *found : std::nullopt;
  }
};

TEST_F(RoadTest, APublicEventIsStoredWithItsMetadataCountersAndAggregates) {
  logPublic("level_complete", Value{{Value("score"), Value(int64_t{12})}});
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  // The event row holds just a fingerprint of its metadata. Looking the metadata up by that
  // fingerprint shows that the two records were stored and still match.
  auto metadata = onDatabaseQueue([&] {
    return engine()->database()->queryRawEventsMetadataWithFingerprint(
        rows[0].metadataFingerprint());
  });
  // Two conditions are checked: the query succeeded, and it found something. The lines below
  // dereference the result and need both.
  ASSERT_TRUE(metadata.ok() && *metadata);
  EXPECT_EQ(NANOGetString(metadata->get(), apmslot::kBundlePlatform), "macos");
  EXPECT_EQ(NANOGetString(metadata->get(), apmslot::kBundleAppVersion), "2.4.1");
  auto counts = onDatabaseQueue([&] { return engine()->database()->dailyCounts(); });
  ASSERT_TRUE(counts.ok());
  // One public event raises both counters, the total and the public one.
  EXPECT_EQ(counts->allEventsCount(), 1);
  EXPECT_EQ(counts->publicEventsCount(), 1);
  auto aggregates = onDatabaseQueue(
      [&] { return engine()->database()->eventAggregatesWithName("level_complete"); });
  ASSERT_TRUE(aggregates.ok() && *aggregates);
}

TEST_F(RoadTest, UnreadableOnDeviceValuesAreReportedSlotBySlotAndTheEventIsStored) {
  // The table is dropped after the engine has started, so start-up is unaffected and just the
  // later reads of these values fail.
  ASSERT_TRUE(onDatabaseQueue(
      [&] { return engine()->database()->store()->executeSQL("DROP TABLE odm_values").ok(); }));
  logPublic("level_complete");
  EXPECT_EQ(storedNames(), std::vector<std::string>{"level_complete"});
  // Each code must appear exactly once for the single event: a missing one means a slot's failure
  // went unreported, and a second one means it was reported twice.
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
  // An absent counter reads as 0 through operator[], so a drop that was never counted fails this
  // line too.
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
  // The total matches the two stored rows, "level_complete" and "_err". Counting the dropped event
  // as well would have given 3.
  EXPECT_EQ(counts->allEventsCount(), 2);
  // The public count keeps the overshoot its every-thousandth log measures.
  EXPECT_EQ(counts->publicEventsCount(), 2);
  EXPECT_EQ(diagnostics()["event_dropped_count/quota_exceeded"], 1);

  // Collection is switched off after two rows exist, so the last check covers both sides: the new
  // event adds neither itself nor an error event, and the earlier rows stay.
  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  logPublic("checkout_step");
  EXPECT_TRUE(logged().has(23049));
  EXPECT_EQ(rawEvents().size(), 2u);
}

TEST_F(RoadTest, ExcessEventsLogTheFirstAndEveryThousandthAndANewDayStartsAfresh) {
  // This limit applies to internal events too, so the single "_e" below uses up the whole day.
  settings({{"measurement.upload.max_events_per_day", Value("1")}});
  logInternal("_e");
  // Clearing the log after the one allowed event makes the count of 23055 below cover the excess
  // events alone.
  logged().clear();
  for (int i = 0; i < 1001; ++i)
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", Value::map());
  env().drain();
  EXPECT_EQ(countOf(23055), 2);  // the 1st and the 1001st excess event
  // The 1001 excess events leave no rows at all, not even an "_err" event like the one the public
  // limit stores.
  EXPECT_EQ(rawEvents().size(), 1u);

  // A full 86400 seconds lands on the next day whatever time the clock showed, so the limit of one
  // is free again.
  env().clock().advance(86400);
  logInternal("_e");
  EXPECT_EQ(rawEvents().size(), 2u);
}

TEST_F(RoadTest, TheSafelistKeepsOnlyItsNamesAndMarksThem) {
  // SetUp has already started an engine without a safelist. The shared instances must be reset
  // before start() can be called again with other options.
  APMMeasurement::resetForTesting();
  APMAnalytics::resetForTesting();
  start("1:1234567890:macos:feedc0de",
        Value{{Value("safelisted_events"), Value::list({Value("level_complete")})}});
  logPublic("checkout_step");
  logPublic("level_complete");
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "level_complete");
  // The kept event carries an added "ga_safelisted" parameter with the value 1, although the
  // caller passed no parameters.
  EXPECT_EQ(rows[0].rawEvent().parameters().at("ga_safelisted").int64Value(), 1);
  EXPECT_TRUE(logged().has(23174));
}

TEST_F(RoadTest, ASubscriptionWithAKnownIdentifierIsDroppedAsADuplicate) {
  // The same parameters are logged twice, so the second event repeats the "_did" of the first.
  // That repetition is what makes it a duplicate.
  Value purchase{{Value("subscription"), Value(int64_t{1})},
                 {Value("_did"), Value(int64_t{90210})},
                 {Value("product_id"), Value("season_pass")}};
  logInternal("_iap", purchase);
  logInternal("_iap", purchase);
  EXPECT_EQ(storedNames(), std::vector<std::string>{"_iap"});
  EXPECT_TRUE(logged().has(23182));
}

TEST_F(RoadTest, TheTwentySixthPropertyOfAnOriginIsRefused) {
  // The names run from "_tp0" to "_tp25", all of one origin. "_tp24" is thus the 25th property and
  // the last to fit, and "_tp25" is the 26th.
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
  // Setting the identical ID again must leave "_lair" in place, because the user has not changed.
  APMAnalytics::setUserID(Value("player-1"));
  env().drain();
  EXPECT_TRUE(property("_lair"));
  // The number of resets is read after the repeated ID and before the new one, so the final check
  // measures the change of user alone.
  const int resets = identity_->resets;
  APMAnalytics::setUserID(Value("player-2"));
  env().drain();
  EXPECT_FALSE(property("_lair"));
  // The user ID is itself stored as the user property "_id", which is why it can be read like any
  // other.
  EXPECT_EQ(*property("_id")->value().stringValue(), "player-2");
  EXPECT_EQ(identity_->resets, resets + 1);
}

// After a new advertising identifier the next event marks the reset with "_lair" = 1, only for
// a user with a user ID and only once: a stored mark keeps the time it was set.
TEST_F(RoadTest, TheNextEventMarksAnAdvertisingResetForAUserWithAUserIDOnce) {
  // markStored is the state before the event, while marked and stillWanted are expected after it:
  // whether "_lair" exists, and whether the request for a mark is still pending.
  struct Case {
    const char* name;
    bool userID;
    bool markStored;
    bool marked;
    bool stillWanted;
  };
  const Case cases[] = {
      {"user ID, no mark yet", true, false, true, false},
      {"no user ID", false, false, false, true},
      {"mark already stored", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the user ID also removes the "_lair" left by the previous case, so each case starts
    // without a mark unless markStored adds one.
    APMAnalytics::setUserID(Value());
    if (c.userID) APMAnalytics::setUserID(Value("player-3"));
    if (c.markStored) APMAnalytics::setInternalUserProperty(Value(int64_t{1}), "_lair", "auto");
    env().drain();
    const double before = env().clock().now();
    // The minute's gap lets the timestamp tell the marks apart: one that was already stored keeps
    // the time in before, while a new one is stamped 60 seconds later.
    env().clock().advance(60);
    // The request is raised after the drain above, so the event logged next is the one that meets
    // it.
    identity_->lastAdvertisingIDResetWanted = true;
    logPublic("level_start");
    auto mark = property("_lair");
    ASSERT_EQ(mark.has_value(), c.marked);
    if (mark) {
      EXPECT_EQ(mark->value().int64Value(), 1);
      EXPECT_EQ(mark->origin(), "auto");
      EXPECT_DOUBLE_EQ(mark->lastSetTimestamp(), c.markStored ? before : env().clock().now());
    }
    // The request is cleared just in the case that writes a new mark. With no user ID, or with a
    // mark already stored, it stays pending.
    EXPECT_EQ(identity_->lastAdvertisingIDResetWanted, c.stillWanted);
  }
}

TEST_F(RoadTest, LifetimeValueAddsPurchasesSubtractsRefundsAndKeepsFourCurrencies) {
  // The steps share one database and build on each other, so expected is the running total for
  // that currency after the step, in millionths of a unit. Reordering the steps changes the
  // totals.
  struct Step {
    const char* name;
    const char* currency;
    double value;
    const char* property;
    int64_t expected;
  };
  // "usd" and "USD" feed one total: 9.99 becomes 9990000, and the refund takes it back to 0. For
  // GBP, 0.0000025 is 2.5 micros and rounds to 3; its negative rounds to -3, so the total returns
  // to 0.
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
    // Every step gets its own second, so the totals have distinct set times and there is a
    // definite oldest one for the eviction below.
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
  // USD was last set by the refund in the second step, before EUR, JPY and GBP. Its total is 0 by
  // then, but the row still takes one of the four places.
  EXPECT_FALSE(property("_ltv_USD"));
  EXPECT_TRUE(property("_ltv_CHF"));
  EXPECT_TRUE(property("_ltv_EUR"));
}

TEST_F(RoadTest, ALifetimeValueCurrencyIsThreeCharactersUpperCasedAsText) {
  struct Case {
    const char* currency;
    const char* property;  // nullptr: refused with 22000
  };
  // The length is counted in characters after decoding, not in bytes. A byte count would refuse
  // the first entry at six and accept the euro sign at three.
  const Case cases[] = {
      {"ééé", "_ltv_ÉÉÉ"},  // three characters in six bytes
      {"€", nullptr},       // one character in three bytes
      {"usd", "_ltv_USD"}, {"ab", nullptr}, {"usdt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency);
    logged().clear();
    // An "_iap" value is taken as micros already, so 990000.0 is stored as 990000 and not
    // multiplied by a million as a "purchase" value is.
    logInternal("_iap",
                Value{{Value("currency"), Value(c.currency)}, {Value("value"), Value(990000.0)}});
    // Each accepted currency occurs once in the list, so the stored total is that single purchase
    // and nothing has accumulated.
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
  // The ecommerce names are a subset of the purchase names. The match is exact and case-sensitive,
  // so "Purchase" belongs to neither group.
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
    // The event is built directly and never logged, because the two predicates need nothing but
    // the event itself.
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
  // Each case spoils one parameter and leaves the other usable, so the code shows which check
  // spoke: 22000 for the currency, 22001 for the value. Text such as "9.99" is not converted, and
  // NaN is refused although its type is a number.
  const std::vector<Case> cases = {
      {"two-letter currency",
       Value{{Value("currency"), Value("US")}, {Value("value"), Value(9.99)}}, 22000},
      {"numeric currency",
       Value{{Value("currency"), Value(int64_t{840})}, {Value("value"), Value(9.99)}}, 22000},
      {"no currency", Value{{Value("value"), Value(9.99)}}, 22000},
      {"text value", Value{{Value("currency"), Value("USD")}, {Value("value"), Value("9.99")}},
       22001},
      {"no value", Value{{Value("currency"), Value("USD")}}, 22001},
      {"a value that is no number",
       Value{{Value("currency"), Value("USD")}, {Value("value"), Value(std::nan(""))}}, 22001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = storedNames().size();
    // The cases share their codes, so without clearing the log a later case could pass on a line
    // written by an earlier one.
    logged().clear();
    logPublic("purchase", c.parameters);
    EXPECT_TRUE(logged().has(c.code));
    // 23053 accompanies a purchase that is refused outright. Its absence, with one more row
    // stored, shows that just the lifetime value was skipped.
    EXPECT_FALSE(logged().has(23053));
    EXPECT_EQ(storedNames().size(), before + 1);
    // Neither the valid code nor the two-letter one may have gained a total, not even one of zero.
    EXPECT_FALSE(property("_ltv_USD"));
    EXPECT_FALSE(property("_ltv_US"));
  }
}

// A total that would leave the 64-bit range holds at its end, either way, instead of wrapping
// and flipping its sign; the purchases are stored.
TEST_F(RoadTest, ALifetimeTotalSaturatesInsteadOfWrapping) {
  struct Case {
    const char* label;
    int64_t value;
    int purchases;
    int64_t expected;
  };
  // Two purchases of 2^62 add up to 2^63, one past the largest value. Downward, two reach exactly
  // -2^63, which still fits, so a third is needed to go past the end. Powers of two also pass
  // through a double unchanged.
  const int64_t half = int64_t{1} << 62;
  const Case cases[] = {{"upward", half, 2, INT64_MAX}, {"downward", -half, 3, INT64_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The USD total is deleted first so that each case adds up from nothing and not from the end
    // value the previous case left.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    const size_t before = rawEvents().size();
    logged().clear();
    for (int i = 0; i < c.purchases; ++i)
      logInternal("_iap",
                  Value{{Value("currency"), Value("USD")}, {Value("value"), Value(c.value)}});
    auto stored = property("_ltv_USD");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value().int64Value(), c.expected);
    EXPECT_TRUE(logged().has(22002));
    // Saturation affects the total alone: the purchase that hit the limit is stored like the
    // others.
    EXPECT_EQ(rawEvents().size(), before + c.purchases);
  }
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
  // 1e13 is 10^19 micros, beyond the limit of about 9.22 * 10^18. A refund of lowest would need
  // +2^63, one too many. The next double towards zero is about 0.002 smaller in size, and its
  // micros round to 2^63 - 2048 = 9223372036854773760, which fits.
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
    // With no earlier total, the stored value is exactly the micros of this one event. That is why
    // a plain refund of 9.99 leaves a negative total.
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->deleteUserAttributeWithName("_ltv_USD");
                }).ok());
    const size_t before = storedNames().size();
    logged().clear();
    logPublic(c.name, Value{{Value("currency"), Value("USD")}, {Value("value"), Value(c.value)}});
    auto stored = property("_ltv_USD");
    // An accepted purchase leaves both a total and a row, a refused one neither. The two must go
    // together, or totals and stored events would disagree.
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
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it becomes 2^53. INT64_MAX turns
  // into 2^63 as a double and must be held back to INT64_MAX. Fractions are cut towards zero, so
  // -1990000.9 gives -1990000, unlike the rounding of a "purchase" value.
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
    // Even a value far outside the range does not refuse an "_iap" event, whereas a "purchase" out
    // of range is refused with this code.
    EXPECT_FALSE(logged().has(23053));
  }
}

// A database step of the lifetime value that fails refuses the purchase (23053): the event is
// not stored and no total changes. Each failure is made inside the real database.
TEST_F(RoadTest, ALifetimeValueTheDatabaseCannotRecordRefusesThePurchase) {
  // arrange holds the SQL that sets up the failure, run in order just before the purchase under
  // test. code names the step expected to fail, and 23053 must follow it in every case.
  struct Case {
    const char* label;
    std::vector<const char*> arrange;
    int64_t code;
  };
  const std::vector<Case> cases = {
      // A total whose value cannot be read makes the whole list unusable.
      {"totals unreadable",
       {"INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_ltv_GBP', 1, "
        "x'00', 'auto')"},
       22003},
      // With one currency tracked, the stored one must give way first.
      {"the oldest total cannot be deleted",
       {"CREATE TRIGGER keep BEFORE DELETE ON user_attributes WHEN old.name = '_ltv_EUR' "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END"},
       22004},
      {"the new total cannot be written",
       {"CREATE TRIGGER refuse BEFORE INSERT ON user_attributes WHEN new.name = '_ltv_USD' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
       22005},
      {"an existing total cannot be rewritten",
       {"INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_ltv_USD', 1, "
        "5, 'auto')",
        "CREATE TRIGGER refuse BEFORE INSERT ON user_attributes WHEN new.name = '_ltv_USD' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuseUpdate BEFORE UPDATE ON user_attributes WHEN new.name = '_ltv_USD' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"},
       22005},
  };
  // With a single currency allowed, recording USD while EUR is stored forces an eviction, which
  // brings the delete step into play.
  settings({{"measurement.lifetimevalue.max_currency_tracked", Value("1")}});
  // A failed ASSERT inside the lambda returns from the lambda alone, so the test carries on. The
  // statement is printed to show which one failed.
  auto sql = [&](const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The triggers must go before the rows: while "keep" exists, deleting "_ltv_EUR" would abort.
    // The underscores are escaped because a bare one in LIKE matches any character.
    for (const char* undo : {"DROP TRIGGER IF EXISTS keep", "DROP TRIGGER IF EXISTS refuse",
                             "DROP TRIGGER IF EXISTS refuseUpdate",
                             "DELETE FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!'"})
      sql(undo);
    // The EUR total is recorded while no trigger is active, so each case begins with exactly one
    // healthy total to evict or keep.
    logPublic("purchase", Value{{Value("currency"), Value("EUR")}, {Value("value"), Value(1.0)}});
    ASSERT_TRUE(property("_ltv_EUR"));
    for (const char* statement : c.arrange) sql(statement);
    // The USD total is absent in the first three cases and 5 in the last. Taking it after the
    // arrangement lets one comparison cover both "still absent" and "still unchanged".
    const auto usdBefore = property("_ltv_USD");
    const size_t before = storedNames().size();
    logged().clear();
    logPublic("purchase", Value{{Value("currency"), Value("USD")}, {Value("value"), Value(9.99)}});
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_TRUE(logged().has(23053));
    EXPECT_FALSE(logged().has(22006));
    EXPECT_EQ(storedNames().size(), before);
    const auto usd = property("_ltv_USD");
    ASSERT_EQ(usd.has_value(), usdBefore.has_value());
    if (usd) {
      EXPECT_EQ(usd->value().int64Value(), usdBefore->value().int64Value());
    }
    // This matters most when the new total cannot be written: EUR has to make way before USD is
    // inserted, so finding EUR afterwards shows that the eviction was undone with the failed
    // write.
    EXPECT_TRUE(property("_ltv_EUR"));
  }
}

TEST_F(RoadTest, DefaultParametersJoinLaterEventsAndNullRemovesOne) {
  APMAnalytics::setDefaultEventParameters(
      Value{{Value("a"), Value(int64_t{1})}, {Value("b"), Value("x")}});
  env().drain();
  // The second call names just "b", and "a" survives it: a call merges into the stored defaults
  // instead of replacing them.
  APMAnalytics::setDefaultEventParameters(Value{{Value("b"), Value()}});
  env().drain();
  logPublic("level_complete");
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  const auto& p = rows[0].rawEvent().parameters();
  EXPECT_EQ(p.at("a").int64Value(), 1);
  EXPECT_EQ(p.count("b"), 0u);
}

// A session's rollouts event is sent only when the rollouts changed; the last value sent is
// kept, and an app exception carries it.
TEST_F(RoadTest, ARolloutsEventRepeatingTheLastValueIsDroppedAndAnExceptionCarriesTheValue) {
  // before and after are the kept value around the event, and stored says whether the "_ssr" event
  // reaches the database. notText is the expected number of 23190 lines.
  struct Case {
    const char* label;
    std::optional<std::string> before;
    std::optional<Value> ffr;  // nothing: no "_ffr" parameter
    bool stored;
    std::optional<std::string> after;
    int64_t notText;  // 23190
  };
  // An empty text counts as no rollouts: it is dropped when nothing is kept, but is a change when
  // something is, so it is stored and clears the kept value. A number also counts as a change, yet
  // it cannot be kept as text, so nothing remains afterwards.
  const std::vector<Case> cases = {
      {"nothing kept, none given", std::nullopt, std::nullopt, false, std::nullopt, 0},
      {"nothing kept, empty given", std::nullopt, Value(""), false, std::nullopt, 0},
      {"nothing kept, one given", std::nullopt, Value("rollout_a"), true, "rollout_a", 0},
      {"nothing kept, a number given", std::nullopt, Value(int64_t{5}), true, std::nullopt, 1},
      {"the kept one given again", "rollout_a", Value("rollout_a"), false, "rollout_a", 0},
      {"another one given", "rollout_a", Value("rollout_b"), true, "rollout_b", 0},
      {"one kept, none given", "rollout_a", std::nullopt, true, std::nullopt, 0},
      {"one kept, empty given", "rollout_a", Value(""), true, std::nullopt, 0},
      {"one kept, a number given", "rollout_a", Value(int64_t{5}), true, std::nullopt, 1},
  };
  auto persisted = engine()->persistedConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted->setRozororuFeatureRollouts(c.before);
    Value parameters = Value::map();
    if (c.ffr) parameters.set(Value("_ffr"), *c.ffr);
    // Rows from earlier cases stay in the database, so the test compares the number of "_ssr" rows
    // before and after instead of expecting a fixed number.
    auto rollouts = [&] {
      const auto names = storedNames();
      return std::count(names.begin(), names.end(), "_ssr");
    };
    const auto before = rollouts();
    logged().clear();
    logInternal("_ssr", parameters);
    EXPECT_EQ(rollouts() - before, c.stored ? 1 : 0);
    // A dropped event leaves 23191 exactly once, and a stored one must not log it at all.
    EXPECT_EQ(countOf(23191), c.stored ? 0 : 1);
    EXPECT_EQ(countOf(23190), c.notText);
    EXPECT_EQ(persisted->rozororuFeatureRollouts(), c.after);
  }

  // The exception always arrives with its own "_ffr". A kept value replaces it, and with nothing
  // kept the caller's "given" stays.
  for (const std::optional<std::string>& kept :
       {std::optional<std::string>("rollout_c"), std::optional<std::string>()}) {
    SCOPED_TRACE(kept.value_or("nothing kept"));
    persisted->setRozororuFeatureRollouts(kept);
    logInternal("_ae", Value{{Value("_ffr"), Value("given")}});
    const auto rows = rawEvents();
    ASSERT_FALSE(rows.empty());
    const auto& exception = rows.back().rawEvent();
    ASSERT_EQ(exception.name(), "_ae");
    auto ffr = exception.parameters().find("_ffr");
    ASSERT_NE(ffr, exception.parameters().end());
    EXPECT_EQ(*ffr->second.stringValue(), kept.value_or("given"));
  }
}

// The identifiers of subscriptions are kept to the newest thousand; failing to record or trim
// them never costs the purchase itself.
TEST_F(RoadTest, ASubscriptionIsStoredWhenItsIdentifierCannotBeRecordedOrTrimmed) {
  struct Case {
    const char* label;
    int64_t kept;  // identifiers on record before
    bool insertRefused;
    bool deleteRefused;
    int64_t notSaved;    // 23181
    int64_t notTrimmed;  // 23183
    int64_t trimmed;     // 23184
    int64_t after;       // identifiers on record after
  };
  // With 1000 on record, the new identifier makes 1001 and trimming removes one. If the delete is
  // refused, 1001 remain. The last case starts at 1001 because its insert adds nothing, and the
  // table must already be over the limit for trimming to be attempted.
  const std::vector<Case> cases = {
      {"under the limit", 10, false, false, 0, 0, 0, 11},
      {"one over the limit", 1000, false, false, 0, 0, 1, 1000},
      {"recording refused", 10, true, false, 1, 0, 0, 10},
      {"trimming refused", 1000, false, true, 0, 1, 0, 1001},
      {"both refused", 1001, true, true, 1, 1, 0, 1001},
  };
  auto sql = [&](const std::string& statement) {
    EXPECT_TRUE(
        onDatabaseQueue([&] { return engine()->database()->store()->executeSQL(statement); }).ok())
        << statement;
  };
  // Each case logs a new identifier, as a repeated one would be dropped as a duplicate and never
  // reach the recording step.
  int64_t did = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both triggers are removed before the table is emptied, since "refuse_delete" left over from
    // an earlier case would block that very DELETE.
    sql("DROP TRIGGER IF EXISTS refuse_insert");
    sql("DROP TRIGGER IF EXISTS refuse_delete");
    sql("DELETE FROM subscriptions");
    // The recursive query counts from 1 to kept and inserts "old-1", "old-2" and so on. These
    // texts cannot collide with the numeric identifiers the test logs.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(c.kept) + ") INSERT INTO subscriptions SELECT 'old-' || i FROM n");
    // The refusing triggers come after the table has been filled, otherwise they would stop the
    // preparation instead of the engine's own statements.
    if (c.insertRefused)
      sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON subscriptions BEGIN SELECT "
          "RAISE(FAIL, 'refused'); END");
    if (c.deleteRefused)
      sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON subscriptions BEGIN SELECT "
          "RAISE(FAIL, 'refused'); END");
    const auto before = rawEvents().size();
    logged().clear();
    logInternal("_iap", Value{{Value("subscription"), Value(int64_t{1})},
                              {Value("_did"), Value(++did)},
                              {Value("product_id"), Value("season_pass")}});
    EXPECT_EQ(rawEvents().size(), before + 1);
    EXPECT_EQ(countOf(23181), c.notSaved);
    EXPECT_EQ(countOf(23183), c.notTrimmed);
    EXPECT_EQ(countOf(23184), c.trimmed);
    // The table is counted directly, so the result does not depend on what the log claims was
    // trimmed.
    auto count = onDatabaseQueue([&] {
      return engine()->database()->store()->numberForQuery("SELECT count(1) FROM subscriptions",
                                                           {});
    });
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(count->asInt(), c.after);
  }
}

// What the entry dropped of an event's parameters is counted by reason when the event is
// stored, and only while diagnostics are on.
TEST_F(RoadTest, ParametersDroppedAtEntryAreCountedByReasonWithTheStoredEvent) {
  struct Case {
    const char* label;
    const char* diagnosticsOn;
    std::map<std::string, int64_t> counted;
  };
  // Two of the three names below are not valid public ones: "1st_try" begins with a digit and
  // "_private" with an underscore. Both fall under the same reason, hence one counter at 2.
  const std::vector<Case> cases = {
      {"diagnostics on", "1", {{"param_dropped_count/invalid_param_name", 2}}},
      {"diagnostics off", "0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.diagnostics.enabled", Value(c.diagnosticsOn)}});
    // Reading the counters also resets them, so this discarded call throws away what earlier work
    // counted.
    diagnostics();
    logPublic("level_complete", Value{{Value("1st_try"), Value(int64_t{1})},
                                      {Value("_private"), Value(int64_t{2})},
                                      {Value("score"), Value(int64_t{3})}});
    // The valid parameter survives in both cases: dropping is per parameter, and the diagnostics
    // switch affects the counting alone.
    EXPECT_EQ(rawEvents().back().rawEvent().parameters().count("score"), 1u);
    auto counted = diagnostics();
    std::map<std::string, int64_t> dropped;
    // Other counters may be present as well, so just those for dropped parameters are compared.
    for (const auto& [key, count] : counted)
      if (key.starts_with("param_dropped_count/")) dropped[key] = count;
    EXPECT_EQ(dropped, c.counted);
  }
}

// Every stored first open counts: the count goes on from what an earlier install left (a
// missing or negative one counts as none, the largest stays), and the time is the event's own
// first-open time when it carries one.
TEST_F(RoadTest, AStoredFirstOpenCountsOnFromTheKeptCountAndKeepsItsTime) {
  // count and millis are the expected values after the event, both as text because that is how
  // they are kept. elt, when set, is sent as "_elt" in milliseconds.
  struct Case {
    const char* label;
    Value before;
    std::optional<int64_t> elt;
    const char* count;
    std::string millis;
  };
  // The clock is not advanced in this test, so one reading, turned from seconds into milliseconds,
  // serves all the cases.
  const std::string now = std::to_string(static_cast<int64_t>(env().clock().now() * 1000));
  // "2" goes on to "3", "-3" is treated as none and gives "1", and the largest 64-bit number stays
  // as it is because adding one would overflow.
  const std::vector<Case> cases = {
      {"none kept", Value(), std::nullopt, "1", now},
      {"two kept", Value("2"), 1699990000000, "3", "1699990000000"},
      {"a negative one kept", Value("-3"), std::nullopt, "1", now},
      {"the largest kept", Value(std::to_string(INT64_MAX)), std::nullopt, "9223372036854775807",
       now},
  };
  auto persisted = engine()->persistedConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted->setPreviousFirstOpenCount(c.before);
    Value parameters = Value::map();
    if (c.elt) parameters.set(Value("_elt"), Value(*c.elt));
    logInternal("_f", parameters);
    EXPECT_EQ(persisted->previousFirstOpenCount(), Value(c.count));
    EXPECT_EQ(persisted->previousFirstOpenTimestamp(), Value(c.millis));
  }
}

}  // namespace

namespace {

// Runs on the same engine and helpers as RoadTest, and groups the tests of what the public entry
// accepts, refuses and answers before or beside the event road.
class EntryTest : public RoadTest {};

// A name the entry refuses never reaches the road: it is reported as an error event naming the
// kind of fault, and counted as dropped.
TEST_F(EntryTest, AnInvalidPublicNameBecomesAnErrorEventAndADroppedCount) {
  settings({{"measurement.diagnostics.enabled", Value("1")}});
  struct Case {
    const char* name;
    int64_t error;
  };
  // Code 2 stands for names that are not well formed, with a leading digit or a hyphen; code 13 is
  // for well-formed names that start with a reserved prefix.
  const Case cases[] = {
      {"1st_level", 2},
      {"level-complete", 2},
      {"ga_level_complete", 13},
      {"rozororu_purchase", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rawEvents().size();
    logPublic(c.name);
    auto rows = rawEvents();
    // Exactly one row is added, the error event, so the refused event itself was not stored beside
    // it.
    ASSERT_EQ(rows.size(), before + 1);
    const APMEvent& reported = rows.back().rawEvent();
    EXPECT_EQ(reported.name(), "_err");
    EXPECT_EQ(reported.parameters().at("_err").int64Value(), c.error);
    EXPECT_EQ(*reported.parameters().at("_ev").stringValue(), c.name);
    // The expected count is 1 in each pass, not a growing number, because reading the counters
    // resets them.
    EXPECT_EQ(diagnostics()["event_dropped_count/invalid_event_name"], 1);
  }
}

TEST_F(EntryTest, RemovingTheUserIDRemovesItsAdvertisingResetToo) {
  APMAnalytics::setUserID(Value("player-7"));
  APMAnalytics::setInternalUserProperty(Value(int64_t{1}), "_lair", "auto");
  env().drain();
  ASSERT_TRUE(property("_id"));
  ASSERT_TRUE(property("_lair"));
  const int resets = identity_->resets;
  // A null value removes the user ID. It counts as a change of user just as a different ID does,
  // so the mark and the session go as well.
  APMAnalytics::setUserID(Value());
  env().drain();
  EXPECT_FALSE(property("_id"));
  EXPECT_FALSE(property("_lair"));
  // The session stitched to that user ends with it.
  EXPECT_EQ(identity_->resets, resets + 1);
}

// What is stored is read back as the caller set it: texts and numbers, internal properties only
// when asked for.
TEST_F(EntryTest, StoredPropertiesAreReadBackAsTheyWereSet) {
  APMAnalytics::setUserPropertyString(Value("blue"), "favorite_color");
  APMAnalytics::setUserAttributeNumber(Value(int64_t{7}), "level");
  APMAnalytics::setUserAttributeNumber(Value(2.5), "score");
  APMAnalytics::setInternalUserProperty(Value("gold"), "_tier", "auto");
  env().drain();
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal);
    // The optional stays empty until the callback runs, which separates "never answered" from
    // "answered with an empty map".
    std::optional<Value> answered;
    APMAnalytics::userPropertiesIncludingInternal(internal, env().env().mainQueue(),
                                                  [&](Value properties) { answered = properties; });
    env().drain();
    ASSERT_TRUE(answered);
    const Value& properties = *answered;
    EXPECT_EQ(properties[Value("favorite_color")], Value("blue"));
    EXPECT_EQ(properties[Value("level")], Value(int64_t{7}));
    EXPECT_EQ(properties[Value("score")], Value(2.5));
    // Without internal properties "_tier" is missing from the map, and looking up a missing key
    // gives a null Value.
    EXPECT_EQ(properties[Value("_tier")], internal ? Value("gold") : Value());
  }
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // "shoe_size" was never set. The callback must still be called, with nothing, so that a caller
  // waiting for it is not left hanging.
  for (const Case& c : {Case{"favorite_color", "blue"}, Case{"shoe_size", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    bool called = false;
    std::optional<APMUserAttribute> found;
    engine()->userAttributeWithName(c.name, [&](std::optional<APMUserAttribute> attribute) {
      called = true;
      found = attribute;
    });
    env().drain();
    ASSERT_TRUE(called);
    ASSERT_EQ(found.has_value(), c.value.has_value());
    if (found) {
      EXPECT_EQ(*found->value().stringValue(), *c.value);
    }
  }
}

// A query that cannot be answered as asked still answers, with nothing: without a queue on the
// main queue, while collection is off on the given queue; without a callback it only logs.
TEST_F(EntryTest, AUserPropertiesQueryWithoutAQueueOrWhileDisabledAnswersEmpty) {
  APMAnalytics::setUserPropertyString(Value("blue"), "favorite_color");
  env().drain();
  // empty is the expected answer and is looked at just when there is a callback to receive one.
  struct Case {
    const char* label;
    bool withQueue;
    bool withCallback;
    bool enabled;
    int64_t logCode;  // 0: none
    bool empty;
  };
  const Case cases[] = {
      {"no callback", true, false, true, 25006, true},
      {"no queue", false, true, true, 25007, true},
      {"collection off", true, true, false, 25008, true},
      {"as asked", true, true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The setting is applied anew in each case, so the last one turns collection back on. Its
    // answer also shows that the stored property outlived the time it was off.
    APMAnalytics::setAnalyticsEnabled(c.enabled);
    env().drain();
    logged().clear();
    std::optional<Value> answered;
    std::function<void(Value)> callback;
    // Without withCallback the std::function stays empty, which is how the missing callback is
    // passed on.
    if (c.withCallback) callback = [&](Value properties) { answered = properties; };
    APMAnalytics::userPropertiesIncludingInternal(
        false, c.withQueue ? env().env().mainQueue() : nullptr, callback);
    env().drain();
    if (c.logCode) {
      EXPECT_TRUE(logged().has(c.logCode));
    }
    // Where a callback was given it must have been called, even in the cases that log a refusal.
    ASSERT_EQ(answered.has_value(), c.withCallback);
    if (!answered) continue;
    EXPECT_EQ(answered->empty(), c.empty);
    if (!c.empty) {
      EXPECT_EQ((*answered)[Value("favorite_color")], Value("blue"));
    }
  }
}

// Public properties are held to their own, larger limit, not to the 25 of an origin.
TEST_F(EntryTest, PublicPropertiesArePastTheLimitOfAnOrigin) {
  // Counting from 1 makes "trait_26" the 26th property, the first that the limit of 25 would have
  // turned away.
  for (int i = 1; i <= 26; ++i)
    APMAnalytics::setUserPropertyString(Value("v"), "trait_" + std::to_string(i));
  env().drain();
  EXPECT_TRUE(property("trait_26"));
  EXPECT_FALSE(logged().has(23084));
}

// Every origin may keep 25 properties; an origin must be named to ask.
TEST_F(EntryTest, EveryOriginMayKeep25Properties) {
  struct Case {
    std::string origin;
    std::optional<int64_t> answer;
  };
  for (const Case& c : {Case{"app", 25}, Case{"fa", 25}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.origin);
    logged().clear();
    std::optional<int64_t> answered;
    APMAnalytics::maxUserPropertiesForOrigin(c.origin, env().env().mainQueue(),
                                             [&](int64_t n) { answered = n; });
    env().drain();
    // For the empty origin the callback is not called at all, so answered stays empty; a reply of
    // 0 would fail this line.
    EXPECT_EQ(answered, c.answer);
    EXPECT_EQ(logged().has(25009), !c.answer);
  }
}

// An origin names who set a property, in one to 32 characters.
std::string repeated(const std::string& text, int times) {
  // The std::string fill constructor repeats a single byte, which cannot build a run of characters
  // that take several bytes in UTF-8.
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(EntryTest, AnInternalPropertysOriginHasOneTo32Characters) {
  struct Case {
    std::string origin;
    bool stored;
  };
  // The limit counts UTF-16 units, not bytes: 32 two-byte letters are accepted at 64 bytes.
  // Sixteen emoji of two units each reach 32 exactly, and one more letter makes 33.
  const Case cases[] = {
      {std::string(32, 'o'), true},
      {std::string(33, 'o'), false},
      {"", false},
      // Two bytes and one character each.
      {repeated("\u00e9", 32), true},
      {repeated("\u00e9", 33), false},
      // Four bytes and two characters each.
      {repeated("\U0001F331", 16), true},
      {repeated("\U0001F331", 16) + "o", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.size());
    logged().clear();
    // A fresh property name for each case means that a property found afterwards can only come
    // from this case's own call.
    const std::string name = "level_" + std::to_string(++n);
    APMAnalytics::setInternalUserProperty(Value("gold"), name, c.origin);
    env().drain();
    auto stored = property(name);
    ASSERT_EQ(stored.has_value(), c.stored);
    if (stored) {
      EXPECT_EQ(stored->origin(), c.origin);
    }
    EXPECT_EQ(logged().has(25005), !c.stored);
  }
}

}  // namespace

namespace {

class DefaultParametersOnTheRoadTest : public RoadTest {
 protected:
  // Collects the codes in the order rawEvents() returns the rows, so a test can cut off those it
  // has already seen and compare the rest.
  std::vector<int64_t> errorCodes() {
    std::vector<int64_t> codes;
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == "_err")
        codes.push_back(row.rawEvent().parameters().at("_err").int64Value());
    return codes;
  }
  // Reads the defaults from the persisted configuration, so a test sees what was really kept and
  // not what it passed in.
  Value defaults() { return APMPersistedConfig::sharedInstance()->defaultEventParameters(); }
};

// Only public parameters with a text or number value become defaults; each refusal says why.
TEST_F(DefaultParametersOnTheRoadTest, WhatIsNotAPublicParameterIsRefusedWithItsReason) {
  logPublic("level_start");  // the application has logged: nothing stored is backfilled
  struct Case {
    const char* label;
    Value key;
    Value value;
    int64_t code;
    std::vector<int64_t> errorEvents;
  };
  // Of the five refusals just the list value also produces an error event, with code 27; the
  // others are visible in the log alone.
  const Case cases[] = {
      {"number key", Value(int64_t{5}), Value("x"), 23212, {}},
      {"list value", Value("levels"), Value::list({Value(1)}), 23213, {27}},
      {"map value", Value("level"), Value{{Value("n"), Value(1)}}, 23213, {}},
      {"reserved prefix", Value("ga_level"), Value("x"), 23214, {}},
      {"not a name", Value("1level"), Value("x"), 23214, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    // Error events of earlier cases remain stored, so the comparison below skips that many and
    // looks at the new ones.
    const auto errorsBefore = errorCodes().size();
    Value given = Value::map();
    given.set(c.key, c.value);
    // A valid parameter travels with each refused one. Finding it as the only default afterwards
    // shows that a refusal removes its own entry and not the whole call.
    given.set(Value("world"), Value("forest"));
    APMAnalytics::setDefaultEventParameters(given);
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
    auto errors = errorCodes();
    EXPECT_EQ(std::vector<int64_t>(errors.begin() + errorsBefore, errors.end()), c.errorEvents);
    EXPECT_EQ(defaults(), (Value{{Value("world"), Value("forest")}}));
  }
}

TEST_F(DefaultParametersOnTheRoadTest, DefaultsPastThePublicParameterLimitAreTrimmed) {
  settings({{"measurement.upload.max_public_event_params", Value("25")}});
  // The application logs first, as in the test above, so the defaults are not written back into
  // stored events.
  logPublic("level_start");
  Value given = Value::map();
  for (int i = 0; i < 26; ++i) given.set(Value("level_" + std::to_string(i)), Value(int64_t{i}));
  APMAnalytics::setDefaultEventParameters(given);
  env().drain();
  EXPECT_TRUE(logged().has(23215));
  // Twenty-six defaults against a limit of 25 give one error event, with code 26. Which of the
  // names is left out is not checked.
  EXPECT_EQ(errorCodes(), std::vector<int64_t>{26});
  ASSERT_TRUE(defaults().isMap());
  EXPECT_EQ(defaults().size(), 25u);
}

// Events the engine stored on its own before the application's first event of the run get the
// defaults written into them; once the application has logged, only later events get them.
TEST_F(DefaultParametersOnTheRoadTest, OnlyEventsBeforeTheApplicationsFirstAreBackfilled) {
  // This event is stored before the application has logged anything, which makes it the one row
  // that the first set of defaults may still change.
  logInternal("_e");
  APMAnalytics::setDefaultEventParameters(Value{{Value("world"), Value("forest")}});
  env().drain();
  EXPECT_TRUE(logged().has(23272));
  // The application's first event ends the backfilling. It receives "world" as it is logged, and
  // the "mode" set afterwards must not reach it.
  logPublic("level_start");
  APMAnalytics::setDefaultEventParameters(Value{{Value("mode"), Value("hard")}});
  env().drain();
  EXPECT_TRUE(logged().has(23216));
  logPublic("level_complete");
  // Maps each event name to which of the two defaults its row carries; other parameters are left
  // out so that they cannot disturb the comparison.
  std::map<std::string, std::set<std::string>> parameters;
  for (const auto& row : rawEvents())
    for (const auto& [name, value] : row.rawEvent().parameters())
      if (name == "world" || name == "mode") parameters[row.rawEvent().name()].insert(name);
  EXPECT_EQ(parameters["_e"], (std::set<std::string>{"world"}));
  EXPECT_EQ(parameters["level_start"], (std::set<std::string>{"world"}));
  // The last event has both names because the second call added "mode" to the defaults and kept
  // "world".
  EXPECT_EQ(parameters["level_complete"], (std::set<std::string>{"mode", "world"}));
}

}  // namespace
