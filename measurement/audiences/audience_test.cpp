// The audience evaluator and its timestamps caches on a real measurement database.
#include "measurement/audiences/audience.h"

#include <algorithm>

#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace {

using namespace audiencetest;

class AudienceTest : public apmtest::MeasurementTest {
 protected:
  AudienceTest() {
    APMPersistedConfig::resetForTesting();
    auto opened = APMDatabase::initWithDatabaseName(
        APMDatabaseFileName, APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName));
    EXPECT_TRUE(opened.ok());
    database_ = *opened;
    audience_ = std::make_unique<APMAudience>(database_);
  }
  ~AudienceTest() override {
    audience_.reset();
    database_.reset();
    APMPersistedConfig::resetForTesting();
  }

  bool logEvent(const std::string& name, double time, APMParameters parameters = {}) {
    auto aggregates = *APMEventAggregates::initWithName(name, 1, 1, 1, time);
    return audience_->evaluateFiltersForEventName(name, parameters, &aggregates, time, nullptr);
  }
  bool setProperty(const std::string& name, APMValue value, double time) {
    auto property = *APMUserAttribute::initWithOrigin("app", name, std::move(value), time);
    return audience_->evaluateFiltersForUserProperty(property, nullptr, time);
  }
  bool isTrue(int32_t audienceID, int32_t filterID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    return result.ok() && *result && APMAudience::isFilterResultTrue(&**result, filterID);
  }
  std::optional<APMFilterResult> stored(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    return result.ok() ? *result : std::nullopt;
  }
  std::shared_ptr<APMPBResultData> currentData(int32_t audienceID) {
    auto r = stored(audienceID);
    return r ? APMPBResultData::initWithBuffer(std::span<const uint8_t>(r->currentResults()))
             : nullptr;
  }

  std::shared_ptr<APMDatabase> database_;
  std::unique_ptr<APMAudience> audience_;
};

auto scoreAbove(const char* n) { return filter(numberFilter(2, n), nullptr, "score"); }

TEST_F(AudienceTest, EventFiltersStayTrueOnceTrue) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {scoreAbove("10")})}),
       audience(2, {eventFilter(0, "level_complete", {scoreAbove("10")}, nullptr,
                                Flags{true, false, false})})}));
  ASSERT_TRUE(logEvent("level_complete", 100, {{"score", APMValue(int64_t{20})}}));
  EXPECT_TRUE(isTrue(1, 0));
  EXPECT_TRUE(isTrue(2, 0));
  ASSERT_TRUE(logEvent("level_complete", 200, {{"score", APMValue(int64_t{5})}}));
  EXPECT_TRUE(isTrue(1, 0));
  EXPECT_TRUE(isTrue(2, 0));
  // The dynamic filter keeps the time it was last true.
  ASSERT_TRUE(logEvent("level_complete", 300, {{"score", APMValue(int64_t{50})}}));
  auto data = currentData(2);
  auto dynamic = NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic);
  ASSERT_TRUE(dynamic && dynamic->size() == 1);
  EXPECT_EQ(NANOGetInt64((*dynamic)[0].get(), kDynamicTimestamp), 300);
}

TEST_F(AudienceTest, AMissingParameterLeavesTheStoredResultUntouched) {
  ASSERT_TRUE(
      audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete", {scoreAbove("10")}),
                                               eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  auto before = stored(1);
  ASSERT_TRUE(before);
  ASSERT_TRUE(logEvent("level_complete", 200));
  EXPECT_EQ(stored(1), before);
}

TEST_F(AudienceTest, PropertyFiltersFollowTheirKind) {
  auto gold = filter(nullptr, stringFilter(5, "gold"));
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {}, {propertyFilter(0, "tier", gold)}),
       audience(2, {}, {propertyFilter(0, "tier", gold, Flags{true})})}));
  ASSERT_TRUE(setProperty("tier", APMValue("gold"), 100));
  EXPECT_TRUE(isTrue(1, 0));
  EXPECT_TRUE(isTrue(2, 0));
  ASSERT_TRUE(setProperty("tier", APMValue("silver"), 200));
  EXPECT_TRUE(isTrue(1, 0));
  EXPECT_FALSE(isTrue(2, 0));
}

TEST_F(AudienceTest, BundlesCarryNewAudiencesOnceAndUnchangedOnesWithoutPrevious) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  auto first = audience_->resultsForBundling();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(NANOGetBool((*first)[0].get(), kLeafNew));
  EXPECT_FALSE(NANOHasField((*first)[0].get(), kLeafPrevious));
  auto second = audience_->resultsForBundling();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE(NANOHasField((*second)[0].get(), kLeafNew));
  EXPECT_FALSE(NANOGetBool((*second)[0].get(), kLeafNew));
  EXPECT_FALSE(NANOHasField((*second)[0].get(), kLeafPrevious));
}

TEST_F(AudienceTest, SessionResetDeletesResultsThatOnlyHadSessionFilters) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true})}),
       audience(2, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true}),
                    eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(stored(1));
  ASSERT_TRUE(stored(2));
  EXPECT_FALSE(isTrue(2, 0));
  EXPECT_TRUE(isTrue(2, 1));
}

TEST_F(AudienceTest, TooManyAudiencesAnswerYesAndKeepTheStoredOnes) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  std::vector<std::shared_ptr<APMPBAudience>> many;
  for (int32_t i = 0; i < 101; ++i) many.push_back(audience(i, {eventFilter(0, "checkout_step")}));
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_TRUE(logged().has(6008));
  auto filters = database_->eventFiltersForEventName("level_complete");
  ASSERT_TRUE(filters.ok());
  EXPECT_EQ(filters->size(), 1u);
  auto refused = database_->eventFiltersForEventName("checkout_step");
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->empty());
}

TEST_F(AudienceTest, AFailedStoreKeepsThePreviousAudiences) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(database_->store()
                  ->executeSQL("CREATE TRIGGER refuse BEFORE INSERT ON property_filters BEGIN "
                               "SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  auto gold = filter(nullptr, stringFilter(5, "gold"));
  EXPECT_FALSE(audience_->updateAudiences(
      {audience(2, {eventFilter(0, "checkout_step")}, {propertyFilter(1, "tier", gold)})}));
  EXPECT_TRUE(logged().has(6013));
  auto kept = database_->eventFiltersForEventName("level_complete");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 1u);
  auto added = database_->eventFiltersForEventName("checkout_step");
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added->empty());
}

TEST_F(AudienceTest, EvaluationFollowsTheStoredFiltersThroughChangesAndRollBacks) {
  double time = 100;
  for (bool forEvent : {true, false}) {
    SCOPED_TRACE(forEvent ? "event filter" : "user property filter");
    const int32_t id = forEvent ? 1 : 2;
    // Both definitions have the same identifiers; only the matching one is true for the input.
    auto define = [&](bool matching) {
      return forEvent
                 ? audience(
                       id, {eventFilter(0, "level_complete", {scoreAbove(matching ? "10" : "30")})})
                 : audience(id, {},
                            {propertyFilter(
                                0, "tier",
                                filter(nullptr, stringFilter(5, matching ? "gold" : "silver")))});
    };
    auto trigger = [&] {
      time += 100;
      return forEvent ? logEvent("level_complete", time, {{"score", APMValue(int64_t{20})}})
                      : setProperty("tier", APMValue("gold"), time);
    };
    ASSERT_TRUE(audience_->updateAudiences({define(false)}));
    ASSERT_TRUE(trigger());
    EXPECT_FALSE(isTrue(id, 0));

    // Definitions stored and used inside a transaction that is then rolled back.
    ASSERT_TRUE(database_->store()->executeSQL("BEGIN EXCLUSIVE TRANSACTION").ok());
    ASSERT_TRUE(audience_->updateAudiences({define(true)}));
    ASSERT_TRUE(trigger());
    EXPECT_TRUE(isTrue(id, 0));
    ASSERT_TRUE(database_->store()->executeSQL("ROLLBACK").ok());
    ASSERT_TRUE(trigger());
    EXPECT_FALSE(isTrue(id, 0));

    ASSERT_TRUE(audience_->updateAudiences({define(true)}));
    ASSERT_TRUE(trigger());
    EXPECT_TRUE(isTrue(id, 0));
  }
}

TEST_F(AudienceTest, PublicNamesAreStoredUnderTheirInternalNames) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "session_start")})}));
  auto filters = database_->eventFiltersForEventName("_s");
  ASSERT_TRUE(filters.ok());
  EXPECT_EQ(filters->size(), 1u);
}

std::vector<int64_t> words(const NANOMessageBase* data, int32_t slot) {
  std::vector<int64_t> out;
  for (const auto& v : NANOGetArray(data, slot).value_or(platform::List{}))
    out.push_back(v.asInt());
  return out;
}

// Several filters of one audience meet one event: each one's outcome lands in the one stored
// result, beside the others' and the times of the dynamic and sequence ones, and the data of
// the last bundle stays as it was.
TEST_F(AudienceTest, FiltersOfOneAudienceShareOneStoredResult) {
  auto hard = filter(nullptr, stringFilter(5, "hard"), "mode");
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {scoreAbove("10")}),
                    eventFilter(1, "level_complete", {scoreAbove("100")}),
                    eventFilter(7, "level_complete", {scoreAbove("10")}, nullptr,
                                Flags{true, false, false}),
                    eventFilter(3, "level_complete", {hard}),
                    eventFilter(5, "level_complete", {}, nullptr, Flags{false, true, false})}),
       audience(2, {eventFilter(0, "level_complete", {scoreAbove("100")})})}));
  struct Step {
    double time;
    int64_t score;
    std::vector<int64_t> status, results;  // of audience 1
    int64_t dynamicTime;                   // of filter 7
    std::vector<int64_t> sequenceTimes;    // of filter 5
  };
  const Step steps[] = {
      // 0, 7 and 5 true, 1 false, 3 without its parameter.
      {100, 20, {0b10100011}, {0b10100001}, 100, {100}},
      // 0 stays true unevaluated, 7 was true and stays so with its time, 5 true again.
      {200, 5, {0b10100011}, {0b10100001}, 100, {100, 200}},
      // A sequence is seeded with its last stored time only.
      {300, 500, {0b10100011}, {0b10100011}, 300, {200, 300}},
  };
  platform::Bytes bundled;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.time);
    ASSERT_TRUE(logEvent("level_complete", step.time, {{"score", APMValue(step.score)}}));
    auto result = stored(1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->previousResults(), bundled);
    auto data = APMPBResultData::initWithBuffer(std::span<const uint8_t>(result->currentResults()));
    ASSERT_TRUE(data);
    EXPECT_EQ(words(data.get(), kResultStatus), step.status);
    EXPECT_EQ(words(data.get(), kResultResults), step.results);
    auto dynamic = NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic);
    ASSERT_TRUE(dynamic && dynamic->size() == 1);
    EXPECT_EQ(NANOGetInt32((*dynamic)[0].get(), kDynamicFilterID), 7);
    EXPECT_EQ(NANOGetInt64((*dynamic)[0].get(), kDynamicTimestamp), step.dynamicTime);
    auto sequence = NANOGetArray<APMPBSequenceFilterResultTimestamp>(data.get(), kResultSequence);
    ASSERT_TRUE(sequence && sequence->size() == 1);
    EXPECT_EQ(NANOGetInt32((*sequence)[0].get(), kSequenceFilterID), 5);
    EXPECT_EQ(words((*sequence)[0].get(), kSequenceTimestamps), step.sequenceTimes);
    EXPECT_EQ(isTrue(2, 0), step.score > 100);
    // Bundling makes the current data the previous one.
    ASSERT_TRUE(audience_->resultsForBundling().ok());
    bundled = stored(1)->previousResults();
  }
}

// A stored result that does not decode is reported by every filter that reads it until one of
// them writes a fresh result, which keeps the data of the last bundle.
TEST_F(AudienceTest, AnUnreadableStoredResultIsReplacedByTheFirstOutcome) {
  auto hard = filter(nullptr, stringFilter(5, "hard"), "mode");
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {hard}), eventFilter(1, "level_complete"),
                    eventFilter(2, "level_complete")})}));
  const platform::Bytes previous{0x08, 0x01};
  ASSERT_TRUE(database_->updateFilterResults({APMFilterResult(1, {0xFF, 0xFF}, previous)}).ok());
  logged().clear();
  ASSERT_TRUE(logEvent("level_complete", 100));
  auto codes = logged().codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 6023), 2);
  auto result = stored(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->previousResults(), previous);
  auto data = currentData(1);
  ASSERT_TRUE(data);
  EXPECT_EQ(words(data.get(), kResultStatus), std::vector<int64_t>{0b110});
  EXPECT_EQ(words(data.get(), kResultResults), std::vector<int64_t>{0b110});
}

class TimestampsCacheTest : public apmtest::MeasurementTest {};

std::vector<int64_t> times(const APMAudienceTimestampsCache& cache, int32_t audienceID) {
  std::vector<int64_t> out;
  auto sequence = cache.sequenceTimestampsForAudienceID(audienceID);
  if (!sequence || sequence->empty()) return out;
  for (const auto& v :
       NANOGetArray((*sequence)[0].get(), kSequenceTimestamps).value_or(platform::List{}))
    out.push_back(v.asInt());
  return out;
}

TEST_F(TimestampsCacheTest, SequenceTimes) {
  APMSequenceTimestampsCache sequence(1);
  sequence.addEventFilterTimestamp(100.2, 3);
  sequence.addEventFilterTimestamp(100.9, 3);
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), std::vector<double>{100.2});
  sequence.addEventFilterTimestamp(101.0, 3);
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), (std::vector<double>{100.2, 101.0}));
  sequence.setUserPropertyTimestamp(50, 3);
  EXPECT_TRUE(logged().has(42001));
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), std::vector<double>{50});
  EXPECT_FALSE(sequence.sequenceTimestampsForFilterID(4));
}

TEST_F(TimestampsCacheTest, SeedingTakesTheLastStoredTimeOnce) {
  auto entry = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
  NANOSetInt32(entry.get(), kSequenceFilterID, 2);
  NANOSetArray(entry.get(), kSequenceTimestamps,
               platform::List{platform::Value(10), platform::Value(20), platform::Value(30)});
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  NANOSetArray(data.get(), kResultSequence,
               std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{entry});
  APMFilterResult result(1, data->protoBuffer().value_or(platform::Bytes{}), {});
  APMAudienceTimestampsCache cache;
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(1));
  cache.populateCachedTimestamps(&result, 1);
  cache.addEvaluationTimestamp(APMEventFilter(1, 2, "level_complete", {}, false, false, true), 40);
  EXPECT_EQ(times(cache, 1), (std::vector<int64_t>{30, 40}));
  cache.populateCachedTimestamps(nullptr, 1);
  EXPECT_EQ(times(cache, 1), (std::vector<int64_t>{30, 40}));
}

TEST_F(TimestampsCacheTest, DynamicTimesOnlyMoveForward) {
  APMAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(nullptr, 1);
  APMEventFilter dynamic(1, 0, "level_complete", {}, false, true, false);
  cache.addEvaluationTimestamp(dynamic, 100);
  cache.addEvaluationTimestamp(dynamic, 100);
  EXPECT_TRUE(logged().has(6037));
  auto out = cache.dynamicTimestampsForAudienceID(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(NANOGetInt64(out[0].get(), kDynamicTimestamp), 100);
  EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(1));
  EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(1)->empty());
}

}  // namespace
