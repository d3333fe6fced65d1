// The stored copy of the TCF values as an older version may have left it or as it may be damaged,
// what this version writes into it, and a client made without an event logger.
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

// The stored copy's restrictions are read for the ten purposes only, text entries alone: what
// else the list holds does not change the consent it is compared with.
TEST_F(TCFStoredCopyTest, OnlyTheFirstTenTextRestrictionsOfTheCopyCount) {
  std::string vendor(755, '0');
  vendor[754] = '1';
  const std::vector<std::pair<std::string, Value>> granted = {
      {"IABTCF_VendorConsents", Value(vendor)},
      {"IABTCF_PurposeConsents", Value("1111111")},
      {"IABTCF_PolicyVersion", Value(4)}};
  for (const auto& [key, value] : granted) store(key, value);
  // `size` empty entries with one entry set.
  auto restrictions = [](size_t size, size_t index, Value entry) {
    platform::List list(size, Value(""));
    list[index] = std::move(entry);
    return Value(std::move(list));
  };
  struct Case {
    const char* what;
    Value restrictions;
    const char* migration;  // "_tcfm": no vendor fix, and whether the consent changed
  } cases[] = {
      {"no restriction", restrictions(10, 0, Value("")), "00"},
      {"purpose one not allowed", restrictions(10, 0, Value("0")), "01"},
      {"a number for purpose one", restrictions(10, 0, Value(int64_t{0})), "00"},
      {"not allowed past the tenth", restrictions(12, 10, Value("0")), "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    APMUserDefaults copy{std::string(kAPMTCFCopySuiteName)};
    copy.clearAllData();
    copy.setObject(Value(true), "DAVAZI_ANALYTICS_TCF_DATA_ENABLED");
    copy.setObject(Value(1), "IABTCF_EnableAdvertiserConsentMode");
    copy.setObject(Value(1), "IABTCF_gdprApplies");
    for (const auto& [key, value] : granted) copy.setObject(value, key);
    copy.setObject(c.restrictions, "IABTCF_PublisherRestrictions");
    storeCopy("_v_=2,isTCFDataEnabled=1,cmpSDKID=3");
    auto tcf = client();
    tcf.setConsentFromTCFData();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["_tcfm"], Value(c.migration));
  }
}

// The stored copy names whether vendor 755 has a legitimate interest whenever the interests are
// stored, set or not.
TEST_F(TCFStoredCopyTest, TheCopyNamesTheVendorsLegitimateInterest) {
  std::string vendor(755, '0');
  vendor[754] = '1';
  struct Case {
    const char* what;
    std::optional<std::string> interests;
    const char* named;  // nullptr: not named
  } cases[] = {
      {"none stored", std::nullopt, nullptr},
      {"without the vendor", std::string(755, '0'), "hasDavaziInVendorLegitimateInterests=0"},
      {"too short to reach the vendor", std::string("1"), "hasDavaziInVendorLegitimateInterests=0"},
      {"with the vendor", vendor, "hasDavaziInVendorLegitimateInterests=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMUserDefaults(std::string(kAPMTCFCopySuiteName)).clearAllData();
    store("IABTCF_VendorLegitimateInterests", c.interests ? Value(*c.interests) : Value());
    auto tcf = client();
    tcf.setConsentFromTCFData();
    auto stored = APMUserDefaults(std::string(kAPMTCFCopySuiteName))
                      .stringForKey("tcf_StringRepresentation")
                      .value_or("");
    if (c.named) {
      EXPECT_NE(stored.find(std::string(",") + c.named + ","), std::string::npos) << stored;
    } else {
      EXPECT_EQ(stored.find("hasDavaziInVendorLegitimateInterests"), std::string::npos) << stored;
    }
  }
}

}  // namespace
