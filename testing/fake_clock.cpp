/*
 * Holds wall time, uptime and time zone as plain values behind one mutex, so a test can move them
 * while other threads read.
 */
#include "testing/fake_clock.h"

#include <stdexcept>

namespace testkit {

FakeClock::FakeClock(double now, double uptime) : now_(now), uptime_(uptime) {}

double FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

double FakeClock::uptime() const {
  std::lock_guard lock(mu_);
  return uptime_;
}

int64_t FakeClock::secondsFromGMT(double) const {
  std::lock_guard lock(mu_);
  return offset_;
}

std::string FakeClock::timeZoneName() const {
  std::lock_guard lock(mu_);
  return zoneName_;
}

void FakeClock::advance(double seconds) {
  // The negated test also rejects NaN, which a plain seconds < 0 would let through. It runs before
  // either value changes, so a throw leaves the clock as it was.
  if (!(seconds >= 0)) throw std::invalid_argument("FakeClock cannot run backwards");
  std::lock_guard lock(mu_);
  now_ += seconds;
  uptime_ += seconds;
}

void FakeClock::setNow(double now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

void FakeClock::setUptime(double uptime) {
  std::lock_guard lock(mu_);
  uptime_ = uptime;
}

void FakeClock::setTimeZone(int64_t secondsFromGMT, std::string name) {
  std::lock_guard lock(mu_);
  offset_ = secondsFromGMT;
  zoneName_ = std::move(name);
}

}  // namespace testkit
