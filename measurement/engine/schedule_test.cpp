// When uploads are scheduled, and which stored bundles travel together.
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
  };
  const std::vector<Case> cases = {
      {"no success yet", 0, 0, now + 15},
      {"a success ten minutes ago", now - 600, 0, now - 600 + 3600},
      {"one failure since the data", 0, now + 1, now + 15 + 1800},
      {"a later failure", 0, now + 15 + 1800, now + 15 + 1800 + 3600},
      {"retries exhausted", 0, now + 15 + 1800 * 63, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted->setLastSuccessfulUploadTimestamp(c.success);
    persisted->setLastFailedUploadTimestamp(c.failure);
    EXPECT_DOUBLE_EQ(nextUploadingTime(), c.expected);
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
