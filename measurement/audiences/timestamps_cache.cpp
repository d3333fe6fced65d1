/*
 * Holds, per audience, the times at which filters were met, and turns them into result messages.
 * Dynamic and session-scoped filters keep one latest time each, while sequence filters keep a
 * list. An audience should be populated from its earlier results before times are added: adding a
 * sequence time first creates its entry, and population then skips the stored sequence times.
 * Times are doubles in memory and whole numbers in the messages.
 */
#include "measurement/audiences/timestamps_cache.h"

#include <algorithm>
#include <cmath>

#include "measurement/audiences/audience_filters.h"
#include "measurement/base/monitor.h"
#include "measurement/messages/messages.h"

using namespace apmaudience;

namespace {
void log(int64_t level, int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}
}  // namespace

// Returns a copy in the order of adding, which need not be ascending; a filter with no recorded
// time gives nothing.
std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    int32_t filterID) const {
  auto it = timestamps_.find(filterID);
  if (it == timestamps_.end()) return std::nullopt;
  return it->second;
}

// Appends a time for an event filter. One earlier than the last is logged but still added, since
// the list is sorted when written out.
void APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, int32_t filterID) {
  auto& list = timestamps_[filterID];
  if (!list.empty() && list.back() > timestamp)
    log(5, 42000, "Adding a sequence timestamp less than the last added timestamp");
  // Times are written as whole numbers, so a second one within the same unit would only repeat the
  // first: after 10.2, 10.9 is dropped and 11.0 is kept. Only the last entry is compared.
  if (!list.empty() && std::trunc(list.back()) == std::trunc(timestamp)) return;
  list.push_back(timestamp);
}

// A user property filter keeps just its newest setting, so the list is replaced and not extended,
// even when the new time is earlier.
void APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, int32_t filterID) {
  auto& list = timestamps_[filterID];
  if (!list.empty() && list.back() > timestamp)
    log(5, 42001, "Setting a sequence timestamp less than the last set timestamp");
  list = {timestamp};
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> out;
  for (const auto& [filterID, times] : timestamps_) {
    if (times.empty()) continue;
    std::vector<double> sorted = times;
    // Sorting puts the latest time last, which populateCachedTimestampsWithData relies on when it
    // reads back only the final entry. Times added as 30 then 20 are written as 20, 30.
    std::sort(sorted.begin(), sorted.end());
    platform::List values;
    for (double t : sorted) values.push_back(platform::Value(static_cast<int64_t>(t)));
    auto message = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
    NANOSetInt32(message.get(), kSequenceFilterID, filterID);
    NANOSetArray(message.get(), kSequenceTimestamps, values);
    out.push_back(std::move(message));
  }
  return out;
}

void APMAudienceTimestampsCache::populateCachedTimestamps(const APMFilterResult* result,
                                                          int32_t audienceID) {
  // Skips decoding the stored buffer when both caches already know the audience.
  if (dynamic_.count(audienceID) && sequence_.count(audienceID)) return;
  std::shared_ptr<APMPBResultData> data;
  if (result && !result->currentResults().empty())
    data = APMPBResultData::initWithBuffer(std::span<const uint8_t>(result->currentResults()));
  populateCachedTimestampsWithData(data.get(), audienceID);
}

void APMAudienceTimestampsCache::populateCachedTimestampsWithData(const APMPBResultData* data,
                                                                  int32_t audienceID) {
  // Both flags are taken before anything is inserted, because the entry's presence is what marks
  // an audience as seeded. A second call therefore cannot overwrite times added since the first.
  const bool seedDynamic = !dynamic_.count(audienceID);
  const bool seedSequence = !sequence_.count(audienceID);
  if (!seedDynamic && !seedSequence) return;
  if (seedDynamic) {
    // Creates the entry even without data; addTimestamp ignores dynamic times for an audience that
    // has none.
    auto& map = dynamic_[audienceID];
    if (data) {
      for (const auto& entry :
           NANOGetArray<APMPBDynamicFilterResultTimestamp>(data, kResultDynamic)
               .value_or(std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>{})) {
        map[NANOGetInt32(entry.get(), kDynamicFilterID)] =
            static_cast<double>(NANOGetInt64(entry.get(), kDynamicTimestamp));
      }
    }
  }
  if (seedSequence) {
    APMSequenceTimestampsCache cache(audienceID);
    if (data) {
      for (const auto& entry :
           NANOGetArray<APMPBSequenceFilterResultTimestamp>(data, kResultSequence)
               .value_or(std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{})) {
        auto times = NANOGetArray(entry.get(), kSequenceTimestamps);
        if (!times || times->empty()) continue;
        // Only the last stored time of each sequence is carried over: stored times 10, 20 and 30
        // seed the cache with 30.
        cache.addEventFilterTimestamp(static_cast<double>(times->back().asInt()),
                                      NANOGetInt32(entry.get(), kSequenceFilterID));
      }
    }
    sequence_.emplace(audienceID, std::move(cache));
  }
}

// Sequence takes precedence: a filter that is both sequence and dynamic is recorded only as a
// sequence. One that is neither sequence, dynamic nor session-scoped records nothing.
void APMAudienceTimestampsCache::addTimestamp(int32_t audienceID, int32_t filterID, bool sequence,
                                              bool dynamicOrSession, bool isEventFilter,
                                              double timestamp) {
  if (sequence) {
    auto it = sequence_.try_emplace(audienceID, audienceID).first;
    if (isEventFilter)
      it->second.addEventFilterTimestamp(timestamp, filterID);
    else
      it->second.setUserPropertyTimestamp(timestamp, filterID);
    return;
  }
  if (!dynamicOrSession) return;
  auto audience = dynamic_.find(audienceID);
  if (audience == dynamic_.end()) return;
  auto stored = audience->second.find(filterID);
  // A filter without a stored time counts as 0, so its first time must be above 0 to be kept.
  double current = stored == audience->second.end() ? 0 : stored->second;
  // The stored time only moves forward: with 50 cached, 60 replaces it, while 40 or another 50
  // leaves it and is logged.
  if (current < timestamp) {
    audience->second[filterID] = timestamp;
  } else {
    log(5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
  }
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(const APMEventFilter& filter,
                                                        double timestamp) {
  addTimestamp(filter.audienceID(), filter.filterID(), filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped(), true, timestamp);
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(const APMPropertyFilter& filter,
                                                        double timestamp) {
  addTimestamp(filter.audienceID(), filter.filterID(), filter.isSequence(),
               filter.isDynamic() || filter.isSessionScoped(), false, timestamp);
}

// An unknown audience and one with no dynamic times both give an empty list.
std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>
APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(int32_t audienceID) const {
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> out;
  auto it = dynamic_.find(audienceID);
  if (it == dynamic_.end()) return out;
  for (const auto& [filterID, time] : it->second) {
    auto message = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
    NANOSetInt32(message.get(), kDynamicFilterID, filterID);
    // The conversion drops the fraction, so 10.9 is written as 10.
    NANOSetInt64(message.get(), kDynamicTimestamp, static_cast<int64_t>(time));
    out.push_back(std::move(message));
  }
  return out;
}

// Unlike the dynamic counterpart, this tells an audience never seen, which gives nothing, from one
// that is known but has no sequence times, which gives an empty list.
std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(int32_t audienceID) const {
  auto it = sequence_.find(audienceID);
  if (it == sequence_.end()) return std::nullopt;
  return it->second.sequenceFilterResultTimestamps();
}
