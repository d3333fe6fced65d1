// The engine against a loopback configuration service, for the tests of the configuration fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace apmtest {

// Start before the environment so that the environment can name their address.
struct ConfigurationServiceFirst : testkit::ServicesFirst {
  testkit::FakeConfigurationService configurations{services};
};

// The configuration service serves what `served` makes for the app, with both validators, and
// the upload service takes every batch.
class ConfigFetchFixture : public ConfigurationServiceFirst, public EngineTest {
 protected:
  static constexpr const char* kETag = "\"v7\"";
  static constexpr const char* kLastModified = "Sat, 12 Dec 2026 10:00:00 GMT";

  explicit ConfigFetchFixture(
      const std::function<platform::Bytes(const std::string& appID)>& served)
      : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    configurations.setConfiguration(identity_->dmpAppID, served(identity_->dmpAppID), kETag,
                                    kLastModified);
    services.route("POST", "/a", testkit::ScriptedReply::text(204, ""));
  }

  // Fetches now, on the worker queue, and waits for the reply to be handled.
  void fetch() {
    ASSERT_TRUE(
        utilities::testing::pumpUntil(env(), [&] { return !engine()->isNetworkRequestPending(); }));
    const size_t before = configurations.count();
    auto measurement = engine();
    measurement->scheduler()->workerQueue()->async(
        [measurement] { measurement->fetchRemoteConfig(); });
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      return configurations.count() > before && !engine()->isNetworkRequestPending();
    }));
  }

  std::vector<testkit::RecordedRequest> requestsTo(const std::string& prefix) {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Whether `count` uploads have reached the service, with nothing left in flight.
  bool uploadsReach(size_t count) {
    return utilities::testing::pumpUntil(env(), [&] {
      return requestsTo("/a").size() >= count && !engine()->isNetworkRequestPending();
    });
  }

  // The stored configuration's version: -1 without one, -2 when it cannot be read.
  int64_t storedVersion() {
    auto stored = onDatabaseQueue([&] { return engine()->database()->queryMeasurementConfig(); });
    if (!stored.ok()) return -2;
    return *stored && NANOHasField(stored->get(), 0) ? NANOGetInt64(stored->get(), 0) : -1;
  }
  double storedUpdateTime() {
    auto stamp =
        onDatabaseQueue([&] { return engine()->database()->lastRemoteConfigUpdateTimestamp(); });
    return stamp.ok() ? stamp->value_or(0) : -1;
  }
};

}  // namespace apmtest
