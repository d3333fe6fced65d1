// What the files of APMDatabase share: table names, message slots and column readers. Only
// the database's own files include it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "measurement/rules/value.h"
#include "measurement/storage/sqlite_store.h"
#include "platform/env/env.h"
#include "platform/foundation/error.h"

namespace storage::db {

// Removes the database file at `path` (mutable first) and its journals, as
// APMSqliteStore::closeAndDeleteDatabase does for its own file; true when no file is left. For a
// file no store holds open.
bool deleteDatabaseFiles(const std::string& path);

// Message slots.
inline constexpr int32_t kEventParams = 0, kEventName = 1, kEventPrevious = 3;
// These are slot numbers, not a running count: 3 is skipped between the integer and the double. A
// slot names a position within one message type, so 1 is the string here but the events of a
// bundle below.
inline constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4,
                         kParamNested = 5;
inline constexpr int32_t kBundleEvents = 1, kBundleEndTimestamp = 5, kBundleAppID = 14,
                         kBundleRetryCount = 35;
inline constexpr int32_t kConfigAppID = 1;
// The dynamic, sequence and session-scoped flags sit at other slots here than in a property
// filter. Slot 5 is the dynamic flag of an event filter but the session-scoped flag of a property
// filter, so code handling both kinds must pick the constant that matches the message.
inline constexpr int32_t kEventFilterDynamic = 5, kEventFilterSequence = 6,
                         kEventFilterSessionScoped = 7;
inline constexpr int32_t kPropertyFilterDynamic = 3, kPropertyFilterSequence = 4,
                         kPropertyFilterSessionScoped = 5;

// SQL text elsewhere spells some of these names out, such as purchase_transactions and odm_values,
// so a changed constant needs the same change in those queries.
inline constexpr const char* kAppMetadata = "app_metadata";
inline constexpr const char* kRawEventsMetadata = "raw_events_metadata";
inline constexpr const char* kRawEvents = "raw_events";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kEventsSnapshot = "events_snapshot";
inline constexpr const char* kUserAttributes = "user_attributes";
inline constexpr const char* kQueue = "queue";
inline constexpr const char* kEventFilters = "event_filters";
inline constexpr const char* kPropertyFilters = "property_filters";
inline constexpr const char* kFilterValues = "audience_filter_values";
inline constexpr const char* kPurchases = "purchase_transactions";
inline constexpr const char* kSubscriptions = "subscriptions";
inline constexpr const char* kConditionalProperties = "conditional_properties";
inline constexpr const char* kODMValues = "odm_values";
inline constexpr const char* kDiagnosticsSignals = "diagnostics_signals";

template <class... A>
void monitorLog(int64_t level, int64_t code, std::string_view message, A&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<A>(contexts)...);
}

// Wraps the error so that a function returning a Result can return it in one statement; one
// returning a Status returns apm_errorWithCode directly.
inline platform::Failure fail(int64_t code, const std::string& description) {
  return platform::Failure(apm_errorWithCode(code, description));
}

// The clock is looked up on every call, so two calls may differ; take the time once when several
// rows must carry the same one.
inline double now() { return platform::Env::current().now(); }

// A missing column reads the same as one holding null. The reference can point into the row, so
// the row must outlive it.
inline const platform::Value& column(const APMSqliteStore::Record& row, const char* name) {
  auto it = row.find(platform::Value(name));
  return it == row.end() ? platform::nullValue() : it->second;
}

// The bytes are not copied: the pointer is good only while the row lives, and it must be checked
// for null before use.
inline const platform::Bytes* bytesColumn(const APMSqliteStore::Record& row, const char* name) {
  return column(row, name).bytesIf();
}

// Returns a copy that may outlive the row. A missing column, a value that is not text and an empty
// text all give "", so use column() where the difference matters.
inline std::string stringColumn(const APMSqliteStore::Record& row, const char* name) {
  const std::string* text = column(row, name).stringIf();
  return text ? *text : std::string();
}

// A column value for an APMValue: text, a double, or else a 64-bit integer.
inline platform::Value APMObjectFromValue(const APMValue& value) {
  // The test is on the pointer, not on the length, so an empty string is still written as text.
  if (const std::string* text = value.stringValue()) return platform::Value(*text);
  if (value.isDouble()) return platform::Value(value.doubleValue());
  return platform::Value(value.int64Value());
}

// The marks must match the number of bound arguments. The first has no comma, so the loop starts
// at 1: a count of 3 gives "?,?,?", and 0 gives an empty text.
inline std::string placeholders(size_t count) {
  std::string text = count > 0 ? "?" : "";
  for (size_t i = 1; i < count; ++i) text += ",?";
  return text;
}

// An absent or non-numeric value gives nullopt, which keeps it apart from a stored 0.
inline std::optional<int64_t> intColumn(const APMSqliteStore::Record& row, const char* name) {
  const platform::Value& v = column(row, name);
  if (!v.isNumber()) return std::nullopt;
  return v.asInt();
}

inline std::optional<double> doubleColumn(const APMSqliteStore::Record& row, const char* name) {
  const platform::Value& v = column(row, name);
  if (!v.isNumber()) return std::nullopt;
  return v.asDouble();
}

// Applies the rule of doubleColumn to a value already in hand, with no row to look in.
inline std::optional<double> optionalNumber(const platform::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  return v.asDouble();
}

}  // namespace storage::db
