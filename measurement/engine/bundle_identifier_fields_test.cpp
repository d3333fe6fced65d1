// Bundles whose identifier, DMA or record fields are present but say nothing: an empty text is
// filled as a missing one, an identifier the identity withholds now is not written, and records
// without a name are never taken for the one looked for.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/bundle_consent.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"

namespace {

using platform::Value;

int32_t slotOf(const apmpb::MessageDescriptor& message, uint32_t tag) {
  for (uint32_t i = 0; i < message.slotCount; ++i)
    if (message.slots[i].tag == tag) return static_cast<int32_t>(i);
  ADD_FAILURE() << "no tag " << tag;
  return -1;
}
int32_t bundleSlot(uint32_t tag) { return slotOf(APMPBMeasurementBundle::descriptor(), tag); }
// These slots are looked up once, when the globals are initialised, and then handed to the NANO
// getters and setters, which take slots instead of tags.
const int32_t kResettableDeviceID = bundleSlot(19);
const int32_t kAppInstanceID = bundleSlot(21);
const int32_t kConsentSignals = bundleSlot(52);
const int32_t kDMARegion = bundleSlot(72);
const int32_t kCorePlatformServices = bundleSlot(73);
const int32_t kEvents = bundleSlot(2);
const int32_t kUserAttributes = bundleSlot(3);
const int32_t kPropertyName = slotOf(APMPBUserAttribute::descriptor(), 2);
const int32_t kPropertyInt = slotOf(APMPBUserAttribute::descriptor(), 4);
const int32_t kEventName = slotOf(APMPBEvent::descriptor(), 2);

class BundleIdentifierFieldsTest : public apmtest::MeasurementTest {
 protected:
  BundleIdentifierFieldsTest() {
    auto config = std::make_shared<APMRemoteConfig>();
    config->setCachedValues({{"measurement.ad_id_cache_time", Value("0")}});
    // The current configuration is process-wide state. It is set before the identity is built and
    // taken away again in the destructor.
    APMRemoteConfig::setCurrent(config);
    persisted_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    identity_ = APMIdentity::initWithPersistedConfig(
        persisted_, std::make_shared<apmtest::FakeIdentitySupport>());
  }
  ~BundleIdentifierFieldsTest() override { APMRemoteConfig::setCurrent(nullptr); }
  // Ad storage is granted throughout, so only the analytics answer varies and field 19 is expected
  // in every case of the first test.
  static void consent(const char* analytics) {
    APMConsentSettingsUtil::clearAllSettings();
    APMConsentSettingsUtil::updateSettings(Value{{Value("ad_storage"), Value("granted")},
                                                 {Value("analytics_storage"), Value(analytics)}},
                                           10);
  }
  std::shared_ptr<APMPersistedConfig> persisted_;
  // Built once per test and kept while the consent changes, so it has to answer by the consent of
  // the moment and not by the one it was created under.
  std::shared_ptr<APMIdentity> identity_;
};

// The signals are "G111" in every case, so the bundle itself permits both identifiers. What
// differs is whether the identity still hands out the app instance identifier; when it does not,
// field 21 must stay absent rather than become an empty text.
TEST_F(BundleIdentifierFieldsTest, AnEmptyIdentifierIsFilledAndAWithheldOneIsNotWritten) {
  struct Case {
    const char* label;
    const char* analyticsNow;          // the consent the identity answers by now
    // An empty string writes both fields with no characters in them, while no value leaves them
    // unset. Both have to end up filled.
    std::optional<std::string> given;  // fields 19 and 21 as the bundle holds them
    bool appInstanceID;                // field 21 holds the identity's identifier afterwards
  };
  const std::vector<Case> cases = {
      {"empty texts", "granted", "", true},
      {"nothing", "granted", std::nullopt, true},
      // The bundle was made while analytics storage was granted; it is no longer.
      {"granted in the bundle, denied now", "denied", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    consent(c.analyticsNow);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    // The same signals are stored and passed, so the result does not hinge on which of the two is
    // used.
    NANOSetString(bundle.get(), kConsentSignals, "G111");
    if (c.given) {
      NANOSetString(bundle.get(), kResettableDeviceID, *c.given);
      NANOSetString(bundle.get(), kAppInstanceID, *c.given);
    }
    APMUpdateConsentSignalsAndIdentifiers(*bundle, "G111", APMBundleConsentConfig{}, *identity_,
                                          /*force=*/false);
    EXPECT_EQ(NANOGetString(bundle.get(), kResettableDeviceID),
              std::optional<std::string>("6D92078A-8246-4BA4-AE5B-76104861E7DC"));
    const auto id = NANOGetString(bundle.get(), kAppInstanceID);
    if (c.appInstanceID) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, persisted_->appInstanceID());
      // Needed beside the comparison above, which would also hold if the store and the bundle were
      // both empty.
      EXPECT_FALSE(id->empty());
    } else {
      EXPECT_FALSE(id);
    }
  }
}

// A bundle that already says it is outside the DMA region keeps no list of core platform
// services, even when the configuration now says the device is in the region.
TEST_F(BundleIdentifierFieldsTest, TheServicesFollowTheRegionTheBundleAlreadySays) {
  struct Case {
    const char* label;
    std::optional<bool> region;  // field 72 as the bundle holds it
    std::optional<std::string> services;
  };
  const std::vector<Case> cases = {
      {"outside", false, std::nullopt},
      {"inside", true, "svc_asvc_b"},
      {"not said", std::nullopt, "svc_asvc_b"},
  };
  // The configuration says inside the region in every case, so only the bundle's own field 72 can
  // make a difference. When that field is unset the configuration's answer applies, and the
  // services are written as "svc_asvc_b", sorted and joined.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    if (c.region) NANOSetBool(bundle.get(), kDMARegion, *c.region);
    APMBundleConsentConfig config;
    config.isDMARegion = true;
    config.corePlatformServices = {"svc_b", "svc_a"};
    // Without force a region already in the bundle stands, and the services have to follow that
    // value and not the configuration.
    APMUpdateDMAConsentSignals(*bundle, "15599", false, nullptr, config, /*force=*/false);
    EXPECT_EQ(NANOGetString(bundle.get(), kCorePlatformServices), c.services);
  }
}

TEST_F(BundleIdentifierFieldsTest, NamelessRecordsAreNeverTheOneLookedFor) {
  auto nameless = APMPBUserAttribute::initWithMessageInfo(nullptr);
  // Carries the same integer as the real "_npa" record, so nothing but the name tells the two
  // apart.
  NANOSetInt64(nameless.get(), kPropertyInt, 1);
  auto npa = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(npa.get(), kPropertyName, "_npa");
  NANOSetInt64(npa.get(), kPropertyInt, 1);
  auto namelessEvent = APMPBEvent::initWithMessageInfo(nullptr);
  auto firstOpen = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetString(firstOpen.get(), kEventName, "_f");
  struct Case {
    const char* label;
    std::vector<std::shared_ptr<APMPBUserAttribute>> properties;
    std::vector<std::shared_ptr<APMPBEvent>> events;
    bool npaFound;
    bool isFirstOpen;
  };
  // The second case puts the nameless record and event in front: a search must pass over them and
  // go on, neither matching them nor stopping there.
  const std::vector<Case> cases = {
      {"nameless only", {nameless}, {namelessEvent}, false, false},
      {"nameless first", {nameless, npa}, {namelessEvent, firstOpen}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetArray(bundle.get(), kUserAttributes, c.properties);
    NANOSetArray(bundle.get(), kEvents, c.events);
    auto found = APMNPAUserPropertyFromBundle(*bundle);
    // Stops the test on a mismatch, and the name is then read only if a record was found, since
    // the first case expects a null result.
    ASSERT_EQ(found != nullptr, c.npaFound);
    if (found) {
      EXPECT_EQ(NANOGetString(found.get(), kPropertyName), std::optional<std::string>("_npa"));
    }
    EXPECT_EQ(APMIsFirstOpenBundle(*bundle), c.isFirstOpen);
  }
}

}  // namespace
