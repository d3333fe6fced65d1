// APMDatabase: the bundle queue and the sweep of stale data.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "measurement/config/remote_config.h"
#include "measurement/messages/field_entries.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_internal.h"
#include "measurement/storage/persisted_config.h"
#include "utilities/gzip.h"

using platform::Bytes;
using platform::Failure;
using platform::List;
using platform::Result;
using platform::Status;
using platform::Value;
using namespace storage::db;

namespace {

constexpr int64_t kRetryCountMax = std::numeric_limits<int32_t>::max();

// Whether an expansion failed on the bytes themselves: a damaged or cut stream, a stream that
// wants a dictionary, or bytes after its end. Running out of memory is no fault of the bytes.
bool isMalformedGzip(const platform::Error& error) {
  if (error.domain != DVUNSDataZlibErrorDomain) return false;
  if (error.code == DVUNSDataZlibErrorDataRemaining) return true;
  if (error.code != DVUNSDataZlibErrorInternal) return false;
  const auto* info = error.userInfo.mapIf();
  if (!info) return false;
  auto zlibCode = info->find(Value(DVUNSDataZlibErrorKey));
  if (zlibCode == info->end() || !zlibCode->second.isInt()) return false;
  const int64_t code = zlibCode->second.asInt();
  return code == Z_DATA_ERROR || code == Z_BUF_ERROR || code == Z_NEED_DICT;
}

}  // namespace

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

Result<std::optional<APMBundleRowIDPair>> APMDatabase::bundlePairFromRow(const Record& row,
                                                                         int64_t* serializedSize,
                                                                         bool eventsAsBytes,
                                                                         bool* malformed) {
  bool unused = false;
  bool& damaged = malformed ? *malformed : unused;
  damaged = true;
  if (row.empty()) return fail(3, "Cannot process empty rowData");
  const Bytes* data = bytesColumn(row, "data");
  if (!data || data->empty()) return fail(3, "Cannot decompress an empty bundle data");
  Result<Bytes> inflated = Bytes();
  try {
    inflated = inflater_ ? inflater_(*data) : dvu_dataByInflatingGzippedData(*data);
  } catch (const std::bad_alloc&) {
    damaged = false;
    return fail(2, "Not enough memory to decompress the bundle data");
  }
  if (!inflated.ok()) {
    damaged = isMalformedGzip(inflated.error());
    return fail(2, inflated.error().localizedDescription());
  }
  if (inflated->empty()) return fail(2, "Cannot decompress an empty bundle data");
  const auto& descriptor = APMPBMeasurementBundle::descriptor();
  // Bytes that do not split are decoded whole, with the decoder's own errors.
  std::optional<apmpb::SplitMessage> split;
  // Whether the stored bytes are what encoding the bundle gives: the engine's own rows are,
  // so their size needs no second encoding.
  bool storedAsEncoded = false;
  std::shared_ptr<APMPBMeasurementBundle> bundle;
  try {
    if (eventsAsBytes) {
      split = apmpb::splitRepeatedField(descriptor, *inflated, kBundleEvents);
      // The events travel as stored only where that is their encoding too; any other (a row from
      // elsewhere: fields repeated, out of order, unknown or in long forms) is encoded again, so
      // the server gets the bytes a decode and encode of the bundle would give.
      const apmpb::SlotDescriptor& events = descriptor.slots[kBundleEvents];
      bool rewritten = false;
      if (split &&
          !apmpb::makeEntriesCanonical(*events.message, events.tag, split->entries, rewritten))
        split.reset();
      if (split) storedAsEncoded = !rewritten && apmpb::isCanonical(descriptor, split->rest);
    }
    if (!split) storedAsEncoded = apmpb::isCanonical(descriptor, *inflated);
    const Bytes& encoded = split ? split->rest : *inflated;
    bundle =
        bundleDecoder_ ? bundleDecoder_(encoded) : APMPBMeasurementBundle::initWithBuffer(&encoded);
  } catch (const std::bad_alloc&) {
    damaged = false;
    return fail(2, "Not enough memory to parse the bundle data");
  }
  if (!bundle) {
    // Bytes the decoder takes fail to decode only when memory runs short.
    damaged = !apmpb::isWellFormed(descriptor, *inflated);
    return fail(2, "Unable to parse bundle from decompressed data");
  }
  damaged = false;
  Bytes entries = split ? std::move(split->entries) : Bytes();
  auto retry = intColumn(row, "retry_count");
  if (retry && *retry >= 1) {
    NANOSetInt32(bundle.get(), kBundleRetryCount,
                 static_cast<int32_t>(std::min<int64_t>(*retry, kRetryCountMax)));
    storedAsEncoded = false;
  }
  if (serializedSize) {
    // The size counted against the limit is that of the bytes sent. Events and the other
    // fields encode apart: their sizes add up.
    *serializedSize =
        storedAsEncoded
            ? static_cast<int64_t>(inflated->size())
            : static_cast<int64_t>(bundle->protoBuffer().value_or(Bytes()).size() + entries.size());
  }
  auto rowID = intColumn(row, "rowid");
  if (!rowID) return std::optional<APMBundleRowIDPair>();
  return std::optional<APMBundleRowIDPair>(
      APMBundleRowIDPair{std::move(bundle), *rowID, std::move(entries)});
}

Result<std::vector<APMBundleRowIDPair>> APMDatabase::queryBundlesWithCountLimit(int64_t countLimit,
                                                                                int64_t sizeLimit) {
  return queryBundles(countLimit, sizeLimit, false);
}

Result<std::vector<APMBundleRowIDPair>> APMDatabase::queryBundlesForUploadWithCountLimit(
    int64_t countLimit, int64_t sizeLimit) {
  return queryBundles(countLimit, sizeLimit, true);
}

Result<std::vector<APMBundleRowIDPair>> APMDatabase::queryBundles(int64_t countLimit,
                                                                  int64_t sizeLimit,
                                                                  bool eventsAsBytes) {
  std::vector<APMBundleRowIDPair> taken;
  int64_t total = 0;
  int64_t after = std::numeric_limits<int64_t>::min();
  // A row whose bytes are malformed never decodes: it is removed, so that it neither stalls
  // uploads nor keeps a place in the count limit. A row that failed for want of memory is kept
  // for a later read. Either way the walk reads on past it.
  // A negative limit reads every row, as SQLite's LIMIT does.
  const bool unlimited = countLimit < 0;
  while (unlimited || static_cast<int64_t>(taken.size()) < countLimit) {
    // Rows are read a page at a time: the walk usually stops after a bundle or two, and each
    // row read brings its whole compressed bundle along.
    constexpr int64_t kPage = 16;
    int64_t remaining =
        unlimited ? kPage : std::min(kPage, countLimit - static_cast<int64_t>(taken.size()));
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
      int64_t size = 0;
      bool malformed = false;
      auto pair = bundlePairFromRow(row, &size, eventsAsBytes, &malformed);
      if (!pair.ok() || !*pair) {
        if (!pair.ok() && !malformed) {
          monitorLog(4, 12060, "Skipped a queued bundle that could not be read now. Error",
                     pair.error());
          continue;
        }
        if (auto rowID = intColumn(row, "rowid")) {
          undecodable.push_back(*rowID);
          lostEvents += std::max<int64_t>(1, intColumn(row, "events_count").value_or(1));
        }
        continue;
      }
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

namespace {

// Room for a deletion's write to the log: one frame per page it changes, and the pages that hold
// the bundles lie together (they are the oldest), with the tree above them and the free-page
// list besides. Twice their bytes and some pages more leave a margin.
uint64_t roomToDelete(size_t bundles, uint64_t bytes) {
  constexpr uint64_t kFrameBytes = 4096 + 24;
  return 2 * bytes + (bundles / 16 + 16) * kFrameBytes;
}

}  // namespace

Result<std::vector<storage::UploadReserve::Row>> APMDatabase::bundleEndTimes(
    const std::vector<int64_t>& rowIDs) {
  auto condition = APMStatementConditionWithRowIDs(rowIDs);
  if (!condition.ok()) return Failure(condition.error());
  auto found = records("SELECT rowid, bundle_end_timestamp FROM queue WHERE " + *condition,
                       List(rowIDs.begin(), rowIDs.end()));
  if (!found.ok()) return Failure(found.error());
  std::vector<storage::UploadReserve::Row> rows;
  for (const Record& row : *found) {
    auto rowID = intColumn(row, "rowid");
    auto end = doubleColumn(row, "bundle_end_timestamp");
    if (rowID && end && std::isfinite(*end)) rows.push_back({*rowID, *end});
  }
  return rows;
}

Status APMDatabase::keepRoomToDeleteAcknowledgedBundles(const std::vector<int64_t>& rowIDs,
                                                        uint64_t bytes) {
  uploading_.clear();
  // Read now, while the rows are surely these bundles: by the time the reply comes they may
  // be all that tells an acknowledged bundle from a later one.
  auto rows = bundleEndTimes(rowIDs);
  if (!rows.ok()) return rows.error();
  Status kept = uploadReserve_.keep(acknowledgedLeft_.size() + rowIDs.size(),
                                    roomToDelete(rowIDs.size(), bytes));
  if (!kept.ok()) {
    // A refused allocation may have taken some blocks all the same.
    (void)uploadReserve_.giveUpRoom(acknowledgedLeft_.size());
    return kept;
  }
  uploading_ = std::move(*rows);
  return {};
}

void APMDatabase::giveUpRoomToDeleteAcknowledgedBundles() {
  uploading_.clear();
  (void)uploadReserve_.giveUpRoom(acknowledgedLeft_.size());
}

Status APMDatabase::deleteAcknowledgedBundlesWithRowIDs(const std::vector<int64_t>& rowIDs) {
  if (rowIDs.empty()) return {};
  std::vector<storage::UploadReserve::Row> rows;
  std::vector<int64_t> unknown;
  for (int64_t rowID : rowIDs) {
    auto found = std::find_if(uploading_.begin(), uploading_.end(),
                              [&](const auto& row) { return row.rowID == rowID; });
    if (found != uploading_.end()) {
      rows.push_back(*found);
    } else {
      unknown.push_back(rowID);
    }
  }
  uploading_.clear();
  // Rows not read when the upload started (a wipe came between) may by now hold later bundles
  // under the same identifiers: they are left, never deleted by identifier alone.
  if (!unknown.empty()) {
    monitorLog(1, 12063, "Acknowledged bundles not known by their end times are left queued. Count",
               static_cast<int64_t>(unknown.size()));
  }
  acknowledgedLeft_.insert(acknowledgedLeft_.end(), rows.begin(), rows.end());
  Status deleted = deleteAcknowledgedBundlesLeft();
  if (deleted.ok()) return deleted;
  // Written over allocated bytes, the record needs no space; once it is there the room can go.
  Status recorded = uploadReserve_.record(acknowledgedLeft_);
  if (recorded.ok() && APMSqliteStore::isNoSpaceLeftError(deleted.error()) &&
      uploadReserve_.giveUpRoom(acknowledgedLeft_.size()).ok()) {
    return deleteAcknowledgedBundlesLeft();
  }
  return deleted;
}

Status APMDatabase::deleteAcknowledgedBundlesLeft() {
  if (acknowledgedLeft_.empty()) return {};
  auto store = openStore();
  if (!store.ok()) return store.error();
  std::optional<platform::Error> failed;
  Status done = (*store)->performTransactionWithError([&] {
    for (const auto& row : acknowledgedLeft_) {
      // Row identifiers are reused: only the end time with it names the acknowledged bundle.
      if (!std::isfinite(row.endTimestamp)) continue;
      auto deleted = deleteWhere(kQueue, "rowid = ? AND bundle_end_timestamp = ?",
                                 {Value(row.rowID), Value(row.endTimestamp)});
      if (!deleted.ok()) {
        failed = deleted.error();
        return false;
      }
    }
    return true;
  });
  if (!done.ok()) return failed ? Status(*failed) : done;
  acknowledgedLeft_.clear();
  // The record goes, and with it the room: the reserve keeps no bytes between uploads.
  (void)uploadReserve_.giveUpRoom(0);
  return {};
}

std::vector<storage::UploadReserve::Row> APMDatabase::acknowledgedBundlesRecorded() {
  // A true record names queued bundles only; how many the queue holds bounds what is read.
  if (!store_) return {};
  auto queued = store_->rowCountForTableWithName(kQueue);
  if (!queued.ok()) return {};
  auto record = uploadReserve_.recorded(static_cast<uint64_t>(std::max<int64_t>(*queued, 0)));
  if (!record.refused.empty()) {
    monitorLog(1, 12062,
               "Ignored and removed a record of acknowledged bundles that fails its check. Path, "
               "reason",
               uploadReserve_.path(), record.refused);
    (void)uploadReserve_.remove();
    return {};
  }
  if (record.withoutEndTime > 0) {
    monitorLog(1, 12064,
               "Dropped recorded acknowledged bundles without a readable end time; they stay "
               "queued. Count",
               static_cast<int64_t>(record.withoutEndTime));
    if (!uploadReserve_.record(record.rows).ok()) (void)uploadReserve_.remove();
  }
  return std::move(record.rows);
}

Result<bool> APMDatabase::isQueuedBundleTableEmpty() {
  return boolean("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {});
}

Result<bool> APMDatabase::containsRealtimeBundles() {
  // Asked after every stored event. The bound limit keeps the prepared statement in the
  // store's cache; the literal condition keeps the partial index usable.
  return boolean("SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT ?)", {Value(1)});
}

Result<std::optional<double>> APMDatabase::queryLatestBundleTime() {
  auto value = number("SELECT MAX(bundle_end_timestamp) FROM queue", {});
  if (!value.ok()) return Failure(value.error());
  return optionalNumber(*value);
}

Result<std::optional<double>> APMDatabase::queryLatestBundleTimeNoLaterThan(double time) {
  auto value = number("SELECT MAX(bundle_end_timestamp) FROM queue WHERE bundle_end_timestamp <= ?",
                      {Value(time)});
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
