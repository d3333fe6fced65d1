// The conversion service's SBT value rides in the bundle of every event stored while the setting
// is on and a value was fetched; a failed fetch or the setting off leaves the field out.
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"

namespace {

using platform::Value;
using apmtest::ConversionServiceTest;

TEST_F(ConversionServiceTest, AnEventsBundleCarriesTheFetchedSBTValueOnlyWhileTheSettingIsOn) {
  struct Case {
    const char* label;
    const char* setting;
    bool fetchFails;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"on with a value", "1", false, true},
      {"on after a failed fetch", "1", true, false},
      {"off", "0", false, false},
  };
  service_.sbt = 1250000;
  startWithService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.odm2_enabled", Value("1")}, {"measurement.sbt_enabled", Value("1")}});
    if (c.fetchFails) {
      service_.sbtError = platform::Error("ODC", 4, "no sbt");
    } else {
      service_.sbtError.reset();
    }
    onWorker([](APMMeasurement& e) { e.fetchSBT(); });
    settings(
        {{"measurement.odm2_enabled", Value("1")}, {"measurement.sbt_enabled", Value(c.setting)}});
    APMAnalytics::logEventWithName("level_up", Value::map());
    env().drain();
    ASSERT_TRUE(apmtest::bundleOnce(*engine()));
    auto bundles = apmtest::queuedBundles(*engine());
    ASSERT_FALSE(bundles.empty());
    const auto* bundle = bundles.back().bundle.get();
    EXPECT_EQ(NANOHasField(bundle, apmslot::kBundleSBTMicros), c.carried);
    if (c.carried) {
      EXPECT_EQ(NANOGetInt64(bundle, apmslot::kBundleSBTMicros), 1250000);
    }
  }
}

}  // namespace
