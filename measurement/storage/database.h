// The measurement database: fourteen tables in one SQLite file, their row limits and every
// query the engine runs on them. All calls come from the engine's worker queue, the queue that
// opens the database: every query and transaction checks it (platform::assertOnQueue). Work of
// several steps runs inside performTransaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "measurement/base/errors.h"
#include "measurement/rules/conditional_user_property.h"
#include "measurement/rules/filter_records.h"
#include "measurement/rules/value.h"
#include "measurement/storage/database_rows.h"
#include "measurement/storage/sqlite_store.h"
#include "measurement/storage/upload_reserve.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"

class APMPersistedConfig;
class APMPBMeasurementBundle;
class APMPBMeasurementConfig;
class APMPBEventParam;
class APMPBEventFilter;
class APMPBPropertyFilter;

inline constexpr const char* APMDatabaseFileName = "davazi-app-measurement.sql";
// Beside the database: the room kept for deleting acknowledged bundles.
inline constexpr const char* APMDatabaseUploadReserveSuffix = "-reserve";
inline constexpr int64_t APMDatabaseODMValuesMaxCount = 10;
inline constexpr int64_t APMDatabaseUserAttributesMaxCount = 1000;
inline constexpr int64_t APMDatabaseConditionalPropertiesMaxCount = 1000;
inline constexpr int64_t APMDatabaseRawEventsMetadataMaxCount = 100000;
inline constexpr int64_t APMDatabasePurchasesMaxCount = 1000;
inline constexpr int64_t APMDatabaseRawEventsQueryLimit = 1000;
inline constexpr const char* APMODMValue = "value";
inline constexpr const char* APMODMValueSetTimestamp = "set_timestamp";
inline constexpr const char* APMDiagnosticsSignalEventDropCount = "event_dropped_count";
inline constexpr const char* APMDiagnosticsSignalMetadataExpired = "expired";
inline constexpr const char* APMDiagnosticsSignalsTableColumnSignalName = "signal_name";
inline constexpr const char* APMDiagnosticsSignalsTableColumnMetadata = "metadata";
inline constexpr const char* APMDiagnosticsSignalsTableColumnCount = "count";

// A queued bundle read back for upload: the parsed bundle and its row identifier.
struct APMBundleRowIDPair {
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  int64_t rowID = 0;
  // Read for upload: the events' entries (the bundle then holds no events), as stored where
  // that is their encoding and encoded again where it is not, to be joined back with
  // apmpb::joinRepeatedField. Empty otherwise.
  platform::Bytes eventEntries;
};

// The serialised Event message of an event (APMNSDataFromEvent) and its reverse.
platform::Bytes APMNSDataFromEvent(const APMEvent& event);
platform::Result<APMEvent> APMEventFromNSData(const platform::Value& data);
// One EventParam message as {name: value}; nested children flatten into one dictionary.
platform::Result<APMParameters> APMParamDictionaryFromEventParam(const APMPBEventParam* param,
                                                                 bool nested);
// "rowid IN (?,?,...)"; fails for an empty list.
platform::Result<std::string> APMStatementConditionWithRowIDs(const std::vector<int64_t>& rowIDs);
// Escapes "!", "%" and "_" so that a LIKE ... ESCAPE '!' pattern matches them literally.
std::string APMEscapedLikePattern(const std::string& text);

class APMDatabase {
 public:
  using Record = APMSqliteStore::Record;
  using Records = APMSqliteStore::Records;
  template <class T>
  using CreateBlock = std::function<std::optional<T>(const Record&)>;

  // Fails with code 1 for an empty name; otherwise opens (or creates) the file in the
  // measurement folder.
  static platform::Result<std::shared_ptr<APMDatabase>> initWithDatabaseName(
      const std::string& name, std::shared_ptr<APMPersistedConfig> persistedConfig);
  APMDatabase(const APMDatabase&) = delete;
  APMDatabase& operator=(const APMDatabase&) = delete;

  const std::string& databasePath() const { return databasePath_; }
  // Null after a failed reset.
  APMSqliteStore* store() const { return store_.get(); }
  // The queue that opened the database, where every call must run; null when it was opened
  // off every queue or the queue is gone.
  platform::QueuePtr queue() const { return queue_.lock(); }

  // Deletes the file and rebuilds an empty database at the same path.
  platform::Status reset();
  // Runs the block in one exclusive transaction; logs 12056 on failure. `dropped` names what a
  // failed transaction loses (an "event"), so that writes refused for want of space can be
  // counted by it: the first of a run is logged with its cause, the rest are only counted, and
  // the next transaction that commits logs how many were dropped (12061).
  bool performTransaction(const std::function<bool()>& block, const std::string& dropped = {});
  // Transactions refused for want of space since the first of the current run, by what each
  // dropped ("" for the others); empty while there is space.
  const std::map<std::string, int64_t>& droppedForLackOfSpace() const { return noSpaceDrops_; }
  // Runs a run of queries that only read under one lock of the file (see APMSqliteStore).
  void performReadsTogether(const std::function<void()>& block);
  platform::Status initializeDatabaseResourcesWithContext(const std::string& context,
                                                          const std::string& databasePath);
  bool ensureAllTables();
  bool initializeAppMetadata();

  // Generic rows.
  template <class T>
  platform::Result<std::vector<T>> allDataTypesFromTableWithName(const std::string& table,
                                                                 int64_t tableLimit,
                                                                 const CreateBlock<T>& create);
  template <class T>
  platform::Result<std::vector<T>> dataTypesFromTableWithName(const std::string& table,
                                                              const std::string& columnName,
                                                              const platform::Value& columnValue,
                                                              const CreateBlock<T>& create);
  platform::Status insertDataType(const std::optional<Record>& record, const std::string& table);
  platform::Status upsertDataType(const std::optional<Record>& record, const std::string& table,
                                  const std::string& columnName, const platform::Value& columnValue,
                                  int64_t tableLimit);
  platform::Status updateDataType(const std::optional<Record>& record, const std::string& table,
                                  const std::string& columnName,
                                  const platform::Value& columnValue);

  // Raw-event metadata.
  // Answers the fingerprint the metadata is kept under, so the road serialises it only once.
  platform::Result<int64_t> insertIfNotExistsRawEventMetadata(
      const APMPBMeasurementBundle& metadata);
  // The metadata's fingerprint without touching the database.
  static int64_t fingerprintOfMetadata(const APMPBMeasurementBundle& metadata);
  // `malformed`, on a failure, whether it lies in the stored bytes themselves (no later read
  // mends them) rather than in the read, say for want of memory.
  platform::Result<std::shared_ptr<APMPBMeasurementBundle>> queryRawEventsMetadataWithFingerprint(
      int64_t fingerprint, bool* malformed = nullptr);
  platform::Status deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint);
  platform::Status deleteUnusedRawEventsMetadata();

  // Raw events.
  platform::Status insertRawEvent(const std::optional<APMEvent>& event, int64_t metadataFingerprint,
                                  bool isRealtime);
  platform::Status updateRawEvent(const APMRawEventData& data);
  platform::Result<std::vector<APMRawEventData>> allRawEvents();
  // What a raw-events filter sees of a row before it is parsed; false stops the reading.
  struct RawEventRowHead {
    int64_t rowID = 0;
    double timestamp = 0;
    int64_t dataBytes = 0;
    // The event's name, kept in a column of its own and not in `data`.
    int64_t nameBytes = 0;
  };
  using RawEventRowFilter = std::function<bool(size_t index, const RawEventRowHead& row)>;
  // Told of each taken row that cannot be read; the row is left out of the answer.
  using UnreadableRawEventHandler = std::function<void(const platform::Error& error)>;
  // Nothing when rows came and none converted.
  platform::Result<std::optional<std::vector<APMRawEventData>>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, const RawEventRowFilter& eventFilter = nullptr,
      const UnreadableRawEventHandler& unreadable = nullptr);
  platform::Result<std::optional<int64_t>> nextMetadataFingerprintToProcess();
  platform::Result<bool> containsRawEventWithMetadataFingerprint(int64_t fingerprint);
  platform::Result<bool> isRawEventsTableEmpty();
  platform::Result<bool> containsRealtimeRawEvents();
  platform::Result<std::optional<double>> queryLatestRawEventTime();
  // The newest raw event time no later than `time`: data stamped ahead of a clock since moved
  // back leaves the newest time of all in the future, and what was stored since is seen here.
  platform::Result<std::optional<double>> queryLatestRawEventTimeNoLaterThan(double time);
  // The time of the earliest stored raw event with this name, if any.
  platform::Result<std::optional<double>> firstRawEventTimeWithName(const std::string& name);
  platform::Status deleteRawEventsWithMaxRowID(int64_t maxRowID);
  // Keeps the newest maxEventsStored - 1 rows; answers the number deleted.
  platform::Result<int64_t> deleteRawEventsOverAbsoluteLimit();
  platform::Status deleteStaleRawEventsDataOlderThanMaxAge(double maxAge);
  platform::Result<APMRawEventData> rawEventDataFromDictionary(const Record* row);

  // Bundle queue.
  platform::Status insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime);
  platform::Result<std::vector<APMBundleRowIDPair>> queryBundlesWithCountLimit(int64_t countLimit,
                                                                               int64_t sizeLimit);
  // The same bundles, with the events of each left as their stored bytes where they frame:
  // an upload sends them on as they are instead of decoding and encoding every event.
  platform::Result<std::vector<APMBundleRowIDPair>> queryBundlesForUploadWithCountLimit(
      int64_t countLimit, int64_t sizeLimit);
  platform::Result<std::vector<APMBundleRowIDPair>> queryBundlesWithRowIDs(
      const std::vector<int64_t>& rowIDs);
  platform::Status incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs);
  platform::Status deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs);
  // Acknowledged uploads. An upload starts only once the end times of its bundles are read,
  // which tell them from later bundles that take the same row identifiers, and room is kept
  // beside the database to delete them (`bytes` bytes in all; a full device fails with the
  // no-space error).
  platform::Status keepRoomToDeleteAcknowledgedBundles(const std::vector<int64_t>& rowIDs,
                                                       uint64_t bytes);
  // Deletes bundles the collector acknowledged, each known by its identifier and the end time
  // read when its room was kept (a row read at no such time is left queued, with a line). A
  // device without space gets the kept room back for it; a deletion that fails even so is
  // recorded beside the database, and no upload may start before deleteAcknowledgedBundlesLeft
  // has deleted them. Gives the kept room back once done.
  platform::Status deleteAcknowledgedBundlesWithRowIDs(const std::vector<int64_t>& rowIDs);
  // Gives the room kept for an upload back to the device once its reply has failed it.
  void giveUpRoomToDeleteAcknowledgedBundles();
  // Deletes what an earlier deletion of acknowledged bundles left, in this run or an earlier one.
  platform::Status deleteAcknowledgedBundlesLeft();
  bool hasAcknowledgedBundlesLeft() const { return !acknowledgedLeft_.empty(); }
  platform::Result<bool> isQueuedBundleTableEmpty();
  platform::Result<bool> containsRealtimeBundles();
  platform::Result<std::optional<double>> queryLatestBundleTime();
  // The same for the queue's bundles.
  platform::Result<std::optional<double>> queryLatestBundleTimeNoLaterThan(double time);
  platform::Status deleteStaleBundlesOlderThanMaxAge(double maxAge);
  platform::Result<int64_t> totalStaleEventCountOlderThanMaxAge(double maxAge);
  // True when it ran, false when it was not due.
  platform::Result<bool> maybeDeleteStaleData();
  // Undecodable queue rows removed by uploads reading the queue, since the database opened.
  int64_t removedUndecodableBundleCount() const { return removedUndecodableBundles_; }
  // Replaces the expansion of queued bundles, to show what a failure of its own does (null
  // restores zlib's).
  using BundleInflater =
      std::function<platform::Result<platform::Bytes>(std::span<const uint8_t> data)>;
  void setBundleInflaterForTesting(BundleInflater inflater) { inflater_ = std::move(inflater); }
  // Replace the decoding of stored raw-event metadata and of queued bundles, to show what a
  // failure of the decoder's own does (null restores the message layer's).
  using BundleDecoder =
      std::function<std::shared_ptr<APMPBMeasurementBundle>(std::span<const uint8_t> bytes)>;
  using MetadataDecoder = BundleDecoder;
  void setMetadataDecoderForTesting(MetadataDecoder decoder) {
    metadataDecoder_ = std::move(decoder);
  }
  void setBundleDecoderForTesting(BundleDecoder decoder) { bundleDecoder_ = std::move(decoder); }

  // Event aggregates.
  platform::Result<std::vector<APMEventAggregates>> allEventAggregates();
  platform::Result<std::optional<APMEventAggregates>> eventAggregatesWithName(
      const std::string& name);
  platform::Result<std::optional<APMEventAggregates>> eventAggregatesSnapshotWithName(
      const std::string& name);
  platform::Result<std::optional<APMEventAggregates>> eventAggregatesWithName(
      const std::string& name, const std::string& table);
  platform::Status updateEventAggregates(const std::optional<APMEventAggregates>& aggregates);
  platform::Result<int64_t> publicEventCount();
  platform::Status clearCurrentSessionCounts();
  platform::Status deleteAllEventAggregates();
  platform::Status deleteAllEventAggregatesInSnapshot();
  bool createEventsSnapshotTable();
  bool restoreFromEventsSnapshotTable();

  // App metadata, daily counts and the stored configuration.
  platform::Result<std::optional<APMAppMetadata>> queryAppMetadata();
  platform::Status updateAppMetadata(const std::optional<APMAppMetadata>& metadata);
  // floor((now - midnight offset) / 86400).
  int32_t currentDayNumber() const;
  platform::Result<APMDailyCounts> dailyCounts();
  platform::Status updateDailyCounts(const std::optional<APMDailyCounts>& counts);
  platform::Status updateRemoteConfig(const APMPBMeasurementConfig& config);
  platform::Status updateRemoteConfigSuccessfulTimestamp(double timestamp);
  platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig();
  platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp();

  // Diagnostics signals.
  platform::Status incrementDiagnosticsSignalCountWithName(
      const std::string& name, const std::optional<std::string>& metadata);
  platform::Status incrementDiagnosticsSignalCountBy(int64_t increment, const std::string& name,
                                                     const std::optional<std::string>& metadata);
  platform::Result<Records> consumeDiagnosticsSignals();

  // User properties.
  platform::Result<std::optional<APMUserAttribute>> userAttributeWithName(const std::string& name);
  platform::Result<std::vector<APMUserAttribute>> userAttributesIncludingInternal(
      bool includeInternal);
  platform::Result<std::vector<APMUserAttribute>> allLifetimeValueUserAttributes();
  platform::Status updateUserAttribute(const std::optional<APMUserAttribute>& attribute);
  platform::Status deleteUserAttributeWithName(const std::string& name);
  platform::Result<int64_t> publicUserAttributeCount();
  platform::Result<int64_t> userAttributeCountForOrigin(const std::string& origin);
  platform::Result<bool> containsUserAttributeWithName(const std::string& name);

  // Conditional user properties.
  platform::Result<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithCondition(
      const std::string& condition, const platform::List& parameterValues);
  platform::Result<std::optional<APMConditionalUserProperty>> conditionalUserPropertyWithName(
      const std::string& name);
  platform::Status deleteConditionalUserPropertyWithName(const std::string& name);
  platform::Status updateConditionalUserProperty(
      const std::optional<APMConditionalUserProperty>& property);
  platform::Result<std::vector<APMConditionalUserProperty>> timedOutConditionalUserProperties();
  platform::Result<std::vector<APMConditionalUserProperty>> expiredConditionalUserProperties();
  platform::Result<std::vector<APMConditionalUserProperty>>
  triggeredConditionalUserPropertiesWithEventName(const std::string& eventName);
  // Prefixes and origins match literally, "_" and "%" included; ASCII case is ignored.
  platform::Result<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithPrefix(
      const std::optional<std::string>& prefix, const std::optional<std::string>& origin);

  // Audience filters and results.
  platform::Result<std::vector<int32_t>> allAudienceIDs();
  platform::Result<std::vector<APMEventFilter>> eventFiltersForEventName(const std::string& name);
  platform::Result<std::vector<APMPropertyFilter>> propertyFiltersForPropertyName(
      const std::string& name);
  platform::Status updateEventFilters(const std::vector<APMEventFilter>& filters);
  platform::Status updatePropertyFilters(const std::vector<APMPropertyFilter>& filters);
  platform::Status deleteEventFilters(const std::vector<APMEventFilter>& filters);
  platform::Status deletePropertyFilters(const std::vector<APMPropertyFilter>& filters);
  platform::Status deleteAllEventFilters();
  platform::Status deleteAllPropertyFilters();
  // The decoded message of stored filter bytes, or null when they do not decode. Kept by the
  // bytes themselves, so an unchanged filter is decoded once however many events read it or
  // however often it is stored again, and no change or rolled-back transaction can leave a
  // stale one; writing filters lets go of those of other bytes.
  std::shared_ptr<const APMPBEventFilter> eventFilterMessage(const platform::Bytes& data);
  std::shared_ptr<const APMPBPropertyFilter> propertyFilterMessage(const platform::Bytes& data);
  platform::Result<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters();
  platform::Result<std::map<int32_t, APMFilterResult>> allFilterResults();
  platform::Result<std::optional<APMFilterResult>> filterResultForAudienceID(int32_t audienceID);
  platform::Status updateFilterResults(const std::vector<APMFilterResult>& results);
  platform::Status deleteFilterResults(const std::vector<APMFilterResult>& results);

  // Purchases and subscriptions.
  platform::Result<bool> insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint);
  platform::Result<bool> insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID);
  platform::Result<int64_t> deleteSubscriptionsOverLimit();

  // On-device measurement values.
  platform::Result<std::optional<Record>> ODMValueWithName(const std::string& name);
  // Every stored ODM value (a few rows), as ODMValueWithName reads each.
  platform::Result<Records> allODMValues();
  platform::Status updateODMValue(const std::string& value, const std::string& name,
                                  double setTimestamp);
  platform::Status deleteODMValueWithName(const std::string& name);

 private:
  APMDatabase(std::string path, std::shared_ptr<APMPersistedConfig> config)
      : databasePath_(std::move(path)),
        persistedConfig_(std::move(config)),
        uploadReserve_(databasePath_ + APMDatabaseUploadReserveSuffix) {}
  platform::Result<APMSqliteStore*> openStore() const;
  platform::Result<Records> records(const std::string& query, const platform::List& parameters,
                                    const APMSqliteStore::RowFilter& filter = nullptr);
  platform::Result<platform::Value> number(const std::string& query,
                                           const platform::List& parameters);
  platform::Result<bool> boolean(const std::string& query, const platform::List& parameters);
  platform::Result<int64_t> deleteWhere(const std::string& table, const std::string& condition,
                                        const platform::List& parameters);
  // Keeps the newest `keep` rows by rowid; cheap when the table holds fewer.
  platform::Result<int64_t> trimToNewestRows(const std::string& table, int64_t keep);
  platform::Result<int64_t> rawEventCount();
  // The record of acknowledged bundles an earlier run left beside the database; one that fails
  // its checks is named and removed.
  std::vector<storage::UploadReserve::Row> acknowledgedBundlesRecorded();
  // (rowid, end time) of the queued bundles among `rowIDs`.
  platform::Result<std::vector<storage::UploadReserve::Row>> bundleEndTimes(
      const std::vector<int64_t>& rowIDs);
  platform::Status updateAppMetadataColumns(const Record& columns);
  // `serializedSize`, when given, receives the size of the bundle's serialised bytes;
  // `malformed`, whether a failure lies in the stored bytes themselves, which no later read mends.
  platform::Result<std::optional<APMBundleRowIDPair>> bundlePairFromRow(
      const Record& row, int64_t* serializedSize = nullptr, bool eventsAsBytes = false,
      bool* malformed = nullptr);
  platform::Result<std::vector<APMBundleRowIDPair>> queryBundles(int64_t countLimit,
                                                                 int64_t sizeLimit,
                                                                 bool eventsAsBytes);

  std::string databasePath_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  // The queue that opened the database.
  std::weak_ptr<platform::DispatchQueue> queue_ = platform::currentQueueBinding();
  std::unique_ptr<APMSqliteStore> store_;
  int64_t removedUndecodableBundles_ = 0;
  BundleInflater inflater_;
  MetadataDecoder metadataDecoder_;
  BundleDecoder bundleDecoder_;
  // The connection whose temporary triggers keep the raw-event count.
  const APMSqliteStore* rawEventCountStore_ = nullptr;
  // Whether the last ensureAllTables failed on the tables themselves rather than on a busy,
  // locked, full or failing file.
  bool schemaDamaged_ = false;
  // Whether the last ensureAllTables failed for want of space on the device.
  bool noSpaceLeftAtOpen_ = false;
  std::map<std::string, int64_t> noSpaceDrops_;
  storage::UploadReserve uploadReserve_;
  // Acknowledged bundles whose deletion has not committed yet.
  std::vector<storage::UploadReserve::Row> acknowledgedLeft_;
  // The bundles of the upload in flight, read when its room was kept.
  std::vector<storage::UploadReserve::Row> uploading_;
  std::map<platform::Bytes, std::shared_ptr<const APMPBEventFilter>> eventFilterMessages_;
  std::map<platform::Bytes, std::shared_ptr<const APMPBPropertyFilter>> propertyFilterMessages_;
};

template <class T>
platform::Result<std::vector<T>> APMDatabase::allDataTypesFromTableWithName(
    const std::string& table, int64_t tableLimit, const CreateBlock<T>& create) {
  if (!create)
    return platform::Failure(apm_errorWithCode(1, "Received nil block to get all data types"));
  auto rows = records(
      "SELECT rowid, * FROM " + table + " ORDER BY rowid LIMIT " + std::to_string(tableLimit), {});
  if (!rows) return platform::Failure(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Record& row : *rows) {
    if (auto item = create(row)) out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
platform::Result<std::vector<T>> APMDatabase::dataTypesFromTableWithName(
    const std::string& table, const std::string& columnName, const platform::Value& columnValue,
    const CreateBlock<T>& create) {
  auto refuse = [](const char* text) { return platform::Failure(apm_errorWithCode(1, text)); };
  if (table.empty()) return refuse("Received empty table name to create data type from table");
  if (columnName.empty())
    return refuse("Received empty column name to create data type from table");
  if (columnValue.isNull())
    return refuse("Received nil column value to create data type from table");
  if (!create) return refuse("Received nil block to create data type from table");
  auto rows =
      records("SELECT rowid, * FROM " + table + " WHERE " + columnName + " = ?", {columnValue});
  if (!rows) return platform::Failure(rows.error());
  std::vector<T> out;
  for (const Record& row : *rows) {
    if (auto item = create(row)) out.push_back(std::move(*item));
  }
  if (!rows->empty() && out.empty())
    return platform::Failure(
        apm_errorWithCode(2, "Failed to initialize data types from dictionaries"));
  return out;
}
