/*
 * Builds and updates the small records kept beside the events: a raw event with its row, per-name
 * event counts, bundle and delivery indexes, and daily counts. The init functions check stored or
 * computed numbers and return nothing, after logging or on a refused name, when a record would
 * make no sense. After that the records are changed in place by increment methods. Counts and
 * indexes are 32 bits wide, so several of these methods clamp or wrap at the top and log when they
 * wrap.
 */
#include "measurement/storage/database_rows.h"

#include <limits>

#include "measurement/rules/data_type_validator.h"
#include "measurement/base/monitor.h"

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

void monitorLog(int64_t level, int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}

// Counters wrap to 0 at the top rather than overflow.
void incrementWrapping(int32_t& counter, int64_t code, std::string_view message) {
  // Tested before adding, since signed overflow is undefined in C++. 2147483646 still steps to
  // 2147483647 without a log line, and the next call gives 0 and logs.
  if (counter == kInt32Max) {
    counter = 0;
    monitorLog(5, code, message);
  } else {
    ++counter;
  }
}

}  // namespace

std::optional<APMRawEventData> APMRawEventData::initWithRawEvent(std::optional<APMEvent> rawEvent,
                                                                 int64_t rowID,
                                                                 int64_t metadataFingerprint) {
  if (!rawEvent) {
    monitorLog(4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return std::nullopt;
  }
  // Row ID 0 is accepted and only negative ones are refused. The fingerprint is taken as given.
  if (rowID < 0) {
    APMMonitor::shared()->logWithLevel(
        4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return std::nullopt;
  }
  return APMRawEventData(std::move(*rawEvent), rowID, metadataFingerprint);
}

std::optional<APMEventAggregates> APMEventAggregates::initWithName(const std::string& name,
                                                                   int64_t lifetimeCount,
                                                                   int64_t currentBundleCount,
                                                                   int64_t currentSessionCount,
                                                                   double lastFireTimestamp) {
  uint64_t failure = 0;
  if (!APMDataTypeValidator::isValidInternalEventName(std::string_view(name), &failure))
    return std::nullopt;
  // Negative counts have to be caught here, because the std::min below limits only the upper end
  // and would let them through.
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    monitorLog(5, 17000, "Failed to create event aggregates object. Received negative count.");
    return std::nullopt;
  }
  // Filled in field by field once every check has passed, so a caller does not see a half-built
  // object. A stored count of 3000000000 becomes 2147483647.
  APMEventAggregates aggregates;
  aggregates.name_ = name;
  // Stored counts never exceed 32 bits; a larger one from a damaged row is clamped.
  aggregates.lifetimeCount_ = static_cast<int32_t>(std::min<int64_t>(lifetimeCount, kInt32Max));
  aggregates.currentBundleCount_ =
      static_cast<int32_t>(std::min<int64_t>(currentBundleCount, kInt32Max));
  aggregates.currentSessionCount_ =
      static_cast<int32_t>(std::min<int64_t>(currentSessionCount, kInt32Max));
  aggregates.lastFireTimestamp_ = lastFireTimestamp;
  return aggregates;
}

void APMEventAggregates::incrementLifetimeCount() {
  incrementWrapping(lifetimeCount_, 17001, "Lifetime count overflow. Lifetime count reset to 0.");
}

void APMEventAggregates::incrementCurrentBundleCount() {
  incrementWrapping(currentBundleCount_, 17002, "Bundle count overflow. Bundle count reset to 0.");
}

void APMEventAggregates::incrementCurrentSessionCount() {
  incrementWrapping(currentSessionCount_, 17003,
                    "Session count overflow. Session count reset to 0.");
}

// A negative bundle index refuses the whole record, while one above the 32-bit range is clamped to
// its top.
std::optional<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    int64_t lastBundleIndex, int64_t lastDeliveryIndex, double lastBundleStartTimestamp,
    double lastBundleEndTimestamp, double lastDiagnosticsUploadTimestamp) {
  if (lastBundleIndex < 0) {
    monitorLog(2, 4000,
               "Failed to create app metadata object. Received negative last bundle index.");
    return std::nullopt;
  }
  APMAppMetadata metadata;
  metadata.lastBundleIndex_ = static_cast<int32_t>(std::min<int64_t>(lastBundleIndex, kInt32Max));
  metadata.lastDeliveryIndex_ = static_cast<int32_t>(lastDeliveryIndex);
  metadata.lastBundleStartTimestamp_ = lastBundleStartTimestamp;
  metadata.lastBundleEndTimestamp_ = lastBundleEndTimestamp;
  metadata.lastDiagnosticsUploadTimestamp_ = lastDiagnosticsUploadTimestamp;
  return metadata;
}

void APMAppMetadata::increaseLastBundleIndex(int64_t amount) {
  // Added in 64 bits so that the overflow can be seen before narrowing. 10 plus 5 gives 15, while
  // 2147483647 plus 1 exceeds the limit and, with an amount of 1, restarts at 0.
  int64_t sum = int64_t{lastBundleIndex_} + amount;
  if (sum > kInt32Max) {
    lastBundleIndex_ = static_cast<int32_t>(amount - 1);
    monitorLog(5, 4001, "Bundle index overflow. Bundle index wraparound.");
  } else {
    lastBundleIndex_ = static_cast<int32_t>(sum);
  }
}

void APMAppMetadata::incrementLastDeliveryIndex() {
  lastDeliveryIndex_ = lastDeliveryIndex_ == kInt32Max ? 0 : lastDeliveryIndex_ + 1;
  // From an index of zero or more, 0 can be reached only by wrapping, so the result itself tells
  // whether to log.
  if (lastDeliveryIndex_ == 0)
    monitorLog(5, 4002, "Delivery index overflow. Delivery index reset to 0.");
}

// Replaces the whole object, so the new day starts with all six counts at zero.
void APMDailyCounts::resetWithNewDay(int32_t day) { *this = APMDailyCounts(day, 0, 0, 0, 0, 0, 0); }

// startDay comes before any addition, here and in the other increment methods. A public conversion
// with an effective count of 3 adds 1 to conversions but 3 to both all events and public events.
void APMDailyCounts::incrementCountsForCurrentDay(int32_t day, bool isPublicEvent,
                                                  bool isConversion, int32_t effectiveEventCount) {
  startDay(day);
  if (isConversion) ++conversionsCount_;
  allEventsCount_ += effectiveEventCount;
  if (isPublicEvent) publicEventsCount_ += effectiveEventCount;
}

// An error event counts towards all events as well as errors, but not towards public events.
void APMDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t day) {
  startDay(day);
  ++allEventsCount_;
  ++errorEventsCount_;
}

// Realtime counts stand apart: the total of all events is not raised here or in the method below.
void APMDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  ++realtimeCount_;
}

void APMDailyCounts::incrementDCURealtimeCountsForCurrentDay(int32_t day) {
  startDay(day);
  ++dcuRealtimeCount_;
}

// Stops at 0 so the count cannot go negative. It takes no day and does not call startDay, so it
// works on whichever day the object holds.
void APMDailyCounts::decrementAllEventsCount() {
  if (allEventsCount_ > 0) --allEventsCount_;
}
