// APMDatabase: raw events, their metadata and the event conversions they are stored through.
#include <sqlite3.h>

#include <new>
#include <span>

#include "measurement/base/extensions.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/field_entries.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/log_names.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_internal.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

// An event without a proto and a proto that fails to encode both give empty Bytes, so a caller
// cannot tell the two apart from the result.
Bytes APMNSDataFromEvent(const APMEvent& event) {
  auto proto = event.protoEvent();
  return proto ? proto->protoBuffer().value_or(Bytes()) : Bytes();
}

// Converts in three steps, bytes to proto to event, and stops at the first that fails. Each
// failure carries code 2, so only the message tells which step it was.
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
template <class View>
std::optional<APMValue> scalarOfParam(const View& param) {
  // The order of the checks decides when more than one field is set: string first, then integer,
  // then double. Presence is tested rather than value, so an integer that is set to 0 still counts
  // as a scalar.
  if (param.hasField(kParamString))
    return APMValue(std::string(param.getString(kParamString).value_or("")));
  if (param.hasField(kParamInt)) return APMValue(param.getInt64(kParamInt));
  if (param.hasField(kParamDouble)) return APMValue(param.getDouble(kParamDouble));
  return std::nullopt;
}

// A later parameter of the same name replaces an earlier one. Stored parameters come in name
// order, so each one usually goes at the end without a search.
void putParam(APMParameters& into, std::string_view name, APMValue&& value) {
  // The comparison is strict so that an equal name takes the slower path: emplace_hint would keep
  // the old entry, while insert_or_assign replaces it. With "a" and "c" stored, "d" goes at the
  // end, but "b" or a second "c" falls through to the search.
  if (into.empty() || std::string_view(into.rbegin()->first) < name) {
    into.emplace_hint(into.end(), name, std::move(value));
    return;
  }
  into.insert_or_assign(std::string(name), std::move(value));
}

// Adds the entries one EventParam converts to; a failure adds nothing. Reads the record in place
// rather than through copies of every nested parameter.
template <class View>
Status addParamEntries(const View& param, std::optional<std::string_view> name, bool nested,
                       APMParameters& into) {
  // Only a top-level parameter needs a name. A nested one may lack it, since an array item is just
  // a holder for its own children.
  if (!nested && (!name || name->empty())) return fail(1, "Event parameter name is empty");
  if (auto value = scalarOfParam(param)) {
    // A nested scalar without a name has no key to be stored under, so it is skipped and still
    // reported as success.
    if (name) putParam(into, *name, std::move(*value));
    return Status();
  }
  auto children = param.items(kParamNested);
  if (!children || children->empty()) return fail(2, "Failed to parse invalid event params data");
  // A top-level parameter with children becomes an array in which each child is one dictionary.
  // For example, a parameter with two unnamed children, each holding a name and a price, gives an
  // array of two dictionaries with two entries each.
  if (!nested) {
    APMValue::Array items;
    items.reserve(children->size());
    for (const auto& child : *children) {
      APMParameters item;
      // Each child is converted into its own map, so one that fails is dropped whole and the array
      // is just shorter. If none convert, the parameter is still stored, with an empty array.
      if (addParamEntries(child, child.getString(kParamName), true, item).ok())
        items.push_back(std::move(item));
    }
    putParam(into, *name, APMValue(std::move(items)));
    return Status();
  }
  // In nested mode the children are written into the caller's dictionary instead of a new array.
  // Children without a name, or that fail to convert, are passed over without failing the parent.
  for (const auto& child : *children) {
    auto childName = child.getString(kParamName);
    if (!childName) continue;
    // A named scalar child converts to exactly {its name: its value}.
    if (auto value = scalarOfParam(child)) {
      putParam(into, *childName, std::move(*value));
      continue;
    }
    APMParameters converted;
    if (!addParamEntries(child, childName, true, converted).ok()) continue;
    auto it = converted.find(std::string(*childName));
    if (it != converted.end()) into.insert_or_assign(it->first, std::move(it->second));
  }
  return Status();
}

}  // namespace

// With nested false the result has one entry, keyed by the parameter's name; with nested true the
// parameter's children become the entries. The record is viewed in place, so it must outlive the
// call, while the returned entries own their values.
Result<APMParameters> APMParamDictionaryFromEventParam(const APMPBEventParam* param, bool nested) {
  if (param == nullptr) return fail(1, "Failed to parse empty event params data");
  APMParameters entries;
  apmpb::RecordView view(*param);
  Status added = addParamEntries(view, view.getString(kParamName), nested, entries);
  if (!added.ok()) return Failure(added.error());
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Raw events and their metadata.

int64_t APMDatabase::fingerprintOfMetadata(const APMPBMeasurementBundle& metadata) {
  // Metadata that fails to encode gets the fingerprint of an empty buffer instead of an error,
  // unlike insertIfNotExistsRawEventMetadata, which refuses it.
  Bytes bytes = metadata.protoBuffer().value_or(Bytes());
  // SQLite integers are signed 64-bit, so the hash is stored by its bit pattern. A hash with its
  // top bit set becomes negative, for example all ones becomes -1, and stays distinct from every
  // other hash.
  return static_cast<int64_t>(apm_64LSBMD5(bytes));
}

// Metadata rows are keyed by the hash of their encoded bytes, so events with identical metadata
// share one row. The fingerprint comes back whether the row was already there or has just been
// written, ready to be passed to insertRawEvent.
Result<int64_t> APMDatabase::insertIfNotExistsRawEventMetadata(
    const APMPBMeasurementBundle& metadata) {
  std::optional<Bytes> bytes = metadata.protoBuffer();
  if (!bytes || bytes->empty())
    return Failure(apm_errorWithCode(
        3, "Received empty measurement bundle metadata for getting dictionary representation"));
  // The hash must be taken here, before the bytes are moved into the record below. It has to match
  // the computation in fingerprintOfMetadata, or lookups by that value would miss the row.
  int64_t fingerprint = static_cast<int64_t>(apm_64LSBMD5(*bytes));
  auto exists = boolean(
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = ? LIMIT 1)",
      {Value(fingerprint)});
  if (!exists.ok()) return Failure(exists.error());
  // An equal fingerprint is taken to mean equal metadata, so the existing row is left as it is and
  // nothing is written.
  if (*exists) return fingerprint;
  Record record{{Value("metadata_fingerprint"), Value(fingerprint)},
                {Value("metadata"), Value(std::move(*bytes))}};
  Status stored = upsertDataType(record, kRawEventsMetadata, "metadata_fingerprint",
                                 Value(fingerprint), APMDatabaseRawEventsMetadataMaxCount);
  if (!stored.ok()) return Failure(stored.error());
  return fingerprint;
}

// There are three outcomes: a bundle, a successful null pointer when no row has this fingerprint,
// and a failure. On failure, malformed tells stored bytes that are themselves bad from a problem
// that may pass, such as a failed query or a lack of memory.
Result<std::shared_ptr<APMPBMeasurementBundle>> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, bool* malformed) {
  bool unused = false;
  // Binding to a local when the caller passes null lets the rest of the method set the flag
  // without checking the pointer each time.
  bool& damaged = malformed ? *malformed : unused;
  // Cleared before the query, so a failed query or a missing row never leaves an earlier true in
  // the caller's variable.
  damaged = false;
  auto rows = records("SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                      {Value(fingerprint)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::shared_ptr<APMPBMeasurementBundle>();
  const Bytes* bytes = bytesColumn(rows->front(), "metadata");
  if (!bytes || bytes->empty()) {
    damaged = true;
    return fail(3, "Event metadata should not be empty for getting measurement bundle");
  }
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  try {
    bundle =
        metadataDecoder_ ? metadataDecoder_(*bytes) : APMPBMeasurementBundle::initWithBuffer(bytes);
  } catch (const std::bad_alloc&) {
    // Returns with the flag still false: running out of memory says nothing about the stored
    // bytes.
    return fail(2, "Not enough memory to parse the event metadata");
  }
  if (!bundle) {
    // Bytes the decoder surely takes (as the engine's own encoding always is) fail to decode
    // only when memory runs short.
    const auto& descriptor = APMPBMeasurementBundle::descriptor();
    damaged = !apmpb::isCanonical(descriptor, *bytes) && !apmpb::isWellFormed(descriptor, *bytes);
    return fail(2, "Unable to parse bundle from decompressed data");
  }
  return bundle;
}

Status APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint) {
  auto deleted = deleteWhere(kRawEventsMetadata, "metadata_fingerprint == ?", {Value(fingerprint)});
  return deleted.ok() ? Status() : Status(deleted.error());
}

// Removes metadata that no raw event refers to; with raw_events empty, that is every metadata row.
// Metadata is stored before the first event that uses it, so running this between the two inserts
// would delete the new row.
Status APMDatabase::deleteUnusedRawEventsMetadata() {
  auto deleted = deleteWhere(
      kRawEventsMetadata,
      "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)", {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

namespace {

// Builds the column values shared by insert and update. It leaves out rowid: on insert SQLite
// assigns it, and on update it selects the row. Returns nullopt when the event has no proto.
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
  // Code 1 means there was no event at all; code 3 below means the event had no proto to store.
  if (!event) return apm_errorWithCode(1, "Received empty event for inserting in the database");
  auto record = APMDictionaryFromRawEvent(*event, metadataFingerprint, isRealtime);
  if (!record)
    return apm_errorWithCode(3,
                             "Received empty raw event data for getting dictionary representation");
  return insertDataType(record, kRawEvents);
}

// Rewrites the row with the event's own row ID. The realtime flag is taken from the event here,
// whereas insertRawEvent gets it as an argument.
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
  // Optional, so that a missing or NULL column stays distinct from a real 0. The same holds for
  // the fingerprint, where 0 is a possible hash.
  std::optional<int64_t> rowID;
  std::string name;
  double timestamp = 0;
  std::optional<int64_t> fingerprint;
  bool hasData = false;                          // neither missing nor NULL
  // Borrowed, not owned: the dictionary row or the SQLite statement holding the bytes must stay
  // unchanged until the conversion is done. Data present in another type, such as text, leaves
  // this unset while hasData is true, and that ends in a parse error rather than a missing-data
  // error.
  std::optional<std::span<const uint8_t>> data;  // when the data is bytes
};

// Written once for both ways of reading an event, straight from the bytes or through a decoded
// record. The row ID and fingerprint must be set, because they are dereferenced without a check;
// rawEventFromColumns makes sure of that.
template <class View>
Result<APMRawEventData> rawEventFromView(const View& event, RawEventColumns& row,
                                         const APMEvent::StoredRowLimits& limits) {
  std::optional<std::string> origin;
  APMParameters parameters;
  auto params = event.items(kEventParams);
  if (params) {
    for (const auto& param : *params) {
      std::optional<std::string_view> name = param.getString(kParamName);
      // The origin is stored among the parameters as "_o" but is handed to the event separately,
      // so it is taken out here and never reaches the parameter map. If it occurs more than once,
      // the last one counts.
      if (name == std::optional<std::string_view>("_o")) {
        // Unlike other parameters, a bad origin refuses the whole event, since the event cannot be
        // rebuilt without one.
        if (!param.hasField(kParamString))
          return fail(2, "Cannot create an event from database. Origin parameter is not a string");
        auto text = param.getString(kParamString);
        origin = text ? std::optional<std::string>(*text) : std::nullopt;
        continue;
      }
      // A parameter that cannot be read back is left out, never the event with it.
      if (!name || name->empty()) {
        monitorLog(2, 15000, "Ignoring parameter. Parameter name is nil. Event name",
                   APMFormattedEventName(row.name));
        continue;
      }
      if (!addParamEntries(param, name, false, parameters).ok())
        monitorLog(5, 15002,
                   "Unknown event parameter type from converting an event proto into APMEvent "
                   "instance. Event param name",
                   APMFormattedParameterName(std::string(*name)));
    }
  }
  if (!origin) return fail(2, "Cannot create an event from database. Missing origin parameter");
  // The stored integer counts thousandths and the event takes whole units as a double, so 1500
  // becomes 1.5.
  double previous = static_cast<double>(event.getInt64(kEventPrevious)) / 1000.0;
  // Name and timestamp come from their columns, not from the proto: the name was cleared from the
  // blob when the row was written.
  auto rawEvent = APMRawEventData::initWithRawEvent(
      APMEvent::initWithStoredOrigin(*origin, row.name, row.timestamp, previous,
                                     std::move(parameters), limits),
      *row.rowID, *row.fingerprint);
  if (!rawEvent) return fail(2, "Failed to initialize raw event data from dictionary");
  return std::move(*rawEvent);
}

Result<APMRawEventData> rawEventFromColumns(RawEventColumns& row,
                                            const APMEvent::StoredRowLimits& limits) {
  // These checks run before any parsing, so an incomplete row fails with code 1 and unreadable
  // data with code 3. They also make the later dereferences in rawEventFromView valid.
  if (!row.rowID) return fail(1, "Unable to find row ID in the database dictionary");
  if (!row.hasData) return fail(1, "Unable to find event data in the database dictionary");
  if (!row.fingerprint) return fail(1, "Unable to find event metadata in the database dictionary");
  // Rows the decoder surely takes are read straight from their bytes, with the same answers;
  // the rest go through the decoder and meet its errors.
  if (row.data && apmpb::isWellFormed(APMPBEvent::descriptor(), *row.data))
    return rawEventFromView(apmpb::WireView(APMPBEvent::descriptor(), *row.data), row, limits);
  auto proto = row.data ? APMPBEvent::initWithBuffer(*row.data) : nullptr;
  if (!proto) return fail(3, "Failed to parse event from data");
  return rawEventFromView(apmpb::RecordView(*proto), row, limits);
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
  // The span points into the caller's row, which outlives the conversion because the result is
  // built before this method returns.
  if (const Bytes* bytes = data.bytesIf()) columns.data = std::span<const uint8_t>(*bytes);
  return rawEventFromColumns(columns, APMEvent::StoredRowLimits::current());
}

Result<std::vector<APMRawEventData>> APMDatabase::allRawEvents() {
  return allDataTypesFromTableWithName<APMRawEventData>(
      kRawEvents, APMRemoteConfig::current()->maxEventsStored(),
      [this](const Record& row) -> std::optional<APMRawEventData> {
        auto data = rawEventDataFromDictionary(&row);
        // The reason a row cannot be converted is dropped here; rawEventsWithMetadataFingerprint
        // is the reader that reports it.
        if (!data.ok()) return std::nullopt;
        return std::move(*data);
      });
}

// Success has two forms. A vector, possibly empty, means the read went normally; nullopt means
// rows were taken but not one could be converted. A caller can thus tell a fingerprint with no
// events from one whose events are all unreadable.
Result<std::optional<std::vector<APMRawEventData>>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t fingerprint, const RawEventRowFilter& eventFilter,
    const UnreadableRawEventHandler& unreadable) {
  std::vector<APMRawEventData> out;
  size_t rowCount = 0;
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
  // Read once before the loop, so all rows of one call are held to the same limits.
  const auto limits = APMEvent::StoredRowLimits::current();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    RawEventColumns columns;
    if (sqlite3_column_type(st, 0) != SQLITE_NULL) columns.rowID = sqlite3_column_int64(st, 0);
    columns.timestamp = sqlite3_column_double(st, 2);
    // The type is read before any call that fetches the value, because SQLite may convert a column
    // on access and its reported type is then no longer defined.
    int dataType = sqlite3_column_type(st, 4);
    if (eventFilter) {
      RawEventRowHead head{columns.rowID.value_or(0), columns.timestamp,
                           dataType == SQLITE_NULL ? 0 : sqlite3_column_bytes(st, 4),
                           sqlite3_column_bytes(st, 1)};
      // Returning false ends the scan rather than skipping the row, and the refused row is not
      // counted. The filter gets the number of rows already taken, so it sees 0 for the first, and
      // it decides from sizes before the name or blob is copied or parsed.
      if (!eventFilter(rowCount, head)) break;
    }
    ++rowCount;
    // The text is fetched before its length, so the byte count refers to the UTF-8 form just
    // returned. A NULL name leaves the string empty.
    if (auto text = sqlite3_column_text(st, 1))
      columns.name.assign(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    if (sqlite3_column_type(st, 3) != SQLITE_NULL)
      columns.fingerprint = sqlite3_column_int64(st, 3);
    // The blob is parsed where SQLite holds it, valid until the next step.
    columns.hasData = dataType != SQLITE_NULL;
    if (dataType == SQLITE_BLOB) {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st, 4));
      int size = sqlite3_column_bytes(st, 4);
      // SQLite returns a null pointer for a zero-length blob. An empty span keeps such data marked
      // as bytes, apart from data of another type.
      columns.data = bytes != nullptr && size > 0
                         ? std::span<const uint8_t>(bytes, static_cast<size_t>(size))
                         : std::span<const uint8_t>();
    }
    auto converted = rawEventFromColumns(columns, limits);
    if (converted.ok()) {
      out.push_back(std::move(*converted));
    } else if (unreadable) {
      unreadable(converted.error());
    }
  }
  // SQLITE_ROW is accepted because the filter's break leaves the loop with that code; any other
  // code than SQLITE_DONE is a failed step, and the events collected so far are discarded.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return Failure((*store)->databaseError("query raw events"));
  // If the filter stops at the first row, rowCount is 0 and the result is an empty vector. Three
  // rows taken with none converted give nullopt.
  if (rowCount > 0 && out.empty()) return std::optional<std::vector<APMRawEventData>>();
  return std::optional<std::vector<APMRawEventData>>(std::move(out));
}

Result<std::optional<int64_t>> APMDatabase::nextMetadataFingerprintToProcess() {
  // With a single MIN, SQLite takes the plain column from the row holding the minimum, so this
  // yields the fingerprint of the oldest row by rowid. For rows 5 and 7 it is that of row 5. An
  // aggregate without GROUP BY returns one row even for an empty table, with NULL in it.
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
  // Asked after every stored event. The bound limit keeps the prepared statement in the
  // store's cache; the literal condition keeps the partial index usable.
  return boolean("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT ?)",
                 {Value(1)});
}

Result<std::optional<double>> APMDatabase::queryLatestRawEventTime() {
  // MAX over an empty table still gives a row, holding NULL, so having no events is a successful
  // query and is told apart by optionalNumber.
  auto value = number("SELECT MAX(timestamp) FROM raw_events", {});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

Result<std::optional<double>> APMDatabase::queryLatestRawEventTimeNoLaterThan(double time) {
  // The bound is inclusive: with events at 10, 20 and 30, a time of 20 gives 20.
  auto value = number("SELECT MAX(timestamp) FROM raw_events WHERE timestamp <= ?", {Value(time)});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

Result<std::optional<double>> APMDatabase::firstRawEventTimeWithName(const std::string& name) {
  // First means lowest rowid, not earliest timestamp. If row 1 has time 50 and row 2 has time 40,
  // the answer is 50.
  auto value = number("SELECT timestamp FROM raw_events WHERE name = ? ORDER BY rowid ASC LIMIT 1",
                      {Value(name)});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

// The bound is inclusive. Only events are removed; metadata they leave without a user stays until
// deleteUnusedRawEventsMetadata runs.
Status APMDatabase::deleteRawEventsWithMaxRowID(int64_t maxRowID) {
  auto deleted = deleteWhere(kRawEvents, "rowid <= ?", {Value(maxRowID)});
  return deleted.ok() ? Status() : Status(deleted.error());
}

// The row count of raw_events, kept by temporary triggers of this connection: the trim after
// every stored event must neither count nor walk a table of a hundred thousand rows. The
// triggers and the count are part of each transaction, so a rollback takes them back too.
Result<int64_t> APMDatabase::rawEventCount() {
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  // Temporary tables and triggers belong to one connection, so the count is used only while the
  // open store is the one they were set up on. After a reopen the setup runs again.
  if (rawEventCountStore_ == *store) {
    auto counted = number("SELECT n FROM temp.apm_raw_event_count", {});
    // A failed read is not returned as an error but falls through to the setup, which rebuilds the
    // count, for instance after a rollback has taken the temporary table away.
    if (counted.ok() && counted->isNumber()) return counted->asInt();
  }
  // May run again on the same connection: IF NOT EXISTS keeps existing objects, and the DELETE
  // ensures a single row, freshly counted. This is the one full count; afterwards the triggers add
  // or subtract one per row.
  static constexpr const char* kSetUp =
      "CREATE TEMP TABLE IF NOT EXISTS apm_raw_event_count(n INTEGER NOT NULL);"
      "DELETE FROM temp.apm_raw_event_count;"
      "INSERT INTO temp.apm_raw_event_count SELECT COUNT(*) FROM main.raw_events;"
      "CREATE TEMP TRIGGER IF NOT EXISTS apm_raw_event_inserted AFTER INSERT ON main.raw_events "
      "BEGIN UPDATE apm_raw_event_count SET n = n + 1; END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS apm_raw_event_deleted AFTER DELETE ON main.raw_events "
      "BEGIN UPDATE apm_raw_event_count SET n = n - 1; END;";
  char* message = nullptr;
  int rc = sqlite3_exec((*store)->sqliteHandle(), kSetUp, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed, as SQLite allocated it and the error text needs it
    // afterwards.
    std::string text = message ? message : "";
    sqlite3_free(message);
    return Failure(apm_errorWithCode(3, "Failed to count raw events: " + text));
  }
  // Remembered only once the whole setup has succeeded, so after a failure the next call tries
  // again.
  rawEventCountStore_ = *store;
  auto counted = number("SELECT n FROM temp.apm_raw_event_count", {});
  if (!counted.ok()) return Failure(counted.error());
  return counted->asInt();
}

Result<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit() {
  // Keeps one row fewer than the configured maximum, leaving room for one more event, and never
  // goes below zero. With a maximum of 100 and 102 rows stored, keep is 99 and the 3 oldest rows
  // are deleted.
  const int64_t keep = std::max<int64_t>(APMRemoteConfig::current()->maxEventsStored() - 1, 0);
  auto stored = rawEventCount();
  // Without a count, the walk still keeps the right rows.
  if (!stored.ok()) return trimToNewestRows(kRawEvents, keep);
  if (*stored <= keep) return int64_t{0};
  // Only the oldest excess rows are read, by rowid from the low end.
  return deleteWhere(kRawEvents,
                     "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid ASC LIMIT ?)",
                     {Value(*stored - keep)});
}

Status APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAge) {
  // Refused because every distance from now is greater than a negative age, so the condition below
  // would match every dated event.
  if (maxAge < 0)
    return apm_errorWithCode(1, "Cannot delete stale raw events given negative time period");
  // The distance is absolute, so events dated too far in the future go as well. With now at 1000
  // and a maximum age of 100, times 899 and 1101 are deleted while 900 and 1100 stay.
  auto deleted = deleteWhere(kRawEvents, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
                             {Value(now()), Value(maxAge)});
  if (!deleted.ok()) return deleted.error();
  // Metadata can only have lost its last event here if rows were deleted, so the sweep over the
  // metadata table is skipped otherwise.
  if (*deleted > 0) return deleteUnusedRawEventsMetadata();
  return {};
}
