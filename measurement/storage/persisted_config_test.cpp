/*
 * Checks that APMPersistedConfig keeps its typed values correctly in memory and in its plist file,
 * using a per-test environment with its own folders and a clock the test moves by hand. A test
 * usually makes a config, writes through setters, then causes the file write either with
 * synchronizeToDisk() or by advancing the clock one second. It then reads the result back through
 * the getters, through a second instance or straight from the plist, which bypasses the class
 * under test. Most properties go through one table, while drawn values, refused values, a missing
 * file, migration and write timing have their own tests. The last two tests leave that setting:
 * one uses real queues and threads, the other a child process that exits.
 */
#include "measurement/storage/persisted_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/plist.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class PersistedConfigTest : public apmtest::MeasurementTest {
 protected:
  // Opens an instance separate from the shared one. Tests of persistence synchronise before
  // calling it again, so the values are on disk when the second instance opens.
  std::shared_ptr<APMPersistedConfig> make() {
    auto config = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    EXPECT_TRUE(config);
    return config;
  }
  // The path is spelled out here rather than asked of the config, so a change of folder or file
  // name makes the tests fail. It is worked out from env() at each call and follows a test that
  // redirects the roots.
  fs::path file() const {
    return env().roots().applicationSupport() / "Davazi" / "Measurement" /
           "com.davazi.dmp.measurement.plist";
  }
  // A file that is missing or does not parse gives a null value, so a comparison with an expected
  // value fails instead of the read stopping the test.
  Value onDisk() const {
    auto read = platform::plist::readFile(file());
    return read.ok() ? *read : Value();
  }
  // Takes the short name and adds the prefix, whereas the config's generic accessors need the full
  // key.
  Value stored(const std::string& name) const {
    return onDisk()[Value(std::string(APMPersistedConfig::kKeyPrefix) + name)];
  }
  void advance(double seconds) { env().scheduler().advance(seconds); }
};

// One property: how to write a sample value and how to read it back as a Value.
struct Property {
  // The name without the prefix, as stored() expects it.
  const char* key;
  std::function<void(APMPersistedConfig&)> write;
  std::function<Value(const APMPersistedConfig&)> read;
  // What the getter answers before anything was written. It is compared with identical(), so the
  // kind counts as well: 0.0 for doubles, 0 for integers, false for flags, null for the rest.
  Value fresh;
  // Expected both under the key on disk and from the getter after a reopen. It has to differ from
  // fresh, or a lost write would go unnoticed.
  Value written;
};

// Each builder turns a setter and getter pair into a row with a common shape. A new property is
// covered by the round trip only once it has a row here. Two are absent on purpose of their
// design: the midnight offset has no setter, and the measurement-enabled state is not kept in this
// file.
std::vector<Property> properties() {
  using C = APMPersistedConfig;
  // The member pointers are captured by value because the builder's parameters are gone when the
  // row is used. 12.5 is exact in binary, so equality after the round trip needs no tolerance.
  auto dbl = [](const char* key, void (C::*set)(double), double (C::*get)() const) {
    return Property{key, [set](C& c) { (c.*set)(12.5); },
                    [get](const C& c) { return Value((c.*get)()); }, Value(0.0), Value(12.5)};
  };
  // The sample, 2199023255552, does not fit in 32 bits. Cut to 32 bits it would become 0, which is
  // the fresh value, and the comparison with written would fail.
  auto i64 = [](const char* key, void (C::*set)(int64_t), int64_t (C::*get)() const) {
    return Property{key, [set](C& c) { (c.*set)(int64_t{1} << 41); },
                    [get](const C& c) { return Value((c.*get)()); }, Value(0),
                    Value(int64_t{1} << 41)};
  };
  using OptString = std::optional<std::string>;
  auto str = [](const char* key, void (C::*set)(const OptString&), OptString (C::*get)() const) {
    return Property{key, [set](C& c) { (c.*set)(std::string("v-") + "1"); },
                    [get](const C& c) {
                      // Nothing becomes a null value, which keeps an absent string distinct from
                      // an empty one.
                      OptString v = (c.*get)();
                      return v ? Value(*v) : Value();
                    },
                    Value(), Value("v-1")};
  };
  // Writes true, since a stored false could not be told from an absent key through the getter.
  auto flag = [](const char* key, void (C::*set)(bool), bool (C::*get)() const) {
    return Property{key, [set](C& c) { (c.*set)(true); },
                    [get](const C& c) { return Value((c.*get)()); }, Value(false), Value(true)};
  };
  // The sample comes from the row because these properties hold different kinds. Fresh is null
  // here, so even Value(false) for the personalised-ads row differs from absent.
  auto obj = [](const char* key, void (C::*set)(const Value&), Value (C::*get)() const,
                Value sample) {
    return Property{key, [set, sample](C& c) { (c.*set)(sample); },
                    [get](const C& c) { return (c.*get)(); }, Value(), sample};
  };
  const Value data(platform::Bytes{8, 9});
  // The last-modified row is written out by hand: its setter takes an optional string but its
  // getter returns an unchecked value, so neither the string nor the object builder fits.
  return {
      dbl("last_delete_stale", &C::setLastDeleteStaleBundlesTimestamp,
          &C::lastDeleteStaleBundlesTimestamp),
      dbl("search_ad_last_attempt_timestamp", &C::setLastSearchAdLookUpTimestamp,
          &C::lastSearchAdLookUpTimestamp),
      dbl("last_backoff", &C::setLastBackoffTimestamp, &C::lastBackoffTimestamp),
      dbl("last_successful_upload", &C::setLastSuccessfulUploadTimestamp,
          &C::lastSuccessfulUploadTimestamp),
      dbl("last_failed_upload", &C::setLastFailedUploadTimestamp, &C::lastFailedUploadTimestamp),
      dbl("last_monitor_data_sampled_timestamp", &C::setLastMonitorDataSampledTimestamp,
          &C::lastMonitorDataSampledTimestamp),
      dbl("last_engagement_end", &C::setLastSessionActivityClockTime,
          &C::lastSessionActivityClockTime),
      i64("search_ad_number_of_retries", &C::setSearchAdRetryCount, &C::searchAdRetryCount),
      i64("first_open_timestamp_ms", &C::setFirstOpenTimestampMilliseconds,
          &C::firstOpenTimestampMilliseconds),
      i64("config_dmp_version", &C::setConfigDMPVersion, &C::configDMPVersion),
      i64("deep_link_retry_count", &C::setDeferredDeepLinkRetryCount,
          &C::deferredDeepLinkRetryCount),
      i64("psm_input_type", &C::setPSMInputType, &C::PSMInputType),
      i64("session_number", &C::setSessionNumber, &C::sessionNumber),
      i64("last_uploaded_event_millis", &C::setLastUploadedEventTimestampMillis,
          &C::lastUploadedEventTimestampMillis),
      i64("skan_evaluation_event_time_millis", &C::setSKANEvaluationEventTimeMillis,
          &C::SKANEvaluationEventTimeMillis),
      i64("skan_evaluation_update_backoff_millis", &C::setSKANEvaluationUpdateBackoffMillis,
          &C::SKANEvaluationUpdateBackoffMillis),
      str("app_instance_id", &C::setAppInstanceID, &C::appInstanceID),
      str("dmp_app_id", &C::setAppIDFromDMP, &C::appIDFromDMP),
      str("adnetwork_app_id", &C::setAppIDFromAdNetwork, &C::appIDFromAdNetwork),
      str("hashed_idfa", &C::setHashedResettableDeviceID, &C::hashedResettableDeviceID),
      str("diversion_key", &C::setDiversionKey, &C::diversionKey),
      str("app_version", &C::setAppVersion, &C::appVersion),
      str("os_version", &C::setOSVersion, &C::osVersion),
      str("config_etag", &C::setConfigServerETag, &C::configServerETag),
      str("rozororu_feature_rollouts", &C::setRozororuFeatureRollouts, &C::rozororuFeatureRollouts),
      str("previous_bundled_consent_signals", &C::setPreviousBundledConsentSignals,
          &C::previousBundledConsentSignals),
      Property{"last_modified_since_key",
               [](C& c) { c.setConfigServerLastModifiedString("Tue, 14 Nov 2023"); },
               [](const C& c) { return c.configServerLastModifiedString(); }, Value(),
               Value("Tue, 14 Nov 2023")},
      flag("set_last_advertising_id_reset", &C::setShouldSetLastAdvertisingIDResetUserProperty,
           &C::shouldSetLastAdvertisingIDResetUserProperty),
      flag("unmatched_first_open", &C::setUnmatchedFirstOpenWithoutIDFA,
           &C::unmatchedFirstOpenWithoutIDFA),
      obj("default_event_parameters", &C::setDefaultEventParameters, &C::defaultEventParameters,
          Value{{"currency", "EUR"}}),
      obj("is_search_ad_campaign", &C::setSearchAdCampaignValue, &C::searchAdCampaignValue,
          Value(true)),
      obj("load_timestamp", &C::setLoadTimestampValue, &C::loadTimestampValue, Value(1.5)),
      obj("allow_personalized_ads", &C::setAllowPersonalizedAds, &C::allowPersonalizedAds,
          Value(false)),
      obj("deep_link_retrieval_complete", &C::setDeferredDeepLinkRetrievalComplete,
          &C::deferredDeepLinkRetrievalComplete, Value(1)),
      obj("previous_first_open_count", &C::setPreviousFirstOpenCount, &C::previousFirstOpenCount,
          Value(3)),
      obj("previous_first_open_timestamp", &C::setPreviousFirstOpenTimestamp,
          &C::previousFirstOpenTimestamp, Value(1700000000000)),
      obj("ad_campaign_info_buffer", &C::setAdCampaignInfoBuffer, &C::adCampaignInfoBuffer, data),
      obj("odm2_first_open_timestamp", &C::setODM2FirstOpenTimestampValue,
          &C::ODM2FirstOpenTimestampValue, Value(2.5)),
      obj("odf_first_open_timestamp", &C::setODFFirstOpenTimestampValue,
          &C::ODFFirstOpenTimestampValue, Value(3.5)),
      obj("psm_hashed_input_data", &C::setPSMHashedInputData, &C::PSMHashedInputData, data),
      obj("psm_current_day", &C::setPSMCurrentDay, &C::PSMCurrentDay, Value(19675)),
      obj("session_timeout", &C::setSessionTimeoutValue, &C::sessionTimeoutValue, Value(1800.0)),
  };
}

TEST_F(PersistedConfigTest, EveryPropertyStartsEmptyAndSurvivesAReopen) {
  {
    auto config = make();
    for (const auto& p : properties()) {
      // Each row is read before its own write but after the writes of earlier rows, so two
      // properties sharing one key would show up here as a value that is not fresh.
      EXPECT_TRUE(p.read(*config).identical(p.fresh)) << p.key;
      p.write(*config);
    }
    // The clock does not move in this test, so the delayed write never comes due and the state has
    // to be written explicitly.
    config->synchronizeToDisk();
  }
  // Reads the plist without the class, which pins the key names. A key misspelled the same way in
  // setter and getter would pass the reopen below but not this.
  for (const auto& p : properties()) {
    EXPECT_EQ(stored(p.key), p.written) << p.key;
  }
  auto reopened = make();
  for (const auto& p : properties()) {
    EXPECT_EQ(p.read(*reopened), p.written) << p.key;
  }
}

TEST_F(PersistedConfigTest, TypedSettersRefuseWhatTheyCannotKeep) {
  auto config = make();
  // The setter accepts numbers only, so a string leaves the key absent.
  config->setSearchAdCampaignValue(Value("yes"));
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());

  // An Int64List is not a property-list kind, so the nested value makes the whole map unacceptable
  // and is logged.
  config->setDefaultEventParameters(Value{{"bad", platform::Int64List{1}}});
  EXPECT_TRUE(logged().has(27002));
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  // A list holding 1 is a valid property list but not a map. The getter alone would hide a stored
  // list by answering null, hence the unchecked numberForKey read that follows.
  config->setDefaultEventParameters(Value::list({Value(1)}));
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  // Refused, not merely read back as none: nothing is kept under the key.
  EXPECT_TRUE(config->numberForKey("/davazi/measurement/default_event_parameters").isNull());

  config->setAppInstanceID("ABC");
  // Setting nothing removes the key, so the file must not contain it at all, not even with an
  // empty value.
  config->setAppInstanceID(std::nullopt);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  config->synchronizeToDisk();
  EXPECT_FALSE(onDisk().contains(Value("/davazi/measurement/app_instance_id")));
}

TEST_F(PersistedConfigTest, MidnightOffsetIsDrawnOnceUntilCleared) {
  auto config = make();
  double first = config->midnightOffset();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 86400.0);
  EXPECT_EQ(first * 1000, static_cast<double>(static_cast<int64_t>(first * 1000 + 0.5)));
  EXPECT_EQ(config->midnightOffset(), first);
  config->synchronizeToDisk();
  // The first read both draws and stores the offset, so after a synchronise another instance has
  // to answer the same number instead of drawing its own.
  EXPECT_EQ(make()->midnightOffset(), first);

  config->clearValues();
  double second = config->midnightOffset();
  // An offset that survived clearValues would come back equal here.
  EXPECT_NE(second, first);
  EXPECT_EQ(config->midnightOffset(), second);
}

// Answers the 32-bit draws it was given, in order.
class ScriptedDraws : public platform::RandomSource {
 public:
  std::deque<uint32_t> draws;
  // Clears the whole buffer, then copies at most four bytes of the next draw into its start, so a
  // request of any size is fully defined. When the queue is empty the answer is all zeros.
  void fill(uint8_t* out, size_t n) override {
    uint32_t v = draws.empty() ? 0 : draws.front();
    if (!draws.empty()) draws.pop_front();
    std::memset(out, 0, n);
    std::memcpy(out, &v, std::min(n, sizeof v));
  }
};

TEST_F(PersistedConfigTest, MidnightOffsetIsADrawOfMillisecondsWithinOneDay) {
  // A draw below a day of milliseconds is taken as it is (modulo the day for a larger word).
  constexpr uint32_t kDay = 86400000;
  struct Case {
    uint32_t draw;
    double offset;
  };
  // Every draw is at least one day, so each case needs the modulo. For example, 86400000 + 1234
  // leaves 1234 milliseconds, which is 1.234 seconds, and 172799999 leaves 86399999, the largest
  // possible offset.
  const std::vector<Case> cases = {
      {kDay + kDay - 1, 86399.999}, {kDay, 0.0}, {kDay + 1234, 1.234}, {kDay + 43200000, 43200.0}};
  auto draws = std::make_shared<ScriptedDraws>();
  auto saved = env().env().random;
  env().env().random = draws;
  auto config = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    // Drops the offset of the previous case. Without this the stored value would be answered and
    // the queued draw never used.
    config->clearValues();
    draws->draws = {c.draw};
    EXPECT_DOUBLE_EQ(config->midnightOffset(), c.offset);
    // Kept: a second read draws nothing.
    draws->draws = {kDay + 7};
    // A second draw would give 0.007. This matters most for the case whose offset is 0.0: a stored
    // zero has to count as already drawn, not as absent.
    EXPECT_DOUBLE_EQ(config->midnightOffset(), c.offset);
    EXPECT_EQ(config->doubleForKey("/davazi/measurement/midnight_offset"), c.offset);
  }
  // The checks in the loop are EXPECTs, so a failing case still gets here and the original source
  // is put back.
  env().env().random = saved;
}

TEST_F(PersistedConfigTest, TypedReadsAnswerOnlyTheirOwnKind) {
  auto config = make();
  struct Case {
    const char* name;
    bool value;
    int64_t stored;
  };
  // True comes first, so the second case has to overwrite it. On disk false must be a stored 0,
  // not a removed key.
  for (const Case& c : std::vector<Case>{{"set", true, 1}, {"cleared", false, 0}}) {
    SCOPED_TRACE(c.name);
    config->setShouldSetLastAdvertisingIDResetUserProperty(c.value);
    config->setUnmatchedFirstOpenWithoutIDFA(c.value);
    EXPECT_EQ(config->shouldSetLastAdvertisingIDResetUserProperty(), c.value);
    EXPECT_EQ(config->unmatchedFirstOpenWithoutIDFA(), c.value);
    config->synchronizeToDisk();
    EXPECT_EQ(stored("set_last_advertising_id_reset"), Value(c.stored));
    EXPECT_EQ(stored("unmatched_first_open"), Value(c.stored));
  }
  // A key holding another kind reads as absent for a string and as 0 for a number.
  config->setNumber(Value(5), "/davazi/measurement/app_version");
  EXPECT_EQ(config->appVersion(), std::nullopt);
  // setNumber stores what it is given without checking the kind, which lets the test plant a
  // string. The typed getter must answer 0 and not parse the text into 7.
  config->setNumber(Value("7"), "/davazi/measurement/session_number");
  EXPECT_EQ(config->sessionNumber(), 0);
  config->setNumber(Value(5), "/davazi/measurement/default_event_parameters");
  EXPECT_TRUE(config->defaultEventParameters().isNull());
}

TEST_F(PersistedConfigTest, GenericAccessKeepsEachKindAndAnEmptyKeyAnswersNothing) {
  using C = APMPersistedConfig;
  struct Case {
    const char* name;
    // The key is a parameter so that the same function can run with a real key and with the empty
    // one.
    std::function<void(C&, const std::string&)> write;
    std::function<Value(const C&, const std::string&)> read;
    Value written;
    Value fresh;
  };
  const std::vector<Case> cases = {
      {"bool", [](C& c, const std::string& k) { c.setBool(true, k); },
       [](const C& c, const std::string& k) { return Value(c.boolForKey(k)); }, Value(true),
       Value(false)},
      {"int64", [](C& c, const std::string& k) { c.setInt64(int64_t{1} << 40, k); },
       [](const C& c, const std::string& k) { return Value(c.int64ForKey(k)); },
       Value(int64_t{1} << 40), Value(0)},
      {"double", [](C& c, const std::string& k) { c.setDouble(2.5, k); },
       [](const C& c, const std::string& k) { return Value(c.doubleForKey(k)); }, Value(2.5),
       Value(0.0)},
      {"string", [](C& c, const std::string& k) { c.setString("text", k); },
       [](const C& c, const std::string& k) {
         auto text = c.stringForKey(k);
         return text ? Value(*text) : Value();
       },
       Value("text"), Value()},
      {"number", [](C& c, const std::string& k) { c.setNumber(Value(7), k); },
       [](const C& c, const std::string& k) { return c.numberForKey(k); }, Value(7), Value()},
      {"dictionary",
       [](C& c, const std::string& k) {
         c.setDictionary(Value{{"x", 1}}, k);
       },
       [](const C& c, const std::string& k) { return c.dictionaryForKey(k); }, Value{{"x", 1}},
       Value()},
  };
  auto config = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("/davazi/measurement/generic_") + c.name;
    c.write(*config, key);
    // Uses identical() so that a value returned as another kind, such as 1 for true, is a failure.
    EXPECT_TRUE(c.read(*config, key).identical(c.written));
    // A write under the empty key is dropped, so the read answers the same as for a key never set.
    c.write(*config, "");
    EXPECT_TRUE(c.read(*config, "").identical(c.fresh));
  }
  // One second is kSynchronizeDelaySeconds, so this fires the write the setters scheduled, with no
  // explicit synchronise.
  advance(1);
  for (const auto& c : cases) {
    EXPECT_TRUE(
        onDisk()[Value(std::string("/davazi/measurement/generic_") + c.name)].identical(c.written))
        << c.name;
  }
  EXPECT_FALSE(onDisk().contains(Value("")));
}

TEST_F(PersistedConfigTest, WithoutItsFileTheConfigAnswersNothingAndKeepsNothing) {
  // A file where its folder should be: the config has nowhere to keep its values.
  fs::create_directories(env().roots().applicationSupport());
  // The temporary stream closes at the end of the statement, so the blocking file is complete
  // before the config tries to make a folder of the same name.
  std::ofstream(env().roots().applicationSupport() / "Davazi") << "in the way";
  auto config = make();
  ASSERT_TRUE(config);
  config->setSessionNumber(4);
  config->setSearchAdCampaignValue(Value(1));
  config->setAppInstanceID("ABC");
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  // The offset cannot be stored here, so only its range is checked and not that a second read
  // repeats it.
  const double offset = config->midnightOffset();
  EXPECT_GE(offset, 0.0);
  EXPECT_LT(offset, 86400.0);
  // Clearing, synchronising and letting the delay pass must all cope with a null dictionary, and
  // the blocking file must still be a plain file afterwards.
  config->clearValues();
  config->synchronizeToDisk();
  advance(1);
  EXPECT_TRUE(fs::is_regular_file(env().roots().applicationSupport() / "Davazi"));
}

TEST_F(PersistedConfigTest, MeasurementEnabledStateLivesInTheAppPreferences) {
  auto config = make();
  EXPECT_EQ(config->measurementEnabledState(), 0);
  config->setMeasurementEnabledState(2);
  // Comes between the write and the second read to show that clearing leaves this state alone.
  config->clearValues();
  EXPECT_EQ(config->measurementEnabledState(), 2);
  EXPECT_EQ(env().defaults().get(testkit::ScopedEnv::kBundleIdentifier,
                                 "/davazi/measurement/measurement_enabled_state"),
            Value(2));
  // Synchronises first so that a copy wrongly kept in the config's own dictionary would have
  // reached the file by the time it is inspected.
  config->synchronizeToDisk();
  EXPECT_FALSE(onDisk().contains(Value("/davazi/measurement/measurement_enabled_state")));
}

TEST_F(PersistedConfigTest, TwoWritesWithinASecondMakeOneFileWrite) {
  auto config = make();
  config->setSessionNumber(1);
  advance(0.5);
  config->setSessionNumber(2);
  advance(0.49);
  EXPECT_FALSE(fs::exists(file()));
  advance(0.01);
  EXPECT_EQ(stored("session_number"), Value(2));
  // Removing the file makes a second write visible: had the later setter left its own timer
  // behind, the file would reappear within the next three seconds.
  fs::remove(file());
  advance(3);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(env().scheduler().pendingTimers(), 0u);
}

TEST_F(PersistedConfigTest, SynchronizeOnTheMainQueueWritesAtOnce) {
  auto config = make();
  config->setSessionNumber(5);
  // The clock is never advanced, so the file can come only from this call and not from the delayed
  // write. The closure holds the config by shared pointer until it has run.
  env().env().mainQueue()->async([config] { config->synchronizeToDisk(); });
  env().drain();
  EXPECT_EQ(stored("session_number"), Value(5));
}

TEST_F(PersistedConfigTest, OldPreferencesCopyIsMigratedBeforeReading) {
  // The old copy has to be in place before make(), because the move happens while the instance is
  // created.
  fs::path old = env().roots().preferences() / "com.davazi.dmp.measurement.plist";
  ASSERT_TRUE(
      platform::plist::writeFile(old, Value{{"/davazi/measurement/session_number", 9}}).ok());
  auto config = make();
  EXPECT_EQ(config->sessionNumber(), 9);
  // The old file is moved, not copied, so it must be gone once the new one exists.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(PersistedConfigTest, EmptySuiteGivesNoInstanceAndTheSharedOneIsKept) {
  EXPECT_FALSE(APMPersistedConfig::initWithSuiteName(""));
  auto shared = APMPersistedConfig::sharedInstance();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared, APMPersistedConfig::sharedInstance());
  EXPECT_EQ(shared->suiteName(), "com.davazi.dmp.measurement");
}

// Runs on real queues, so calls from different threads truly compete for the config's serial
// queue.
class PersistedConfigThreadsTest : public apmtest::MeasurementTest {
 protected:
  PersistedConfigThreadsTest() : MeasurementTest(options()) {}
  // Static because it supplies an argument to the base constructor, which runs before this object
  // is constructed.
  static testkit::ScopedEnvOptions options() {
    testkit::ScopedEnvOptions options;
    options.realQueues = true;
    return options;
  }
};

TEST_F(PersistedConfigThreadsTest, WritesFromManyThreadsAllReachTheFile) {
  auto config = APMPersistedConfig::initWithSuiteName("threads");
  ASSERT_TRUE(config);
  constexpr int kThreads = 8;
  constexpr int kWrites = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value because the loop changes it while the thread runs, and holds its own
    // reference to the config.
    threads.emplace_back([config, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Thread and index together make 800 distinct keys, so no write can overwrite another and
        // each must be found later.
        config->setInt64(i, "/davazi/measurement/t" + std::to_string(t) + "_" + std::to_string(i));
        // The read and the write are two separate trips to the queue, so another thread can write
        // between them and its increment may be lost.
        config->setSessionNumber(config->sessionNumber() + 1);
      }
    });
  }
  // All writers must be finished before the synchronise, or the file could miss their last values.
  for (auto& thread : threads) thread.join();
  config->synchronizeToDisk();
  // Releases the first instance so that the values below are read by a newly opened one.
  config.reset();

  auto reopened = APMPersistedConfig::initWithSuiteName("threads");
  ASSERT_TRUE(reopened);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_EQ(reopened->int64ForKey("/davazi/measurement/t" + std::to_string(t) + "_" +
                                      std::to_string(i)),
                i);
    }
  }
  // Read-then-write from several threads may lose increments, but never goes past the total.
  EXPECT_GT(reopened->sessionNumber(), 0);
  EXPECT_LE(reopened->sessionNumber(), kThreads * kWrites);
}

// The last second of changes reaches the file when the process ends normally, even while
// something still holds the state.
TEST_F(PersistedConfigTest, NormalExitWritesPendingState) {
  // The child writes here and the parent reads here, so the folder must be one both processes
  // reach, outside the home of either.
  testkit::SharedDir home("normal-exit", env().roots().home.parent_path());
  // The copy runs this test again from its start: its own home goes before it ends.
  const fs::path ownHome = env().roots().home;
  // Redirects the roots before the shared instance is first made, since that is when it opens its
  // file. In the parent it also makes file() point to the shared folder.
  env().env().roots.home = home.path();
  testkit::expectInChild(
      [&] {
        // std::exit does not run the fixture's cleanup, so the child removes its own home itself.
        // The roots already point to the shared folder, so the config does not need it.
        fs::remove_all(ownHome);
        // Must be the shared instance, because that is the one whose pending state is written at a
        // normal exit. There is neither a synchronise nor an advance of the clock before the exit.
        auto shared = APMPersistedConfig::sharedInstance();
        shared->setSessionNumber(77);
        // Held to the end, as the engine holds it: exit runs no destructor of a local, so
        // only the exit's own flush can write it.
        std::exit(0);
      },
      ::testing::ExitedWithCode(0));
  // Runs in the parent after the child has ended, reading the file the child left behind.
  EXPECT_EQ(stored("session_number"), Value(77));
}

}  // namespace
