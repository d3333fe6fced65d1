// APMDatabase: user properties and conditional user properties.
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_names.h"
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

// Gives nothing when the stored value can't be turned into an APMValue. A missing timestamp is no
// failure and reads as 0.
std::optional<APMUserAttribute> userAttributeFromRow(const APMSqliteStore::Record& row) {
  auto value = APMValue::valueFromObject(column(row, "value"));
  if (!value) return std::nullopt;
  return APMUserAttribute::initWithOrigin(stringColumn(row, "origin"), stringColumn(row, "name"),
                                          *value, doubleColumn(row, "set_timestamp").value_or(0));
}

}  // namespace

// An empty optional means either that no row has this name or that its row does not convert; only
// a failed query gives an error.
Result<std::optional<APMUserAttribute>> APMDatabase::userAttributeWithName(
    const std::string& name) {
  auto rows = records("SELECT rowid, * FROM user_attributes WHERE name = ?", {Value(name)});
  if (!rows.ok()) return Failure(rows.error());
  if (rows->empty()) return std::optional<APMUserAttribute>();
  return userAttributeFromRow(rows->front());
}

// Reads the whole table first and filters in memory, because the reserved prefixes and internal
// names live in code and not in the table.
Result<std::vector<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includeInternal) {
  auto all = allDataTypesFromTableWithName<APMUserAttribute>(
      kUserAttributes, APMDatabaseUserAttributesMaxCount, userAttributeFromRow);
  // A failed read goes back unchanged, and so does the full list when internal properties are
  // wanted.
  if (!all.ok() || includeInternal) return all;
  std::vector<APMUserAttribute> out;
  for (auto& attribute : *all) {
    const std::string& name = attribute.name();
    // The empty check must come first, because front() on an empty string is undefined. A name
    // such as "_fot" is dropped here.
    if (!name.empty() && name.front() == '_') continue;
    if (APMDataTypeValidator::hasReservedPrefixes(name)) continue;
    // Looks up the whole name, for internal names that neither the underscore nor a reserved
    // prefix gives away.
    if (APMInternalUserPropertyNames().containsKey(name)) continue;
    out.push_back(std::move(attribute));
  }
  return out;
}

// In LIKE a bare "_" stands for any one character, so both underscores are escaped with "!".
// "_ltv_USD" matches, while "altvbUSD" does not. The newest timestamp comes first.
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

// All checks run before the store is touched, so a refused property leaves the table as it was. A
// missing property or empty origin gives code 3; an empty name or empty string value gives code 1.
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
  // The emptiness test applies only when there is a text pointer; values without one go on to be
  // stored.
  const std::string* text = attribute->value().stringValue();
  if (text && text->empty())
    return apm_errorWithCode(1, "Received empty string value for user property");
  // The keys are column names, and userAttributeFromRow reads the same four back. Change both
  // sides together.
  Record record{{Value("name"), Value(attribute->name())},
                {Value("origin"), Value(attribute->origin())},
                {Value("set_timestamp"), Value(attribute->lastSetTimestamp())},
                {Value("value"), APMObjectFromValue(attribute->value())}};
  // The name identifies the row, so setting a property again updates it instead of adding a second
  // one. The limit is the same one userAttributesIncludingInternal reads with.
  return upsertDataType(record, kUserAttributes, "name", Value(attribute->name()),
                        APMDatabaseUserAttributesMaxCount);
}

// The name is not checked here; the only error this method adds itself is a store that could not
// be opened.
Status APMDatabase::deleteUserAttributeWithName(const std::string& name) {
  auto store = openStore();
  if (!store.ok()) return store.error();
  return (*store)->deleteRecordFromTableWithName(kUserAttributes, "name", Value(name));
}

// Leaves out names with a leading underscore and nothing else. A row named "ga_z" is counted here
// although userAttributesIncludingInternal(false) hides it, so the two numbers can differ.
Result<int64_t> APMDatabase::publicUserAttributeCount() {
  auto value =
      number("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

// An empty origin is an error and not a count of 0, so a caller can tell a bad argument from an
// origin without properties.
Result<int64_t> APMDatabase::userAttributeCountForOrigin(const std::string& origin) {
  if (origin.empty()) return fail(1, "Received empty user property origin for count query");
  auto value = number("SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)});
  if (!value.ok()) return Failure(value.error());
  return value->asInt();
}

// EXISTS always produces one row holding 0 or 1, so a missing name comes back as false and not as
// an empty result.
Result<bool> APMDatabase::containsUserAttributeWithName(const std::string& name) {
  if (name.empty()) return fail(1, "Received empty user property name for exists query");
  return boolean("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                 {Value(name)});
}

// ---------------------------------------------------------------------------------------------
// Conditional user properties.

namespace {

// Name, origin and value are required, and a row lacking one does not convert. The other columns
// fall back: numbers to 0 and active to false.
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
  // A null column and data that does not parse both give no event. The property itself still
  // converts, so a damaged event does not fail the row.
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

// The condition becomes part of the SQL text after WHERE. Callers put a "?" for each value and
// pass the values in parameterValues in the same order.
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
    // Properties already converted are dropped with the error, so a caller gets the full list or
    // none of it.
    if (!property) return fail(2, "Failed to initialize data types from dictionaries");
    out.push_back(std::move(*property));
  }
  return out;
}

// Built on the list query, so a row that does not convert is an error here, while
// userAttributeWithName reports such a row as an empty optional.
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

// Refuses whatever conditionalPropertyFromRow could not read back: an empty name, an empty origin
// or no value. Each refusal has code 3 and happens before the write.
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
  // The value is optional in this type and is dereferenced for the record below, so it has to be
  // checked first.
  if (!property->value())
    return apm_errorWithCode(
        3,
        "Received conditional user property with nil value for getting dictionary representation");
  // Active is written as 1 or 0 because the conditions in the queries below compare the column
  // with exactly those numbers.
  Record record{{Value("name"), Value(property->name())},
                {Value("origin"), Value(property->origin())},
                {Value("value"), APMObjectFromValue(*property->value())},
                {Value("creation_timestamp"), Value(property->creationTimestamp())},
                {Value("active"), Value(property->isActive() ? 1 : 0)},
                {Value("trigger_timeout"), Value(property->triggerTimeout())},
                {Value("triggered_timestamp"), Value(property->triggeredTimestamp())},
                {Value("time_to_live"), Value(property->timeToLive())}};
  // The trigger name and the three events enter the record only when they are set.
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

// With a timeout of 60, a property created 100 seconds ago is listed (100 > 60) and one created 10
// seconds ago is not. Because of abs(), a creation time 100 seconds ahead of the clock counts as
// timed out too, so a clock set back does not keep a property waiting.
Result<std::vector<APMConditionalUserProperty>> APMDatabase::timedOutConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {Value(now())});
}

// Age is measured from triggering, not creation, and only for active rows. With 30 to live, a
// property triggered 50 seconds ago has expired and one triggered 10 seconds ago has not.
Result<std::vector<APMConditionalUserProperty>> APMDatabase::expiredConditionalUserProperties() {
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {Value(now())});
}

// Uses "<=" where timedOutConditionalUserProperties uses ">", so at one moment an inactive
// property falls in one of the two groups and not both. At an age of exactly 60 with a timeout of
// 60 it can still be triggered.
Result<std::vector<APMConditionalUserProperty>>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(const std::string& eventName) {
  if (eventName.empty())
    return fail(1,
                "Received nil/empty event name for querying triggered conditional user properties");
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(now())});
}

// Either filter may be left out, and with neither every row is returned. An empty prefix also
// matches every name, since only the wildcard remains.
Result<std::vector<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertiesWithPrefix(
    const std::optional<std::string>& prefix, const std::optional<std::string>& origin) {
  // Escaped, so that "_" and "%" in a name or origin match only themselves.
  std::vector<std::string> parts;
  // Filled in step with parts, because each "?" takes its value by position.
  List parameters;
  if (origin) {
    // No wildcard is added, so the whole origin must match. LIKE ignores ASCII case, so "APP"
    // finds "app".
    parts.push_back(platform::format("%@ LIKE ? ESCAPE '!'", "origin"));
    parameters.push_back(Value(APMEscapedLikePattern(*origin)));
  }
  if (prefix) {
    // The doubled "%%" leaves a single "%" after formatting. SQL appends it to the escaped prefix,
    // so it stays a wildcard: "a_" finds "a_b" but not "axb".
    parts.push_back(platform::format("%@ LIKE ? || '%%' ESCAPE '!'", "name"));
    parameters.push_back(Value(APMEscapedLikePattern(*prefix)));
  }
  std::string condition;
  for (const std::string& part : parts) condition += (condition.empty() ? "" : " AND ") + part;
  // conditionalUserPropertiesWithCondition refuses an empty condition, so "no filter" is spelled
  // as one that is true for every row.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameters);
}
