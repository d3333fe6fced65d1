/*
 * Pins the limits of the range, the splitting of dates on both sides of 1970, the order and the
 * text forms. Most cases are plain values; the one that asks for the current time installs a
 * scoped environment and sets its clock, so the result does not depend on when the test runs.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/foundation/error.h"
#include "testing/scoped_env.h"

namespace {

TEST(TimestampTest, RefusesValuesOutsideItsRange) {
  struct Case {
    int64_t seconds;
    int32_t nanoseconds;
    std::string reason;
  };
  const Case cases[] = {
      {0, 1000000000, "Timestamp nanoseconds out of range: 1000000000"},
      {0, -1, "Timestamp nanoseconds out of range: -1"},
      {253402300800, 0, "Timestamp seconds out of range: 253402300800"},
      {-62135596801, 0, "Timestamp seconds out of range: -62135596801"},
      {253402300800, -1, "Timestamp nanoseconds out of range: -1"},  // nanoseconds first
  };
  for (const auto& c : cases) {
    try {
      RZRTimestamp(c.seconds, c.nanoseconds);
      // Reached when the constructor accepts the values; without it, a case that raises nothing
      // would pass unnoticed.
      ADD_FAILURE() << c.reason;
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "Invalid timestamp");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  // The last accepted instant and, below it, the first: one second further either way is refused
  // in the table above.
  EXPECT_NO_THROW(RZRTimestamp(253402300799, 999999999));
  EXPECT_NO_THROW(RZRTimestamp(-62135596800, 0));
  // None of these fits in an int64_t. They have to end in the range exception rather than in an
  // undefined cast.
  for (double unusable : {1e300, -1e300, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(RZRTimestamp::timestampWithDate(platform::Date{unusable}), platform::Exception)
        << unusable;
  }
}

TEST(TimestampTest, SplitsDatesIntoSecondsAndNanoseconds) {
  // The fractions are sums of powers of two, so a double holds them exactly and the nanoseconds
  // can be compared without tolerance.
  const std::tuple<double, int64_t, int32_t> cases[] = {
      {-0.5, -1, 500000000},
      {1.25, 1, 250000000},
      {0, 0, 0},
      {-2.75, -3, 250000000},
  };
  for (const auto& [date, seconds, nanoseconds] : cases) {
    auto t = RZRTimestamp::timestampWithDate(platform::Date{date});
    EXPECT_EQ(t->seconds(), seconds) << date;
    EXPECT_EQ(t->nanoseconds(), nanoseconds) << date;
    EXPECT_DOUBLE_EQ(t->dateValue().secondsSince1970, date);
  }
}

TEST(TimestampTest, FactoriesKeepTheirPartsAndTheCurrentOneReadsTheClock) {
  auto made = RZRTimestamp::timestampWithSeconds(978307200, 250000000);
  EXPECT_EQ(made->seconds(), 978307200);
  EXPECT_EQ(made->nanoseconds(), 250000000);
  EXPECT_THROW(RZRTimestamp::timestampWithSeconds(0, 1000000000), platform::Exception);

  testkit::ScopedEnv env;
  env.clock().setNow(1700000000.5);
  auto now = RZRTimestamp::timestamp();
  EXPECT_EQ(now->seconds(), 1700000000);
  EXPECT_EQ(now->nanoseconds(), 500000000);
  // A clock before 1970 takes the borrowing path: -1.25 is -2 seconds plus 750,000,000
  // nanoseconds.
  env.clock().setNow(-1.25);
  now = RZRTimestamp::timestamp();
  EXPECT_EQ(now->seconds(), -2);
  EXPECT_EQ(now->nanoseconds(), 750000000);
}

TEST(TimestampTest, OrdersByWholeSecondsThenNanoseconds) {
  RZRTimestamp a(10, 5), b(10, 6), c(11, 0), a2(10, 5);
  EXPECT_EQ(a.compare(b), -1);
  // c has fewer nanoseconds than b but a later second, so the seconds must decide first.
  EXPECT_EQ(c.compare(b), 1);
  EXPECT_TRUE(a.isEqualToTimestamp(a2));
  EXPECT_EQ(a.hash(), a2.hash());
}

TEST(TimestampTest, TextForms) {
  RZRTimestamp t(978307200, 1);
  EXPECT_EQ(t.ISO8601String(), "2001-01-01T00:00:00.000000001Z");
  EXPECT_EQ(t.description(), "<RZRTimestamp: seconds=978307200 nanoseconds=1>");
  // Year 1 has to be padded to four digits, or the length check in ISO8601String would raise.
  EXPECT_EQ(RZRTimestamp(RZRTimestamp::kMinSeconds, 0).ISO8601String(),
            "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(RZRTimestamp(RZRTimestamp::kMaxSeconds, 999999999).ISO8601String(),
            "9999-12-31T23:59:59.999999999Z");
}

}  // namespace
