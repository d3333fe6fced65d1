// An RFC 1123 date opens with one of the seven weekday names, in their exact form.
#include <gtest/gtest.h>

#include "platform/foundation/date.h"

namespace platform::dates {
namespace {

TEST(RFC1123Weekday, OnlyTheSevenWeekdayNamesOpenADate) {
  // The weekday is not checked against the day: any of the seven names opens the same date.
  for (const char* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    SCOPED_TRACE(day);
    auto date = parseRFC1123(std::string(day) + ", 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(date);
    EXPECT_EQ(date->secondsSince1970, 784111777.0);
  }
  for (const char* day : {"Xyz", "sun", "SUN", "Snu", "Mo,", "123", "   "}) {
    SCOPED_TRACE(day);
    EXPECT_FALSE(parseRFC1123(std::string(day) + ", 06 Nov 1994 08:49:37 GMT"));
  }
}

}  // namespace
}  // namespace platform::dates
