// The typed rows of the measurement database: one stored raw event, the per-name event
// aggregates, the single app-metadata row and the day's counters kept in that row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/rules/value.h"

// Keeps rows of the measurement database in memory as plain values that check their input when
// they are made. Raw events, aggregates and app metadata come out of static factories that return
// an empty optional for refused input, so a caller has to test the result before using it. Their
// constructors are private, so the factory checks cannot be skipped. Counts and indexes enter as
// int64_t but are kept as int32_t, and so the increments must deal with INT32_MAX. The daily
// counts have a public constructor and reset themselves by day number. No type holds a database
// handle, so a changed row has to be written back by its user.
class APMRawEventData {
 public:
  // Nothing for a missing event (28000) or a negative row identifier (28001).
  static std::optional<APMRawEventData> initWithRawEvent(std::optional<APMEvent> rawEvent,
                                                         int64_t rowID,
                                                         int64_t metadataFingerprint);

  const APMEvent& rawEvent() const { return rawEvent_; }
  // Gives the stored event itself, not a copy. Changes made through it do not pass the factory
  // again, and the row identifier and fingerprint stay as they were.
  APMEvent& mutableRawEvent() { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }

 private:
  APMRawEventData(APMEvent event, int64_t rowID, int64_t fingerprint)
      : rawEvent_(std::move(event)), rowID_(rowID), metadataFingerprint_(fingerprint) {}
  APMEvent rawEvent_;
  int64_t rowID_;
  int64_t metadataFingerprint_;
};

class APMEventAggregates {
 public:
  // Nothing for a name that is not a valid internal event name, or a negative count (17000).
  static std::optional<APMEventAggregates> initWithName(const std::string& name,
                                                        int64_t lifetimeCount,
                                                        int64_t currentBundleCount,
                                                        int64_t currentSessionCount,
                                                        double lastFireTimestamp);

  const std::string& name() const { return name_; }
  int32_t lifetimeCount() const { return lifetimeCount_; }
  int32_t currentBundleCount() const { return currentBundleCount_; }
  int32_t currentSessionCount() const { return currentSessionCount_; }
  double lastFireTimestamp() const { return lastFireTimestamp_; }
  double lastBundledTimestamp() const { return lastBundledTimestamp_; }
  // The reference points into this object: it lives no longer than the aggregates and shows a
  // later setLastSampledComplexEventID.
  const std::optional<int64_t>& lastSampledComplexEventID() const {
    return lastSampledComplexEventID_;
  }
  int32_t lastSamplingRate() const { return lastSamplingRate_; }
  bool lastExemptFromSampling() const { return lastExemptFromSampling_; }
  int32_t lastBundledDay() const { return lastBundledDay_; }

  void setLastFireTimestamp(double value) { lastFireTimestamp_ = value; }
  void setLastBundledTimestamp(double value) { lastBundledTimestamp_ = value; }
  // Passing nothing clears the identifier, which is a different state from an identifier of 0.
  void setLastSampledComplexEventID(std::optional<int64_t> value) {
    lastSampledComplexEventID_ = value;
  }
  void setLastSamplingRate(int32_t value) { lastSamplingRate_ = value; }
  void setLastExemptFromSampling(bool value) { lastExemptFromSampling_ = value; }
  void setLastBundledDay(int32_t value) { lastBundledDay_ = value; }

  // A counter at INT32_MAX wraps to 0 and logs (17001, 17002, 17003).
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();
  void incrementCurrentSessionCount();

 private:
  // Leaves the object without a name, so only the factory may use it. Fields the factory has no
  // parameter for start from the initial values below.
  APMEventAggregates() = default;
  std::string name_;
  int32_t lifetimeCount_ = 0;
  int32_t currentBundleCount_ = 0;
  int32_t currentSessionCount_ = 0;
  double lastFireTimestamp_ = 0;
  double lastBundledTimestamp_ = 0;
  std::optional<int64_t> lastSampledComplexEventID_;
  // Starts at 1, not 0, unlike the other numbers here; a name that has never been sampled reads as
  // rate 1.
  int32_t lastSamplingRate_ = 1;
  bool lastExemptFromSampling_ = false;
  int32_t lastBundledDay_ = 0;
};

class APMAppMetadata {
 public:
  // Nothing for a negative bundle index (4000).
  static std::optional<APMAppMetadata> initWithLastBundleIndex(
      int64_t lastBundleIndex, int64_t lastDeliveryIndex, double lastBundleStartTimestamp,
      double lastBundleEndTimestamp, double lastDiagnosticsUploadTimestamp);
  // Short form that passes 0 for the delivery index and the diagnostics time, and goes through the
  // same check of the bundle index. Mind the second argument: here it is the start timestamp, in
  // the long form it is the delivery index.
  static std::optional<APMAppMetadata> initWithLastBundleIndex(int64_t lastBundleIndex,
                                                               double lastBundleStartTimestamp,
                                                               double lastBundleEndTimestamp) {
    return initWithLastBundleIndex(lastBundleIndex, 0, lastBundleStartTimestamp,
                                   lastBundleEndTimestamp, 0);
  }

  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  int32_t lastDeliveryIndex() const { return lastDeliveryIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  double lastDiagnosticsUploadTimestamp() const { return lastDiagnosticsUploadTimestamp_; }
  void setLastBundleStartTimestamp(double value) { lastBundleStartTimestamp_ = value; }
  void setLastBundleEndTimestamp(double value) { lastBundleEndTimestamp_ = value; }
  void setLastDiagnosticsUploadTimestamp(double value) { lastDiagnosticsUploadTimestamp_ = value; }

  // Past INT32_MAX the index wraps to amount - 1 and logs 4001.
  void increaseLastBundleIndex(int64_t amount);
  // INT32_MAX goes to 0 and logs 4002.
  void incrementLastDeliveryIndex();

 private:
  // Private, so a row with an unchecked bundle index cannot be made from outside.
  APMAppMetadata() = default;
  int32_t lastBundleIndex_ = 0;
  int32_t lastDeliveryIndex_ = 0;
  double lastBundleStartTimestamp_ = 0;
  double lastBundleEndTimestamp_ = 0;
  double lastDiagnosticsUploadTimestamp_ = 0;
};

// Counters of one day; every operation is given today's day number first and starts a new
// day when it differs from the stored one.
class APMDailyCounts {
 public:
  APMDailyCounts() = default;
  // Takes seven neighbouring int32_t values, so the compiler cannot notice two that are swapped.
  // The order is that of the fields: (10, 1, 5, 3, 1, 1, 1) is day 10 with 1 conversion, 5 events
  // in all, 3 public ones and 1 each of errors, realtime and DCU realtime.
  APMDailyCounts(int32_t day, int32_t conversions, int32_t allEvents, int32_t publicEvents,
                 int32_t errorEvents, int32_t realtime, int32_t dcuRealtime)
      : day_(day),
        conversionsCount_(conversions),
        allEventsCount_(allEvents),
        publicEventsCount_(publicEvents),
        errorEventsCount_(errorEvents),
        realtimeCount_(realtime),
        dcuRealtimeCount_(dcuRealtime) {}

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }
  int32_t dcuRealtimeCount() const { return dcuRealtimeCount_; }

  void resetWithNewDay(int32_t day);
  // One call can stand for several events through effectiveEventCount. The conversion counter does
  // not follow it: a public conversion with a count of 3 is expected to add 3 to all and public
  // events but 1 to conversions.
  void incrementCountsForCurrentDay(int32_t day, bool isPublicEvent, bool isConversion,
                                    int32_t effectiveEventCount = 1);
  void incrementErrorEventsCountForCurrentDay(int32_t day);
  void incrementRealtimeCountsForCurrentDay(int32_t day);
  void incrementDCURealtimeCountsForCurrentDay(int32_t day);
  // Never below 0.
  void decrementAllEventsCount();

  // Compares the day as well as the counters, so equal counts of two different days are not equal.
  bool operator==(const APMDailyCounts&) const = default;

 private:
  // Tests for a different day, not a later one, so a day number that goes backwards also starts
  // over. The same day leaves the counters alone.
  void startDay(int32_t day) {
    if (day != day_) resetWithNewDay(day);
  }
  // Default-made counts belong to day 0, so startDay with any other day number resets them first.
  int32_t day_ = 0;
  int32_t conversionsCount_ = 0;
  int32_t allEventsCount_ = 0;
  int32_t publicEventsCount_ = 0;
  int32_t errorEventsCount_ = 0;
  int32_t realtimeCount_ = 0;
  int32_t dcuRealtimeCount_ = 0;
};
