/*
 * Checks how flags, snapshots, errors and resets flow through the experiments manager when it is
 * driven the way a task manager would drive it. Snapshots are handed straight to the manager's
 * delegate callbacks, queued work is drained, and the client or the manager is then asked for flag
 * values, statuses and experiment IDs. Restarts are played by building a new task manager and
 * manager with start() while the database on disk stays, so a test registers its client again
 * afterwards. Refusals are recognised by the numeric codes found in the captured log.
 */
#include "measurement/experiments/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "measurement/base/test_support.h"
#include "measurement/experiments/test_support.h"

namespace {

using apmetest::makeSnapshot;
using apmetest::makeTaskManager;

// Records what the manager tells a client's delegate. It does not claim "queue", so its calls come
// on the main queue.
class Observer : public APMEExperimentObserverDelegate {
 public:
  // The answer decides what the delegate is called for: with answersNewSnapshot false the
  // new-snapshot method still exists but is not claimed, and the count stays at 0.
  bool respondsToSelector(std::string_view selector) const override {
    return selector != "queue" &&
           (answersNewSnapshot || selector != "clientDidReceiveNewSnapshot:");
  }
  void clientDidReceiveNewSnapshot(APMEClient&) override { ++newSnapshots; }
  void client(APMEClient&, const platform::Error& error) override { errors.push_back(error); }
  bool shouldFetchExperimentsForClient(APMEClient&) override { return shouldFetch; }

  bool answersNewSnapshot = true;
  bool shouldFetch = true;
  int newSnapshots = 0;
  std::vector<platform::Error> errors;
};

class ExperimentsManagerTest : public apmtest::MeasurementTest {
 protected:
  ExperimentsManagerTest() { start(); }

  // Both objects are replaced, the task manager first because the manager is built over it. The
  // new task manager is not started here; tests that need stored rows call startTaskManager()
  // themselves.
  void start() {
    taskManager_ = makeTaskManager(nullptr);
    manager_ = APMEManager::initWithTaskManager(taskManager_);
  }

  // The defaults cover a whole number, a text and a fraction, and their values differ from those
  // the tests deliver, so a read shows which layer answered.
  std::shared_ptr<APMEClient> registerLevelSDK(
      const std::map<std::string, platform::Value>& defaults = {
          {"speed", 1}, {"color", "grey"}, {"ratio", 0.5}}) {
    return manager_->registerSDKProperty(APMESDKProperty::initWithName("level_sdk"), defaults);
  }

  // As if the task manager had fetched them.
  void deliver(const std::vector<std::shared_ptr<APMESnapshot>>& snapshots,
               APMEErrorsBySDKName errors = {}) {
    // Two collections select the overload for a finished fetch; three would mean activated,
    // pending and launched snapshots. The drain lets the queued storing and the notices to
    // delegates finish before the test looks.
    manager_->taskManager(*taskManager_, snapshots, errors);
    env().drain();
  }

  std::shared_ptr<APMETaskManager> taskManager_;
  std::shared_ptr<APMEManager> manager_;
};

TEST_F(ExperimentsManagerTest, ALookupRightAfterRegistrationAnswersTheDefault) {
  auto client = registerLevelSDK();
  ASSERT_TRUE(client);
  // Nothing drained: registration is complete when the call returns.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  EXPECT_EQ(client->objectForKeyedSubscript("color"), platform::Value("grey"));
  EXPECT_EQ(manager_->clientForSDKName("level_sdk"), client);
  // A name in no snapshot and no defaults gives null rather than an error, with 800014 in the log.
  EXPECT_TRUE(client->valueForFlag("unknown_flag").isNull());
  EXPECT_TRUE(logged().has(800014));
}

TEST_F(ExperimentsManagerTest, RegistrationRefusesBadInputAndReplacesDefaultsOfARepeatedName) {
  EXPECT_FALSE(manager_->registerSDKProperty(nullptr, {}));
  EXPECT_TRUE(logged().has(800000));
  // One unusable default refuses the registration as a whole: no client comes back, and the flag
  // lookup below finds nothing under this SDK name.
  EXPECT_FALSE(manager_->registerSDKProperty(APMESDKProperty::initWithName("level_sdk"),
                                             {{"speeds", platform::Value::list({1, 2})}}));
  EXPECT_TRUE(logged().has(800002));
  EXPECT_TRUE(manager_->flagValueForFlagName("speeds", "level_sdk").isNull());
  EXPECT_TRUE(logged().has(800012));

  registerLevelSDK();
  // A repeated name is logged but accepted. The new defaults replace the old map instead of
  // merging with it, so speed becomes 5 and color, absent from the second map, reads null.
  auto again = registerLevelSDK({{"speed", 5}});
  EXPECT_TRUE(logged().has(800003));
  EXPECT_EQ(again->valueForFlag("speed"), platform::Value(5));
  EXPECT_TRUE(again->valueForFlag("color").isNull());
}

TEST_F(ExperimentsManagerTest, FlagsReadActivatedThenLaunchedThenDefault) {
  auto client = registerLevelSDK();
  // Experiment 0 carries the launched flags, here speed 10 and color red, while 7 is an experiment
  // that overrides speed with 70.
  deliver(
      {makeSnapshot("level_sdk", {{0, {{"speed", 10}, {"color", "red"}}}, {7, {{"speed", 70}}}})});
  // Pending flags are not visible yet.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));

  auto activated = client->activateLatestSnapshot();
  ASSERT_TRUE(activated.ok());
  EXPECT_TRUE(*activated);

  struct Case {
    const char* flag;
    platform::Value expected;
  };
  // speed is in both parts and the activated 70 wins over the launched 10; color is launched only;
  // ratio is in neither, so its default 0.5 answers.
  for (const Case& c : {Case{"speed", 70}, Case{"color", "red"}, Case{"ratio", 0.5}}) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(client->valueForFlag(c.flag), c.expected);
  }
  // The launched part, ID 0, is left out of the list.
  EXPECT_EQ(manager_->experimentIDs(), std::vector<int64_t>{7});

  // Despite its name the reset drops the activated layer only: speed falls from 70 to the launched
  // 10, not to the default 1, and experiment 7 leaves the list.
  client->resetToDefaults();
  env().drain();
  EXPECT_TRUE(logged().has(800027));
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(10));  // the launched value
  EXPECT_TRUE(manager_->experimentIDs().empty());
}

TEST_F(ExperimentsManagerTest, ActivationWithoutAPendingSnapshotAnswersNoWithoutAnError) {
  auto client = registerLevelSDK();
  auto activated = client->activateLatestSnapshot();
  // The result has two levels: ok() tells that the request was valid, the bool whether something
  // was activated. An empty name fails at the first level.
  ASSERT_TRUE(activated.ok());
  EXPECT_FALSE(*activated);
  EXPECT_TRUE(logged().has(800023));
  EXPECT_FALSE(manager_->activateSnapshotOfSDK("").ok());
}

TEST_F(ExperimentsManagerTest, ExperimentIDsListActivatedExperimentsAscending) {
  registerLevelSDK();
  auto checkout = manager_->registerSDKProperty(APMESDKProperty::initWithName("checkout_sdk"), {});
  // A library with a diversion key of its own reports its experiments itself.
  auto keyed = APMESDKProperty::initWithName("keyed_sdk");
  // Set before registering; experiment 1 of keyed_sdk is then absent from the list although its
  // snapshot is activated like the others.
  keyed->setDiversionKey("AB12C");
  manager_->registerSDKProperty(keyed, {});
  // Of 9, 3 and 0 the launched 0 drops out; with 5 from checkout_sdk the merged result is 3, 5, 9,
  // sorted across clients and not client by client.
  deliver({makeSnapshot("level_sdk", {{9, {{"a", 1}}}, {3, {{"b", 1}}}, {0, {{"c", 1}}}}),
           makeSnapshot("checkout_sdk", {{5, {{"a", 1}}}}),
           makeSnapshot("keyed_sdk", {{1, {{"a", 1}}}})});
  // Pending snapshots do not count, so each SDK is activated before the list is read.
  for (const char* sdk : {"level_sdk", "checkout_sdk", "keyed_sdk"}) {
    ASSERT_TRUE(manager_->activateSnapshotOfSDK(sdk).ok());
  }
  EXPECT_EQ(manager_->experimentIDs(), (std::vector<int64_t>{3, 5, 9}));
}

TEST_F(ExperimentsManagerTest, AnActivatedSnapshotGoesStaleAfterItsTimeToLive) {
  auto client = registerLevelSDK();
  // An unregistered name and a registered one that has activated nothing are told apart: -1
  // against -2.
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("unknown_sdk"), -1);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), -2);
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(client->activateLatestSnapshot().ok());

  struct Case {
    double age;
    int64_t status;
  };
  // The limit is inclusive: at an age of 259200 the snapshot is still fresh, and one more makes it
  // stale.
  const Case cases[] = {{0, 0}, {259200, 0}, {259201, 1}};
  double aged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    // The clock moves by differences, so the ages 0, 259200 and 259201 become steps of 0, 259200
    // and 1.
    env().clock().advance(c.age - aged);
    aged = c.age;
    EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), c.status);
    EXPECT_EQ(client->hasStaleSnapshot(), c.status == 1);
  }
}

TEST_F(ExperimentsManagerTest, ClientsWithADelegateActivateFetchedSnapshotsThemselves) {
  auto observer = std::make_shared<Observer>();
  auto client = registerLevelSDK();
  client->setDelegate(observer);
  auto quiet = std::make_shared<Observer>();
  // checkout_sdk gets both a snapshot and an error below. Its observer does not claim the
  // new-snapshot call, so the error alone reaches it.
  quiet->answersNewSnapshot = false;
  auto checkout = manager_->registerSDKProperty(APMESDKProperty::initWithName("checkout_sdk"), {});
  checkout->setDelegate(quiet);
  taskManager_->startTaskManager();
  env().drain();

  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}}),
           makeSnapshot("checkout_sdk", {{8, {{"size", 8}}}})},
          {{"checkout_sdk", platform::Error(APMExperimentErrorDomain, -2)}});
  // Stored as waiting for its client, then the client is told on the main queue.
  EXPECT_EQ(observer->newSnapshots, 1);
  EXPECT_EQ(quiet->newSnapshots, 0);
  ASSERT_EQ(quiet->errors.size(), 1u);
  EXPECT_EQ(quiet->errors[0].code, -2);
  // Being told does not activate anything: the default 1 answers until the client activates the
  // snapshot itself.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
}

// A client that names its own queue is told there.
TEST_F(ExperimentsManagerTest, AClientIsToldOfANewSnapshotOnTheQueueItNames) {
  // Adds a queue of its own to the Observer and notes where the call arrives.
  class QueuedObserver : public Observer {
   public:
    explicit QueuedObserver(platform::QueuePtr q) : own(std::move(q)) {}
    bool respondsToSelector(std::string_view selector) const override {
      // The base class denies "queue", so it has to be claimed here for queue() to be used.
      return selector == "queue" || Observer::respondsToSelector(selector);
    }
    platform::QueuePtr queue() override { return own; }
    void clientDidReceiveNewSnapshot(APMEClient& client) override {
      // Read during the call, since afterwards nothing tells which queue it ran on.
      onOwnQueue = own->isCurrent();
      Observer::clientDidReceiveNewSnapshot(client);
    }
    platform::QueuePtr own;
    bool onOwnQueue = false;
  };
  auto observer = std::make_shared<QueuedObserver>(
      platform::Env::current().queues->makeSerial("com.razivozev.tests.observer"));
  auto client = registerLevelSDK();
  client->setDelegate(observer);
  taskManager_->startTaskManager();
  env().drain();
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  env().drain();
  EXPECT_EQ(observer->newSnapshots, 1);
  EXPECT_TRUE(observer->onOwnQueue);
}

// A delegate that keeps every default answer: it wants fetches, is told of a new snapshot on the
// main queue, and its snapshot waits for it across a restart. A snapshot or an error for an SDK
// no client registered yet is kept or dropped without reaching anyone.
TEST_F(ExperimentsManagerTest, ADelegateWithEveryDefaultAnswerWaitsForItsOwnActivation) {
  // The base class itself serves as the delegate, with nothing overridden.
  auto plain = std::make_shared<APMEExperimentObserverDelegate>();
  auto client = registerLevelSDK();
  client->setDelegate(plain);
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  taskManager_->startTaskManager();
  env().drain();
  // level_sdk gets a snapshot and an error together. ghost_sdk has no client yet: its error is
  // dropped, while its snapshot is kept pending under its name.
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}}),
           makeSnapshot("ghost_sdk", {{9, {{"size", 9}}}})},
          {{"level_sdk", platform::Error(APMExperimentErrorDomain, -3)},
           {"ghost_sdk", platform::Error(APMExperimentErrorDomain, -2)}});
  env().drain();
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  // Registering later finds the kept snapshot: activation answers true and size goes from the
  // default 1 to 9.
  auto ghost =
      manager_->registerSDKProperty(APMESDKProperty::initWithName("ghost_sdk"), {{"size", 1}});
  ASSERT_TRUE(*ghost->activateLatestSnapshot());
  EXPECT_EQ(ghost->valueForFlag("size"), platform::Value(9));

  // Stored as waiting for its client: the next start does not activate it.
  start();
  // No delegate is set after this restart, yet speed stays at 1: that the snapshot waits for its
  // client has to come from the database.
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  ASSERT_TRUE(*client->activateLatestSnapshot());
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(70));
}

// Flags reset to their defaults stay so after a restart: the activated rows go too.
TEST_F(ExperimentsManagerTest, FlagsResetToDefaultsStaySoAfterARestart) {
  taskManager_->startTaskManager();
  env().drain();
  auto client = registerLevelSDK();
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  // Drained so that the activated snapshot is on disk before the reset; otherwise the restart
  // below could not show that the reset removes it.
  env().drain();
  client->resetToDefaults();
  env().drain();
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));

  start();
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  // Had the reset cleared memory only, the stored snapshot would come back here with 70 and status
  // 0.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), -2);
}

// A snapshot handed over without an activation time is no usable activated snapshot.
TEST_F(ExperimentsManagerTest, AnActivatedSnapshotWithoutATimeIsNotUsable) {
  registerLevelSDK();
  auto snapshot = makeSnapshot("level_sdk", {{7, {{"speed", 70}}}});
  snapshot->setTimestamp(0);
  // Three collections pick the overload that takes activated, pending and launched snapshots, and
  // this one goes in as already activated. The status is then -2 and not 1: a missing time is not
  // treated as an old one.
  manager_->taskManager(*taskManager_, {snapshot}, {}, {});
  env().drain();
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), -2);
}

TEST_F(ExperimentsManagerTest, FetchingIsWantedWhileAnyClientWantsIt) {
  // With no client registered nobody wants a fetch.
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  auto client = registerLevelSDK();
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));  // no delegate
  auto observer = std::make_shared<Observer>();
  observer->shouldFetch = false;
  client->setDelegate(observer);
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  // The delegate is asked on each call; changing its answer changes the next result without
  // registering again.
  observer->shouldFetch = true;
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
}

TEST_F(ExperimentsManagerTest, ActivatedFlagsSurviveARestartUntilTheyGoStale) {
  taskManager_->startTaskManager();
  env().drain();
  auto client = registerLevelSDK();
  deliver({makeSnapshot("level_sdk", {{0, {{"color", "red"}}}, {7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  env().drain();

  // A new process: new objects over the same database file.
  start();
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  // Both layers come back from the database: 70 from the activated experiment 7, red from the
  // launched part.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(70));
  EXPECT_EQ(client->valueForFlag("color"), platform::Value("red"));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), 0);

  // Still stamped with its activation time after the restart.
  env().clock().advance(259201);
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), 1);

  // The next start deletes it; the launched flag stays.
  start();
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  // speed had no launched value, so with experiment 7 gone the default 1 answers; color still
  // reads the launched red and not its default grey.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  EXPECT_EQ(client->valueForFlag("color"), platform::Value("red"));
}

TEST_F(ExperimentsManagerTest, ACorruptDatabaseIsRecreatedAndTheFilesBesideItStay) {
  const std::filesystem::path path = APMFilePathForDatabaseName(APMEDatabaseName);
  const std::filesystem::path beside = APMFilePathForDatabaseName("davazi-app-measurement.sql");
  std::filesystem::create_directories(path.parent_path());
  // 8192 bytes of one repeated value are no database, so the start below has to replace the file.
  std::ofstream(path, std::ios::binary) << std::string(8192, '\x7f');
  // This neighbour file and the fetch timestamp below mark what the recovery has to leave alone;
  // both are compared at the end.
  std::ofstream(beside, std::ios::binary) << "stored configuration";
  APMUserDefaults suite{std::string(APMExperimentSuiteName)};
  suite.setDouble(env().clock().now() - 100, APMExperimentFetchSuccessTimestampKey);

  taskManager_->startTaskManager();
  auto client = registerLevelSDK();
  env().drain();
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  // Storing a snapshot and reading it back after a restart shows that the recreated database
  // works, not just that the defaults still answer.
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  env().drain();

  start();
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(70));
  std::ifstream in(beside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "stored configuration");
  EXPECT_EQ(suite.doubleForKey(APMExperimentFetchSuccessTimestampKey), env().clock().now() - 100);
}

TEST_F(ExperimentsManagerTest, AServerFlagAnswersWhicheverValueItCarries) {
  struct Case {
    const char* name;
    std::function<void(APMPBFlag*)> fill;  // the value slot the service set
    platform::Value expected;
  };
  // Slot 0 of the message holds the name; each case fills one of the slots 1 to 4, with a whole
  // number, a text, a fraction or a boolean.
  const Case cases[] = {
      {"speed", [](APMPBFlag* f) { NANOSetInt64(f, 1, 70); }, platform::Value(70)},
      {"color", [](APMPBFlag* f) { NANOSetString(f, 2, "red"); }, platform::Value("red")},
      {"ratio", [](APMPBFlag* f) { NANOSetDouble(f, 3, 0.75); }, platform::Value(0.75)},
      {"turbo", [](APMPBFlag* f) { NANOSetBool(f, 4, true); }, platform::Value(true)},
  };
  std::vector<std::shared_ptr<APMPBFlag>> flags;
  for (const auto& c : cases) {
    auto flag = APMPBFlag::initWithMessageInfo(nullptr);
    NANOSetString(flag.get(), 0, c.name);
    c.fill(flag.get());
    flags.push_back(flag);
  }
  // Each default differs from the server's value for the same flag, so falling back to a default
  // would fail the case: turbo, for one, is false here and true from the server.
  auto client =
      registerLevelSDK({{"speed", 1}, {"color", "grey"}, {"ratio", 0.5}, {"turbo", false}});
  deliver({APMESnapshot::initWithSDKName("level_sdk",
                                         {APMEExperiment::initWithExperimentID(7, flags)})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  for (const auto& c : cases) EXPECT_EQ(client->valueForFlag(c.name), c.expected) << c.name;
}

TEST(ExperimentsVersion, IsTheFrameworkVersionWithoutItsLastThreeDigits) {
  // 10000000 loses its last three digits and becomes 10000; no manager is needed for it.
  EXPECT_EQ(APMEManager::version(), 10000);
}

TEST_F(ExperimentsManagerTest, ASnapshotIsActivatedOnce) {
  auto client = registerLevelSDK();
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  // Cleared so that the 800023 below has to stem from the second activation.
  logged().clear();
  auto again = client->activateLatestSnapshot();
  ASSERT_TRUE(again.ok());
  // Activation takes the snapshot out of the pending ones, so a second call finds none; the
  // activated one stays in use and speed keeps 70.
  EXPECT_FALSE(*again);
  EXPECT_TRUE(logged().has(800023));
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(70));
}

// A reset and a wipe forget the pending and the activated snapshots, in memory and on disk.
class ExperimentsWipeTest : public ExperimentsManagerTest,
                            public ::testing::WithParamInterface<const char*> {};

// Sets up both kinds of state, experiment 7 activated and experiment 8 pending, then checks twice:
// on the running manager and after a restart.
TEST_P(ExperimentsWipeTest, NothingPendingOrActivatedIsLeft) {
  taskManager_->startTaskManager();
  env().drain();
  auto client = registerLevelSDK();
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  env().drain();
  // Left pending; a later start would take it into use by itself.
  deliver({makeSnapshot("level_sdk", {{8, {{"speed", 80}}}})});

  // Each parameter is one way of wiping; a value other than "reset" takes the clearAndDelete()
  // branch.
  if (std::string(GetParam()) == "reset") {
    manager_->reset();
  } else {
    manager_->clearAndDelete();
  }
  env().drain();
  // The client registered before the wipe still answers, with its default 1: the registration and
  // the default flags survive, the snapshots do not.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  auto activated = client->activateLatestSnapshot();
  ASSERT_TRUE(activated.ok());
  EXPECT_FALSE(*activated);

  start();
  taskManager_->startTaskManager();
  client = registerLevelSDK();
  env().drain();
  // A stored row of either snapshot taken into use by the start would show here as 70 or 80.
  EXPECT_EQ(client->valueForFlag("speed"), platform::Value(1));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("level_sdk"), -2);
}

INSTANTIATE_TEST_SUITE_P(ResetAndWipe, ExperimentsWipeTest,
                         ::testing::Values("reset", "clear_and_delete"));

// A snapshot stored as pending is taken into use at the next start, unless its client listens
// for new snapshots and activates them itself.
TEST_F(ExperimentsManagerTest,
       AStoredPendingSnapshotIsActivatedAtTheNextStartUnlessItsClientListens) {
  for (bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "not listening");
    // Both rounds share one database, so the rows of the round before are deleted, and the
    // deletion drained, before new objects open it.
    taskManager_->clearAndDelete();
    env().drain();
    start();
    taskManager_->startTaskManager();
    env().drain();
    auto observer = std::make_shared<Observer>();
    auto client = registerLevelSDK();
    if (listening) {
      client->setDelegate(observer);
      // Goes through the manager, which knows of the listening delegate and stores the snapshot as
      // waiting for it; the other branch hands the snapshot to the task manager directly.
      deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
      EXPECT_EQ(observer->newSnapshots, 1);
    } else {
      // As the task manager stores a fetch.
      taskManager_->upsertPendingSnapshots({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
      env().drain();
    }

    start();
    taskManager_->startTaskManager();
    client = registerLevelSDK();
    if (listening) client->setDelegate(observer);
    env().drain();
    // Listening: the snapshot is still pending and the default 1 answers until the call below. Not
    // listening: the start has already activated it, and 70 answers.
    EXPECT_EQ(client->valueForFlag("speed"), platform::Value(listening ? 1 : 70));
    auto activated = client->activateLatestSnapshot();
    ASSERT_TRUE(activated.ok());
    EXPECT_EQ(*activated, listening);  // nothing is left pending once activated at start
    EXPECT_EQ(client->valueForFlag("speed"), platform::Value(70));
  }
}

// Requests without a name are refused with their own log line and a harmless answer, and a
// client whose manager is gone answers like one without any snapshot.
TEST_F(ExperimentsManagerTest, NamelessRequestsAndOrphanedClientsAnswerHarmlessly) {
  auto client = registerLevelSDK();
  // One refused request: answersHarmlessly makes it and checks the answer, and code is the log
  // line expected from it.
  struct Case {
    const char* name;
    std::function<bool()> answersHarmlessly;
    int64_t code;
  };
  const Case cases[] = {
      {"a property without a name", [] { return !APMESDKProperty::initWithName(""); }, 860000},
      {"a client without a property",
       [] { return !APMEClient::initWithSDKProperty(nullptr, {}, {}); }, 830000},
      {"a flag without a name", [&] { return client->valueForFlag("").isNull(); }, 830002},
      {"the client of no SDK name", [&] { return !manager_->clientForSDKName(""); }, 800007},
      {"a flag of no SDK name",
       [&] { return manager_->flagValueForFlagName("speed", "").isNull(); }, 800010},
      {"a flag of no name for the manager",
       [&] { return manager_->flagValueForFlagName("", "level_sdk").isNull(); }, 800011},
      {"the status of no SDK name",
       [&] { return manager_->activatedSnapshotStatusOfSDKName("") == -1; }, 800024},
      {"activating no SDK name", [&] { return !manager_->activateSnapshotOfSDK("").ok(); }, 800022},
      {"a reset of no SDK name",
       [&] {
         // The reset returns nothing, so the lambda answers true and the log code is the real
         // check.
         manager_->resetToDefaultsOfSDKName("");
         return true;
       },
       800025},
      {"a reset of an SDK without an activated snapshot",
       [&] {
         // Here the line is looked for after the queued work has run; the refusal of an empty name
         // above needs no drain.
         manager_->resetToDefaultsOfSDKName("ghost_sdk");
         env().drain();
         return true;
       },
       800026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a code left by an earlier one cannot satisfy the check.
    logged().clear();
    EXPECT_TRUE(c.answersHarmlessly());
    EXPECT_TRUE(logged().has(c.code));
  }
  // A name that is given but not registered gets the same harmless answers, null and -1.
  EXPECT_FALSE(manager_->clientForSDKName("ghost_sdk"));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("ghost_sdk"), -1);

  // The manager gone: no flag, nothing to activate, nothing stale, a reset that does nothing.
  deliver({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})});
  ASSERT_TRUE(*client->activateLatestSnapshot());
  // Resets the shared pointer, not the manager's contents. The client does not keep the manager
  // alive, so from here on it has none to ask.
  manager_.reset();
  env().drain();
  // Null, and neither the activated 70 nor the default 1: both live in the manager, and the client
  // has no copy to answer from.
  EXPECT_TRUE(client->valueForFlag("speed").isNull());
  auto activated = client->activateLatestSnapshot();
  ASSERT_TRUE(activated.ok());
  EXPECT_FALSE(*activated);
  EXPECT_FALSE(client->hasStaleSnapshot());
  client->resetToDefaults();
  env().drain();
}

// The experiments framework logs through the engine's monitor.
TEST_F(ExperimentsManagerTest, ItsMonitorIsTheEnginesMonitor) {
  EXPECT_EQ(APMEManager::monitor(), APMMonitor::shared());
  // A line written through the experiments monitor turns up in the same captured log the other
  // tests read.
  APMEManager::monitor()->logWithLevel(2, 800099, "through the experiments monitor");
  EXPECT_TRUE(logged().has(800099));
}

}  // namespace
