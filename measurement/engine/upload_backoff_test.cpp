// Failed and throttled uploads against the loopback fake measurement service: the retry ladder
// to its end, and the backoff that new data does not shorten.
#include "measurement/engine/engine_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using testkit::optionsFor;

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;

// Starts before the environment so that the environment can name its address.
using testkit::ServicesFirst;
class UploadBackoffTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  UploadBackoffTest() : EngineTest(optionsFor(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
  }
  size_t uploads() {
    size_t n = 0;
    for (auto& r : services.requests()) n += r.path == "/a";
    return n;
  }
  void runUploadAfter(double seconds, size_t expectedUploads) {
    env().scheduler().advance(seconds);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return uploads() >= expectedUploads && !engine()->isNetworkRequestPending();
    }));
  }
  std::optional<double> armed() {
    auto t = engine()->alarm()->scheduledTimestamp();
    if (t && *t == 0) return std::nullopt;
    return t;
  }
  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }
  void logEvent() {
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
  }
};

TEST_F(UploadBackoffTest, AServerErrorRetriesOnTheLadderUntilItsSixthRetryThenWaitsForNewData) {
  services.route("POST", "/a", ScriptedReply::text(500, ""));
  start();
  logEvent();
  const double logged = env().clock().now();
  // After the first attempt (15 s after the data) each retry waits twice as long as the last.
  const std::vector<double> ladder = {15 + 1800,      15 + 1800 * 3,  15 + 1800 * 7,
                                      15 + 1800 * 15, 15 + 1800 * 31, 15 + 1800 * 63};
  runUploadAfter(15, 1);
  for (size_t i = 0; i < ladder.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(storedBundles(), 1);
    auto at = armed();
    ASSERT_TRUE(at);
    EXPECT_DOUBLE_EQ(*at, logged + ladder[i]);
    runUploadAfter(*at - env().clock().now(), i + 2);
  }
  EXPECT_EQ(uploads(), 7u);
  EXPECT_EQ(storedBundles(), 1);
  EXPECT_FALSE(armed());

  // New data starts over: 15 s after it.
  env().clock().advance(600);
  logEvent();
  auto at = armed();
  ASSERT_TRUE(at);
  EXPECT_DOUBLE_EQ(*at, env().clock().now() + 15);
}

TEST_F(UploadBackoffTest, NewDataDuringABackoffDoesNotBringTheUploadForward) {
  for (int status : {429, 503}) {
    SCOPED_TRACE(status);
    services.route("POST", "/a", ScriptedReply::text(status, ""));
    if (engine()) {
      env().scheduler().advance(7200);
    } else {
      start();
    }
    logEvent();
    const size_t before = uploads();
    runUploadAfter(15, before + 1);
    const double replied = env().clock().now();
    env().scheduler().advance(600);
    logEvent();
    auto at = armed();
    ASSERT_TRUE(at);
    EXPECT_DOUBLE_EQ(*at, replied + 43200);
    env().scheduler().advance(*at - env().clock().now() - 1);
    utilities::testing::pumpUntil(env(), [&] { return !engine()->isNetworkRequestPending(); });
    EXPECT_EQ(uploads(), before + 1);

    services.route("POST", "/a", ScriptedReply::text(204, ""));
    runUploadAfter(1, before + 2);
    EXPECT_EQ(storedBundles(), 0);
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastBackoffTimestamp(), 0);
  }
}

}  // namespace

namespace {

// An earlier life ran with the clock a day ahead: its last attempt, its backoff and its data
// lie a day in the future of the next launch. That launch counts them as now (and says so)
// and uploads on the schedule it would keep had they been stored now, never waiting for the
// clock to catch up.
TEST_F(UploadBackoffTest, ALaunchAfterTheClockMovedBackUploadsOnItsOrdinarySchedule) {
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    int earlierReply;  // the earlier life's one upload, a day ahead
    double expected;   // when the next upload goes, after the later life's new event at +10 s
  };
  const Case cases[] = {
      // Ordinary: 15 s after the new data, which is newer than the failure counted as now.
      {"a failed upload", 500, 10 + 15},
      // The backoff of a throttling reply counted as now.
      {"a throttled upload", 503, 43200},
      // An upload interval after the success, counted as now when the new event reads it.
      {"a successful upload", 204, 10 + 3600},
  };
  auto restart = [&] { endLaunch(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double launch = env().clock().now() + kDay;  // each case a day after the last
    env().clock().setNow(launch + kDay);
    services.route("POST", "/a", ScriptedReply::text(c.earlierReply, ""));
    start();
    logEvent();
    const size_t earlier = uploads();
    runUploadAfter(15, earlier + 1);
    restart();

    // The next launch, at the true time.
    env().clock().setNow(launch);
    logged().clear();
    services.route("POST", "/a", ScriptedReply::text(204, ""));
    start();
    env().scheduler().advance(10);
    logEvent();
    EXPECT_TRUE(logged().has(23338));
    auto at = armed();
    ASSERT_TRUE(at) << "nothing scheduled";
    EXPECT_DOUBLE_EQ(*at, launch + c.expected);
    runUploadAfter(*at - env().clock().now(), earlier + 2);
    EXPECT_EQ(storedBundles(), 0);
    restart();
  }
}

}  // namespace

namespace {

// A launch with the clock a day ahead stored its data and failed to upload it; the next launch,
// at the true clock, finds the collector still failing. The data counts as new once, when that
// launch first reads it, and from then on as that old: the attempts follow the retry ladder as
// they would for data stored then (in debug mode too), never one every few seconds.
TEST_F(UploadBackoffTest, DataStoredADayAheadIsRetriedOnTheLadderWhileTheCollectorFails) {
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    double ahead;  // the first launch's clock, ahead of the true one
    bool debug;
    double dataAt;  // when the data counts as stored, from the next launch's start
  };
  const Case cases[] = {
      // The same road at the true clock: the data stored 20 s before the next launch.
      {"the clock true", 0, false, -20},
      {"the clock a day ahead", kDay, false, 0},
      {"the clock a day ahead, in debug mode", kDay, true, 0},
  };
  // The retries after the first failure, from the data's time; then nothing until new data.
  const std::vector<double> ladder = {15 + 1800,      15 + 1800 * 3,  15 + 1800 * 7,
                                      15 + 1800 * 15, 15 + 1800 * 31, 15 + 1800 * 63};
  services.route("POST", "/a", ScriptedReply::text(500, ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double relaunch = env().clock().now() + 2 * kDay;  // each case well after the last
    monitor().setDebugModeEnabled(c.debug);
    env().clock().setNow(relaunch - 20 + c.ahead);
    start();
    logEvent();
    const size_t first = uploads();
    runUploadAfter(15, first + 1);
    endLaunch();

    env().clock().setNow(relaunch);
    start();
    std::vector<double> retries;
    for (auto at = armed(); at && retries.size() < ladder.size(); at = armed()) {
      retries.push_back(*at - (relaunch + c.dataAt));
      runUploadAfter(*at - env().clock().now(), first + 1 + retries.size());
    }
    ASSERT_EQ(retries.size(), ladder.size());
    for (size_t i = 0; i < ladder.size(); ++i) EXPECT_NEAR(retries[i], ladder[i], 1e-3) << i;
    EXPECT_EQ(storedBundles(), 1);
    // The next case's data and attempts are its own.
    for (const char* table : {"queue", "raw_events"}) {
      ASSERT_TRUE(onDatabaseQueue([&] {
                    return engine()->database()->store()->executeSQL(std::string("DELETE FROM ") +
                                                                     table);
                  }).ok());
    }
    APMPersistedConfig::sharedInstance()->setLastFailedUploadTimestamp(0);
    endLaunch();
    monitor().setDebugModeEnabled(false);
  }
}

}  // namespace
