// First-party consent of either kind, set before the facade was linked, does not outlive the
// switch to the facade: the start-up choice clears it.
#include <gtest/gtest.h>

#include <cstdint>

#include "measurement/base/test_support.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/consent_services.h"

namespace {

using platform::Value;
using Util = APMConsentSettingsUtil;

class ConsentFacadeSwitchTest : public apmtest::MeasurementTest {};

TEST_F(ConsentFacadeSwitchTest, FirstPartyConsentOfEitherKindIsClearedUnderTheFacade) {
  env().runtime().defineClass("RZRAnalytics");
  for (int64_t current : {kAPMConsentSource1P, kAPMConsentSource1PStart}) {
    SCOPED_TRACE(current);
    Util::setConsentSettings(Value{{"ad_storage", "granted"}});
    Util::setConsentSource(current);
    APMSetProspectiveConsentSettings();
    EXPECT_EQ(Util::consentSource(), kAPMConsentSourceNone);
    EXPECT_TRUE(Util::consentSettings().isNull()) << Util::consentSettings().description();
  }
  // Consent from the facade itself stays.
  Util::setConsentSettings(Value{{"ad_storage", "granted"}});
  Util::setConsentSource(kAPMConsentSource3P);
  APMSetProspectiveConsentSettings();
  EXPECT_EQ(Util::consentSource(), kAPMConsentSource3P);
  EXPECT_EQ(Util::consentSettings(), (Value{{"ad_storage", "granted"}}));
}

}  // namespace
