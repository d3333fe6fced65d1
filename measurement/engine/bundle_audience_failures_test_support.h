// Bundling on a started engine whose database a test breaks on the worker queue, with analytics
// storage granted or denied.
#pragma once

#include <string>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"

namespace apmtest {

class BundleAudienceFailureTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(apmtest::executeOnWorkerQueue(*engine(), statement)) << statement;
  }
  // The stored lifetime engagement total; null: none.
  platform::Value lifetimeEngagement() {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_lte"); });
    if (!stored.ok() || !*stored) return platform::Value();
    return (*stored)->value().object();
  }
};

// The engine's consent with analytics storage denied, nothing else.
class AnalyticsStorageDenied : public APMNeutralEngineConsent {
 public:
  bool isAnalyticsStorageDenied() override { return true; }
};

class DeniedAudienceFailureTest : public BundleAudienceFailureTest {
 protected:
  void SetUp() override {
    services_.consent = std::make_shared<AnalyticsStorageDenied>();
    APMSetEngineServices(services_);
    BundleAudienceFailureTest::SetUp();
  }
};

}  // namespace apmtest
