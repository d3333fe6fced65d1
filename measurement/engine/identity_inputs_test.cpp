// What the identity makes of odd inputs: an empty advertising identifier, a platform library
// class that is not the library, a service file or bundle that lacks what it should hold, and
// reads made from the identity's own work.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/base/extensions.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace {

namespace rt = platform::runtime;
using platform::Value;

constexpr const char* kDeviceID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

class IdentityInputsTest : public apmtest::MeasurementTest {
 protected:
  IdentityInputsTest() {
    persisted_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    // Every read refreshes, so each read sees the support's current answer.
    auto config = std::make_shared<APMRemoteConfig>();
    config->setCachedValues({{"measurement.ad_id_cache_time", Value("0")}});
    APMRemoteConfig::setCurrent(config);
  }
  ~IdentityInputsTest() override { APMRemoteConfig::setCurrent(nullptr); }

  std::shared_ptr<APMIdentity> make() {
    return APMIdentity::initWithPersistedConfig(persisted_, support_);
  }
  void useBundle(testkit::BundleBuilder builder) { env().env().bundle = builder.build(); }

  testkit::TempDir dir_;
  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<apmtest::FakeIdentitySupport> support_ =
      std::make_shared<apmtest::FakeIdentitySupport>();
};

// An empty advertising identifier is no identifier: nothing is hashed or stored for it, the app
// instance stays, and an identifier read before is not replaced by it.
TEST_F(IdentityInputsTest, AnEmptyAdvertisingIdentifierIsNoIdentifier) {
  struct Case {
    const char* label;
    std::optional<std::string> before;  // answered at the first read
    std::optional<std::string> seen;    // what the identity answers after "" is read
  };
  const Case cases[] = {
      {"no identifier before", std::nullopt, std::nullopt},
      {"an identifier before", kDeviceID, kDeviceID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    persisted_->clearValues();
    support_->deviceID = c.before;
    auto identity = make();
    const auto instance = identity->appInstanceID();
    ASSERT_TRUE(instance);
    const auto hash = persisted_->hashedResettableDeviceID();
    EXPECT_EQ(hash, c.before ? std::optional(apm_MD5String(*c.before)) : std::nullopt);

    support_->deviceID = "";
    EXPECT_EQ(identity->resettableDeviceID(), c.seen);
    EXPECT_EQ(identity->appInstanceID(), instance);
    EXPECT_EQ(persisted_->hashedResettableDeviceID(), hash);
    EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  }
}

// Only a class that answers the shared instance and conforms to the library's protocol is the
// library; any other class of that name leaves the advertising identifier out of reach.
TEST_F(IdentityInputsTest, AClassOfTheLibrarysNameThatIsNotTheLibraryIsNotLinked) {
  struct Case {
    const char* label;
    bool sharedInstance;
    bool protocol;
    bool linked;
  };
  const Case cases[] = {
      {"no shared instance", false, true, false},
      {"not conforming", true, false, false},
      {"the library", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().runtime().removeClass(APMDefaultIdentitySupport::kPlatformClassName);
    auto cls = env().runtime().defineClass(APMDefaultIdentitySupport::kPlatformClassName);
    if (c.protocol) cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
    cls->addMethod("appDataConsentStatus",
                   [](rt::Object&, const rt::Args&) { return rt::Arg(Value(int64_t{2})); });
    auto shared = cls->make();
    std::weak_ptr<rt::Object> instance = shared;
    if (c.sharedInstance) {
      cls->addClassMethod("sharedInstance", [instance](rt::Class&, const rt::Args&) {
        return rt::Arg(instance.lock());
      });
    }
    logged().clear();
    auto support = std::make_shared<APMDefaultIdentitySupport>();
    EXPECT_EQ(logged().has(44003), !c.linked);
    EXPECT_EQ(logged().has(44000), c.linked);
    EXPECT_EQ(support->appDataConsentStatus(), c.linked ? 2 : -1);
  }
}

// The app identifier comes only from a text under its key in the service file; without one,
// or with an empty one, the identity has none to give.
TEST_F(IdentityInputsTest, TheAppIDIsTheServiceFilesTextOrNone) {
  struct Case {
    const char* label;
    Value service;
    std::optional<std::string> appID;
  };
  const Case cases[] = {
      {"an empty file", Value::map(), std::nullopt},
      {"a number under the key", Value{{"DAVAZI_APP_ID", int64_t{42}}}, std::nullopt},
      {"other keys only", Value{{"API_KEY", "k-1"}}, std::nullopt},
      {"an empty text", Value{{"DAVAZI_APP_ID", ""}}, std::string()},
      {"a text", Value{{"DAVAZI_APP_ID", "1:42:ios:abc"}}, std::string("1:42:ios:abc")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    useBundle(testkit::BundleBuilder(dir_ / ("level_" + std::to_string(++n) + ".app"))
                  .plistResource("DavaziService-Info.plist", c.service));
    EXPECT_EQ(make()->appIDFromDMP(), c.appID);
    // The shared identity, asked when no engine runs, reads the same file: an empty
    // identifier is no effective one.
    APMIdentity::resetForTesting();
    APMIdentifiers::setEngineIdentityLookup(nullptr);
    logged().clear();
    const bool usable = c.appID && !c.appID->empty();
    EXPECT_EQ(APMIdentifiers::sharedInstance()->analyticsAppID(), usable ? *c.appID : "");
    EXPECT_EQ(logged().has(37005), !usable);
    EXPECT_EQ(APMIdentifiers::sharedInstance()->davaziAppID(), c.appID.value_or(""));
    EXPECT_EQ(logged().has(37001), !c.appID.has_value());
  }
}

// Without an engine the identifiers answer from the shared identity, whose app instance is the
// one it stored.
TEST_F(IdentityInputsTest, WithoutAnEngineTheIdentifiersAreTheSharedIdentitys) {
  useBundle(testkit::BundleBuilder(dir_ / "level_shared.app")
                .plistResource("DavaziService-Info.plist", Value{{"DAVAZI_APP_ID", "1:7:ios:a"}}));
  APMIdentifiers::setEngineIdentityLookup(nullptr);
  auto identifiers = APMIdentifiers::sharedInstance();
  EXPECT_EQ(identifiers->davaziAppID(), "1:7:ios:a");
  const std::string instance = identifiers->appInstanceID();
  EXPECT_EQ(instance.size(), 32u);
  EXPECT_EQ(std::optional(instance), APMPersistedConfig::sharedInstance()->appInstanceID());
  EXPECT_FALSE(logged().has(37001));
  EXPECT_FALSE(logged().has(37003));

  // With analytics storage denied there is no instance to give.
  APMConsentSettingsUtil::updateSettings(Value{{"analytics_storage", "denied"}}, 30);
  EXPECT_EQ(identifiers->appInstanceID(), "");
  EXPECT_TRUE(logged().has(37003));
}

// The switch for the vendor identifier is read only when it is a number, and logged as it reads.
TEST_F(IdentityInputsTest, TheVendorIdentifierSwitchIsLoggedAsItReads) {
  struct Case {
    const char* label;
    Value value;  // null: not in the bundle
    std::optional<bool> enabled;
    const char* line;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"on", Value(true), true, "DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED = YES"},
      {"off", Value(false), false, "DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED = NO"},
      {"a text", Value("YES"), std::nullopt, nullptr},
      {"absent", Value(), std::nullopt, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::BundleBuilder builder(dir_ / ("vendor_" + std::to_string(++n) + ".app"));
    if (!c.value.isNull()) builder.info("DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED", c.value);
    useBundle(builder);
    logged().clear();
    EXPECT_EQ(make()->IDFVCollectionEnabled(), c.enabled);
    const auto* line = logged().find(20009);
    EXPECT_EQ(line ? std::optional<std::string>(line->message) : std::nullopt,
              c.line ? std::optional<std::string>(c.line) : std::nullopt);
  }
}

// A process without a bundle still gets an identity, with no application fields.
TEST_F(IdentityInputsTest, WithoutABundleTheApplicationFieldsAreEmpty) {
  env().env().bundle = nullptr;
  auto identity = make();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->appID(), "");
  EXPECT_EQ(identity->appVersion(), std::nullopt);
  EXPECT_EQ(identity->appVersionMajor(), std::nullopt);
  EXPECT_EQ(identity->IDFVCollectionEnabled(), std::nullopt);
  EXPECT_EQ(identity->appIDFromDMP(), std::nullopt);
  EXPECT_TRUE(identity->appInstanceID());
}

// Characters below the digits are dropped like those above them.
TEST_F(IdentityInputsTest, CharactersBelowTheDigitsAreDroppedFromAVersionField) {
  struct Case {
    const char* version;
    std::vector<int32_t> fields;
  };
  const Case cases[] = {
      {"1-2", {12}},
      {"3 4.5", {34, 5}},
      {"+7.(8)", {7, 8}},
      {"/0:", {0}},  // the neighbours of '0' and '9'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    logged().clear();
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields);
    EXPECT_TRUE(logged().has(20002));
  }
}

// Every reader answers from the identity's own work as it answers from outside, without
// waiting on itself.
TEST_F(IdentityInputsTest, EveryReaderAnswersFromTheIdentitysOwnWork) {
  auto identity = make();
  identity->setAppIDFromDMP("1:9:ios:reader");
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  env().drain();
  struct Answers {
    std::optional<std::string> appID, instance, hash, deviceID;
    bool limited = false, hasLimited = false, lair = false;
    int64_t status = 0;
    std::string ephemeral, key;
    std::optional<std::string> token;
    bool operator==(const Answers&) const = default;
  };
  auto read = [&] {
    Answers a;
    a.appID = identity->appIDFromDMP();
    a.instance = identity->appInstanceID();
    a.hash = identity->hashedResettableDeviceID();
    a.deviceID = identity->resettableDeviceID();
    a.limited = identity->limitedAdTracking();
    a.hasLimited = identity->hasLimitedAdTracking();
    a.lair = identity->shouldSetLastAdvertisingIDResetUserProperty();
    a.status = identity->appleConsentStatus();
    a.ephemeral = identity->ephemeralAppInstanceID();
    a.key = identity->diversionKey();
    a.token = identity->sessionStitchingTokenWithSessionNumber(4, false, true);
    identity->updateIdentifiersAndWait();
    return a;
  };
  const Answers outside = read();
  EXPECT_EQ(outside.appID, std::optional<std::string>("1:9:ios:reader"));
  EXPECT_EQ(outside.deviceID, std::optional<std::string>(kDeviceID));
  EXPECT_TRUE(outside.lair);
  EXPECT_EQ(outside.status, 3);
  std::optional<Answers> inside;
  identity->queue()->async([&] { inside = read(); });
  env().drain();
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside == outside);
}

// A session that expires right after an expired one is no resumption: its token is new.
TEST_F(IdentityInputsTest, TwoExpiredSessionsInARowDoNotShareAToken) {
  struct Case {
    const char* label;
    bool nextExpired;
    bool same;
  };
  const Case cases[] = {
      {"the next one expired too", true, false},
      {"the next one resumed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto identity = make();
    auto first = identity->sessionStitchingTokenWithSessionNumber(5, true, false);
    auto next = identity->sessionStitchingTokenWithSessionNumber(6, c.nextExpired, false);
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first == next, c.same);
  }
}

// With both storages denied an update writes nothing: no app instance, and the stored hash
// stays as it was.
TEST_F(IdentityInputsTest, WithBothStoragesDeniedAnUpdateWritesNothing) {
  for (const std::optional<std::string>& storedHash :
       {std::optional<std::string>(),
        std::optional<std::string>("0cc175b9c0f1b6a831c399e269772661")}) {
    SCOPED_TRACE(storedHash.value_or("no hash"));
    persisted_->clearValues();
    APMConsentSettingsUtil::updateSettings(
        Value{{"analytics_storage", "denied"}, {"ad_storage", "denied"}}, 30);
    persisted_->setHashedResettableDeviceID(storedHash);
    auto identity = make();
    identity->updateIdentifiersAndWait();
    EXPECT_EQ(persisted_->appInstanceID(), std::nullopt);
    EXPECT_EQ(persisted_->hashedResettableDeviceID(), storedHash);
    EXPECT_EQ(support_->deviceIDReads, 0);
  }
}

}  // namespace
