// Date texts (ISO 8601, RFC 1123) and UTC calendar helpers. Pure functions: nothing here
// reads the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform::dates {

// A UTC calendar breakdown; `nanosecond` is within the second.
struct Components {
  int64_t year = 1970;
  int month = 1;  // 1...12
  int day = 1;    // 1...31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
  int weekday = 4;  // 0 Sunday ... 6 Saturday
};

Components utcComponents(Date date);
// nullopt when a field is out of range (month 13, 30 February, hour 24...).
std::optional<Date> fromUTCComponents(const Components& c);

// "2024-03-01T12:30:05Z", "2024-03-01T12:30:05.250+01:00", "20240301T123005Z" and a bare
// "2024-03-01" (midnight UTC). A missing zone means UTC. nullopt for anything else.
std::optional<Date> parseISO8601(std::string_view text);
// "2024-03-01T12:30:05Z"; with `fractionDigits` 1...9, "2024-03-01T12:30:05.250Z".
// `offsetSeconds` writes local time with its offset ("+01:00") instead of "Z".
std::string formatISO8601(Date date, int fractionDigits = 0, int64_t offsetSeconds = 0);

// "Sun, 06 Nov 1994 08:49:37 GMT", the HTTP date. Parsing also takes the zone as "UTC" or
// "+0000" and a one-digit day. nullopt for anything else.
std::optional<Date> parseRFC1123(std::string_view text);
std::string formatRFC1123(Date date);

// Midnight UTC of the date's day.
Date startOfUTCDay(Date date);
// "yyyy-MM-dd" of the date's day in UTC.
std::string utcDayString(Date date);
// Whole days since 1970-01-01 in UTC (negative before it).
int64_t utcDayNumber(Date date);

}  // namespace platform::dates
