#include "measurement/storage/database.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>

#include "measurement/rules/data_type_validator.h"
#include "measurement/config/remote_config.h"
#include "measurement/rules/event_names.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/messages/messages.h"
#include "measurement/base/file_locations.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "utilities/gzip.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// Message slots.
constexpr int32_t kEventParams = 0, kEventName = 1, kEventPrevious = 3;
constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4,
                  kParamNested = 5;
constexpr int32_t kBundleEvents = 1, kBundleEndTimestamp = 5, kBundleAppID = 14,
                  kBundleRetryCount = 35;
constexpr int32_t kConfigAppID = 1;
constexpr int32_t kEventFilterDynamic = 5, kEventFilterSequence = 6, kEventFilterSessionScoped = 7;
constexpr int32_t kPropertyFilterDynamic = 3, kPropertyFilterSequence = 4,
                  kPropertyFilterSessionScoped = 5;

constexpr int64_t kRetryCountMax = std::numeric_limits<int32_t>::max();

constexpr const char* kAppMetadata = "app_metadata";
constexpr const char* kRawEventsMetadata = "raw_events_metadata";
constexpr const char* kRawEvents = "raw_events";
constexpr const char* kEvents = "events";
constexpr const char* kEventsSnapshot = "events_snapshot";
constexpr const char* kUserAttributes = "user_attributes";
constexpr const char* kQueue = "queue";
constexpr const char* kEventFilters = "event_filters";
constexpr const char* kPropertyFilters = "property_filters";
constexpr const char* kFilterValues = "audience_filter_values";
constexpr const char* kPurchases = "purchase_transactions";
constexpr const char* kSubscriptions = "subscriptions";
constexpr const char* kConditionalProperties = "conditional_properties";
constexpr const char* kODMValues = "odm_values";
constexpr const char* kDiagnosticsSignals = "diagnostics_signals";

struct TableSchema {
  const char* name;
  APMSqliteStore::ColumnInfo elementary;
  APMSqliteStore::ColumnInfo addOn;
  APMSqliteStore::ModifyColumnInfo modify;
};

const std::vector<TableSchema>& schema() {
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

template <class... A>
void monitorLog(int64_t level, int64_t code, std::string_view message, A&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<A>(contexts)...);
}

Failure fail(int64_t code, const std::string& description) {
  return Failure(apm_errorWithCode(code, description));
}

double now() { return platform::Env::current().now(); }

const Value& column(const APMSqliteStore::Record& row, const char* name) {
  auto it = row.find(Value(name));
  return it == row.end() ? platform::nullValue() : it->second;
}

const Bytes* bytesColumn(const APMSqliteStore::Record& row, const char* name) {
  return column(row, name).bytesIf();
}

std::string stringColumn(const APMSqliteStore::Record& row, const char* name) {
  const std::string* text = column(row, name).stringIf();
  return text ? *text : std::string();
}

// A column value for an APMValue: text, a double, or else a 64-bit integer.
Value APMObjectFromValue(const APMValue& value) {
  if (const std::string* text = value.stringValue()) return Value(*text);
  if (value.isDouble()) return Value(value.doubleValue());
  return Value(value.int64Value());
}

std::string placeholders(size_t count) {
  std::string text = count > 0 ? "?" : "";
  for (size_t i = 1; i < count; ++i) text += ",?";
  return text;
}

std::optional<int64_t> intColumn(const APMSqliteStore::Record& row, const char* name) {
  const Value& v = column(row, name);
  if (!v.isNumber()) return std::nullopt;
  return v.asInt();
}

std::optional<double> doubleColumn(const APMSqliteStore::Record& row, const char* name) {
  const Value& v = column(row, name);
  if (!v.isNumber()) return std::nullopt;
  return v.asDouble();
}

std::optional<double> optionalNumber(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  return v.asDouble();
}

std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string APMEscapedLikePattern(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

Result<std::string> APMStatementConditionWithRowIDs(const std::vector<int64_t>& rowIDs) {
  if (rowIDs.empty()) return fail(3, "Received empty row IDs to process");
  return "rowid IN (" + placeholders(rowIDs.size()) + ")";
}

Bytes APMNSDataFromEvent(const APMEvent& event) {
  auto proto = event.protoEvent();
  return proto ? proto->protoBuffer().value_or(Bytes()) : Bytes();
}

Result<APMEvent> APMEventFromNSData(const Value& data) {
  const Bytes* bytes = data.bytesIf();
  if (!bytes) return fail(2, "Failed to convert data to an event. Data must be a NSData instance");
  auto proto = APMPBEvent::initWithBuffer(bytes);
  if (!proto) return fail(2, "Failed to parse event from data");
  auto event = APMEvent::initWithEventProto(*proto);
  if (!event) return fail(2, "Failed to initialize event from proto data");
  return std::move(*event);
}

namespace {

// The value of a parameter that carries a string, integer or double; nullopt otherwise.
std::optional<APMValue> scalarOfParam(const apmpb::RecordView& param) {
  if (param.hasField(kParamString))
    return APMValue(std::string(param.getString(kParamString).value_or("")));
  if (param.hasField(kParamInt)) return APMValue(param.getInt64(kParamInt));
  if (param.hasField(kParamDouble)) return APMValue(param.getDouble(kParamDouble));
  return std::nullopt;
}

// Adds the entries one EventParam converts to; a failure adds nothing. Reads the record in place
// rather than through copies of every nested parameter.
Status addParamEntries(const apmpb::RecordView& param, bool nested, APMParameters& into) {
  std::optional<std::string_view> name = param.getString(kParamName);
  if (!nested && (!name || name->empty())) return fail(1, "Event parameter name is empty");
  if (auto value = scalarOfParam(param)) {
    if (name) into.insert_or_assign(std::string(*name), std::move(*value));
    return Status();
  }
  auto children = param.items(kParamNested);
  if (!children || children->empty()) return fail(2, "Failed to parse invalid event params data");
  if (!nested) {
    APMValue::Array items;
    items.reserve(children->size());
    for (const auto& child : *children) {
      APMParameters item;
      if (addParamEntries(child, true, item).ok()) items.push_back(std::move(item));
    }
    into.insert_or_assign(std::string(*name), APMValue(std::move(items)));
    return Status();
  }
  for (const auto& child : *children) {
    auto childName = child.getString(kParamName);
    if (!childName) continue;
    // A named scalar child converts to exactly {its name: its value}.
    if (auto value = scalarOfParam(child)) {
      into.insert_or_assign(std::string(*childName), std::move(*value));
      continue;
    }
    APMParameters converted;
    if (!addParamEntries(child, true, converted).ok()) continue;
    auto it = converted.find(std::string(*childName));
    if (it != converted.end()) into.insert_or_assign(it->first, std::move(it->second));
  }
  return Status();
}

}  // namespace

Result<APMParameters> APMParamDictionaryFromEventParam(const APMPBEventParam* param, bool nested) {
  if (param == nullptr) return fail(1, "Failed to parse empty event params data");
  APMParameters entries;
  Status added = addParamEntries(apmpb::RecordView(*param), nested, entries);
  if (!added.ok()) return Failure(added.error());
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Opening, schema and generic rows.

Result<std::shared_ptr<APMDatabase>> APMDatabase::initWithDatabaseName(
    const std::string& name, std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (name.empty()) return fail(1, "Received empty database name in init");
  std::shared_ptr<APMDatabase> database(new APMDatabase(APMFilePathForDatabaseName(name), nullptr));
  Status status = database->initializeDatabaseResourcesWithContext("Init", database->databasePath_);
  if (!status.ok()) return Failure(status.error());
  database->persistedConfig_ = std::move(persistedConfig);
  return database;
}

Result<APMSqliteStore*> APMDatabase::openStore() const {
  if (!store_) return fail(2, "Database not open");
  return store_.get();
}

Status APMDatabase::initializeDatabaseResourcesWithContext(const std::string& context,
                                                           const std::string& databasePath) {
  store_.reset();
  auto store = APMSqliteStore::initWithDatabasePath(databasePath);
  if (!store.ok()) return store.error();
  store_ = std::move(*store);
  if (!ensureAllTables()) {
    monitorLog(1, 12002, "Failed to create or validate required database tables (%@)", context);
    store_.reset();
    // A busy, locked, full or failing disk says nothing about the tables: the rows stay for
    // the next attempt. Only tables that break their conditions, or a damaged file, go.
    if (schemaDamaged_) {
      Status deleted = APMDeleteFile(databasePath);
      if (!deleted.ok()) {
        monitorLog(4, 12003,
                   "Failed to delete old database file after failed validation. Error (%@)",
                   context, deleted.error());
      }
    }
    return apm_errorWithCode(2, "Failed to create or validate required database tables");
  }
  if (!initializeAppMetadata()) {
    monitorLog(1, 12004, "Failed to initialize App Metadata table (%@)", context);
    return apm_errorWithCode(2, "Failed to initialize App Metadata table");
  }
  return {};
}

bool APMDatabase::ensureAllTables() {
  schemaDamaged_ = false;
  if (!store_) return false;
  // Code 2 is a table that breaks its conditions; a failed SQLite call counts as damage only
  // when SQLite itself calls the file corrupt or no database.
  auto failed = [this](const std::string& what, const platform::Error& error) {
    monitorLog(1, 12047, "Failed to ensure table. Table, error", what, error);
    int sqliteCode = sqlite3_extended_errcode(store_->sqliteHandle()) & 0xff;
    schemaDamaged_ = error.code == 2 || sqliteCode == SQLITE_CORRUPT || sqliteCode == SQLITE_NOTADB;
    return false;
  };
  for (const TableSchema& table : schema()) {
    Status status =
        table.modify.empty()
            ? store_->ensureTableWithName(table.name, table.elementary, table.addOn)
            : store_->ensureTableWithName(table.name, table.elementary, table.addOn, table.modify);
    if (!status.ok()) return failed(table.name, status.error());
  }
  for (const char* statement : indexStatements()) {
    Status status = store_->executeSQL(statement);
    if (!status.ok()) return failed(statement, status.error());
  }
  return true;
}

bool APMDatabase::initializeAppMetadata() {
  return performTransaction([this] {
    auto metadata = queryAppMetadata();
    if (!metadata.ok()) {
      monitorLog(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (*metadata) return true;
    Record record{{Value("last_bundle_index"), Value(0)},
                  {Value("last_delivery_index"), Value(0)},
                  {Value("last_bundle_start_timestamp"), Value(0.0)},
                  {Value("last_bundle_end_timestamp"), Value(0.0)},
                  {Value("last_diagnostics_signal_upload_timestamp"), Value(0.0)},
                  {Value("rowid"), Value(1)}};
    Status written = upsertDataType(record, kAppMetadata, "rowid", Value("1"), 1);
    if (!written.ok()) {
      monitorLog(1, 12006, "Unable to update the app metadata. Error", written.error());
      return false;
    }
    return true;
  });
}

Status APMDatabase::reset() {
  if (store_ && !store_->closeAndDeleteDatabase()) {
    store_.reset();
    return apm_errorWithCode(2, "Failed to delete database data");
  }
  store_.reset();
  return initializeDatabaseResourcesWithContext("Reset", databasePath_);
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  Status status = store_ ? store_->performTransactionWithError(block)
                         : Status(apm_errorWithCode(2, "Database not open"));
  if (!status.ok()) {
    monitorLog(1, 12056,
               platform::format("Transaction failed. %@", status.error().localizedDescription()));
    return false;
  }
  return true;
}

Result<APMDatabase::Records> APMDatabase::records(const std::string& query, const List& parameters,
                                                  const APMSqliteStore::RowFilter& filter) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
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
  return value->asInt() != 0;
}

Result<int64_t> APMDatabase::deleteWhere(const std::string& table, const std::string& condition,
                                         const List& parameters) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  return (*store)->deleteRecordsFromTableWithName(table, condition, parameters);
}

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
  if (!low || !high) return int64_t{0};
  if (keep > 0 && *high - *low + 1 <= keep) return int64_t{0};
  return deleteWhere(
      table, "rowid IN (SELECT rowid FROM " + table + " ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(std::max<int64_t>(keep, 0))});
}

Status APMDatabase::insertDataType(const std::optional<Record>& record, const std::string& table) {
  if (table.empty()) return apm_errorWithCode(1, "Received empty table name for inserting");
  if (!record) return apm_errorWithCode(2, "Failed to insert empty record");
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->upsertRecord(*record, table);
}

Status APMDatabase::upsertDataType(const std::optional<Record>& record, const std::string& table,
                                   const std::string& columnName, const Value& columnValue,
                                   int64_t tableLimit) {
  if (!record) return apm_errorWithCode(1, "Received empty data type to upsert");
  if (table.empty()) return apm_errorWithCode(1, "Received empty table name for checking upsert");
  auto store = openStore();
  if (!store.ok()) return store.error();
  if (tableLimit != -1) {
    auto existing = (*store)->rowCountForTableWithName(table, columnName, columnValue);
    if (!existing.ok()) return existing.error();
    // A replacement is always allowed, so the table is counted only for a new key.
    if (*existing == 0) {
      auto total = (*store)->rowCountForTableWithName(table);
      if (!total.ok()) return total.error();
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
  auto existing = (*store)->rowCountForTableWithName(table, columnName, columnValue);
  if (!existing.ok()) return existing.error();
  if (*existing == 0) return apm_errorWithCode(2, "Failed to update record. Item doesn't exist");
  return (*store)->updateRecord(*record, table, columnName, columnValue);
}

// ---------------------------------------------------------------------------------------------
// Raw events and their metadata.

int64_t APMDatabase::fingerprintOfMetadata(const APMPBMeasurementBundle& metadata) {
  Bytes bytes = metadata.protoBuffer().value_or(Bytes());
  return static_cast<int64_t>(apm_64LSBMD5(bytes));
}

Status APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata) {
  std::optional<Bytes> bytes = metadata.protoBuffer();
  if (!bytes || bytes->empty())
    return apm_errorWithCode(
        3, "Received empty measurement bundle metadata for getting dictionary representation");
  int64_t fingerprint = static_cast<int64_t>(apm_64LSBMD5(*bytes));
  auto exists = boolean(
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? LIMIT 1)",
      {Value(fingerprint)});
  if (!exists.ok()) return exists.error();
  if (*exists) return {};
  Record record{{Value("metadata_fingerprint"), Value(fingerprint)},
                {Value("metadata"), Value(std::move(*bytes))}};
  return upsertDataType(record, kRawEventsMetadata, "metadata_fingerprint", Value(fingerprint),
                        APMDatabaseRawEventsMetadataMaxCount);
}

Result<std::shared_ptr<APMPBMeasurementBundle>> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint) {
  auto rows = records("SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                      {Value(fingerprint)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::shared_ptr<APMPBMeasurementBundle>();
  const Bytes* bytes = bytesColumn(rows->front(), "metadata");
  if (!bytes || bytes->empty())
    return fail(3, "Event metadata should not be empty for getting measurement bundle");
  auto bundle = APMPBMeasurementBundle::initWithBuffer(bytes);
  if (!bundle) return fail(2, "Unable to parse bundle from decompressed data");
  return bundle;
}

Status APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint) {
  auto deleted = deleteWhere(kRawEventsMetadata, "metadata_fingerprint == ?", {Value(fingerprint)});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Status APMDatabase::deleteUnusedRawEventsMetadata() {
  auto deleted = deleteWhere(
      kRawEventsMetadata,
      "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

namespace {

std::optional<APMSqliteStore::Record> APMDictionaryFromRawEvent(const APMEvent& event,
                                                                int64_t fingerprint,
                                                                bool isRealtime) {
  auto proto = event.protoEvent();
  if (!proto) return std::nullopt;
  // The name has its own column.
  NANOClearField(proto.get(), kEventName);
  return APMSqliteStore::Record{{Value("name"), Value(event.name())},
                                {Value("timestamp"), Value(event.timestamp())},
                                {Value("metadata_fingerprint"), Value(fingerprint)},
                                {Value("data"), Value(proto->protoBuffer().value_or(Bytes()))},
                                {Value("is_realtime"), Value(isRealtime ? 1 : 0)}};
}

}  // namespace

Status APMDatabase::insertRawEvent(const std::optional<APMEvent>& event,
                                   int64_t metadataFingerprint, bool isRealtime) {
  if (!event) return apm_errorWithCode(1, "Received empty event for inserting in the database");
  auto record = APMDictionaryFromRawEvent(*event, metadataFingerprint, isRealtime);
  if (!record)
    return apm_errorWithCode(3,
                             "Received empty raw event data for getting dictionary representation");
  return insertDataType(record, kRawEvents);
}

Status APMDatabase::updateRawEvent(const APMRawEventData& data) {
  auto record = APMDictionaryFromRawEvent(data.rawEvent(), data.metadataFingerprint(),
                                          data.rawEvent().isRealtime());
  if (!record)
    return apm_errorWithCode(3,
                             "Received empty raw event data for getting dictionary representation");
  return updateDataType(record, kRawEvents, "rowid", Value(data.rowID()));
}

namespace {

// The columns of one raw-event row, as read from a dictionary or straight from a statement.
struct RawEventColumns {
  std::optional<int64_t> rowID;
  std::string name;
  double timestamp = 0;
  std::optional<int64_t> fingerprint;
  bool hasData = false;                          // neither missing nor NULL
  std::optional<std::span<const uint8_t>> data;  // when the data is bytes
};

Result<APMRawEventData> rawEventFromColumns(RawEventColumns& row) {
  if (!row.rowID) return fail(1, "Unable to find row ID in the database dictionary");
  if (!row.hasData) return fail(1, "Unable to find event data in the database dictionary");
  if (!row.fingerprint) return fail(1, "Unable to find event metadata in the database dictionary");
  auto proto = row.data ? APMPBEvent::initWithBuffer(*row.data) : nullptr;
  if (!proto) return fail(3, "Failed to parse event from data");

  apmpb::RecordView event(*proto);
  std::optional<std::string> origin;
  APMParameters parameters;
  auto params = event.items(kEventParams);
  if (params) {
    for (const auto& param : *params) {
      if (param.getString(kParamName) == std::optional<std::string_view>("_o")) {
        if (!param.hasField(kParamString))
          return fail(2, "Cannot create an event from database. Origin parameter is not a string");
        auto text = param.getString(kParamString);
        origin = text ? std::optional<std::string>(*text) : std::nullopt;
        continue;
      }
      if (!addParamEntries(param, false, parameters).ok())
        return fail(2, "Failed to parse event params from data");
    }
  }
  if (!origin) return fail(2, "Cannot create an event from database. Missing origin parameter");
  double previous = static_cast<double>(event.getInt64(kEventPrevious)) / 1000.0;
  auto rawEvent = APMRawEventData::initWithRawEvent(
      APMEvent::initWithOrigin(*origin, false, row.name, row.timestamp, previous,
                               std::move(parameters)),
      *row.rowID, *row.fingerprint);
  if (!rawEvent) return fail(2, "Failed to initialize raw event data from dictionary");
  return std::move(*rawEvent);
}

}  // namespace

Result<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const Record* row) {
  if (row == nullptr) return fail(1, "Received empty dictionary for getting raw event data");
  RawEventColumns columns;
  columns.rowID = intColumn(*row, "rowid");
  columns.name = stringColumn(*row, "name");
  columns.timestamp = column(*row, "timestamp").asDouble();
  columns.fingerprint = intColumn(*row, "metadata_fingerprint");
  const Value& data = column(*row, "data");
  columns.hasData = !data.isNull();
  if (const Bytes* bytes = data.bytesIf()) columns.data = std::span<const uint8_t>(*bytes);
  return rawEventFromColumns(columns);
}

Result<std::vector<APMRawEventData>> APMDatabase::allRawEvents() {
  return allDataTypesFromTableWithName<APMRawEventData>(
      kRawEvents, APMRemoteConfig::current()->maxEventsStored(),
      [this](const Record& row) -> std::optional<APMRawEventData> {
        auto data = rawEventDataFromDictionary(&row);
        if (!data.ok()) return std::nullopt;
        return std::move(*data);
      });
}

Result<std::optional<std::vector<APMRawEventData>>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, const APMSqliteStore::RowFilter& eventFilter) {
  std::vector<APMRawEventData> out;
  size_t rowCount = 0;
  if (eventFilter) {
    auto rows = records(
        "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        {Value(fingerprint), Value(APMDatabaseRawEventsQueryLimit)}, eventFilter);
    if (!rows.ok()) return Failure(rows.error());
    rowCount = rows->size();
    for (const Record& row : *rows) {
      auto data = rawEventDataFromDictionary(&row);
      if (data.ok()) out.push_back(std::move(*data));
    }
  } else {
    // Bundling reads up to a thousand rows per bundle: the columns are read straight from the
    // statement rather than through a dictionary per row.
    auto store = openStore();
    if (!store.ok()) return Failure(store.error());
    auto statement = (*store)->statementForQuery(
        "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE "
        "metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
        {Value(fingerprint), Value(APMDatabaseRawEventsQueryLimit)});
    if (!statement.ok()) return Failure(statement.error());
    sqlite3_stmt* st = statement->get();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++rowCount;
      RawEventColumns columns;
      if (sqlite3_column_type(st, 0) != SQLITE_NULL) columns.rowID = sqlite3_column_int64(st, 0);
      if (auto text = sqlite3_column_text(st, 1))
        columns.name.assign(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(st, 1)));
      columns.timestamp = sqlite3_column_double(st, 2);
      if (sqlite3_column_type(st, 3) != SQLITE_NULL)
        columns.fingerprint = sqlite3_column_int64(st, 3);
      // The blob is parsed where SQLite holds it, valid until the next step.
      int dataType = sqlite3_column_type(st, 4);
      columns.hasData = dataType != SQLITE_NULL;
      if (dataType == SQLITE_BLOB) {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st, 4));
        int size = sqlite3_column_bytes(st, 4);
        columns.data = bytes != nullptr && size > 0
                           ? std::span<const uint8_t>(bytes, static_cast<size_t>(size))
                           : std::span<const uint8_t>();
      }
      auto converted = rawEventFromColumns(columns);
      if (converted.ok()) out.push_back(std::move(*converted));
    }
    if (rc != SQLITE_DONE) return Failure((*store)->databaseError("query raw events"));
  }
  if (rowCount > 0 && out.empty()) return std::optional<std::vector<APMRawEventData>>();
  return std::optional<std::vector<APMRawEventData>>(std::move(out));
}

Result<std::optional<int64_t>> APMDatabase::nextMetadataFingerprintToProcess() {
  auto rows = records("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->size() != 1) return fail(2, "Only one event metadata should be processed");
  return intColumn(rows->front(), "metadata_fingerprint");
}

Result<bool> APMDatabase::containsRawEventWithMetadataFingerprint(int64_t fingerprint) {
  return boolean("SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
                 {Value(fingerprint)});
}

Result<bool> APMDatabase::isRawEventsTableEmpty() {
  return boolean("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {});
}

Result<bool> APMDatabase::containsRealtimeRawEvents() {
  return boolean("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)", {});
}

Result<std::optional<double>> APMDatabase::queryLatestRawEventTime() {
  auto value = number("SELECT MAX(timestamp) FROM raw_events", {});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

Status APMDatabase::deleteRawEventsWithMaxRowID(int64_t maxRowID) {
  auto deleted = deleteWhere(kRawEvents, "rowid <= ?", {Value(maxRowID)});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Result<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit() {
  int64_t limit = APMRemoteConfig::current()->maxEventsStored();
  return trimToNewestRows(kRawEvents, limit - 1);
}

Status APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge) {
  if (maxAge < 0)
    return apm_errorWithCode(1, "Cannot delete stale raw events given negative time period");
  auto deleted = deleteWhere(kRawEvents, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
                             {Value(now()), Value(maxAge)});
  if (!deleted.ok()) return deleted.error();
  if (*deleted > 0) return deleteUnusedRawEventsMetadata();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Bundle queue.

Status APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime) {
  std::optional<Bytes> bytes = bundle.protoBuffer();
  if (!bytes || bytes->empty()) return apm_errorWithCode(1, "Failed to insert nil bundle");
  if (NANOGetString(&bundle, kBundleAppID).value_or("").empty())
    return apm_errorWithCode(1, "Failed to insert bundle without App ID");
  int64_t endMillis = NANOGetInt64(&bundle, kBundleEndTimestamp);
  if (endMillis < 1) return apm_errorWithCode(1, "Failed to insert bundle without valid timestamp");
  auto stale = maybeDeleteStaleData();
  if (!stale.ok()) return stale.error();
  double endSeconds = static_cast<double>(endMillis) / 1000.0;
  if (std::fabs(now() - endSeconds) > APMRemoteConfig::current()->maxQueueTime())
    monitorLog(4, 12016, "Storing bundle outside of the max uploading time span");
  auto compressed = dvu_dataByGzippingData(*bytes);
  if (!compressed.ok() || compressed->empty())
    return apm_errorWithCode(2, "Failed to compress bundle");
  monitorLog(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));
  auto events = apmpb::itemRecords(&bundle, kBundleEvents);
  int64_t eventsCount = std::max<int64_t>(1, events ? static_cast<int64_t>(events->size()) : 0);
  Record record{{Value("bundle_end_timestamp"), Value(endSeconds)},
                {Value("data"), Value(std::move(*compressed))},
                {Value("is_realtime"), Value(isRealtime ? 1 : 0)},
                {Value("retry_count"), Value(NANOGetInt32(&bundle, kBundleRetryCount))},
                {Value("events_count"), Value(eventsCount)}};
  return insertDataType(record, kQueue);
}

Result<std::optional<APMBundleRowIDPair>> APMDatabase::bundlePairFromRow(const Record& row) {
  if (row.empty()) return fail(3, "Cannot process empty rowData");
  const Bytes* data = bytesColumn(row, "data");
  if (!data || data->empty()) return fail(3, "Cannot decompress an empty bundle data");
  auto inflated = dvu_dataByInflatingGzippedData(*data);
  if (!inflated.ok()) return fail(2, inflated.error().localizedDescription());
  if (inflated->empty()) return fail(2, "Cannot decompress an empty bundle data");
  auto bundle = APMPBMeasurementBundle::initWithBuffer(&*inflated);
  if (!bundle) return fail(2, "Unable to parse bundle from decompressed data");
  auto retry = intColumn(row, "retry_count");
  if (retry && *retry >= 1)
    NANOSetInt32(bundle.get(), kBundleRetryCount,
                 static_cast<int32_t>(std::min<int64_t>(*retry, kRetryCountMax)));
  auto rowID = intColumn(row, "rowid");
  if (!rowID) return std::optional<APMBundleRowIDPair>();
  return std::optional<APMBundleRowIDPair>(APMBundleRowIDPair{std::move(bundle), *rowID});
}

Result<std::vector<APMBundleRowIDPair>> APMDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                int64_t sizeLimit) {
  std::vector<APMBundleRowIDPair> taken;
  int64_t total = 0;
  int64_t after = std::numeric_limits<int64_t>::min();
  // A row that cannot be decoded never will be: it is removed, so that it neither stalls
  // uploads nor keeps a place in the count limit, and the walk reads on past it.
  // A negative limit reads every row, as SQLite's LIMIT does.
  const bool unlimited = countLimit < 0;
  while (unlimited || static_cast<int64_t>(taken.size()) < countLimit) {
    int64_t remaining = unlimited ? -1 : countLimit - static_cast<int64_t>(taken.size());
    auto rows = records(
        "SELECT rowid, data, retry_count, events_count FROM queue WHERE rowid > ? ORDER BY rowid "
        "ASC LIMIT ?",
        {Value(after), Value(remaining)});
    if (!rows.ok()) return Failure(rows.error());
    if (rows->empty()) break;
    std::vector<int64_t> undecodable;
    int64_t lostEvents = 0;
    bool stop = false;
    for (const Record& row : *rows) {
      after = intColumn(row, "rowid").value_or(after);
      auto pair = bundlePairFromRow(row);
      if (!pair.ok() || !*pair) {
        if (auto rowID = intColumn(row, "rowid")) {
          undecodable.push_back(*rowID);
          lostEvents += std::max<int64_t>(1, intColumn(row, "events_count").value_or(1));
        }
        continue;
      }
      int64_t size = static_cast<int64_t>((*pair)->bundle->protoBuffer().value_or(Bytes()).size());
      if (!taken.empty() && total + size > sizeLimit) {
        stop = true;
        break;
      }
      total += size;
      taken.push_back(std::move(**pair));
      if (total > sizeLimit) {
        stop = true;
        break;
      }
    }
    if (!undecodable.empty()) {
      Status removed = deleteBundlesWithRowIDs(undecodable);
      if (!removed.ok()) return Failure(removed.error());
      removedUndecodableBundles_ += static_cast<int64_t>(undecodable.size());
      monitorLog(4, 12059, "Removed queued bundles that cannot be decoded. Count",
                 static_cast<int64_t>(undecodable.size()));
      if (APMRemoteConfig::current()->diagnosticsEnabled()) {
        (void)incrementDiagnosticsSignalCountBy(lostEvents, APMDiagnosticsSignalEventDropCount,
                                                std::string("undecodable"));
      }
    }
    if (stop) break;
  }
  return taken;
}

Result<std::vector<APMBundleRowIDPair>> APMDatabase::queryBundlesWithRowIDs(
    const std::vector<int64_t>& rowIDs) {
  auto condition = APMStatementConditionWithRowIDs(rowIDs);
  if (!condition.ok()) return Failure(condition.error());
  List parameters(rowIDs.begin(), rowIDs.end());
  auto rows = records("SELECT rowid, data, retry_count FROM queue WHERE " + *condition, parameters);
  if (!rows.ok()) return Failure(rows.error());
  std::vector<APMBundleRowIDPair> out;
  for (const Record& row : *rows) {
    auto pair = bundlePairFromRow(row);
    if (pair.ok() && *pair) out.push_back(std::move(**pair));
  }
  return out;
}

Status APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs) {
  if (rowIDs.empty()) return apm_errorWithCode(1, "Failed to increment retry counter");
  auto condition = APMStatementConditionWithRowIDs(rowIDs);
  if (!condition.ok()) return condition.error();
  auto store = openStore();
  if (!store.ok()) return store.error();
  auto full = boolean("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                      {Value(kRetryCountMax)});
  if (!full.ok()) return full.error();
  if (*full)
    monitorLog(1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  List ids(rowIDs.begin(), rowIDs.end());
  // Rows from before the column existed hold NULL, which no addition would change.
  auto legacy = (*store)->statementForQuery(
      "UPDATE queue SET retry_count = 0 WHERE " + *condition + " AND retry_count IS NULL", ids);
  if (!legacy.ok()) return legacy.error();
  Status started = (*store)->executeSQLStatement(std::move(*legacy));
  if (!started.ok()) return started;
  List parameters = ids;
  parameters.push_back(Value(kRetryCountMax));
  return (*store)->increaseColumn("retry_count", 1, kQueue, *condition + " AND retry_count < ?",
                                  parameters);
}

Status APMDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs) {
  auto condition = APMStatementConditionWithRowIDs(rowIDs);
  if (!condition.ok()) return condition.error();
  auto deleted = deleteWhere(kQueue, *condition, List(rowIDs.begin(), rowIDs.end()));
  return deleted.ok() ? Status() : Status(deleted.error());
}

Result<bool> APMDatabase::isQueuedBundleTableEmpty() {
  return boolean("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {});
}

Result<bool> APMDatabase::containsRealtimeBundles() {
  return boolean("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)", {});
}

Result<std::optional<double>> APMDatabase::queryLatestBundleTime() {
  auto value = number("SELECT MAX(bundle_end_timestamp) FROM queue", {});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

Status APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAge) {
  if (maxAge < 0)
    return apm_errorWithCode(1, "Cannot delete stale bundles after negative time period");
  auto deleted =
      deleteWhere(kQueue, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                  {Value(now()), Value(maxAge)});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Result<int64_t> APMDatabase::totalStaleEventCountOlderThanMaxAge(double maxAge) {
  if (maxAge < 0) return fail(1, "Cannot query with negative time period");
  List parameters{Value(now()), Value(maxAge)};
  auto events = number(
      "SELECT COUNT(*) FROM raw_events WHERE abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
      parameters);
  if (!events.ok()) return Failure(events.error());
  // A bundle holds at least one event, also when its row predates the count column.
  auto bundled = number(
      "SELECT SUM(IFNULL(events_count, 1)) FROM queue WHERE abs(bundle_end_timestamp - cast(? as "
      "REAL)) > cast(? as REAL)",
      parameters);
  if (!bundled.ok()) return Failure(bundled.error());
  return events->asInt() + bundled->asInt();
}

Result<bool> APMDatabase::maybeDeleteStaleData() {
  double current = now();
  double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0;
  auto config = APMRemoteConfig::current();
  double interval = config->databaseDeleteStaleBundlesInterval();
  double maxAge = config->maxQueueTime();
  if (!(std::fabs(current - last) > interval)) return false;
  int64_t staleCount = 0;
  if (config->diagnosticsEnabled()) {
    auto counted = totalStaleEventCountOlderThanMaxAge(maxAge);
    if (counted.ok()) staleCount = *counted;
  }
  Status events = deleteStaleRawEventsDataOlderThanMaxAge(maxAge);
  if (!events.ok()) return Failure(events.error());
  Status bundles = deleteStaleBundlesOlderThanMaxAge(maxAge);
  if (!bundles.ok()) return Failure(bundles.error());
  if (staleCount >= 1) {
    (void)incrementDiagnosticsSignalCountBy(staleCount, APMDiagnosticsSignalEventDropCount,
                                            std::string(APMDiagnosticsSignalMetadataExpired));
  }
  if (persistedConfig_) persistedConfig_->setLastDeleteStaleBundlesTimestamp(current);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Event aggregates.

namespace {

std::optional<APMEventAggregates> aggregatesFromRow(const APMSqliteStore::Record& row) {
  auto aggregates = APMEventAggregates::initWithName(
      stringColumn(row, "name"), intColumn(row, "lifetime_count").value_or(0),
      intColumn(row, "current_bundle_count").value_or(0),
      intColumn(row, "current_session_count").value_or(0),
      doubleColumn(row, "last_fire_timestamp").value_or(0));
  if (!aggregates) return std::nullopt;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp").value_or(0));
  aggregates->setLastSampledComplexEventID(intColumn(row, "last_sampled_complex_event_id"));
  aggregates->setLastSamplingRate(
      static_cast<int32_t>(intColumn(row, "last_sampling_rate").value_or(1)));
  aggregates->setLastExemptFromSampling(intColumn(row, "last_exempt_from_sampling").value_or(0) !=
                                        0);
  aggregates->setLastBundledDay(
      static_cast<int32_t>(intColumn(row, "last_bundled_day").value_or(0)));
  return aggregates;
}

}  // namespace

Result<std::vector<APMEventAggregates>> APMDatabase::allEventAggregates() {
  return allDataTypesFromTableWithName<APMEventAggregates>(kEvents, -1, aggregatesFromRow);
}

Result<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(
    const std::string& name) {
  return eventAggregatesWithName(name, kEvents);
}

Result<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesSnapshotWithName(
    const std::string& name) {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  auto exists = (*store)->tableExists(kEventsSnapshot);
  if (!exists.ok()) return Failure(exists.error());
  if (!*exists) return std::optional<APMEventAggregates>();
  return eventAggregatesWithName(name, kEventsSnapshot);
}

Result<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(
    const std::string& name, const std::string& table) {
  auto rows = records("SELECT rowid, * FROM " + table + " WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  for (const Record& row : *rows) {
    if (auto aggregates = aggregatesFromRow(row)) return aggregates;
  }
  return std::optional<APMEventAggregates>();
}

Status APMDatabase::updateEventAggregates(const std::optional<APMEventAggregates>& aggregates) {
  if (!aggregates)
    return apm_errorWithCode(
        3, "Received empty event aggregates object for getting dictionary representation");
  if (aggregates->name().empty())
    return apm_errorWithCode(
        1,
        "Received event aggregates object with empty name for getting dictionary representation");
  Record record{
      {Value("name"), Value(aggregates->name())},
      {Value("lifetime_count"), Value(aggregates->lifetimeCount())},
      {Value("current_bundle_count"), Value(aggregates->currentBundleCount())},
      {Value("current_session_count"), Value(aggregates->currentSessionCount())},
      {Value("last_fire_timestamp"), Value(aggregates->lastFireTimestamp())},
      {Value("last_bundled_timestamp"), Value(aggregates->lastBundledTimestamp())},
      {Value("last_sampling_rate"), Value(aggregates->lastSamplingRate())},
      {Value("last_exempt_from_sampling"), Value(aggregates->lastExemptFromSampling() ? 1 : 0)},
      {Value("last_bundled_day"), Value(aggregates->lastBundledDay())}};
  if (aggregates->lastSampledComplexEventID())
    record[Value("last_sampled_complex_event_id")] =
        Value(*aggregates->lastSampledComplexEventID());
  return upsertDataType(record, kEvents, "name", Value(aggregates->name()), -1);
}

Result<int64_t> APMDatabase::publicEventCount() {
  auto value = number("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

Status APMDatabase::clearCurrentSessionCounts() {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->updateAllRecordsInTableWithName(kEvents, "current_session_count", Value(0));
}

Status APMDatabase::deleteAllEventAggregates() {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName(kEvents);
}

Status APMDatabase::deleteAllEventAggregatesInSnapshot() {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName(kEventsSnapshot);
}

bool APMDatabase::createEventsSnapshotTable() {
  if (!store_) return false;
  auto exists = store_->tableExists(kEventsSnapshot);
  if (!exists.ok()) return false;
  if (*exists && !store_->dropTableWithName(kEventsSnapshot).ok()) return false;
  if (!store_->createEmptyTable(kEventsSnapshot, kEvents).ok()) {
    monitorLog(4, 12058, "Failed to ensure event snapshot table");
    return false;
  }
  return store_->copyContentsFromTable(kEvents, kEventsSnapshot).ok();
}

bool APMDatabase::restoreFromEventsSnapshotTable() {
  if (!store_) return false;
  auto exists = store_->tableExists(kEventsSnapshot);
  if (!exists.ok()) return false;
  if (!*exists) return true;
  auto count = store_->rowCountForTableWithName(kEventsSnapshot);
  if (!count.ok()) return false;
  if (*count == 0) return true;
  auto kept = eventAggregatesWithName("_f");
  if (!kept.ok()) return false;
  if (!store_->deleteAllRecordsFromTableWithName(kEvents).ok()) return false;
  // The snapshot keeps the columns the events table had when it was taken; the table may have
  // gained columns since, so only the columns both share are copied, by name.
  auto target = store_->columnsForTableWithName(kEvents);
  auto source = store_->columnsForTableWithName(kEventsSnapshot);
  if (!target.ok() || !source.ok()) return false;
  std::set<std::string> present(source->begin(), source->end());
  std::string columns;
  for (const std::string& name : *target) {
    if (!present.count(name)) continue;
    if (!columns.empty()) columns += ", ";
    columns += quoted(name);
  }
  if (columns.empty()) return false;
  if (!store_
           ->executeSQL("INSERT INTO events (" + columns + ") SELECT " + columns +
                        " FROM events_snapshot")
           .ok())
    return false;
  auto restored = eventAggregatesWithName("_f");
  if (!restored.ok()) return false;
  if ((!*restored || (*restored)->lifetimeCount() == 0) && *kept) {
    if (!updateEventAggregates(*kept).ok()) return false;
  }
  return store_->deleteAllRecordsFromTableWithName(kEventsSnapshot).ok();
}

// ---------------------------------------------------------------------------------------------
// App metadata, daily counts and the stored configuration.

Result<std::optional<APMAppMetadata>> APMDatabase::queryAppMetadata() {
  auto rows = records("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {Value(1)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::optional<APMAppMetadata>();
  const Record& row = rows->front();
  return APMAppMetadata::initWithLastBundleIndex(
      intColumn(row, "last_bundle_index").value_or(0),
      intColumn(row, "last_delivery_index").value_or(0),
      doubleColumn(row, "last_bundle_start_timestamp").value_or(0),
      doubleColumn(row, "last_bundle_end_timestamp").value_or(0),
      doubleColumn(row, "last_diagnostics_signal_upload_timestamp").value_or(0));
}

Status APMDatabase::updateAppMetadataColumns(const Record& columns) {
  return updateDataType(columns, kAppMetadata, "rowid", Value("1"));
}

Status APMDatabase::updateAppMetadata(const std::optional<APMAppMetadata>& metadata) {
  if (!metadata)
    return apm_errorWithCode(3,
                             "Received empty app metadata for getting dictionary representation");
  return updateAppMetadataColumns(
      {{Value("last_bundle_index"), Value(metadata->lastBundleIndex())},
       {Value("last_delivery_index"), Value(metadata->lastDeliveryIndex())},
       {Value("last_bundle_start_timestamp"), Value(metadata->lastBundleStartTimestamp())},
       {Value("last_bundle_end_timestamp"), Value(metadata->lastBundleEndTimestamp())},
       {Value("last_diagnostics_signal_upload_timestamp"),
        Value(metadata->lastDiagnosticsUploadTimestamp())}});
}

int32_t APMDatabase::currentDayNumber() const {
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  return static_cast<int32_t>(std::floor((now() - offset) / 86400.0));
}

Result<APMDailyCounts> APMDatabase::dailyCounts() {
  auto rows = records("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {Value(1)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return APMDailyCounts(currentDayNumber(), 0, 0, 0, 0, 0, 0);
  const Record& row = rows->front();
  auto count = [&](const char* name) {
    return static_cast<int32_t>(intColumn(row, name).value_or(0));
  };
  auto day = intColumn(row, "day");
  return APMDailyCounts(day ? static_cast<int32_t>(*day) : currentDayNumber(),
                        count("daily_conversions_count"), count("daily_events_count"),
                        count("daily_public_events_count"), count("daily_error_events_count"),
                        count("daily_real_time_conversion_events_count"),
                        count("daily_real_time_dcu_events_count"));
}

Status APMDatabase::updateDailyCounts(const std::optional<APMDailyCounts>& counts) {
  if (!counts)
    return apm_errorWithCode(3,
                             "Received empty daily counts for getting dictionary representation");
  return updateAppMetadataColumns(
      {{Value("day"), Value(counts->day())},
       {Value("daily_conversions_count"), Value(counts->conversionsCount())},
       {Value("daily_events_count"), Value(counts->allEventsCount())},
       {Value("daily_public_events_count"), Value(counts->publicEventsCount())},
       {Value("daily_error_events_count"), Value(counts->errorEventsCount())},
       {Value("daily_real_time_conversion_events_count"), Value(counts->realtimeCount())},
       {Value("daily_real_time_dcu_events_count"), Value(counts->dcuRealtimeCount())}});
}

Status APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config) {
  std::optional<Bytes> bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) return apm_errorWithCode(1, "Invalid measurement config data");
  if (NANOGetString(&config, kConfigAppID).value_or("").empty())
    return apm_errorWithCode(1, "Missing Davazi app ID in measurement configuration");
  return updateAppMetadataColumns({{Value("remote_config_data"), Value(std::move(*bytes))},
                                   {Value("remote_config_timestamp"), Value(now())}});
}

Status APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp) {
  return updateAppMetadataColumns({{Value("remote_config_timestamp"), Value(timestamp)}});
}

Result<std::shared_ptr<APMPBMeasurementConfig>> APMDatabase::queryMeasurementConfig() {
  auto rows = records("SELECT remote_config_data FROM app_metadata LIMIT 1", {});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::shared_ptr<APMPBMeasurementConfig>();
  const Bytes* bytes = bytesColumn(rows->front(), "remote_config_data");
  if (!bytes || bytes->empty()) return std::shared_ptr<APMPBMeasurementConfig>();
  auto config = APMPBMeasurementConfig::initWithBuffer(bytes);
  if (!config) return fail(2, "Remote config data is corrupted");
  return config;
}

Result<std::optional<double>> APMDatabase::lastRemoteConfigUpdateTimestamp() {
  auto value = number("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics signals.

Status APMDatabase::incrementDiagnosticsSignalCountWithName(
    const std::string& name, const std::optional<std::string>& metadata) {
  return incrementDiagnosticsSignalCountBy(1, name, metadata);
}

Status APMDatabase::incrementDiagnosticsSignalCountBy(int64_t increment, const std::string& name,
                                                      const std::optional<std::string>& metadata) {
  if (increment < 1)
    return apm_errorWithCode(1, "Received invalid increment for diagnostics signal");
  if (name.empty())
    return apm_errorWithCode(1, "Received empty signal name for incrementing diagnostic signal");
  std::string meta = metadata.value_or("");
  auto stored =
      records("SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?",
              {Value(name), Value(meta)});
  if (!stored.ok()) return stored.error();
  int64_t count = (stored->empty() ? 0 : column(stored->front(), "count").asInt()) + increment;
  return insertDataType(Record{{Value(APMDiagnosticsSignalsTableColumnSignalName), Value(name)},
                               {Value(APMDiagnosticsSignalsTableColumnMetadata), Value(meta)},
                               {Value(APMDiagnosticsSignalsTableColumnCount), Value(count)},
                               {Value("last_increment_timestamp"), Value(now())}},
                        kDiagnosticsSignals);
}

Result<APMDatabase::Records> APMDatabase::consumeDiagnosticsSignals() {
  auto rows = records("SELECT rowid, * FROM diagnostics_signals ORDER BY rowid", {});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return rows;
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  Status deleted = (*store)->deleteAllRecordsFromTableWithName(kDiagnosticsSignals);
  if (!deleted.ok()) return Failure(deleted.error());
  return rows;
}

// ---------------------------------------------------------------------------------------------
// User properties.

namespace {

std::optional<APMUserAttribute> userAttributeFromRow(const APMSqliteStore::Record& row) {
  auto value = APMValue::valueFromObject(column(row, "value"));
  if (!value) return std::nullopt;
  return APMUserAttribute::initWithOrigin(stringColumn(row, "origin"), stringColumn(row, "name"),
                                          *value, doubleColumn(row, "set_timestamp").value_or(0));
}

}  // namespace

Result<std::optional<APMUserAttribute>> APMDatabase::userAttributeWithName(
    const std::string& name) {
  auto rows = records("SELECT rowid, * FROM user_attributes WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::optional<APMUserAttribute>();
  return userAttributeFromRow(rows->front());
}

Result<std::vector<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includeInternal) {
  auto all = allDataTypesFromTableWithName<APMUserAttribute>(
      kUserAttributes, APMDatabaseUserAttributesMaxCount, userAttributeFromRow);
  if (!all.ok() || includeInternal) return all;
  std::vector<APMUserAttribute> out;
  for (auto& attribute : *all) {
    const std::string& name = attribute.name();
    if (!name.empty() && name.front() == '_') continue;
    if (APMDataTypeValidator::hasReservedPrefixes(name)) continue;
    if (APMInternalUserPropertyNames().containsKey(name)) continue;
    out.push_back(std::move(attribute));
  }
  return out;
}

Result<std::vector<APMUserAttribute>> APMDatabase::allLifetimeValueUserAttributes() {
  auto rows = records(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY set_timestamp "
      "DESC",
      {});
  if (!rows.ok()) return Failure(rows.error());
  std::vector<APMUserAttribute> out;
  for (const Record& row : *rows) {
    auto attribute = userAttributeFromRow(row);
    // A partial list would make the caller act on missing values.
    if (!attribute) return fail(2, "Failed to initialize data types from dictionaries");
    out.push_back(std::move(*attribute));
  }
  return out;
}

Status APMDatabase::updateUserAttribute(const std::optional<APMUserAttribute>& attribute) {
  if (!attribute)
    return apm_errorWithCode(3,
                             "Received empty user property for getting dictionary representation");
  if (attribute->origin().empty())
    return apm_errorWithCode(
        3, "Received user property with empty origin for getting dictionary representation");
  if (attribute->name().empty())
    return apm_errorWithCode(
        1, "Received user property with empty name for getting dictionary representation");
  const std::string* text = attribute->value().stringValue();
  if (text && text->empty())
    return apm_errorWithCode(1, "Received empty string value for user property");
  Record record{{Value("name"), Value(attribute->name())},
                {Value("origin"), Value(attribute->origin())},
                {Value("set_timestamp"), Value(attribute->lastSetTimestamp())},
                {Value("value"), APMObjectFromValue(attribute->value())}};
  return upsertDataType(record, kUserAttributes, "name", Value(attribute->name()),
                        APMDatabaseUserAttributesMaxCount);
}

Status APMDatabase::deleteUserAttributeWithName(const std::string& name) {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteRecordFromTableWithName(kUserAttributes, "name", Value(name));
}

Result<int64_t> APMDatabase::publicUserAttributeCount() {
  auto value =
      number("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

Result<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin) {
  if (origin.empty()) return fail(1, "Received empty user property origin for count query");
  auto value = number("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

Result<bool> APMDatabase::containsUserAttributeWithName(const std::string& name) {
  if (name.empty()) return fail(1, "Received empty user property name for exists query");
  return boolean("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                 {Value(name)});
}

// ---------------------------------------------------------------------------------------------
// Conditional user properties.

namespace {

std::optional<APMConditionalUserProperty> conditionalPropertyFromRow(
    const APMSqliteStore::Record& row) {
  std::string name = stringColumn(row, "name");
  std::string origin = stringColumn(row, "origin");
  if (name.empty() || origin.empty()) return std::nullopt;
  auto value = APMValue::valueFromObject(column(row, "value"));
  if (!value) return std::nullopt;
  APMConditionalUserProperty property;
  property.setName(name);
  property.setOrigin(origin);
  property.setValue(*value);
  property.setCreationTimestamp(doubleColumn(row, "creation_timestamp").value_or(0));
  property.setActive(intColumn(row, "active").value_or(0) != 0);
  property.setTriggerTimeout(doubleColumn(row, "trigger_timeout").value_or(0));
  property.setTriggeredTimestamp(doubleColumn(row, "triggered_timestamp").value_or(0));
  property.setTimeToLive(doubleColumn(row, "time_to_live").value_or(0));
  property.setTriggerEventName(stringColumn(row, "trigger_event_name"));
  auto event = [&](const char* name) -> std::optional<APMEvent> {
    const Value& data = column(row, name);
    if (data.isNull()) return std::nullopt;
    auto parsed = APMEventFromNSData(data);
    if (!parsed.ok()) return std::nullopt;
    return std::move(*parsed);
  };
  property.setTriggeredEvent(event("triggered_event"));
  property.setTimedOutEvent(event("timed_out_event"));
  property.setExpiredEvent(event("expired_event"));
  return property;
}

}  // namespace

Result<std::vector<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertiesWithCondition(
    const std::string& condition, const List& parameterValues) {
  if (condition.empty())
    return fail(1, "Received empty condition for querying a conditional user property");
  auto rows =
      records("SELECT rowid, * FROM conditional_properties WHERE " + condition, parameterValues);
  if (!rows.ok()) return Failure(rows.error());
  std::vector<APMConditionalUserProperty> out;
  for (const Record& row : *rows) {
    auto property = conditionalPropertyFromRow(row);
    if (!property) return fail(2, "Failed to initialize data types from dictionaries");
    out.push_back(std::move(*property));
  }
  return out;
}

Result<std::optional<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertyWithName(
    const std::string& name) {
  auto list = conditionalUserPropertiesWithCondition("name = ?", {Value(name)});
  if (!list.ok()) return Failure(list.error());
  if (list->empty()) return std::optional<APMConditionalUserProperty>();
  return std::optional<APMConditionalUserProperty>(std::move(list->front()));
}

Status APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name) {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteRecordFromTableWithName(kConditionalProperties, "name", Value(name));
}

Status APMDatabase::updateConditionalUserProperty(
    const std::optional<APMConditionalUserProperty>& property) {
  if (!property)
    return apm_errorWithCode(
        3, "Received empty conditional user property for getting dictionary representation");
  if (property->name().empty())
    return apm_errorWithCode(
        3,
        "Received conditional user property with empty name for getting dictionary representation");
  if (property->origin().empty())
    return apm_errorWithCode(3,
                             "Received conditional user property with empty origin for getting "
                             "dictionary representation");
  if (!property->value())
    return apm_errorWithCode(
        3,
        "Received conditional user property with nil value for getting dictionary representation");
  Record record{{Value("name"), Value(property->name())},
                {Value("origin"), Value(property->origin())},
                {Value("value"), APMObjectFromValue(*property->value())},
                {Value("creation_timestamp"), Value(property->creationTimestamp())},
                {Value("active"), Value(property->isActive() ? 1 : 0)},
                {Value("trigger_timeout"), Value(property->triggerTimeout())},
                {Value("triggered_timestamp"), Value(property->triggeredTimestamp())},
                {Value("time_to_live"), Value(property->timeToLive())}};
  if (!property->triggerEventName().empty())
    record[Value("trigger_event_name")] = Value(property->triggerEventName());
  if (property->triggeredEvent())
    record[Value("triggered_event")] = Value(APMNSDataFromEvent(*property->triggeredEvent()));
  if (property->timedOutEvent())
    record[Value("timed_out_event")] = Value(APMNSDataFromEvent(*property->timedOutEvent()));
  if (property->expiredEvent())
    record[Value("expired_event")] = Value(APMNSDataFromEvent(*property->expiredEvent()));
  return upsertDataType(record, kConditionalProperties, "name", Value(property->name()),
                        APMDatabaseConditionalPropertiesMaxCount);
}

Result<std::vector<APMConditionalUserProperty>> APMDatabase::timedOutConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {Value(now())});
}

Result<std::vector<APMConditionalUserProperty>> APMDatabase::expiredConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {Value(now())});
}

Result<std::vector<APMConditionalUserProperty>>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName) {
  if (eventName.empty())
    return fail(1,
                "Received nil/empty event name for querying triggered conditional user properties");
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(now())});
}

Result<std::vector<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertiesWithPrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& origin) {
  // Escaped, so that "_" and "%" in a name or origin match only themselves.
  std::vector<std::string> parts;
  List parameters;
  if (origin) {
    parts.push_back(platform::format("%@ LIKE ? ESCAPE '!'", "origin"));
    parameters.push_back(Value(APMEscapedLikePattern(*origin)));
  }
  if (prefix) {
    parts.push_back(platform::format("%@ LIKE ? || '%%' ESCAPE '!'", "name"));
    parameters.push_back(Value(APMEscapedLikePattern(*prefix)));
  }
  std::string condition;
  for (const std::string& part : parts) condition += (condition.empty() ? "" : " AND ") + part;
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters);
}

// ---------------------------------------------------------------------------------------------
// Audience filters and results.

namespace {

template <class Message>
std::tuple<bool, bool, bool> filterFlags(const Bytes* data, int32_t sessionSlot,
                                         int32_t dynamicSlot, int32_t sequenceSlot) {
  auto message = data ? Message::initWithBuffer(data) : nullptr;
  if (!message) return {false, false, false};
  return {NANOGetBool(message.get(), sessionSlot), NANOGetBool(message.get(), dynamicSlot),
          NANOGetBool(message.get(), sequenceSlot)};
}

std::optional<APMEventFilter> eventFilterFromRow(const APMSqliteStore::Record& row) {
  const Bytes* data = bytesColumn(row, "data");
  auto [session, dynamic, sequence] = filterFlags<APMPBEventFilter>(
      data, kEventFilterSessionScoped, kEventFilterDynamic, kEventFilterSequence);
  return APMEventFilter(static_cast<int32_t>(intColumn(row, "audience_id").value_or(0)),
                        static_cast<int32_t>(intColumn(row, "filter_id").value_or(0)),
                        stringColumn(row, "event_name"), data ? *data : Bytes(), session, dynamic,
                        sequence);
}

std::optional<APMPropertyFilter> propertyFilterFromRow(const APMSqliteStore::Record& row) {
  const Bytes* data = bytesColumn(row, "data");
  auto [session, dynamic, sequence] = filterFlags<APMPBPropertyFilter>(
      data, kPropertyFilterSessionScoped, kPropertyFilterDynamic, kPropertyFilterSequence);
  return APMPropertyFilter(static_cast<int32_t>(intColumn(row, "audience_id").value_or(0)),
                           static_cast<int32_t>(intColumn(row, "filter_id").value_or(0)),
                           stringColumn(row, "property_name"), data ? *data : Bytes(), session,
                           dynamic, sequence);
}

std::optional<APMFilterResult> filterResultFromRow(const APMSqliteStore::Record& row) {
  auto audience = intColumn(row, "audience_id");
  if (!audience) return std::nullopt;
  const Bytes* current = bytesColumn(row, "current_results");
  const Bytes* previous = bytesColumn(row, "previous_results");
  return APMFilterResult(static_cast<int32_t>(*audience), current ? *current : Bytes(),
                         previous ? *previous : Bytes());
}

}  // namespace

Result<std::vector<int32_t>> APMDatabase::allAudienceIDs() {
  auto rows = records(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {});
  if (!rows.ok()) return Failure(rows.error());
  std::vector<int32_t> out;
  for (const Record& row : *rows) {
    auto id = intColumn(row, "audience_id");
    if (!id) return fail(1, "Received nil audience ID for querying all audience IDs");
    out.push_back(static_cast<int32_t>(*id));
  }
  return out;
}

Result<std::vector<APMEventFilter>> APMDatabase::eventFiltersForEventName(const std::string& name) {
  if (name.empty()) return fail(1, "Received empty event name for getting event filters");
  auto rows = records("SELECT rowid, * FROM event_filters WHERE event_name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  std::vector<APMEventFilter> out;
  for (const Record& row : *rows) {
    if (auto filter = eventFilterFromRow(row)) out.push_back(std::move(*filter));
  }
  return out;
}

Result<std::vector<APMPropertyFilter>> APMDatabase::propertyFiltersForPropertyName(
    const std::string& name) {
  if (name.empty()) return fail(1, "Received empty property name for getting property filters");
  auto rows =
      records("SELECT rowid, * FROM property_filters WHERE property_name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  std::vector<APMPropertyFilter> out;
  for (const Record& row : *rows) {
    if (auto filter = propertyFilterFromRow(row)) out.push_back(std::move(*filter));
  }
  return out;
}

Status APMDatabase::updateEventFilters(const std::vector<APMEventFilter>& filters) {
  if (filters.empty()) return apm_errorWithCode(1, "Received empty event filters to update");
  for (const APMEventFilter& filter : filters) {
    if (filter.eventName().empty())
      return apm_errorWithCode(3,
                               "Received event filter with empty event name for getting dictionary "
                               "representation");
    if (filter.data().empty())
      return apm_errorWithCode(
          3, "Received event filter with empty data for getting dictionary representation");
    Status status =
        insertDataType(Record{{Value("audience_id"), Value(filter.audienceID())},
                              {Value("filter_id"), Value(filter.filterID())},
                              {Value("event_name"), Value(filter.eventName())},
                              {Value("data"), Value(filter.data())},
                              {Value("session_scoped"), Value(filter.isSessionScoped() ? 1 : 0)}},
                       kEventFilters);
    if (!status.ok()) return status;
  }
  return {};
}

Status APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters) {
  if (filters.empty()) return apm_errorWithCode(1, "Received empty property filters to update");
  for (const APMPropertyFilter& filter : filters) {
    if (filter.propertyName().empty())
      return apm_errorWithCode(3,
                               "Received property filter with empty property name for getting "
                               "dictionary representation");
    if (filter.data().empty())
      return apm_errorWithCode(
          3, "Received property filter with empty data for getting dictionary representation");
    Status status =
        insertDataType(Record{{Value("audience_id"), Value(filter.audienceID())},
                              {Value("filter_id"), Value(filter.filterID())},
                              {Value("property_name"), Value(filter.propertyName())},
                              {Value("data"), Value(filter.data())},
                              {Value("session_scoped"), Value(filter.isSessionScoped() ? 1 : 0)}},
                       kPropertyFilters);
    if (!status.ok()) return status;
  }
  return {};
}

namespace {

template <class Filter>
std::string filterKeysCondition(const std::vector<Filter>& filters) {
  std::string condition;
  for (const Filter& filter : filters) {
    if (!condition.empty()) condition += " OR ";
    condition += platform::format("(audience_id=%d AND filter_id=%d)", filter.audienceID(),
                                  filter.filterID());
  }
  return condition;
}

}  // namespace

Status APMDatabase::deleteEventFilters(const std::vector<APMEventFilter>& filters) {
  if (filters.empty()) return apm_errorWithCode(1, "Received empty event filters to delete");
  auto deleted = deleteWhere(kEventFilters, filterKeysCondition(filters), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Status APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters) {
  if (filters.empty()) return apm_errorWithCode(1, "Received empty property filters to delete");
  auto deleted = deleteWhere(kPropertyFilters, filterKeysCondition(filters), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Status APMDatabase::deleteAllEventFilters() {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName(kEventFilters);
}

Status APMDatabase::deleteAllPropertyFilters() {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteAllRecordsFromTableWithName(kPropertyFilters);
}

Result<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters() {
  auto rows = records(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT "
      "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {});
  if (!rows.ok()) return Failure(rows.error());
  std::map<int32_t, std::vector<int32_t>> out;
  for (const Record& row : *rows) {
    auto audience = intColumn(row, "audience_id");
    auto filter = intColumn(row, "filter_id");
    if (audience && filter)
      out[static_cast<int32_t>(*audience)].push_back(static_cast<int32_t>(*filter));
  }
  return out;
}

Result<std::map<int32_t, APMFilterResult>> APMDatabase::allFilterResults() {
  auto all = allDataTypesFromTableWithName<APMFilterResult>(kFilterValues, -1, filterResultFromRow);
  if (!all.ok()) return Failure(all.error());
  std::map<int32_t, APMFilterResult> out;
  for (auto& result : *all) out.insert_or_assign(result.audienceID(), std::move(result));
  return out;
}

Result<std::optional<APMFilterResult>> APMDatabase::filterResultForAudienceID(int32_t audienceID) {
  auto rows = records("SELECT rowid, * FROM audience_filter_values WHERE audience_id = ?",
                      {Value(audienceID)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::optional<APMFilterResult>();
  return filterResultFromRow(rows->front());
}

Status APMDatabase::updateFilterResults(const std::vector<APMFilterResult>& results) {
  if (results.empty()) return apm_errorWithCode(1, "Received empty filter results to update");
  for (const APMFilterResult& result : results) {
    if (result.currentResults().empty())
      return apm_errorWithCode(
          3, "Received filter result with empty data for getting dictionary representation");
    Record record{{Value("audience_id"), Value(result.audienceID())},
                  {Value("current_results"), Value(result.currentResults())},
                  {Value("previous_results"),
                   result.previousResults().empty() ? Value() : Value(result.previousResults())}};
    Status status = insertDataType(record, kFilterValues);
    if (!status.ok()) return status;
  }
  return {};
}

Status APMDatabase::deleteFilterResults(const std::vector<APMFilterResult>& results) {
  if (results.empty()) return apm_errorWithCode(1, "Received empty filter results to delete");
  std::set<int32_t> audiences;
  for (const APMFilterResult& result : results) audiences.insert(result.audienceID());
  std::string ids;
  for (int32_t id : audiences) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  auto deleted = deleteWhere(kFilterValues, platform::format("%@ IN (%@)", "audience_id", ids), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

// ---------------------------------------------------------------------------------------------
// Purchases and subscriptions.

Result<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint) {
  if (fingerprint.empty()) return false;
  auto exists =
      boolean("SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
              {Value(fingerprint)});
  if (!exists.ok()) return Failure(exists.error());
  if (*exists) return false;
  Status inserted = insertDataType(Record{{Value("fingerprint"), Value(fingerprint)}}, kPurchases);
  if (!inserted.ok()) return Failure(inserted.error());
  auto trimmed = trimToNewestRows(kPurchases, APMDatabasePurchasesMaxCount);
  if (!trimmed.ok()) return Failure(trimmed.error());
  return true;
}

Result<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID) {
  if (subscriptionID.empty()) return false;
  auto exists =
      boolean("SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
              {Value(subscriptionID)});
  if (!exists.ok()) return Failure(exists.error());
  if (*exists) return false;
  Status inserted =
      insertDataType(Record{{Value("subscription_id"), Value(subscriptionID)}}, kSubscriptions);
  if (!inserted.ok()) return Failure(inserted.error());
  return true;
}

Result<int64_t> APMDatabase::deleteSubscriptionsOverLimit() {
  return trimToNewestRows(kSubscriptions, APMDatabasePurchasesMaxCount);
}

// ---------------------------------------------------------------------------------------------
// On-device measurement values.

Result<std::optional<APMDatabase::Record>> APMDatabase::ODMValueWithName(const std::string& name) {
  if (name.empty()) return fail(1, "Received ODM value with empty name for query");
  auto rows = records("SELECT rowid, * FROM odm_values WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(rows->front());
}

Status APMDatabase::updateODMValue(const std::string& value, const std::string& name,
                                   double setTimestamp) {
  if (value.empty()) return apm_errorWithCode(1, "Received empty ODM value for update");
  if (name.empty()) return apm_errorWithCode(1, "Received ODM value with empty name for update");
  Record record{{Value("name"), Value(name)},
                {Value(APMODMValue), Value(value)},
                {Value(APMODMValueSetTimestamp), Value(setTimestamp)}};
  return upsertDataType(record, kODMValues, "name", Value(name), APMDatabaseODMValuesMaxCount);
}

Status APMDatabase::deleteODMValueWithName(const std::string& name) {
  if (name.empty()) return apm_errorWithCode(1, "Received ODM value with empty name for delete");
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteRecordFromTableWithName(kODMValues, "name", Value(name));
}
