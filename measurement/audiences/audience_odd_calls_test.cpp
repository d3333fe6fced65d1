// The audience evaluator asked in odd ways: without a database, with a missing definition, a
// user property message without a value, filters whose stored bytes are damaged, and results
// that need no clean-up or whose bundle state cannot be stored.
#include "measurement/audiences/audience.h"
#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace {

using namespace audiencetest;
using platform::Bytes;

// Asks the evaluator things it cannot carry out and checks three places: the answer, the logged
// code and the stored results. Tests first store definitions through updateAudiences, then log an
// event so that a result exists, and then damage rows, refuse inserts or change the limit before
// asking again. The evaluator and the tests' raw SQL work on the same database_, so a change made
// by execute is what the next call on audience_ meets.
class AudienceOddCallsTest : public AudienceOnDatabaseTest {
 protected:
  // The ASSERT leaves only this helper when the statement fails: the test is marked as failed but
  // its next line still runs.
  void execute(const std::string& sql) { ASSERT_TRUE(database_->store()->executeSQL(sql).ok()); }
  bool logEvent(const std::string& name, double time) {
    // The factory's answer is dereferenced unchecked, so the name must be one it accepts.
    auto aggregates = *APMEventAggregates::initWithName(name, 1, 1, 1, time);
    return audience_->evaluateFiltersForEventName(name, {}, &aggregates, time, nullptr);
  }
  // Keeps just the current bytes of each result, by audience. Two snapshots therefore compare
  // equal even when the data of the last bundle differs. A failed read is reported here and gives
  // an empty map.
  std::map<int32_t, Bytes> storedResults() {
    auto all = database_->allFilterResults();
    EXPECT_TRUE(all.ok());
    std::map<int32_t, Bytes> out;
    for (const auto& [id, r] : all.valueOr({})) out[id] = r.currentResults();
    return out;
  }
};

TEST_F(AudienceOddCallsTest, WithoutADatabaseEveryStepFails) {
  APMAudience none(nullptr);
  // The definition itself is a valid one, so the refusal comes from the absent database.
  EXPECT_FALSE(none.updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  auto aggregates = *APMEventAggregates::initWithName("level_complete", 1, 1, 1, 100);
  EXPECT_FALSE(none.evaluateFiltersForEventName("level_complete", {}, &aggregates, 100, nullptr));
  auto property = *APMUserAttribute::initWithOrigin("app", "tier", APMValue("gold"), 100);
  EXPECT_FALSE(none.evaluateFiltersForUserProperty(property, nullptr, 100));
  auto bundled = none.resultsForBundling();
  // Must hold before the error is read on the next line.
  ASSERT_FALSE(bundled.ok());
  EXPECT_EQ(bundled.error().code, 2);
  EXPECT_FALSE(none.clearEvaluationResultsForSessionScopedFilters());
}

TEST_F(AudienceOddCallsTest, AMissingDefinitionIsPassedOver) {
  ASSERT_TRUE(
      audience_->updateAudiences({nullptr, audience(2, {eventFilter(0, "level_complete")})}));
  // The null entry neither fails the update nor stops it: audience 2, listed after it, is stored.
  auto stored = database_->eventFiltersForEventName("level_complete");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].audienceID(), 2);
}

TEST_F(AudienceOddCallsTest, AUserPropertyMessageWithoutAValueIsNotEvaluated) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {}, {propertyFilter(0, "tier", filter(nullptr, stringFilter(5, "gold")))})}));
  // Name and time are set but none of the value fields. The stored filter is for the same name, so
  // the empty result table at the end is not for want of a matching filter.
  auto message = APMPBUserAttribute::initWithMessageInfo(nullptr);
  NANOSetString(message.get(), kUserAttributeName, "tier");
  NANOSetInt64(message.get(), kUserAttributeSetTimestamp, 100000);
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(*message, nullptr, std::nullopt));
  EXPECT_TRUE(logged().has(6039));
  EXPECT_TRUE(storedResults().empty());
}

// A stored filter whose bytes are damaged has no outcome; the audience's other filters still
// do, and what the damaged one had is kept.
TEST_F(AudienceOddCallsTest, AFilterWithDamagedStoredBytesHasNoOutcome) {
  auto gold = filter(nullptr, stringFilter(5, "gold"));
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete"), eventFilter(1, "level_complete")},
                {propertyFilter(2, "tier", gold)})}));
  // Two bytes with the high bit set are a protobuf varint that never ends, so the filter's data
  // cannot be decoded. Filter 1 on the same event keeps its good bytes.
  execute("UPDATE event_filters SET data = X'FFFF' WHERE filter_id = 0");
  execute("UPDATE property_filters SET data = X'FFFF'");
  // The call still succeeds: filter 0 is reported with 6035 and passed over, and filter 1 gets its
  // outcome.
  ASSERT_TRUE(logEvent("level_complete", 100));
  EXPECT_TRUE(logged().has(6035));
  auto property = *APMUserAttribute::initWithOrigin("app", "tier", APMValue("gold"), 100);
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(property, nullptr, 100));
  EXPECT_TRUE(logged().has(6036));
  auto result = database_->filterResultForAudienceID(1);
  ASSERT_TRUE(result.ok() && *result);
  EXPECT_FALSE(APMAudience::isFilterResultTrue(&**result, 0));
  EXPECT_TRUE(APMAudience::isFilterResultTrue(&**result, 1));
  EXPECT_FALSE(APMAudience::isFilterResultTrue(&**result, 2));
}

// Past the result limit with no result of a gone audience, there is nothing to delete.
TEST_F(AudienceOddCallsTest, PastTheResultLimitWithNothingStaleNothingIsDeleted) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")}),
                                          audience(2, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  const auto before = storedResults();
  ASSERT_EQ(before.size(), 2u);
  // Two results are stored, so a limit of 1 puts the table past it.
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.audience.filter_result_max_count", platform::Value("1")}});
  logged().clear();
  // Audience 2 now listens to another event but is still part of the update, so its result does
  // not count as stale. Code 6016 is logged even though there is nothing to delete.
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")}),
                                          audience(2, {eventFilter(0, "checkout_step")})}));
  EXPECT_TRUE(logged().has(6016));
  EXPECT_EQ(storedResults(), before);
}

// When what was bundled cannot be marked as sent, bundling fails: the next bundle sends it again
// as new.
TEST_F(AudienceOddCallsTest, BundlingThatCannotMarkWhatItSentFails) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  // Refuses the write that records what was bundled, while reading the results still works. The
  // failure therefore comes from the marking step.
  execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON audience_filter_values BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  auto bundled = audience_->resultsForBundling();
  EXPECT_FALSE(bundled.ok());
  EXPECT_TRUE(logged().has(6022));
  execute("DROP TRIGGER refuse");
  // Had the first attempt been recorded, this bundle would carry the audience as already known;
  // the new flag shows that no trace of it was kept.
  bundled = audience_->resultsForBundling();
  ASSERT_TRUE(bundled.ok());
  ASSERT_EQ(bundled->size(), 1u);
  EXPECT_TRUE(NANOGetBool((*bundled)[0].get(), kLeafNew));
}

// Status words that reach a filter while the result words do not: not true.
TEST_F(AudienceOddCallsTest, ResultWordsShorterThanTheStatusAreNotTrue) {
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  // Each word covers 64 filters. Filter 64 is bit 0 of the second word: its status bit is there,
  // but the results have one word only, so there is no result bit to read. Filter 0 has both bits
  // in the first words.
  NANOSetArray(data.get(), kResultStatus, platform::List{platform::Value(1), platform::Value(1)});
  NANOSetArray(data.get(), kResultResults, platform::List{platform::Value(1)});
  const APMFilterResult result(1, data->protoBuffer().value_or(Bytes{}), {});
  EXPECT_TRUE(APMAudience::isFilterResultTrue(&result, 0));
  EXPECT_FALSE(APMAudience::isFilterResultTrue(&result, 64));
}

// An unchanged result whose sequence entry holds a single time travels as it is.
TEST_F(AudienceOddCallsTest, AnUnchangedResultWithOneSequenceTimeTravelsAsItIs) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(5, "level_complete", {}, nullptr, Flags{false, true, false})})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  // Records the result as sent, so that the next call finds it unchanged.
  ASSERT_TRUE(audience_->resultsForBundling().ok());
  const auto before = storedResults();
  auto again = audience_->resultsForBundling();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_FALSE(NANOGetBool((*again)[0].get(), kLeafNew));
  auto current = NANOGetMessage<APMPBResultData>((*again)[0].get(), kLeafCurrent);
  ASSERT_TRUE(current);
  auto sequence = NANOGetArray<APMPBSequenceFilterResultTimestamp>(current.get(), kResultSequence);
  ASSERT_TRUE(sequence && sequence->size() == 1);
  // Shortening a sequence to its last time changes nothing when 100 is the only one, and the
  // stored bytes stay identical too.
  EXPECT_EQ(NANOGetArray((*sequence)[0].get(), kSequenceTimestamps),
            (platform::List{platform::Value(int64_t{100})}));
  EXPECT_EQ(storedResults(), before);
}

}  // namespace
