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

// Follows definitions from updateAudiences through evaluation and bundling to a session reset,
// reading what each step left in the database. A test stores its audiences first, because
// evaluation works from the stored filters, and then sends events or user properties through
// logEvent and setProperty. The remaining helpers read the result row of an audience back, so the
// checks see what was stored and not what the evaluator holds in memory.
class AudienceTest : public AudienceOnDatabaseTest {
 protected:
  // Answers whether the evaluation went through, not whether a filter matched: an event that
  // matches nothing still gives true. The counts are all 1, and the time serves both the
  // aggregates and the evaluation.
  bool logEvent(const std::string& name, double time, APMParameters parameters = {}) {
    auto aggregates = *APMEventAggregates::initWithName(name, 1, 1, 1, time);
    return audience_->evaluateFiltersForEventName(name, parameters, &aggregates, time, nullptr);
  }
  bool setProperty(const std::string& name, APMValue value, double time) {
    auto property = *APMUserAttribute::initWithOrigin("app", name, std::move(value), time);
    return audience_->evaluateFiltersForUserProperty(property, nullptr, time);
  }
  // False stands for several things: the read failed, the audience has no result, the filter was
  // not evaluated, or it was evaluated as false. A test that must tell these apart looks at the
  // status words.
  bool isTrue(int32_t audienceID, int32_t filterID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    return result.ok() && *result && APMAudience::isFilterResultTrue(&**result, filterID);
  }
  // A failed read and an absent row both come back empty.
  std::optional<APMFilterResult> stored(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    return result.ok() ? *result : std::nullopt;
  }
  // Null when nothing is stored for the audience, so callers check the pointer before reading
  // fields from it.
  std::shared_ptr<APMPBResultData> currentData(int32_t audienceID) {
    auto r = stored(audienceID);
    return r ? APMPBResultData::initWithBuffer(std::span<const uint8_t>(r->currentResults()))
             : nullptr;
  }
};

// Comparison type 2 is "greater than", so a score equal to n does not match.
auto scoreAbove(const char* n) { return filter(numberFilter(2, n), nullptr, "score"); }

// Audience 1 has a plain filter, audience 2 a dynamic one and audience 3 a session-scoped one; the
// three values of Flags stand for dynamic, sequence and session scope in that order. Score 20
// makes all three true, and score 5, which does not match, must not take that back.
TEST_F(AudienceTest, EventFiltersStayTrueOnceTrue) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {scoreAbove("10")})}),
       audience(2, {eventFilter(0, "level_complete", {scoreAbove("10")}, nullptr,
                                Flags{true, false, false})}),
       audience(3, {eventFilter(0, "level_complete", {scoreAbove("10")}, nullptr,
                                Flags{false, false, true})})}));
  ASSERT_TRUE(logEvent("level_complete", 100, {{"score", APMValue(int64_t{20})}}));
  for (int32_t id : {1, 2, 3}) EXPECT_TRUE(isTrue(id, 0));
  ASSERT_TRUE(logEvent("level_complete", 200, {{"score", APMValue(int64_t{5})}}));
  for (int32_t id : {1, 2, 3}) EXPECT_TRUE(isTrue(id, 0));
  // The dynamic and the session-scoped filter are evaluated again and keep the time they were
  // last true.
  ASSERT_TRUE(logEvent("level_complete", 300, {{"score", APMValue(int64_t{50})}}));
  // The filter of audience 3 is not flagged as dynamic, yet its time is kept in the same list. The
  // match at 300 replaces the 100 of the first event, so there is one entry and not two.
  for (int32_t id : {2, 3}) {
    SCOPED_TRACE(id);
    auto data = currentData(id);
    auto dynamic = NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic);
    ASSERT_TRUE(dynamic && dynamic->size() == 1);
    EXPECT_EQ(NANOGetInt64((*dynamic)[0].get(), kDynamicTimestamp), 300);
  }
}

TEST_F(AudienceTest, AMissingParameterLeavesTheStoredResultUntouched) {
  ASSERT_TRUE(
      audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete", {scoreAbove("10")}),
                                               eventFilter(1, "checkout_step")})}));
  // Gives the audience a stored result first; without it there would be nothing that could stay
  // untouched.
  ASSERT_TRUE(logEvent("checkout_step", 100));
  auto before = stored(1);
  ASSERT_TRUE(before);
  // The event comes without a score, so filter 0 can be neither true nor false. The evaluation
  // succeeds but writes nothing.
  ASSERT_TRUE(logEvent("level_complete", 200));
  EXPECT_EQ(stored(1), before);
}

// A property filter that became true keeps its truth when the property stops matching, except
// a dynamic one outside session scope, which follows the property.
TEST_F(AudienceTest, PropertyFiltersFollowTheirKind) {
  struct Case {
    const char* label;
    Flags flags;
    bool trueAfterwards;
  };
  // Row i becomes audience i + 1, each with one filter 0 on the same property, so the rows differ
  // in their flags alone.
  const Case cases[] = {
      {"plain", Flags{}, true},
      {"dynamic", Flags{true, false, false}, false},
      {"dynamic and session scoped", Flags{true, false, true}, true},
      {"sequence", Flags{false, true, false}, true},
      {"session scoped", Flags{false, false, true}, true},
  };
  auto gold = filter(nullptr, stringFilter(5, "gold"));
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i)
    audiences.push_back(audience(i + 1, {}, {propertyFilter(0, "tier", gold, cases[i].flags)}));
  ASSERT_TRUE(audience_->updateAudiences(audiences));
  // "gold" at 100 makes all of them true. "silver" at 200 then turns just the second row false;
  // adding session scope to the dynamic flag, as in the third row, is enough to keep the truth.
  ASSERT_TRUE(setProperty("tier", APMValue("gold"), 100));
  ASSERT_TRUE(setProperty("tier", APMValue("silver"), 200));
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(isTrue(i + 1, 0), cases[i].trueAfterwards);
  }
}

// A property read back from a bundle's message is evaluated at the given time, or at its own
// time of setting when none is given.
TEST_F(AudienceTest, APropertyMessageIsEvaluatedAtTheGivenTimeOrItsOwn) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {},
                {propertyFilter(0, "tier", filter(nullptr, stringFilter(5, "gold")),
                                Flags{true, false, false})})}));
  // The time passed in wins over the message's own. That one is in milliseconds, so 300000 is
  // recorded as 300, while the given 500 is taken as seconds.
  struct Case {
    std::optional<double> given;
    int64_t recorded;
  };
  const Case cases[] = {{500.0, 500}, {std::nullopt, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    // Dynamic times only move forward, so the 500 stored by the first case could outlast the
    // earlier 300 of the second.
    ASSERT_TRUE(database_->deleteFilterResults({APMFilterResult(1, {}, {})}).ok());
    auto m = APMPBUserAttribute::initWithMessageInfo(nullptr);
    NANOSetInt64(m.get(), kUserAttributeSetTimestamp, 300000);  // milliseconds
    NANOSetString(m.get(), kUserAttributeName, "tier");
    NANOSetString(m.get(), kUserAttributeString, "gold");
    ASSERT_TRUE(audience_->evaluateFiltersForNanoUserProperty(*m, nullptr, c.given));
    auto data = currentData(1);
    ASSERT_TRUE(data);
    auto dynamic = NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic);
    ASSERT_TRUE(dynamic && dynamic->size() == 1);
    EXPECT_EQ(NANOGetInt64((*dynamic)[0].get(), kDynamicTimestamp), c.recorded);
  }
}

TEST_F(AudienceTest, BundlesCarryNewAudiencesOnceAndUnchangedOnesWithoutPrevious) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  // Bundling also records what it sent. That is why two calls in a row, with no event between
  // them, give different answers.
  auto first = audience_->resultsForBundling();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(NANOGetBool((*first)[0].get(), kLeafNew));
  EXPECT_FALSE(NANOHasField((*first)[0].get(), kLeafPrevious));
  auto second = audience_->resultsForBundling();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  // The presence is checked beside the value because an absent field could read as false as well:
  // an audience that is not new must say so.
  EXPECT_TRUE(NANOHasField((*second)[0].get(), kLeafNew));
  EXPECT_FALSE(NANOGetBool((*second)[0].get(), kLeafNew));
  // Nothing happened between the two bundles, so there is no earlier state worth sending.
  EXPECT_FALSE(NANOHasField((*second)[0].get(), kLeafPrevious));
}

TEST_F(AudienceTest, SessionResetDeletesResultsThatOnlyHadSessionFilters) {
  // Audience 1 has nothing but a session-scoped filter, while audience 2 has a plain one next to
  // it.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true})}),
       audience(2, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true}),
                    eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  // With its one filter cleared, the result of audience 1 would say nothing, so the whole row
  // goes. Audience 2 keeps its row for the sake of filter 1.
  EXPECT_FALSE(stored(1));
  ASSERT_TRUE(stored(2));
  EXPECT_FALSE(isTrue(2, 0));
  EXPECT_TRUE(isTrue(2, 1));
}

TEST_F(AudienceTest, SessionResetClearsSessionScopedPropertyFiltersToo) {
  auto gold = filter(nullptr, stringFilter(5, "gold"));
  // The session-scoped filter is on a property this time, and the plain event filter beside it
  // keeps the row from being deleted. Filter 0 is thus seen to be cleared in a result that still
  // exists.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(1, "checkout_step")},
                {propertyFilter(0, "tier", gold, Flags{false, false, true})})}));
  ASSERT_TRUE(setProperty("tier", APMValue("gold"), 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(isTrue(1, 0));
  EXPECT_TRUE(isTrue(1, 1));
}

TEST_F(AudienceTest, AsManyAudiencesAsTheLimitAreStored) {
  std::vector<std::shared_ptr<APMPBAudience>> many;
  // Identifiers run from 0 to 99, which makes exactly 100 audiences; identifier 0 is a valid one.
  for (int32_t i = 0; i < 100; ++i) many.push_back(audience(i, {eventFilter(0, "checkout_step")}));
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_FALSE(logged().has(6008));
  auto filters = database_->eventFiltersForEventName("checkout_step");
  ASSERT_TRUE(filters.ok());
  EXPECT_EQ(filters->size(), 100u);
}

// An invalid audience is left out and the valid ones beside it are stored.
TEST_F(AudienceTest, AnInvalidAudienceIsSkippedAndTheOthersStored) {
  // Two of the four are bad: -4 is negative, and the third repeats identifier 1. Each is logged
  // with 6009.
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")}),
                                          audience(-4, {eventFilter(0, "checkout_step")}),
                                          audience(1, {eventFilter(0, "checkout_step")}),
                                          audience(2, {eventFilter(0, "tutorial_begin")})}));
  auto codes = logged().codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 6009), 2);
  // Of the two audiences with identifier 1 the first is kept: "level_complete" has its filter, and
  // "checkout_step", used by the repeated and the negative one, has none.
  for (const auto& [name, count] : std::vector<std::pair<std::string, size_t>>{
           {"level_complete", 1}, {"checkout_step", 0}, {"tutorial_begin", 1}}) {
    SCOPED_TRACE(name);
    auto filters = database_->eventFiltersForEventName(name);
    ASSERT_TRUE(filters.ok());
    EXPECT_EQ(filters->size(), count);
  }
}

TEST_F(AudienceTest, TooManyAudiencesAnswerYesAndKeepTheStoredOnes) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  std::vector<std::shared_ptr<APMPBAudience>> many;
  // 101 audiences, one more than the limit. None of them is stored, not even the first 100, and
  // the update still answers true.
  for (int32_t i = 0; i < 101; ++i) many.push_back(audience(i, {eventFilter(0, "checkout_step")}));
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_TRUE(logged().has(6008));
  // The refused update would have replaced audience 1, whose identifier is among the 101. Its old
  // filter being there shows that the stored set was not cleared beforehand.
  auto filters = database_->eventFiltersForEventName("level_complete");
  ASSERT_TRUE(filters.ok());
  EXPECT_EQ(filters->size(), 1u);
  auto refused = database_->eventFiltersForEventName("checkout_step");
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->empty());
}

TEST_F(AudienceTest, AFailedStoreKeepsThePreviousAudiences) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  // ABORT takes back just the statement that fired the trigger. Whatever the update wrote before
  // it, such as an event filter or the removal of the old audiences, has to be undone by the
  // update itself.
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
  // The event filter of audience 2 is valid and its table takes inserts, yet it must not stay
  // behind without the property filter. An update is stored whole or not at all.
  auto added = database_->eventFiltersForEventName("checkout_step");
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added->empty());
}

TEST_F(AudienceTest, EvaluationFollowsTheStoredFiltersThroughChangesAndRollBacks) {
  double time = 100;
  // Event filters and property filters are read in different ways, so both go through the same
  // sequence. They use different audiences, so that the second round does not start from the first
  // one's result.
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
    // The time moves on by 100 with each call, so no evaluation happens at a time already used.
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
    // The update has to work inside a transaction that is already open.
    ASSERT_TRUE(audience_->updateAudiences({define(true)}));
    ASSERT_TRUE(trigger());
    EXPECT_TRUE(isTrue(id, 0));
    // Takes back the definition and the true result together. The next evaluation must read the
    // non-matching definition again: filters remembered from inside the transaction would make the
    // result true.
    ASSERT_TRUE(database_->store()->executeSQL("ROLLBACK").ok());
    ASSERT_TRUE(trigger());
    EXPECT_FALSE(isTrue(id, 0));

    // The same definition, this time not rolled back, must take effect at once.
    ASSERT_TRUE(audience_->updateAudiences({define(true)}));
    ASSERT_TRUE(trigger());
    EXPECT_TRUE(isTrue(id, 0));
  }
}

// Filters written with public event, parameter and property names match what the engine
// stores under the internal ones.
TEST_F(AudienceTest, PublicNamesAreStoredUnderTheirInternalNames) {
  // Each audience uses a public name in a different place: the event, a parameter and a user
  // property.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "session_start")}),
       audience(2,
                {eventFilter(0, "level_complete",
                             {filter(numberFilter(2, "100"), nullptr, "engagement_time_msec")})}),
       audience(3, {}, {propertyFilter(0, "first_open_time", filter(numberFilter(2, "100")))})}));
  auto filters = database_->eventFiltersForEventName("_s");
  ASSERT_TRUE(filters.ok());
  EXPECT_EQ(filters->size(), 1u);
  // The event carries its parameter under the internal name only. Had the filter kept
  // "engagement_time_msec", the parameter would count as missing and the filter would have no
  // outcome; as it is, 500 is greater than 100.
  ASSERT_TRUE(logEvent("level_complete", 100, {{"_et", APMValue(int64_t{500})}}));
  EXPECT_TRUE(isTrue(2, 0));
  ASSERT_TRUE(setProperty("_fot", APMValue(int64_t{500}), 100));
  EXPECT_TRUE(isTrue(3, 0));
}

// Past the limit of stored results, an update deletes the results of audiences that neither
// keep stored filters nor come with it.
TEST_F(AudienceTest, TooManyResultsLoseThoseOfAudiencesThatAreGone) {
  // An update replaces the whole set of stored filters, so the identifiers given here are the only
  // audiences that have filters afterwards.
  auto define = [&](std::vector<int32_t> ids) {
    std::vector<std::shared_ptr<APMPBAudience>> out;
    for (int32_t id : ids) out.push_back(audience(id, {eventFilter(0, "level_complete")}));
    return audience_->updateAudiences(out);
  };
  ASSERT_TRUE(define({1, 2, 3}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(define({1}));  // 2 and 3 lose their filters but keep their results
  struct Step {
    int32_t limit;
    bool deletes;
  };
  // Three results are stored. A limit of 3 is reached but not passed, so nothing is deleted; a
  // limit of 2 is passed, and audience 3 loses its result.
  for (const Step& step : {Step{3, false}, Step{2, true}}) {
    SCOPED_TRACE(step.limit);
    APMRemoteConfig::current()->setCachedValues({{"measurement.audience.filter_result_max_count",
                                                  platform::Value(std::to_string(step.limit))}});
    // Clears what earlier updates logged, so that 6016 can only come from the update below.
    logged().clear();
    // Just before this update audience 1 has filters and audience 2 has none, only a result.
    // Audience 3 is neither stored nor part of the update, which makes it the one to go.
    ASSERT_TRUE(define({2}));
    EXPECT_EQ(logged().has(6016), step.deletes);
    EXPECT_TRUE(stored(1));  // had stored filters until this update
    EXPECT_TRUE(stored(2));  // comes with the update
    EXPECT_EQ(!stored(3), step.deletes);
    // Gives the filters back to audience 1, so the next step starts from the same state.
    ASSERT_TRUE(define({1}));
  }
}

// Reads a list field as integers. An absent list and an empty one both give an empty vector.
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
  // Filter n owns bit n of the words, whatever the order of the definitions: 7 comes before 3 and
  // 5 here. Audience 2 listens to the same event, to show that the outcomes of one audience do not
  // leak into another's result.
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
  // In binary, the bit on the far right is filter 0. The first status, 0b10100011, has bits 0, 1,
  // 5 and 7 for the filters that were judged; bit 3 stays clear because the event has no "mode".
  // The results leave out bit 1 as well, since 20 is not above 100. At score 500 filter 1 matches,
  // and its result bit joins the others.
  const Step steps[] = {
      // 0, 7 and 5 true, 1 false, 3 without its parameter.
      {100, 20, {0b10100011}, {0b10100001}, 100, {100}},
      // 0 stays true unevaluated, 7 was true and stays so with its time, 5 true again.
      {200, 5, {0b10100011}, {0b10100001}, 100, {100, 200}},
      // A sequence is seeded with its last stored time only.
      {300, 500, {0b10100011}, {0b10100011}, 300, {200, 300}},
  };
  // Empty until the first bundle, as is the previous data of a new result.
  platform::Bytes bundled;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.time);
    ASSERT_TRUE(logEvent("level_complete", step.time, {{"score", APMValue(step.score)}}));
    auto result = stored(1);
    ASSERT_TRUE(result);
    // Evaluation rewrites the current data but must carry the previous data over unchanged.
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
    // Audience 2 asks for more than 100, which only the last step's 500 satisfies.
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
  // Never decoded in this test, only compared byte for byte, to see that it survives the
  // replacement.
  const platform::Bytes previous{0x08, 0x01};
  // Puts a current value that cannot be decoded straight into the table, past the evaluator.
  ASSERT_TRUE(database_->updateFilterResults({APMFilterResult(1, {0xFF, 0xFF}, previous)}).ok());
  logged().clear();
  ASSERT_TRUE(logEvent("level_complete", 100));
  auto codes = logged().codes();
  // Filter 0 meets the unreadable row, and having no "mode" to judge it writes nothing. Filter 1
  // meets the same row and replaces it. Filter 2 then reads the fresh one, so the code is logged
  // twice and not three times.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 6023), 2);
  auto result = stored(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->previousResults(), previous);
  auto data = currentData(1);
  ASSERT_TRUE(data);
  // Bits 1 and 2 are set. Filter 0 had no outcome, so its bit is clear in both words.
  EXPECT_EQ(words(data.get(), kResultStatus), std::vector<int64_t>{0b110});
  EXPECT_EQ(words(data.get(), kResultResults), std::vector<int64_t>{0b110});
}

// A session reset keeps what the audience's other filters hold, drops the times of the cleared
// filters, and keeps the data as it stood before the reset as the previous data.
TEST_F(AudienceTest, SessionResetDropsOnlyTheClearedFiltersData) {
  // Filters 0 and 1 are session-scoped, one dynamic and one a sequence; 2 and 3 are the same pair
  // without session scope. Both lists of times thus have one entry to lose and one to keep.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {}, nullptr, Flags{true, false, true}),
                    eventFilter(1, "level_complete", {}, nullptr, Flags{false, true, true}),
                    eventFilter(2, "checkout_step", {}, nullptr, Flags{true, false, false}),
                    eventFilter(3, "checkout_step", {}, nullptr, Flags{false, true, false})})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 200));
  // Taken after all four filters are true, to be compared with what the reset moves into the
  // previous data.
  const auto before = stored(1);
  ASSERT_TRUE(before);
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  auto after = stored(1);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->previousResults(), before->currentResults());
  auto data = currentData(1);
  ASSERT_TRUE(data);
  // Four true filters make 0b1111. Clearing bits 0 and 1 leaves 0b1100.
  EXPECT_EQ(words(data.get(), kResultStatus), std::vector<int64_t>{0b1100});
  std::vector<int32_t> dynamicIDs, sequenceIDs;
  for (const auto& d :
       NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic)
           .value_or(std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>{}))
    dynamicIDs.push_back(NANOGetInt32(d.get(), kDynamicFilterID));
  for (const auto& q :
       NANOGetArray<APMPBSequenceFilterResultTimestamp>(data.get(), kResultSequence)
           .value_or(std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{}))
    sequenceIDs.push_back(NANOGetInt32(q.get(), kSequenceFilterID));
  // The entries of filters 0 and 1 are gone as a whole, and those of 2 and 3 are still there.
  EXPECT_EQ(dynamicIDs, std::vector<int32_t>{2});
  EXPECT_EQ(sequenceIDs, std::vector<int32_t>{3});
}

// An unchanged result travels again with only the last time of its first sequence entry, and is
// stored so.
TEST_F(AudienceTest, AnUnchangedResultTravelsWithTheLastSequenceTimeOnly) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(5, "level_complete", {}, nullptr, Flags{false, true, false})})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("level_complete", 200));
  // The first bundle carries both times, 100 and 200, and records them as sent. With no event in
  // between, the second call finds the result unchanged and shortens it.
  ASSERT_TRUE(audience_->resultsForBundling().ok());
  auto again = audience_->resultsForBundling();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_FALSE(NANOHasField((*again)[0].get(), kLeafPrevious));
  // The message and the stored row go through the same checks, since shortening only one of them
  // would leave the two out of step.
  std::vector<std::shared_ptr<APMPBResultData>> sent = {
      NANOGetMessage<APMPBResultData>((*again)[0].get(), kLeafCurrent), currentData(1)};
  for (const auto& data : sent) {
    ASSERT_TRUE(data);
    auto sequence = NANOGetArray<APMPBSequenceFilterResultTimestamp>(data.get(), kResultSequence);
    ASSERT_TRUE(sequence && sequence->size() == 1);
    EXPECT_EQ(words((*sequence)[0].get(), kSequenceTimestamps), std::vector<int64_t>{200});
  }
}

// Builds a result for audience 1 with these words and no times. The words are encoded to bytes, as
// in a stored row, so the code under test decodes them itself.
APMFilterResult resultWithWords(const std::vector<int64_t>& status,
                                const std::vector<int64_t>& results) {
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  platform::List s(status.begin(), status.end()), r(results.begin(), results.end());
  NANOSetArray(data.get(), kResultStatus, s);
  NANOSetArray(data.get(), kResultResults, r);
  return APMFilterResult(1, data->protoBuffer().value_or(platform::Bytes{}), {});
}

// A filter is true only with both its status and its result bit set.
TEST_F(AudienceTest, AFilterIsTrueOnlyWhenEvaluatedAndTrue) {
  struct Case {
    std::vector<int64_t> status, results;
    int32_t filterID;
    bool isTrue;
  };
  // A filter's word is its identifier divided by 64, and its bit is the remainder. Filter 64 is
  // therefore bit 0 of the second word: false when there is one word, true with {0, 1} in both
  // lists. A result bit without its status bit is not believed, since it belongs to no evaluation.
  const Case cases[] = {
      {{0b1}, {0b1}, 0, true},   {{0b0}, {0b1}, 0, false},       {{0b1}, {0b0}, 0, false},
      {{0b1}, {0b1}, 64, false}, {{0, 0b1}, {0, 0b1}, 64, true}, {{0b10}, {0b10}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filterID);
    auto result = resultWithWords(c.status, c.results);
    EXPECT_EQ(APMAudience::isFilterResultTrue(&result, c.filterID), c.isTrue);
  }
}

// An update sets or clears the filter's two bits (an unknown outcome clears both) and grows the
// words to reach the filter.
TEST_F(AudienceTest, AnUpdateSetsTheBitsOfItsOutcome) {
  struct Case {
    const char* label;
    int32_t filterID;
    APMAudienceOutcome outcome;
    std::vector<int64_t> status, results;
  };
  // All rows start from status 0b11 and results 0b01. "True" for filter 1 adds its result bit.
  // "False" for filter 0 clears the result bit but keeps the status bit, because the filter was
  // judged. "Unknown" clears both. Filter 65 needs a second word, where it is bit 1, and the first
  // word stays as it was.
  const Case cases[] = {
      {"true", 1, true, {0b11}, {0b11}},
      {"false", 0, false, {0b11}, {0b00}},
      {"unknown", 0, std::nullopt, {0b10}, {0b00}},
      {"beyond the words", 65, true, {0b11, 0b10}, {0b01, 0b10}},
  };
  // Shared by all rows: an update returns a new result and leaves the one it was given alone.
  const APMFilterResult current = resultWithWords({0b11}, {0b01});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empty and new for each row, so no times play a part and the words alone are compared.
    APMAudienceTimestampsCache cache;
    auto updated = APMAudience::updatedFilterResult(c.filterID, 1, &current, c.outcome, cache);
    auto data = APMPBResultData::initWithBuffer(std::span<const uint8_t>(updated.currentResults()));
    ASSERT_TRUE(data);
    EXPECT_EQ(words(data.get(), kResultStatus), c.status);
    EXPECT_EQ(words(data.get(), kResultResults), c.results);
  }
}

// A result with no filter evaluated is not bundled; a result that cannot be stored fails the
// evaluation.
TEST_F(AudienceTest, UnevaluatedResultsStayOutOfBundlesAndAFailedStoreFails) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  // A row exists, but no status bit is set in it. It is logged with 6021 and left out, and
  // bundling still succeeds with an empty list.
  ASSERT_TRUE(database_->updateFilterResults({resultWithWords({0}, {0})}).ok());
  auto bundled = audience_->resultsForBundling();
  ASSERT_TRUE(bundled.ok());
  EXPECT_TRUE(bundled->empty());
  EXPECT_TRUE(logged().has(6021));

  // The row of audience 1 is already there, so storing its outcome may update or insert. Refusing
  // both makes the write fail whichever way it is done.
  ASSERT_TRUE(database_->store()
                  ->executeSQL("CREATE TRIGGER refuse BEFORE UPDATE ON audience_filter_values "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  ASSERT_TRUE(database_->store()
                  ->executeSQL("CREATE TRIGGER refuse_insert BEFORE INSERT ON "
                               "audience_filter_values BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // The filter itself matches. The call fails because its outcome could not be kept, and the old
  // row without any bits remains.
  EXPECT_FALSE(logEvent("level_complete", 100));
  EXPECT_TRUE(logged().has(6003));
  EXPECT_FALSE(isTrue(1, 0));
}

// These tests run on the caches alone, with no audiences stored and no database rows read.
class TimestampsCacheTest : public apmtest::MeasurementTest {};

// Looks at the first sequence entry only, which is enough for the single filter used in these
// tests. An audience the cache does not know and one without sequences both give an empty vector.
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
  // Falls into the same second as 100.2 and is dropped; the earlier time stays. 101.0 begins the
  // next second and is added.
  sequence.addEventFilterTimestamp(100.9, 3);
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), std::vector<double>{100.2});
  sequence.addEventFilterTimestamp(101.0, 3);
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), (std::vector<double>{100.2, 101.0}));
  // A property has one time and not a series: setting it throws away the event times collected for
  // filter 3, and 42001 reports that there were some.
  sequence.setUserPropertyTimestamp(50, 3);
  EXPECT_TRUE(logged().has(42001));
  EXPECT_EQ(sequence.sequenceTimestampsForFilterID(3), std::vector<double>{50});
  // A filter without times has no list at all, which is not the same as an empty one.
  EXPECT_FALSE(sequence.sequenceTimestampsForFilterID(4));
}

TEST_F(TimestampsCacheTest, SeedingTakesTheLastStoredTimeOnce) {
  auto entry = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
  NANOSetInt32(entry.get(), kSequenceFilterID, 2);
  // Of these three only the last, 30, is to reach the cache.
  NANOSetArray(entry.get(), kSequenceTimestamps,
               platform::List{platform::Value(10), platform::Value(20), platform::Value(30)});
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  NANOSetArray(data.get(), kResultSequence,
               std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{entry});
  APMFilterResult result(1, data->protoBuffer().value_or(platform::Bytes{}), {});
  APMAudienceTimestampsCache cache;
  // Not yet seeded, so there is no answer for the audience at all.
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(1));
  cache.populateCachedTimestamps(&result, 1);
  cache.addEvaluationTimestamp(APMEventFilter(1, 2, "level_complete", {}, false, false, true), 40);
  EXPECT_EQ(times(cache, 1), (std::vector<int64_t>{30, 40}));
  // Seeding happens once per audience. A second call, even without a result, must not wipe the
  // times gathered since the first.
  cache.populateCachedTimestamps(nullptr, 1);
  EXPECT_EQ(times(cache, 1), (std::vector<int64_t>{30, 40}));
  // An earlier time is still kept, and the message lists the times in order.
  cache.addEvaluationTimestamp(APMEventFilter(1, 2, "level_complete", {}, false, false, true), 25);
  EXPECT_TRUE(logged().has(42000));
  EXPECT_EQ(times(cache, 1), (std::vector<int64_t>{25, 30, 40}));
}

TEST_F(TimestampsCacheTest, DynamicTimesOnlyMoveForward) {
  APMAudienceTimestampsCache cache;
  // Seeding without a stored result still makes the audience known to the cache, which dynamic
  // times depend on.
  cache.populateCachedTimestamps(nullptr, 1);
  APMEventFilter dynamic(1, 0, "level_complete", {}, false, true, false);
  cache.addEvaluationTimestamp(dynamic, 100);
  // The same time again is not later than the one held, so it is logged with 6037 and 100 remains.
  cache.addEvaluationTimestamp(dynamic, 100);
  EXPECT_TRUE(logged().has(6037));
  auto out = cache.dynamicTimestampsForAudienceID(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(NANOGetInt64(out[0].get(), kDynamicTimestamp), 100);
  EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(1));
  // A seeded audience without sequence filters answers with an empty list, whereas an unseeded one
  // has no list.
  EXPECT_TRUE(cache.sequenceTimestampsForAudienceID(1)->empty());
  // Only a seeded audience keeps dynamic times.
  cache.addEvaluationTimestamp(APMEventFilter(2, 0, "level_complete", {}, false, true, false), 100);
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(2).empty());
}

TEST_F(TimestampsCacheTest, ASequencePropertyKeepsOnlyItsLatestTime) {
  APMAudienceTimestampsCache cache;
  APMPropertyFilter property(1, 2, "tier", {}, false, false, true);
  // Audience 1 was never seeded here, and the time is kept all the same; dynamic times, by
  // contrast, need the seeding.
  cache.addEvaluationTimestamp(property, 100);
  // Replaces the 100. For an event filter the two times would stand side by side.
  cache.addEvaluationTimestamp(property, 200);
  EXPECT_EQ(times(cache, 1), std::vector<int64_t>{200});
}

// A result that changed since the last bundle carries what that bundle sent beside it.
TEST_F(AudienceTest, AChangedResultTravelsWithWhatTheLastBundleCarried) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete"), eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  auto first = audience_->resultsForBundling();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  // Changes the result after it was sent: filter 1 becomes true beside filter 0.
  ASSERT_TRUE(logEvent("checkout_step", 200));
  auto second = audience_->resultsForBundling();
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  const auto& leaf = (*second)[0];
  EXPECT_FALSE(NANOGetBool(leaf.get(), kLeafNew));
  auto previous = NANOGetMessage<APMPBResultData>(leaf.get(), kLeafPrevious);
  auto current = NANOGetMessage<APMPBResultData>(leaf.get(), kLeafCurrent);
  ASSERT_TRUE(previous);
  ASSERT_TRUE(current);
  // The previous data is the first bundle as it went out, with filter 0 only (0b01); the current
  // data has both filters (0b11).
  EXPECT_EQ(words(previous.get(), kResultResults), std::vector<int64_t>{0b01});
  EXPECT_EQ(words(current.get(), kResultResults), std::vector<int64_t>{0b11});
}

// A reset filter is sent as neither evaluated nor true, not as a stale truth.
TEST_F(AudienceTest, SessionResetClearsTheStoredBitsOfItsFilters) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(2, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true}),
                    eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  auto result = stored(2);
  ASSERT_TRUE(result);
  auto data = APMPBResultData::initWithBuffer(std::span<const uint8_t>(result->currentResults()));
  ASSERT_TRUE(data);
  // Bit 0 is gone from the status as well as from the results, which leaves 0b10 in each. Clearing
  // the result bit alone would report filter 0 as evaluated and false.
  EXPECT_EQ(words(data.get(), kResultStatus), std::vector<int64_t>{0b10});
  EXPECT_EQ(words(data.get(), kResultResults), std::vector<int64_t>{0b10});
}

}  // namespace
