// A stored "_npa" of another kind than an integer, met at start by the application's wish for
// personalized ads: it is written again as the integer the wish gives; an equal integer stays.
#include <string>

#include "measurement/consent/analytics_consent.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

struct StoredCase {
  const char* name;
  APMValue stored;
  bool rewritten;
};

testkit::ScopedEnvOptions personalizedAdsOff() {
  testkit::ScopedEnvOptions options;
  options.info =
      Value{{Value("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS"), Value(false)}};
  return options;
}

class StoredNPAKindTest : public apmtest::EngineTest,
                          public ::testing::WithParamInterface<StoredCase> {
 protected:
  StoredNPAKindTest() : EngineTest(personalizedAdsOff()) {}
};

TEST_P(StoredNPAKindTest, TheWishRewritesAStoredValueOfAnotherKind) {
  const auto& c = GetParam();
  const double setAt = 12345;
  {
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    auto npa = APMUserAttribute::initWithOrigin("auto", "_npa", c.stored, setAt);
    ASSERT_TRUE(npa);
    ASSERT_TRUE((*database)->updateUserAttribute(*npa).ok());
  }
  start();
  auto stored =
      onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_npa"); });
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_TRUE((*stored)->value().isInt64());
  EXPECT_EQ((*stored)->value().int64Value(), 1);
  EXPECT_EQ((*stored)->lastSetTimestamp() != setAt, c.rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoredNPAKindTest,
    ::testing::Values(StoredCase{"text", APMValue(std::string("1")), true},
                      StoredCase{"double", APMValue(1.0), true},
                      StoredCase{"another_integer", APMValue(int64_t{0}), true},
                      StoredCase{"the_same_integer", APMValue(int64_t{1}), false}),
    [](const auto& info) { return std::string(info.param.name); });

class UnknownConsentStatusTest : public apmtest::EngineTest {
 protected:
  UnknownConsentStatusTest() : EngineTest(personalizedAdsOff()) {}
};

// Kept consent that names ad personalization with a status that is neither granted nor denied
// decides nothing: the application's Info.plist wish does.
TEST_F(UnknownConsentStatusTest, AKeptStatusOfNoKnownKindLeavesTheChoiceToTheApplication) {
  APMAnalyticsConsent::userDefaults()->setObject(
      Value{{Value("ad_personalization"), Value("later")}},
      APMAnalyticsConsent::kConsentSettings3PKey);
  start();
  ASSERT_TRUE(APMConsentSettingsUtil::consentSettings().contains(Value("ad_personalization")));
  auto stored =
      onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_npa"); });
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->value().int64Value(), 1);
  EXPECT_EQ(services_.consent->adPersonalization(), std::optional<bool>(false));
}

}  // namespace
