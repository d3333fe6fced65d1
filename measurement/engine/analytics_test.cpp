#include "measurement/engine/analytics.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "measurement/base/file_locations.h"
#include "measurement/base/scheduler.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/tcf_client.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/recording_reporters_test_support.h"
#include "measurement/reporting/session_reporter.h"
#include "platform/appkit/application.h"
#include "testing/scoped_immutable.h"
#include "utilities/network_url_session.h"

namespace {

using apmtest::EngineTest;
using platform::Value;

TEST_F(EngineTest, AnEventLoggedBeforeStartKeepsItsCallTimeAndIsStoredAfterStart) {
  const double callTime = env().clock().now();
  APMAnalytics::logEventWithName("level_complete", Value{{Value("score"), Value(int64_t{42})}});
  env().drain();
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  env().clock().advance(120);
  start();
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "level_complete");
  EXPECT_DOUBLE_EQ(rows[0].rawEvent().timestamp(), callTime);
  EXPECT_EQ(rows[0].rawEvent().parameters().at("score").int64Value(), 42);
}

// Before any engine exists, every part reads the built-in settings.
TEST_F(EngineTest, BeforeTheEngineExistsTheConfigurationIsTheBuiltInOne) {
  ASSERT_FALSE(APMMeasurement::hasSharedInstance());
  auto config = APMMeasurement::remoteConfig();
  ASSERT_TRUE(config);
  EXPECT_DOUBLE_EQ(config->uploadingInterval(), 3600);
  EXPECT_EQ(config->uploadingRetryCount(), 6);
}

TEST_F(EngineTest, ASecondStartChangesOnlyTheLogTag) {
  start();
  auto first = engine();
  ASSERT_TRUE(first);
  APMAnalytics::startWithAppID("1:999:macos:other", "app",
                               Value{{Value("app_measurement_log_tag"), Value("<Tagged>")}});
  env().drain();
  EXPECT_EQ(engine(), first);
  EXPECT_EQ(engine()->appID(), "1:1234567890:macos:feedc0de");
  EXPECT_EQ(monitor().logTag(), "<Tagged>");
}

TEST_F(EngineTest, AnEmptyAppIDNeverCreatesTheEngine) {
  start("");
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_TRUE(logged().has(23170));
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:macos:late", true, false, {});
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
}

TEST_F(EngineTest, ADatabaseThatFailsTwiceLeavesMeasurementOffAndIsRetriedOnTheNextEnable) {
  // A folder where the database file belongs makes every open fail.
  const std::filesystem::path path = APMFilePathForDatabaseName(APMMeasurementDatabaseName);
  std::filesystem::create_directories(path / "blocker");
  start();
  // The line names the file and why no database can be kept there.
  const auto* failed = logged().find(23011);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->contexts.size(), 1u);
  EXPECT_NE(failed->contexts[0].description().find(path.string() +
                                                   ": it is a folder, not a regular file"),
            std::string::npos)
      << failed->contexts[0].description();
  EXPECT_FALSE(engine()->isEnabled());
  EXPECT_FALSE(engine()->didInitializeComponents());

  std::filesystem::remove_all(path);
  logged().clear();
  APMAnalytics::setAnalyticsEnabled(true);
  env().drain();
  EXPECT_FALSE(logged().has(23011));
  EXPECT_TRUE(engine()->isEnabled());
  EXPECT_TRUE(engine()->didInitializeComponents());
}

// A database whose tables break their conditions fails its first open and is set aside; the
// second open starts a fresh one, and measurement goes on.
TEST_F(EngineTest, ADatabaseThatFailsItsFirstOpenIsOpenedAgainAtStartUp) {
  freshInstall_ = true;
  const std::filesystem::path path = APMFilePathForDatabaseName(APMMeasurementDatabaseName);
  std::filesystem::create_directories(path.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE queue (bundle_end_timestamp REAL NOT NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  start();
  EXPECT_TRUE(logged().has(12002));
  EXPECT_FALSE(logged().has(23011));
  EXPECT_TRUE(engine()->isEnabled());
  ASSERT_TRUE(engine()->didInitializeComponents());
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().drain();
  bool stored = false;
  for (const auto& row : rawEvents()) stored = stored || row.rawEvent().name() == "level_start";
  EXPECT_TRUE(stored);
}

// Reporters whose first audience evaluator cannot be made: the start-up that asks for it fails
// after the database was opened.
class AudienceFailingOnce : public apmtest::RecordingReporters {
 public:
  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase> db) override {
    if (!failed_) {
      failed_ = true;
      return nullptr;
    }
    return RecordingReporters::makeAudience(std::move(db));
  }

 private:
  bool failed_ = false;
};

// Start-ups that stop after the wipe decision, with the database open, so that each enable runs
// the start-up again; the measurement app identifier then changes, which asks for a wipe. The
// wipe fails while the database folder is made immutable.
class WipeRetryTest : public EngineTest {
 protected:
  void startStoppingAfterTheWipeDecision(std::shared_ptr<apmtest::RecordingReporters> reporters) {
    reporters->neutral = services_.reporters;
    services_.reporters = reporters;
    APMSetEngineServices(services_);
    start();
    ASSERT_FALSE(engine()->didInitializeComponents());
    ASSERT_TRUE(engine()->database());
    identity_->dmpAppID = "1:1234567890:macos:c0ffee";
  }
  static std::filesystem::path databaseFolder() {
    return std::filesystem::path(APMFilePathForDatabaseName(APMMeasurementDatabaseName))
        .parent_path();
  }
};

// A start-up wipe that fails counts a retry, so the next start wipes again even though the new
// app identifier is stored by then.
TEST_F(WipeRetryTest, AStartUpWipeThatFailsIsRetriedAtTheNextStart) {
  freshInstall_ = true;
  markFirstOpenDone();
  ASSERT_NO_FATAL_FAILURE(
      startStoppingAfterTheWipeDecision(std::make_shared<AudienceFailingOnce>()));
  {
    testkit::ScopedImmutable folder(databaseFolder());
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    APMAnalytics::setAnalyticsEnabled(true);
    env().drain();
    EXPECT_TRUE(logged().has(23208));
    EXPECT_EQ(APMAnalytics::resetRetryCount(), 1);
  }
  APMMeasurement::resetForTesting();
  APMAnalytics::resetForTesting();
  start();
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  bool firstOpen = false;
  for (const auto& row : rawEvents()) firstOpen = firstOpen || row.rawEvent().name() == "_f";
  EXPECT_TRUE(firstOpen);
}

// Reporters whose audience evaluator can never be made: every start-up fails after the wipe
// decision, with the database already open, so each enable runs the start-up again.
class AudienceNeverMade : public apmtest::RecordingReporters {
 public:
  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase>) override {
    return nullptr;
  }
};

// A wipe that keeps failing is tried on the start-up that decided it and retried on the next
// nine; later start-ups leave the data alone and the count where it stopped.
TEST_F(WipeRetryTest, AWipeThatKeepsFailingIsRetriedOnNineStartUpsAtMost) {
  ASSERT_NO_FATAL_FAILURE(startStoppingAfterTheWipeDecision(std::make_shared<AudienceNeverMade>()));
  ASSERT_FALSE(logged().has(23171));
  testkit::ScopedImmutable folder(databaseFolder());
  if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  struct Case {
    int startUp;
    bool wiped;
    int64_t retryCountAfter;
  };
  const Case cases[] = {{1, true, 1},   {2, true, 2},    {5, true, 5},   {9, true, 9},
                        {10, true, 10}, {11, false, 10}, {12, false, 10}};
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startUp);
    int64_t wipes = 0, failures = 0;
    for (; done < c.startUp; ++done) {
      logged().clear();
      APMAnalytics::setAnalyticsEnabled(true);
      env().drain();
      ASSERT_TRUE(logged().has(23011));
      wipes = countOf(23171);
      failures = countOf(23208);
    }
    EXPECT_EQ(wipes, c.wiped ? 1 : 0);
    EXPECT_EQ(failures, c.wiped ? 1 : 0);
    EXPECT_EQ(APMAnalytics::resetRetryCount(), c.retryCountAfter);
  }
}

// Each start drops the events kept past the longest queue time, once a day at most.
TEST_F(EngineTest, AStartDropsEventsKeptPastTheQueueTime) {
  struct Case {
    const char* label;
    double age;
    bool kept;
  };
  const Case cases[] = {{"a week old", 7 * 86400, true}, {"forty days old", 40 * 86400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    APMAnalytics::logEventWithName("level_start", Value::map());
    env().drain();
    const double stamp = env().clock().now() - c.age;
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL(
                      "UPDATE raw_events SET timestamp = " + std::to_string(stamp));
                }).ok());
    APMPersistedConfig::sharedInstance()->setLastDeleteStaleBundlesTimestamp(0);
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    start();
    bool found = false;
    for (const auto& row : rawEvents()) found |= row.rawEvent().name() == "level_start";
    EXPECT_EQ(found, c.kept);
    ASSERT_TRUE(onDatabaseQueue([&] {
                  return engine()->database()->store()->executeSQL("DELETE FROM raw_events");
                }).ok());
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
  }
}

// The network's log lines reach the engine's monitor at the engine's levels, with their code
// and context.
TEST_F(EngineTest, TheNetworksLogLinesTakeTheEnginesLevels) {
  start();
  struct Case {
    long network;
    int64_t engine;
  };
  const Case cases[] = {{3, 1}, {4, 4}, {5, 3}, {6, 6}, {7, 7}, {2, 3}, {9, 3}};
  long code = 43000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    ++code;
    engine()->DVUNetwork_logWithLevel(c.network, code, "Network line");
    const auto* line = logged().find(code);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, c.engine);
    EXPECT_TRUE(line->contexts.empty());
  }
  engine()->DVUNetwork_logWithLevel(5, 43100, "Network line. Status",
                                    platform::Value(int64_t{503}));
  const auto* one = logged().find(43100);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->level, 3);
  ASSERT_EQ(one->contexts.size(), 1u);
  engine()->DVUNetwork_logWithLevel(
      3, 43101, "Network line. Status, error",
      platform::List{platform::Value(int64_t{500}), platform::Value("refused")});
  const auto* two = logged().find(43101);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->level, 1);
  EXPECT_EQ(two->contexts.size(), 2u);
}

TEST_F(EngineTest, ANewMeasurementAppIDWipesTheDataOnceAndKeepsTheOldOne) {
  APMPersistedConfig::sharedInstance()->setAppIDFromDMP(std::string("1:1:macos:previous"));
  APMPersistedConfig::sharedInstance()->setDefaultEventParameters(
      Value{{Value("checkout_step"), Value(int64_t{3})}});
  start();
  EXPECT_TRUE(logged().has(23294));
  EXPECT_TRUE(logged().has(23171));
  EXPECT_EQ(engine()->previousDMPAppID(), "1:1:macos:previous");
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  EXPECT_TRUE(APMPersistedConfig::sharedInstance()->defaultEventParameters().isNull());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->appIDFromDMP(), identity_->dmpAppID);
}

TEST_F(EngineTest, EnablingWhileDeactivatedChangesNothing) {
  start("1:1234567890:macos:feedc0de",
        Value{{Value("ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED"), Value(true)}});
  ASSERT_TRUE(engine());
  EXPECT_FALSE(engine()->isEnabled());
  engine()->setEnabled(true);
  env().drain();
  EXPECT_TRUE(logged().has(23206));
  EXPECT_FALSE(engine()->isEnabled());
}

// A reset whose wipe never ran (the process ended first) leaves its new identifier behind: the
// next start takes it once.
TEST_F(EngineTest, AnIdentifierLeftByAResetThatNeverRanIsTakenAtTheNextStart) {
  const std::string chosen = "FEDCBA9876543210FEDCBA9876543210";
  APMAnalytics::setAppInstanceIDAfterReset(chosen);
  start();
  EXPECT_EQ(identity_->instanceID, chosen);
  EXPECT_FALSE(APMAnalytics::appInstanceIDAfterReset());
}

TEST_F(EngineTest, ResetWipesTheEventsAndTakesANewAppInstanceID) {
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  ASSERT_EQ(rawEvents().size(), 1u);
  env().clock().advance(10);
  APMAnalytics::resetAnalyticsData();
  env().drain();
  EXPECT_TRUE(logged().has(23168));
  // Only the first open that every reset reports again is left.
  std::vector<std::string> names;
  for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
  EXPECT_EQ(names, (std::vector<std::string>{"_f", "_e"}));
  EXPECT_EQ(identity_->instanceID, "FEDCBA9876543210FEDCBA9876543210");
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  EXPECT_DOUBLE_EQ(engine()->initTimestamp(), env().clock().now());
}

TEST_F(EngineTest, ResigningActiveWritesThePersistedStateAtOnce) {
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  persisted->setLastSuccessfulUploadTimestamp(1234.5);
  // Posted where the application posts it, before any timer could write the file.
  env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
  const auto file = persisted->persistentDictionary()->fileURL();
  ASSERT_TRUE(std::filesystem::exists(file));
  auto reread = APMPersistedConfig::initWithSuiteName("reread-check");
  (void)reread;
  EXPECT_FALSE(persisted->persistentDictionary()->persistPending());
}

// Coming to the foreground ends the background work the way it ends elsewhere: what is pending
// of the persisted state is on disk.
TEST_F(EngineTest, EnteringTheForegroundWritesThePersistedStateAtOnce) {
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  persisted->setLastSuccessfulUploadTimestamp(4321.5);
  ASSERT_TRUE(persisted->persistentDictionary()->persistPending());
  engine()->handleAppWillEnterForegroundNotification();
  EXPECT_FALSE(persisted->persistentDictionary()->persistPending());
  auto onDisk = APMPersistentDictionary::initWithFileName(APMPersistedConfig::kSuiteName, 0);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(
      onDisk->objectForKey(std::string(APMPersistedConfig::kKeyPrefix) + "last_successful_upload"),
      Value(4321.5));
}

// The engine's own entry for a built event: nothing given is refused with its log line, an
// event is stored.
TEST_F(EngineTest, TheEngineStoresAnEventHandedToItAndRefusesNone) {
  start();
  engine()->logEvent(std::nullopt);
  env().drain();
  const auto* refused = logged().find(23048);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, 4);
  EXPECT_TRUE(rawEvents().empty());
  engine()->logEvent(APMEvent::initWithOrigin("app", true, "level_complete", env().clock().now(), 0,
                                              APMParameters{{"score", APMValue(int64_t{7})}}));
  env().drain();
  const auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rawEvent().name(), "level_complete");
  EXPECT_EQ(rows[0].rawEvent().parameters().at("score").int64Value(), 7);
}

// Whether a user identifier is stored follows the "_id" property as it is set and cleared.
TEST_F(EngineTest, TheUserIDQueryFollowsTheStoredProperty) {
  start();
  auto hasUserID = [&] {
    bool answer = false;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { answer = engine()->hasUserPropertyUserIDOnWorkerQueue(); });
    return answer;
  };
  EXPECT_FALSE(hasUserID());
  APMAnalytics::setUserID(Value("shopper-17"));
  env().drain();
  EXPECT_TRUE(hasUserID());
  APMAnalytics::setUserID(Value());
  env().drain();
  EXPECT_FALSE(hasUserID());
}

TEST_F(EngineTest, AQuitThatCannotWaitSaysHowManyEventsItLeaves) {
  struct Case {
    const char* name;
    int events;
    int otherCalls;  // user properties: work, but no event
  };
  for (const Case& c : {Case{"events and other calls", 3, 2}, Case{"other calls only", 0, 2},
                        Case{"nothing", 0, 0}}) {
    SCOPED_TRACE(c.name);
    if (!APMMeasurement::hasSharedInstance()) start();
    logged().clear();
    for (int i = 0; i < c.events; ++i) APMAnalytics::logEventWithName("level_step", Value::map());
    for (int i = 0; i < c.otherCalls; ++i) {
      APMAnalytics::setUserPropertyString(Value("gold"), "tier" + std::to_string(i));
    }
    // The queues of this test run only when drained: the wait runs out.
    const bool waited = APMAnalytics::finishQueuedWork(0.05);
    EXPECT_EQ(waited, c.events + c.otherCalls == 0);
    // Said only when events are left: they are lost.
    const apmtest::LoggedLine* line = logged().find(25061);
    if (c.events == 0) {
      EXPECT_FALSE(line);
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(line->message, "Quitting before the queued work has run. Events left");
      EXPECT_EQ(line->level, 1);
      ASSERT_EQ(line->contexts.size(), 1u);
      EXPECT_EQ(line->contexts[0].integer(), c.events);
    }
    // The count is exact: what was left does not run later, before the queues stop.
    env().drain();
    size_t stored = 0;
    for (const auto& row : rawEvents()) stored += row.rawEvent().name() == "level_step";
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(APMQueuedWork::pendingEvents(), c.events);
    EXPECT_TRUE(APMAnalytics::finishQueuedWork(0.05));
    APMQueuedWork::reopenForTesting();
  }
}

TEST_F(EngineTest, ListenersSeeStoredEventsAndTheirTokenOutlivesTheCallersCopy) {
  std::vector<std::string> seen;
  auto token = APMAnalytics::addLogEventListener(
      [&seen](const APMEvent& event) { seen.push_back(event.name()); });
  ASSERT_TRUE(token);
  start();
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  EXPECT_EQ(seen, std::vector<std::string>{"checkout_step"});
  APMAnalytics::removeLogEventListener(token);
  APMAnalytics::removeLogEventListener(token);
  env().drain();
  EXPECT_TRUE(logged().has(25015));
}

TEST_F(EngineTest, AListenerAddedAfterTheLastOneWasRemovedSeesTheEventsFromThenOn) {
  start();
  std::vector<std::string> first, second;
  auto a = APMAnalytics::addLogEventListener(
      [&first](const APMEvent& event) { first.push_back(event.name()); });
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  APMAnalytics::removeLogEventListener(a);
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  auto b = APMAnalytics::addLogEventListener(
      [&second](const APMEvent& event) { second.push_back(event.name()); });
  APMAnalytics::logEventWithName("tutorial_begin", Value::map());
  env().drain();
  EXPECT_EQ(first, std::vector<std::string>{"level_complete"});
  EXPECT_EQ(second, std::vector<std::string>{"tutorial_begin"});
  EXPECT_EQ(rawEvents().size(), 3u);
}

TEST_F(EngineTest, AnInterceptedPublicEventIsNotStored) {
  std::vector<std::string> intercepted;
  APMAnalytics::setLogEventInterceptor([&](const std::string&, const std::string& name,
                                           const Value&, double) { intercepted.push_back(name); });
  start();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  EXPECT_EQ(intercepted, std::vector<std::string>{"level_complete"});
  EXPECT_TRUE(rawEvents().empty());
}

// An event logged again by whoever intercepted it skips the interceptor and gets no default
// parameters; one forwarded from a tagging server keeps the screen it names.
TEST_F(EngineTest, AnEventLoggedPastTheInterceptorIsStoredWithoutDefaultParameters) {
  std::vector<std::string> intercepted;
  APMAnalytics::setLogEventInterceptor([&](const std::string&, const std::string& name,
                                           const Value&, double) { intercepted.push_back(name); });
  start();
  APMAnalytics::setDefaultEventParameters(Value{{Value("checkout_step"), Value(int64_t{3})}});
  env().drain();
  struct Case {
    const char* origin;
    const char* name;
    bool ignoreInterceptor;
    Value parameters;
    bool stored;
  };
  const Case cases[] = {
      {"app", "level_start", false, Value{{Value("score"), Value(int64_t{1})}}, false},
      {"app", "level_up", true, Value{{Value("score"), Value(int64_t{2})}}, true},
      {"app+sst", "level_end", true,
       Value{{Value("score"), Value(int64_t{3})},
             {Value("_sn"), Value("Basket")},
             {Value("_si"), Value(int64_t{7})}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intercepted.clear();
    APMAnalytics::logEventWithOrigin(c.origin, true, c.name, c.parameters, env().clock().now(),
                                     false, c.ignoreInterceptor);
    env().drain();
    EXPECT_EQ(intercepted.empty(), c.stored);
    const auto rows = rawEvents();
    const APMRawEventData* row = nullptr;
    for (const auto& r : rows)
      if (r.rawEvent().name() == c.name) row = &r;
    ASSERT_EQ(row != nullptr, c.stored);
    if (!row) continue;
    const auto& stored = row->rawEvent().parameters();
    EXPECT_FALSE(stored.count("checkout_step"));
    for (const auto& [key, value] : *c.parameters.mapIf()) {
      ASSERT_TRUE(stored.count(*key.stringIf())) << *key.stringIf();
      EXPECT_EQ(stored.at(*key.stringIf()).object(), value) << *key.stringIf();
    }
  }
}

// The configuration's switch arrives as a notification: only a number in it switches collection;
// anything else is logged and changes nothing.
TEST_F(EngineTest, TheConfigurationSwitchTakesOnlyANumber) {
  start();
  auto configuration = std::make_shared<int>(1);
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(configuration);
  const std::string key = "RZRAnalyticsConfigurationSetEnabledNotification";
  struct Case {
    const char* label;
    Value userInfo;
    bool enabledAfter;
    bool refused;
  };
  const Case cases[] = {
      {"off as a number", Value{{Value(key), Value(false)}}, false, false},
      {"on as a text", Value{{Value(key), Value("YES")}}, false, true},
      {"nothing given", Value::map(), false, true},
      {"on as a number", Value{{Value(key), Value(int64_t{1})}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    env().notifications().post(key, configuration, c.userInfo);
    env().drain();
    EXPECT_EQ(logged().has(25000), c.refused);
    EXPECT_EQ(engine()->isEnabled(), c.enabledAfter);
  }
  APMAnalytics::observeNotificationsForAnalyticsConfiguration(nullptr);
}

// User data for on-device conversion reaches the engine only while collection is on.
TEST_F(EngineTest, UserDataGivenWhileCollectionIsOffIsRefused) {
  start();
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    APMAnalytics::setAnalyticsEnabled(enabled);
    env().drain();
    logged().clear();
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    const auto* line = logged().find(25044);
    EXPECT_EQ(line != nullptr, !enabled);
    if (line) {
      EXPECT_EQ(line->level, 4);
    }
  }
}

TEST_F(EngineTest, AQueuedBlockDoesNothingOnceTheEngineIsGone) {
  start();
  auto weak = std::weak_ptr<APMMeasurement>(engine());
  engine()->setEnabled(false);
  APMMeasurement::resetForTesting();
  EXPECT_TRUE(weak.expired());
  env().drain();
  EXPECT_FALSE(logged().has(23013));
}

TEST_F(EngineTest, RemovalOnTheSerialQueueRunsAtOnceAndElsewhereWaitsForStart) {
  // Before start the operation queue holds what is queued: only a direct removal runs.
  auto event = APMEvent::initWithOrigin("app", true, "level_complete", env().clock().now(), 0,
                                        APMParameters{});
  ASSERT_TRUE(event);
  std::vector<std::string> seen;
  APMAnalytics::dispatchAsyncOnSerialQueue([&] {
    auto token =
        APMAnalytics::addLogEventListener([&seen](const APMEvent& e) { seen.push_back(e.name()); });
    APMAnalytics::removeLogEventListener(token);
    APMAnalytics::notifyEventListenersOnSerialQueue(*event);
    APMAnalytics::removeLogEventListener(token);
  });
  env().drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logged().has(25015));

  // Off the serial queue the removal is queued behind the start.
  logged().clear();
  auto token = APMAnalytics::addLogEventListener([](const APMEvent&) {});
  APMAnalytics::removeLogEventListener(token);
  APMAnalytics::removeLogEventListener(token);
  env().drain();
  EXPECT_FALSE(logged().has(25015));
  start();
  EXPECT_TRUE(logged().has(25015));
}

// The consent defaults of a configuration stored by an earlier launch hold from start-up on,
// before any fetch: ad personalization denied there is uploaded as "_npa" from the first bundle.
TEST_F(EngineTest, TheConsentDefaultsOfAStoredConfigurationHoldFromStartUp) {
  ASSERT_TRUE(apmtest::storeConfigurationBeforeStart(
      *apmtest::adPersonalizationDefaultConfiguration(identity_->dmpAppID, 2, 3)));
  start();
  auto npa = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_npa"); });
  ASSERT_TRUE(npa.ok());
  ASSERT_TRUE(*npa);
  EXPECT_EQ((*npa)->value().int64Value(), 1);
}

// Switched off, the engine neither stores nor removes a property, whoever hands it one.
TEST_F(EngineTest, SwitchedOffTheEngineNeitherStoresNorRemovesAProperty) {
  start();
  auto kept =
      APMUserAttribute::initWithOrigin("app", "level", APMValue(int64_t{3}), env().clock().now());
  auto refused =
      APMUserAttribute::initWithOrigin("app", "stage", APMValue(int64_t{7}), env().clock().now());
  ASSERT_TRUE(kept && refused);
  engine()->setUserAttribute(kept);
  env().drain();
  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  engine()->setUserAttribute(refused);
  engine()->removeUserAttribute(kept);
  env().drain();
  EXPECT_TRUE(logged().has(23081));
  EXPECT_TRUE(logged().has(23076));
  auto stored = [&](const std::string& name) {
    auto found =
        onDatabaseQueue([&] { return engine()->database()->containsUserAttributeWithName(name); });
    return found.ok() && *found;
  };
  EXPECT_TRUE(stored("level"));
  EXPECT_FALSE(stored("stage"));
}

// A configuration stored by an earlier launch says the device is outside the DMA region: the TCF
// client made at start-up is told so before it reads the TCF values.
TEST_F(EngineTest, AStoredConfigurationOutsideTheDMARegionReachesTheTCFClientAtStartUp) {
  auto config = apmtest::configurationMessage(identity_->dmpAppID, {}, 3);
  auto consent = APMPBConsentConfig::initWithMessageInfo(nullptr);
  NANOSetBool(consent.get(), 3, false);
  NANOSetMessage(config.get(), 12, consent.get());
  ASSERT_TRUE(apmtest::storeConfigurationBeforeStart(*config));
  start();
  ASSERT_TRUE(engine()->tcfClient());
  ASSERT_FALSE(engine()->remoteConfigInstance()->isDMARegion());
  EXPECT_FALSE(engine()->tcfClient()->isDMARegion());
}

TEST_F(EngineTest, TheTCFClientComesWithStartUpAndTheEntryIsTheEnginesWeakDelegate) {
  start("1:1234567890:macos:feedc0de",
        Value{{Value("ROZORORU_ANALYTICS_COLLECTION_ENABLED"), Value(false)}});
  ASSERT_TRUE(engine());
  EXPECT_FALSE(engine()->didInitializeComponents());
  EXPECT_FALSE(engine()->tcfClient());
  EXPECT_EQ(engine()->measurementDelegate(), APMAnalytics::sharedInstance());

  APMAnalytics::setAnalyticsEnabled(true);
  env().drain();
  ASSERT_TRUE(engine()->didInitializeComponents());
  ASSERT_TRUE(engine()->tcfClient());
  EXPECT_EQ(engine()->tcfClient()->isDMARegion(), engine()->remoteConfigInstance()->isDMARegion());

  // Held weakly: a delegate that goes away leaves none.
  auto other = std::make_shared<APMMeasurementDelegate>();
  engine()->setMeasurementDelegate(other);
  EXPECT_EQ(engine()->measurementDelegate(), other);
  other.reset();
  EXPECT_FALSE(engine()->measurementDelegate());
}

// Start-up runs at the first enable only: switching measurement off and on again keeps the
// components it made, and with them the caller's session timeout.
TEST_F(EngineTest, SwitchingMeasurementOffAndOnAgainRunsStartUpOnce) {
  start();
  APMAnalytics::setSessionTimeoutInterval(600);
  env().drain();
  ASSERT_DOUBLE_EQ(engine()->sessionReporter()->timeoutSessionInterval(), 600);
  ASSERT_EQ(countOf(23016), 1);
  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  APMAnalytics::setAnalyticsEnabled(true);
  env().drain();
  ASSERT_TRUE(engine()->isEnabled());
  EXPECT_EQ(countOf(23016), 1);
  EXPECT_DOUBLE_EQ(engine()->sessionReporter()->timeoutSessionInterval(), 600);
}

// A reset while measurement is off wipes the data but logs no first open; the next enable,
// which runs no start-up, logs it, once.
TEST_F(EngineTest, AResetWhileSwitchedOffLogsItsFirstOpenAtTheNextEnable) {
  start();
  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  APMAnalytics::resetAnalyticsData();
  env().drain();
  const auto firstOpens = [this] {
    int n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == "_f";
    return n;
  };
  EXPECT_EQ(firstOpens(), 0);
  EXPECT_TRUE(APMAnalytics::needFirstOpenAfterReset());
  APMAnalytics::setAnalyticsEnabled(true);
  env().drain();
  EXPECT_EQ(firstOpens(), 1);
  EXPECT_FALSE(APMAnalytics::needFirstOpenAfterReset());
}

TEST_F(EngineTest, BackgroundSessionEventsReachTheNetworkFrontEnd) {
  DVUNetworkURLSession::resetForTesting();
  int calls = 0;
  const std::string own = std::string(kDVUNetworkBackgroundSessionIDPrefix) + "-entry";
  APMAnalytics::handleEventsForBackgroundURLSession("com.other.session", [&] { calls += 100; });
  APMAnalytics::handleEventsForBackgroundURLSession(own, [&] { ++calls; });
  auto probe = DVUNetworkURLSession::create({});
  probe->callSystemCompletionHandler("com.other.session");
  probe->callSystemCompletionHandler(own);
  env().drain();
  // Only the library's own sessions are kept, and their handler runs once.
  EXPECT_EQ(calls, 1);
  probe->callSystemCompletionHandler(own);
  env().drain();
  EXPECT_EQ(calls, 1);
  DVUNetworkURLSession::resetForTesting();
}

// A screen view goes to the screen-view reporter at the call; held operations never see it.
TEST_F(EngineTest, AScreenViewIsNeverQueuedAsAnEvent) {
  APMAnalytics::logEventWithName("screen_view", Value{{Value("screen_name"), Value("Lobby")}});
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  start();
  std::vector<std::string> names;
  for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
  EXPECT_EQ(std::count(names.begin(), names.end(), "screen_view"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "level_complete"), 1);
}

// Events go with the screen in front when they are logged; before any screen view they carry
// none.
TEST_F(EngineTest, EventsCarryTheScreenInFront) {
  start();
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().drain();
  APMAnalytics::logEventWithName("screen_view", Value{{Value("screen_name"), Value("Lobby")},
                                                      {Value("screen_class"), Value("LobbyView")}});
  env().drain();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  std::map<std::string, std::map<std::string, Value>> stored;
  for (const auto& row : rawEvents()) {
    auto& parameters = stored[row.rawEvent().name()];
    for (const auto& [key, value] : row.rawEvent().parameters()) parameters[key] = value.object();
  }
  ASSERT_TRUE(stored.count("level_start"));
  ASSERT_TRUE(stored.count("level_complete"));
  for (const char* key : {"_si", "_sc", "_sn"}) EXPECT_FALSE(stored["level_start"].count(key));
  auto& after = stored["level_complete"];
  EXPECT_TRUE(after["_si"].isInt());
  EXPECT_EQ(after["_sn"], Value("Lobby"));
  EXPECT_EQ(after["_sc"], Value("LobbyView"));
}

// A screen viewed before the first start is the screen in front of its first open and of the
// engagement that follows.
TEST_F(EngineTest, TheFirstOpenCarriesTheScreenInFront) {
  freshInstall_ = true;
  APMAnalytics::logEventWithName("screen_view", Value{{Value("screen_name"), Value("Lobby")},
                                                      {Value("screen_class"), Value("LobbyView")}});
  env().drain();
  start();
  std::map<std::string, std::map<std::string, Value>> stored;
  for (const auto& row : rawEvents()) {
    auto& parameters = stored[row.rawEvent().name()];
    for (const auto& [key, value] : row.rawEvent().parameters()) parameters[key] = value.object();
  }
  for (const char* name : {"_f", "_e"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(stored.count(name));
    auto& p = stored[name];
    EXPECT_TRUE(p["_si"].isInt());
    EXPECT_EQ(p["_sn"], Value("Lobby"));
    EXPECT_EQ(p["_sc"], Value("LobbyView"));
  }
}

// A negative timeout is refused before and after start; another one is kept where it belongs
// at the time: with the engine's sessions once they exist, else in the persisted state.
TEST_F(EngineTest, ANegativeSessionTimeoutChangesNothing) {
  struct Case {
    double seconds;
    bool started;
    bool taken;
  };
  const Case cases[] = {
      {-1, false, false},
      {900, false, true},
      {-1, true, false},
      {1200, true, true},
  };
  double expected = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    if (c.started && !engine()) start();
    logged().clear();
    APMAnalytics::setSessionTimeoutInterval(c.seconds);
    env().drain();
    if (c.taken) expected = c.seconds;
    EXPECT_EQ(logged().has(25060), !c.taken);
    EXPECT_EQ(logged().has(25059), c.taken);
    if (c.started) {
      EXPECT_DOUBLE_EQ(engine()->sessionReporter()->timeoutSessionInterval(), expected);
    } else {
      EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionTimeoutValue(),
                c.taken ? Value(expected) : Value());
    }
  }
}

// Analytics storage as a test sets it; nothing else is denied or set.
class StorageConsent : public APMNeutralEngineConsent {
 public:
  bool denied = false;
  bool isAnalyticsStorageDenied() override { return denied; }
};

// Without an identifier to take, a wipe goes ahead only while analytics storage is denied,
// when no identifier may be kept anyway.
TEST_F(EngineTest, AResetWithoutAnIdentifierGoesOnlyWhileAnalyticsStorageIsDenied) {
  auto consent = std::make_shared<StorageConsent>();
  services_.consent = consent;
  APMSetEngineServices(services_);
  start();
  struct Case {
    bool denied;
    bool wiped;
    int64_t code;
  };
  const Case cases[] = {{false, false, 23167}, {true, true, 23218}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.denied ? "denied" : "granted");
    consent->denied = c.denied;
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    logged().clear();
    EXPECT_EQ(engine()->resetAnalyticsDataWithAppInstanceID(""), c.wiped);
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
    size_t kept = 0;
    for (const auto& row : rawEvents()) kept += row.rawEvent().name() == "level_complete";
    EXPECT_EQ(kept, c.wiped ? 0u : 1u);
  }
}

TEST_F(EngineTest, TheAppIsActiveOnceTheScreenViewReporterSawItBecomeActive) {
  EXPECT_FALSE(APMIsAppActive());
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env().drain();
  EXPECT_TRUE(APMIsAppActive());
  // Resigning leaves it active, as the reporter counts engagement in the background too.
  env().notifications().post(platform::appkit::NSApplicationWillResignActiveNotification);
  env().drain();
  EXPECT_TRUE(APMIsAppActive());
}

}  // namespace
