/*
 * Checks the consent state through its public functions, mostly with tables whose rows give the
 * stored dictionaries and the expected answers. A typical test queues writes and reads at once,
 * relying on a read seeing the writes issued before it on the same thread. Several tests also
 * count on the fixture handing them an empty state. Separate fixtures supply Info.plist contents
 * and real queues, and the closing tests cover reads made from the consent queue itself and from
 * several threads.
 */
#include "measurement/consent/consent_settings_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/test_support.h"
#include "testing/wait.h"

namespace {

using platform::Value;
using Util = APMConsentSettingsUtil;

// Adds nothing to the base but a name of its own to group the tests by.
class ConsentStateTest : public apmtest::MeasurementTest {
 protected:
  using MeasurementTest::MeasurementTest;
};

TEST_F(ConsentStateTest, NothingSetReadsAsUnknownAndNotDenied) {
  // An unset type is neither "0" nor "1", so both bits are "-".
  EXPECT_EQ(Util::consentSignals(), "G1--");
  // The leading 1 is fixed; each 9 stands for a type without setting, delegation or default.
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
  // The description shows unset storage types as granted although the signals above leave them
  // open.
  EXPECT_EQ(Util::description(), "ad_storage is granted. analytics_storage is granted.");
  EXPECT_FALSE(Util::isAdStorageDenied());
  EXPECT_FALSE(Util::isAnalyticsStorageDenied());
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_TRUE(Util::adPersonalization().isNull());
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_TRUE(Util::consentSettings().isNull());
}

TEST_F(ConsentStateTest, StatusesMatchWithoutRegardToCase) {
  struct Case {
    Value ad;
    Value analytics;
    bool adDenied;
    bool analyticsDenied;
    // Ad storage bit first, then analytics storage: denied and granted give "G101".
    const char* signals;
  };
  const std::vector<Case> cases = {
      {"denied", "granted", true, false, "G101"},
      {"DENIED", "Granted", true, false, "G101"},
      {"gRaNtEd", "dEnIeD", false, true, "G110"},
      {int64_t{2}, int64_t{1}, false, false, "G1--"},  // numbers are neither
      {"maybe", Value(), false, false, "G1--"},
  };
  for (const auto& c : cases) {
    Value settings = Value::map();
    // A null cell leaves the type out of the map, so the last row covers a missing key and not a
    // stored null.
    if (!c.ad.isNull()) settings.set("ad_storage", c.ad);
    if (!c.analytics.isNull()) settings.set("analytics_storage", c.analytics);
    // Replaces the whole dictionary, so no row sees the settings of the one before and no clearing
    // is needed.
    Util::setConsentSettings(settings);
    SCOPED_TRACE(c.signals);
    EXPECT_EQ(Util::isAdStorageDenied(), c.adDenied);
    EXPECT_EQ(Util::isAnalyticsStorageDenied(), c.analyticsDenied);
    EXPECT_EQ(Util::consentSignals(), c.signals);
  }
}

// Each row fills the four dictionaries and checks the effective status of both ad types along with
// the diagnostic digits, since both follow from the same lookups.
TEST_F(ConsentStateTest, EffectiveAdUserDataAndPersonalization) {
  struct Case {
    const char* name;
    Value settings;
    Value defaults;
    Value delegated;
    Value regional;
    bool adUserDataDenied;
    // Null means that neither a setting nor a default decides, which differs from false.
    Value personalization;
    // Set types show 0 here, or 8 under the regional rule, because setConsentSettings with a map
    // assigns no source code. In "10929", ad storage is set, analytics storage is unset,
    // "ad_user_data" is delegated and personalization is unset.
    std::string diagnostics;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"regional rule without a regional default denies",
       Value{{"ad_user_data", "eu_consent_policy"}, {"ad_personalization", "EU_CONSENT_POLICY"}},
       none, none, none, true, Value(false), "19988"},
      {"regional default granted", Value{{"ad_user_data", "eu_consent_policy"}}, none, none,
       Value{{"ad_user_data", "granted"}, {"ad_personalization", "granted"}}, false, Value(),
       "19989"},
      {"regional value on a storage type is just unknown",
       Value{{"ad_storage", "eu_consent_policy"}}, none, none, none, false, Value(), "10999"},
      {"delegated to a denied type", Value{{"ad_storage", "denied"}}, none,
       Value{{"ad_user_data", "ad_storage"}}, none, true, Value(), "10929"},
      {"delegated to an unset type falls back to the default", Value{{"ad_storage", "denied"}},
       Value{{"ad_user_data", "granted"}}, Value{{"ad_user_data", "analytics_storage"}}, none,
       false, Value(), "10929"},
      {"defaults count where nothing is set, never for storage types", none,
       Value{
           {"ad_storage", "denied"}, {"ad_user_data", "denied"}, {"ad_personalization", "granted"}},
       none, none, true, Value(true), "19911"},
      {"a setting wins over the default",
       Value{{"ad_user_data", "granted"}, {"ad_personalization", "denied"}},
       Value{{"ad_user_data", "denied"}, {"ad_personalization", "granted"}}, none, none, false,
       Value(false), "19900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because codes outlive a replacement of the settings. The defaults row leaves code 1
    // on both ad types; without clearing, the last row would read "19911" instead of "19900".
    Util::clearAllSettings();
    Util::setConsentSettings(c.settings);
    Util::setDefaultSettings(c.defaults);
    Util::setDelegatedSettings(c.delegated);
    Util::setRegionalDefaults(c.regional);
    // For the row delegated to an unset type, the lookup passes from the missing setting to
    // "analytics_storage", finds nothing there and ends at the default "granted", hence false.
    EXPECT_EQ(Util::isAdUserDataDenied(), c.adUserDataDenied);
    EXPECT_TRUE(Util::adPersonalization().identical(c.personalization))
        << Util::adPersonalization().description();
    // Refreshes the stored codes first, so the order of the setters above does not matter to the
    // digits.
    EXPECT_EQ(Util::consentDiagnostics(), c.diagnostics);
  }
  // A default "denied" for ad storage never makes ad storage denied.
  Util::clearAllSettings();
  // Only the settings decide storage types; the default is stored but not consulted.
  Util::setDefaultSettings(Value{{"ad_storage", "denied"}});
  EXPECT_FALSE(Util::isAdStorageDenied());
}

// What log lines show for one type, and the regional status the regional rule puts in place.
TEST_F(ConsentStateTest, StatusDescriptionsAndRegionalStatuses) {
  struct Case {
    const char* name;
    Value settings;
    Value regional;
    std::string type;
    std::string description;
    // Looked up from the regional dictionary alone, whatever the settings say. That is why the
    // first row expects "denied" here next to a description of "granted".
    std::string regionalStatus;
  };
  const Value none;
  const std::vector<Case> cases = {
      {"a storage type without a setting reads as granted", none, none, "analytics_storage",
       "granted", "denied"},
      {"a setting is shown as it was given", Value{{"ad_storage", "Denied"}}, none, "ad_storage",
       "Denied", "denied"},
      {"regional rule with a regional default", Value{{"ad_user_data", "eu_consent_policy"}},
       Value{{"ad_user_data", "granted"}}, "ad_user_data", "granted (eu_consent_policy)",
       "granted"},
      {"regional rule without a regional default",
       Value{{"ad_personalization", "EU_CONSENT_POLICY"}}, Value{{"ad_user_data", "granted"}},
       "ad_personalization", "denied (eu_consent_policy)", "denied"},
      {"a regional default alone changes no description", Value{{"ad_personalization", "granted"}},
       Value{{"ad_personalization", "denied"}}, "ad_personalization", "granted", "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Util::clearAllSettings();
    Util::setConsentSettings(c.settings);
    Util::setRegionalDefaults(c.regional);
    // The regional status replaces the setting only if the setting is the policy string. In the
    // last row the setting "granted" stands against a regional "denied".
    EXPECT_EQ(APMConsentStatusDescription(c.type), c.description);
    EXPECT_EQ(APMRegionalConsentStatusForType(c.type), c.regionalStatus);
  }
}

// Covers the pairs where the numeric order alone would go wrong as well as the plain ones. Going
// from 5 to 10 is accepted only because the two rank equal, while 5 to 20 is refused.
TEST_F(ConsentStateTest, SourcesRankLowerNumbersFirstWithTCFEqualToTheFacade) {
  struct Case {
    int64_t current;
    int64_t offered;
    // Equal rank is enough to be accepted, so a source may replace its own earlier settings, as 30
    // over 30 shows.
    bool accepted;
    bool equal;
  };
  const std::vector<Case> cases = {
      {10, 5, true, true},   {5, 10, true, true},    {5, 20, false, false}, {30, 30, true, true},
      {100, 5, true, false}, {100, 40, true, false}, {20, 10, true, false}, {10, 20, false, false},
      {40, 30, true, false}, {30, 40, false, false}, {5, 5, true, true},    {20, 30, false, false},
  };
  for (const auto& c : cases) {
    // Works with no settings stored: the source is kept by itself and the priority checks read
    // nothing else.
    Util::setConsentSource(c.current);
    SCOPED_TRACE(std::to_string(c.current) + " <- " + std::to_string(c.offered));
    EXPECT_EQ(Util::isConsentSourceHigherPriority(c.offered), c.accepted);
    EXPECT_EQ(Util::isConsentSourceEqualPriority(c.offered), c.equal);
  }
}

// First checks the code each source leaves, then changes one state step by step, so the later
// expectations depend on the order of the calls.
TEST_F(ConsentStateTest, DiagnosticCodesFollowTheSourceOfEachType) {
  struct Case {
    int64_t source;
    std::string diagnostics;
  };
  // Two types set, two without a setting or a default.
  for (const auto& c : std::vector<Case>{{30, "15599"},
                                         {10, "15599"},
                                         {5, "17799"},
                                         {20, "13399"},
                                         {40, "14499"},
                                         {100, "10099"}}) {
    // Starts each source with codes of 0 and no settings, so the digits come from this row's
    // source alone.
    Util::clearAllSettings();
    Util::updateSettings(Value{{"ad_storage", "granted"}, {"analytics_storage", "denied"}},
                         c.source);
    // Source 30 gives code 5 to the two storage types and leaves 9 on the other two, hence
    // "15599". Source 100 has no code of its own and shows 0.
    EXPECT_EQ(Util::consentDiagnostics(), c.diagnostics) << c.source;
  }
  // A later source applied to everything set; a reset type goes back to 0 and then 9.
  Util::setConsentSource(5);
  EXPECT_EQ(Util::consentDiagnostics(), "17799");
  Util::updateSettings(Value{{"ad_personalization", "granted"}}, 30);
  // Only the newly merged type takes code 5 from source 30; the storage types keep their 7.
  EXPECT_EQ(Util::consentDiagnostics(), "17795");
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::consentDiagnostics(), "17799");
  // A code given by hand survives the refresh because "ad_storage" is set and no source is
  // applied.
  Util::setDiagnosticSource(3, "ad_storage");
  // An empty type name is ignored, so the 6 appears nowhere in the digits.
  Util::setDiagnosticSource(6, "");
  EXPECT_EQ(Util::consentDiagnostics(), "13799");
  // Null is what resets the source to 100 and recodes the types as unset.
  Util::setConsentSettings(Value());
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
}

TEST_F(ConsentStateTest, MergesKeepEarlierTypesAndClearEmptiesEverything) {
  Util::updateSettings(Value{{"ad_storage", "denied"}}, 10);
  // This overload carries no source, so the 10 from the call before must still be there.
  Util::updateSettings(Value{{"analytics_storage", "granted"}});
  EXPECT_EQ(Util::consentSettings(),
            (Value{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}));
  EXPECT_EQ(Util::consentSource(), 10);
  Util::setDefaultSettings(Value{{"ad_user_data", "denied"}});
  Util::setRegionalDefaults(Value{{"ad_user_data", "granted"}});
  // Neither the default nor the regional status adds "ad_user_data" to the text while the type is
  // unset.
  EXPECT_EQ(Util::description(), "ad_storage is denied. analytics_storage is granted.");
  // Once the setting asks for the regional rule, the "granted" stored earlier comes into effect
  // and the type is described.
  Util::updateSettings(Value{{"ad_user_data", "eu_consent_policy"}});
  EXPECT_EQ(Util::description(),
            "ad_storage is denied. analytics_storage is granted. ad_user_data is granted "
            "(eu_consent_policy).");
  // The defaults and regional statuses must go too, or "ad_user_data" would show 1 instead of 9 in
  // the digits below.
  Util::clearAllSettings();
  EXPECT_TRUE(Util::consentSettings().isNull());
  EXPECT_TRUE(Util::defaultSettings().isNull());
  EXPECT_TRUE(Util::regionalDefaults().isNull());
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
}

TEST_F(ConsentStateTest, VersionTakesOnlyOneAndTwo) {
  EXPECT_EQ(Util::version(), 1);
  Util::setVersion(2);
  // Both 3 and 0 are rejected before anything is queued, so the 2 stays.
  Util::setVersion(3);
  Util::setVersion(0);
  EXPECT_EQ(Util::version(), 2);
}

TEST_F(ConsentStateTest, EnumNamesAndBits) {
  EXPECT_EQ(APMConsentTypeStringFromEnum(1), "ad_storage");
  EXPECT_EQ(APMConsentTypeStringFromEnum(4), "ad_personalization");
  // 0 and 5 lie just outside the range on either side and must not reach the list of names.
  EXPECT_EQ(APMConsentTypeStringFromEnum(0), "");
  EXPECT_EQ(APMConsentTypeStringFromEnum(5), "");
  EXPECT_EQ(APMConsentStatusStringFromEnum(1), "granted");
  EXPECT_EQ(APMConsentStatusStringFromEnum(2), "denied");
  EXPECT_EQ(APMConsentStatusStringFromEnum(3), "");
  EXPECT_EQ(APMConsentBitV1(Value("Denied")), "0");
  EXPECT_EQ(APMConsentBitV1(Value("GRANTED")), "1");
  // A boolean is not a status string, so even true gives neither bit.
  EXPECT_EQ(APMConsentBitV1(Value(true)), "-");
  // Keys other than the four types are dropped, whatever their values.
  EXPECT_EQ(Util::consentSettingsFromDictionary(
                Value{{"ad_storage", "denied"}, {"level_complete", "granted"}, {"x", 3}}),
            (Value{{"ad_storage", "denied"}}));
}

// The name doubles as the test name once its other characters are replaced, so it must stay unique
// after that.
struct PlistCase {
  const char* name;
  Value info;
  Value expected;
};

// Starts each case with the Info.plist contents of its parameter, which have to be in the Env
// options before the base is constructed.
class ConsentPlistTest : public apmtest::MeasurementTest,
                         public ::testing::WithParamInterface<PlistCase> {
 protected:
  ConsentPlistTest() : MeasurementTest(options()) {}
  // Static because it runs while the base is still waiting for its argument. GetParam already
  // works here, since GoogleTest sets the parameter before it creates the fixture.
  static testkit::ScopedEnvOptions options() {
    testkit::ScopedEnvOptions o;
    o.info = GetParam().info;
    return o;
  }
};

TEST_P(ConsentPlistTest, InfoPlistDefaultsBecomeStatuses) {
  // Compares the returned map only; the function neither reads nor changes the stored consent.
  EXPECT_EQ(Util::consentSettingsFromPlist(), GetParam().expected)
      << Util::consentSettingsFromPlist().description();
}

// The rows cover the order of the checks. The policy string is recognized before strings are read
// as booleans, so on ad storage it gives no entry, while "checkout_step" is no true reading and
// becomes "denied". Personalization is dropped when it is not a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsentPlistTest,
    ::testing::Values(
        PlistCase{"none", Value::map(), Value::map()},
        PlistCase{"booleans and numbers",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", true},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", 0},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", false}},
                  Value{{"ad_storage", "granted"},
                        {"analytics_storage", "denied"},
                        {"ad_user_data", "denied"}}},
        PlistCase{"personalization only as a string",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", true}},
                  Value::map()},
        PlistCase{"personalization string false",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", "false"}},
                  Value{{"ad_personalization", "denied"}}},
        PlistCase{"strings read as booleans",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "YES"},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", "checkout_step"}},
                  Value{{"ad_storage", "granted"}, {"analytics_storage", "denied"}}},
        PlistCase{"regional policy only where it applies",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "eu_consent_policy"},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", "EU_Consent_Policy"},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
                         "eu_consent_policy"}},
                  Value{{"ad_user_data", "eu_consent_policy"},
                        {"ad_personalization", "eu_consent_policy"}}},
        PlistCase{"other value types give no entry",
                  Value{{"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", Value::list({1})},
                        {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", Value::map()}},
                  Value::map()}),
    [](const auto& info) {
      // Parameter names may hold only letters, digits and underscores, so "strings read as
      // booleans" becomes "strings_read_as_booleans".
      std::string name = info.param.name;
      for (char& c : name) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Calls the getters from a block on the consent queue, where waiting for the queue would mean
// waiting for the block itself.
TEST_F(ConsentStateTest, GettersCalledFromTheConsentQueueDoNotWaitOnThemselves) {
  std::string signals;
  std::string diagnostics;
  bool denied = false;
  // Queued ahead of the block below, so the block sees this setting.
  Util::updateSettings(Value{{"analytics_storage", "denied"}}, 30);
  Util::serialQueue()->async([&] {
    signals = Util::consentSignals();
    diagnostics = Util::consentDiagnostics();
    denied = Util::isAnalyticsStorageDenied();
  });
  // The block writes to the locals by reference, so it has to be finished before they are compared
  // and go out of scope.
  env().drain();
  EXPECT_EQ(signals, "G1-0");
  // Source 30 gives analytics storage a 5. The second digit proves that the refresh inside
  // consentDiagnostics also works in place.
  EXPECT_EQ(diagnostics, "19599");
  EXPECT_TRUE(denied);
}

// Asks for real queues, so that the threads below truly compete for the serial queue.
class ConsentStateThreadsTest : public apmtest::MeasurementTest {
 protected:
  ConsentStateThreadsTest() : MeasurementTest(realQueues()) {}
  static testkit::ScopedEnvOptions realQueues() {
    testkit::ScopedEnvOptions o;
    o.realQueues = true;
    return o;
  }
};

// Each thread merges into one shared dictionary but writes only its own type. Since a merge runs
// whole on the serial queue, no thread can undo another's entry, and a read must return the status
// just written.
TEST_F(ConsentStateThreadsTest, EachThreadReadsItsOwnLastWrite) {
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element; the main thread reads
  // them after the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Takes t by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &mismatches] {
      const std::string type = APMAllConsentTypes()[static_cast<size_t>(t)];
      for (int i = 0; i < 200; ++i) {
        // Alternating makes a stale read show up as a mismatch. The last round, 199, is odd, so
        // each type ends as "granted".
        const char* status = i % 2 ? "granted" : "denied";
        Util::updateSettings(Value{{Value(type), Value(status)}});
        if (!APMIsConsentSettingEqualToValue(Util::consentSettings()[Value(type)], status)) {
          ++mismatches[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  bool fromQueue = false;
  platform::DispatchGroup group;
  // Repeats the read from the consent queue on a real queue. Ad storage ended as granted, so the
  // flag becomes true.
  group.async(Util::serialQueue(), [&] { fromQueue = !Util::isAdStorageDenied(); });
  // The bounded wait turns a read that blocks on its own queue into a failed expectation.
  EXPECT_TRUE(group.wait(testkit::kHangSeconds));
  EXPECT_TRUE(fromQueue);
}

}  // namespace
