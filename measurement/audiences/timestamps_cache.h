// The times at which dynamic and sequence audience filters were last true, gathered in memory
// while one bundle is evaluated and written back into every new result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/rules/filter_records.h"

class APMPBDynamicFilterResultTimestamp;
class APMPBResultData;
class APMPBSequenceFilterResultTimestamp;

// The sequence filter times of one audience.
class APMSequenceTimestampsCache {
 public:
  explicit APMSequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}
  int32_t audienceID() const { return audienceID_; }
  // A copy of the filter's list; nothing for an unknown filter.
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(int32_t filterID) const;
  // Appends unless the last time has the same whole second.
  void addEventFilterTimestamp(double timestamp, int32_t filterID);
  // The list becomes exactly this time.
  void setUserPropertyTimestamp(double timestamp, int32_t filterID);
  // By ascending filter identifier, each list sorted; empty lists are left out.
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> sequenceFilterResultTimestamps()
      const;

 private:
  int32_t audienceID_;
  std::map<int32_t, std::vector<double>> timestamps_;
};

class APMAudienceTimestampsCache {
 public:
  // Seeds the audience once from its stored result (nothing or undecodable data seeds an
  // empty audience); later calls for the same audience change nothing.
  void populateCachedTimestamps(const APMFilterResult* result, int32_t audienceID);
  // The same from the result's decoded data (null for none).
  void populateCachedTimestampsWithData(const APMPBResultData* data, int32_t audienceID);
  void addEvaluationTimestamp(const APMEventFilter& filter, double timestamp);
  void addEvaluationTimestamp(const APMPropertyFilter& filter, double timestamp);
  // By ascending filter identifier; times truncated to whole numbers.
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> dynamicTimestampsForAudienceID(
      int32_t audienceID) const;
  // Nothing when the audience has no sequence cache.
  std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
  sequenceTimestampsForAudienceID(int32_t audienceID) const;

  // The event filters of each name, read once per bundle: nothing changes the stored filters
  // while its events are evaluated, and a bundle holds hundreds of events of a few names.
  std::map<std::string, std::vector<APMEventFilter>, std::less<>>& eventFiltersByName() {
    return eventFilters_;
  }

 private:
  void addTimestamp(int32_t audienceID, int32_t filterID, bool sequence, bool dynamicOrSession,
                    bool isEventFilter, double timestamp);

  std::map<int32_t, std::map<int32_t, double>> dynamic_;
  std::map<int32_t, APMSequenceTimestampsCache> sequence_;
  std::map<std::string, std::vector<APMEventFilter>, std::less<>> eventFilters_;
};
