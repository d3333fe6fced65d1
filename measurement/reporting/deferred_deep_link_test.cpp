/*
 * Pins down the deferred deep link from the gate through the request address to the handling of
 * the answer, and the preview switch driven by debug URLs. Most tests run a table of cases, many
 * of them changing one fact of a context that otherwise passes. The persisted completion value and
 * retry count link the response handler back to the gate: a failed answer raises the count that
 * the next gate call reads. The numeric codes in the tables are those of expected log lines.
 */
#include "measurement/reporting/deferred_deep_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "measurement/base/test_support.h"
#include "measurement/storage/persisted_config.h"

namespace {

using platform::Value;

// Starts each test from a context that passes all the gates, so a case has to spoil only one fact
// to be refused for that reason.
class DeferredDeepLinkTest : public apmtest::MeasurementTest {
 protected:
  DeferredDeepLinkTest() {
    APMPersistedConfig::resetForTesting();
    persisted = APMPersistedConfig::sharedInstance();
    context.plistEnabled = true;
    context.hasLimitedAdTracking = true;
    context.serviceBase = "https://attribution.test";
    context.libraryVersion = 130001;
    context.resettableDeviceID = "AB-12";
    context.appID = "com.example.shop";
  }
  ~DeferredDeepLinkTest() override {
    persisted.reset();
    APMPersistedConfig::resetForTesting();
  }
  // An address that cannot be built reads as "(nil)", so it cannot be mistaken for one with an
  // empty query.
  std::string query(int64_t retry = 0) {
    auto url = APMDeferredDeepLinkURL(context, retry);
    return url ? url->query().value_or("") : "(nil)";
  }
  static platform::Bytes bytes(const std::string& text) {
    return platform::Bytes(text.begin(), text.end());
  }

  APMDeferredDeepLinkContext context;
  std::shared_ptr<APMPersistedConfig> persisted;
};

TEST_F(DeferredDeepLinkTest, GatesInOrder) {
  struct Case {
    std::function<void(APMDeferredDeepLinkContext&, APMPersistedConfig&)> setUp;
    bool allowed;
    int64_t code;
  };
  // Code 0 means that the refusal must log nothing, as with the plist switch. The last case stands
  // one below the limit: 4 attempts against a maxRetryCount of 5 still pass, and 23197 is the line
  // of an allowed request.
  const Case cases[] = {
      {[](auto& c, auto&) { c.featureEnabled = false; }, false, 23193},
      {[](auto& c, auto&) { c.plistEnabled = false; }, false, 0},
      {[](auto&, auto& p) { p.setDeferredDeepLinkRetrievalComplete(Value(0)); }, false, 23194},
      {[](auto&, auto& p) { p.setDeferredDeepLinkRetryCount(5); }, false, 23195},
      {[](auto& c, auto&) { c.adStorageDenied = true; }, false, 23252},
      {[](auto& c, auto&) { c.hasLimitedAdTracking = false; }, false, 23196},
      {[](auto& c, auto&) { c.limitedAdTracking = true; }, false, 23196},
      {[](auto&, auto& p) { p.setDeferredDeepLinkRetryCount(4); }, true, 23197},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    APMDeferredDeepLinkContext c = context;
    // Both values outlive a case in the shared settings, while the context is a fresh copy; a
    // leftover completion value would stop later cases at the wrong gate.
    persisted->setDeferredDeepLinkRetrievalComplete(Value());
    persisted->setDeferredDeepLinkRetryCount(0);
    cases[i].setUp(c, *persisted);
    size_t before = logged().lines().size();
    EXPECT_EQ(APMShouldAllowRequestDeferredDeepLink(c, *persisted), cases[i].allowed) << i;
    auto lines = logged().lines();
    if (cases[i].code == 0) {
      EXPECT_EQ(lines.size(), before) << i;
    } else {
      ASSERT_GT(lines.size(), before) << i;
      EXPECT_EQ(lines.back().code, cases[i].code) << i;
    }
  }
}

// Five answers of status 500 raise the stored count from 0 to 5. The sixth gate call then meets
// the limit and refuses, after which the completion value must read as failed.
TEST_F(DeferredDeepLinkTest, ReachingTheRetryLimitMarksTheRequestFailed) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(APMShouldAllowRequestDeferredDeepLink(context, *persisted)) << attempt;
    EXPECT_FALSE(APMHandleDeferredDeepLinkResponse(500, std::nullopt, {}, *persisted));
  }
  EXPECT_FALSE(APMShouldAllowRequestDeferredDeepLink(context, *persisted));
  EXPECT_TRUE(logged().has(23195));
  EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete(),
            Value(APMDeferredDeepLinkRetrievalFailed));
}

TEST_F(DeferredDeepLinkTest, QueryParameters) {
  struct Case {
    std::function<void(APMDeferredDeepLinkContext&)> setUp;
    std::string tail;
  };
  const std::string head = "sdk_version=130001&rdid=AB-12&id_type=idfa&bundleid=com.example.shop";
  // Whole tails are compared, so the order of parameters is part of the expectation. The services
  // come from a sorted set: given as syb and abc, they are joined as abcsyb. Outside the DMA
  // region they are left out, while denied ad user data gives a dash even there. npa is the
  // inverse of adPersonalization and is absent while that is unset.
  const Case cases[] = {
      {[](auto&) {}, "&retry=2&dma=0"},
      {[](auto& c) { c.debugArgument = true; }, "&retry=2&ddl_test=1&dma=0"},
      {[](auto& c) { c.consentSignals = "G1"; }, "&retry=2&gcs=G1&dma=0"},
      {[](auto& c) { c.adUserDataDenied = true; }, "&retry=2&dma=0&dma_cps=-"},
      {[](auto& c) {
         c.isDMARegion = true;
         c.corePlatformServices = {"syb", "abc"};
       },
       "&retry=2&dma=1&dma_cps=abcsyb"},
      {[](auto& c) { c.corePlatformServices = {"abc"}; }, "&retry=2&dma=0"},
      {[](auto& c) { c.adPersonalization = true; }, "&retry=2&dma=0&npa=0"},
      {[](auto& c) { c.adPersonalization = false; }, "&retry=2&dma=0&npa=1"},
  };
  // query() reads the fixture's context, so each case changes that one after it is put back to
  // this copy.
  const APMDeferredDeepLinkContext base = context;
  for (const auto& c : cases) {
    context = base;
    c.setUp(context);
    EXPECT_EQ(query(2), head + c.tail);
  }
  auto url = APMDeferredDeepLinkURL(base, 0);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/pagead/conversion/app/deeplink");
}

TEST_F(DeferredDeepLinkTest, QueryValuesAreURLEncoded) {
  // Left raw, this value would end at the ampersand and add a second retry parameter; encoded, it
  // stays one value, with %26 and %3D for the separators.
  context.appID = "com.example.shop&retry=9";
  context.resettableDeviceID = "a b";
  context.consentSignals = "G1#x";
  EXPECT_EQ(query(0),
            "sdk_version=130001&rdid=a%20b&id_type=idfa&bundleid=com.example.shop%26retry%3D9"
            "&retry=0&gcs=G1%23x&dma=0");
}

TEST_F(DeferredDeepLinkTest, ResponsesCompleteOrCountAFailure) {
  struct Case {
    int64_t status;
    bool failed;
    std::string body;
    bool info;
    Value complete;
    int64_t retries;
    int64_t code;
  };
  // An accepted status completes the retrieval even when the body holds no usable link: completion
  // becomes 0 and the count stays 0. A 404, or a 200 that comes with an error, leaves completion
  // null and raises the count to 1. Here code 0 means that the log is not checked.
  const Case cases[] = {
      {200, false, R"({"deeplink":"app://promo/42","timestamp":"t"})", true, Value(0), 0, 23200},
      {204, false, "", false, Value(0), 0, 23201},
      {304, false, "not json", false, Value(0), 0, 23202},
      {200, false, R"({"deeplink":"no link here"})", false, Value(0), 0, 0},
      {200, false, R"(["app://promo/42"])", false, Value(0), 0, 0},
      {200, false, "{}", false, Value(0), 0, 0},
      {200, false, R"({"deeplink":42})", false, Value(0), 0, 0},
      {200, false, R"({"timestamp":"t"})", false, Value(0), 0, 0},
      {404, false, "", false, Value(), 1, 23199},
      {200, true, "", false, Value(), 1, 23199},
  };
  for (const auto& c : cases) {
    persisted->setDeferredDeepLinkRetrievalComplete(Value());
    persisted->setDeferredDeepLinkRetryCount(0);
    size_t before = logged().lines().size();
    auto info = APMHandleDeferredDeepLinkResponse(
        c.status, c.failed ? std::optional(platform::Error("net", 1, "down")) : std::nullopt,
        bytes(c.body), *persisted);
    EXPECT_EQ(info.has_value(), c.info) << c.status << c.body;
    EXPECT_EQ(persisted->deferredDeepLinkRetrievalComplete(), c.complete) << c.status << c.body;
    EXPECT_EQ(persisted->deferredDeepLinkRetryCount(), c.retries) << c.status << c.body;
    auto lines = logged().lines();
    if (c.code != 0) {
      ASSERT_GT(lines.size(), before);
      EXPECT_EQ(lines.back().code, c.code) << c.status << c.body;
    }
  }
}

TEST_F(DeferredDeepLinkTest, TheOfferedLinkFindsNoDelegate) {
  struct Case {
    const char* label;
    Value info;
    bool offered;
  };
  const Case cases[] = {
      {"a link", Value{{"deeplink", "app://promo/42"}}, true},
      {"not a dictionary", Value("app://promo/42"), false},
      {"no link", Value{{"timestamp", "t"}}, false},
      {"a link that is no text", Value{{"deeplink", int64_t{42}}}, false},
      {"a link that is no URL", Value{{"deeplink", "no link here"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first case logs both lines, so without clearing they would still be found in the cases
    // that expect none.
    logged().clear();
    APMHandleDeferredDeepLinkInfo(c.info);
    EXPECT_EQ(logged().has(23203), c.offered);
    EXPECT_EQ(logged().has(23204), c.offered);
  }
}

TEST_F(DeferredDeepLinkTest, PreviewSwitch) {
  auto open = [](const std::string& url) {
    APMHandleSSTDebugModeWithURL(*platform::URL::parse(url));
  };
  // The debug mode's state as the monitor reports it: 24006 on, 24007 off.
  auto debugMode = [this] {
    // The latest of the two codes wins, and with neither logged the mode counts as off.
    int64_t last = 0;
    for (const auto& line : logged().lines()) {
      if (line.code == 24006 || line.code == 24007) last = line.code;
    }
    return last == 24006;
  };
  EXPECT_TRUE(APMSSTPreviewHeaders().isNull());
  open("app://x?sst_debug_enable=1&sst_preview_key=pk1");
  EXPECT_TRUE(debugMode());
  EXPECT_EQ(APMSSTPreviewHeaders(), (Value{{"X-Sst-Server-Preview", "pk1"}}));
  // The value 2 leaves the header as it was, and a URL without the parameter leaves the mode on. A
  // 0 then drops the header, so the following 1 without a key starts with none.
  open("app://x?sst_debug_enable=2");
  EXPECT_EQ(APMSSTPreviewHeaders(), (Value{{"X-Sst-Server-Preview", "pk1"}}));
  open("app://x?other=1");
  EXPECT_TRUE(debugMode());
  open("app://x?sst_debug_enable=0");
  EXPECT_FALSE(debugMode());
  EXPECT_TRUE(APMSSTPreviewHeaders().isNull());
  open("app://x?sst_debug_enable=1");
  EXPECT_TRUE(debugMode());
  EXPECT_TRUE(APMSSTPreviewHeaders().isNull());
  // A key given without text leaves no header behind, even over an earlier one.
  for (const char* url : {"app://x?sst_debug_enable=1&sst_preview_key=",
                          "app://x?sst_preview_key&sst_debug_enable=1"}) {
    SCOPED_TRACE(url);
    // Setting pk1 first makes the null below prove a removal rather than a header that was never
    // there.
    open("app://x?sst_debug_enable=1&sst_preview_key=pk1");
    ASSERT_FALSE(APMSSTPreviewHeaders().isNull());
    open(url);
    EXPECT_TRUE(debugMode());
    EXPECT_TRUE(APMSSTPreviewHeaders().isNull());
  }
}

TEST_F(DeferredDeepLinkTest, PreviewHeadersReadWhileAnotherThreadReplacesThemAreWhole) {
  // The three states the opener thread can leave behind; a read equal to none of them counts as
  // torn.
  const std::vector<Value> whole = {Value(), Value{{"X-Sst-Server-Preview", "k1"}},
                                    Value{{"X-Sst-Server-Preview", "k2"}}};
  // URLs open on the caller's thread while the worker queue reads for its uploads.
  std::thread opener([] {
    for (int i = 0; i < 300; ++i) {
      for (const char* url :
           {"app://x?sst_debug_enable=1&sst_preview_key=k1",
            "app://x?sst_debug_enable=1&sst_preview_key=k2", "app://x?sst_debug_enable=0"}) {
        APMHandleSSTDebugModeWithURL(*platform::URL::parse(url));
      }
    }
  });
  size_t torn = 0;
  for (int i = 0; i < 900; ++i) {
    const Value read = APMSSTPreviewHeaders();
    torn += std::find(whole.begin(), whole.end(), read) == whole.end();
  }
  // Each round ends with the URL that switches the mode off, so after the join no header may
  // remain.
  opener.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_TRUE(APMSSTPreviewHeaders().isNull());
}

}  // namespace
