// The deferred deep link's road to the loopback deep-link service: a platform identity library
// that knows the device's advertising identifier, and a start that waits for the request.
#pragma once

#include <memory>
#include <optional>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace apmtest {

inline constexpr const char* kDeviceID = "8E1D1F0B-1B8A-4C4A-9B44-0E8AE4D8B2C7";

inline testkit::ScopedEnvOptions deepLinkOptions(testkit::FakeServices& services) {
  auto options = testkit::optionsFor(services);
  options.info = platform::Value{{APMDeferredDeepLinkEnabledPlistKey, true}};
  return options;
}

class DeferredDeepLinkRoadTest : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  explicit DeferredDeepLinkRoadTest(
      testkit::ScopedEnvOptions (*options)(testkit::FakeServices&) = deepLinkOptions)
      : EngineTest(options(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID,
                   testkit::ScriptedReply::text(404, ""));
    // A platform identity library that knows the device's advertising identifier.
    auto cls = env().runtime().defineClass(APMDefaultIdentitySupport::kPlatformClassName);
    cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
    auto answer = [](platform::Value v) {
      return [v](platform::runtime::Object&, const platform::runtime::Args&) {
        return platform::runtime::Arg(v);
      };
    };
    cls->addMethod("hasLimitedAdTracking", answer(true));
    cls->addMethod("resettableDeviceID", answer(kDeviceID));
    library_ = cls->make();
    std::weak_ptr<platform::runtime::Object> instance = library_;
    cls->addClassMethod("sharedInstance",
                        [instance](platform::runtime::Class&, const platform::runtime::Args&) {
                          return platform::runtime::Arg(instance.lock());
                        });
    // Made again over the library. The identifier is fetched on the library's queue; the first
    // answer comes after that.
    APMDefaultIdentitySupport::resetForTesting();
    APMIdentity::resetForTesting();
    APMDefaultIdentitySupport::sharedInstance()->resettableDeviceID();
    env().drain();
  }

  // Starts measurement and waits until the deep-link request has been answered.
  std::optional<testkit::RecordedRequest> startAndAwaitRequest() {
    start();
    // The configuration has never been fetched, so the request waits for the first fetch,
    // which the first upload attempt makes.
    APMAnalytics::logEventWithName("level_complete", platform::Value::map());
    env().drain();
    env().scheduler().advance(15);
    auto request = [&]() -> std::optional<testkit::RecordedRequest> {
      for (auto& r : services.requests()) {
        if (r.path == APMDeferredDeepLinkPath) return r;
      }
      return std::nullopt;
    };
    EXPECT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return request() && !engine()->isNetworkRequestPending(); }));
    env().drain();
    return request();
  }
  // Starts measurement and waits until the first configuration fetch, after which a pending
  // deep-link request would have gone out, is done with.
  void startAndAwaitFetch() {
    start();
    APMAnalytics::logEventWithName("level_complete", platform::Value::map());
    env().drain();
    env().scheduler().advance(15);
    auto fetched = [&] {
      for (const auto& r : services.requests())
        if (r.path == "/config/app/" + identity_->dmpAppID) return true;
      return false;
    };
    EXPECT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return fetched() && !engine()->isNetworkRequestPending(); }));
    env().drain();
  }
  bool askedForTheDeepLink() {
    for (const auto& r : services.requests())
      if (r.path == APMDeferredDeepLinkPath) return true;
    return false;
  }
  std::shared_ptr<APMPersistedConfig> persisted() { return APMPersistedConfig::sharedInstance(); }

  platform::runtime::ObjectPtr library_;
};

}  // namespace apmtest
