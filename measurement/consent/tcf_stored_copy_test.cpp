// The stored copy of the TCF values as an older version may have left it, and a client made
// without an event logger.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/consent/tcf_client.h"

namespace {

using platform::Value;

class TCFStoredCopyTest : public apmtest::MeasurementTest {
 protected:
  TCFStoredCopyTest() {
    APMConsentSettingsUtil::resetForTesting();
    APMAnalyticsConsent::resetForTesting();
    // Advertiser consent mode and GDPR apply; vendor 755 has no consent bit.
    store("IABTCF_EnableAdvertiserConsentMode", Value(1));
    store("IABTCF_gdprApplies", Value(1));
    store("IABTCF_VendorConsents", Value(std::string(755, '0')));
  }
  ~TCFStoredCopyTest() override {
    APMConsentSettingsUtil::resetForTesting();
    APMAnalyticsConsent::resetForTesting();
  }
  static void store(const std::string& key, Value value) {
    APMUserDefaults::sharedUserDefaults()->setObject(value, key);
  }
  static void storeCopy(const std::string& representation) {
    APMUserDefaults(std::string(kAPMTCFCopySuiteName))
        .setObject(Value(representation), "tcf_StringRepresentation");
  }
  std::vector<Value> events;
  APMTCFClient client() {
    return APMTCFClient([this](const std::string&, const std::string&, const Value& parameters) {
      events.push_back(parameters);
    });
  }
};

// The one-time vendor fix applies over a copy an older version wrote, and not over one of this
// version.
TEST_F(TCFStoredCopyTest, TheVendorFixAppliesOverACopyOfAnOlderVersion) {
  struct Case {
    const char* copy;
    const char* fixDigit;
  };
  for (const Case& c : {Case{"isTCFDataEnabled=1,cmpSDKID=3", "1"},
                        Case{"_v_=2,isTCFDataEnabled=1,cmpSDKID=3", "0"}}) {
    SCOPED_TRACE(c.copy);
    events.clear();
    storeCopy(c.copy);
    auto tcf = client();
    tcf.setConsentFromTCFData();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["_tcfm"].asString().substr(0, 1), c.fixDigit);
  }
}

// Without an event logger the change is still applied, only not reported.
TEST_F(TCFStoredCopyTest, AClientWithoutALoggerStillAppliesTheConsent) {
  APMTCFClient tcf(nullptr);
  tcf.setConsentFromTCFData();
  EXPECT_EQ(APMAnalyticsConsent::consentSettingsTCF(), (Value{{"ad_storage", "denied"},
                                                              {"ad_personalization", "denied"},
                                                              {"ad_user_data", "denied"}}));
}

}  // namespace
