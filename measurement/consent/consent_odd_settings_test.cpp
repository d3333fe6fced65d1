// Consent settings of odd shapes, as a caller, a stored file or an application's Info.plist may
// hand them over: values that are no text, keys that are no names, containers that are no
// dictionaries, no bundle at all. Nothing of the kind changes a stored setting it should not,
// and what is read back says what is held.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/consent/tcf_data.h"

namespace {

using platform::Value;
using Util = APMConsentSettingsUtil;

class ConsentOddSettingsTest : public apmtest::MeasurementTest {};

TEST_F(ConsentOddSettingsTest, AVersionIsOneOrTwoAndCanGoBack) {
  Util::setVersion(2);
  EXPECT_EQ(Util::version(), 2);
  Util::setVersion(1);
  EXPECT_EQ(Util::version(), 1);
  Util::setVersion(-1);
  EXPECT_EQ(Util::version(), 1);
}

// A setting that is not text is shown as the value it is, and is never "denied".
TEST_F(ConsentOddSettingsTest, SettingsThatAreNoTextAreDescribedAsTheyAre) {
  struct Case {
    const char* what;
    Value settings;
    std::string description;
    bool adStorageDenied;
  };
  const std::vector<Case> cases = {
      {"a number for a storage type", Value{{"ad_storage", 2}},
       "ad_storage is 2. analytics_storage is granted.", false},
      {"a number for ad user data", Value{{"ad_user_data", 1}, {"ad_storage", "denied"}},
       "ad_storage is denied. analytics_storage is granted. ad_user_data is 1.", true},
      {"a text of another length", Value{{"ad_storage", "deny"}},
       "ad_storage is deny. analytics_storage is granted.", false},
      {"a text of the same length that differs", Value{{"ad_storage", "denier"}},
       "ad_storage is denier. analytics_storage is granted.", false},
      {"the status with an underscore", Value{{"ad_storage", "denie_"}},
       "ad_storage is denie_. analytics_storage is granted.", false},
      {"the status with a digit", Value{{"ad_storage", "deni3d"}},
       "ad_storage is deni3d. analytics_storage is granted.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Util::clearAllSettings();
    Util::setConsentSettings(c.settings);
    EXPECT_EQ(Util::description(), c.description);
    EXPECT_EQ(Util::isAdStorageDenied(), c.adStorageDenied);
  }
}

// Updates that are no dictionary, or name no type, change no setting and no diagnostic code.
TEST_F(ConsentOddSettingsTest, UpdatesOfTheWrongShapeChangeNothing) {
  Util::updateSettings(Value{{"ad_storage", "denied"}}, 10);
  const std::string diagnostics = Util::consentDiagnostics();
  Util::updateSettings(Value("ad_storage=granted"));
  Util::updateSettings(Value(platform::List{Value("granted")}), 10);
  platform::Map numbered;
  numbered[Value(int64_t{1})] = Value("granted");
  Util::updateSettings(Value(numbered), 10);
  Value settings = Util::consentSettings();
  EXPECT_EQ(settings[Value("ad_storage")], Value("denied"));
  EXPECT_EQ(Util::consentDiagnostics(), diagnostics);
  EXPECT_TRUE(Util::isAdStorageDenied());

  // Only the types of a stored dictionary are taken, and nothing from what is no dictionary.
  EXPECT_EQ(Util::consentSettingsFromDictionary(Value("ad_storage")), Value::map());
  EXPECT_EQ(Util::consentSettingsFromDictionary(Value{
                {"ad_storage", "granted"}, {"colour", "red"}, {"analytics_storage", Value()}}),
            (Value{{"ad_storage", "granted"}}));
}

// Taking away ad personalization when there is none keeps the rest as it is.
TEST_F(ConsentOddSettingsTest, UnsettingAMissingPersonalizationKeepsTheRest) {
  Util::unsetAdPersonalization();
  EXPECT_TRUE(Util::consentSettings().isNull());
  Util::updateSettings(Value{{"ad_storage", "denied"}}, 10);
  const std::string diagnostics = Util::consentDiagnostics();
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::consentSettings(), (Value{{"ad_storage", "denied"}}));
  EXPECT_EQ(Util::consentDiagnostics(), diagnostics);
  Util::updateSettings(Value{{"ad_personalization", "granted"}}, 10);
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::consentSettings(), (Value{{"ad_storage", "denied"}}));
}

// Without a bundle nothing is switched off: no consent defaults, TCF data read as by default.
TEST_F(ConsentOddSettingsTest, WithoutABundleThereAreNoPlistDefaults) {
  env().env().bundle = nullptr;
  EXPECT_EQ(Util::consentSettingsFromPlist(), Value::map());
  EXPECT_TRUE(APMTCFData::readTCFDataEnabledStateFromPlist());
}

}  // namespace
