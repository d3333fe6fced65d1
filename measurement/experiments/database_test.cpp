/*
 * Runs the experiments database against real files under the test's home root, from storing and
 * activation to damage, a full device and a closed store. Tests reach it through the fixture's
 * open, which can be called again on the same path to see what the file kept. Where a state cannot
 * be made through the class, a second SQLite connection alters the file behind it. Results are
 * checked both in the returned values and in the logged codes. Tables of cases run one body
 * several times, so those loops clear the file or the log between passes.
 */
#include "measurement/experiments/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "measurement/experiments/test_support.h"
#include "testing/small_device.h"

namespace {

using apmetest::flagValue;
using apmetest::makeSnapshot;

// open gives a new database on the same path each time, so a test can close one and read its file
// through another.
class ExperimentsDatabaseTest : public apmtest::MeasurementTest {
 protected:
  ExperimentsDatabaseTest() = default;
  std::string path() const { return APMFilePathForDatabaseName(APMEDatabaseName); }
  std::unique_ptr<APMEDatabase> open() { return APMEDatabase::initWithPath(path()); }

  // Keyed by SDK name so that checks do not hang on row order. It reads the result's value, so it
  // is meant for fetches that succeeded.
  static std::map<std::string, std::shared_ptr<APMESnapshot>> byName(
      const platform::Result<std::vector<std::shared_ptr<APMESnapshot>>>& snapshots) {
    std::map<std::string, std::shared_ptr<APMESnapshot>> out;
    for (const auto& s : snapshots.value()) out[s->SDKName()] = s;
    return out;
  }
};

TEST_F(ExperimentsDatabaseTest, PendingSnapshotsSurviveReopeningWithTheirStampAndMark) {
  {
    // This database is destroyed at the end of the block, so the checks below read from the file
    // and not from an object still in memory.
    auto db = open();
    ASSERT_TRUE(db);
    auto waiting = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
    waiting->setManuallyActivated(true);
    waiting->setTimestamp(1000);
    // Gets no mark, and must come back as not manually activated.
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
  // Each case names the experiments of one snapshot and the tables that must gain a row.
  // Experiment 0 belongs to the launched table, the other IDs to the activated one.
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
    // The two times differ so that the checks can tell them apart: 500 is at or before 600, so the
    // pending row goes, and the new rows must carry 600.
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
      // The split must not leave experiment 0 in the activated row as well.
      for (const auto& e : activated[0]->experiments()) EXPECT_NE(e->experimentID(), 0);
      EXPECT_EQ(activated[0]->timestamp(), 600);
    }
    EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
    // Deletes the file, so the next case opens empty tables under the same SDK name.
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
  // Only the newer snapshot is stored; the older one is handed straight to activateSnapshot, as if
  // a newer fetch had replaced its row meanwhile.
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({newer}).ok());
  // The delete covers stamps up to 200 and the row has 300, so it matches nothing, which is still
  // a success.
  ASSERT_TRUE(db->activateSnapshot(older, 200).ok());
  auto pending = db->fetchAllPendingSnapshots().value();
  ASSERT_EQ(pending.size(), 1u);
  // The value 2 shows that the row left is the newer one, since the older snapshot had 1 under the
  // same name.
  EXPECT_EQ(flagValue(*pending[0], "speed"), platform::Value(2));
}

TEST_F(ExperimentsDatabaseTest, AutomaticActivationTakesOnlyRowsNotWaitingForTheirClient) {
  auto db = open();
  ASSERT_TRUE(db);
  auto waiting = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
  // Stored as 1, which the automatic activation's query passes over.
  waiting->setManuallyActivated(true);
  // Holds experiment 0 and another, so one activation must fill both the launched and the
  // activated table.
  auto automatic = makeSnapshot("checkout_sdk", {{0, {{"color", "red"}}}, {4, {{"size", 9}}}});
  automatic->setTimestamp(1234);
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({waiting, automatic}).ok());

  // The block passes on whether the activation succeeded, and a true answer commits its writes and
  // deletes together.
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
  // The test clock is read here and again inside the deletion. The one-second margin below works
  // because both give the same time.
  const double now = env().clock().now();
  auto stale = makeSnapshot("level_sdk", {{7, {{"speed", 1}}}});
  auto fresh = makeSnapshot("checkout_sdk", {{7, {{"speed", 1}}}});
  // Written straight into the activated table, with no activation, so that each row can have an
  // exact age.
  ASSERT_TRUE(
      db->upsertSnapshot(*stale->proto(), APMEActivatedSnapshotTable, now - 259200, std::nullopt)
          .ok());
  // One second younger than the row above. The cut-off is now - 259200, so `<=` takes the first
  // row and spares this one.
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
  // The mark is given as false, so the row counts as automatic and the activation below will meet
  // it.
  ASSERT_TRUE(db->upsertSnapshot(*makeSnapshot("level_sdk", {{3, {{"speed", 2}}}})->proto(),
                                 APMEPendingSnapshotTable, 10, false)
                  .ok());
  // The level row's message no longer parses.
  sqlite3* other = nullptr;
  // A second connection changes the row while the database under test stays open.
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // The value is still a blob, so it passes the check for bytes and fails at the parsing of the
  // message.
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

  // The unreadable row must not make the activation answer an error, or the transaction would not
  // commit the good row.
  ASSERT_TRUE(
      db->performTransaction([&] { return db->activatePendingSnapshotsAutomatically().ok(); }));
  EXPECT_TRUE(byName(db->fetchAllActivatedSnapshots()).count("checkout_sdk"));
  // The bad row is gone, so the next start does not meet it again.
  auto rows = db->allDataTypesFromTableWithName(APMEPendingSnapshotTable, 10);
  // Looks at raw rows, because fetchAllPendingSnapshots would leave the unreadable one out even if
  // it were still stored.
  EXPECT_TRUE(rows.value().empty());
}

TEST_F(ExperimentsDatabaseTest, ADamagedFileIsKeptAsideAndLoggedAndAnEmptyOneTakesItsPlace) {
  struct Case {
    const char* name;
    const char* sql;      // run on a new file; none writes garbage instead
    bool firstOpenFails;  // tables that break their conditions fail the open that finds them
  };
  // The extra column is required and has no default, so a row written with the known columns could
  // not be stored. That is found while the tables are ensured and fails the open. The garbage file
  // is dealt with while the store opens, so the first open already gives a database.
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
    // Both files are removed, or the copy kept by the first case would satisfy the check in the
    // second.
    fs::remove(path());
    fs::remove(aside);
    fs::create_directories(fs::path(path()).parent_path());
    if (c.sql) {
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(handle);
    } else {
      // SQLite files start with a fixed header text, which these repeated bytes do not have.
      std::ofstream(path(), std::ios::binary) << std::string(4096, '\x5a');
    }
    logged().clear();

    auto db = open();
    EXPECT_EQ(db == nullptr, c.firstOpenFails);
    EXPECT_EQ(logged().has(810002), c.firstOpenFails);
    ASSERT_TRUE(fs::exists(aside));
    if (!c.sql) {
      // The full size shows that the old bytes were kept and not an empty file in their place.
      EXPECT_EQ(fs::file_size(aside), 4096u);
    }
    // This line must appear in both cases, whichever step found the damage, with the database's
    // path as its first context.
    const apmtest::LoggedLine* line = logged().find(34023);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    ASSERT_FALSE(line->contexts.empty());
    EXPECT_EQ(line->contexts[0].text(), path());

    // A failed open must have cleared the path, so the second one can start a new file there.
    if (!db) db = open();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
    // A write proves that the new file has usable tables; an empty fetch alone would say less.
    ASSERT_TRUE(
        db->upsertPendingExperimentSnapshots({makeSnapshot("level_sdk", {{1, {{"a", 1}}}})}).ok());
  }
}

// A full device is no damage: the open that cannot make the tables says the device is full, and
// nothing is kept aside, on the full device or later; once space returns the file serves again.
TEST_F(ExperimentsDatabaseTest, AFullDeviceIsNamedAndNothingIsKeptAside) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(path()).parent_path();
  // The first pass fills the device before the file exists, the second after a snapshot has been
  // stored.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "snapshots stored before the device filled" : "a new file");
    testkit::SmallDevice device(folder, "512k");
    // Mounting may not be possible where the tests run, so the test is skipped there instead of
    // failing.
    if (!device.mounted()) GTEST_SKIP() << "cannot mount a memory file system here";
    if (stored) {
      // Closed again at the end of this block, before the device is filled, so the open under test
      // starts from the file alone.
      auto db = open();
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          db->upsertPendingExperimentSnapshots({makeSnapshot("kept_sdk", {{1, {{"a", 1}}}})}).ok());
    }
    device.fill();
    logged().clear();

    auto db = open();
    // A new file cannot get its tables; one with them may not even open, its log needing room.
    if (!stored) {
      EXPECT_FALSE(db);
    }
    if (!db) {
      // The code tells which step failed. A file that already has its tables fails when the store
      // opens, 810001; a new one opens but cannot get its tables, 810002.
      const apmtest::LoggedLine* line = logged().find(stored ? 810001 : 810002);
      ASSERT_TRUE(line);
      EXPECT_NE(line->message.find("no space left on the device"), std::string::npos)
          << line->message;
    }
    device.makeRoom();
    // A database that did open on the full device is kept and must serve again without being
    // reopened.
    if (!db) db = open();
    ASSERT_TRUE(db);
    // The stored snapshot must have outlived the full device; in the first pass there was none to
    // keep.
    EXPECT_EQ(byName(db->fetchAllPendingSnapshots()).count("kept_sdk"), stored ? 1u : 0u);
    EXPECT_TRUE(
        db->upsertPendingExperimentSnapshots({makeSnapshot("new_sdk", {{2, {{"b", 2}}}})}).ok());
    // This is the unique_ptr's reset, which closes the database and leaves its file.
    // APMEDatabase::reset would delete it.
    db.reset();
    // 34023 is the code the damaged-file test expects, so its absence shows that the full device
    // was not taken for damage.
    EXPECT_FALSE(logged().has(34023));
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().string().find(".damaged"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ExperimentsDatabaseTest, ResetEmptiesEveryTable) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->upsertPendingExperimentSnapshots({makeSnapshot("level_sdk", {{1, {{"a", 1}}}})}).ok());
  // Calls the database's own reset through the arrow: the file is deleted and a new one is opened
  // at the same path.
  db->reset();
  ASSERT_TRUE(db->isOpen());
  EXPECT_TRUE(db->fetchAllPendingSnapshots().value().empty());
  db->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A database whose file is gone (deleted, or a reset that could not open a new one) refuses
// every operation with an error, never with a success, and logs the failures it owns.
TEST_F(ExperimentsDatabaseTest, AClosedDatabaseRefusesEveryOperationWithAnError) {
  auto db = open();
  ASSERT_TRUE(db);
  db->closeAndDelete();
  ASSERT_FALSE(db->isOpen());
  // Has experiment 0 and another, so the snapshot itself is valid and the closed store is the one
  // reason to refuse it.
  auto snapshot = makeSnapshot("level_sdk", {{0, {{"color", "red"}}}, {3, {{"speed", 2}}}});
  struct Case {
    const char* name;
    std::function<platform::Status()> run;
  };
  // Turns a fetch's result into a Status, so that fetches and writes fit the one signature of the
  // table.
  auto status = [](auto result) {
    return result.ok() ? platform::Status() : platform::Status(result.error());
  };
  const Case cases[] = {
      {"fetch activated", [&] { return status(db->fetchAllActivatedSnapshots()); }},
      {"fetch pending", [&] { return status(db->fetchAllPendingSnapshots()); }},
      {"fetch launched", [&] { return status(db->fetchAllLaunchedSnapshots()); }},
      {"rows",
       [&] { return status(db->allDataTypesFromTableWithName(APMEPendingSnapshotTable, 5)); }},
      {"store pending", [&] { return db->upsertPendingExperimentSnapshots({snapshot}); }},
      {"activate", [&] { return db->activateSnapshot(snapshot, 100); }},
      {"activate automatically", [&] { return db->activatePendingSnapshotsAutomatically(); }},
      {"delete stale", [&] { return db->deleteStaleActivatedSnapshots(); }},
      {"delete activated", [&] { return db->deleteActivatedExperimentsOfSDKName("level_sdk"); }},
      {"delete pending", [&] { return db->deletePendingExperimentsOfSDKName("level_sdk"); }},
      {"delete launched", [&] { return db->deleteLaunchedExperimentSDKName("level_sdk"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().domain, "com.davazi.dmp.measurement.ErrorDomain");
    // Code 2 is the closed database's error; code 1 would mean that an argument had been refused.
    EXPECT_EQ(done.error().code, 2);
  }
  bool ran = false;
  // The assignment both records that the block ran and answers true, so a false result can come
  // only from the refusal.
  EXPECT_FALSE(db->performTransaction([&] { return ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(logged().has(810007));
  logged().clear();
  // A second deletion finds no store, which is logged as a failure.
  db->closeAndDelete();
  EXPECT_TRUE(logged().has(810005));
  // The path went with the store, so there is nothing to reopen: the reset logs, stays closed and
  // makes no file.
  db->reset();
  EXPECT_TRUE(logged().has(810006));
  EXPECT_FALSE(db->isOpen());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Nothing to store or activate is refused before the database is asked, and an empty SDK name
// deletes nobody's activated rows.
TEST_F(ExperimentsDatabaseTest, MissingSnapshotsAndEmptyNamesAreRefused) {
  auto db = open();
  ASSERT_TRUE(db);
  auto kept = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({kept}).ok());
  // Puts a row into the activated table, so that the deletion with an empty name has something it
  // must leave alone.
  ASSERT_TRUE(db->activateSnapshot(kept, 50).ok());
  struct Case {
    const char* name;
    std::function<platform::Status()> run;
    const char* description;
  };
  // The database is open here, so each error comes from the argument check and has code 1, not the
  // closed code 2.
  const Case cases[] = {
      {"a missing snapshot in the list",
       [&] { return db->upsertPendingExperimentSnapshots({nullptr}); },
       "Received nil pending snapshot"},
      {"a missing snapshot to activate", [&] { return db->activateSnapshot(nullptr, 100); },
       "Received nil pending snapshot"},
      {"an empty SDK name", [&] { return db->deleteActivatedExperimentsOfSDKName(""); },
       "Received empty SDK Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, 1);
    EXPECT_EQ(done.error().localizedDescription(), c.description);
  }
  EXPECT_EQ(byName(db->fetchAllActivatedSnapshots()).count("level_sdk"), 1u);
  // No home root gives no path: no database.
  EXPECT_FALSE(APMEDatabase::initWithPath(""));
  EXPECT_TRUE(logged().has(810000));
}

// A table another hand dropped fails each statement on it with an error: nothing reads as an
// empty success, and an activation that cannot write all its rows answers the failure.
TEST_F(ExperimentsDatabaseTest, AStatementOnAVanishedTableAnswersItsFailure) {
  struct Case {
    const char* table;
    std::vector<const char*> failing;
  };
  // Activation touches all three tables, so it fails with any of them gone: at its first write
  // without the launched table, at its second without the activated one, and at the final delete
  // without the pending one.
  const Case cases[] = {
      {APMEPendingSnapshotTable,
       {"fetch pending", "store pending", "activate", "activate automatically", "delete pending"}},
      {APMELaunchedSnapshotTable,
       {"fetch launched", "activate", "activate automatically", "delete launched"}},
      {APMEActivatedSnapshotTable,
       {"fetch activated", "activate", "activate automatically", "delete stale",
        "delete activated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The database of the pass before is already destroyed, so the removed file is no longer in
    // use.
    std::filesystem::remove(path());
    auto db = open();
    ASSERT_TRUE(db);
    // With experiment 0 and another, an activation has a row to write to both tables; with only
    // one kind it would not notice that the other table is gone.
    auto snapshot = makeSnapshot("level_sdk", {{0, {{"color", "red"}}}, {3, {{"speed", 2}}}});
    snapshot->setTimestamp(100);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({snapshot}).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, (std::string("DROP TABLE ") + c.table).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    auto status = [](auto result) {
      return result.ok() ? platform::Status() : platform::Status(result.error());
    };
    // The order matters. With the launched or activated table gone, "activate" fails before it
    // deletes the pending row, so "activate automatically" still finds a row to fail on.
    const std::vector<std::pair<const char*, std::function<platform::Status()>>> operations = {
        {"fetch activated", [&] { return status(db->fetchAllActivatedSnapshots()); }},
        {"fetch pending", [&] { return status(db->fetchAllPendingSnapshots()); }},
        {"fetch launched", [&] { return status(db->fetchAllLaunchedSnapshots()); }},
        {"store pending", [&] { return db->upsertPendingExperimentSnapshots({snapshot}); }},
        {"activate", [&] { return db->activateSnapshot(snapshot, 200); }},
        {"activate automatically", [&] { return db->activatePendingSnapshotsAutomatically(); }},
        {"delete stale", [&] { return db->deleteStaleActivatedSnapshots(); }},
        {"delete activated", [&] { return db->deleteActivatedExperimentsOfSDKName("level_sdk"); }},
        {"delete pending", [&] { return db->deletePendingExperimentsOfSDKName("level_sdk"); }},
        {"delete launched", [&] { return db->deleteLaunchedExperimentSDKName("level_sdk"); }},
    };
    for (const auto& [name, run] : operations) {
      SCOPED_TRACE(name);
      // Compared as strings, since equality of two char pointers would compare addresses.
      const bool fails = std::find_if(c.failing.begin(), c.failing.end(), [&](const char* f) {
                           return std::string(f) == name;
                         }) != c.failing.end();
      EXPECT_EQ(!run().ok(), fails);
    }
  }
}

// A row written by another hand that does not give a snapshot is left out, logged, and costs
// nothing beside it; a row without a usable time still gives its snapshot.
TEST_F(ExperimentsDatabaseTest, RowsOfEveryUnreadableFormAreLeftOutAndTheirNeighboursKept) {
  // Built field by field, because a snapshot made from an SDK name cannot lack one. Field 0, the
  // name, stays unset and field 1 gets the experiments.
  auto unnamed = APMPBSnapshot::initWithMessageInfo(nullptr);
  auto experiment = APMPBExperiment::initWithMessageInfo(nullptr);
  NANOSetInt32(experiment.get(), 0, 3);
  NANOSetArray(unnamed.get(), 1, std::vector<std::shared_ptr<APMPBExperiment>>{experiment});
  const platform::Bytes unnamedBytes = unnamed->protoBuffer().value();
  std::string unnamedHex;
  // Writes each byte as two hex digits, high half first, for an SQL x'...' literal: the byte 10
  // becomes "0a".
  for (uint8_t b : unnamedBytes) {
    unnamedHex += "0123456789abcdef"[b >> 4];
    unnamedHex += "0123456789abcdef"[b & 15];
  }
  struct Case {
    const char* name;
    std::string update;  // applied to the level_sdk row
    bool levelKept;
  };
  // The three rows break at different steps. Text stays text in a BLOB column, so there are no
  // bytes to read; the unnamed message parses but gives no snapshot; 'soon' stays text in the REAL
  // column, so just the time is lost.
  const Case cases[] = {
      {"text instead of a message", "snapshotProto = 'level'", false},
      {"a message without an SDK name", "snapshotProto = x'" + unnamedHex + "'", false},
      {"a time that is no number", "timestamp = 'soon'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto db = open();
    ASSERT_TRUE(db);
    auto level = makeSnapshot("level_sdk", {{3, {{"speed", 2}}}});
    level->setTimestamp(10);
    auto checkout = makeSnapshot("checkout_sdk", {{4, {{"size", 9}}}});
    checkout->setTimestamp(20);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({level, checkout}).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    const std::string sql =
        "UPDATE pending_snapshot_table SET " + c.update + " WHERE sdk_name = 'level_sdk'";
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Cleared after the setup, so the check for 820016 sees what this pass's fetch logs.
    logged().clear();

    auto pending = byName(db->fetchAllPendingSnapshots());
    ASSERT_TRUE(pending.count("checkout_sdk"));
    EXPECT_EQ(pending["checkout_sdk"]->timestamp(), 20);
    EXPECT_EQ(pending.count("level_sdk"), c.levelKept ? 1u : 0u);
    // A bad time is not reported under this code: it is logged for a row that is left out, not for
    // one that is kept.
    EXPECT_EQ(logged().has(820016), !c.levelKept);
    if (c.levelKept) {
      // Not the stored 10: without a readable time the snapshot keeps the one it was created with,
      // which is the test clock's present time.
      EXPECT_EQ(pending["level_sdk"]->timestamp(), env().clock().now());
      EXPECT_EQ(flagValue(*pending["level_sdk"], "speed"), platform::Value(2));
    }
  }
}

}  // namespace
