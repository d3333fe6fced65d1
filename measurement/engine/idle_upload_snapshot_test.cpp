// An upload pass that finds nothing to send: a fetched experiment snapshot is still taken into
// use there, and with it the SBT value is asked for.
#include <algorithm>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/test_support.h"

namespace {

using apmtest::ConversionServiceTest;
using platform::Value;

class IdleUploadSnapshotTest : public ConversionServiceTest {
 protected:
  size_t configurationFetches() {
    size_t n = 0;
    for (const auto& r : services.requests())
      n += r.method == "GET" && r.path == "/config/app/" + identity_->dmpAppID;
    return n;
  }
  size_t uploads() {
    size_t n = 0;
    for (const auto& r : services.requests()) n += r.path == "/a";
    return n;
  }
  size_t sbtAsked() {
    return std::count(service_.calls.begin(), service_.calls.end(), "fetchSBTWithCompletion:");
  }
};

TEST_F(IdleUploadSnapshotTest, AnUploadPassWithNothingToSendTakesANewSnapshotIntoUse) {
  service_.sbt = 1250000;
  startWithService();
  settings({{"measurement.odm2_enabled", Value("1")}, {"measurement.sbt_enabled", Value("1")}});
  // The first pass fetches the configuration ("not found" keeps these settings); the passes
  // below find it fresh, so only the snapshot can have the value asked for.
  onWorker([](APMMeasurement& e) { e.uploadData(); });
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return configurationFetches() == 1 && !engine()->isNetworkRequestPending(); }));
  for (bool newSnapshot : {false, true}) {
    SCOPED_TRACE(newSnapshot ? "new snapshot" : "no new snapshot");
    onWorker([](APMMeasurement& e) { e.setSbtMicros(-1); });
    service_.calls.clear();
    logged().clear();
    if (newSnapshot) {
      // A fetched snapshot waits to be taken into use; the configuration is told of it.
      auto manager = APMEManager::sharedInstance();
      manager->taskManager(
          *manager->taskManager(),
          {apmetest::makeSnapshot("app_measurement", {{12, {{"sbt_enabled", 1}}}})}, {});
      env().drain();
    }
    onWorker([](APMMeasurement& e) { e.uploadData(); });
    EXPECT_TRUE(logged().has(23037));
    EXPECT_EQ(sbtAsked(), newSnapshot ? 1u : 0u);
    EXPECT_EQ(engine()->sbtMicros(), newSnapshot ? 1250000 : -1);
    // Taken into use once: the next pass asks for nothing.
    service_.calls.clear();
    onWorker([](APMMeasurement& e) { e.uploadData(); });
    EXPECT_EQ(sbtAsked(), 0u);
    EXPECT_EQ(configurationFetches(), 1u);
    EXPECT_EQ(uploads(), 0u);
  }
}

}  // namespace
