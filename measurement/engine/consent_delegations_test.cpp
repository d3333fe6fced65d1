// A configuration that delegates consent types without giving any defaults: the delegations are
// taken, and the defaults of an earlier configuration go with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/consent_services.h"

namespace {

using platform::Value;
using Util = APMConsentSettingsUtil;

class ConsentDelegationsTest : public apmtest::MeasurementTest {
 protected:
  APMConsentConfiguration config_;
};

TEST_F(ConsentDelegationsTest, DelegationsWithoutDefaultsReplaceWhatAnEarlierConfigurationGave) {
  auto consent = APMMakeEngineConsent([this] { return config_; });
  struct Case {
    const char* label;
    Value defaults, delegations;
    Value defaultsAfter, delegationsAfter;
  };
  const Value defaults{{"ad_user_data", "denied"}};
  const Value delegations{{"ad_user_data", "ad_storage"}};
  const std::vector<Case> cases = {
      {"defaults only", defaults, Value(), defaults, Value()},
      {"delegations only", Value(), delegations, Value(), delegations},
      // Neither: what the last configuration gave stays.
      {"neither", Value(), Value(), Value(), delegations},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config_.consentDefaults = c.defaults;
    config_.consentDelegations = c.delegations;
    consent->updateFromRemoteConfig();
    EXPECT_EQ(Util::defaultSettings(), c.defaultsAfter) << Util::defaultSettings().description();
    EXPECT_EQ(Util::delegatedSettings(), c.delegationsAfter)
        << Util::delegatedSettings().description();
  }
}

}  // namespace
