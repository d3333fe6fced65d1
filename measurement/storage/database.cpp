// APMDatabase: opening, the schema and generic rows. Each family of tables has a file of its
// own (database_<family>.cpp).
#include "measurement/storage/database.h"

#include <algorithm>
#include <filesystem>

#include "measurement/base/errors.h"
#include "measurement/base/file_locations.h"
#include "measurement/storage/database_internal.h"
#include "measurement/storage/persisted_config.h"
#include "platform/foundation/format.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

namespace {

// Add-on columns are declared without NOT NULL in each table below. SQLite cannot add a NOT NULL
// column without a default to an existing table, so a new column belongs in `addOn` as a nullable
// one, and code that reads it has to accept a missing value.
struct TableSchema {
  const char* name;
  APMSqliteStore::ColumnInfo elementary;
  APMSqliteStore::ColumnInfo addOn;
  // Empty for each table but raw_events, whose timestamp is INTEGER among the elementary columns
  // and REAL here. ensureAllTables passes this list on only when it has entries.
  APMSqliteStore::ModifyColumnInfo modify;
};

const std::vector<TableSchema>& schema() {
  // An entry named "PRIMARY KEY" is not a column. Name and type joined read "PRIMARY KEY
  // (audience_id, filter_id)", a table constraint, which SQL accepts only after the column
  // definitions, so it has to stay last in its list.
  static const std::vector<TableSchema> tables = {
      {kAppMetadata,
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"},
        {"last_diagnostics_signal_upload_timestamp", "REAL"}},
       {}},
      {kRawEventsMetadata,
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {kRawEvents,
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {kEvents,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {kUserAttributes,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {kQueue,
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}, {"events_count", "INTEGER"}},
       {}},
      {kEventFilters,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", platform::format("(%@, %@)", "audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kPropertyFilters,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", platform::format("(%@, %@)", "audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kFilterValues,
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
      {kPurchases, {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kSubscriptions, {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kConditionalProperties,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {kODMValues,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {APMODMValueSetTimestamp, "REAL NOT NULL"},
        {APMODMValue, "TEXT NOT NULL"}},
       {},
       {}},
      {kDiagnosticsSignals,
       {{APMDiagnosticsSignalsTableColumnSignalName, "TEXT NOT NULL"},
        {APMDiagnosticsSignalsTableColumnMetadata, "TEXT NOT NULL"},
        {APMDiagnosticsSignalsTableColumnCount, "INTEGER NOT NULL"},
        {"last_increment_timestamp", "REAL NOT NULL"},
        {"PRIMARY KEY", platform::format("(%@, %@)", "signal_name", "metadata")}},
       {},
       {}},
  };
  return tables;
}

// The queries run for every event or bundle look rows up by these columns; without an index
// each would read the whole table. Indexes change no stored value, so older files simply gain
// them when opened.
const std::vector<const char*>& indexStatements() {
  // These run at each opening, which IF NOT EXISTS allows. It compares names only, so a changed
  // definition under an old name would not reach existing files; it needs a new name. The two
  // is_realtime indexes are partial and hold just the rows with 1, so a query must carry that
  // condition for SQLite to use them. Table names are spelled out here and must match the
  // constants used in schema().
  static const std::vector<const char*> statements = {
      "CREATE INDEX IF NOT EXISTS raw_events_metadata_fingerprint_index ON "
      "raw_events(metadata_fingerprint)",
      "CREATE INDEX IF NOT EXISTS raw_events_timestamp_index ON raw_events(timestamp)",
      "CREATE INDEX IF NOT EXISTS raw_events_realtime_index ON raw_events(is_realtime) WHERE "
      "is_realtime = 1",
      "CREATE INDEX IF NOT EXISTS queue_realtime_index ON queue(is_realtime) WHERE "
      "is_realtime = 1",
      "CREATE INDEX IF NOT EXISTS queue_end_timestamp_index ON queue(bundle_end_timestamp)",
      "CREATE INDEX IF NOT EXISTS event_filters_event_name_index ON event_filters(event_name)",
      "CREATE INDEX IF NOT EXISTS property_filters_property_name_index ON "
      "property_filters(property_name)",
      "CREATE INDEX IF NOT EXISTS conditional_properties_trigger_index ON "
      "conditional_properties(trigger_event_name)",
  };
  return statements;
}

}  // namespace

// Puts '!' before the two LIKE wildcards and before '!' itself, so "50%_a!" becomes "50!%!_a!!".
// LIKE has no escape character by default in SQLite, so the statement using the result must say
// ESCAPE '!'. Going byte by byte is fine for UTF-8, where these ASCII values do not occur inside
// longer characters.
std::string APMEscapedLikePattern(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

// The text holds placeholders, not the identifiers, so the caller must bind the same list, in the
// same number, as parameters. SQLite limits the parameters of one statement, and keeping the list
// within that limit is up to the caller.
Result<std::string> APMStatementConditionWithRowIDs(const std::vector<int64_t>& rowIDs) {
  if (rowIDs.empty()) return fail(3, "Received empty row IDs to process");
  return "rowid IN (" + placeholders(rowIDs.size()) + ")";
}

// ---------------------------------------------------------------------------------------------
// Opening, schema and generic rows.

Result<std::shared_ptr<APMDatabase>> APMDatabase::initWithDatabaseName(
    const std::string& name, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (name.empty()) return fail(1, "Received empty database name in init");
  std::shared_ptr<APMDatabase> database(new APMDatabase(APMFilePathForDatabaseName(name), nullptr));
  // Opening runs on the new object before anyone else can hold it. If it fails, the object goes
  // away with the shared pointer and the caller gets just the error.
  Status status = database->initializeDatabaseResourcesWithContext("Init", database->databasePath_);
  if (!status.ok()) return Failure(status.error());
  // Set after the opening has succeeded, so code that runs during the opening cannot count on it.
  database->persistedConfig_ = std::move(persistedConfig);
  return database;
}

// The row functions below reach SQLite through here, which gives them the queue check and one
// common error when no store is open. The pointer still belongs to store_ and ends with it at a
// reset, so it should be used within the call and not kept.
Result<APMSqliteStore*> APMDatabase::openStore() const {
  platform::assertOnQueue(queue_, "APMDatabase query");
  if (!store_) return fail(2, "Database not open");
  return store_.get();
}

// Shared by the first opening and by reset(). The order matters: the store, then tables and
// indexes, then the app metadata row, which needs its table, then leftover acknowledged bundles.
// Each error return leaves store_ null.
Status APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                           const std::string& databasePath) {
  platform::assertOnQueue(queue_, "APMDatabase open");
  // Dropped first, so that a failed open below does not leave the previous store in use.
  store_.reset();
  auto store = APMSqliteStore::initWithDatabasePath(databasePath);
  if (!store.ok()) return store.error();
  store_ = std::move(*store);
  if (!ensureAllTables()) {
    const bool noSpace = noSpaceLeftAtOpen_;
    monitorLog(
        1, 12002,
        platform::format("Failed to create or validate required database tables (%@)", context) +
            (noSpace ? std::string(": ") + APMSqliteStore::kNoSpaceLeftText : std::string()),
        context);
    // The connection is given up before the next step, which may delete the file under it.
    store_.reset();
    // A busy, locked, full or failing disk says nothing about the tables: the rows stay for
    // the next attempt. Only tables that break their conditions, or a damaged file, go.
    Status settled =
        APMSqliteStore::settleFileAfterFailedTables(databasePath, schemaDamaged_, noSpace);
    // Failing to remove the file is logged but does not change the result: the caller gets the
    // same table error either way.
    if (!settled.ok()) {
      monitorLog(
          4, 12003,
          platform::format("Failed to delete old database file after failed validation. Error (%@)",
                           context),
          context, settled.error());
    }
    return apm_errorWithCode(2, "Failed to create or validate required database tables");
  }
  if (!initializeAppMetadata()) {
    monitorLog(1, 12004, platform::format("Failed to initialize App Metadata table (%@)", context),
               context);
    // A failed open or reset leaves no store behind: every call fails until the next reset.
    store_.reset();
    return apm_errorWithCode(2, "Failed to initialize App Metadata table");
  }
  // Bundles acknowledged in an earlier run that could not delete them go before anything reads
  // the queue; should this fail too, uploads wait for it.
  if (acknowledgedLeft_.empty()) acknowledgedLeft_ = acknowledgedBundlesRecorded();
  (void)deleteAcknowledgedBundlesLeft();
  // Leftover bundles that could not be deleted do not make the opening fail; the store stays
  // usable.
  return {};
}

// Stops at the first failure, so the two flags describe that error and not a later one. The
// opening code reads them to decide what happens to the file, which is why they are cleared at the
// start of each attempt.
bool APMDatabase::ensureAllTables() {
  schemaDamaged_ = false;
  noSpaceLeftAtOpen_ = false;
  if (!store_) return false;
  // Asks the open store to judge the error, so it has to run before the caller drops store_.
  auto failed = [this](const std::string& what, const platform::Error& error) {
    monitorLog(1, 12047, "Failed to ensure table. Table, error", what, error);
    schemaDamaged_ = store_->failureMeansDamage(error);
    noSpaceLeftAtOpen_ = APMSqliteStore::isNoSpaceLeftError(error);
    return false;
  };
  for (const TableSchema& table : schema()) {
    Status status =
        table.modify.empty()
            ? store_->ensureTableWithName(table.name, table.elementary, table.addOn)
            : store_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify);
    if (!status.ok()) return failed(table.name, status.error());
  }
  // Indexes come after the whole table loop because they name columns that the loop may just have
  // added, such as is_realtime on queue.
  for (const char* statement : indexStatements()) {
    Status status = store_->executeSQL(statement);
    if (!status.ok()) return failed(statement, status.error());
  }
  return true;
}

// Makes sure the metadata row exists and leaves an existing one untouched, so the bundle counters
// survive a restart. Looking and writing share one transaction.
bool APMDatabase::initializeAppMetadata() {
  return performTransaction([this] {
    auto metadata = queryAppMetadata();
    if (!metadata.ok()) {
      monitorLog(1, 12005, "Failed to query app metadata");
      return false;
    }
    // Two levels are checked: a failed query has returned above, while an empty optional here
    // means the query worked and found no row.
    if (*metadata) return true;
    Record record{{Value("last_bundle_index"), Value(0)},
                  {Value("last_delivery_index"), Value(0)},
                  {Value("last_bundle_start_timestamp"), Value(0.0)},
                  {Value("last_bundle_end_timestamp"), Value(0.0)},
                  {Value("last_diagnostics_signal_upload_timestamp"), Value(0.0)},
                  {Value("rowid"), Value(1)}};
    // The limit of 1 keeps this a single-row table. With no row of rowid 1 and a total of 0, the
    // insert passes; if a row with another rowid were there, the total of 1 would meet the limit
    // and the write would be refused. The text "1" still matches rowid 1, because SQLite converts
    // it when comparing with an integer column.
    Status written = upsertDataType(record, kAppMetadata, "rowid", Value("1"), 1);
    if (!written.ok()) {
      monitorLog(1, 12006, "Unable to update the app metadata. Error", written.error());
      return false;
    }
    return true;
  });
}

Status APMDatabase::reset() {
  platform::assertOnQueue(queue_, "APMDatabase reset");
  // Without an open store (an earlier reset failed) the file still holds the data to wipe.
  const bool deleted =
      store_ ? store_->closeAndDeleteDatabase() : storage::db::deleteDatabaseFiles(databasePath_);
  // Dropped even when deleting failed, so later calls report that the database is not open instead
  // of working on a file that may be partly gone.
  store_.reset();
  // Leaves before the lists below are cleared: the file may still hold the bundles they name.
  if (!deleted) return apm_errorWithCode(2, "Failed to delete database data");
  // The bundles it names went with the file.
  acknowledgedLeft_.clear();
  uploading_.clear();
  (void)uploadReserve_.giveUpRoom(0);
  // Reopening comes last because it deletes the bundles acknowledgedLeft_ names. Row identifiers
  // kept from the old file could match new rows in the fresh one.
  return initializeDatabaseResourcesWithContext("Reset", databasePath_);
}

// Runs `block` in one store transaction and returns true only if the store reports success.
// `dropped` labels what is lost when the device is full; failures are counted per label, and the
// label "event" gets its own figure in the message logged once writing works again. The block must
// leave store_ in place, because the handle taken here is used again after it.
bool APMDatabase::performTransaction(const std::function<bool()>& block,
                                     const std::string& dropped) {
  platform::assertOnQueue(queue_, "APMDatabase transaction");
  sqlite3* handle = store_ ? store_->sqliteHandle() : nullptr;
  // SQLite's running total of changed rows on this connection. Comparing it before and after shows
  // whether this transaction wrote: 120 and then 120 means that it only read.
  const int64_t changesBefore = handle ? sqlite3_total_changes64(handle) : 0;
  Status status = store_ ? store_->performTransactionWithError(block)
                         : Status(apm_errorWithCode(2, "Database not open"));
  if (!status.ok()) {
    const bool noSpace = APMSqliteStore::isNoSpaceLeftError(status.error());
    // A full device refuses every write until space returns: one line says so, not one per
    // event.
    if (!noSpace || noSpaceDrops_.empty()) {
      // Decided before the count below goes up. With three full-device failures in a row, the
      // first finds noSpaceDrops_ empty and is logged, and the other two are only counted. Other
      // errors are logged each time.
      monitorLog(1, 12056,
                 platform::format("Transaction failed. %@", status.error().localizedDescription()));
    }
    if (noSpace) ++noSpaceDrops_[dropped];
    return false;
  }
  // Only a transaction that wrote shows the space is back: one that only read commits on a full
  // device too.
  const bool wrote = handle && sqlite3_total_changes64(handle) != changesBefore;
  if (!noSpaceDrops_.empty() && wrote) {
    int64_t total = 0;
    // With 5 drops under "event" and 2 under another label, the message gives 7 and 5.
    for (const auto& [what, count] : noSpaceDrops_) total += count;
    const auto events = noSpaceDrops_.find("event");
    monitorLog(1, 12061,
               "The device has space again. Writes dropped while it had none, events among them",
               total, events == noSpaceDrops_.end() ? int64_t{0} : events->second);
    // Clearing also lets the next full-device failure be logged again, since an empty map is what
    // marks the first one.
    noSpaceDrops_.clear();
  }
  return true;
}

// Without a store the block still runs, and its queries each return their own "not open" error, so
// the caller handles that case where it reads the results.
void APMDatabase::performReadsTogether(const std::function<void()>& block) {
  platform::assertOnQueue(queue_, "APMDatabase transaction");
  if (store_) {
    store_->performReadsTogether(block);
  } else if (block) {
    block();
  }
}

Result<APMDatabase::Records> APMDatabase::records(const std::string& query, const List& parameters,
                                                  const APMSqliteStore::RowFilter& filter) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  // An empty filter takes the call without one, so callers that want each row need not supply a
  // filter that accepts everything.
  return filter ? (*store)->recordsForQuery(query, parameters, filter)
                : (*store)->recordsForQuery(query, parameters);
}

Result<Value> APMDatabase::number(const std::string& query, const List& parameters) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  return (*store)->numberForQuery(query, parameters);
}

Result<bool> APMDatabase::boolean(const std::string& query, const List& parameters) {
  auto value = number(query, parameters);
  if (!value.ok()) return Failure(value.error());
  // Any value other than zero counts as true, so a query that counts rows works as an existence
  // test: 3 gives true, 0 gives false.
  return value->asInt() != 0;
}

Result<int64_t> APMDatabase::deleteWhere(const std::string& table, const std::string& condition,
                                         const List& parameters) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  return (*store)->deleteRecordsFromTableWithName(table, condition, parameters);
}

// Newest means highest rowid. With rowids 5 to 104 and keep = 100 the span is 104 - 5 + 1 = 100,
// and nothing is walked. With keep = 50 the rows 5 to 54 go. Gaps make the span too large but do
// no harm: rowids 1 and 1000 with keep = 10 reach the delete, where the offset skips both rows.
Result<int64_t> APMDatabase::trimToNewestRows(const std::string& table, int64_t keep) {
  // The span of row identifiers bounds the row count from above, and reading the two ends of
  // the rowid tree is cheap; only a table that may hold more than `keep` rows is walked.
  // Two sub-queries: SQLite reads an end of the tree only for a lone MIN or MAX.
  auto span = records("SELECT (SELECT MIN(rowid) FROM " + table +
                          ") AS low, (SELECT MAX(rowid) FROM " + table + ") AS high",
                      {});
  if (!span.ok()) return Failure(span.error());
  if (span->empty()) return int64_t{0};
  auto low = intColumn(span->front(), "low");
  auto high = intColumn(span->front(), "high");
  // On an empty table MIN and MAX are NULL, so both columns come back without a value: there is
  // nothing to trim.
  if (!low || !high) return int64_t{0};
  if (keep > 0 && *high - *low + 1 <= keep) return int64_t{0};
  // SQLite accepts OFFSET only together with LIMIT, and LIMIT -1 means no limit, so the inner
  // query yields each row after the newest `keep`. A negative `keep` is raised to 0, which deletes
  // all rows.
  return deleteWhere(
      table, "rowid IN (SELECT rowid FROM " + table + " ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(std::max<int64_t>(keep, 0))});
}

// Hands the record to the same upsertRecord as upsertDataType, but without a row limit. The codes
// differ between the two: here a missing record gives 2, there it gives 1.
Status APMDatabase::insertDataType(const std::optional<Record>& record, const std::string& table) {
  if (table.empty()) return apm_errorWithCode(1, "Received empty table name for inserting");
  if (!record) return apm_errorWithCode(2, "Failed to insert empty record");
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->upsertRecord(*record, table);
}

// `columnName` and `columnValue` must name the row that the record itself would replace, because
// the limit check relies on them alone and does not look into the record. A `tableLimit` of -1
// switches the check off.
Status APMDatabase::upsertDataType(const std::optional<Record>& record, const std::string& table,
                                   const std::string& columnName, const Value& columnValue,
                                   int64_t tableLimit) {
  if (!record) return apm_errorWithCode(1, "Received empty data type to upsert");
  if (table.empty()) return apm_errorWithCode(1, "Received empty table name for checking upsert");
  auto store = openStore();
  if (!store.ok()) return store.error();
  if (tableLimit != -1) {
    // Looks for the key first. With a limit of 100 and 100 rows, a record with a known key is
    // written and one with a new key is refused.
    auto existing = (*store)->rowCountForTableWithName(table, columnName, columnValue);
    if (!existing.ok()) return existing.error();
    // A replacement is always allowed, so the table is counted only for a new key.
    if (*existing == 0) {
      auto total = (*store)->rowCountForTableWithName(table);
      if (!total.ok()) return total.error();
      // A limit of 0, or a negative one other than -1, refuses new keys even in an empty table,
      // while existing rows can still be replaced.
      if (tableLimit < 1 || *total >= tableLimit)
        return apm_errorWithCode(2, "Failed to insert data type. Table is full");
    }
  }
  return (*store)->upsertRecord(*record, table);
}

Status APMDatabase::updateDataType(const std::optional<Record>& record, const std::string& table,
                                   const std::string& columnName, const Value& columnValue) {
  if (!record) return apm_errorWithCode(1, "Received empty data type to update");
  if (table.empty()) return apm_errorWithCode(1, "Received empty table name for updating");
  auto store = openStore();
  if (!store.ok()) return store.error();
  // An UPDATE that matches no row is not an error in SQL, so the row is counted first to let the
  // caller learn that it does not exist. If several rows match the column, the update covers more
  // than one, so the column should identify a single row.
  auto existing = (*store)->rowCountForTableWithName(table, columnName, columnValue);
  if (!existing.ok()) return existing.error();
  if (*existing == 0) return apm_errorWithCode(2, "Failed to update record. Item doesn't exist");
  return (*store)->updateRecord(*record, table, columnName, columnValue);
}
