#include "measurement/experiments/task_manager.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/test_support.h"
#include "platform/net/reachability.h"
#include "testing/fake_measurement_services.h"
#include "utilities/network.h"
#include "utilities/network_test_support.h"

namespace {

using apmetest::makeSnapshot;
using apmetest::makeTaskManager;
using apmetest::responseBytes;
using testkit::FakeExperimentsService;
using testkit::FakeServices;
using testkit::ScriptedReply;

struct Services {
  FakeServices services;
  FakeExperimentsService experiments{services};
};

testkit::ScopedEnvOptions optionsFor(const FakeServices& services) {
  testkit::ScopedEnvOptions options;
  options.environment["RAZIVOZEV_SERVICES"] = services.baseURL();
  return options;
}

class Observer : public APMEExperimentObserverDelegate {
 public:
  bool respondsToSelector(std::string_view selector) const override {
    return selector == "shouldFetchExperimentsForClient:";
  }
  bool shouldFetchExperimentsForClient(APMEClient&) override { return shouldFetch; }
  bool shouldFetch = true;
};

class ExperimentFetchTest : protected Services, public apmtest::MeasurementTest {
 protected:
  ExperimentFetchTest() : MeasurementTest(optionsFor(services)) {
    platform::net::setReachabilityFactory([](const std::string& host) {
      return std::make_shared<platform::net::ScriptedReachability>(host);
    });
    APMEExperimentRequestBuilder::resetForTesting();
    APMESDKProperty::setDiversionKeyProvider([] { return std::string("K7Q2Z"); });
    suite_ = std::make_shared<APMUserDefaults>(std::string(APMExperimentSuiteName));
  }
  ~ExperimentFetchTest() override {
    manager_.reset();
    taskManager_.reset();
    APMESDKProperty::setDiversionKeyProvider(nullptr);
    APMEExperimentRequestBuilder::resetForTesting();
    platform::net::setReachabilityFactory(nullptr);
  }

  void start() {
    taskManager_ = makeTaskManager(DVUNetwork::initWithReachabilityHost("127.0.0.1"));
    manager_ = APMEManager::initWithTaskManager(taskManager_);
    auto property = APMESDKProperty::initWithName("level_sdk");
    property->setAppID("1:1234567890:macos:0a1b2c3d");
    client_ = manager_->registerSDKProperty(property, {{"speed", 1}});
    taskManager_->startTaskManager();
    env().drain();
  }

  std::optional<double> nextFetch() const { return taskManager_->alarm()->scheduledTimestamp(); }

  // Moves the clock to the armed fetch and waits until its reply has been handled.
  void runFetch() {
    auto due = nextFetch();
    ASSERT_TRUE(due);
    const size_t before = handled();
    env().scheduler().advance(std::max(0.0, *due - env().clock().now()));
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return handled() > before; }));
  }

  size_t handled() const {
    size_t n = 0;
    for (int64_t code : recorder_.codes()) n += code == 820002 || code == 820003;
    return n;
  }

  double stored(const char* key) const { return suite_->doubleForKey(key); }

  std::shared_ptr<APMUserDefaults> suite_;
  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
  std::shared_ptr<APMEClient> client_;
};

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
  auto request = APMPBExperimentRequest::initWithBuffer(requests[0].body);
  ASSERT_TRUE(request);
  auto app = NANOGetMessage<APMPBAppProperty>(request.get(), 0);
  ASSERT_TRUE(app);
  EXPECT_EQ(NANOGetString(app.get(), 0), "macos");
  EXPECT_EQ(NANOGetInt64(app.get(), 6), 10000);
  auto clients = NANOGetArray<APMPBClientProperty>(request.get(), 1).value();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(NANOGetString(clients[0].get(), 0), "level_sdk");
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
  for (const Case& c : {Case{"de_AT.UTF-8", "de-at"}, Case{"pt_BR", "pt-br"}, Case{"C", "en"}}) {
    SCOPED_TRACE(c.lang);
    env().env().process.environment = {{"LANG", c.lang}};
    auto app = APMEExperimentRequestBuilder::appPropertyProto();
    EXPECT_EQ(NANOGetString(app.get(), 3), std::optional<std::string>(c.expected));
  }
}

TEST_F(ExperimentFetchTest, AStartAfterARecentSuccessWaitsForTheFetchInterval) {
  const double started = env().clock().now();
  suite_->setDouble(started - 3600, APMExperimentFetchSuccessTimestampKey);
  start();
  EXPECT_EQ(nextFetch(), started + 10800);
}

// A reset forgets the fetch history, so the next fetch comes as soon as a start's first one.
TEST_F(ExperimentFetchTest, AResetForgetsTheFetchTimesAndFetchesSoon) {
  const double started = env().clock().now();
  suite_->setDouble(started - 600, APMExperimentFetchSuccessTimestampKey);
  suite_->setDouble(started - 60, APMExperimentFetchFailureTimestampKey);
  suite_->setDouble(started - 60, APMExperimentFetchBackoffTimestampKey);
  start();
  ASSERT_GT(nextFetch().value_or(0), started + 3600);
  manager_->reset();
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
  const Case cases[] = {
      {APMExperimentFetchSuccessTimestampKey, 3600, 14400},
      {APMExperimentFetchSuccessTimestampKey, 86400, 14400},
      {APMExperimentFetchBackoffTimestampKey, 86400, 43200},
      // A few seconds' difference between clocks is no clock moved back.
      {APMExperimentFetchSuccessTimestampKey, 5, 14400 - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.ahead));
    suite_->clearAllData();
    logged().clear();
    const double started = env().clock().now();
    suite_->setDouble(started + c.ahead, c.key);
    start();
    EXPECT_EQ(nextFetch(), started + c.expected);
    const bool movedBack = c.ahead > 60;
    EXPECT_EQ(logged().has(820028), movedBack);
    EXPECT_EQ(stored(c.key), movedBack ? started : started + c.ahead);
  }
}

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
  EXPECT_FALSE(nextFetch());
  EXPECT_TRUE(logged().has(820024));
  EXPECT_EQ(experiments.count(), 7u);

  // The next process start tries again after the initial delay.
  start();
  EXPECT_EQ(nextFetch(), env().clock().now() + 10);
}

TEST_F(ExperimentFetchTest, ThrottlingRepliesHoldTheNextFetchForTheBackoffPeriod) {
  struct Case {
    int status;
    double nextAfterFailure;
  };
  for (const Case& c : {Case{429, 43200}, Case{503, 43200}, Case{500, 1790}}) {
    SCOPED_TRACE(c.status);
    experiments.setReply(c.status, {});
    start();
    runFetch();
    const double failed = env().clock().now();
    EXPECT_EQ(nextFetch(), failed + c.nextAfterFailure);
    suite_->clearAllData();
  }
}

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
  notAMessage.body = testkit::gzipBytes({0x0a, 0xff, 0xff, 0xff, 0x0f});
  ScriptedReply tooLarge;
  tooLarge.status = 200;
  tooLarge.streamedBodyBytes = uint64_t{64} << 20;
  ScriptedReply expandingTooFar;
  expandingTooFar.status = 200;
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
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        folder, testkit::ScopedEnv::kBundleIdentifier);
    env().log().clear();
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
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), started + 10);
    env().drain();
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

TEST_F(ExperimentFetchTest, AnEmptySuccessCountsAsASuccessWithNothingNew) {
  experiments.setReply(204, {});
  start();
  runFetch();
  env().drain();
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), env().clock().now());
  EXPECT_TRUE(logged().has(800020));
  EXPECT_EQ(nextFetch(), env().clock().now() + 14400);
}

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
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData({}));
}

TEST_F(ExperimentFetchTest, GivingUpOnRetriesForgetsTheLastSuccess) {
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  start();
  runFetch();
  ASSERT_GT(stored(APMExperimentFetchSuccessTimestampKey), 0);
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
  EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(1));
  start();
  EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(70));
}

}  // namespace
