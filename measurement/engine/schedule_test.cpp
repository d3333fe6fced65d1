// When uploads are scheduled, and which stored bundles travel together.
#include <optional>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class ScheduleTest : public apmtest::EngineTest {
 protected:
  void SetUp() override { start(); }
  double nextUploadingTime() {
    double t = 0;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { t = engine()->nextUploadingTime(); });
    return t;
  }
  static std::shared_ptr<APMPBMeasurementBundle> bundle(const std::string& appID,
                                                        const std::string& device) {
    auto b = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(b.get(), apmslot::kBundleAppID, appID);
    if (!device.empty()) NANOSetString(b.get(), apmslot::kBundleResettableDeviceID, device);
    return b;
  }
};

TEST_F(ScheduleTest, TheNextUploadFollowsSuccessesFailuresAndTheRetryLadder) {
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(nextUploadingTime(), 0);  // nothing stored
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  const double now = env().clock().now();
  struct Case {
    const char* label;
    double success, failure, expected;
    double readAt = 0;  // when the schedule is read, if not at the data's time: after the failure
  };
  const std::vector<Case> cases = {
      {"no success yet", 0, 0, now + 15},
      {"a success ten minutes ago", now - 600, 0, now - 600 + 3600},
      {"one failure since the data", 0, now + 1, now + 15 + 1800},
      {"a later failure", 0, now + 15 + 1800, now + 15 + 1800 + 3600, now + 15 + 1800 + 1},
      {"retries exhausted", 0, now + 15 + 1800 * 63, 0, now + 15 + 1800 * 63 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().clock().setNow(c.readAt ? c.readAt : now);
    persisted->setLastSuccessfulUploadTimestamp(c.success);
    persisted->setLastFailedUploadTimestamp(c.failure);
    EXPECT_DOUBLE_EQ(nextUploadingTime(), c.expected);
  }
  env().clock().setNow(now);
}

// Realtime data and debug mode shorten the wait; data stamped a little ahead (clocks that
// disagree by seconds) counts from as far in the past, and data stamped further ahead, by a
// clock since moved back, counts as new now.
TEST_F(ScheduleTest, TheWaitFollowsRealtimeDataDebugModeAndTheClock) {
  auto persisted = APMPersistedConfig::sharedInstance();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  const double now = env().clock().now();
  struct Case {
    const char* label;
    double success, failure;
    bool realtime, debug;
    double storedAhead;
    double expected;
  };
  const Case cases[] = {
      {"hourly after a recent success", now - 5, 0, false, false, 0, now - 5 + 3600},
      {"a realtime event", now - 5, 0, true, false, 0, now - 5 + 10},
      {"debug mode", 0, 0, false, true, 0, now + 1},
      {"data stamped 5 s ahead", 0, 0, false, false, 5, now - 5 + 15},
      {"data stamped 100 s ahead", 0, 0, false, false, 100, now + 15},
      {"a failure as old as the data", 0, now, false, false, 0, now + 15 + 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted->setLastSuccessfulUploadTimestamp(c.success);
    persisted->setLastFailedUploadTimestamp(c.failure);
    monitor().setDebugModeEnabled(c.debug);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL(
                      "UPDATE raw_events SET is_realtime = " + std::to_string(c.realtime ? 1 : 0) +
                      ", timestamp = " + std::to_string(now + c.storedAhead));
                }).ok());
    EXPECT_DOUBLE_EQ(nextUploadingTime(), c.expected);
  }
  monitor().setDebugModeEnabled(false);

  // A stored bundle is data too: its time can be the newest, and a realtime one shortens the wait.
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->store()->executeSQL(
                    "UPDATE raw_events SET is_realtime = 0, timestamp = " +
                    std::to_string(now - 50000));
              }).ok());
  auto queued = bundle("1:1234567890:macos:feedc0de", "");
  NANOSetInt64(queued.get(), apmslot::kBundleEndTimestamp, static_cast<int64_t>(now * 1000));
  ASSERT_TRUE(
      onDatabaseQueue([&] { return engine()->database()->insertBundle(*queued, true); }).ok());
  persisted->setLastFailedUploadTimestamp(0);
  persisted->setLastSuccessfulUploadTimestamp(0);
  EXPECT_NEAR(nextUploadingTime(), now + 15, 1e-3);
  persisted->setLastSuccessfulUploadTimestamp(now - 5);
  EXPECT_DOUBLE_EQ(nextUploadingTime(), now - 5 + 10);
}

// Data stamped a day ahead, by a clock since moved back, counts as new when first read and as
// that old at every later reading: a failure since then applies the retry ladder, while an event
// stored since at the clock is as new as its time says.
TEST_F(ScheduleTest, DataStampedAheadCountsAsNewOnceAndDataStoredSinceAsItsTime) {
  auto persisted = APMPersistedConfig::sharedInstance();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  const double start = env().clock().now();
  ASSERT_TRUE(onDatabaseQueue([&] {
                return engine()->database()->store()->executeSQL(
                    "UPDATE raw_events SET timestamp = " + std::to_string(start + 86400));
              }).ok());
  struct Step {
    const char* label;
    double at;                   // the clock, from the start
    std::optional<double> fail;  // a failed attempt then, from the start
    bool newEvent;               // an event stored at the clock
    double expected;             // from the start
  };
  const Step steps[] = {
      {"first read", 0, std::nullopt, false, 15},
      {"a failure since", 15, 15, false, 15 + 1800},
      {"read again later", 900, std::nullopt, false, 15 + 1800},
      {"an event stored since", 2000, std::nullopt, true, 2000 + 15},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    env().clock().setNow(start + s.at);
    if (s.fail) persisted->setLastFailedUploadTimestamp(start + *s.fail);
    if (s.newEvent) {
      APMAnalytics::logEventWithName("level_up", Value::map());
      env().drain();
    }
    EXPECT_DOUBLE_EQ(nextUploadingTime(), start + s.expected);
  }
}

// Without a network nothing is armed; the engine waits for the network to come back and then
// schedules again.
TEST_F(ScheduleTest, WithoutANetworkTheEngineWaitsForItToComeBack) {
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  EXPECT_TRUE(logged().has(23026));
  EXPECT_FALSE(engine()->alarm()->scheduledTimestamp().value_or(0));
  auto delegate = engine()->network()->reachabilityDelegate();
  EXPECT_EQ(delegate.get(), static_cast<DVUNetworkReachabilityDelegate*>(engine().get()));
  logged().clear();
  engine()->reachabilityDidChange();
  env().drain();
  EXPECT_TRUE(logged().has(23026));
}

// Waiting for a network (or for an alarm far ahead), the engine may not run again before the
// process ends: the state is written to disk then, not after the usual pause.
TEST_F(ScheduleTest, WhileTheUploadWaitsTheStateIsOnDisk) {
  const std::string key = std::string(APMPersistedConfig::kKeyPrefix) + "last_successful_upload";
  const double success = env().clock().now() - 5;
  APMPersistedConfig::sharedInstance()->setLastSuccessfulUploadTimestamp(success);
  auto onDisk = [&] {
    auto file = APMPersistentDictionary::initWithFileName(APMPersistedConfig::kSuiteName, 0);
    return file ? file->objectForKey(key) : Value();
  };
  ASSERT_NE(onDisk(), Value(success));  // the usual write waits for the clock
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  EXPECT_TRUE(logged().has(23026));
  EXPECT_EQ(onDisk(), Value(success));
}

class ReachableScheduleTest : public apmtest::EngineTest {
 protected:
  ReachableScheduleTest() : EngineTest({}, /*reachable=*/true) {}
};

// An alarm armed for no later than the next upload is kept; one armed later is brought forward.
TEST_F(ReachableScheduleTest, AnArmedAlarmIsKeptWhenEarlierAndBroughtForwardWhenLater) {
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  const double now = env().clock().now();
  const double next = now + 15;
  ASSERT_NEAR(engine()->alarm()->scheduledTimestamp().value_or(0), next, 1e-3);
  struct Case {
    const char* label;
    double armedIn;
    double expected;
    int64_t code;
  };
  const Case cases[] = {
      {"armed earlier", 5, now + 5, 23027},
      {"armed later", 100, next, 23028},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      engine()->alarm()->runAfterDelay(c.armedIn, [] {});
      engine()->updateSchedule();
    });
    EXPECT_NEAR(engine()->alarm()->scheduledTimestamp().value_or(0), c.expected, 1e-3);
    EXPECT_TRUE(logged().has(c.code));
  }
}

TEST_F(ScheduleTest, OnlyTheLeadingRunOfOneAppAndDeviceTravelsTogether) {
  using Pair = APMMeasurement::BundlePair;
  std::vector<Pair> pairs = {{bundle("app.one", "dev-1"), 1},
                             {bundle("app.one", ""), 2},
                             {bundle("app.two", "dev-1"), 3},
                             {bundle("app.one", "dev-1"), 4}};
  auto kept = engine()->filteredBundlesWithCompatibleAppID("app.one", "dev-1", "", pairs);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].rowID, 2);
  pairs[1] = {bundle("app.one", "dev-2"), 2};
  EXPECT_EQ(engine()->filteredBundlesWithCompatibleAppID("app.one", "dev-1", "", pairs).size(), 1u);
  EXPECT_TRUE(
      engine()->filteredBundlesWithCompatibleAppID("app.one", "dev-1", "v-1", pairs).empty());
  EXPECT_TRUE(logged().has(23042));
}

}  // namespace
