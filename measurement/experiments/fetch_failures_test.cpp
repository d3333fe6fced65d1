// Experiment fetches that fail on the way (a dropped connection, a body that is not an answer)
// and snapshots the database refuses: each is a failure that says why, retried on the ladder
// or left for the next start, and nothing stored is changed half-way.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "measurement/experiments/fetch_test_support.h"

namespace {

using namespace fetchtest;

// Makes every insert into the table fail, as a damaged or locked file would.
void refuseInsertsInto(const char* table) {
  sqlite3* other = nullptr;
  const std::string path = APMFilePathForDatabaseName(APMEDatabaseName);
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  const std::string trigger = std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " +
                              table + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
  EXPECT_EQ(sqlite3_exec(other, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

size_t rows(const char* table) {
  auto db = APMEDatabase::initWithPath(APMFilePathForDatabaseName(APMEDatabaseName));
  if (!db) return SIZE_MAX;
  auto list = std::string(table) == APMEPendingSnapshotTable ? db->fetchAllPendingSnapshots()
                                                             : db->fetchAllActivatedSnapshots();
  return list.ok() ? list->size() : SIZE_MAX;
}

class FetchFailureTest : public ExperimentFetchTest {};

TEST_F(FetchFailureTest, ATransportFailureOrAnUnreadableErrorBodyIsAFailedFetch) {
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool inflateFails;  // 820023: the body could not be read
  };
  ScriptedReply reset;
  reset.reset = true;
  ScriptedReply notHTTP;
  const std::string garbage = "not an answer\r\n\r\n";
  notHTTP.raw.assign(garbage.begin(), garbage.end());
  ScriptedReply errorText = ScriptedReply::text(500, "internal trouble");
  ScriptedReply errorEmpty;
  errorEmpty.status = 500;
  const Case cases[] = {
      {"the connection is reset", reset, false},
      {"no HTTP answer", notHTTP, false},
      {"an error status with a plain-text body", errorText, true},
      {"an error status without a body", errorEmpty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    suite_->clearAllData();
    experiments.script(c.reply);
    start();
    const double started = env().clock().now();
    logged().clear();
    runFetch();
    EXPECT_TRUE(logged().has(820002));
    EXPECT_EQ(logged().has(820023), c.inflateFails);
    EXPECT_FALSE(logged().has(820003));
    EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), 0);
    EXPECT_EQ(stored(APMExperimentFetchFailureTimestampKey), started + 10);
    EXPECT_EQ(nextFetch(), started + 1800);
    EXPECT_EQ(client_->valueForFlag("speed"), platform::Value(1));
  }
}

// A recent throttling answer, stored by an earlier process, holds the first fetch of the next
// start too; an old one does not.
TEST_F(FetchFailureTest, AStoredBackoffHoldsTheFirstFetchOnlyWhileItLasts) {
  struct Case {
    const char* label;
    double backoffAgo;  // 0: none stored
    double firstFetchAfterStart;
  };
  const Case cases[] = {
      {"none", 0, 10},
      {"an hour ago", 3600, 43200 - 3600},
      {"longer ago than it lasts", 43200 + 60, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    suite_->clearAllData();
    const double now = env().clock().now();
    if (c.backoffAgo > 0)
      suite_->setDouble(now - c.backoffAgo, APMExperimentFetchBackoffTimestampKey);
    start();
    ASSERT_TRUE(nextFetch());
    EXPECT_EQ(*nextFetch() - now, c.firstFetchAfterStart);
    manager_.reset();
    taskManager_.reset();
    env().drain();
  }
}

// Asked to schedule again while the next fetch is armed no later than it would be, the armed
// fetch stays and no second one is made.
TEST_F(FetchFailureTest, AFetchArmedInTimeIsKeptWhenAskedAgain) {
  experiments.setReply(204, {});
  start();
  runFetch();
  const double succeeded = env().clock().now();
  ASSERT_EQ(nextFetch(), succeeded + 14400);
  logged().clear();
  env().scheduler().advance(60);
  taskManager_->dispatchSyncOnWorkerQueue(
      [&] { taskManager_->scheduleFetchingExperimentsOnWorkerQueue(); });
  EXPECT_TRUE(logged().has(820017));
  EXPECT_EQ(nextFetch(), succeeded + 14400);
  env().scheduler().advance(14400 - 61);
  EXPECT_EQ(experiments.count(), 1u);
}

// A fetched snapshot the pending table refuses: the fetch still counts as answered (the
// service did answer), the refusal is logged with the count, and the table is unchanged.
TEST_F(FetchFailureTest, AFetchedSnapshotThePendingTableRefusesIsLoggedAndNotHalfStored) {
  experiments.setReply(200, responseBytes({makeSnapshot("level_sdk", {{7, {{"speed", 70}}}})}));
  start();
  refuseInsertsInto(APMEPendingSnapshotTable);
  logged().clear();
  runFetch();
  env().drain();
  const auto* line = logged().find(820022);
  ASSERT_TRUE(line);
  EXPECT_EQ(stored(APMExperimentFetchSuccessTimestampKey), env().clock().now());
  EXPECT_EQ(rows(APMEPendingSnapshotTable), 0u);
  EXPECT_EQ(rows(APMEActivatedSnapshotTable), 0u);
}

// Storing or activating snapshots on the worker queue: a refusal is logged with its code and
// the transaction leaves both tables as they were.
TEST_F(FetchFailureTest, SnapshotsTheDatabaseRefusesLeaveBothTablesAsTheyWere) {
  struct Case {
    const char* label;
    const char* refusedTable;
    int64_t code;
  };
  const Case cases[] = {
      {"stored as pending", APMEPendingSnapshotTable, 820021},
      {"activated", APMEActivatedSnapshotTable, 820014},
  };
  const std::string path = APMFilePathForDatabaseName(APMEDatabaseName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    manager_.reset();
    taskManager_.reset();
    env().drain();
    std::filesystem::remove_all(path);
    {
      auto db = APMEDatabase::initWithPath(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          db->upsertPendingExperimentSnapshots({makeSnapshot("level_sdk", {{6, {{"speed", 60}}}})})
              .ok());
    }
    start();
    refuseInsertsInto(c.refusedTable);
    logged().clear();
    // With a launched experiment: its row is written before the refused one, and must go
    // with the rollback.
    auto next = makeSnapshot("level_sdk",
                             {{APMELaunchedExperimentID, {{"launched", 1}}}, {7, {{"speed", 70}}}});
    if (c.code == 820021) {
      taskManager_->upsertPendingSnapshots({next});
    } else {
      taskManager_->activatePendingSnapshot(next, env().clock().now());
    }
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
    manager_.reset();
    taskManager_.reset();
    env().drain();
    // The start activated the stored pending snapshot; the refused one is in neither table.
    auto db = APMEDatabase::initWithPath(path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
    auto activated = db->fetchAllActivatedSnapshots().value();
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(apmetest::flagValue(*activated[0], "speed"), platform::Value(60));
    EXPECT_TRUE(db->fetchAllLaunchedSnapshots().value().empty());
  }
  std::filesystem::remove_all(path);
}

}  // namespace
