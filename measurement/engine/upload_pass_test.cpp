// What one upload pass does against the loopback measurement service: how many bundles it makes
// before it sends, and when the upload is armed after a backoff.
#include <algorithm>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

// Starts before the environment so that the environment can name its address.
class UploadPassTest : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  UploadPassTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }
  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }
  std::optional<double> armed() {
    auto t = engine()->alarm()->scheduledTimestamp();
    if (t && *t == 0) return std::nullopt;
    return t;
  }
  void clearStore() {
    for (const char* statement : {"DELETE FROM raw_events", "DELETE FROM queue"})
      ASSERT_TRUE(onDatabaseQueue([&] {
                    return engine()->database()->store()->executeSQL(statement);
                  }).ok());
  }
  // Runs the armed upload and lets its reply arrive: the bundles of its batch.
  std::vector<apmtest::ReceivedBundle> runArmedUpload() {
    const size_t before = uploads().size();
    auto at = armed();
    EXPECT_TRUE(at);
    if (!at) return {};
    env().scheduler().advance(*at - env().clock().now());
    EXPECT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return uploads().size() > before && !engine()->isNetworkRequestPending(); }));
    auto received = uploads();
    return received.size() > before ? apmtest::decodeBatch(received.back().body)
                                    : std::vector<apmtest::ReceivedBundle>{};
  }
  // Runs the armed upload and those that follow it at once, until every stored event is sent:
  // the number of bundles of each batch.
  std::vector<size_t> uploadEverything() {
    const size_t before = uploads().size();
    auto at = armed();
    EXPECT_TRUE(at);
    if (!at) return {};
    env().scheduler().advance(std::max(0.0, *at - env().clock().now()));
    EXPECT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return rawEvents().empty() && apmtest::queuedBundles(*engine()).empty() &&
             !engine()->isNetworkRequestPending();
    }));
    std::vector<size_t> batches;
    auto received = uploads();
    for (size_t i = before; i < received.size(); ++i)
      batches.push_back(apmtest::decodeBatch(received[i].body).size());
    return batches;
  }
};

// An upload pass makes at most the configured number of bundles; the other runs of events wait
// for the next pass.
TEST_F(UploadPassTest, APassMakesAtMostTheConfiguredNumberOfBundles) {
  // "Not found": the defaults stay, and the first upload has the configuration fetched.
  services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  ASSERT_EQ(runArmedUpload().size(), 1u);
  // The count is read as an interval: its text is in thousandths.
  engine()->remoteConfigInstance()->setCachedValues(
      {{"measurement.upload.max_bundles_created_per_iteration", Value("2000")}});
  // Three hours: three runs of events, each a bundle of its own.
  const double now = env().clock().now();
  for (double at : {now - 7200, now - 3600, now}) {
    APMAnalytics::logInternalEventWithOrigin("auto", "_vs", at, Value::map());
    env().drain();
  }
  // A pass that sent leaves the rest to the next one, which follows at once.
  EXPECT_EQ(uploadEverything(), (std::vector<size_t>{2, 1}));
}

// A backoff holds the next upload back for its interval; once that has passed, the upload is
// armed as if there had been none.
TEST_F(UploadPassTest, ABackoffHoldsTheUploadBackOnlyForItsInterval) {
  // The default backoff interval is twelve hours.
  const double hour = 3600;
  start();
  struct Case {
    const char* label;
    double backoffAgo;  // 0: none
    double armedIn;
  };
  const std::vector<Case> cases = {
      {"no backoff", 0, 15},
      {"a backoff an hour ago", hour, 11 * hour},
      {"a backoff thirteen hours ago", 13 * hour, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    clearStore();
    engine()->alarm()->cancel();
    env().clock().advance(86400);
    const double now = env().clock().now();
    APMPersistedConfig::sharedInstance()->setLastBackoffTimestamp(c.backoffAgo ? now - c.backoffAgo
                                                                               : 0);
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    auto at = armed();
    ASSERT_TRUE(at);
    EXPECT_DOUBLE_EQ(*at - now, c.armedIn);
  }
}

// The test identity with a vendor device identifier of the test's own, stamped into bundles
// that have none.
class VendorIdentity : public apmtest::FakeIdentity {
 public:
  std::string vendor;
  void updateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle, bool forced) override {
    FakeIdentity::updateConsentSignalsAndIdentifiers(bundle, forced);
    if (!vendor.empty() && !NANOHasField(&bundle, apmslot::kBundleVendorDeviceID))
      NANOSetString(&bundle, apmslot::kBundleVendorDeviceID, vendor);
  }
};

// Bundles travel together only while their vendor device identifiers agree: a batch ends at the
// first bundle of another one.
TEST_F(UploadPassTest, ABatchHoldsTheBundlesOfOneVendorIdentifier) {
  auto vendors = std::make_shared<VendorIdentity>();
  identity_ = vendors;
  services_.identity = vendors;
  APMSetEngineServices(services_);
  services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
  start();
  struct Case {
    const char* label;
    std::vector<std::string> vendors;  // one an event, an hour apart
    std::vector<size_t> batches;
  };
  const std::vector<Case> cases = {
      {"one identifier", {"vendor-1", "vendor-1"}, {2}},
      {"two identifiers", {"vendor-1", "vendor-2"}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const double now = env().clock().now();
    double at = now - 3600 * static_cast<double>(c.vendors.size());
    for (const auto& vendor : c.vendors) {
      vendors->vendor = vendor;
      APMAnalytics::logInternalEventWithOrigin("auto", "_vs", at += 3600, Value::map());
      env().drain();
    }
    EXPECT_EQ(uploadEverything(), c.batches);
  }
}

}  // namespace
