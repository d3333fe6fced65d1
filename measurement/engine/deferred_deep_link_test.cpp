// The deferred deep link asked of the loopback deep-link service at start-up: the GET with its
// query, and what its answer leaves in the persisted state.
#include "measurement/reporting/deferred_deep_link.h"

#include "measurement/base/user_defaults.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/deferred_deep_link_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/search_ad_reporter.h"
#include "platform/foundation/url.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

namespace rt = platform::runtime;
using apmtest::deepLinkOptions;
using apmtest::DeferredDeepLinkRoadTest;
using apmtest::kDeviceID;
using platform::Value;
using testkit::ScriptedReply;
using testkit::ServicesFirst;

// The switch must be a number holding YES; the word "YES" is not one.
testkit::ScopedEnvOptions textSwitchOptions(testkit::FakeServices& services) {
  auto options = deepLinkOptions(services);
  options.info = Value{{APMDeferredDeepLinkEnabledPlistKey, "YES"}};
  return options;
}

class DeferredDeepLinkTextSwitchTest : public DeferredDeepLinkRoadTest {
 protected:
  DeferredDeepLinkTextSwitchTest() : DeferredDeepLinkRoadTest(textSwitchOptions) {}
};

TEST_F(DeferredDeepLinkTextSwitchTest, ASwitchWrittenAsTextAsksForNothing) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  startAndAwaitFetch();
  EXPECT_FALSE(askedForTheDeepLink());
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
}

// Consent given before the engine starts reaches the gate: with ad storage denied the
// advertising identifier may not be sent, so nothing is asked and nothing is marked done.
TEST_F(DeferredDeepLinkRoadTest, DeniedAdStorageBeforeStartUpAsksForNothing) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  APMAnalyticsConsent::setConsent(Value{{"ad_storage", "denied"}});
  startAndAwaitFetch();
  EXPECT_FALSE(askedForTheDeepLink());
  EXPECT_TRUE(logged().has(23252));
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 0);
}

// A deep link the launch left behind is reported as the campaign; the service is not asked
// on that start-up.
TEST_F(DeferredDeepLinkRoadTest, AStoredDeepLinkIsReportedInsteadOfAsking) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  APMUserDefaults::sharedUserDefaults()->setObject(
      Value("razivozev://promo?utm_source=poster&utm_campaign=spring"), APMUserDefaultsDeepLinkKey);
  startAndAwaitFetch();
  EXPECT_FALSE(askedForTheDeepLink());
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 0);
}

testkit::ScopedEnvOptions debugArgumentOptions(testkit::FakeServices& services) {
  auto options = deepLinkOptions(services);
  options.arguments.push_back(APMDebugDeferredDeepLinkApplicationArgument);
  return options;
}

class DeferredDeepLinkDebugTest : public DeferredDeepLinkRoadTest {
 protected:
  DeferredDeepLinkDebugTest() : DeferredDeepLinkRoadTest(debugArgumentOptions) {}
};

// Outside a store build the debug launch argument asks the service for its test link.
TEST_F(DeferredDeepLinkDebugTest, TheDebugArgumentAsksForTheTestLink) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  auto request = startAndAwaitRequest();
  ASSERT_TRUE(request);
  EXPECT_NE(request->target.find("&retry=0&ddl_test=1&"), std::string::npos) << request->target;
}

TEST_F(DeferredDeepLinkRoadTest, AnAnsweredRequestCompletesTheRetrievalAndOffersTheLink) {
  services.route(
      "GET", APMDeferredDeepLinkPath,
      ScriptedReply::text(200, R"({"deeplink":"razivozev://promo/7","timestamp":"t1"})"));
  auto request = startAndAwaitRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  // The default configuration puts the device in the regulated region; consent is unset.
  EXPECT_EQ(request->target,
            std::string(APMDeferredDeepLinkPath) + "?sdk_version=130001&rdid=" + kDeviceID +
                "&id_type=idfa&bundleid=com.razivozev.tests&retry=0&gcs=G1--&dma=1");

  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(),
            Value(APMDeferredDeepLinkRetrievalSuccess));
  EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 0);
  EXPECT_TRUE(logged().has(23200));
  // Offered on the main queue, where no delegate takes it.
  EXPECT_TRUE(logged().has(23204));
}

// Ad personalization consent given before start-up travels as "npa"; unset, it stays out.
class DeferredDeepLinkPersonalizationTest
    : public DeferredDeepLinkRoadTest,
      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(DeferredDeepLinkPersonalizationTest, TheRequestCarriesTheAdPersonalizationConsent) {
  const auto [consent, ending] = GetParam();
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  APMAnalyticsConsent::setConsent(Value{{"ad_personalization", consent}});
  auto request = startAndAwaitRequest();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->target.ends_with(ending)) << request->target;
}

INSTANTIATE_TEST_SUITE_P(Consent, DeferredDeepLinkPersonalizationTest,
                         ::testing::Values(std::pair{"granted", "&dma=1&npa=0"},
                                           std::pair{"denied", "&dma=1&npa=1"}));

// After the first fetch the deep link is asked for in place of an upload: the engine has one
// request of its own in flight at a time, and the deep link's answer schedules the upload.
TEST_F(DeferredDeepLinkRoadTest, TheFetchAsksForTheDeepLinkInPlaceOfAnUpload) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  services.route("POST", "/a", ScriptedReply::text(204, ""));
  auto request = startAndAwaitRequest();
  ASSERT_TRUE(request);
  EXPECT_FALSE(logged().has(23034));
  std::vector<std::string> paths;
  for (const auto& r : services.requests())
    if (r.path != "/sdk-exp") paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/config/app/" + identity_->dmpAppID,
                                             APMDeferredDeepLinkPath}));
  auto armed = engine()->alarm()->scheduledTimestamp();
  ASSERT_TRUE(armed);
  env().scheduler().advance(std::max(0.0, *armed - env().clock().now()) + 0.001);
  EXPECT_TRUE(utilities::testing::pumpUntil(env(), [&] {
    for (const auto& r : services.requests())
      if (r.path == "/a") return !engine()->isNetworkRequestPending();
    return false;
  }));
}

TEST_F(DeferredDeepLinkRoadTest, FailedRequestsCountUpToTheLimitAndThenNoMoreAreSent) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  // One launch each: the attempt number travels in "retry".
  const Case cases[] = {
      {"server error", ScriptedReply::text(503, "")},
      {"not found", ScriptedReply::text(404, "")},
  };
  auto restart = [&] { endLaunch(); };
  persisted()->setDeferredDeepLinkRetryCount(3);
  int64_t count = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.clearRequests();
    services.route("GET", APMDeferredDeepLinkPath, c.reply);
    auto request = startAndAwaitRequest();
    ASSERT_TRUE(request);
    EXPECT_NE(request->target.find("&retry=" + std::to_string(count) + "&"), std::string::npos)
        << request->target;
    ++count;
    EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), count);
    EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
    EXPECT_TRUE(logged().has(23199));
    restart();
  }

  // The fifth failure was the last attempt: the next launch gives up for good.
  services.clearRequests();
  start();
  env().scheduler().advance(15);
  env().drain();
  EXPECT_TRUE(logged().has(23195));
  EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(),
            Value(APMDeferredDeepLinkRetrievalFailed));
  for (const auto& r : services.requests()) EXPECT_NE(r.path, APMDeferredDeepLinkPath);
}

// Start-up starts the search-ad reporter: with the platform's attribution class linked, its
// look-up reaches the loopback attribution service and the campaign it answers is stored.
class SearchAdRoadTest : public ServicesFirst, public apmtest::EngineTest {
 protected:
  SearchAdRoadTest() : EngineTest(testkit::optionsFor(services), /*reachable=*/true) {
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
  }
};

TEST_F(SearchAdRoadTest, StartUpLooksUpTheSearchAdCampaign) {
  services.route("POST", "/api/v1/",
                 ScriptedReply::text(200, R"({"attribution": true, "campaignId": 42,
                                              "keywordId": 7, "adId": 3})"));
  auto cls = env().runtime().defineClass(kAPMSearchAdAttributionClass);
  cls->addClassMethod("attributionTokenWithError:",
                      [](rt::Class&, const rt::Args&) { return rt::Arg(std::string("token-9")); });
  start();
  const auto lookedUp = [&] {
    for (const auto& r : services.requests())
      if (r.path == "/api/v1/") return true;
    return false;
  };
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
    return lookedUp() &&
           APMPersistedConfig::sharedInstance()->searchAdCampaignValue() == Value(true);
  }));
  env().drain();
  bool campaign = false;
  for (const auto& row : rawEvents()) {
    const auto& p = row.rawEvent().parameters();
    const std::string* id = p.count("campaign") ? p.at("campaign").stringValue() : nullptr;
    campaign = campaign || (row.rawEvent().name() == "_cmp" && id && *id == "42");
  }
  EXPECT_TRUE(campaign);
}

}  // namespace
