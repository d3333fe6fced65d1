/*
 * Exercises the consent intake against the real state and preferences code, with a recording
 * delegate in place of the engine. Tests send dictionaries through setConsent, or write odd values
 * straight into the store, then compare the state, the stored keys, the log codes and the
 * delegate's records. Table tests clear the consent before each case, because settings merge and
 * sources rank across calls. The restart helper drops what is in memory but keeps the preferences,
 * which is how reloading is tested.
 */
#include "measurement/consent/analytics_consent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/consent/consent_settings_util.h"

namespace {

using platform::Value;
using Entry = APMAnalyticsConsent;
using Util = APMConsentSettingsUtil;

// Stands in for the engine: records what the intake asks of it.
class RecordingEngine : public APMConsentEntryDelegate {
 public:
  // Keeps the signals in call order and drops the metadata.
  void incrementDiagnosticsSignal(const std::string& signal, const std::string&) override {
    signals.push_back(signal);
  }
  bool hasConsentDefaults() override { return consentDefaults; }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Value& parameters) override {
    // Flattens an event to "origin/name parameters", so a test can match its start as plain text.
    events.push_back(origin + "/" + name + " " + parameters.description());
  }
  void setUserPropertyString(const std::string& value, const std::string& name) override {
    properties.push_back(name + "=" + value);
  }

  // Off by default, so a test sees "_dcu" events only after switching this on.
  bool consentDefaults = false;
  std::vector<std::string> signals;
  std::vector<std::string> events;
  std::vector<std::string> properties;
};

class ConsentEntryTest : public apmtest::MeasurementTest {
 protected:
  // engine_ is already built here although it is declared last, since member initializers run
  // before the constructor body.
  ConsentEntryTest() { Entry::setDelegate(engine_); }

  // Reads the store and not the consent state, so a test can tell what was persisted from what is
  // merely held.
  Value stored(const char* key) { return Entry::userDefaults()->objectForKey(key); }

  // A new process over the same preferences.
  void restart() {
    // The state, the entry's pointers and the defaults layer each hold memory of the old process,
    // so all three are reset. The delegate goes with the entry's reset and has to be installed
    // again.
    Util::resetForTesting();
    Entry::resetForTesting();
    APMUserDefaults::resetForTesting();
    Entry::setDelegate(engine_);
  }

  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
};

// A call with the 3P key carries source 10 and is stored under that key alone; the first-party key
// stays empty. The description is logged for this key only.
TEST_F(ConsentEntryTest, FirstFacadeCallIsAcceptedPersistedAndDescribed) {
  Entry::setConsent(Value{{"ad_storage", "denied"}, {"analytics_storage", "granted"}},
                    "consent_settings_3p");
  EXPECT_EQ(Util::consentSource(), 10);
  EXPECT_EQ(Util::consentSignals(), "G101");
  EXPECT_EQ(stored("consent_settings_3p"),
            (Value{{"ad_storage", "denied"}, {"analytics_storage", "granted"}}));
  EXPECT_EQ(stored("consent_source"), Value(10));
  EXPECT_TRUE(stored("consent_settings").isNull());
  const auto* line = logged().find(25055);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 8);
  EXPECT_EQ(line->message, "ad_storage is denied. analytics_storage is granted.");
}

TEST_F(ConsentEntryTest, BadEntriesAreCountedLoggedAndDropped) {
  struct Case {
    const char* name;
    Value consent;
    std::vector<std::string> signals;
    std::vector<int64_t> codes;
    Value kept;
  };
  // The status is valid here, so only the key, the number 1, can cause the refusal.
  Value numberKeyed = Value::map();
  numberKeyed.set(Value(int64_t{1}), Value("granted"));
  const std::vector<Case> cases = {
      {"only an unknown type",
       Value{{"level_complete", "granted"}},
       {"invalid_consent_type"},
       {25041},
       Value()},
      {"status spelled with capitals",
       Value{{"ad_storage", "Granted"}},
       {"invalid_consent_status"},
       {25042, 25041},
       Value()},
      {"status of another type",
       Value{{"ad_storage", true}},
       {"invalid_consent_status"},
       {25042, 25041},
       Value()},
      {"good entries survive bad neighbours",
       Value{{"ad_storage", "granted"}, {"analytics_storage", "DENIED"}, {"checkout_step", "x"}},
       {"invalid_consent_type", "invalid_consent_status"},
       {25042},
       Value{{"ad_storage", "granted"}}},
      {"not a dictionary", Value("granted"), {}, {25041}, Value()},
      {"a type that is no text", numberKeyed, {"invalid_consent_type"}, {25041}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, settings accepted in one case would merge into the next. It also brings state
    // and store back to null, which is what cases that keep nothing expect.
    Entry::clearConsent();
    engine_->signals.clear();
    logged().clear();
    Entry::setConsent(c.consent);
    // The order matters: types are checked in a pass before statuses, so "invalid_consent_type"
    // comes first wherever the entries stand in the dictionary.
    EXPECT_EQ(engine_->signals, c.signals);
    // The full list is compared. A bad status logs 25042, and 25041 follows only if no good entry
    // is left.
    EXPECT_EQ(logged().codes(), c.codes);
    EXPECT_EQ(Util::consentSettings(), c.kept);
    EXPECT_EQ(stored("consent_settings"), c.kept);
  }
}

TEST_F(ConsentEntryTest, WithoutAnEngineConsentIsStillAppliedButNothingIsCounted) {
  // The fixture still holds engine_, so its empty records below show that calls stop once the
  // delegate is removed.
  Entry::setDelegate(nullptr);
  Entry::setConsent(
      Value{
          {"ad_personalization", "granted"}, {"level_complete", "granted"}, {"ad_storage", "yes"}},
      "consent_settings_3p");
  // One entry is good, one has an unknown type and one a bad status. Only the good one is applied,
  // just as with an engine.
  EXPECT_EQ(Util::consentSettings(), (Value{{"ad_personalization", "granted"}}));
  EXPECT_EQ(stored("consent_source"), Value(10));
  EXPECT_TRUE(engine_->signals.empty());
  EXPECT_TRUE(engine_->properties.empty());
}

TEST_F(ConsentEntryTest, EachSourceAgainstEachOther) {
  const std::vector<std::string> keys = {"consent_settings_tcf", "consent_settings_3p",
                                         "consent_settings"};
  // Accepted[first][second]: TCF and the facade rank equal; a first-party call ranks below.
  const bool accepted[3][3] = {{true, true, false}, {true, true, false}, {true, true, true}};
  for (size_t first = 0; first < keys.size(); ++first) {
    for (size_t second = 0; second < keys.size(); ++second) {
      SCOPED_TRACE(keys[first] + " then " + keys[second]);
      Entry::clearConsent();
      logged().clear();
      // The two calls deny different types, so analytics storage is denied only if the second call
      // was accepted.
      Entry::setConsent(Value{{"ad_storage", "denied"}}, keys[first]);
      Entry::setConsent(Value{{"analytics_storage", "denied"}}, keys[second]);
      EXPECT_EQ(logged().has(25043), !accepted[first][second]);
      EXPECT_EQ(Util::isAnalyticsStorageDenied(), accepted[first][second]);
      // An accepted call replaces the source even with a larger number: TCF then 3P moves from 5
      // to 10. A refused one leaves it, so 3P then first party stays at 10.
      int64_t expectedSource = accepted[first][second] ? Entry::consentSourceForKey(keys[second])
                                                       : Entry::consentSourceForKey(keys[first]);
      EXPECT_EQ(Util::consentSource(), expectedSource);
      EXPECT_EQ(Entry::persistedConsentSource(), expectedSource);
    }
  }
}

TEST_F(ConsentEntryTest, ReloadTakesTheFirstStoredDictionaryCappedByItsKind) {
  struct Case {
    const char* name;
    Value source;
    // With null here only the source number is stored, which tests the path where no dictionary is
    // found.
    const char* key;  // where the settings are stored, or null
    int64_t expected;
    const char* other = nullptr;  // a second dictionary, granting, that must lose to the first
  };
  const std::vector<Case> cases = {
      {"3p with source 10", Value(10), "consent_settings_3p", 10},
      {"3p with source 20", Value(20), "consent_settings_3p", 20},
      {"3p under a first-party source", Value(30), "consent_settings_3p", 20},
      {"first party with source 40", Value(40), "consent_settings", 40},
      {"first party with source 30", Value(30), "consent_settings", 30},
      {"nothing persisted", Value(100), nullptr, 100},
      {"tcf", Value(10), "consent_settings_tcf", 5},
      {"tcf before 3p", Value(10), "consent_settings_tcf", 5, "consent_settings_3p"},
      {"3p before first party", Value(30), "consent_settings_3p", 20, "consent_settings"},
      {"source alone", Value(30), nullptr, 30},
      // Numbers no writer stores, as a damaged file may hold them.
      {"a source above every rank", Value(1), "consent_settings", 40},
      {"a negative source", Value(-7), "consent_settings_3p", 20},
      {"a source between ranks", Value(7), "consent_settings_tcf", 5},
      {"a foreign source alone", Value(1), nullptr, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry::clearConsent();
    auto store = Entry::userDefaults();
    // Written straight to the store because the intake would not produce most of these pairs, such
    // as source 30 beside 3P settings.
    store->setObject(c.source, "consent_source");
    if (c.key) store->setObject(Value{{"ad_storage", "denied"}}, c.key);
    if (c.other) store->setObject(Value{{"ad_storage", "granted"}}, c.other);
    Entry::loadPersistedConsentSettings();
    EXPECT_EQ(Util::consentSource(), c.expected);
    // The second dictionary grants ad storage, so a denied result proves that the first one was
    // taken. With no dictionary nothing is denied.
    EXPECT_EQ(Util::isAdStorageDenied(), c.key != nullptr);
  }
}

// A damaged stored source must not lock the app's own consent calls out for good.
TEST_F(ConsentEntryTest, AForeignStoredSourceLeavesTheAppsConsentCallsAccepted) {
  // The cast gives both list elements the type const char*; a bare nullptr would keep the loop
  // from deducing one type.
  for (const char* key : {"consent_settings", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(key ? key : "no stored settings");
    Entry::clearConsent();
    auto store = Entry::userDefaults();
    store->setObject(Value(1), "consent_source");
    if (key) store->setObject(Value{{"ad_storage", "denied"}}, key);
    // Empties the state so that the setConsent call below has to load the damaged store first.
    restart();
    Entry::setConsent(Value{{"analytics_storage", "denied"}});
    // With stored settings the unwritten 1 is loaded as 40, and without them the state keeps no
    // source. A first-party call at 30 is accepted over either.
    EXPECT_EQ(Util::consentSource(), 30);
    EXPECT_EQ(Entry::persistedConsentSource(), 30);
    EXPECT_TRUE(Util::isAnalyticsStorageDenied());
    // What the damaged file held is kept alongside.
    EXPECT_EQ(Util::isAdStorageDenied(), key != nullptr);
  }
}

TEST_F(ConsentEntryTest, ConsentSurvivesARestart) {
  Entry::setConsent(Value{{"ad_storage", "denied"}, {"ad_user_data", "granted"}});
  EXPECT_EQ(Util::consentSource(), 30);
  restart();
  // Nothing is loaded by the restart itself: the state reports 100 while the store still holds 30.
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Entry::persistedConsentSource(), 30);
  // The first call of the new process reloads what the last one kept, then merges.
  Entry::setConsent(Value{{"analytics_storage", "granted"}});
  EXPECT_EQ(Util::consentSettings(), (Value{{"ad_storage", "denied"},
                                            {"ad_user_data", "granted"},
                                            {"analytics_storage", "granted"}}));
  EXPECT_EQ(Util::consentSource(), 30);
  restart();
  // This call first reloads the first-party settings at 30 and then outranks them, so the whole
  // merged set is written under the TCF key.
  Entry::setConsent(Value{{"analytics_storage", "denied"}}, "consent_settings_tcf");
  EXPECT_EQ(Util::consentSource(), 5);
  EXPECT_EQ(stored("consent_settings_tcf"), (Value{{"ad_storage", "denied"},
                                                   {"ad_user_data", "granted"},
                                                   {"analytics_storage", "denied"}}));
  restart();
  // The first-party dictionary is still stored as well, but TCF is looked up first, so its
  // settings and source 5 are restored.
  Entry::loadPersistedConsentSettings();
  EXPECT_EQ(Util::consentSource(), 5);
  EXPECT_TRUE(Util::isAnalyticsStorageDenied());
}

TEST_F(ConsentEntryTest, PersonalizationSetsTheUserProperty) {
  Entry::setConsent(Value{{"ad_personalization", "granted"}});
  Entry::setConsent(Value{{"ad_personalization", "denied"}});
  // The state still holds a personalization value, but this call does not name the type, so no
  // third property is expected.
  Entry::setConsent(Value{{"ad_storage", "denied"}});
  EXPECT_EQ(engine_->properties,
            (std::vector<std::string>{"allow_personalized_ads=YES", "allow_personalized_ads=NO"}));
}

TEST_F(ConsentEntryTest, AdUserDataChangeLogsDCUOnlyWithConsentDefaults) {
  // Ad user data changes from denied to granted here, yet no event is logged while the engine
  // reports no consent defaults.
  Entry::setConsent(Value{{"ad_user_data", "denied"}});
  Entry::setConsent(Value{{"ad_user_data", "granted"}});
  EXPECT_TRUE(engine_->events.empty());

  engine_->consentDefaults = true;
  // Granted to denied logs the first event, the repeated denial on the next line logs none, and
  // the return to granted logs the second.
  Entry::setConsent(Value{{"ad_user_data", "denied"}});
  Entry::setConsent(Value{{"ad_user_data", "denied"}, {"ad_storage", "granted"}});
  Entry::setConsent(Value{{"ad_user_data", "granted"}});
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_EQ(engine_->events.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(engine_->events[0].rfind("auto/_dcu ", 0), 0u) << engine_->events[0];
  EXPECT_NE(engine_->events[0].find("_r"), std::string::npos);
}

TEST_F(ConsentEntryTest, ClearAndStartUpRemovals) {
  auto store = Entry::userDefaults();
  // The entry only reads and removes these two keys, so the test writes them itself.
  store->setObject(Value{{"ad_storage", "granted"}}, "consent_settings_on_start");
  store->setObject(Value(true), "deferred_consent_reset");
  EXPECT_EQ(Entry::consentSettings1PStart(), (Value{{"ad_storage", "granted"}}));
  EXPECT_EQ(Entry::deferredResetOnDeniedConsent(), Value(true));
  Entry::removeStartUpConsentSettings();
  Entry::removeDeferredResetOnDeniedConsent();
  EXPECT_TRUE(Entry::consentSettings1PStart().isNull());
  EXPECT_TRUE(Entry::deferredResetOnDeniedConsent().isNull());

  Entry::setConsent(Value{{"ad_storage", "denied"}}, "consent_settings_tcf");
  // Ranks equal to the TCF call before it, so it is accepted and both keys hold a dictionary
  // before the clear.
  Entry::setConsent(Value{{"ad_storage", "denied"}}, "consent_settings_3p");
  store->setObject(Value{{"ad_storage", "granted"}}, "consent_settings_on_start");
  // Defaults live in the consent state, so finding them gone below shows that clearConsent empties
  // more than the store.
  Util::setDefaultSettings(Value{{"ad_user_data", "denied"}});
  Entry::clearConsent();
  for (const char* key : {"consent_source", "consent_settings_tcf", "consent_settings_3p",
                          "consent_settings", "consent_settings_on_start"}) {
    EXPECT_TRUE(stored(key).isNull()) << key;
  }
  EXPECT_EQ(Entry::persistedConsentSource(), 100);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_TRUE(Util::consentSettings().isNull());
  EXPECT_TRUE(Util::defaultSettings().isNull());
}

TEST_F(ConsentEntryTest, PersistWritesUnderTheKeyOfTheSource) {
  struct Case {
    int64_t source;
    const char* key;
    // The readers are static members, so a plain function pointer can hold them.
    Value (*read)();  // the entry's reading of that key
  };
  for (const auto& c : std::vector<Case>{{5, "consent_settings_tcf", &Entry::consentSettingsTCF},
                                         {10, "consent_settings_3p", &Entry::consentSettings3P},
                                         {20, "consent_settings_3p", &Entry::consentSettings3P},
                                         {30, "consent_settings", &Entry::consentSettings1P},
                                         {40, "consent_settings", &Entry::consentSettings1P}}) {
    // Sources 10 and 20 share a key, as do 30 and 40; without the clear, the null check would find
    // the previous case's dictionary.
    Entry::clearConsent();
    EXPECT_TRUE(c.read().isNull()) << c.source;
    // Called directly because setConsent can only produce the sources 5, 10 and 30, never 20 or
    // 40.
    Entry::persistConsentSettings(Value{{"ad_storage", "granted"}}, c.source);
    EXPECT_EQ(stored(c.key), (Value{{"ad_storage", "granted"}})) << c.source;
    EXPECT_EQ(c.read(), (Value{{"ad_storage", "granted"}})) << c.source;
    EXPECT_EQ(Entry::persistedConsentSource(), c.source);
  }
}

}  // namespace
