// Times an earlier run stored that a schedule counts from (last attempts, backoffs, the newest
// data). A clock moved back leaves them in the future, and a schedule that waited for them
// would hold its work back for as long as the clock moved: one later than now by more than a
// small tolerance counts as now.
#pragma once

inline constexpr double kAPMStoredTimeToleranceSeconds = 10;

// Whether `stored` lies further ahead of `now` than the tolerance allows.
inline bool APMStoredTimeIsAhead(double stored, double now) {
  return stored > now + kAPMStoredTimeToleranceSeconds;
}
