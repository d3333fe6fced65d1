// A clock that moves only when the test moves it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/env/env.h"

namespace testkit {

class FakeClock : public platform::Clock {
 public:
  // 2023-11-14T22:13:20Z, a fixed and unremarkable moment.
  static constexpr double kDefaultNow = 1700000000.0;
  static constexpr double kDefaultUptime = 1000.0;

  explicit FakeClock(double now = kDefaultNow, double uptime = kDefaultUptime);

  double now() const override;
  double uptime() const override;
  int64_t secondsFromGMT(double when) const override;
  std::string timeZoneName() const override;

  // Moves wall time and uptime forward together; a negative step throws
  // std::invalid_argument, since time since boot never runs back.
  void advance(double seconds);
  // Sets wall time alone, as a user changing the date would; it may go backwards.
  void setNow(double now);
  void setUptime(double uptime);
  // A fixed offset from GMT for every date.
  void setTimeZone(int64_t secondsFromGMT, std::string name);

 private:
  mutable std::mutex mu_;
  double now_;
  double uptime_;
  int64_t offset_ = 0;
  std::string zoneName_ = "GMT";
};

}  // namespace testkit
