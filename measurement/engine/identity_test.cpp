/*
 * Exercises APMIdentity, the default platform support and the APMIdentifiers facade against the
 * test environment's bundle, clock, log, queues and runtime. IdentityTest builds identities over
 * one persisted config and one fake support, so a case can change a stored value or a support
 * answer and look at what the next read gives. Its remote config sets the advertising identifier
 * cache time to 0, and cases that need other settings install their own config before calling
 * make(). Setters queue their writes: a later read sees them, while a check on the storage itself
 * may need a drain first. The second fixture runs real queues to let several threads read at once.
 */
#include "measurement/engine/identity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/extensions.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/identity_test_support.h"
#include "measurement/storage/persisted_config.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;
// Ceiling at which a numeric version field stops, instead of wrapping.
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

using FakeSupport = apmtest::FakeIdentitySupport;

// Accepts uppercase hexadecimal digits only, so a dashed or lower-case identifier fails. An absent
// value fails too, which spares callers a separate check. Diversion keys pass a length of 5.
bool isIdentifier(const std::optional<std::string>& text, size_t length = 32) {
  if (!text || text->size() != length) return false;
  for (char c : *text) {
    // The cast matters: isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  }
  return true;
}

class IdentityTest : public apmtest::MeasurementTest {
 protected:
  IdentityTest() {
    persisted_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    // Every read refreshes, so each case sees the support's current answers.
    auto config = std::make_shared<APMRemoteConfig>();
    config->setCachedValues({{"measurement.ad_id_cache_time", Value("0")}});
    APMRemoteConfig::setCurrent(config);
  }
  // The current remote config is static state, so it is taken away here to keep these settings out
  // of later tests.
  ~IdentityTest() override { APMRemoteConfig::setCurrent(nullptr); }

  // Each call gives a new identity over the same storage and support. Comparing two of them shows
  // what is stored and what belongs to one instance.
  std::shared_ptr<APMIdentity> make() {
    return APMIdentity::initWithPersistedConfig(persisted_, support_);
  }
  void denyConsent(const char* type) {
    APMConsentSettingsUtil::updateSettings(Value{{Value(type), Value("denied")}}, 30);
  }

  std::shared_ptr<APMPersistedConfig> persisted_;
  // Shared with the identities made from it, so a field changed here alters the answers an
  // existing identity gets.
  std::shared_ptr<FakeSupport> support_ = std::make_shared<FakeSupport>();
};

// Fields are split at dots and lose their other characters: "1b3" gives 13, and "beta", left with
// no digits, gives 0. Empty fields are skipped, so "1..2." gives 1 and 2. A field above the 32-bit
// maximum becomes that maximum: in the last row 2147483647 just fits and 2147483648 is held to the
// same value.
TEST_F(IdentityTest, VersionFieldsKeepDigitsAndSaturate) {
  struct Case {
    const char* version;
    std::vector<int32_t> fields;
    // Whether message 20002 is expected. Stray characters cause it; saturation and empty fields do
    // not.
    bool logged;
  };
  const std::vector<Case> cases = {
      {"2.1b3.7", {2, 13, 7}, true},
      {"1.0", {1, 0}, false},
      {"", {}, false},
      {"1..2.", {1, 2}, false},
      {"beta", {0}, true},
      {"4294967297.1", {kMax32, 1}, false},  // would wrap to 1 in 32 bits
      {"99999999999999999999999.3", {kMax32, 3}, false},
      {"2147483647.2147483648", {kMax32, kMax32}, false},
  };
  for (const auto& c : cases) {
    // Without this, the message logged for "beta" would still be there for the saturating rows,
    // which expect none.
    logged().clear();
    EXPECT_EQ(APMIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields) << c.version;
    EXPECT_EQ(logged().has(20002), c.logged) << c.version;
  }
}

// The short version string (3.4) and the bundle version (1.0) differ on purpose: appVersion() must
// show the first, and the numeric fields must come from the second.
TEST_F(IdentityTest, ApplicationFieldsComeFromTheBundleAndTheServiceFile) {
  testkit::TempDir dir;
  env().env().bundle =
      testkit::BundleBuilder(dir / "level_complete.app")
          .info("CFBundleIdentifier", "com.example.level_complete")
          .info("CFBundleShortVersionString", "3.4")
          .info("CFBundleVersion", "1.0")
          .info("DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED", false)
          .plistResource("DavaziService-Info.plist", Value{{"DAVAZI_APP_ID", "1:42:ios:abc"}})
          .build();
  auto identity = make();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->appID(), "com.example.level_complete");
  EXPECT_EQ(identity->appVersion(), std::optional<std::string>("3.4"));
  EXPECT_EQ(identity->appVersionMajor(), std::optional<int32_t>(1));
  EXPECT_EQ(identity->appVersionMinor(), std::optional<int32_t>(0));
  // "1.0" has two fields, so the third is absent rather than 0.
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(identity->IDFVCollectionEnabled(), std::optional<bool>(false));
  const auto* line = logged().find(20009);
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->message, "DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED = NO");
  EXPECT_EQ(identity->appIDFromDMP(), std::optional<std::string>("1:42:ios:abc"));

  // The first non-empty identifier of the process replaces the file's; later ones do not.
  identity->setAppIDFromDMP("");
  // The empty identifier is logged and does not use up the one replacement: the next call still
  // takes effect.
  EXPECT_TRUE(logged().has(20005));
  identity->setAppIDFromDMP("1:7:ios:first");
  identity->setAppIDFromDMP("1:8:ios:second");
  EXPECT_EQ(identity->appIDFromDMP(), std::optional<std::string>("1:7:ios:first"));
  // The replacement belongs to the instance it was set on; a new identity starts from the service
  // file again.
  EXPECT_EQ(make()->appIDFromDMP(), std::optional<std::string>("1:42:ios:abc"));
}

// The bundle version's first three numeric fields are the application's version fields.
TEST_F(IdentityTest, TheBundleVersionGivesTheFirstThreeFields) {
  struct Case {
    const char* version;
    std::optional<int32_t> major, minor, release;
  };
  // In "4.2b.17.9" the second field loses its letter and gives 2, and the fourth field, 9, is not
  // used. An empty version leaves all three absent.
  const Case cases[] = {
      {"4.2b.17.9", 4, 2, 17},
      {"1.0", 1, 0, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  testkit::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The counter gives each row its own directory (level_1.app, level_2.app and so on), so no row
    // builds over another's bundle.
    env().env().bundle = testkit::BundleBuilder(dir / ("level_" + std::to_string(++n) + ".app"))
                             .info("CFBundleVersion", c.version)
                             .build();
    auto identity = make();
    EXPECT_EQ(identity->appVersionMajor(), c.major);
    EXPECT_EQ(identity->appVersionMinor(), c.minor);
    EXPECT_EQ(identity->appVersionRelease(), c.release);
  }
}

// A missing persisted config gives a null identity and message 20004, so callers have to check the
// result. The library version is static and needs no identity; APMIdentifiers gives the same
// number as text.
TEST_F(IdentityTest, NoPersistedConfigNoIdentity) {
  EXPECT_EQ(APMIdentity::initWithPersistedConfig(nullptr, support_), nullptr);
  EXPECT_TRUE(logged().has(20004));
  EXPECT_EQ(APMIdentity::dezAzizeduruviLibraryVersion(), 130001);
  EXPECT_EQ(APMIdentifiers::sharedInstance()->libraryVersion(), "130001");
}

TEST_F(IdentityTest, AnalyticsStorageDeniedGivesNoAppInstanceID) {
  denyConsent("analytics_storage");
  auto identity = make();
  EXPECT_EQ(persisted_->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  // Waits for a full update, so that the empty storage checked next means the identifier was
  // withheld, not that it was still on its way.
  identity->updateIdentifiersAndWait();
  EXPECT_EQ(persisted_->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->sessionStitchingTokenWithSessionNumber(1, false, false), std::nullopt);

  APMConsentSettingsUtil::updateSettings(Value{{"analytics_storage", "granted"}}, 30);
  // The same identity recovers after the grant: this read makes an identifier and stores it, with
  // no explicit update.
  auto id = identity->appInstanceID();
  EXPECT_TRUE(isIdentifier(id)) << id.value_or("none");
  EXPECT_EQ(persisted_->appInstanceID(), id);
  EXPECT_EQ(make()->appInstanceID(), id);  // kept across instances
}

// Rows cover two results: the status reported and whether the device identifier is given out. A
// missing or unlisted status becomes 5, and a support without an answer on limited tracking gives
// 6 even though its status is 3. Denied ad storage withholds the identifier but leaves the status
// at 3.
TEST_F(IdentityTest, AdvertisingIdentifierFollowsConsentAndAuthorisation) {
  struct Case {
    const char* name;
    bool hasLimited;
    bool hasStatus;
    int64_t status;
    bool adStorageDenied;
    // Value of "measurement.attmas_gate". With status 2 the identifier is still given while the
    // gate is off, and withheld once it is on.
    bool gate;
    int64_t expectedStatus;
    bool expectDeviceID;
  };
  const std::vector<Case> cases = {
      {"authorised", true, true, 3, false, false, 3, true},
      {"denied by the user, no gate", true, true, 2, false, false, 2, true},
      {"denied by the user, gated", true, true, 2, false, true, 2, false},
      {"not determined maps to 4", true, true, 0, false, true, 4, false},
      {"no status maps to 5", true, false, 0, false, false, 5, true},
      {"unlisted status maps to 5", true, true, 9, false, false, 5, true},
      {"no answer for limited tracking maps to 6", false, true, 3, false, false, 6, true},
      {"ad storage denied", true, true, 3, true, false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Consent and storage outlive a row, so both are cleared to keep the rows independent of their
    // order.
    APMConsentSettingsUtil::clearAllSettings();
    if (c.adStorageDenied) denyConsent("ad_storage");
    persisted_->clearValues();
    support_->hasLimited = c.hasLimited;
    support_->hasStatus = c.hasStatus;
    support_->status = c.status;
    // This config replaces the fixture's as a whole, so the cache time of 0 has to be repeated
    // beside the gate.
    auto config = std::make_shared<APMRemoteConfig>();
    config->setCachedValues({{"measurement.ad_id_cache_time", Value("0")},
                             {"measurement.attmas_gate", Value(c.gate ? "1" : "0")}});
    APMRemoteConfig::setCurrent(config);
    auto identity = make();
    EXPECT_EQ(identity->appleConsentStatus(), c.expectedStatus);
    EXPECT_EQ(identity->resettableDeviceID().has_value(), c.expectDeviceID);
    EXPECT_EQ(identity->hashedResettableDeviceID().has_value(), c.expectDeviceID);
    if (c.expectDeviceID) {
      // The expected hash is taken over the identifier string as the support gives it, dashes
      // included.
      EXPECT_EQ(identity->hashedResettableDeviceID(), apm_MD5String(*support_->deviceID));
    }
  }
}

// Ad storage denied later drops the advertising identifier already read, until granted again.
TEST_F(IdentityTest, DenyingAdStorageDropsTheAdvertisingIdentifierAlreadyRead) {
  auto identity = make();
  // Proves that an identifier had been read before the denial; without that, the empty result
  // below would show nothing.
  ASSERT_EQ(identity->resettableDeviceID(), support_->deviceID);
  denyConsent("ad_storage");
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  APMConsentSettingsUtil::updateSettings(Value{{"ad_storage", "granted"}}, 30);
  EXPECT_EQ(identity->resettableDeviceID(), support_->deviceID);
}

TEST_F(IdentityTest, ANewAdvertisingIdentifierReplacesTheAppInstanceID) {
  auto identity = make();
  auto first = identity->appInstanceID();
  ASSERT_TRUE(isIdentifier(first));
  // Making the very first app instance identifier does not count as a reset.
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(identity->appInstanceID(), first);  // same device identifier, same instance

  support_->deviceID = "0F3C0E53-55B6-4A5C-8F0B-D7E3D1C1C9A1";
  // This read alone has to notice the changed device identifier. It makes a new app instance
  // identifier, raises the reset flag and stores the hash of the new device identifier.
  auto second = identity->appInstanceID();
  EXPECT_TRUE(isIdentifier(second));
  EXPECT_NE(second, first);
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  EXPECT_EQ(persisted_->hashedResettableDeviceID(), apm_MD5String(*support_->deviceID));

  // The all-zero identifier is no identifier, and changes nothing stored.
  support_->deviceID = APMIdentity::kAllZeroDeviceID;
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->appInstanceID(), second);
}

// The cache time is in milliseconds and the test clock in seconds: 60000 is 60 seconds, so
// advancing by 61 goes just past it.
TEST_F(IdentityTest, RefreshWaitsForTheCacheTime) {
  auto config = std::make_shared<APMRemoteConfig>();
  config->setCachedValues({{"measurement.ad_id_cache_time", Value("60000")}});
  APMRemoteConfig::setCurrent(config);
  auto identity = make();
  identity->resettableDeviceID();
  // Taken after the first read, so the number of reads needed to build and fill the identity does
  // not matter.
  int reads = support_->deviceIDReads;
  identity->resettableDeviceID();
  EXPECT_EQ(support_->deviceIDReads, reads);
  env().clock().advance(61);
  identity->resettableDeviceID();
  EXPECT_EQ(support_->deviceIDReads, reads + 1);
}

// Only a stored key of exactly five characters is kept. Four or six characters, or none, lead to a
// new key, which is stored and then found by the next identity.
TEST_F(IdentityTest, DiversionKeyIsFiveCharactersAndKept) {
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, false}, {"ABCD", false}, {"ABCDEF", false}, {"ABCDE", true}}) {
    persisted_->setDiversionKey(c.stored);
    auto key = make()->diversionKey();
    EXPECT_TRUE(isIdentifier(key, 5)) << key;
    if (c.kept) {
      EXPECT_EQ(key, *c.stored);
    }
    EXPECT_EQ(persisted_->diversionKey(), key);
    EXPECT_EQ(make()->diversionKey(), key);
  }
}

TEST_F(IdentityTest, EphemeralIdentifierLivesUntilReset) {
  auto identity = make();
  auto first = identity->ephemeralAppInstanceID();
  EXPECT_TRUE(isIdentifier(first));
  // Without this check, an identity making a new value on every call would also pass the last
  // comparison.
  EXPECT_EQ(identity->ephemeralAppInstanceID(), first);
  identity->resetEphemeralAppInstanceID();
  EXPECT_NE(identity->ephemeralAppInstanceID(), first);
}

// A token is kept for the same session number, or for the next number when the session before was
// marked expired: 7 expired, then 8, keeps it, while 8 then 9 without expiry does not. A token
// made without a user identifier also ends after 86400 seconds. That day runs from its making, not
// its last use: it is kept at 86399, replaced one second later, and the new one lasts another
// 86399. Asking with a user identifier passes over the age without renewing it, as the last row
// shows.
TEST_F(IdentityTest, SessionStitchingTokenRules) {
  struct Step {
    int64_t session;
    bool expired;
    bool userID;
    // Seconds the clock moves before the token is asked for.
    double advance;
    bool sameToken;  // as the step before
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"same session keeps it", {{7, false, false, 0, false}, {7, false, false, 10, true}}},
      {"expired then the next one resumed keeps it",
       {{7, true, false, 0, false}, {8, false, false, 0, true}}},
      {"a skipped session replaces it",
       {{8, false, false, 0, false}, {10, false, false, 0, false}}},
      {"the next session without expiry replaces it",
       {{8, false, false, 0, false}, {9, false, false, 0, false}}},
      {"expires after a day without a user identifier",
       {{3, false, false, 0, false},
        {3, false, false, 86399, true},
        {3, false, false, 1, false},
        {3, false, false, 86399, true}}},
      {"never expires by time with a user identifier",
       {{3, false, true, 0, false}, {3, false, true, 86400 * 3, true}}},
      {"made with a user identifier, it has no day to outlive",
       {{3, false, true, 0, false}, {3, false, false, 86401, true}}},
      {"a user identifier keeps a token past its day",
       {{3, false, false, 0, false}, {3, false, true, 86401, true}, {3, false, false, 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = make();
    std::optional<std::string> last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // The clock is not set back between cases, so only the time since a case's own first step
      // counts.
      env().clock().advance(s.advance);
      auto token = identity->sessionStitchingTokenWithSessionNumber(s.session, s.expired, s.userID);
      EXPECT_TRUE(isIdentifier(token));
      // The first step has no token before it, so its sameToken is not looked at.
      if (i > 0) {
        EXPECT_EQ(token == last, s.sameToken) << "step " << i;
      }
      last = token;
    }
    // The request after the reset repeats the last session and passes a user identifier. Neither a
    // session change nor age can then explain the new token, only the reset.
    identity->resetSessionStitchingToken();
    EXPECT_NE(identity->sessionStitchingTokenWithSessionNumber(c.steps.back().session,
                                                               c.steps.back().expired, true),
              last);
  }
}

TEST_F(IdentityTest, ReadersCalledFromTheIdentityQueueDoNotWaitOnThemselves) {
  auto identity = make();
  std::optional<std::string> id;
  std::string key;
  // The block runs on the queue the readers use. A reader that queued its work there and waited
  // would never return, so they have to notice that they are already on it.
  identity->queue()->async([&] {
    id = identity->appInstanceID();
    key = identity->diversionKey();
  });
  // Runs the block while the locals it captured by reference are still alive.
  env().drain();
  EXPECT_TRUE(isIdentifier(id));
  EXPECT_TRUE(isIdentifier(key, 5));
}

TEST_F(IdentityTest, QueuedWritesLandInOrderAndNeedTheIdentityAlive) {
  auto identity = make();
  identity->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  identity->setShouldSetLastAdvertisingIDResetUserProperty(true);
  // The read comes after the queued write and has to show it, with no drain between them.
  EXPECT_EQ(identity->appInstanceID(),
            std::optional<std::string>("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  identity->setAppInstanceID("FEDCBA9876543210FEDCBA9876543210");
  // Lets go of the identity while the second write is still queued. When the drain reaches that
  // write it finds no identity and leaves the first identifier stored.
  identity.reset();
  env().drain();
  EXPECT_EQ(persisted_->appInstanceID(),
            std::optional<std::string>("0123456789ABCDEF0123456789ABCDEF"));
}

// With no support passed, the default one is used, and its platform class is not defined in this
// runtime. Missing answers show as status 6 for the identity and -1 for the support.
TEST_F(IdentityTest, WithoutThePlatformLibraryThereIsNoAdvertisingIdentifier) {
  auto identity = APMIdentity::initWithPersistedConfig(persisted_);
  EXPECT_TRUE(logged().has(44003));
  EXPECT_EQ(identity->appleConsentStatus(), 6);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  // Tracking counts as limited when nobody can answer, while hasLimitedAdTracking() tells that
  // there was no answer.
  EXPECT_TRUE(identity->limitedAdTracking());
  EXPECT_FALSE(identity->hasLimitedAdTracking());
  auto support = APMDefaultIdentitySupport::sharedInstance();
  EXPECT_EQ(support->appDataConsentStatus(), -1);
  EXPECT_FALSE(support->hasAppDataConsentStatus());
  EXPECT_TRUE(APMDefaultIdentitySupport::iOS14OrAbove());
}

TEST_F(IdentityTest, ThePlatformLibraryIsAskedThroughTheRuntime) {
  namespace rt = platform::runtime;
  // The class, its protocol and its methods are defined before the support is created, because the
  // support looks for them as it is constructed.
  auto cls = env().runtime().defineClass(APMDefaultIdentitySupport::kPlatformClassName);
  cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
  // The value is captured by copy, since the method outlives this call.
  auto answer = [](Value v) { return [v](rt::Object&, const rt::Args&) { return rt::Arg(v); }; };
  cls->addMethod("hasAppDataConsentStatus", answer(true));
  cls->addMethod("appDataConsentStatus", answer(2));
  cls->addMethod("hasLimitedAdTracking", answer(true));
  cls->addMethod("resettableDeviceID", answer("8E1D1F0B-1B8A-4C4A-9B44-0E8AE4D8B2C7"));
  // This local keeps the object alive to the end of the test; the class method below can only lock
  // a weak reference to it.
  auto shared = cls->make();
  // Held weakly: the class keeps its methods, and the object keeps its class.
  std::weak_ptr<rt::Object> instance = shared;
  cls->addClassMethod("sharedInstance",
                      [instance](rt::Class&, const rt::Args&) { return rt::Arg(instance.lock()); });

  // Made directly, because the shared instance may have been created by an earlier case without
  // the class.
  auto support = std::make_shared<APMDefaultIdentitySupport>();
  EXPECT_TRUE(logged().has(44000));
  EXPECT_TRUE(logged().has(44001));
  EXPECT_TRUE(support->hasAppDataConsentStatus());
  EXPECT_EQ(support->appDataConsentStatus(), 2);
  // The fetch runs on the support's own queue; until it has run the last answer stands.
  EXPECT_EQ(support->resettableDeviceID(), std::nullopt);
  env().drain();
  EXPECT_EQ(support->resettableDeviceID(),
            std::optional<std::string>("8E1D1F0B-1B8A-4C4A-9B44-0E8AE4D8B2C7"));
  // The class defines no limitedAdTracking method; the answer is false here with an identifier
  // fetched.
  EXPECT_FALSE(support->limitedAdTracking());
}

TEST_F(IdentityTest, IdentifiersPreferTheEngineIdentity) {
  auto identifiers = APMIdentifiers::sharedInstance();
  // An optional holding a null pointer means an engine that has no identity. That gives empty
  // strings and messages, not the shared identity; a null lookup, used further down, means no
  // engine at all.
  APMIdentifiers::setEngineIdentityLookup(
      [] { return std::optional<std::shared_ptr<APMIdentity>>(nullptr); });
  EXPECT_EQ(identifiers->davaziAppID(), "");
  EXPECT_TRUE(logged().has(37000));
  EXPECT_EQ(identifiers->appInstanceID(), "");
  EXPECT_TRUE(logged().has(37002));

  auto engine = make();
  engine->setAppIDFromDMP("1:5:ios:engine");
  APMIdentifiers::setEngineIdentityLookup(
      [engine] { return std::optional<std::shared_ptr<APMIdentity>>(engine); });
  EXPECT_EQ(identifiers->davaziAppID(), "1:5:ios:engine");
  EXPECT_EQ(identifiers->analyticsAppID(), "1:5:ios:engine");
  // APMIdentifiers gives "" for a missing identifier, so falling back to "none" makes the check
  // fail if the engine has none.
  EXPECT_EQ(identifiers->appInstanceID(), engine->appInstanceID().value_or("none"));

  // Without an engine the shared identity answers; it has no app identifier here.
  APMIdentifiers::setEngineIdentityLookup(nullptr);
  EXPECT_EQ(identifiers->analyticsAppID(), "");
  EXPECT_TRUE(logged().has(37005));

  identifiers->setOrigin("");
  EXPECT_TRUE(logged().has(37004));
  identifiers->setOrigin("checkout_step");
  EXPECT_EQ(identifiers->origin(), "checkout_step");

  // Event identifiers are decimal text and count up by one; stoll throws if the text is not a
  // number.
  auto first = std::stoll(identifiers->adEventID());
  auto second = std::stoll(identifiers->adEventID());
  EXPECT_EQ(second, first + 1);
}

}  // namespace

namespace {

// Queued blocks run on real threads here, so nothing has to be drained.
class IdentityThreadsTest : public apmtest::MeasurementTest {
 protected:
  IdentityThreadsTest() : MeasurementTest(realQueues()) {}
  // Static because it is called before the base class is constructed, when no member may be used.
  static testkit::ScopedEnvOptions realQueues() {
    testkit::ScopedEnvOptions o;
    o.realQueues = true;
    return o;
  }
};

TEST_F(IdentityThreadsTest, ReadersOnManyThreadsAgree) {
  auto persisted = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
  auto identity = APMIdentity::initWithPersistedConfig(
      persisted, std::make_shared<apmtest::FakeIdentitySupport>());
  ASSERT_TRUE(identity);
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed as
  // long as the vectors are not resized.
  std::vector<std::string> keys(8);
  std::vector<std::string> ids(8);
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < keys.size(); ++t) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and lives until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        keys[t] = identity->diversionKey();
        ids[t] = identity->appInstanceID().value_or("");
        // The same session with a user identifier gives no reason to replace the token, so any
        // difference comes from the threads.
        tokens[t] = identity->sessionStitchingTokenWithSessionNumber(1, false, true).value_or("");
      }
    });
  }
  // All writes are finished and visible once the threads are joined, so the results can be
  // compared without locks.
  for (auto& thread : threads) thread.join();
  for (size_t t = 1; t < keys.size(); ++t) {
    EXPECT_EQ(keys[t], keys[0]);
    EXPECT_EQ(ids[t], ids[0]);
    EXPECT_EQ(tokens[t], tokens[0]);
  }
  // Agreement alone would also hold if every thread had got an empty string.
  EXPECT_TRUE(isIdentifier(ids[0]));
}

}  // namespace
