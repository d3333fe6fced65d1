/*
 * Runs the measurement database against real SQLite files: opening, upgrading, setting damaged
 * files aside, resetting, row limits and index use. Many tests go round the class with a plain
 * sqlite3 handle to prepare or repair a file, close it, and then open the same path through the
 * class. They judge the outcome by the returned error, the logged codes and the rows that are
 * left. Where a file is opened again, the earlier database is mostly released first. The main
 * distinction under test is between a damaged file, which is moved to a ".damaged" copy, and a
 * sound file that merely fails to open, which must keep its rows in place.
 */
#include "measurement/storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measurement/storage/database_test_support.h"
#include "platform/dispatch/dispatch.h"
#include "testing/scoped_immutable.h"

namespace {

// The columns of `table` in the database file at `path`, read without changing it.
int columnCount(const std::string& path, const std::string& table) {
  sqlite3* handle = nullptr;
  int count = -1;
  // Opened without the create flag, so a missing file is an error here rather than a new empty
  // database.
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT count(*) FROM pragma_table_info('" + table + "')";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    // The statement has to be finalized before the close, because sqlite3_close refuses a
    // connection with open statements. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return count;
}

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

// The tables a fresh file must hold. A table added to the schema is only checked once its name is
// listed here.
const std::vector<std::string> kTables = {"app_metadata",
                                          "raw_events_metadata",
                                          "raw_events",
                                          "events",
                                          "user_attributes",
                                          "queue",
                                          "event_filters",
                                          "property_filters",
                                          "audience_filter_values",
                                          "purchase_transactions",
                                          "subscriptions",
                                          "conditional_properties",
                                          "odm_values",
                                          "diagnostics_signals"};

TEST_F(DatabaseTest, FreshFileHoldsEveryTableAndOneZeroedAppMetadataRow) {
  APMDatabase& db = open();
  EXPECT_TRUE(std::filesystem::exists(path()));
  for (const std::string& table : kTables) {
    // A failed look-up counts as a missing table here and as a present one in the events_snapshot
    // check below, so an error fails the test both ways.
    EXPECT_TRUE(db.store()->tableExists(table).valueOr(false)) << table;
  }
  EXPECT_FALSE(db.store()->tableExists("events_snapshot").valueOr(true));
  auto columns = db.store()->columnInfoForTableWithName("raw_events");
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns->at("timestamp"), "REAL");

  // The rowid is selected by name because * leaves it out. The single row must have rowid 1, the
  // same identifier that the older file further down uses for its row.
  auto meta = rows("SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].at(Value("rowid")), Value(1));
  for (const char* name :
       {"last_bundle_index", "last_delivery_index", "last_bundle_start_timestamp",
        "last_bundle_end_timestamp", "last_diagnostics_signal_upload_timestamp"}) {
    EXPECT_EQ(meta[0].at(Value(name)).asDouble(-1), 0.0) << name;
  }
  EXPECT_TRUE(db.isRawEventsTableEmpty().valueOr(false));
  EXPECT_TRUE(db.isQueuedBundleTableEmpty().valueOr(false));
}

TEST_F(DatabaseTest, EmptyNameIsRefused) {
  auto opened = APMDatabase::initWithDatabaseName("", config_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code, 1);
  EXPECT_EQ(opened.error().description, "Received empty database name in init");
}

// The database and its store belong to the queue that opens them: calls on it pass, a call
// from another queue or from none names what ran off it.
TEST_F(DatabaseTest, QueriesAndTransactionsCheckTheQueueThatOpenedTheDatabase) {
  std::vector<std::string> failures;
  // The handler captures a local vector by reference, so it has to be taken out again before the
  // test ends.
  platform::setQueueCheckFailureHandlerForTesting(
      [&](const std::string& message) { failures.push_back(message); });
  auto worker = env().env().queues->makeSerial("com.davazi.measurement.worker");
  auto other = env().env().queues->makeSerial("com.test.other");
  std::shared_ptr<APMDatabase> db;
  // Opening inside sync makes the worker the queue that the database and its store belong to.
  worker->sync([&] {
    auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
    ASSERT_TRUE(opened.ok());
    db = *opened;
  });
  ASSERT_TRUE(failures.empty());
  // These closures do not choose a queue. Called directly they run on the test's own thread, which
  // is the case of a call from no queue.
  std::function<void()> query = [&] { (void)db->isRawEventsTableEmpty(); };
  std::function<void()> transaction = [&] { db->performTransaction([] { return true; }); };
  std::function<void()> statement = [&] { (void)db->store()->executeSQL("SELECT 1"); };
  // Wraps a call so that it runs on the given queue. As sync waits for the call, its failures are
  // in the vector before they are checked.
  auto on = [](const platform::QueuePtr& queue, std::function<void()> call) {
    return std::function<void()>([queue, call] { queue->sync(call); });
  };
  const std::string offWorker = " runs off its queue \"com.davazi.measurement.worker\"";
  struct Case {
    const char* name;
    std::function<void()> call;
    // An empty optional asks for no message at all, while a text asks for that exact message.
    std::optional<std::string> failure;  // nothing: passes
  };
  const Case cases[] = {
      {"query on the worker", on(worker, query), std::nullopt},
      {"transaction on the worker", on(worker, transaction), std::nullopt},
      {"store statement on the worker", on(worker, statement), std::nullopt},
      {"query off every queue", query, "APMDatabase query" + offWorker},
      {"query on another queue", on(other, query), "APMDatabase query" + offWorker},
      {"transaction on another queue", on(other, transaction),
       "APMDatabase transaction" + offWorker},
      {"store statement off every queue", statement, "APMSqliteStore statement" + offWorker},
  };
  for (const Case& c : cases) {
    failures.clear();
    c.call();
    if (c.failure) {
      // Looks for the expected message among those collected, so a call may trip a further check
      // below it without failing the case.
      EXPECT_NE(std::find(failures.begin(), failures.end(), *c.failure), failures.end()) << c.name;
    } else {
      EXPECT_TRUE(failures.empty()) << c.name;
    }
  }
  platform::setQueueCheckFailureHandlerForTesting(nullptr);
  // The last reference is dropped on the worker, so the database is also torn down on the queue it
  // belongs to.
  worker->sync([&] { db.reset(); });
}

TEST_F(DatabaseTest, ReopeningKeepsRowsAndDoesNotRebuildRawEvents) {
  APMDatabase& db = open();
  // The fraction in the timestamp shows later that the time comes back without being rounded to
  // whole seconds.
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 1.5), 7, false).ok());
  // A table that is dropped and made again can land on another root page even with the same SQL
  // text. The page and the SQL are therefore both compared.
  auto rootBefore = rows("SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'");
  auto sqlBefore = rows("SELECT name, sql FROM sqlite_master ORDER BY name");

  // From here the checks go through database_ and not through db, which refers to the database of
  // the first open.
  open();
  EXPECT_EQ(rows("SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'"), rootBefore);
  EXPECT_EQ(rows("SELECT name, sql FROM sqlite_master ORDER BY name"), sqlBefore);
  EXPECT_EQ(count("app_metadata"), 1);
  auto all = database_->allRawEvents();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_DOUBLE_EQ(all->front().rawEvent().timestamp(), kNow - 1.5);
}

// A file written before the add-on columns, the REAL timestamp and the indexes existed.
TEST_F(DatabaseTest, OlderFileGainsColumnsAndIndexesAndReadsDefaults) {
  // sqlite3_open can create the file but not the folder it lies in.
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
  // Here events has 4 columns and must have 10 after the open, so 6 are added to a table that
  // already holds a row. The app metadata row lacks its delivery index and start time, which must
  // then read as 0.
  const char* legacy =
      "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp "
      "REAL NOT NULL);"
      "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, "
      "42, 5.5);"
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
      "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
      "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
      "INSERT INTO events VALUES ('level_up', 9, 2, 100.0);"
      "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);";
  ASSERT_EQ(sqlite3_exec(handle, legacy, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);

  APMDatabase& db = open();
  auto events = db.store()->columnsForTableWithName("events");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), 10u);
  // SQLite's ALTER TABLE cannot change the declared type of a column, so getting REAL here takes
  // more than adding columns.
  EXPECT_EQ(db.store()->columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                 "'raw_events_metadata_fingerprint_index'")
                .size(),
            1u);

  auto metadata = db.queryAppMetadata();
  // Two things are tested: that the query worked, and that it found a row. Both must hold before
  // the double dereference below.
  ASSERT_TRUE(metadata.ok() && *metadata);
  EXPECT_EQ((*metadata)->lastBundleIndex(), 42);
  EXPECT_EQ((*metadata)->lastDeliveryIndex(), 0);
  EXPECT_EQ((*metadata)->lastBundleStartTimestamp(), 0);

  auto aggregates = db.eventAggregatesWithName("level_up");
  ASSERT_TRUE(aggregates.ok() && *aggregates);
  EXPECT_EQ((*aggregates)->lifetimeCount(), 9);
  // The added column must default to 1, matching the initial value in APMEventAggregates; the
  // other added columns checked here read as 0, false or nothing.
  EXPECT_EQ((*aggregates)->lastSamplingRate(), 1);
  EXPECT_FALSE((*aggregates)->lastExemptFromSampling());
  EXPECT_EQ((*aggregates)->lastBundledDay(), 0);
  EXPECT_EQ((*aggregates)->currentSessionCount(), 0);
  EXPECT_FALSE((*aggregates)->lastSampledComplexEventID());
}

TEST_F(DatabaseTest, ADamagedFileIsKeptAsideAndLoggedAndTheStoreStartsFresh) {
  struct Case {
    const char* name;
    const char* sql;      // run on a new file; none writes garbage instead
    bool firstOpenFails;  // tables that break their conditions fail the open that finds them
  };
  // The first case is a readable database whose queue table has no data column, and its first open
  // fails. The second is not a database at all, and its first open already succeeds with a fresh
  // file. In both, the old file must end up in the copy.
  const Case cases[] = {
      {"a table missing a required column",
       "CREATE TABLE queue (bundle_end_timestamp REAL NOT NULL);", true},
      {"bytes that are no database", nullptr, false},
  };
  namespace fs = std::filesystem;
  const std::string aside = path() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file and its copy are both removed, as a copy left by the previous case would pass the
    // check for this one.
    fs::remove(path());
    fs::remove(aside);
    fs::create_directories(fs::path(path()).parent_path());
    if (c.sql) {
      sqlite3* handle = nullptr;
      ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(handle, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(handle);
    } else {
      // The temporary stream is closed at the end of the statement, so all 4096 bytes are written
      // before the open. The same size is expected of the copy.
      std::ofstream(path(), std::ios::binary) << std::string(4096, '\x5a');
    }
    logged().clear();

    // The opened database is a temporary that goes away with this statement, and the checks below
    // look at the files it leaves.
    EXPECT_EQ(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_).ok(),
              !c.firstOpenFails);
    EXPECT_EQ(logged().has(12002), c.firstOpenFails);
    ASSERT_TRUE(fs::exists(aside));
    if (c.sql) {
      // The damaged table is in the copy as it was found.
      EXPECT_EQ(columnCount(aside, "queue"), 1);
    } else {
      EXPECT_EQ(fs::file_size(aside), 4096u);
    }
    const apmtest::LoggedLine* line = logged().find(34023);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    ASSERT_FALSE(line->contexts.empty());
    EXPECT_EQ(line->contexts[0].text(), path());

    // Whatever the first open returned, the next one must find a working, empty database at the
    // original path.
    open();
    EXPECT_EQ(count("app_metadata"), 1);
    EXPECT_EQ(count("queue"), 0);
    // Lets go of the file before the next case deletes it.
    database_.reset();
  }
}

// Another connection holds the write lock while an older file needs its new columns: the
// upgrade fails, but the file and its rows stay for the next attempt.
TEST_F(DatabaseTest, BusyFileDuringUpgradeKeepsItsRows) {
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count "
                         "INTEGER NOT NULL, current_bundle_count INTEGER NOT NULL, "
                         "last_fire_timestamp REAL NOT NULL);"
                         "INSERT INTO events VALUES ('level_up', 9, 2, 100.0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without any write. Others can still read the
  // file but cannot add columns to it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_).ok());
  // The same code is logged for a table missing a required column, so it does not tell a busy file
  // from a damaged one; the rows read at the end do.
  EXPECT_TRUE(logged().has(12002));
  EXPECT_TRUE(std::filesystem::exists(path()));

  // Ends the lock, so the next open can carry out the upgrade that failed before.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  APMDatabase& db = open();
  auto aggregates = db.eventAggregatesWithName("level_up");
  ASSERT_TRUE(aggregates.ok() && *aggregates);
  // The count of 9 can only come from the old row, which shows that the file was upgraded and not
  // replaced.
  EXPECT_EQ((*aggregates)->lifetimeCount(), 9);
}

TEST_F(DatabaseTest, ResetLeavesAnEmptyDatabaseWithItsAppMetadataRow) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  // Writes to a second table, so that the reset is seen to empty more than the raw events.
  ASSERT_TRUE(db.updateODMValue("v", "n", kNow).ok());
  ASSERT_TRUE(db.reset().ok());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("odm_values"), 0);
  EXPECT_EQ(count("app_metadata"), 1);
}

// A reset that could not delete the file leaves no store open; the next reset still deletes
// what the file holds rather than open it again.
TEST_F(DatabaseTest, AResetAfterAFailedOneStillDeletesTheData) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  ASSERT_TRUE(db.updateODMValue("v", "n", kNow).ok());
  {
    // The flag goes on the folder because deleting a file is a change to its folder. The braces
    // end its lifetime before the second reset, which needs to delete the file.
    testkit::ScopedImmutable folder(std::filesystem::path(path()).parent_path());
    // Where the flag cannot be set, the reset would simply succeed and there would be nothing to
    // test.
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    auto failed = db.reset();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, 2);
    EXPECT_EQ(failed.error().description, "Failed to delete database data");
    EXPECT_TRUE(logged().has(34019));
    // After the failed reset the object can still be called, but a read returns an error instead
    // of data.
    auto closed = db.isRawEventsTableEmpty();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().description, "Database not open");
  }
  ASSERT_TRUE(db.reset().ok());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("odm_values"), 0);
  EXPECT_EQ(count("app_metadata"), 1);
}

// The open writes the app metadata row a file lacks; a file that refuses it fails the open and
// keeps its rows for a later one.
TEST_F(DatabaseTest, AFileThatRefusesItsAppMetadataRowFailsToOpenAndKeepsItsRows) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  // With the row gone, the next open has to insert it, and that insert is what the trigger
  // refuses.
  exec("DELETE FROM app_metadata");
  // RAISE(ABORT) turns each insert into app_metadata into an SQL error, while the other tables
  // work as before.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON app_metadata BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  // Closes the database, so that the next open has to go through its full set-up again.
  database_.reset();
  auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().description, "Failed to initialize App Metadata table");
  EXPECT_TRUE(logged().has(12006));
  const auto* line = logged().find(12004);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 1);
  // A refused insert is no sign of damage, so no copy may be set aside.
  EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));

  // The trigger is dropped over a plain connection, because the database class cannot open the
  // file while it is there.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  open();
  // The raw event from before the failure must still be there, next to a newly written app
  // metadata row.
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("app_metadata"), 1);
}

// An index that cannot be made (its name taken by a table of another version) fails the open,
// logged with the statement; the file is no damaged one and keeps its rows.
TEST_F(DatabaseTest, AnIndexThatCannotBeMadeFailsTheOpenAndKeepsTheFile) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  // Tables and indexes share one set of names in SQLite. Once a table has the name of the index,
  // the index can no longer be created.
  exec("DROP INDEX raw_events_timestamp_index");
  exec("CREATE TABLE raw_events_timestamp_index (x)");
  database_.reset();
  auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().description, "Failed to create or validate required database tables");
  const auto* line = logged().find(12047);
  ASSERT_NE(line, nullptr);
  ASSERT_FALSE(line->contexts.empty());
  // The first context of the line must contain the statement's index name, so the log tells which
  // index failed.
  EXPECT_NE(line->contexts[0].text().find("raw_events_timestamp_index"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));
  // 34023 is the line that a file set aside as damaged gives, so it must be absent here.
  EXPECT_FALSE(logged().has(34023));

  // Dropping the table frees the name, and the next open can then create the index.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE raw_events_timestamp_index", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  open();
  EXPECT_EQ(count("raw_events"), 1);
}

// Without a store (a reset failed) reads asked to run together still run; a reset of a file
// someone else removed still leaves a fresh database.
TEST_F(DatabaseTest, AStoreThatIsGoneLeavesReadsRunningAndAResetStartsFresh) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  {
    testkit::ScopedImmutable folder(std::filesystem::path(path()).parent_path());
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    // This reset is made to fail on purpose: it leaves db without an open store for the checks
    // that follow.
    ASSERT_FALSE(db.reset().ok());
  }
  EXPECT_FALSE(db.isRawEventsTableEmpty().ok());
  bool ran = false;
  db.performReadsTogether([&] { ran = true; });
  EXPECT_TRUE(ran);
  // An empty function must be accepted and passed over, even with no store.
  db.performReadsTogether(nullptr);
  // The callback would return true, yet the result is false, as there is no store to run a
  // transaction on.
  EXPECT_FALSE(db.performTransaction([] { return true; }));

  // SQLite keeps its write-ahead log, shared memory and rollback journal beside the main file
  // under these endings. Removing a file that is not there is no error, so all four can be tried.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path() + suffix);
  }
  ASSERT_TRUE(db.reset().ok());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("app_metadata"), 1);
}

// Without its persisted state the database counts days from midnight UTC, and sweeps stale
// data at every bundle, as it has no record of the last sweep.
TEST_F(DatabaseTest, WithoutPersistedStateDaysStartAtMidnightUTCAndEveryBundleSweeps) {
  // The second argument is null where the other tests pass config_, so the database has no
  // persisted state to read.
  auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, nullptr);
  ASSERT_TRUE(opened.ok());
  database_ = *opened;
  APMDatabase& db = *database_;
  // 86400 seconds make a day and the cast drops the fraction: a time of 90000 gives 1.04, which is
  // day 1.
  const int32_t today = static_cast<int32_t>(kNow / 86400);
  EXPECT_EQ(db.currentDayNumber(), today);
  EXPECT_EQ(db.dailyCounts()->day(), today);
  const double maxAge = remote_->maxQueueTime();
  // Two rounds are needed. If a sweep were remembered, the second one could be skipped and its
  // stale event would stay.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The event is 10 seconds past the maximum age, so a sweep has to remove it.
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - maxAge - 10), 1, false).ok());
    // Inserting the bundle is what sets off the sweep. The bundle itself is dated kNow and stays,
    // so two are queued at the end.
    ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
    EXPECT_EQ(count("raw_events"), 0);
  }
  EXPECT_EQ(count("queue"), 2);
}

// Each limited table: a new key past the limit is refused, an existing key is replaced.
TEST_F(DatabaseTest, RowLimitsRefuseNewKeysAndAllowReplacements) {
  // Rows are filled in with plain SQL and then tested through write, the database's own method, so
  // the limit is checked on the path that callers use.
  struct Case {
    const char* table;
    int64_t limit;
    // Fills the table directly; i is the row number.
    std::string fill;
    std::function<platform::Status(APMDatabase&, const std::string& key)> write;
  };
  const std::vector<Case> cases = {
      {"odm_values", 10, "INSERT INTO odm_values VALUES ('n%d', 1.0, 'v')",
       [](APMDatabase& db, const std::string& key) { return db.updateODMValue("w", key, 2); }},
      {"user_attributes", 1000, "INSERT INTO user_attributes VALUES ('n%d', 1.0, 'v', 'app')",
       [](APMDatabase& db, const std::string& key) {
         return db.updateUserAttribute(
             APMUserAttribute::initWithOrigin("app", key, APMValue("w"), 2));
       }},
      {"conditional_properties", 1000,
       "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
       "trigger_timeout, triggered_timestamp, time_to_live) VALUES ('n%d', 'app', 'v', 1, 1, 1, "
       "1, 1)",
       [](APMDatabase& db, const std::string& key) {
         APMConditionalUserProperty property;
         property.setName(key);
         property.setOrigin("app");
         property.setValue(APMValue("w"));
         return db.updateConditionalUserProperty(property);
       }},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // One transaction holds all the inserts, as up to 1000 separate commits would be slow.
    // Returning false on the first failed insert makes the assertion fail.
    ASSERT_TRUE(db.performTransaction([&] {
      for (int64_t i = 0; i < c.limit; ++i) {
        std::string sql = c.fill;
        // Puts the row number in place of %d, so the names run from n0 to n999 for a limit of
        // 1000.
        sql.replace(sql.find("%d"), 2, std::to_string(i));
        if (!db.store()->executeSQL(sql).ok()) return false;
      }
      return true;
    }));
    // The table now holds exactly its limit, so one more name must be refused.
    auto refused = c.write(db, "fresh");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().description, "Failed to insert data type. Table is full");
    // n0 exists already, so writing it replaces a row and leaves the count at the limit.
    EXPECT_TRUE(c.write(db, "n0").ok());
    EXPECT_EQ(count(c.table), c.limit);
    // Deleting n1 makes room for one row. The limit is on rows present, so the name that was
    // refused before must now be accepted.
    ASSERT_TRUE(
        db.store()->executeSQL(std::string("DELETE FROM ") + c.table + " WHERE name = 'n1'").ok());
    EXPECT_TRUE(c.write(db, "fresh").ok());
  }
}

TEST_F(DatabaseTest, LimitedUpsertWithLimitZeroOrMinusOne) {
  APMDatabase& db = open();
  APMDatabase::Record row{{Value("name"), Value("a")},
                          {Value("set_timestamp"), Value(1.0)},
                          {Value("value"), Value("x")}};
  // With limit 0 even an empty table takes no new key.
  EXPECT_FALSE(db.upsertDataType(row, "odm_values", "name", Value("a"), 0).ok());
  // -1 lifts the limit, so the key that was just refused goes in.
  EXPECT_TRUE(db.upsertDataType(row, "odm_values", "name", Value("a"), -1).ok());
  row[Value("value")] = Value("y");
  // Limit 0 passes this time because the key now exists and is only replaced; the value read below
  // must be the new one.
  EXPECT_TRUE(db.upsertDataType(row, "odm_values", "name", Value("a"), 0).ok());
  EXPECT_EQ(rows("SELECT value FROM odm_values")[0].at(Value("value")), Value("y"));
  // A missing record and an empty table name are both refused, although the key exists and the
  // limit is 1.
  EXPECT_FALSE(db.upsertDataType(std::nullopt, "odm_values", "name", Value("a"), 1).ok());
  EXPECT_FALSE(db.upsertDataType(row, "", "name", Value("a"), 1).ok());
}

TEST_F(DatabaseTest, RowIDConditionHasOnePlaceholderPerIdentifier) {
  // The identifiers themselves are not in the text: 3 of them give 3 question marks, and the
  // values have to be bound in addition.
  EXPECT_EQ(*APMStatementConditionWithRowIDs({7}), "rowid IN (?)");
  EXPECT_EQ(*APMStatementConditionWithRowIDs({1, 2, 3}), "rowid IN (?,?,?)");
  // An empty list is an error with code 3, not a condition that matches no row, so callers have to
  // handle it.
  auto empty = APMStatementConditionWithRowIDs({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 3);
}

// The per-event and per-bundle look-ups must read an index, not the whole table.
TEST_F(DatabaseTest, PerEventQueriesUseIndexes) {
  APMDatabase& db = open();
  // The texts stand here on their own, so a query changed elsewhere has to be changed here too for
  // its plan to stay covered.
  const std::vector<std::string> queries = {
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = 1 LIMIT 1)",
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = 1 ORDER BY rowid ASC LIMIT 10",
      "SELECT MAX(timestamp) FROM raw_events",
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)",
      "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)",
      "SELECT MAX(bundle_end_timestamp) FROM queue",
      "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events",
      "SELECT (SELECT MIN(rowid) FROM raw_events) AS low, (SELECT MAX(rowid) FROM raw_events) AS "
      "high",
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = 1 LIMIT 1)",
      "SELECT rowid, * FROM event_filters WHERE event_name = 'x'",
      "SELECT rowid, * FROM conditional_properties WHERE active=0 and trigger_event_name='x' and "
      "abs(1 - creation_timestamp) <= trigger_timeout",
  };
  for (const std::string& query : queries) {
    std::string plan;
    sqlite3_stmt* statement = nullptr;
    // EXPLAIN QUERY PLAN returns the steps SQLite would take without running the query, so empty
    // tables are enough.
    ASSERT_EQ(sqlite3_prepare_v2(db.store()->sqliteHandle(),
                                 ("EXPLAIN QUERY PLAN " + query).c_str(), -1, &statement, nullptr),
              SQLITE_OK)
        << query;
    // Column 3 holds the readable text of a step. The added semicolon marks where a step ends, and
    // the searches below depend on it.
    while (sqlite3_step(statement) == SQLITE_ROW)
      plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)) + std::string("; ");
    sqlite3_finalize(statement);
    EXPECT_EQ(plan.find("SCAN raw_events;"), std::string::npos) << query << " -> " << plan;
    bool scansWholeTable = false;
    for (const char* table : {"raw_events", "queue", "event_filters", "conditional_properties"}) {
      std::string scan = std::string("SCAN ") + table;
      size_t at = plan.find(scan);
      // A space after the table name means more follows, such as USING INDEX, and is let through.
      // "SCAN queue;" counts as a full scan, and so does a longer name with the same beginning,
      // such as raw_events_metadata.
      if (at != std::string::npos && plan.compare(at + scan.size(), 1, " ") != 0)
        scansWholeTable = true;
    }
    EXPECT_FALSE(scansWholeTable) << query << " -> " << plan;
  }
}

}  // namespace
