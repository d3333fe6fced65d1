#include "measurement/experiments/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "measurement/experiments/test_support.h"

namespace {

using apmetest::flagValue;
using apmetest::makeSnapshot;

class ExperimentsDatabaseTest : public apmtest::MeasurementTest {
 protected:
  ExperimentsDatabaseTest() = default;
  std::string path() const { return APMFilePathForDatabaseName(APMEDatabaseName); }
  std::unique_ptr<APMEDatabase> open() { return APMEDatabase::initWithPath(path()); }

  static std::map<std::string, std::shared_ptr<APMESnapshot>> byName(
      const platform::Result<std::vector<std::shared_ptr<APMESnapshot>>>& snapshots) {
    std::map<std::string, std::shared_ptr<APMESnapshot>> out;
    for (const auto& s : snapshots.value()) out[s->SDKName()] = s;
    return out;
  }
};

TEST_F(ExperimentsDatabaseTest, PendingSnapshotsSurviveReopeningWithTheirStampAndMark) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    auto waiting = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
    waiting->setManuallyActivated(true);
    waiting->setTimestamp(1000);
    auto automatic = makeSnapshot("checkout_sdk", {{4, {{"color", "blue"}}}});
    automatic->setTimestamp(2000);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({waiting, automatic}).ok());
  }
  auto db = open();
  ASSERT_TRUE(db);
  auto pending = byName(db->fetchAllPendingSnapshots());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending["level_sdk"]->manuallyActivated());
  EXPECT_EQ(pending["level_sdk"]->timestamp(), 1000);
  EXPECT_EQ(flagValue(*pending["level_sdk"], "speed"), platform::Value(2));
  EXPECT_FALSE(pending["checkout_sdk"]->manuallyActivated());
  EXPECT_EQ(pending["checkout_sdk"]->timestamp(), 2000);
}

TEST_F(ExperimentsDatabaseTest, ActivationSplitsLaunchedAndActivatedRows) {
  struct Case {
    const char* name;
    std::vector<int64_t> experimentIDs;
    bool launched;
    bool activated;
  };
  const Case cases[] = {
      {"both", {0, 7}, true, true},
      {"only launched", {0}, true, false},
      {"only activated", {7, 9}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open();
    ASSERT_TRUE(db);
    std::vector<std::pair<int64_t, std::vector<std::pair<std::string, platform::Value>>>>
        experiments;
    for (int64_t id : c.experimentIDs)
      experiments.push_back({id, {{"flag_" + std::to_string(id), id}}});
    auto snapshot = makeSnapshot("level_sdk", experiments);
    snapshot->setTimestamp(500);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({snapshot}).ok());
    ASSERT_TRUE(db->activateSnapshot(snapshot, 600).ok());

    auto launched = db->fetchAllLaunchedSnapshots().value();
    auto activated = db->fetchAllActivatedSnapshots().value();
    EXPECT_EQ(launched.size(), c.launched ? 1u : 0u);
    EXPECT_EQ(activated.size(), c.activated ? 1u : 0u);
    if (c.launched) {
      ASSERT_EQ(launched[0]->experiments().size(), 1u);
      EXPECT_EQ(launched[0]->experiments()[0]->experimentID(), 0);
      EXPECT_EQ(launched[0]->timestamp(), 600);
    }
    if (c.activated) {
      for (const auto& e : activated[0]->experiments()) EXPECT_NE(e->experimentID(), 0);
      EXPECT_EQ(activated[0]->timestamp(), 600);
    }
    EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
    db->closeAndDelete();
  }
}

TEST_F(ExperimentsDatabaseTest, ActivationKeepsAPendingSnapshotFetchedAfterIt) {
  auto db = open();
  ASSERT_TRUE(db);
  auto older = makeSnapshot("level_sdk", {{7, {{"speed", 1}}}});
  older->setTimestamp(100);
  auto newer = makeSnapshot("level_sdk", {{7, {{"speed", 2}}}});
  newer->setTimestamp(300);
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({newer}).ok());
  ASSERT_TRUE(db->activateSnapshot(older, 200).ok());
  auto pending = db->fetchAllPendingSnapshots().value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(flagValue(*pending[0], "speed"), platform::Value(2));
}

TEST_F(ExperimentsDatabaseTest, AutomaticActivationTakesOnlyRowsNotWaitingForTheirClient) {
  auto db = open();
  ASSERT_TRUE(db);
  auto waiting = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
  waiting->setManuallyActivated(true);
  auto automatic = makeSnapshot("checkout_sdk", {{0, {{"color", "red"}}}, {4, {{"size", 9}}}});
  automatic->setTimestamp(1234);
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({waiting, automatic}).ok());

  ASSERT_TRUE(
      db->performTransaction([&] { return db->activatePendingSnapshotsAutomatically().ok(); }));

  auto pending = byName(db->fetchAllPendingSnapshots());
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.count("level_sdk"));
  auto activated = byName(db->fetchAllActivatedSnapshots());
  auto launched = byName(db->fetchAllLaunchedSnapshots());
  ASSERT_TRUE(activated.count("checkout_sdk"));
  ASSERT_TRUE(launched.count("checkout_sdk"));
  // Stamped with the fetch time, so their life counts from the fetch.
  EXPECT_EQ(activated["checkout_sdk"]->timestamp(), 1234);
  EXPECT_EQ(launched["checkout_sdk"]->timestamp(), 1234);
}

TEST_F(ExperimentsDatabaseTest, StaleActivatedRowsGoAtTheTimeToLive) {
  auto db = open();
  ASSERT_TRUE(db);
  const double now = env().clock().now();
  auto stale = makeSnapshot("level_sdk", {{7, {{"speed", 1}}}});
  auto fresh = makeSnapshot("checkout_sdk", {{7, {{"speed", 1}}}});
  ASSERT_TRUE(
      db->upsertSnapshot(*stale->proto(), APMEActivatedSnapshotTable, now - 259200, std::nullopt)
          .ok());
  ASSERT_TRUE(
      db->upsertSnapshot(*fresh->proto(), APMEActivatedSnapshotTable, now - 259199, std::nullopt)
          .ok());
  ASSERT_TRUE(db->deleteStaleActivatedSnapshots().ok());
  auto left = byName(db->fetchAllActivatedSnapshots());
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count("checkout_sdk"));
}

TEST_F(ExperimentsDatabaseTest, AnUnreadableRowCostsOnlyItsOwnSnapshot) {
  auto db = open();
  ASSERT_TRUE(db);
  auto good = makeSnapshot("checkout_sdk", {{4, {{"size", 9}}}});
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({good}).ok());
  ASSERT_TRUE(db->upsertSnapshot(*makeSnapshot("level_sdk", {{3, {{"speed", 2}}}})->proto(),
                                 APMEPendingSnapshotTable, 10, false)
                  .ok());
  // The level row's message no longer parses.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other,
                         "UPDATE pending_snapshot_table SET snapshotProto = x'ffffff' "
                         "WHERE sdk_name = 'level_sdk'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);

  auto pending = byName(db->fetchAllPendingSnapshots());
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.count("checkout_sdk"));
  EXPECT_TRUE(logged().has(820016));

  ASSERT_TRUE(
      db->performTransaction([&] { return db->activatePendingSnapshotsAutomatically().ok(); }));
  EXPECT_TRUE(byName(db->fetchAllActivatedSnapshots()).count("checkout_sdk"));
  // The bad row is gone, so the next start does not meet it again.
  auto rows = db->allDataTypesFromTableWithName(APMEPendingSnapshotTable, 10);
  EXPECT_TRUE(rows.value().empty());
}

TEST_F(ExperimentsDatabaseTest, ADamagedFileIsKeptAsideAndLoggedAndAnEmptyOneTakesItsPlace) {
  struct Case {
    const char* name;
    const char* sql;      // run on a new file; none writes garbage instead
    bool firstOpenFails;  // tables that break their conditions fail the open that finds them
  };
  const Case cases[] = {
      {"a table with an unknown required column",
       "CREATE TABLE pending_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto "
       "BLOB NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER, owner TEXT NOT "
       "NULL);",
       true},
      {"bytes that are no database", nullptr, false},
  };
  namespace fs = std::filesystem;
  const std::string aside = path() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    fs::remove(aside);
    fs::create_directories(fs::path(path()).parent_path());
    if (c.sql) {
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(handle);
    } else {
      std::ofstream(path(), std::ios::binary) << std::string(4096, '\x5a');
    }
    logged().clear();

    auto db = open();
    EXPECT_EQ(db == nullptr, c.firstOpenFails);
    EXPECT_EQ(logged().has(810002), c.firstOpenFails);
    ASSERT_TRUE(fs::exists(aside));
    if (!c.sql) {
      EXPECT_EQ(fs::file_size(aside), 4096u);
    }
    const apmtest::LoggedLine* line = logged().find(34023);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    ASSERT_FALSE(line->contexts.empty());
    EXPECT_EQ(line->contexts[0].text(), path());

    if (!db) db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
    ASSERT_TRUE(
        db->upsertPendingExperimentSnapshots({makeSnapshot("level_sdk", {{1, {{"a", 1}}}})}).ok());
  }
}

TEST_F(ExperimentsDatabaseTest, ResetEmptiesEveryTable) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->upsertPendingExperimentSnapshots({makeSnapshot("level_sdk", {{1, {{"a", 1}}}})}).ok());
  db->reset();
  ASSERT_TRUE(db->isOpen());
  EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
  db->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
