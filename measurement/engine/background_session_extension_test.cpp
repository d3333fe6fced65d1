// Events logged in the background that ask to extend the session: a live session is extended,
// so it lasts the time-out from the latest such event, and only an expired one starts another.
#include <algorithm>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class BackgroundSessionExtensionTest : public apmtest::EngineTest {
 protected:
  // Never activated: every event is a background one.
  void SetUp() override { start(); }
  void logExtending() {
    APMAnalytics::logEventWithName("level_progress",
                                   Value{{Value("extend_session"), Value(int64_t{1})}});
    env().drain();
  }
  int64_t sessionStarts() {
    int64_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == "_s";
    return n;
  }
  std::optional<int64_t> storedSessionID() {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_sid"); });
    if (!stored.ok() || !*stored) return std::nullopt;
    return (*stored)->value().int64Value();
  }
};

TEST_F(BackgroundSessionExtensionTest, AnEventAskingToExtendALiveSessionMovesItsEnd) {
  // Seconds after the previous event, each logged asking to extend; the time-out is 1800 s.
  struct Step {
    double after;
    int64_t starts;  // session starts stored so far
  };
  const std::vector<Step> steps = {
      {0, 1},     // no session yet: one starts
      {1000, 1},  // live: extended to 1000 s from now
      {1000, 1},  // 2000 s after the start, live only because it was extended
      {1799, 1},  // just inside the time-out of the last extension
      {1801, 2},  // past it: a new session
  };
  const double sessionStart = env().clock().now();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    env().clock().advance(steps[i].after);
    logExtending();
    EXPECT_EQ(sessionStarts(), steps[i].starts);
    // A live session keeps its identifier; the new one is named for its start.
    EXPECT_EQ(storedSessionID(),
              static_cast<int64_t>(steps[i].starts == 1 ? sessionStart : env().clock().now()));
    // Started or extended, the session's last activity is now.
    EXPECT_DOUBLE_EQ(APMPersistedConfig::sharedInstance()->lastSessionActivityClockTime(),
                     env().clock().now());
  }
}

}  // namespace
