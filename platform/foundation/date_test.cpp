/*
 * Tests date parsing, formatting and day arithmetic with tables of inputs and expected seconds
 * since 1970. In the parsing and component tables an empty `seconds` means the input must be
 * refused, so accepted and refused forms stand side by side. Rows are mostly small changes to one
 * valid date, which ties a failure to the part that was changed. Nothing depends on the clock or
 * on the machine's time zone.
 */
#include "platform/foundation/date.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::dates {
namespace {

TEST(Dates, ParsesISO8601) {
  // Most accepted rows name the same moment: 2024-03-01 is day 19783, so midnight is 19783 * 86400
  // = 1709251200, and 12:30:05 adds 45005 to make 1709296205. An offset is taken off, so "+01"
  // gives 1709292605 and "07:00:05-0530" gives 1709296205 again. Second 60 gives 1709296260, the
  // start of 12:31.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0.0},
      {"2024-03-01T12:30:05Z", 1709296205.0},
      {"2024-03-01T12:30:05.250Z", 1709296205.25},
      {"2024-03-01T12:30:05.123456789Z", 1709296205.123456789},
      {"2024-03-01T13:30:05+01:00", 1709296205.0},
      {"2024-03-01T07:00:05-0530", 1709296205.0},
      {"2024-03-01T12:30:05", 1709296205.0},
      {"20240301T123005Z", 1709296205.0},
      {"2024-03-01", 1709251200.0},
      {"1969-12-31T23:59:59.5Z", -0.5},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+25:00", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"", std::nullopt},
      {"not a date", std::nullopt},
      {"2024-03-01t12:30:05z", 1709296205.0},
      {"2024-03-01 12:30:05,5Z", 1709296205.5},
      {"2024-03-01T12:30:05.1234567891Z", 1709296205.123456789},
      {"2024-03-01T12:30:05+01", 1709292605.0},
      {"2024-03-01T12:30:60Z", 1709296260.0},
      {"2024-03-01T12:30:05+1", std::nullopt},
      {"2024-03-01T12:30:05+01:5", std::nullopt},
      {"2024-03-01T12:30:05+00:60", std::nullopt},
      {"2024-03-01T12:30:05#", std::nullopt},
      {"2024-03-01X12:30:05Z", std::nullopt},
      {"2024-0301", std::nullopt},
      {"2024-03-1", std::nullopt},
      {"2024-03-01T1:30:05Z", std::nullopt},
      {"2024-03-01T12-30:05Z", std::nullopt},
      {"2024-03-01T12:3:05Z", std::nullopt},
      {"2024-03-01T12:30-05Z", std::nullopt},
      {"2024-03-01T12:30:5Z", std::nullopt},
      {"2024-00-01", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseISO8601(c.text);
    // Must stop the row on a mismatch, because the check below dereferences both optionals once
    // `d` is set.
    ASSERT_EQ(d.has_value(), c.seconds.has_value());
    if (d) {
      // Doubles of this size are about 2.4e-7 apart, so nanosecond fractions can be compared only
      // within a tolerance.
      EXPECT_NEAR(d->secondsSince1970, *c.seconds, 1e-6);
    }
  }
}

TEST(Dates, FormatsISO8601) {
  EXPECT_EQ(formatISO8601(Date{0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatISO8601(Date{1709296205.25}, 3), "2024-03-01T12:30:05.250Z");
  // Rounding at the third digit carries into the seconds, which gives 06.000 and not 05.1000.
  EXPECT_EQ(formatISO8601(Date{1709296205.9996}, 3), "2024-03-01T12:30:06.000Z");
  // Half a second before 1970 belongs to the last second of 1969 with a positive fraction.
  EXPECT_EQ(formatISO8601(Date{-0.5}, 1), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(formatISO8601(Date{1709296205}, 0, 3600), "2024-03-01T13:30:05+01:00");
  // -19800 seconds is five and a half hours: the clock time is shifted back by it and the text
  // ends in the same offset, so the moment stays the same.
  EXPECT_EQ(formatISO8601(Date{1709296205}, 0, -19800), "2024-03-01T07:00:05-05:30");
  // NaN has no calendar date and is written as time 0.
  EXPECT_EQ(formatISO8601(Date{std::nan("")}), "1970-01-01T00:00:00Z");
  // Fraction digits are held to 0 to 9.
  EXPECT_EQ(formatISO8601(Date{0.5}, -3), "1970-01-01T00:00:01Z");
  // With the digits held to 0 in the case above, 0.5 rounds up to the next second; held to 9 here,
  // the half is written out in full.
  EXPECT_EQ(formatISO8601(Date{0.5}, 12), "1970-01-01T00:00:00.500000000Z");
  // Years outside 0 to 9999 carry a sign.
  EXPECT_EQ(formatISO8601(Date{-62198755200.0}), "-0001-01-01T00:00:00Z");
  // 253402300800 is the first second after year 9999, where the text starts to need a sign.
  EXPECT_EQ(formatISO8601(Date{253402300800.0}), "+10000-01-01T00:00:00Z");
  // These fractions are .5, .125 and .25, which both a double and three decimal digits hold
  // exactly, so the round trip loses nothing. The values include a leap day, 2000-02-29, and a
  // time before 1970.
  for (double s : {0.0, 1.5, 951782400.125, -86400.75, 4102444800.0}) {
    auto back = parseISO8601(formatISO8601(Date{s}, 3));
    ASSERT_TRUE(back);
    EXPECT_DOUBLE_EQ(back->secondsSince1970, s);
  }
}

TEST(Dates, ParsesAndFormatsRFC1123) {
  EXPECT_EQ(formatRFC1123(Date{784111777}), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is cut off; rounding would give 00:00:01.
  EXPECT_EQ(formatRFC1123(Date{0.9}), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The accepted rows differ in the day's width and the zone's name and all mean one moment. Most
  // refused rows spoil a single separator, digit count, name or range. The row with 31 February is
  // well formed and fails only in the range check of fromUTCComponents.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777.0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 784111777.0},
      {"Sun, 06 Nov 1994 08:49:37 +0000", 784111777.0},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun; 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, x6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 No", std::nullopt},
      {"Sun, 06 Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994-08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:4:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49-37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 EST", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT+1", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseRFC1123(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value());
    if (d) {
      // Exact equality is fine here, as this format has no fraction and whole seconds of this size
      // are exact in a double.
      EXPECT_EQ(d->secondsSince1970, *c.seconds);
    }
  }
}

TEST(Dates, ComponentsOutOfRangeMakeNoDate) {
  // Starts from midnight on 2024-03-01 and lets the row change one field, so a refusal can come
  // only from that field.
  auto with = [](auto change) {
    Components c;
    c.year = 2024;
    c.month = 3;
    c.day = 1;
    change(c);
    return c;
  };
  // The rows sit on both sides of the limits: second 60 is accepted and 61 refused, 999999999
  // nanoseconds are accepted and 1000000000 refused. The two year rows lie one past the bound on
  // either side.
  struct Case {
    const char* name;
    Components components;
    std::optional<double> seconds;
  } cases[] = {
      {"a plain day", with([](Components&) {}), 1709251200.0},
      {"a leap second", with([](Components& c) { c.second = 60; }), 1709251260.0},
      {"last nanosecond", with([](Components& c) { c.nanosecond = 999999999; }),
       1709251200.999999999},
      {"hour -1", with([](Components& c) { c.hour = -1; }), std::nullopt},
      {"hour 24", with([](Components& c) { c.hour = 24; }), std::nullopt},
      {"minute -1", with([](Components& c) { c.minute = -1; }), std::nullopt},
      {"minute 60", with([](Components& c) { c.minute = 60; }), std::nullopt},
      {"second -1", with([](Components& c) { c.second = -1; }), std::nullopt},
      {"second 61", with([](Components& c) { c.second = 61; }), std::nullopt},
      {"nanosecond -1", with([](Components& c) { c.nanosecond = -1; }), std::nullopt},
      {"a whole second of nanoseconds", with([](Components& c) { c.nanosecond = 1000000000; }),
       std::nullopt},
      {"year past 10^8", with([](Components& c) { c.year = 100000001; }), std::nullopt},
      {"year before -10^8", with([](Components& c) { c.year = -100000001; }), std::nullopt},
      {"month 13", with([](Components& c) { c.month = 13; }), std::nullopt},
      {"day 0", with([](Components& c) { c.day = 0; }), std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = fromUTCComponents(c.components);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.name;
    if (d) {
      // The tolerance is for the last-nanosecond row: at this size a double cannot tell .999999999
      // from the next whole second.
      EXPECT_NEAR(d->secondsSince1970, *c.seconds, 1e-6) << c.name;
    }
  }
  // A fraction that rounds up to a whole second carries into the seconds.
  Components carried = utcComponents(Date{std::nextafter(1.0, 0.0)});
  // The largest double below 1 is about 1.1e-16 short of it, so its fraction times 10^9 rounds to
  // 1000000000 nanoseconds. utcComponents turns that into one more second and 0 nanoseconds.
  EXPECT_EQ(carried.second, 1);
  EXPECT_EQ(carried.nanosecond, 0);
}

TEST(Dates, UTCDayHelpers) {
  // The rows lie around day borders. 86399.999 is still day 0 and 86400 starts day 1, while -1 is
  // in day -1, which starts at -86400; rounding toward zero would put it in day 0. 951825600 is
  // noon on a leap day: 11016 * 86400 = 951782400, plus 43200.
  struct Case {
    double seconds;
    double start;
    const char* day;
    int64_t number;
  } cases[] = {
      {0, 0, "1970-01-01", 0},
      {86399.999, 0, "1970-01-01", 0},
      {86400, 86400, "1970-01-02", 1},
      {-1, -86400, "1969-12-31", -1},
      {1709296205.25, 1709251200, "2024-03-01", 19783},
      {951825600, 951782400, "2000-02-29", 11016},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The three helpers are checked on the same input because they must agree: `start` is `number`
    // times 86400, and `day` is the text of that midnight.
    EXPECT_EQ(startOfUTCDay(Date{c.seconds}).secondsSince1970, c.start);
    EXPECT_EQ(utcDayString(Date{c.seconds}), c.day);
    EXPECT_EQ(utcDayNumber(Date{c.seconds}), c.number);
  }
  Components c = utcComponents(Date{784111777.5});
  EXPECT_EQ(c.year, 1994);
  EXPECT_EQ(c.month, 11);
  EXPECT_EQ(c.day, 6);
  // 784111777 falls in day 9075. 9075 % 7 is 3, and (3 + 11) % 7 is 0, Sunday.
  EXPECT_EQ(c.weekday, 0);
  EXPECT_EQ(c.nanosecond, 500000000);
  // The way back gives the same double, since a half second is exact both in nanoseconds and in
  // binary.
  EXPECT_EQ(fromUTCComponents(c)->secondsSince1970, 784111777.5);
}

}  // namespace
}  // namespace platform::dates
