// The deferred deep link's request when it gets no usable answer (no reply at all, or a body past
// its limit), when its text cannot be a URL, when the bundle's switch is off, and when a store
// build is launched with the debug argument.
#include <filesystem>

#include "measurement/base/aeu.h"
#include "measurement/engine/deferred_deep_link_test_support.h"
#include "utilities/network.h"
#include "utilities/service_addresses.h"

namespace {

using apmtest::DeferredDeepLinkRoadTest;
using platform::Value;
using testkit::ScriptedReply;

// What is stored is the status's answer: a reply cut at its body limit keeps its status, and a
// connection that ends with no reply is a failed attempt.
TEST_F(DeferredDeepLinkRoadTest, ARequestWithoutAUsableBodyIsJudgedByItsStatusAlone) {
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool complete;  // else counted as a failed attempt
  };
  auto pastLimit = [](int status) {
    ScriptedReply reply = ScriptedReply::text(status, "");
    reply.streamedBodyBytes = kDVUNetworkMaximumReplyBytes * 2;
    return reply;
  };
  ScriptedReply reset;
  reset.reset = true;
  const Case cases[] = {
      {"a success past the limit", pastLimit(200), true},
      {"a failure past the limit", pastLimit(503), false},
      {"no reply", reset, false},
      {"an empty success", ScriptedReply::text(200, ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    endLaunch();
    persisted()->setDeferredDeepLinkRetrievalComplete(Value());
    persisted()->setDeferredDeepLinkRetryCount(0);
    services.clearRequests();
    services.route("GET", APMDeferredDeepLinkPath, c.reply);
    logged().clear();
    ASSERT_TRUE(startAndAwaitRequest());
    if (c.complete) {
      EXPECT_EQ(persisted()->deferredDeepLinkRetrievalComplete(),
                Value(APMDeferredDeepLinkRetrievalSuccess));
      EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 0);
    } else {
      EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
      EXPECT_EQ(persisted()->deferredDeepLinkRetryCount(), 1);
    }
    // Nothing is offered: the head of a cut body is no link.
    EXPECT_FALSE(logged().has(23200));
    EXPECT_FALSE(logged().has(23204));
  }
}

// A request whose text cannot be a URL (a service base with a broken escape, which the
// address check lets through) is not sent and leaves no request pending; with the base mended
// the same call asks again.
TEST_F(DeferredDeepLinkRoadTest, ARequestThatCannotBeAURLIsNotSent) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(503, ""));
  ASSERT_TRUE(startAndAwaitRequest());
  auto& environment = env().env().process.environment;
  const std::string base = environment["RAZIVOZEV_SERVICES"];
  struct Case {
    const char* label;
    std::string base;
    bool sent;
  };
  const Case cases[] = {
      {"a broken escape in the base", base + "/%zz", false},
      {"the base", base, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(utilities::validateServiceBase(c.base).ok());
    environment["RAZIVOZEV_SERVICES"] = c.base;
    services.clearRequests();
    logged().clear();
    auto e = engine();
    e->scheduler()->scheduleOnWorkerQueueBlockID("test", [e] { e->requestDeferredDeepLink(); });
    env().drain();
    EXPECT_EQ(logged().has(23198), !c.sent);
    if (c.sent) {
      EXPECT_TRUE(utilities::testing::pumpUntil(
          env(), [&] { return askedForTheDeepLink() && !engine()->isNetworkRequestPending(); }));
    } else {
      EXPECT_FALSE(engine()->isNetworkRequestPending());
      EXPECT_FALSE(askedForTheDeepLink());
    }
  }
}

testkit::ScopedEnvOptions switchedOffOptions(testkit::FakeServices& services) {
  auto options = apmtest::deepLinkOptions(services);
  options.info = Value{{APMDeferredDeepLinkEnabledPlistKey, false}};
  return options;
}

class DeferredDeepLinkSwitchedOffTest : public DeferredDeepLinkRoadTest {
 protected:
  DeferredDeepLinkSwitchedOffTest() : DeferredDeepLinkRoadTest(switchedOffOptions) {}
};

TEST_F(DeferredDeepLinkSwitchedOffTest, ASwitchSetToNoAsksForNothing) {
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  startAndAwaitFetch();
  EXPECT_FALSE(askedForTheDeepLink());
  EXPECT_TRUE(persisted()->deferredDeepLinkRetrievalComplete().isNull());
}

testkit::ScopedEnvOptions storeBuildDebugOptions(testkit::FakeServices& services) {
  auto options = apmtest::deepLinkOptions(services);
  options.arguments.push_back(APMDebugDeferredDeepLinkApplicationArgument);
  return options;
}

// A build from the store ignores the debug argument: it asks for the real link, not the test one.
class DeferredDeepLinkStoreBuildTest : public DeferredDeepLinkRoadTest {
 protected:
  DeferredDeepLinkStoreBuildTest() : DeferredDeepLinkRoadTest(storeBuildDebugOptions) {
    std::filesystem::create_directories(env().env().bundle->bundlePath() / "SC_Info");
  }
};

TEST_F(DeferredDeepLinkStoreBuildTest, AStoreBuildIgnoresTheDebugArgument) {
  ASSERT_TRUE(APMAEU::isFAS());
  services.route("GET", APMDeferredDeepLinkPath, ScriptedReply::text(200, "{}"));
  auto request = startAndAwaitRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target.find("ddl_test"), std::string::npos) << request->target;
  EXPECT_NE(request->target.find("&retry=0&"), std::string::npos) << request->target;
}

}  // namespace
