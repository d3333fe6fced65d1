// Seeding the audience timestamps caches from stored result data that is partial, empty or
// arrives after a sequence time was already taken.
#include "measurement/audiences/audience_filters.h"
#include "measurement/audiences/timestamps_cache.h"
#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database_rows.h"

namespace {

using namespace apmaudience;

class TimestampsCacheSeedingTest : public apmtest::MeasurementTest {};

std::shared_ptr<APMPBSequenceFilterResultTimestamp> sequenceEntry(int32_t filterID,
                                                                  platform::List times) {
  auto entry = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
  NANOSetInt32(entry.get(), kSequenceFilterID, filterID);
  if (!times.empty()) NANOSetArray(entry.get(), kSequenceTimestamps, times);
  return entry;
}

// filter -> times of the audience's sequence entries; filter -> time of its dynamic ones.
std::map<int32_t, std::vector<int64_t>> sequenceTimes(const APMAudienceTimestampsCache& cache,
                                                      int32_t audienceID) {
  std::map<int32_t, std::vector<int64_t>> out;
  for (const auto& e :
       cache.sequenceTimestampsForAudienceID(audienceID)
           .value_or(std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{})) {
    auto& times = out[NANOGetInt32(e.get(), kSequenceFilterID)];
    for (const auto& v : NANOGetArray(e.get(), kSequenceTimestamps).value_or(platform::List{}))
      times.push_back(v.asInt());
  }
  return out;
}
std::map<int32_t, int64_t> dynamicTimes(const APMAudienceTimestampsCache& cache,
                                        int32_t audienceID) {
  std::map<int32_t, int64_t> out;
  for (const auto& e : cache.dynamicTimestampsForAudienceID(audienceID))
    out[NANOGetInt32(e.get(), kDynamicFilterID)] = NANOGetInt64(e.get(), kDynamicTimestamp);
  return out;
}

// Stored data with a dynamic time for filter 1, a sequence entry for filter 2 and a sequence
// entry without times for filter 3.
APMFilterResult storedResult() {
  auto dynamic = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
  NANOSetInt32(dynamic.get(), kDynamicFilterID, 1);
  NANOSetInt64(dynamic.get(), kDynamicTimestamp, 50);
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  NANOSetArray(data.get(), kResultDynamic,
               std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>{dynamic});
  NANOSetArray(
      data.get(), kResultSequence,
      std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{
          sequenceEntry(2, {platform::Value(10), platform::Value(20)}), sequenceEntry(3, {})});
  return APMFilterResult(1, data->protoBuffer().value_or(platform::Bytes{}), {});
}

TEST_F(TimestampsCacheSeedingTest, AStoredSequenceEntryWithoutTimesIsLeftOut) {
  APMAudienceTimestampsCache cache;
  const auto result = storedResult();
  cache.populateCachedTimestamps(&result, 1);
  EXPECT_EQ(sequenceTimes(cache, 1), (std::map<int32_t, std::vector<int64_t>>{{2, {20}}}));
  EXPECT_EQ(dynamicTimes(cache, 1), (std::map<int32_t, int64_t>{{1, 50}}));
}

// A sequence time taken before the audience was seeded stays; the stored dynamic times are
// still taken in.
TEST_F(TimestampsCacheSeedingTest, ASequenceTimeTakenBeforeSeedingStays) {
  APMAudienceTimestampsCache cache;
  cache.addEvaluationTimestamp(APMEventFilter(1, 2, "level_complete", {}, false, false, true), 70);
  const auto result = storedResult();
  cache.populateCachedTimestamps(&result, 1);
  EXPECT_EQ(sequenceTimes(cache, 1), (std::map<int32_t, std::vector<int64_t>>{{2, {70}}}));
  EXPECT_EQ(dynamicTimes(cache, 1), (std::map<int32_t, int64_t>{{1, 50}}));
}

TEST_F(TimestampsCacheSeedingTest, AnEmptyStoredResultSeedsNothing) {
  APMAudienceTimestampsCache cache;
  const APMFilterResult empty(1, {}, {});
  cache.populateCachedTimestamps(&empty, 1);
  ASSERT_TRUE(cache.sequenceTimestampsForAudienceID(1));
  EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(1)->empty());
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(1).empty());
  // Seeded once: stored data coming later is not read.
  const auto result = storedResult();
  cache.populateCachedTimestamps(&result, 1);
  EXPECT_TRUE(sequenceTimes(cache, 1).empty());
  EXPECT_TRUE(dynamicTimes(cache, 1).empty());
}

}  // namespace
