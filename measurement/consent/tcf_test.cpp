/*
 * Exercises how stored IABTCF_ values become purpose reasons, encoded report parameters and
 * applied consent. The tests put keys into the shared user defaults and take a snapshot with
 * read() or run a client(), while the last tests build data with a generator or check the switch
 * itself. Events a client would log land in the fixture's vector, where tests count them. Consent
 * settings and their source are process-wide, so the fixture resets them around a test and the
 * table loops clear what the previous row left. Bit strings count from zero: purpose n sits at n -
 * 1, the vendor at 754.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/consent/tcf_client.h"
#include "measurement/consent/tcf_data.h"

namespace {

using platform::Value;

// A string of `length` "0" characters with the given positions set to "1".
std::string bits(size_t length, std::initializer_list<size_t> set) {
  // bits(10, {0, 2, 3}) gives "1011000000", which grants purposes 1, 3 and 4. Positions must be
  // below the length, since operator[] does not check them. An empty set gives all zeros: a stored
  // refusal, which is not the same as an absent key.
  std::string out(length, '0');
  for (size_t i : set) out[i] = '1';
  return out;
}

// The shortest string that can hold the vendor's bit: 754 zeros, then "1" at index 754. It means
// consent or legitimate interest depending on the key it is stored under.
const std::string kVendorBoth = bits(755, {754});

class TCFTest : public apmtest::MeasurementTest {
 protected:
  // The base is constructed first, so the environment made from the options is in place when the
  // two resets run.
  explicit TCFTest(testkit::ScopedEnvOptions options = {}) : MeasurementTest(std::move(options)) {
    APMConsentSettingsUtil::resetForTesting();
    APMAnalyticsConsent::resetForTesting();
  }
  // This body runs before the base is destroyed, so the resets still happen inside the test's
  // environment.
  ~TCFTest() override {
    APMConsentSettingsUtil::resetForTesting();
    APMAnalyticsConsent::resetForTesting();
  }

  void store(const std::string& key, Value value) {
    APMUserDefaults::sharedUserDefaults()->setObject(value, key);
  }
  // The result reflects the defaults at the time of this call, so a test that changes a key
  // afterwards calls read() again.
  APMTCFData read() {
    APMTCFData data;
    data.readFromUserDefaults();
    return data;
  }
  // The callback captures this, so a client must not outlive the fixture; the tests keep it as a
  // local variable.
  APMTCFClient client() {
    return APMTCFClient(
        [this](const std::string& origin, const std::string& name, const Value& parameters) {
          events.push_back(Value{{"origin", origin}, {"name", name}, {"parameters", parameters}});
        });
  }

  // In order of arrival. Two clients made in one test append to the same vector, which is how a
  // test sees that the second one reports nothing new.
  std::vector<Value> events;
};

TEST_F(TCFTest, NothingStoredGrantsNothing) {
  // With nothing stored, purposes 1, 3 and 4 fail for want of the vendor's consent (4), while 2,
  // 7, 9 and 10 are tried as legitimate interest and fail for want of the vendor's bit there (5).
  // Purpose 5 is not allowed at all (3), the same answer PurposeRules expects for 0 and 11.
  auto data = read();
  for (int purpose : {1, 3, 4}) {
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose), 4);
  }
  for (int purpose : {2, 7, 9, 10}) {
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose), 5);
  }
  EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(5), 3);
  EXPECT_FALSE(data.isAdStoragePurposeGranted());
  EXPECT_FALSE(data.isAdPersonalizationPurposeGranted());
  EXPECT_FALSE(data.isAdUserDataPurposeGranted());
}

TEST_F(TCFTest, PurposeRules) {
  // The basis is what remains after publisher restrictions: 2 asks for consent, 3 for legitimate
  // interest, 1 is a restriction the purpose cannot meet, 0 is not allowed. The reason is 1 when
  // granted; 4 and 5 miss the vendor's bit, 6 and 7 the purpose's bit (consent first in each
  // pair), 3 goes with basis 0 and 8 with basis 1.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> values;
    int purpose;
    int legalBasis;
    int reason;
  };
  // Fills indices 0 to 753, one short of the vendor's. The restriction is therefore not found and
  // purpose 1 keeps basis 2; one more character, as in the cases that append "2", "0" or "1",
  // makes it count.
  const std::string restriction754 = std::string(754, '3');
  const Case cases[] = {
      {"consent purpose granted",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value(bits(10, {0, 2, 3}))}},
       1,
       2,
       1},
      {"purpose bit missing",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)}, {"IABTCF_PurposeConsents", Value("0")}},
       1,
       2,
       6},
      {"purpose one special treatment",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value("0")},
        {"IABTCF_PurposeOneTreatment", Value(1)},
        {"IABTCF_PublisherCC", Value("CH")}},
       1,
       2,
       1},
      {"special treatment elsewhere",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value("0")},
        {"IABTCF_PurposeOneTreatment", Value(1)},
        {"IABTCF_PublisherCC", Value("DE")}},
       1,
       2,
       6},
      {"restriction string too short",
       {{"IABTCF_PublisherRestrictions1", Value(restriction754)}},
       1,
       2,
       4},
      {"legitimate interest required on a consent purpose",
       {{"IABTCF_PublisherRestrictions1", Value(std::string(754, '3') + "2")}},
       1,
       1,
       8},
      {"not allowed",
       {{"IABTCF_PublisherRestrictions3", Value(std::string(754, '3') + "0")}},
       3,
       0,
       3},
      {"consent required on a flexible purpose",
       {{"IABTCF_PublisherRestrictions7", Value(std::string(754, '3') + "1")},
        {"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value(bits(7, {6}))}},
       7,
       2,
       1},
      {"legitimate interest granted",
       {{"IABTCF_VendorLegitimateInterests", Value(kVendorBoth)},
        {"IABTCF_PurposeLegitimateInterests", Value(bits(7, {6}))}},
       7,
       3,
       1},
      {"legitimate interest purpose bit missing",
       {{"IABTCF_VendorLegitimateInterests", Value(kVendorBoth)}},
       7,
       3,
       7},
      {"only a \"1\" sets a bit",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)}, {"IABTCF_PurposeConsents", Value("x")}},
       1,
       2,
       6},
      {"no purpose below one", {{"IABTCF_VendorConsents", Value(kVendorBoth)}}, 0, 0, 3},
      {"no purpose above ten",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value(std::string(11, '1'))}},
       11,
       0,
       3},
      {"legitimate interest required on a flexible purpose",
       {{"IABTCF_PublisherRestrictions2", Value(std::string(754, '3') + "2")},
        {"IABTCF_VendorLegitimateInterests", Value(kVendorBoth)},
        {"IABTCF_PurposeLegitimateInterests", Value("01")}},
       2,
       3,
       1},
      {"consent required on a legitimate interest purpose",
       {{"IABTCF_PublisherRestrictions10", Value(std::string(754, '3') + "1")}},
       10,
       2,
       4},
      {"special treatment without a country",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value("0")},
        {"IABTCF_PurposeOneTreatment", Value(1)}},
       1,
       2,
       6},
      {"special treatment switched off",
       {{"IABTCF_VendorConsents", Value(kVendorBoth)},
        {"IABTCF_PurposeConsents", Value("0")},
        {"IABTCF_PurposeOneTreatment", Value(0)},
        {"IABTCF_PublisherCC", Value("CH")}},
       1,
       2,
       6},
      {"special treatment needs the vendor's consent",
       {{"IABTCF_PurposeConsents", Value("1")},
        {"IABTCF_PurposeOneTreatment", Value(1)},
        {"IABTCF_PublisherCC", Value("CH")}},
       1,
       2,
       4},
  };
  for (const auto& c : cases) {
    // Without this, a "CH" left by an earlier row would grant the later row that stores no country
    // and expects 6.
    APMUserDefaults::sharedUserDefaults()->clearAllData();
    for (const auto& [key, value] : c.values) store(key, value);
    auto data = read();
    // Basis and reason are compared separately because one basis can end differently: basis 2
    // appears with reasons 1, 4 and 6.
    EXPECT_EQ(data.legalBasisCheckFromPurposeID(c.purpose), c.legalBasis) << c.what;
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose),
              c.reason)
        << c.what;
    EXPECT_EQ(data.isPurposeGrantedWithRestrictionCheckForPurposeID(c.purpose), c.reason == 1)
        << c.what;
  }
}

TEST_F(TCFTest, AdUserDataNeedsPolicyVersionFour) {
  // Purposes 1 and 7 are granted throughout, so the policy version alone decides the outcome.
  store("IABTCF_VendorConsents", Value(kVendorBoth));
  store("IABTCF_VendorLegitimateInterests", Value(kVendorBoth));
  store("IABTCF_PurposeConsents", Value(bits(10, {0})));
  store("IABTCF_PurposeLegitimateInterests", Value(bits(10, {6})));
  for (auto [version, granted] : {std::pair<int, bool>{3, false}, {4, true}}) {
    store("IABTCF_PolicyVersion", Value(version));
    EXPECT_EQ(read().isAdUserDataPurposeGranted(), granted) << version;
  }
  // An absent version behaves like one below four.
  APMUserDefaults::sharedUserDefaults()->removeObjectForKey("IABTCF_PolicyVersion");
  EXPECT_FALSE(read().isAdUserDataPurposeGranted());
}

TEST_F(TCFTest, EachConsentTypeNeedsAllOfItsPurposes) {
  // Ad storage follows purpose 1, personalization needs 3 and 4, and user data needs 1 and 7.
  // Dropping purpose 1 thus turns off storage and user data but leaves personalization on.
  struct Case {
    const char* what;
    std::string purposeConsents;
    std::string purposeLegitimateInterests;
    bool adStorage;
    bool adPersonalization;
    bool adUserData;
  };
  const Case cases[] = {
      {"all granted", bits(10, {0, 2, 3}), bits(10, {6}), true, true, true},
      {"purpose 4 missing", bits(10, {0, 2}), bits(10, {6}), true, false, true},
      {"purpose 3 missing", bits(10, {0, 3}), bits(10, {6}), true, false, true},
      {"purpose 7 missing", bits(10, {0, 2, 3}), bits(10, {}), true, true, false},
      {"purpose 1 missing", bits(10, {2, 3}), bits(10, {6}), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMUserDefaults::sharedUserDefaults()->clearAllData();
    // With a version below four the user data column would be false in all rows and show nothing
    // about purposes.
    store("IABTCF_PolicyVersion", Value(4));
    store("IABTCF_VendorConsents", Value(kVendorBoth));
    store("IABTCF_VendorLegitimateInterests", Value(kVendorBoth));
    store("IABTCF_PurposeConsents", Value(c.purposeConsents));
    store("IABTCF_PurposeLegitimateInterests", Value(c.purposeLegitimateInterests));
    auto data = read();
    EXPECT_EQ(data.isAdStoragePurposeGranted(), c.adStorage);
    EXPECT_EQ(data.isAdPersonalizationPurposeGranted(), c.adPersonalization);
    EXPECT_EQ(data.isAdUserDataPurposeGranted(), c.adUserData);
  }
}

TEST_F(TCFTest, TheBundleParametersEncodeTheValuesWithinTheirRanges) {
  // After its first character, tcfd holds two base-64 digits for the identifier, one for the
  // policy version and one for the flags. The last digit value, 63, is "_": 4095 is 63 * 64 + 63,
  // hence "__". Values that do not fit, such as 4097, 64 or -1, are encoded as 0. tcfd2 is a 2
  // followed by the reasons of purposes 1, 3, 4 and 7, so "24441" differs from "24445" by purpose
  // 7 being granted.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Value>> values;
    bool dmaRegion;
    std::string tcfd;
    std::string tcfd2;
  };
  const Case cases[] = {
      {"nothing stored", {}, true, "10005", "24445"},
      {"outside the DMA region", {}, false, "10004", "24445"},
      {"largest identifier and version",
       {{"IABTCF_CmpSdkID", Value(4095)}, {"IABTCF_PolicyVersion", Value(63)}},
       true,
       "1___5",
       "24445"},
      {"identifier and version past their ranges",
       {{"IABTCF_CmpSdkID", Value(4097)}, {"IABTCF_PolicyVersion", Value(64)}},
       true,
       "10005",
       "24445"},
      {"negative identifier and version",
       {{"IABTCF_CmpSdkID", Value(-1)}, {"IABTCF_PolicyVersion", Value(-1)}},
       true,
       "10005",
       "24445"},
      {"every flag",
       {{"IABTCF_EnableAdvertiserConsentMode", Value(1)}, {"IABTCF_gdprApplies", Value(1)}},
       true,
       "1000f",
       "24445"},
      {"purpose 7 by legitimate interest",
       {{"IABTCF_VendorLegitimateInterests", Value(kVendorBoth)},
        {"IABTCF_PurposeLegitimateInterests", Value(bits(10, {6}))}},
       true,
       "10005",
       "24441"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMUserDefaults::sharedUserDefaults()->clearAllData();
    for (const auto& [key, value] : c.values) store(key, value);
    auto tcf = client();
    // The region contributes 1 to the flag digit: 5 with it, 4 without. The "every flag" row adds
    // 10 to 5 and gets 15, written "f".
    tcf.setIsDMARegion(c.dmaRegion);
    tcf.readTCFData();
    EXPECT_EQ(tcf.tcfBundleParameterValue(), c.tcfd);
    EXPECT_EQ(tcf.tcfd2ParamValue(), c.tcfd2);
  }
}

TEST_F(TCFTest, ConsentIsAppliedOnlyWithAdvertiserConsentModeAndGDPR) {
  struct Case {
    const char* what;
    Value advertiserConsentMode;
    Value gdprApplies;
    bool applied;
  };
  const Case cases[] = {
      {"both", Value(1), Value(1), true},
      {"consent mode off", Value(0), Value(1), false},
      {"consent mode missing", Value(), Value(1), false},
      {"outside the GDPR", Value(1), Value(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMUserDefaults::sharedUserDefaults()->clearAllData();
    // The first row applies consent, and the rows after it expect none, so its settings must be
    // gone before they run.
    APMAnalyticsConsent::clearConsent();
    events.clear();
    // A null stands for a key that is absent, which must act like consent mode switched off.
    if (!c.advertiserConsentMode.isNull())
      store("IABTCF_EnableAdvertiserConsentMode", c.advertiserConsentMode);
    store("IABTCF_gdprApplies", c.gdprApplies);
    store("IABTCF_VendorConsents", Value(kVendorBoth));
    store("IABTCF_PurposeConsents", Value(bits(10, {0})));
    auto tcf = client();
    // Drops the copy that changes are compared with, so that this row's values count as new and
    // give one event whether or not they are applied.
    tcf.clearPersistedValues();
    tcf.setConsentFromTCFData();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(APMAnalyticsConsent::consentSettingsTCF().isNull(), !c.applied);
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.applied ? 5 : 100);
  }
}

TEST_F(TCFTest, NoValuesWithTCFEnabledDoNothing) {
  auto tcf = client();
  // The switch is on here and no key is stored, so there is nothing to report. The same empty
  // store with the switch off does give an event, as TCFDisabledTest shows.
  tcf.setConsentFromTCFData();
  EXPECT_TRUE(events.empty());
}

TEST_F(TCFTest, ParametersOfAChange) {
  // 300 is 4 * 64 + 44, and 44 is written "I": this is the "4I" in the expected "14I4f".
  store("IABTCF_CmpSdkID", Value(300));
  store("IABTCF_PolicyVersion", Value(4));
  store("IABTCF_EnableAdvertiserConsentMode", Value(1));
  store("IABTCF_gdprApplies", Value(1));
  store("IABTCF_VendorConsents", Value(kVendorBoth));
  store("IABTCF_PurposeConsents", Value(bits(10, {0, 2, 3})));
  auto tcf = client();
  tcf.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["origin"], Value("auto"));
  EXPECT_EQ(events[0]["name"], Value("_tcf"));
  EXPECT_EQ(events[0]["parameters"]["_tcfd"], Value("14I4f"));
  // Purposes 1, 3 and 4 are granted, but no vendor legitimate interest is stored, so purpose 7
  // ends in 5. That is why ad_user_data is denied below despite policy version 4.
  EXPECT_EQ(events[0]["parameters"]["_tcfd2"], Value("21115"));
  EXPECT_EQ(events[0]["parameters"]["_tcfm"], Value("01"));
  // Applied with the TCF source, which outranks a first-party call.
  EXPECT_EQ(APMAnalyticsConsent::consentSettingsTCF(), (Value{{"ad_storage", "granted"},
                                                              {"ad_personalization", "granted"},
                                                              {"ad_user_data", "denied"}}));
  // Unchanged values are reported once.
  tcf.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);
  // A new client over the same preferences sees the stored copy.
  auto again = client();
  again.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(TCFTest, TheOneTimeVendorFixAppliesDeniedConsent) {
  store("IABTCF_EnableAdvertiserConsentMode", Value(1));
  store("IABTCF_gdprApplies", Value(1));
  // Long enough to hold the vendor's bit, with that bit zero: an explicit refusal.
  store("IABTCF_VendorConsents", Value(bits(755, {})));
  auto tcf = client();
  tcf.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["parameters"]["_tcfm"].asString().substr(0, 1), "1");
  EXPECT_EQ(APMAnalyticsConsent::consentSettingsTCF(), (Value{{"ad_storage", "denied"},
                                                              {"ad_personalization", "denied"},
                                                              {"ad_user_data", "denied"}}));
  // Once the copy holds this version's values, the fix is not counted again.
  store("IABTCF_CmpSdkID", Value(9));
  tcf.setConsentFromTCFData();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["parameters"]["_tcfm"], Value("00"));
}

TEST_F(TCFTest, GDPRNotApplyingIsReportedButNotApplied) {
  store("IABTCF_EnableAdvertiserConsentMode", Value(1));
  store("IABTCF_gdprApplies", Value(0));
  store("IABTCF_CmpSdkID", Value(7));
  auto tcf = client();
  tcf.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(APMAnalyticsConsent::consentSettingsTCF().isNull());
  // A changed identifier is reported again even though consent is still not applied.
  store("IABTCF_CmpSdkID", Value(8));
  tcf.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(TCFTest, StringRepresentation) {
  APMTCFDataGenerator g;
  // Fields left unset are omitted from the text, while those set to false or 0 are written, as
  // gdprApplies=0 shows below.
  g.isTCFDataEnabled = true;
  EXPECT_EQ(APMTCFClient::stringRepresentationFromTCFData(g.generateData()),
            "_v_=2,isTCFDataEnabled=1");
  g.isAdvertiserConsentModeEnabled = true;
  g.cmpSDKID = 12;
  // One character cannot reach index 754, so the vendor flag is written as 0. The text carries
  // that flag, not the vendor string.
  g.vendorConsents = "0";
  g.gdprApplies = false;
  // The ten restriction slots are joined by nine bars, so the first and last slot alone give
  // "1|||||||||2".
  g.publisherRestrictions[0] = "1";
  g.publisherRestrictions[9] = "2";
  g.publisherCC = "CH";
  EXPECT_EQ(APMTCFClient::stringRepresentationFromTCFData(g.generateData()),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=12,"
            "hasDavaziInVendorConsents=0,gdprApplies=0,publisherRestrictions=1|||||||||2,"
            "publisherCC=CH");
  // Every value takes part, so that a change of any of them is reported.
  g.vendorConsents = kVendorBoth;
  g.vendorLegitimateInterests = "1";
  g.policyVersion = 4;
  g.purposeConsents = "1011";
  g.purposeLegitimateInterests = "01";
  g.isPurposeOneTreatmentEnabled = 1;
  EXPECT_EQ(APMTCFClient::stringRepresentationFromTCFData(g.generateData()),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=12,"
            "hasDavaziInVendorConsents=1,hasDavaziInVendorLegitimateInterests=0,gdprApplies=0,"
            "policyVersion=4,purposeConsents=1011,purposeLegitimateInterests=01,"
            "publisherRestrictions=1|||||||||2,isPurposeOneTreatmentEnabled=1,publisherCC=CH");
}

class TCFDisabledTest : public TCFTest {
 protected:
  // Static because its result is an argument to the base constructor, evaluated before any part of
  // the object exists.
  static testkit::ScopedEnvOptions disabled() {
    testkit::ScopedEnvOptions options;
    options.info = Value{{"DAVAZI_ANALYTICS_TCF_DATA_ENABLED", false}};
    return options;
  }
  TCFDisabledTest() : TCFTest(disabled()) {}
};

TEST_F(TCFDisabledTest, ADisabledSwitchIsReportedOnceAndNeverApplied) {
  auto tcf = client();
  tcf.setConsentFromTCFData();
  // The switch being off is itself reported, although no key is stored. The second call finds that
  // state already recorded.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(APMAnalyticsConsent::consentSettingsTCF().isNull());
  tcf.setConsentFromTCFData();
  EXPECT_EQ(events.size(), 1u);
}

class TCFStringSwitchTest : public TCFTest {
 protected:
  static testkit::ScopedEnvOptions textSwitch() {
    testkit::ScopedEnvOptions options;
    options.info = Value{{"DAVAZI_ANALYTICS_TCF_DATA_ENABLED", "YES"}};
    return options;
  }
  TCFStringSwitchTest() : TCFTest(textSwitch()) {}
};

TEST_F(TCFStringSwitchTest, ATextSwitchTurnsTCFOff) {
  // The text "YES" reads as off, so a text value cannot be used to turn the switch on.
  EXPECT_FALSE(APMTCFData::readTCFDataEnabledStateFromPlist());
}

}  // namespace
