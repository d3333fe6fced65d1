/*
 * Checks the row types by themselves, without opening a database: what the factories refuse, how
 * counters behave at INT32_MAX and when daily counts start over. Most tests run a table of cases
 * through one loop. The loops empty the captured log before each case, because a code logged by an
 * earlier case would otherwise satisfy or break the check of a later one.
 */
#include "measurement/storage/database_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "measurement/base/test_support.h"

namespace {

// The highest value a counter can hold. Tests start at kMax - 1, so the first increment must reach
// the top without wrapping and the second must wrap.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

using RowsTest = apmtest::MeasurementTest;

TEST_F(RowsTest, AggregatesRefuseBadNamesAndNegativeCounts) {
  // Whether a row is made and whether 17000 is logged are separate flags, because an empty name is
  // refused without that code while a negative count logs it.
  struct Case {
    const char* name;
    int64_t lifetime, bundle, session;
    bool made;
    bool logs17000;
  };
  const std::vector<Case> cases = {
      {"level_up", 0, 0, 0, true, false},  {"_f", 5, 1, 2, true, false},
      {"", 0, 0, 0, false, false},         {"level_up", -1, 0, 0, false, true},
      {"level_up", 0, -1, 0, false, true}, {"level_up", 0, 0, -1, false, true},
  };
  for (const Case& c : cases) {
    logged().clear();
    auto made = APMEventAggregates::initWithName(c.name, c.lifetime, c.bundle, c.session, 1.0);
    EXPECT_EQ(made.has_value(), c.made) << c.name << c.lifetime << c.bundle << c.session;
    EXPECT_EQ(logged().has(17000), c.logs17000);
  }
  auto fresh = APMEventAggregates::initWithName("level_up", 1, 2, 3, 4.5);
  EXPECT_EQ(fresh->lastSamplingRate(), 1);
  EXPECT_FALSE(fresh->lastExemptFromSampling());
  EXPECT_FALSE(fresh->lastSampledComplexEventID());
  EXPECT_EQ(fresh->lastBundledTimestamp(), 0);
}

TEST_F(RowsTest, CountersWrapToZeroAtTheTopAndLog) {
  // Holds pointers to member functions; std::function calls them with the object as first
  // argument, so one loop covers the three counters.
  struct Case {
    std::function<void(APMEventAggregates&)> increment;
    std::function<int32_t(const APMEventAggregates&)> read;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {&APMEventAggregates::incrementLifetimeCount, &APMEventAggregates::lifetimeCount, 17001},
      {&APMEventAggregates::incrementCurrentBundleCount, &APMEventAggregates::currentBundleCount,
       17002},
      {&APMEventAggregates::incrementCurrentSessionCount, &APMEventAggregates::currentSessionCount,
       17003},
  };
  for (const Case& c : cases) {
    logged().clear();
    // All three counters start one below the top, so each case can use the same object setup.
    auto aggregates = APMEventAggregates::initWithName("level_up", kMax - 1, kMax - 1, kMax - 1, 0);
    c.increment(*aggregates);
    EXPECT_EQ(c.read(*aggregates), kMax);
    EXPECT_FALSE(logged().has(c.code));
    c.increment(*aggregates);
    EXPECT_EQ(c.read(*aggregates), 0);
    EXPECT_TRUE(logged().has(c.code));
  }
}

TEST_F(RowsTest, BundleIndexWrapsAroundAndDeliveryIndexResets) {
  struct Case {
    // These are int64_t so that kMax + 1 can be worked out in the table without overflowing.
    int64_t start, amount, expected;
    bool wraps;
  };
  // The wrapped value depends on the amount alone. From 99 below the top, adding 150 gives 149,
  // not the 50 that plain modular arithmetic would give. Landing exactly on kMax, as kMax - 10
  // plus 10 does, is not a wrap.
  const std::vector<Case> cases = {
      {0, 1, 1, false},
      {int64_t{kMax} + 1 - 100, 150, 149, true},
      {kMax - 10, 10, kMax, false},
      {kMax, 1, 0, true},
  };
  for (const Case& c : cases) {
    logged().clear();
    auto metadata = APMAppMetadata::initWithLastBundleIndex(c.start, 0, 0);
    ASSERT_TRUE(metadata);
    metadata->increaseLastBundleIndex(c.amount);
    EXPECT_EQ(metadata->lastBundleIndex(), c.expected) << c.start << "+" << c.amount;
    EXPECT_EQ(logged().has(4001), c.wraps);
  }
  EXPECT_FALSE(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
  EXPECT_TRUE(logged().has(4000));

  // The long form is needed here, since the short one always starts the delivery index at 0.
  auto delivery = APMAppMetadata::initWithLastBundleIndex(0, kMax - 1, 0, 0, 0);
  logged().clear();
  delivery->incrementLastDeliveryIndex();
  EXPECT_EQ(delivery->lastDeliveryIndex(), kMax);
  EXPECT_FALSE(logged().has(4002));
  delivery->incrementLastDeliveryIndex();
  EXPECT_EQ(delivery->lastDeliveryIndex(), 0);
  EXPECT_TRUE(logged().has(4002));
}

TEST_F(RowsTest, DailyCountsStartANewDayAndNeverGoNegative) {
  APMDailyCounts counts(10, 0, 0, 0, 0, 0, 0);
  counts.decrementAllEventsCount();
  EXPECT_EQ(counts.allEventsCount(), 0);
  counts.incrementCountsForCurrentDay(10, true, true, 3);
  counts.incrementCountsForCurrentDay(10, false, false);
  counts.incrementErrorEventsCountForCurrentDay(10);
  counts.incrementRealtimeCountsForCurrentDay(10);
  counts.incrementDCURealtimeCountsForCurrentDay(10);
  // The two count calls give 3 + 1 events, yet 5 are expected, so a later call raises the total
  // too. It is not the realtime one, as the day 11 step below shows.
  EXPECT_EQ(counts, APMDailyCounts(10, 1, 5, 3, 1, 1, 1));
  counts.decrementAllEventsCount();
  EXPECT_EQ(counts.allEventsCount(), 4);
  // The new day number must clear every counter of day 10 before the 1 is added.
  counts.incrementRealtimeCountsForCurrentDay(11);
  EXPECT_EQ(counts, APMDailyCounts(11, 0, 0, 0, 0, 1, 0));
}

TEST_F(RowsTest, RawEventDataRefusesMissingEventsAndNegativeRows) {
  auto event = APMEvent::initWithOrigin("app", false, "level_up", 1, 0, APMParameters{});
  ASSERT_TRUE(event);
  // Row 0 and a negative fingerprint are both accepted; of the two numbers, only the row
  // identifier has a lower bound.
  EXPECT_TRUE(APMRawEventData::initWithRawEvent(event, 0, -5));
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(std::nullopt, 1, 1));
  EXPECT_TRUE(logged().has(28000));
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(event, -1, 1));
  EXPECT_TRUE(logged().has(28001));
}

}  // namespace
