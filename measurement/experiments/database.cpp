/*
 * Keeps experiment snapshots as rows of three SQLite tables with the same columns, and moves them
 * from pending to launched and activated. Opening builds the store and then its tables; if either
 * step fails no store is held, and later operations answer closedError or log. Reads pass through
 * snapshotFromRecord, which joins the stored message with the columns beside it. Writes pass
 * through upsertSnapshot. Activation is several statements with no transaction of its own, so a
 * caller that needs all or nothing runs it inside performTransaction.
 */
#include "measurement/experiments/database.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "measurement/base/errors.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"

namespace {

// Becomes the LIMIT of fetchAll. The key allows one row per SDK name, so rows are cut off only
// past 100000 names.
constexpr int64_t kTableLimit = 100000;

// The primary key makes a second write for the same SDK meet its existing row. manually_activated
// may be NULL because activateSnapshot writes its rows without a mark.
const APMSqliteStore::ColumnInfo& snapshotColumns() {
  static const APMSqliteStore::ColumnInfo columns = {
      {"sdk_name", "TEXT NOT NULL PRIMARY KEY"},
      {"snapshotProto", "BLOB NOT NULL"},
      {"timestamp", "REAL NOT NULL"},
      {"manually_activated", "INTEGER"},
  };
  return columns;
}

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

// A column the record lacks reads as a default Value, so callers test the converted value and need
// no lookup of their own.
platform::Value field(const APMSqliteStore::Record& record, const char* column) {
  auto it = record.find(column);
  return it != record.end() ? it->second : platform::Value();
}

// Null when the column holds no bytes, the bytes do not parse, or the message gives no snapshot.
std::shared_ptr<APMESnapshot> snapshotFromRecord(const APMSqliteStore::Record& record) {
  // Held in a local because field returns by value: the pointer and the span below are used while
  // this Value lives.
  const platform::Value blob = field(record, "snapshotProto");
  const platform::Bytes* bytes = blob.bytesIf();
  if (bytes == nullptr) return nullptr;
  auto message = APMPBSnapshot::initWithBuffer(std::span<const uint8_t>(*bytes));
  if (!message) return nullptr;
  auto snapshot = APMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return nullptr;
  // The columns override what the new snapshot starts with. A time that is no number, or a mark
  // that is NULL, leaves the snapshot's own value.
  if (auto timestamp = field(record, "timestamp").toDouble()) snapshot->setTimestamp(*timestamp);
  if (auto manual = field(record, "manually_activated").toBool()) {
    snapshot->setManuallyActivated(*manual);
  }
  return snapshot;
}

}  // namespace

std::vector<std::shared_ptr<APMESnapshot>> APMESnapshotsFromRecords(
    const APMSqliteStore::Records& records) {
  std::vector<std::shared_ptr<APMESnapshot>> snapshots;
  for (const auto& record : records) {
    if (auto snapshot = snapshotFromRecord(record)) {
      snapshots.push_back(std::move(snapshot));
    } else {
      // No snapshot exists to name the SDK here, so the name comes from the key column.
      logLine(2, 820016, "Cannot create a snapshot from the proto", field(record, "sdk_name"));
    }
  }
  return snapshots;
}

std::unique_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::string& path) {
  if (path.empty()) {
    logLine(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  // The constructor is private, which rules out make_unique. On failure the unique_ptr destroys
  // the half-built object.
  std::unique_ptr<APMEDatabase> database(new APMEDatabase());
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

APMEDatabase::~APMEDatabase() = default;

// The context, "Init" or "Reset", goes into the log texts alone and changes nothing in the steps.
bool APMEDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath) {
  // The first open of a new home root has no measurement folder yet; the store reports a
  // folder it cannot make.
  (void)platform::files::createDirectories(std::filesystem::path(databasePath).parent_path());
  auto store = APMSqliteStore::initWithDatabasePath(databasePath);
  if (!store.ok()) {
    logLine(1, 810001,
            platform::format("Failed to open database (%@)", context) +
                (APMSqliteStore::isNoSpaceLeftError(store.error())
                     ? std::string(": ") + APMSqliteStore::kNoSpaceLeftText
                     : std::string()),
            store.error());
    return false;
  }
  // Must come before ensureAllTables, which works on store_.
  store_ = std::move(*store);
  if (ensureAllTables()) return true;
  logLine(1, 810002,
          platform::format("Failed to create or validate required database tables (%@)", context) +
              (noSpaceLeftAtOpen_ ? std::string(": ") + APMSqliteStore::kNoSpaceLeftText
                                  : std::string()));
  // The connection is closed before the file is settled below, and dropping the store makes isOpen
  // answer false.
  store_->closeDatabase();
  store_.reset();
  // Only a damaged file is kept aside; a full or failing device leaves it for the next start.
  if (auto deleted = APMSqliteStore::settleFileAfterFailedTables(databasePath, schemaDamaged_,
                                                                 noSpaceLeftAtOpen_);
      !deleted.ok()) {
    logLine(4, 810003,
            platform::format(
                "Failed to delete old database file after failed validation. Error (%@)", context),
            deleted.error());
  }
  return false;
}

// Stops at the first table that fails, so the two flags describe that failure. They are cleared
// first, or a reset could act on the outcome of an earlier open.
bool APMEDatabase::ensureAllTables() {
  schemaDamaged_ = false;
  noSpaceLeftAtOpen_ = false;
  if (!store_) return false;
  for (const char* table :
       {APMEActivatedSnapshotTable, APMELaunchedSnapshotTable, APMEPendingSnapshotTable}) {
    auto ensured = store_->ensureTableWithName(table, snapshotColumns(), {});
    if (!ensured.ok()) {
      logLine(1, 810004, "Failed to ensure table. Table, error", table, ensured.error());
      // Asked while the store still exists; initializeDatabaseResourcesWithContext drops it before
      // it uses the flags.
      schemaDamaged_ = store_->failureMeansDamage(ensured.error());
      noSpaceLeftAtOpen_ = APMSqliteStore::isNoSpaceLeftError(ensured.error());
      return false;
    }
  }
  return true;
}

void APMEDatabase::closeAndDelete() {
  if (!store_ || !store_->closeAndDeleteDatabase()) {
    logLine(4, 810005, "Failed to delete database data");
  }
  // Dropped even when the deletion failed, so the object is closed afterwards either way.
  store_.reset();
}

void APMEDatabase::reset() {
  // Copied first, since closeAndDelete drops the store that knows the path. A database already
  // closed has no path left, so reset cannot reopen it.
  const std::string path = store_ ? store_->databasePath() : std::string();
  closeAndDelete();
  if (path.empty() || !initializeDatabaseResourcesWithContext("Reset", path)) {
    logLine(1, 810006, "Cannot re-initialize the database");
  }
}

// A closed database answers false without running the block.
bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  if (!store_) {
    logLine(1, 810007, "Transaction failed. database is closed");
    return false;
  }
  auto done = store_->performTransactionWithError(block);
  if (!done.ok()) {
    logLine(1, 810007,
            platform::format("Transaction failed. %@", done.error().localizedDescription()));
    return false;
  }
  return true;
}

// Code 2 sets a closed database apart from the refused arguments, which answer code 1.
platform::Status APMEDatabase::closedError() const {
  return apm_errorWithCode(2, "Database is not open");
}

// `*` does not include rowid, so it is named. The order decides which rows a limit keeps: the
// lowest rowids. The table name is written into the text because SQL parameters stand for values,
// not names.
platform::Result<APMSqliteStore::Records> APMEDatabase::allDataTypesFromTableWithName(
    const std::string& tableName, int64_t tableLimit) {
  if (!store_) return closedError().error();
  return store_->recordsForQuery(
      platform::format("SELECT rowid, * FROM %@ ORDER BY rowid LIMIT %ld", tableName, tableLimit),
      {});
}

platform::Result<std::vector<std::shared_ptr<APMESnapshot>>> APMEDatabase::fetchAll(
    const std::string& table) {
  auto records = allDataTypesFromTableWithName(table, kTableLimit);
  // A failed read stays an error, so it cannot be mistaken for an empty table.
  if (!records.ok()) return records.error();
  return APMESnapshotsFromRecords(*records);
}

platform::Result<std::vector<std::shared_ptr<APMESnapshot>>>
APMEDatabase::fetchAllActivatedSnapshots() {
  return fetchAll(APMEActivatedSnapshotTable);
}

platform::Result<std::vector<std::shared_ptr<APMESnapshot>>>
APMEDatabase::fetchAllPendingSnapshots() {
  return fetchAll(APMEPendingSnapshotTable);
}

platform::Result<std::vector<std::shared_ptr<APMESnapshot>>>
APMEDatabase::fetchAllLaunchedSnapshots() {
  return fetchAll(APMELaunchedSnapshotTable);
}

platform::Status APMEDatabase::upsertSnapshot(const APMPBSnapshot& snapshot,
                                              const std::string& tableName, double timestamp,
                                              std::optional<bool> manuallyActivated) {
  if (!store_) return closedError();
  auto bytes = snapshot.protoBuffer();
  // The row's key is taken from the message itself, so the two agree. An empty name is refused
  // here because it would pass the column's NOT NULL.
  auto name = NANOGetString(&snapshot, 0);
  if (!bytes || !name || name->empty()) {
    return apm_errorWithCode(1, "Cannot store a snapshot without SDK name or bytes");
  }
  APMSqliteStore::Record record;
  record.insert_or_assign("sdk_name", *name);
  record.insert_or_assign("timestamp", timestamp);
  record.insert_or_assign("snapshotProto", std::move(*bytes));
  // Stored as 1 or 0. Without a value the column is left out of the record.
  if (manuallyActivated) record.insert_or_assign("manually_activated", int64_t{*manuallyActivated});
  return store_->upsertRecord(record, tableName);
}

// Ends at the first failure, with the earlier snapshots of the list already written.
platform::Status APMEDatabase::upsertPendingExperimentSnapshots(
    const std::vector<std::shared_ptr<APMESnapshot>>& snapshots) {
  for (const auto& snapshot : snapshots) {
    if (!snapshot) return apm_errorWithCode(1, "Received nil pending snapshot");
    auto stored = upsertSnapshot(*snapshot->proto(), APMEPendingSnapshotTable,
                                 snapshot->timestamp(), snapshot->manuallyActivated());
    if (!stored.ok()) return stored;
  }
  return {};
}

// Experiments {0, 7} give a launched row with 0 and an activated row with 7; {7, 9} give an
// activated row and leave the launched table alone.
platform::Status APMEDatabase::activateSnapshot(const std::shared_ptr<APMESnapshot>& snapshot,
                                                double timestamp) {
  if (!snapshot) return apm_errorWithCode(1, "Received nil pending snapshot");
  if (!store_) return closedError();
  std::shared_ptr<APMEExperiment> launched;
  std::vector<std::shared_ptr<APMEExperiment>> others;
  for (const auto& experiment : snapshot->experiments()) {
    if (experiment->experimentID() == APMELaunchedExperimentID) {
      launched = experiment;
    } else {
      others.push_back(experiment);
    }
  }
  if (launched) {
    auto row = APMESnapshot::initWithSDKName(snapshot->SDKName(), {launched});
    if (!row) return apm_errorWithCode(1, "Received empty SDK Name");
    auto stored = upsertSnapshot(*row->proto(), APMELaunchedSnapshotTable, timestamp, std::nullopt);
    if (!stored.ok()) return stored;
  }
  if (!others.empty()) {
    auto row = APMESnapshot::initWithSDKName(snapshot->SDKName(), others);
    if (!row) return apm_errorWithCode(1, "Received empty SDK Name");
    auto stored =
        upsertSnapshot(*row->proto(), APMEActivatedSnapshotTable, timestamp, std::nullopt);
    if (!stored.ok()) return stored;
  }
  // Comes last, so a failed write above returns with the pending row still there. The time bound
  // spares a newer fetch: a row stamped 300 outlives an activation at 200.
  auto deleted = store_->deleteRecordsFromTableWithName(
      APMEPendingSnapshotTable, platform::format("%@ = ? AND %@ <= ?", "sdk_name", "timestamp"),
      {snapshot->SDKName(), timestamp});
  if (!deleted.ok()) return deleted.error();
  return {};
}

platform::Status APMEDatabase::activatePendingSnapshotsAutomatically() {
  if (!store_) return closedError();
  // NOT applies to the whole comparison, so rows marked 1 are passed over. A NULL mark makes the
  // condition NULL, and such a row is not taken either.
  auto rows = store_->recordsForQuery(
      "SELECT rowid,* FROM pending_snapshot_table WHERE NOT manually_activated = ? ORDER BY rowid",
      {true});
  if (!rows.ok()) return rows.error();
  for (const auto& row : *rows) {
    const std::string name = field(row, "sdk_name").asString();
    if (auto snapshot = snapshotFromRecord(row)) {
      auto activated = activateSnapshot(snapshot, snapshot->timestamp());
      if (!activated.ok()) return activated;
    } else {
      // An unreadable row would stop every later start; drop it and keep the others.
      logLine(2, 820016, "Cannot create a snapshot from the proto", name);
    }
    // Deletes by name alone, which also reaches rows activateSnapshot leaves: the unreadable ones,
    // and one whose time is text, which SQLite orders above any number.
    auto deleted = deletePendingExperimentsOfSDKName(name);
    if (!deleted.ok()) return deleted;
  }
  return {};
}

platform::Status APMEDatabase::deleteStaleActivatedSnapshots() {
  if (!store_) return closedError();
  // A row exactly as old as the time to live goes too, because the condition is `<=`.
  const double cutOff = platform::Env::current().now() - APMEFlagTimeToLiveInSeconds;
  auto deleted = store_->deleteRecordsFromTableWithName(
      APMEActivatedSnapshotTable, platform::format("%@ <= ?", "timestamp"), {cutOff});
  if (!deleted.ok()) return deleted.error();
  return {};
}

platform::Status APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) return apm_errorWithCode(1, "Received empty SDK Name");
  return deleteExperimentsOfSDKName(SDKName, APMEActivatedSnapshotTable);
}

// Takes an empty name as it is: activatePendingSnapshotsAutomatically passes whatever the row
// held, and an error here would end its loop.
platform::Status APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName) {
  return deleteExperimentsOfSDKName(SDKName, APMEPendingSnapshotTable);
}

platform::Status APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName) {
  return deleteExperimentsOfSDKName(SDKName, APMELaunchedSnapshotTable);
}

// A name without a row is no error; the automatic activation relies on this when its row is
// already gone.
platform::Status APMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName,
                                                          const std::string& tableName) {
  if (!store_) return closedError();
  auto deleted = store_->deleteRecordsFromTableWithName(
      tableName, platform::format("%@=?", "sdk_name"), {SDKName});
  if (!deleted.ok()) return deleted.error();
  return {};
}
