// One heartbeat: a UTC day on which the application was used, with the agent it was logged under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace heartbeat {

enum class TimePeriod : int64_t { daily = 1 };

inline constexpr TimePeriod kAllTimePeriods[] = {TimePeriod::daily};

// The period's length in seconds.
inline double timeInterval(TimePeriod period) {
  switch (period) {
    case TimePeriod::daily:
      return 86400;
  }
  return 86400;
}

// The period of a stored raw value; nullopt for any value that names none.
inline std::optional<TimePeriod> timePeriodFromRawValue(int64_t raw) {
  if (raw == static_cast<int64_t>(TimePeriod::daily)) return TimePeriod::daily;
  return std::nullopt;
}

// Stored dates count seconds from 2001-01-01T00:00:00Z.
inline constexpr double kReferenceDateSince1970 = 978307200;
// The earliest representable date, as the platform defines it.
inline constexpr platform::Date kDistantPast{kReferenceDateSince1970 - 63114076800.0};

struct Heartbeat {
  std::string agent;
  platform::Date date;
  int64_t version = 0;
  std::vector<TimePeriod> timePeriods;

  bool operator==(const Heartbeat&) const = default;
};

}  // namespace heartbeat
