// APMDatabase: event aggregates, app metadata, daily counts, the stored configuration and
// diagnostics signals.
#include <cmath>
#include <set>

#include "measurement/config/configuration_size.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_internal.h"
#include "measurement/storage/persisted_config.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

namespace {

// Wraps a name as an SQL identifier and doubles each quote inside it, since a lone quote would end
// the identifier early: a"b becomes "a""b". The restore below needs this because it builds its
// column list out of names read from the tables themselves.
std::string quoted(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Builds aggregates from one row of the events table or of its snapshot. Missing columns fall back
// to defaults, so a snapshot with fewer columns still reads. Gives nothing when initWithName
// refuses the values.
std::optional<APMEventAggregates> aggregatesFromRow(const APMSqliteStore::Record& row) {
  auto aggregates = APMEventAggregates::initWithName(
      stringColumn(row, "name"), intColumn(row, "lifetime_count").value_or(0),
      intColumn(row, "current_bundle_count").value_or(0),
      intColumn(row, "current_session_count").value_or(0),
      doubleColumn(row, "last_fire_timestamp").value_or(0));
  if (!aggregates) return std::nullopt;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp").value_or(0));
  // Handed on as an optional, unlike its neighbours: no sampled event must stay distinct from an
  // event whose identifier is 0.
  aggregates->setLastSampledComplexEventID(intColumn(row, "last_sampled_complex_event_id"));
  // A missing rate reads as 1, not 0.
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
  // A SELECT on a table that does not exist is an SQL error, so existence is checked first and a
  // missing snapshot is answered as "no aggregates" instead of a failure.
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  auto exists = (*store)->tableExists(kEventsSnapshot);
  if (!exists.ok()) return Failure(exists.error());
  if (!*exists) return std::optional<APMEventAggregates>();
  return eventAggregatesWithName(name, kEventsSnapshot);
}

Result<std::optional<APMEventAggregates>> APMDatabase::eventAggregatesWithName(
    const std::string& name, const std::string& table) {
  // A table name cannot be bound as a parameter, so it is joined into the text; the callers here
  // pass only kEvents or kEventsSnapshot. The event name is bound, so quotes in it need no
  // escaping.
  auto rows = records("SELECT rowid, * FROM " + table + " WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  // Takes the first row that converts. No row, or none that converts, gives an empty optional with
  // an ok result, so callers must check both levels.
  for (const Record& row : *rows) {
    if (auto aggregates = aggregatesFromRow(row)) return aggregates;
  }
  return std::optional<APMEventAggregates>();
}

// Writes the aggregates to the events table, keyed by event name. A missing object is refused with
// code 3 and an empty name with code 1, both before the store is touched.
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
  // Left out of the record when unset rather than written as 0, because aggregatesFromRow tells an
  // absent identifier from a zero one.
  if (aggregates->lastSampledComplexEventID())
    record[Value("last_sampled_complex_event_id")] =
        Value(*aggregates->lastSampledComplexEventID());
  return upsertDataType(record, kEvents, "name", Value(aggregates->name()), -1);
}

// Counts the events whose name does not begin with an underscore. In LIKE a bare underscore
// matches any one character, so without the escape the pattern would match every non-empty name
// and the count would be 0. With _f, _e, level_up and purchase stored, the answer is 2.
Result<int64_t> APMDatabase::publicEventCount() {
  auto value = number("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

// Sets the session count of every event to 0 and leaves the rows and their other counts in place.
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

// Replaces the snapshot with a copy of the events table as it stands. It works on store_ directly,
// so it answers false when no store is open instead of opening one.
bool APMDatabase::createEventsSnapshotTable() {
  if (!store_) return false;
  auto exists = store_->tableExists(kEventsSnapshot);
  if (!exists.ok()) return false;
  // An older snapshot is dropped, not just emptied, because it may have been made with fewer
  // columns than the events table has now.
  if (*exists && !store_->dropTableWithName(kEventsSnapshot).ok()) return false;
  if (!store_->createEmptyTable(kEventsSnapshot, kEvents).ok()) {
    monitorLog(4, 12058, "Failed to ensure event snapshot table");
    return false;
  }
  return store_->copyContentsFromTable(kEvents, kEventsSnapshot).ok();
}

// Puts the events table back to what the snapshot holds, then empties the snapshot. Events
// recorded only since the snapshot are lost, apart from "_f", which is carried over by hand. Like
// createEventsSnapshotTable, it needs a store that is already open.
bool APMDatabase::restoreFromEventsSnapshotTable() {
  if (!store_) return false;
  auto exists = store_->tableExists(kEventsSnapshot);
  if (!exists.ok()) return false;
  // No snapshot, or an empty one, means there is nothing to restore. That counts as success and
  // must return before the delete below, or the current events would be wiped with nothing to
  // replace them.
  if (!*exists) return true;
  auto count = store_->rowCountForTableWithName(kEventsSnapshot);
  if (!count.ok()) return false;
  if (*count == 0) return true;
  // Has to be read before the events are deleted, since the snapshot may hold no usable "_f" to
  // take its place.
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
  // With no shared column the INSERT would have an empty column list, which is not valid SQL.
  if (columns.empty()) return false;
  // The same list names the target columns and the selected ones, so values pair up by name even
  // where the two tables order their columns differently. Columns the snapshot lacks are not named
  // and take their declared defaults.
  if (!store_
           ->executeSQL("INSERT INTO events (" + columns + ") SELECT " + columns +
                        " FROM events_snapshot")
           .ok())
    return false;
  auto restored = eventAggregatesWithName("_f");
  if (!restored.ok()) return false;
  // The snapshot's "_f" wins when it has a count; the saved one returns only if the snapshot had
  // none or a zero. With 2 saved, a snapshot count of 0 ends as 2, while a snapshot count of 1
  // ends as 1.
  if ((!*restored || (*restored)->lifetimeCount() == 0) && *kept) {
    if (!updateEventAggregates(*kept).ok()) return false;
  }
  // Emptying the snapshot makes a later call stop at the row count check, so the same snapshot is
  // not applied over newer events.
  return store_->deleteAllRecordsFromTableWithName(kEventsSnapshot).ok();
}

// ---------------------------------------------------------------------------------------------
// App metadata, daily counts and the stored configuration.

Result<std::optional<APMAppMetadata>> APMDatabase::queryAppMetadata() {
  auto rows = records("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {Value(1)});
  if (!rows.ok()) return Failure(rows.error());
  // A missing row is not an error: the caller gets an empty optional. A row with missing columns
  // gives metadata with zeros in their place.
  if (rows->empty()) return std::optional<APMAppMetadata>();
  const Record& row = rows->front();
  return APMAppMetadata::initWithLastBundleIndex(
      intColumn(row, "last_bundle_index").value_or(0),
      intColumn(row, "last_delivery_index").value_or(0),
      doubleColumn(row, "last_bundle_start_timestamp").value_or(0),
      doubleColumn(row, "last_bundle_end_timestamp").value_or(0),
      doubleColumn(row, "last_diagnostics_signal_upload_timestamp").value_or(0));
}

// Bundle metadata, daily counts and the remote configuration share the single row with rowid 1.
// Each writer passes only its own columns, so that it does not overwrite what the others keep
// there.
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

// Numbers days from midnight shifted by the configured offset, or from UTC midnight when there is
// no configuration. With an offset of 3600, a clock at 89999 is in day 0 and at 90000 in day 1.
// Floor is used because a plain cast rounds toward zero and would put times just before the first
// midnight into day 0 as well.
int32_t APMDatabase::currentDayNumber() const {
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0;
  return static_cast<int32_t>(std::floor((now() - offset) / 86400.0));
}

// Answers the counts with the day they were stored under, even when that day is over. Nothing is
// reset here: the increment methods of APMDailyCounts are given the current day and start again
// when it differs.
Result<APMDailyCounts> APMDatabase::dailyCounts() {
  auto rows = records("SELECT rowid, * FROM app_metadata WHERE rowid = ?", {Value(1)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return APMDailyCounts(currentDayNumber(), 0, 0, 0, 0, 0, 0);
  const Record& row = rows->front();
  auto count = [&](const char* name) {
    return static_cast<int32_t>(intColumn(row, name).value_or(0));
  };
  auto day = intColumn(row, "day");
  // Counts stored without a day are taken to belong to today.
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

// Stores the encoded configuration, refusing one that encodes to nothing or has no app ID. No size
// limit applies here; queryMeasurementConfig checks the size when reading.
Status APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config) {
  std::optional<Bytes> bytes = config.protoBuffer();
  if (!bytes || bytes->empty()) return apm_errorWithCode(1, "Invalid measurement config data");
  if (NANOGetString(&config, kConfigAppID).value_or("").empty())
    return apm_errorWithCode(1, "Missing Davazi app ID in measurement configuration");
  // Bytes and timestamp go in one update, so the time recorded belongs to the bytes beside it.
  return updateAppMetadataColumns({{Value("remote_config_data"), Value(std::move(*bytes))},
                                   {Value("remote_config_timestamp"), Value(now())}});
}

// Moves the timestamp alone and leaves the stored configuration bytes as they are.
Status APMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp) {
  return updateAppMetadataColumns({{Value("remote_config_timestamp"), Value(timestamp)}});
}

// Has three outcomes: a null pointer with an ok result when nothing is stored, error 2 when the
// bytes are too large or do not decode, and otherwise the decoded message. A caller that checks
// only ok() may still hold null.
Result<std::shared_ptr<APMPBMeasurementConfig>> APMDatabase::queryMeasurementConfig() {
  auto rows = records("SELECT remote_config_data FROM app_metadata LIMIT 1", {});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::shared_ptr<APMPBMeasurementConfig>();
  // Points into rows, which must therefore outlive the decoding below.
  const Bytes* bytes = bytesColumn(rows->front(), "remote_config_data");
  if (!bytes || bytes->empty()) return std::shared_ptr<APMPBMeasurementConfig>();
  // Past what a fetch takes it is no configuration of ours: refused before it is decoded.
  if (bytes->size() > kAPMConfigMaximumBytes) return fail(2, "Remote config data is corrupted");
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

// Adds to the count kept for one pair of name and metadata: it reads the stored count, adds the
// increment and writes the total back. Increments below 1 and empty names are refused before
// anything is read.
Status APMDatabase::incrementDiagnosticsSignalCountBy(int64_t increment, const std::string& name,
                                                      const std::optional<std::string>& metadata) {
  if (increment < 1)
    return apm_errorWithCode(1, "Received invalid increment for diagnostics signal");
  if (name.empty())
    return apm_errorWithCode(1, "Received empty signal name for incrementing diagnostic signal");
  // Missing metadata is stored as an empty string because in SQL "metadata = ?" never matches
  // NULL, so the earlier count would not be found. As a result, no metadata and empty metadata
  // share one count.
  std::string meta = metadata.value_or("");
  auto stored =
      records("SELECT count FROM diagnostics_signals WHERE signal_name = ? AND metadata = ?",
              {Value(name), Value(meta)});
  if (!stored.ok()) return stored.error();
  // A pair not yet stored starts from 0: increments of 3 and then 4 write 3 and then 7.
  int64_t count = (stored->empty() ? 0 : column(stored->front(), "count").asInt()) + increment;
  return insertDataType(Record{{Value(APMDiagnosticsSignalsTableColumnSignalName), Value(name)},
                               {Value(APMDiagnosticsSignalsTableColumnMetadata), Value(meta)},
                               {Value(APMDiagnosticsSignalsTableColumnCount), Value(count)},
                               {Value("last_increment_timestamp"), Value(now())}},
                        kDiagnosticsSignals);
}

// Hands over all signals in rowid order and removes them from the table, so each call answers only
// what was recorded since the last one that succeeded.
Result<APMDatabase::Records> APMDatabase::consumeDiagnosticsSignals() {
  auto rows = records("SELECT rowid, * FROM diagnostics_signals ORDER BY rowid", {});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return rows;
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  // The rows are answered only once the delete has worked. If it fails, the caller gets the error
  // and no rows, and the signals stay for the next call.
  Status deleted = (*store)->deleteAllRecordsFromTableWithName(kDiagnosticsSignals);
  if (!deleted.ok()) return Failure(deleted.error());
  return rows;
}
