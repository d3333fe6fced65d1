/*
 * Checks the consent side of the engine in three stages: the start-up choice between kept sources,
 * the engine consent and entry delegate built over a configuration, and the consent signals an
 * engine identity writes into bundles. The start-up test is driven by a table whose rows say what
 * is stored, which source is already current and which one must win. The other tests build each
 * object first and change the configuration afterwards, so they also show that the configuration
 * is read at call time. Consent state is shared through static helpers, so the order of updates
 * within a test matters.
 */
#include "measurement/engine/consent_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/config/remote_config_hooks.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/persisted_config.h"

namespace {

using platform::Value;
using Util = APMConsentSettingsUtil;
using Entry = APMAnalyticsConsent;

const Value kTCF{{"ad_storage", "denied"}};
const Value k3P{{"analytics_storage", "denied"}};
const Value kOnStart{{"ad_user_data", "denied"}};

// One row of start-up state and its outcome. A current of 100 leaves the consent unset before the
// call, and an expected source of 100 goes with null settings, meaning that no source won.
struct ChoiceCase {
  const char* name;
  int64_t current;
  bool tcf;
  bool thirdParty;
  bool onStart;
  bool plist;
  bool facadeLinked;
  int64_t source;
  Value settings;
};

// The plist flag has to act before the environment exists, so it goes through the options given to
// the base constructor. The other flags are applied in the test body.
class StartUpConsentChoiceTest : public apmtest::MeasurementTest,
                                 public ::testing::WithParamInterface<ChoiceCase> {
 protected:
  StartUpConsentChoiceTest() : MeasurementTest(options()) {}
  // Static because it runs while the base class is still being constructed, when no member of this
  // fixture may be used. GetParam() is static too, so the row is already readable here.
  static testkit::ScopedEnvOptions options() {
    testkit::ScopedEnvOptions o;
    if (GetParam().plist) {
      // The plist value is the text "false" rather than a boolean, and the plist_defaults row
      // expects it to come out as ad_personalization denied.
      o.info = Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", "false"}};
    }
    return o;
  }
};

TEST_P(StartUpConsentChoiceTest, PicksTheHighestRankedKeptSource) {
  const auto& c = GetParam();
  auto store = Entry::userDefaults();
  if (c.tcf) store->setObject(kTCF, "consent_settings_tcf");
  if (c.thirdParty) store->setObject(k3P, "consent_settings_3p");
  if (c.onStart) store->setObject(kOnStart, "consent_settings_on_start");
  // Stored in every row, so the null check at the end proves a removal and not just an absence,
  // whichever source wins.
  store->setObject(Value(true), "deferred_consent_reset");
  // The facade counts as linked when its class can be found in the runtime, so the class must be
  // defined before the choice is made.
  if (c.facadeLinked) env().runtime().defineClass("RZRAnalytics");
  // The granted ad_storage set here appears in no kept source. A row that still expects it
  // afterwards, such as start_options_below_a_first_party_call, therefore shows that the current
  // consent was left alone.
  if (c.current != 100) {
    Util::setConsentSettings(Value{{"ad_storage", "granted"}});
    Util::setConsentSource(c.current);
  }

  APMSetProspectiveConsentSettings();

  EXPECT_EQ(Util::consentSource(), c.source);
  EXPECT_EQ(Util::consentSettings(), c.settings) << Util::consentSettings().description();
  // The persisted source is compared only when the choice moved to a new winner. With nothing
  // chosen, or with the source unchanged, the row makes no claim about what is persisted.
  if (c.source != 100 && c.source != c.current) {
    EXPECT_EQ(Entry::persistedConsentSource(), c.source);
  }
  EXPECT_TRUE(Entry::consentSettings1PStart().isNull());
  EXPECT_TRUE(Entry::deferredResetOnDeniedConsent().isNull());
}

// Rows come in pairs that differ in the current source. With TCF and facade settings both kept,
// current 100 ends at source 10 with the facade settings, while current 5 stays at 5 with the TCF
// ones. The plist defaults win from 100 against facade settings and start options, giving 20, but
// lose when 10 is already current. The last row starts at 30 with the facade linked and ends at
// 100 with null settings, although facade settings and start options were both kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpConsentChoiceTest,
    ::testing::Values(
        ChoiceCase{"nothing_kept", 100, false, false, false, false, false, 100, Value()},
        ChoiceCase{"tcf_alone", 100, true, false, false, false, false, 5, kTCF},
        ChoiceCase{"tcf_yields_to_kept_facade_settings", 100, true, true, false, false, false, 10,
                   k3P},
        ChoiceCase{"tcf_kept_when_it_set_the_consent", 5, true, true, false, false, false, 5, kTCF},
        ChoiceCase{"plist_defaults", 100, false, true, true, true, false, 20,
                   Value{{"ad_personalization", "denied"}}},
        ChoiceCase{"plist_below_the_facade", 10, false, true, false, true, false, 10, k3P},
        ChoiceCase{"start_options", 100, false, false, true, false, false, 40, kOnStart},
        ChoiceCase{"start_options_below_a_first_party_call", 30, false, false, true, false, false,
                   30, Value{{"ad_storage", "granted"}}},
        ChoiceCase{"first_party_consent_cleared_under_the_facade", 30, false, true, true, false,
                   true, 100, Value()}),
    [](const auto& info) { return std::string(info.param.name); });

class ConsentServicesTest : public apmtest::MeasurementTest {
 protected:
  APMConsentConfiguration config_;
  APMConsentConfigurationProvider provider() {
    // Captures the fixture and returns a copy of config_ at each call, so edits made after an
    // object was built reach it at its next read. The provider must not be called once the fixture
    // is gone.
    return [this] { return config_; };
  }
};

TEST_F(ConsentServicesTest, ConfigurationDefaultsReachTheConsentState) {
  auto consent = APMMakeEngineConsent(provider());
  config_.consentDefaults = Value{{"ad_personalization", "granted"}, {"ad_user_data", "denied"}};
  config_.regionalDefaults = Value{{"ad_user_data", "granted"}};
  // True reports that the defaults changed; the repeat below, with the same configuration, returns
  // false.
  EXPECT_TRUE(consent->updateFromRemoteConfig());
  EXPECT_EQ(consent->adPersonalization(), std::optional<bool>(true));
  // The consent default says denied and the regional one says granted for the same type, and the
  // consent default decides.
  EXPECT_TRUE(consent->isAdUserDataDenied());
  EXPECT_EQ(Util::regionalDefaults(), config_.regionalDefaults);
  EXPECT_FALSE(consent->updateFromRemoteConfig());

  // A configuration without defaults keeps the earlier ones but drops the regional ones.
  config_ = {};
  // False although the regional defaults go away in this very call, so the result can't be used to
  // detect a regional change.
  EXPECT_FALSE(consent->updateFromRemoteConfig());
  EXPECT_TRUE(Util::regionalDefaults().isNull());
  EXPECT_TRUE(consent->isAdUserDataDenied());

  // A value set with a source outranks the configuration default, which still says granted for
  // this type.
  consent->updateAdPersonalization(false, 5);
  EXPECT_EQ(consent->adPersonalization(), std::optional<bool>(false));
  EXPECT_EQ(consent->consentDiagnostics(), "19915");
  // The denial of ad_user_data came only from the configuration defaults, so clearing them lifts
  // it.
  consent->clearDefaultAndDelegatedSettings();
  EXPECT_FALSE(consent->isAdUserDataDenied());
}

TEST_F(ConsentServicesTest, EntryDelegateReadsConsentDefaultsFromTheConfiguration) {
  auto delegate = APMMakeConsentEntryDelegate(provider());
  EXPECT_FALSE(delegate->hasConsentDefaults());
  config_.consentDefaults = Value{{"ad_storage", "denied"}};
  EXPECT_TRUE(delegate->hasConsentDefaults());
  delegate->incrementDiagnosticsSignal("invalid_consent_type", "");  // no engine: nothing
}

// Keeps the one configuration message it is given.
class MemoryConfigStore : public APMRemoteConfigStore {
 public:
  platform::Status updateRemoteConfig(const APMPBMeasurementConfig& config) override {
    // The argument is a const reference that can't be kept as a shared pointer, so a new message
    // is made from its message info.
    stored = APMPBMeasurementConfig::initWithMessageInfo(config.messageInfo());
    return {};
  }
  platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig() override {
    // Before the first update this is a null message within a successful result, not an error.
    return stored;
  }
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() override {
    return std::optional<double>(platform::Env::current().now());
  }
  std::shared_ptr<APMPBMeasurementConfig> stored;
};

TEST_F(ConsentServicesTest, WithoutAProviderTheMeasurementConfigurationIsRead) {
  auto consent = APMMakeEngineConsent();
  auto delegate = APMMakeConsentEntryDelegate();
  EXPECT_FALSE(consent->updateFromRemoteConfig());
  EXPECT_FALSE(delegate->hasConsentDefaults());

  constexpr const char* kAppID = "1:1234:ios:level_complete";
  auto store = std::make_shared<MemoryConfigStore>();
  APMRemoteConfigHooks hooks;
  hooks.database = store;
  // The configuration holds types and statuses as numbers. These hooks turn them into the names
  // that the consent state uses as keys and values.
  hooks.consentTypeName = APMConsentTypeStringFromEnum;
  hooks.consentStatusName = APMConsentStatusStringFromEnum;
  auto config = APMRemoteConfig::initWithAppID(kAppID, hooks);
  ASSERT_TRUE(config);

  auto message = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(message.get(), 0, 3);
  NANOSetString(message.get(), 1, kAppID);
  auto part = APMPBConsentConfig::initWithMessageInfo(nullptr);
  auto entry = [](int32_t type, int32_t status) {
    auto e = APMPBConsentDefaultEntry::initWithMessageInfo(nullptr);
    NANOSetInt32(e.get(), 0, type);
    NANOSetInt32(e.get(), 1, status);
    return e;
  };
  // Type 4 with status 1 is read back below as ad_personalization granted, and type 3 with status
  // 2 in the regional list as ad_user_data denied.
  NANOSetArray(part.get(), 0, std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry(4, 1)});
  auto delegation = APMPBConsentDelegationEntry::initWithMessageInfo(nullptr);
  // Slot 0 is the type that follows and slot 1 the type it follows: 3 and 1 become ad_user_data
  // following ad_storage.
  NANOSetInt32(delegation.get(), 0, 3);
  NANOSetInt32(delegation.get(), 1, 1);
  NANOSetArray(part.get(), 1,
               std::vector<std::shared_ptr<APMPBConsentDelegationEntry>>{delegation});
  auto service = APMPBCorePlatformServiceEntry::initWithMessageInfo(nullptr);
  NANOSetString(service.get(), 0, "svc_a");
  NANOSetArray(part.get(), 2, std::vector<std::shared_ptr<APMPBCorePlatformServiceEntry>>{service});
  // The region flag defaults to true, so only false can show that it was read from the message.
  NANOSetBool(part.get(), 3, false);
  NANOSetArray(part.get(), 4, std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry(3, 2)});
  NANOSetMessage(message.get(), 12, part.get());
  auto control = APMPBDataControl::initWithMessageInfo(nullptr);
  NANOSetString(control.get(), 0, "device_model");
  NANOSetArray(message.get(), 9, std::vector<std::shared_ptr<APMPBDataControl>>{control});
  ASSERT_TRUE(config->updateMeasurementConfig(message));
  // The consent and the delegate were built before this call, so the checks after it show that
  // their default provider looks up the current configuration each time.
  APMRemoteConfig::setCurrent(config);

  APMConsentConfiguration read = APMConsentConfigurationFromRemoteConfig(*config);
  EXPECT_EQ(read.consentDefaults, (Value{{"ad_personalization", "granted"}}));
  EXPECT_EQ(read.consentDelegations, (Value{{"ad_user_data", "ad_storage"}}));
  EXPECT_EQ(read.regionalDefaults, (Value{{"ad_user_data", "denied"}}));
  EXPECT_EQ(read.corePlatformServices, std::set<std::string>{"svc_a"});
  EXPECT_FALSE(read.isDMARegion);
  EXPECT_EQ(read.dataControls, std::vector<std::string>{"device_model"});

  EXPECT_TRUE(delegate->hasConsentDefaults());
  EXPECT_TRUE(consent->updateFromRemoteConfig());
  EXPECT_EQ(consent->adPersonalization(), std::optional<bool>(true));
  EXPECT_EQ(Util::delegatedSettings(), read.consentDelegations);
  Util::updateSettings(Value{{"ad_storage", "denied"}}, 10);
  EXPECT_TRUE(consent->isAdUserDataDenied());  // follows ad storage
  // The current configuration is global and would otherwise reach later tests. Only EXPECT checks
  // stand between setting and clearing it, so a failed check doesn't skip this line.
  APMRemoteConfig::setCurrent(nullptr);
}

TEST_F(ConsentServicesTest, EngineIdentityWritesTheCurrentConsentIntoBundles) {
  auto persisted = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
  auto identity = APMIdentity::initWithPersistedConfig(
      persisted, std::make_shared<apmtest::FakeIdentitySupport>());
  auto engineIdentity = APMMakeEngineIdentity(identity, provider());
  ASSERT_TRUE(engineIdentity);
  EXPECT_EQ(APMMakeEngineIdentity(nullptr), nullptr);

  Util::updateSettings(Value{{"analytics_storage", "granted"}, {"ad_storage", "denied"}}, 10);
  config_.isDMARegion = false;
  config_.dataControls = {"device_model"};
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  engineIdentity->updateConsentSignalsAndIdentifiers(*bundle, true);
  engineIdentity->updateDMAConsentSignals(*bundle, nullptr, true);
  engineIdentity->applyDataControls(*bundle);

  auto other = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  engineIdentity->updateConsentSignalsAndIdentifiers(*other, true);
  engineIdentity->updateDMAConsentSignals(*other, nullptr, true);
  // Only the first bundle had data controls applied, and the two still count as compatible because
  // their consent signals agree.
  EXPECT_TRUE(engineIdentity->isConsentCompatible(*bundle, *other));
  Util::updateSettings(Value{{"analytics_storage", "denied"}}, 10);
  // Rewriting the consent signals alone is enough to part the bundles: the first still holds
  // granted analytics storage, this one now holds denied.
  engineIdentity->updateConsentSignalsAndIdentifiers(*other, true);
  EXPECT_FALSE(engineIdentity->isConsentCompatible(*bundle, *other));

  EXPECT_EQ(engineIdentity->appInstanceID(), "");  // analytics storage is denied now
  Util::updateSettings(Value{{"analytics_storage", "granted"}}, 10);
  // The fallback "none" differs from the empty string, so a missing identifier fails here instead
  // of matching an empty answer.
  EXPECT_EQ(engineIdentity->appInstanceID(), persisted->appInstanceID().value_or("none"));
  engineIdentity->setIdentifiersOrigin("fa");
  EXPECT_EQ(engineIdentity->identifiersOrigin(), "fa");
}

}  // namespace
