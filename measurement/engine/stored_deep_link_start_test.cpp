// A start finds the deep link a launch left behind: a link is reported as the campaign and the
// deferred deep link is not considered; an empty text is no link, so it is.
#include <string>
#include <vector>

#include "measurement/base/user_defaults.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/deferred_deep_link.h"

namespace {

using platform::Value;

struct StoredLinkCase {
  const char* name;
  const char* link;
  bool considered;  // the deferred deep link is looked at
};

testkit::ScopedEnvOptions deferredDeepLinkOn() {
  testkit::ScopedEnvOptions options;
  options.info = Value{{APMDeferredDeepLinkEnabledPlistKey, true}};
  return options;
}

class StoredDeepLinkStartTest : public apmtest::EngineTest,
                                public ::testing::WithParamInterface<StoredLinkCase> {
 protected:
  StoredDeepLinkStartTest() : EngineTest(deferredDeepLinkOn()) {}
};

TEST_P(StoredDeepLinkStartTest, OnlyALinkThatHoldsSomethingStandsInForTheDeferredOne) {
  const auto& c = GetParam();
  APMUserDefaults::sharedUserDefaults()->setObject(Value(c.link), APMUserDefaultsDeepLinkKey);
  start();
  ASSERT_TRUE(engine()->didInitializeComponents());
  // Whatever the look finds, it says so with one of these.
  bool considered = false;
  for (int64_t code : {23193, 23194, 23195, 23196, 23197, 23252}) considered |= logged().has(code);
  EXPECT_EQ(considered, c.considered);
  bool campaign = false;
  for (const auto& row : rawEvents()) campaign |= row.rawEvent().name() == "_cmp";
  EXPECT_EQ(campaign, !c.considered);
}

INSTANTIATE_TEST_SUITE_P(
    Links, StoredDeepLinkStartTest,
    ::testing::Values(StoredLinkCase{"a_link", "razivozev://promo?utm_source=poster", false},
                      StoredLinkCase{"an_empty_text", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
