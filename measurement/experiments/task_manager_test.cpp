/*
 * Runs the fetch worker through whole process lives against a scripted experiments service and a
 * test clock, checking when it fetches, what it sends and what it keeps. Most tests script a reply
 * or seed stored times, call start(), read nextFetch() and then let runFetch() carry the clock to
 * the due fetch. The outcome is read from the stored timestamps, the numbered log lines, the
 * database and the flag values the client sees. Replies and seeded state must be in place before
 * the start or fetch that uses them, and work handed to the worker queue has to be drained before
 * its effects are checked. Times are compared exactly, so the tests depend on the clock standing
 * still between fetches.
 */
#include "measurement/experiments/task_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "measurement/experiments/fetch_test_support.h"

namespace {

using namespace fetchtest;

// With no success stored, the start uses the initial delay of 10 s. The fetch stamps its success
// at started + 10, which puts the next one at started + 10 + 14400. Fetching stores the snapshot
// as pending, and the flag is read as 70 after activateLatestSnapshot has taken it into use.
TEST_F(ExperimentFetchTest, TheFirstFetchComesTenSecondsAfterStartAndStoresThePendingSnapshot) {
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  const double started = env().clock().now();
  start();
  EXPECT_EQ(nextFetch(), started + 10);
  runFetch();

  auto requests = services.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/sdk-exp");
  // The body is parsed back into a message and read by slot number: slot 0 holds the app property,
  // slot 1 the list of client properties. A change to the slot order in the message definitions
  // breaks these checks even when the names stay the same.
  auto request = APMPBExperimentRequest::initWithBuffer(requests[0].body);
  ASSERT_TRUE(request);
  auto app = NANOGetMessage<APMPBAppProperty>(request.get(), 0);
  ASSERT_TRUE(app);
  EXPECT_EQ(NANOGetString(app.get(), 0), "macos");
  EXPECT_EQ(NANOGetInt64(app.get(), 6), 10000);
  auto clients = NANOGetArray<APMPBClientProperty>(request.get(), 1).value();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(NANOGetString(clients[0].get(), 0), "level_sdk");
  // The diversion value is the engine's key, a hyphen and the SDK name, since this client set no
  // key of its own.
  EXPECT_EQ(NANOGetString(clients[0].get(), 1), "K7Q2Z-level_sdk");
  EXPECT_EQ(NANOGetString(clients[0].get(), 3), "1:1234567890:macos:0a1b2c3d");

  const double fetched = started + 10;
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), fetched);
  EXPECT_EQ(nextFetch(), fetched + 14400);
  ASSERT_TRUE(*client_->activateLatestSnapshot());
  EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(70));
}

// The service is told the user's first language as a lower-case tag.
TEST_F(ExperimentFetchTest, TheRequestNamesTheUsersFirstLanguageInLowerCase) {
  struct Case {
    const char* lang;
    const char* expected;
  };
  // The encoding suffix is cut off, the underscore becomes a hyphen and the rest is lower-cased:
  // "de_AT.UTF-8" gives "de-at". "C" names no language and falls back to "en".
  for (const Case& c : {Case{"de_AT.UTF-8", "de-at"}, Case{"pt_BR", "pt-br"}, Case{"C", "en"}}) {
    SCOPED_TRACE(c.lang);
    // Replaces the whole environment, so LANG is the one variable set and no other locale variable
    // of the machine running the test can decide the result.
    env().env().process.environment = {{"LANG", c.lang}};
    auto app = APMEExperimentRequestBuilder::appPropertyProto();
    EXPECT_EQ(NANOGetString(app.get(), 3), std::optional<std::string>(c.expected));
  }
}

TEST_F(ExperimentFetchTest, AStartAfterARecentSuccessWaitsForTheFetchInterval) {
  const double started = env().clock().now();
  suite_->setDouble(started - 3600, APMExperimentFetchSuccessTimestampKey);
  start();
  // 3600 of the 14400 seconds have already passed, so 10800 remain. The interval runs on from the
  // stored success across a restart, and the 10 s initial delay does not cut it short.
  EXPECT_EQ(nextFetch(), started + 10800);
}

// A reset forgets the fetch history, so the next fetch comes as soon as a start's first one.
TEST_F(ExperimentFetchTest, AResetForgetsTheFetchTimesAndFetchesSoon) {
  const double started = env().clock().now();
  suite_->setDouble(started - 600, APMExperimentFetchSuccessTimestampKey);
  suite_->setDouble(started - 60, APMExperimentFetchFailureTimestampKey);
  suite_->setDouble(started - 60, APMExperimentFetchBackoffTimestampKey);
  start();
  // Makes sure the start really is held back before the reset is tried. The success stamp would
  // allow a fetch at started - 600 + 14400 = started + 13800, the backoff stamp at started - 60 +
  // 43200 = started + 43140. With neither in force the later check would prove nothing.
  ASSERT_GT(nextFetch().value_or(0), started + 3600);
  manager_->reset();
  // reset() queues its work on the worker, so the stored times and the new schedule can be read
  // only after the queue has run dry.
  env().drain();
  for (const char* key :
       {APMExperimentFetchSuccessTimestampKey, APMExperimentFetchFailureTimestampKey,
        APMExperimentFetchBackoffTimestampKey}) {
    EXPECT_EQ(stored(key), 0) << key;
  }
  EXPECT_LT(nextFetch().value_or(0), started + 3600);
}

// Fetch times stamped ahead of a clock since moved back count as now (and are stored so): a
// start waits as it would after a success or a throttling reply just now, never until the
// clock catches up.
TEST_F(ExperimentFetchTest, FetchTimesStampedAheadOfTheClockCountAsNow) {
  struct Case {
    const char* key;
    double ahead;
    double expected;  // the first fetch, after the start
  };
  // Each row stores one stamp ahead of the clock and gives the wait that follows. A day's lead on
  // a success still waits 14400 s from now, not 86400 + 14400. The 5 s lead keeps its stored
  // value, and its row expects the difference to be taken off the wait (14395 s), not added to it.
  const Case cases[] = {
      {APMExperimentFetchSuccessTimestampKey, 3600, 14400},
      {APMExperimentFetchSuccessTimestampKey, 86400, 14400},
      {APMExperimentFetchBackoffTimestampKey, 86400, 43200},
      // A few seconds' difference between clocks is no clock moved back.
      {APMExperimentFetchSuccessTimestampKey, 5, 14400 - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.ahead));
    // A stamp left by the row before would also hold back the fetch, and an old 820028 line would
    // hide that this row logged none.
    suite_->clearAllData();
    logged().clear();
    const double started = env().clock().now();
    suite_->setDouble(started + c.ahead, c.key);
    start();
    EXPECT_EQ(nextFetch(), started + c.expected);
    // 60 merely divides the rows of this table, whose leads are 5 s or at least 3600 s; the exact
    // limit is not tested here.
    const bool movedBack = c.ahead > 60;
    EXPECT_EQ(logged().has(820028), movedBack);
    EXPECT_EQ(stored(c.key), movedBack ? started : started + c.ahead);
  }
}

// The wait doubles from step to step: 1800, 3600, 7200, 14400, 28800 and 57600 seconds. Added up
// from the start this gives 1800, 5400, 12600, 27000, 55800 and 113400. The first fetch at 10 s is
// not a step, so seven requests are sent in total: one plus APMERetryCount.
TEST_F(ExperimentFetchTest, FailuresRetryOnTheLadderThenGiveUpUntilTheNextStart) {
  experiments.setReply(500, {});
  const double started = env().clock().now();
  start();
  runFetch();  // the first fetch, 10 s after start
  // Each failed retry moves to the next step of the ladder, counted from the start.
  for (double offset : {1800.0, 5400.0, 12600.0, 27000.0, 55800.0, 113400.0}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(nextFetch(), started + offset);
    runFetch();
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), started + offset);
  }
  // After the sixth failed retry nothing is scheduled, so this process does not fetch again by
  // itself.
  EXPECT_FALSE(nextFetch());
  EXPECT_TRUE(logged().has(820024));
  EXPECT_EQ(experiments.count(), 7u);

  // The next process start tries again after the initial delay.
  start();
  // The failure stamp of the last run, started + 113400, is still stored, yet it does not hold
  // back the new process: the ladder belongs to the time of creation.
  EXPECT_EQ(nextFetch(), env().clock().now() + 10);
}

TEST_F(ExperimentFetchTest, ThrottlingRepliesHoldTheNextFetchForTheBackoffPeriod) {
  struct Case {
    int status;
    double nextAfterFailure;
  };
  // 429 and 503 start the backoff of 43200 s, counted from the failed fetch. 500 stays on the
  // ladder, which counts from the start: the failure came at 10 s and the first step is at 1800 s,
  // so 1790 s remain.
  for (const Case& c : {Case{429, 43200}, Case{503, 43200}, Case{500, 1790}}) {
    SCOPED_TRACE(c.status);
    experiments.setReply(c.status, {});
    start();
    runFetch();
    const double failed = env().clock().now();
    EXPECT_EQ(nextFetch(), failed + c.nextAfterFailure);
    // Otherwise the backoff stamp of one row would delay the first fetch of the next.
    suite_->clearAllData();
  }
}

// Status 200 is not enough for a success. The failure is stamped at 10 s and the success time
// stays 0, so the next fetch is the ladder's first step at 1800 s and not the regular interval of
// 14400 s.
TEST_F(ExperimentFetchTest, AReplyThatCannotBeReadIsAFailedFetchRetriedOnTheLadder) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  ScriptedReply notGzip;
  notGzip.status = 200;
  notGzip.body = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'};
  ScriptedReply notAMessage;
  notAMessage.status = 200;
  // Valid gzip around content that does not parse, so inflating succeeds and the failure has to
  // come from reading the message.
  notAMessage.body = testkit::gzipBytes({0x0a, 0xff, 0xff, 0xff, 0x0f});
  ScriptedReply tooLarge;
  tooLarge.status = 200;
  // The body is streamed at 64 MiB, so the size limit has to be enforced while receiving.
  tooLarge.streamedBodyBytes = uint64_t{64} << 20;
  ScriptedReply expandingTooFar;
  expandingTooFar.status = 200;
  // 32 MiB of zeros shrink to a small body, which passes a check of the received size. The limit
  // on the inflated size is what has to stop it.
  expandingTooFar.body = testkit::gzipBytes(platform::Bytes(size_t{32} << 20, 0));
  for (const Case& c : {Case{"not gzip", notGzip}, Case{"not a reply", notAMessage},
                        Case{"larger than a reply may be", tooLarge},
                        Case{"expanding past what a reply may hold", expandingTooFar}}) {
    SCOPED_TRACE(c.name);
    suite_->clearAllData();
    experiments.script(c.reply);
    start();
    const double started = env().clock().now();
    runFetch();
    EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), 0);
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), started + 10);
    EXPECT_EQ(nextFetch(), started + 1800);
  }
}

// The retry times must hold from memory when the preferences file cannot be written. If the
// failure stamp were lost with the failed save, the next fetch would be due again after a short
// delay and the service would be called over and over.
TEST_F(ExperimentFetchTest, PreferencesThatCannotBeSavedStillHoldTheRetryLadder) {
  using apmtest::UnwritableFolder;
  const struct {
    const char* name;
    UnwritableFolder how;
  } cases[] = {{"read-only folder", UnwritableFolder::ReadOnly},
               {"a file in the folder's place", UnwritableFolder::FileInPlace}};
  experiments.setReply(500, {});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = env().roots().home / ("Preferences-" + std::to_string(n++));
    if (!apmtest::makeUnwritable(folder, c.how)) continue;  // root writes a read-only folder
    // Points the preferences at the unwritable folder before start(), so the store used by this
    // run meets the failure from its first save.
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        folder, testkit::ScopedEnv::kBundleIdentifier);
    env().log().clear();
    // The service's request count runs on across the cases, so each case compares against its own
    // starting point.
    const size_t before = experiments.count();
    const double started = env().clock().now();
    start();
    // A minute of the fetches' time, bounded in case they come back to back.
    for (int i = 0; i < 25; ++i) {
      auto due = nextFetch();
      if (!due || *due > started + 60) break;
      runFetch();
    }
    EXPECT_EQ(experiments.count() - before, 1u);
    EXPECT_EQ(nextFetch(), started + 1800);
    // The stamp reads back although it never reached the disk, which is what keeps the next fetch
    // at the 1800 s step.
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), started + 10);
    env().drain();
    // The failed save is reported once in the run, with the folder's path, and not again for later
    // saves.
    size_t lines = 0;
    for (const auto& text : env().log().texts()) {
      lines += text.find("[I-ACS041005]") != text.npos;
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(env().log().contains(folder.string()));
    taskManager_.reset();
    manager_.reset();
    apmtest::makeWritable(folder);
  }
}

// An empty body with status 204 is a valid answer, unlike the unreadable bodies sent with status
// 200. It stamps a success and the regular interval follows.
TEST_F(ExperimentFetchTest, AnEmptySuccessCountsAsASuccessWithNothingNew) {
  experiments.setReply(204, {});
  start();
  runFetch();
  env().drain();
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), env().clock().now());
  EXPECT_TRUE(logged().has(800020));
  EXPECT_EQ(nextFetch(), env().clock().now() + 14400);
}

// The delegate is asked when the fetch falls due, not when it is scheduled. On a refusal no
// request goes out, but the success time is stamped all the same. Without that stamp the fetch
// would stay due and the question would be repeated.
TEST_F(ExperimentFetchTest, AFetchNoClientWantsIsPostponedByTheFetchInterval) {
  auto observer = std::make_shared<Observer>();
  observer->shouldFetch = false;
  start();
  client_->setDelegate(observer);
  env().scheduler().advance(10);
  EXPECT_EQ(experiments.count(), 0u);
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), env().clock().now());
  EXPECT_EQ(nextFetch(), env().clock().now() + 14400);
}

// Each entry's own name replaces the name inside its snapshot, so "other_name" does not appear in
// the result. An error does not drop the snapshot beside it: five entries give five snapshots and
// four errors. Statuses 1, 2 and 3 become codes -2, -3 and -4, the unlisted 9 becomes -1, and 0
// gives no error.
TEST(ExperimentReply, SDKResponsesNameTheirSnapshotsAndCarryErrors) {
  testkit::ScopedEnv env;
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBSdkResponse>> items;
  const std::pair<const char*, int> statuses[] = {
      {"a_sdk", 0}, {"b_sdk", 1}, {"c_sdk", 2}, {"d_sdk", 3}, {"e_sdk", 9}};
  for (auto [name, status] : statuses) {
    auto item = APMPBSdkResponse::initWithMessageInfo(nullptr);
    NANOSetString(item.get(), 0, name);
    NANOSetInt32(item.get(), 1, status);
    auto snapshot = makeSnapshot("other_name", {{4, {{"f", 1}}}})->proto();
    NANOSetMessage(item.get(), 2, snapshot.get());
    items.push_back(item);
  }
  // Slot 1 of the reply carries the per-SDK responses; plain snapshots travel in slot 0.
  NANOSetArray(response.get(), 1, items);

  auto snapshots = APMETaskManager::experimentSnapshotsFromExperimentResponse(response.get());
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 5u);
  EXPECT_EQ((*snapshots)[0]->SDKName(), "a_sdk");
  auto errors = APMETaskManager::errorsFromExperimentResponse(response.get());
  ASSERT_TRUE(errors);
  const std::map<std::string, int64_t> expected = {
      {"b_sdk", -2}, {"c_sdk", -3}, {"d_sdk", -4}, {"e_sdk", -1}};
  ASSERT_EQ(errors->size(), expected.size());
  for (const auto& [name, code] : expected) {
    EXPECT_EQ(errors->at(name).code, code) << name;
    EXPECT_EQ(errors->at(name).domain, APMExperimentErrorDomain);
  }
  // Empty bytes give null, not an empty list, so a caller can tell no data from a reply without
  // snapshots.
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({}));
}

TEST_F(ExperimentFetchTest, GivingUpOnRetriesForgetsTheLastSuccess) {
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  start();
  runFetch();
  ASSERT_GT(stored(APMExperimentFetchSuccessTimestampKey), 0);
  // From here each fetch fails, and the loop ends only because the retries run out. The success
  // stamp must then be back at 0, so that the interval since that old success does not hold back a
  // later start.
  experiments.setReply(500, {});
  while (nextFetch()) runFetch();
  EXPECT_TRUE(logged().has(820024));
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), 0);
}

TEST_F(ExperimentFetchTest, ASuccessAfterAFailureReturnsToTheFetchInterval) {
  experiments.setReply(500, {});
  start();
  runFetch();
  ASSERT_GT(stored(APMExperimentFetchFailureTimestampKey), 0);
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  // The second fetch is the retry at 1800 s. Its success has to clear the failure stamp as well as
  // set its own, or the ladder would go on deciding the next fetch time.
  runFetch();
  const double succeeded = env().clock().now();
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), succeeded);
  EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), 0);
  EXPECT_EQ(nextFetch(), succeeded + 14400);
}

// A fetched snapshot nobody activated waits in the database; the next start takes it into use.
TEST_F(ExperimentFetchTest, AFetchedSnapshotIsKeptForTheNextStart) {
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  start();
  runFetch();
  // Within the same process the flag keeps its default of 1, because fetching alone activates
  // nothing. The second start finds the pending row and the value becomes 70.
  EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(1));
  start();
  EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(70));
}

// Stands in for a client that adds custom properties at fetch time. Its "region" clashes with the
// static "region" of the tests on purpose, to show which side wins. When answers_ is false it
// denies the selector but the method still works, so a request builder that calls without asking
// first is caught by the extra pairs.
class PropertyProvider : public APMESDKPropertyProviderDelegate {
 public:
  explicit PropertyProvider(bool answers) : answers_(answers) {}
  bool respondsToSelector(std::string_view selector) const override {
    return answers_ || selector != "dynamicCustomPropertiesForSDKProperty:";
  }
  std::map<std::string, std::string> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty&) override {
    return {{"region", "south"}, {"night", "1"}};
  }

 private:
  bool answers_;
};

// Each client property of the request carries the property's own diversion key (else the
// engine's), its version and its custom properties merged with those its provider adds at
// fetch time, the provider's winning.
TEST_F(ExperimentFetchTest, TheRequestCarriesEachClientsCustomPropertiesAndKey) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string ownKey;
    std::map<std::string, std::string> custom;
    std::optional<bool> provider;  // whether a provider is set, and whether it answers
    const char* diversion;
    std::optional<Pairs> sent;  // absent: no custom properties are sent
  };
  // The expected pairs are in key order, and the comparison depends on it. In the merged row the
  // static {tier: gold, region: north} meets {region: south, night: 1}: "region" becomes "south",
  // "tier" stays and "night" is added.
  const Case cases[] = {
      {"no custom properties", "", {}, std::nullopt, "K7Q2Z-night_sdk", std::nullopt},
      {"static ones",
       "",
       {{"tier", "gold"}, {"region", "north"}},
       std::nullopt,
       "K7Q2Z-night_sdk",
       Pairs{{"region", "north"}, {"tier", "gold"}}},
      {"merged with the provider's",
       "",
       {{"tier", "gold"}, {"region", "north"}},
       true,
       "K7Q2Z-night_sdk",
       Pairs{{"night", "1"}, {"region", "south"}, {"tier", "gold"}}},
      {"only the provider's",
       "",
       {},
       true,
       "K7Q2Z-night_sdk",
       Pairs{{"night", "1"}, {"region", "south"}}},
      {"a provider that does not answer",
       "",
       {{"tier", "gold"}},
       false,
       "K7Q2Z-night_sdk",
       Pairs{{"tier", "gold"}}},
      {"its own diversion key", "OWN42", {}, std::nullopt, "OWN42-night_sdk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder is shared by the process and keeps properties by SDK name. Without the reset,
    // properties registered earlier could join the request and break the check for exactly one
    // client.
    APMEExperimentRequestBuilder::resetForTesting();
    auto property = APMESDKProperty::initWithName("night_sdk");
    property->setVersion(31);
    property->setDiversionKey(c.ownKey);
    property->setCustomProperties(c.custom);
    // Declared outside the if so that the provider is still alive when request() asks it for its
    // properties.
    std::shared_ptr<PropertyProvider> provider;
    if (c.provider) {
      provider = std::make_shared<PropertyProvider>(*c.provider);
      property->setDelegate(provider);
    }
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);

    auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
    // Encoding and parsing again checks what would go over the wire, not just the message as built
    // in memory.
    auto bytes = request->protoBuffer();
    ASSERT_TRUE(bytes);
    auto sent = APMPBExperimentRequest::initWithBuffer(*bytes);
    ASSERT_TRUE(sent);
    auto clients = NANOGetArray<APMPBClientProperty>(sent.get(), 1).value();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(NANOGetString(clients[0].get(), 0), "night_sdk");
    EXPECT_EQ(NANOGetString(clients[0].get(), 1), c.diversion);
    EXPECT_EQ(NANOGetInt64(clients[0].get(), 2), 31);
    auto items = NANOGetArray<APMPBCustomProperty>(clients[0].get(), 4);
    if (!c.sent) {
      EXPECT_FALSE(items && !items->empty());
      continue;
    }
    ASSERT_TRUE(items);
    Pairs pairs;
    for (const auto& item : *items) {
      pairs.emplace_back(NANOGetString(item.get(), 0).value_or(""),
                         NANOGetString(item.get(), 1).value_or(""));
    }
    EXPECT_EQ(pairs, *c.sent);
  }
}

// What the start finds in the database decides what the clients see: a database that does not
// open loads nothing and fetches nothing in this process; a start whose transaction fails
// hands nothing over and leaves the rows for the next start, but still fetches.
TEST_F(ExperimentFetchTest, AStartThatCannotPrepareTheDatabaseHandsNothingOver) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* refusedTable;  // deletes from it fail; null: the database path is a folder
    bool fetches;
    std::vector<int64_t> logged;
  };
  const Case cases[] = {
      {"a database that does not open", nullptr, false, {810001}},
      {"stale activated rows that cannot be deleted",
       APMEActivatedSnapshotTable,
       true,
       {820006, 820008}},
      {"pending rows that cannot be activated", APMEPendingSnapshotTable, true, {820007, 820008}},
  };
  const std::string path = APMFilePathForDatabaseName(APMEDatabaseName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The managers are released and the queue drained before the path is removed, so that no
    // earlier run still has the database open when the file is replaced.
    manager_.reset();
    taskManager_.reset();
    env().drain();
    fs::remove_all(path);
    suite_->clearAllData();
    if (c.refusedTable) {
      auto db = APMEDatabase::initWithPath(path);
      ASSERT_TRUE(db);
      // The same snapshot is stored as activated and as pending. Either row would give speed 70 if
      // it were handed over, so the default of 1 read later shows that neither was.
      auto active = makeSnapshot("level_sdk", {{7, {{"speed", 70}}}});
      // Activated long ago: the start deletes it as stale.
      ASSERT_TRUE(db->activateSnapshot(active, env().clock().now() - 300000).ok());
      ASSERT_TRUE(db->upsertPendingExperimentSnapshots({active}).ok());
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      // The trigger makes deletes from one table fail, which stops the start's transaction at a
      // chosen step. It is stored in the database file, so it also applies to the connection the
      // task manager opens afterwards.
      const std::string trigger = std::string("CREATE TRIGGER keep BEFORE DELETE ON ") +
                                  c.refusedTable + " BEGIN SELECT RAISE(ABORT, 'kept'); END";
      ASSERT_EQ(sqlite3_exec(other, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    } else {
      // A folder at the database path cannot be opened as a database file.
      fs::create_directories(path);
    }
    logged().clear();
    start();
    env().drain();
    for (int64_t code : c.logged) EXPECT_TRUE(logged().has(code)) << code;
    EXPECT_FALSE(logged().has(820009));
    EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(1));
    EXPECT_EQ(nextFetch().has_value(), c.fetches);
    if (c.refusedTable) {
      // Rolled back: the rows wait for the next start.
      manager_.reset();
      taskManager_.reset();
      env().drain();
      auto db = APMEDatabase::initWithPath(path);
      ASSERT_TRUE(db);
      // Both tables must still hold their row. The table without the trigger allowed deletes, so
      // finding its row again shows that the whole transaction was undone and not just the refused
      // step.
      EXPECT_EQ(db->fetchAllPendingSnapshots().value().size(), 1u);
      EXPECT_EQ(db->fetchAllActivatedSnapshots().value().size(), 1u);
    }
  }
  manager_.reset();
  taskManager_.reset();
  env().drain();
  // Leaves neither the trigger nor a folder at the path for the tests that follow.
  fs::remove_all(path);
}

// A client property that has no diversion key, its own or the engine's, is left out of the
// request (nothing identifies whom to divert), and a missing property is refused.
TEST_F(ExperimentFetchTest, APropertyWithoutADiversionKeyIsLeftOutOfTheRequest) {
  // Takes away the engine's key, so a property is sent only if it brings its own.
  APMESDKProperty::setDiversionKeyProvider(nullptr);
  auto keyless = APMESDKProperty::initWithName("night_sdk");
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(keyless);
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(nullptr);
  EXPECT_TRUE(logged().has(880000));
  auto request = APMEExperimentRequestBuilder::sharedInstance()->request();
  EXPECT_TRUE(NANOGetArray<APMPBClientProperty>(request.get(), 1)
                  .value_or(std::vector<std::shared_ptr<APMPBClientProperty>>{})
                  .empty());
  EXPECT_TRUE(logged().has(860001));
  ASSERT_TRUE(NANOGetMessage<APMPBAppProperty>(request.get(), 0));

  auto keyed = APMESDKProperty::initWithName("day_sdk");
  keyed->setDiversionKey("OWN42");
  APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(keyed);
  // The keyless property is still registered, but the builder skips it again and sends "day_sdk"
  // alone. A property without a key costs its own entry, not the request.
  request = APMEExperimentRequestBuilder::sharedInstance()->request();
  auto clients = NANOGetArray<APMPBClientProperty>(request.get(), 1);
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ(NANOGetString((*clients)[0].get(), 0), "day_sdk");
}

// Pieces of an experiments reply, set slot by slot as the service may send them.
std::shared_ptr<APMPBFlag> serverFlag(std::optional<std::string> name,
                                      std::optional<int64_t> value) {
  auto flag = APMPBFlag::initWithMessageInfo(nullptr);
  // An absent name leaves the slot unset, while "" sets it to an empty string. These are different
  // messages on the wire, and the table below sends both.
  if (name) NANOSetString(flag.get(), 0, *name);
  if (value) NANOSetInt64(flag.get(), 1, *value);
  return flag;
}

std::shared_ptr<APMPBExperiment> serverExperiment(
    std::optional<int32_t> id, const std::vector<std::shared_ptr<APMPBFlag>>& flags) {
  auto experiment = APMPBExperiment::initWithMessageInfo(nullptr);
  if (id) NANOSetInt32(experiment.get(), 0, *id);
  // With no flags the slot stays unset instead of holding an empty array, as when the service
  // leaves the field out.
  if (!flags.empty()) NANOSetArray(experiment.get(), 1, flags);
  return experiment;
}

std::shared_ptr<APMPBSnapshot> serverSnapshot(
    std::optional<std::string> sdk, const std::vector<std::shared_ptr<APMPBExperiment>>& list) {
  auto snapshot = APMPBSnapshot::initWithMessageInfo(nullptr);
  if (sdk) NANOSetString(snapshot.get(), 0, *sdk);
  if (!list.empty()) NANOSetArray(snapshot.get(), 1, list);
  return snapshot;
}

platform::Bytes replyOf(const std::vector<std::shared_ptr<APMPBSnapshot>>& snapshots) {
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  NANOSetArray(response.get(), 0, snapshots);
  return response->protoBuffer().value();
}

// What the service sends is not trusted: each part of a reply that cannot be used is dropped,
// what can be used beside it is kept, and the fetch still counts as a success.
TEST_F(ExperimentFetchTest, TheUsablePartsOfAMalformedReplyAreKeptAndTheRestDropped) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<APMPBSnapshot>> reply;
    bool activates;  // a snapshot for the client was kept
    platform::Value speed;
    std::vector<int64_t> experimentIDs;
    std::vector<int64_t> logged;
  };
  // Speed 1 is the client's default and means that the reply gave no usable value. A nameless
  // snapshot is dropped whole, while a flag without a name or value costs just that flag and its
  // experiment 7 stays listed. Without an identifier the experiment's flags apply (speed 30) but
  // no ID is reported. A snapshot with no experiments is still kept and can be activated.
  const Case cases[] = {
      {"a snapshot without an SDK name",
       {serverSnapshot(std::nullopt, {serverExperiment(7, {serverFlag("speed", 70)})})},
       false,
       1,
       {},
       {840000, 820016}},
      {"a snapshot naming an empty SDK beside a good one",
       {serverSnapshot("", {serverExperiment(7, {serverFlag("speed", 70)})}),
        serverSnapshot("level_sdk", {serverExperiment(8, {serverFlag("speed", 80)})})},
       true,
       80,
       {8},
       {840000, 820016}},
      {"a flag without a name beside a named one",
       {serverSnapshot("level_sdk",
                       {serverExperiment(7, {serverFlag(std::nullopt, 70), serverFlag("", 71),
                                             serverFlag("speed", 72)})})},
       true,
       72,
       {7},
       {}},
      {"a flag without a value",
       {serverSnapshot("level_sdk", {serverExperiment(7, {serverFlag("speed", std::nullopt)})})},
       true,
       1,
       {7},
       {}},
      {"an experiment without an identifier is the launched one",
       {serverSnapshot("level_sdk", {serverExperiment(std::nullopt, {serverFlag("speed", 30)})})},
       true,
       30,
       {},
       {}},
      {"a snapshot without experiments", {serverSnapshot("level_sdk", {})}, true, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    taskManager_.reset();
    env().drain();
    // A pending snapshot left by the row before would be taken into use at the next start and
    // falsify the speed and the IDs.
    std::filesystem::remove(APMFilePathForDatabaseName(APMEDatabaseName));
    suite_->clearAllData();
    experiments.setReply(200, replyOf(c.reply));
    start();
    // Cleared after the start, so that the expected codes can come only from handling the reply.
    logged().clear();
    runFetch();
    env().drain();

    // Holds also for the first row, where nothing in the reply was usable: the message itself
    // could be read, so the ladder is not entered.
    EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), env().clock().now());
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), 0);
    for (int64_t code : c.logged) EXPECT_TRUE(logged().has(code)) << code;
    auto activated = client_->activateLatestSnapshot();
    ASSERT_TRUE(activated.ok());
    EXPECT_EQ(*activated, c.activates);
    EXPECT_EQ(client_->valueForFlag("speed"), c.speed);
    EXPECT_EQ(manager_->experimentIDs(), c.experimentIDs);
  }
}

// Synchronous work runs on the worker queue before the call returns, also when called from
// that queue; an exception is logged and raised again to the caller.
TEST_F(ExperimentFetchTest, SynchronousWorkRunsOnTheWorkerQueueAndPassesExceptionsOn) {
  taskManager_ = makeTaskManager(nullptr);
  bool onWorker = false, nestedOnWorker = false;
  taskManager_->dispatchSyncOnWorkerQueue([&] {
    onWorker = taskManager_->workerQueue()->isCurrent();
    // Waiting on a serial queue from a block that runs on it would never return. The nested call
    // therefore has to notice that it is already on the worker and run the block directly.
    taskManager_->dispatchSyncOnWorkerQueue(
        [&] { nestedOnWorker = taskManager_->workerQueue()->isCurrent(); });
  });
  EXPECT_TRUE(onWorker);
  EXPECT_TRUE(nestedOnWorker);
  EXPECT_THROW(taskManager_->dispatchSyncOnWorkerQueue([] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const auto* line = logged().find(820027);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 1);
}

// Work the manager hands over without anything to do is refused with its own line, and a
// reply given as bytes reads like one received.
TEST_F(ExperimentFetchTest, EmptyRequestsFromTheManagerAreRefusedAndLogged) {
  start();
  struct Case {
    const char* name;
    std::function<void()> run;
    int64_t code;
  };
  const Case cases[] = {
      {"no snapshot to activate", [&] { taskManager_->activatePendingSnapshot(nullptr, 5); },
       820013},
      {"a reset of no SDK name", [&] { taskManager_->resetToDefaultsForSDKName(""); }, 820018},
      {"no pending snapshots", [&] { taskManager_->upsertPendingSnapshots({}); }, 820020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged().clear();
    c.run();
    // The refusals are made on the worker queue after the call has returned, so the log is
    // complete only once the queue is drained.
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
  }
  auto snapshots = APMETaskManager::experimentSnapshotsFromData(
      responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ((*snapshots)[0]->SDKName(), "level_sdk");
  // Data that cannot be parsed gives null as a whole, not a list of whatever was read before the
  // error.
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({0x0a, 0xff, 0xff}));
}

}  // namespace
