// The health-monitor sample read back from the preferences: a damaged one is dropped and the
// next message starts afresh, a full population stops counting instead of wrapping, and an
// earlier process's sample is migrated only when it is one. Numbers in what is sent are
// always a decade, however large.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "measurement/base/monitor.h"
#include "measurement/base/test_support.h"

namespace {

using platform::Value;

class StoredSampleTest : public apmtest::MeasurementTest {
 protected:
  std::shared_ptr<APMMonitor> makeMonitor() {
    auto monitor = APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), 130001,
                                                std::vector<std::string>{"tests"});
    env().drain();
    return monitor;
  }
  Value stored() {
    return env().defaults().get(APMMonitor::kMonitorSuiteName, APMMonitor::kHealthMonitorKey);
  }
  bool store(const Value& sample) {
    return env()
        .defaults()
        .set(APMMonitor::kMonitorSuiteName, APMMonitor::kHealthMonitorKey, sample)
        .ok();
  }
};

TEST_F(StoredSampleTest, ADamagedStoredSampleIsDroppedAndTheNextMessageStartsAfresh) {
  const int64_t int32Min = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* label;
    Value sample;
  };
  const Case cases[] = {
      {"a context that is no text", Value::list({7, 3, "1E_1:old", platform::Date{1000}})},
      {"a key that is no text", Value::list({"", 3, 7, platform::Date{1000}})},
      {"a start that is no date", Value::list({"", 3, "1E_1:old", 1000})},
      {"a population below any count",
       Value::list({"", int32Min - 1, "1E_1:old", platform::Date{1000}})},
      {"a dictionary", Value::map()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store(c.sample));
    auto monitor = makeMonitor();
    monitor->logWithLevel(1, 100, "Fresh");
    env().drain();
    const double now = env().clock().now();
    EXPECT_EQ(stored(), Value::list({"", 1, "1E_130001:Fresh", platform::Date{now}}));
    monitor->clearMonitoringData();
  }
}

TEST_F(StoredSampleTest, AFullPopulationStopsCountingInsteadOfWrapping) {
  const int64_t full = std::numeric_limits<int32_t>::max();
  ASSERT_TRUE(store(Value::list({"", full, "1E_1:old", platform::Date{1000}})));
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 100, "One more");
  env().drain();
  const auto* list = stored().listIf();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[1], Value(full));
  EXPECT_EQ((*list)[3], Value(platform::Date{1000}));
}

TEST_F(StoredSampleTest, OnlyAnEarlierSampleThatIsOneIsMigratedAndANewerOneWins) {
  const Value newer = Value::list({"", 2, "1W_1:newer", platform::Date{2000}});
  struct Case {
    const char* label;
    Value old;
    std::optional<Value> already;  // in the monitor's own suite before the start
    Value expected;
  };
  const Case cases[] = {
      {"a damaged earlier sample", Value("not a sample"), std::nullopt, Value()},
      {"a sample already in the suite", Value::list({"", 3, "1E_1:old", platform::Date{1000}}),
       newer, newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(env().defaults().removeDomain(APMMonitor::kMonitorSuiteName));
    if (c.already) {
      ASSERT_TRUE(store(*c.already));
    }
    ASSERT_TRUE(env()
                    .defaults()
                    .set(env().bundle().bundleIdentifier(), APMMonitor::kHealthMonitorKey, c.old)
                    .ok());
    auto monitor = makeMonitor();
    EXPECT_EQ(stored(), c.expected);
    EXPECT_TRUE(env()
                    .defaults()
                    .get(env().bundle().bundleIdentifier(), APMMonitor::kHealthMonitorKey)
                    .isNull());
  }
}

// The decade of a number is exact for every magnitude a double can hold: the bounds are texts,
// not 64-bit integers that would wrap.
TEST(MonitorNumbers, EveryNumberIsEncodedAsItsDecade) {
  struct Case {
    double value;
    const char* encoded;
  };
  const Case cases[] = {
      {-0.5, "0"},
      {-5.7, "-5"},
      {9999999999999999999.0 / 10, "1000000000000000000...9999999999999999999"},
      {1e19, "10000000000000000000...99999999999999999999"},
      {-1e19, "-99999999999999999999...-10000000000000000000"},
      {18446744073709551615.0, "10000000000000000000...99999999999999999999"},
      {1.5e22, "10000000000000000000000...99999999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(APMLogContext(c.value)), c.encoded);
  }
  // A level outside every class keys as "?".
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Odd", -1, 7), "1?_7:Odd");
}

}  // namespace
