// Uploads when the database fails under them: bundles that cannot be read are neither sent nor
// lost, and a property that cannot be read does not hold the bundles back.
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/sql_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;
using testkit::ServicesFirst;

class UploadStoreFailureTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  UploadStoreFailureTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }
  void SetUp() override { start(); }

  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }
  // Advances the fake clock to the armed upload and lets the loopback replies arrive.
  void runUploadAfter(double seconds, size_t expectedUploads) {
    env().scheduler().advance(seconds);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return uploads().size() >= expectedUploads && !engine()->isNetworkRequestPending();
    }));
  }
  void sql(const std::string& statement) { apmtest::runSQL(*engine(), statement); }
  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }
  // Event names of every uploaded bundle, in order.
  std::vector<std::string> uploadedNames() {
    std::vector<std::string> names;
    for (const auto& r : uploads())
      for (const auto& b : apmtest::decodeBatch(r.body))
        for (const auto& e : b.events) names.push_back(e.name);
    return names;
  }
};

// The upload's own read of the queue fails: nothing is sent, the failure is logged, and the
// events wait in the store until the next upload takes them all.
TEST_F(UploadStoreFailureTest, BundlesThatCannotBeReadAreNeitherSentNorLost) {
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  sql("ALTER TABLE queue RENAME TO queue_aside");
  logged().clear();
  runUploadAfter(15, 0);
  env().drain();
  sql("ALTER TABLE queue_aside RENAME TO queue");
  EXPECT_TRUE(logged().has(23036));
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(rawEvents().size(), 1u);
  EXPECT_EQ(storedBundles(), 0);

  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  runUploadAfter(3600, 1);
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"level_complete", "checkout_step"}));
  EXPECT_TRUE(rawEvents().empty());
  EXPECT_EQ(storedBundles(), 0);
}

// The personalised-ads property travels with the bundles when it can be read; a property table
// that cannot be read holds no bundle back.
TEST_F(UploadStoreFailureTest, AnUnreadablePropertyTableHoldsNoBundleBack) {
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  bool made = false;
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "test", [&] { made = engine()->bundleRawEvents(); });
  ASSERT_TRUE(made);
  sql("ALTER TABLE user_attributes RENAME TO user_attributes_aside");
  runUploadAfter(15, 1);
  env().drain();
  sql("ALTER TABLE user_attributes_aside RENAME TO user_attributes");
  EXPECT_EQ(uploadedNames(), std::vector<std::string>{"level_complete"});
  EXPECT_EQ(storedBundles(), 0);
}

// A refused batch whose retry counts cannot be recorded keeps its bundles for the next try.
TEST_F(UploadStoreFailureTest, BundlesWhoseRetryCountCannotBeRecordedAreKeptAndSentLater) {
  services.route("POST", "/a", ScriptedReply::text(500, ""));
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON queue BEGIN SELECT RAISE(ABORT, 'refused'); END");
  logged().clear();
  runUploadAfter(15, 1);
  env().drain();
  sql("DROP TRIGGER refuse");
  EXPECT_TRUE(logged().has(23166));
  EXPECT_EQ(storedBundles(), 1);

  services.route("POST", "/a", ScriptedReply::text(204, ""));
  runUploadAfter(4 * 3600, 2);
  EXPECT_EQ(uploadedNames(), (std::vector<std::string>{"level_complete", "level_complete"}));
  EXPECT_EQ(storedBundles(), 0);
}

}  // namespace
