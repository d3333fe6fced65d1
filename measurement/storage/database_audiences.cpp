// APMDatabase: audience filters and their results.
#include <set>

#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_internal.h"
#include "platform/foundation/format.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

namespace {

// A message decoded once per distinct stored bytes. Bytes that do not decode are not kept.
template <class Message>
std::shared_ptr<const Message> decodedOnce(std::map<Bytes, std::shared_ptr<const Message>>& decoded,
                                           const Bytes& data) {
  // Empty data gives null without being looked up or decoded, so callers must be ready for a null
  // message.
  if (data.empty()) return nullptr;
  if (auto found = decoded.find(data); found != decoded.end()) return found->second;
  std::shared_ptr<const Message> message = Message::initWithBuffer(std::span<const uint8_t>(data));
  if (message) decoded.emplace(data, message);
  return message;
}

// Keeps the decoded messages of the bytes being written and lets go of the rest: filters stored
// anew with the bytes they had (as after every configuration fetch) are not decoded again, and
// the kept messages never outnumber the filters last written and those read since.
template <class Message, class Filter>
void keepDecodedOf(std::map<Bytes, std::shared_ptr<const Message>>& decoded,
                   const std::vector<Filter>& filters) {
  std::map<Bytes, std::shared_ptr<const Message>> kept;
  for (const Filter& filter : filters) {
    // The entry is moved across whole, copying neither bytes nor message. When two filters carry
    // the same bytes, the second lookup finds nothing, because the first has already moved the
    // entry into kept.
    if (auto found = decoded.find(filter.data()); found != decoded.end())
      kept.insert(decoded.extract(found));
  }
  // After the swap kept holds the entries no filter asked for, and they go when it leaves scope. A
  // message someone still holds lives on through its shared pointer.
  decoded.swap(kept);
}

// What a filter's encoded message says about how it is evaluated. All three are false when there
// is no message to read.
struct FilterFlags {
  bool sessionScoped = false, dynamic = false, sequence = false;
};

// Event and property filters keep these flags in different slots of their messages, so the caller
// names the slots. A null message, from empty or undecodable data, gives all false; the filter
// itself is still returned by the queries below.
FilterFlags filterFlags(const NANOMessageBase* message, int32_t sessionSlot, int32_t dynamicSlot,
                        int32_t sequenceSlot) {
  if (!message) return {};
  return {NANOGetBool(message, sessionSlot), NANOGetBool(message, dynamicSlot),
          NANOGetBool(message, sequenceSlot)};
}

// The rows of "SELECT rowid, * FROM <filters> WHERE <name column> = ?" read straight from the
// statement, with the values a row dictionary would give: every event reads all the filters
// of its name, and a dictionary per row cost more than evaluating the filter. Each row is
// handed the audience and filter identifiers, the name and the data.
template <class Row>
Status forEachFilterRow(APMSqliteStore& store, const std::string& query, const std::string& name,
                        const char* nameColumn, const Row& row) {
  if (!store.sqliteHandle())
    return apm_errorWithCode(2, "Query records failed. Database not open.");
  auto statement = store.statementForQuery(query, {Value(name)});
  if (!statement.ok()) return statement.error();
  sqlite3_stmt* st = statement->get();
  // Where a name repeats, the last column of that name is the one a dictionary keeps.
  int audienceColumn = -1, filterColumn = -1, nameColumnIndex = -1, dataColumn = -1;
  // Column positions are looked up once, before the first step, instead of by name for each row. A
  // column the table lacks stays at -1 and then reads as an empty value. SQLite may give a null
  // name when memory runs out, hence the check.
  for (int c = 0, count = sqlite3_column_count(st); c < count; ++c) {
    const char* column = sqlite3_column_name(st, c);
    if (!column) continue;
    std::string_view n(column);
    if (n == "audience_id") audienceColumn = c;
    if (n == "filter_id") filterColumn = c;
    if (n == nameColumn) nameColumnIndex = c;
    if (n == "data") dataColumn = c;
  }
  auto value = [st](int column) {
    return column < 0 ? Value() : APMSqliteStore::valueAtColumn(column, st);
  };
  // A value that is missing or not a number reads as 0 and does not fail the row.
  auto number = [&](int column) {
    Value v = value(column);
    return static_cast<int32_t>(v.isNumber() ? v.asInt() : 0);
  };
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Both values must outlive the call to row, since textIf and bytes point into them. The
    // callback gets its own copies and may move from them.
    Value text = value(nameColumnIndex);
    Value data = value(dataColumn);
    const std::string* textIf = text.stringIf();
    const Bytes* bytes = data.bytesIf();
    row(number(audienceColumn), number(filterColumn), textIf ? *textIf : std::string(),
        bytes ? *bytes : Bytes());
  }
  // The loop ends on any code other than a row, and only SQLITE_DONE means all rows were read. On
  // an error some rows have already been handed over, so the callers drop what they collected and
  // return the failure.
  if (rc != SQLITE_DONE) return store.databaseError("query records");
  return {};
}

// A row without an audience identifier gives nothing, as results are keyed by it. Missing result
// data becomes empty bytes, the reverse of how updateFilterResults writes an empty previous
// result.
std::optional<APMFilterResult> filterResultFromRow(const APMSqliteStore::Record& row) {
  auto audience = intColumn(row, "audience_id");
  if (!audience) return std::nullopt;
  const Bytes* current = bytesColumn(row, "current_results");
  const Bytes* previous = bytesColumn(row, "previous_results");
  return APMFilterResult(static_cast<int32_t>(*audience), current ? *current : Bytes(),
                         previous ? *previous : Bytes());
}

}  // namespace

// UNION drops duplicates, so an audience with several filters, or with filters in both tables, is
// listed once. A row without an identifier fails the whole query instead of being skipped.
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

// Gives every filter registered for this event name. An ok result with an empty list means there
// are none, while an empty name is refused.
Result<std::vector<APMEventFilter>> APMDatabase::eventFiltersForEventName(const std::string& name) {
  if (name.empty()) return fail(1, "Received empty event name for getting event filters");
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  std::vector<APMEventFilter> out;
  Status read = forEachFilterRow(
      **store, "SELECT rowid, * FROM event_filters WHERE event_name = ?", name, "event_name",
      [&](int32_t audienceID, int32_t filterID, std::string eventName, Bytes data) {
        // Must come before data is moved into the filter below, or the lookup would see bytes
        // already moved away. The flags come from the message and not from the session_scoped
        // column.
        FilterFlags flags = filterFlags(eventFilterMessage(data).get(), kEventFilterSessionScoped,
                                        kEventFilterDynamic, kEventFilterSequence);
        out.emplace_back(audienceID, filterID, std::move(eventName), std::move(data),
                         flags.sessionScoped, flags.dynamic, flags.sequence);
      });
  if (!read.ok()) return Failure(read.error());
  return out;
}

Result<std::vector<APMPropertyFilter>> APMDatabase::propertyFiltersForPropertyName(
    const std::string& name) {
  // Works as eventFiltersForEventName does, on the property table and with the property message's
  // own slots.
  if (name.empty()) return fail(1, "Received empty property name for getting property filters");
  auto store = openStore();
  if (!store.ok()) return Failure(store.error());
  std::vector<APMPropertyFilter> out;
  Status read = forEachFilterRow(
      **store, "SELECT rowid, * FROM property_filters WHERE property_name = ?", name,
      "property_name",
      [&](int32_t audienceID, int32_t filterID, std::string propertyName, Bytes data) {
        FilterFlags flags =
            filterFlags(propertyFilterMessage(data).get(), kPropertyFilterSessionScoped,
                        kPropertyFilterDynamic, kPropertyFilterSequence);
        out.emplace_back(audienceID, filterID, std::move(propertyName), std::move(data),
                         flags.sessionScoped, flags.dynamic, flags.sequence);
      });
  if (!read.ok()) return Failure(read.error());
  return out;
}

// The message is shared by all who ask for the same bytes, which is why it is const. Holding the
// pointer keeps it usable after updateEventFilters has dropped it from the map.
std::shared_ptr<const APMPBEventFilter> APMDatabase::eventFilterMessage(const Bytes& data) {
  return decodedOnce(eventFilterMessages_, data);
}

std::shared_ptr<const APMPBPropertyFilter> APMDatabase::propertyFilterMessage(const Bytes& data) {
  return decodedOnce(propertyFilterMessages_, data);
}

// Checks and stores the filters one at a time, and the first that is refused or fails to store
// ends the loop with its error.
Status APMDatabase::updateEventFilters(const std::vector<APMEventFilter>& filters) {
  // Runs before the checks, so even a call refused for an empty list has already cleared the
  // decoded messages.
  keepDecodedOf(eventFilterMessages_, filters);
  if (filters.empty()) return apm_errorWithCode(1, "Received empty event filters to update");
  for (const APMEventFilter& filter : filters) {
    if (filter.eventName().empty())
      return apm_errorWithCode(3,
                               "Received event filter with empty event name for getting dictionary "
                               "representation");
    if (filter.data().empty())
      return apm_errorWithCode(
          3, "Received event filter with empty data for getting dictionary representation");
    // The session flag is stored beside the data so that allSessionScopedFilters can select on it
    // in SQL without decoding a message.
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

// Follows the same steps as updateEventFilters, with its own map of decoded messages and the
// property table.
Status APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters) {
  keepDecodedOf(propertyFilterMessages_, filters);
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

// Names each filter by its pair of audience and filter, because a filter identifier alone need not
// be unique across audiences. Filters 2 and 3 of audience 1 give "(audience_id=1 AND filter_id=2)
// OR (audience_id=1 AND filter_id=3)". The values are integers, so they are written straight into
// the text.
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
  // An empty list would give an empty condition, which names no rows, so it is refused before
  // deleteWhere is called. The other list deletions in this class start with the same check.
  if (filters.empty()) return apm_errorWithCode(1, "Received empty event filters to delete");
  auto deleted = deleteWhere(kEventFilters, filterKeysCondition(filters), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

Status APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters) {
  if (filters.empty()) return apm_errorWithCode(1, "Received empty property filters to delete");
  auto deleted = deleteWhere(kPropertyFilters, filterKeysCondition(filters), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}

// Leaves the decoded messages in memory. They are keyed by the bytes they came from, so an entry
// still fits if the same filter is stored again.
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

// Groups the session scoped filters of both tables by audience: pairs (1,2), (1,5) and (3,1) give
// 1 with 2 and 5, and 3 with 1. UNION merges equal pairs, so an event filter and a property filter
// with the same two identifiers appear as one entry. Audiences without such filters have no key.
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
  // Should two rows name the same audience, the later one replaces the earlier. The identifier is
  // read before the result is moved, because std::move only casts and the move itself happens
  // inside the call.
  for (auto& result : *all) out.insert_or_assign(result.audienceID(), std::move(result));
  return out;
}

Result<std::optional<APMFilterResult>> APMDatabase::filterResultForAudienceID(int32_t audienceID) {
  auto rows = records("SELECT rowid, * FROM audience_filter_values WHERE audience_id = ?",
                      {Value(audienceID)});
  if (!rows.ok()) return Failure(rows.error());
  // An audience with no stored results gives an empty optional and no error.
  if (rows->empty()) return std::optional<APMFilterResult>();
  return filterResultFromRow(rows->front());
}

Status APMDatabase::updateFilterResults(const std::vector<APMFilterResult>& results) {
  if (results.empty()) return apm_errorWithCode(1, "Received empty filter results to update");
  for (const APMFilterResult& result : results) {
    // Current results are required, while previous results may be empty.
    if (result.currentResults().empty())
      return apm_errorWithCode(
          3, "Received filter result with empty data for getting dictionary representation");
    // Empty previous results are written as an empty Value in place of zero bytes, and
    // filterResultFromRow turns a missing column back into empty bytes.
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
  // The set removes repeated audiences and sorts them, so results for 7, 3 and 7 delete with
  // "audience_id IN (3,7)". Only the audience of each result matters here; its data is not
  // compared with the stored row.
  std::set<int32_t> audiences;
  for (const APMFilterResult& result : results) audiences.insert(result.audienceID());
  std::string ids;
  for (int32_t id : audiences) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  auto deleted = deleteWhere(kFilterValues, platform::format("%@ IN (%@)", "audience_id", ids), {});
  return deleted.ok() ? Status() : Status(deleted.error());
}
