// Stored audience results that are damaged or partial (bytes that do not decode, data without
// its word lists, words too short for a filter): they answer "not true", are logged, stay out of
// bundles and are replaced by the next outcome, and a session reset passes over them.
#include "measurement/audiences/audience.h"
#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace {

using namespace audiencetest;
using platform::Bytes;

// Result data holding only the lists given.
Bytes resultData(std::optional<std::vector<int64_t>> status,
                 std::optional<std::vector<int64_t>> results) {
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  if (status)
    NANOSetArray(data.get(), kResultStatus, platform::List(status->begin(), status->end()));
  if (results)
    NANOSetArray(data.get(), kResultResults, platform::List(results->begin(), results->end()));
  return data->protoBuffer().value_or(Bytes{});
}

std::vector<int64_t> words(const Bytes& bytes, int32_t slot) {
  std::vector<int64_t> out;
  auto data = APMPBResultData::initWithBuffer(std::span<const uint8_t>(bytes));
  if (!data) return out;
  for (const auto& v : NANOGetArray(data.get(), slot).value_or(platform::List{}))
    out.push_back(v.asInt());
  return out;
}

const Bytes kUndecodable{0xFF, 0xFF};

class AudienceDamagedResultsTest : public AudienceOnDatabaseTest {
 protected:
  void store(int32_t audienceID, const Bytes& current, const Bytes& previous = {}) {
    ASSERT_TRUE(
        database_->updateFilterResults({APMFilterResult(audienceID, current, previous)}).ok());
  }
  std::optional<APMFilterResult> stored(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID);
    return result.ok() ? *result : std::nullopt;
  }
};

TEST_F(AudienceDamagedResultsTest, APartOrDamagedResultIsNeverTrue) {
  struct Case {
    const char* what;
    std::optional<APMFilterResult> result;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no result", std::nullopt, false},
      {"an empty result", APMFilterResult(1, {}, {}), false},
      {"bytes that do not decode", APMFilterResult(1, kUndecodable, {}), true},
      // A list that is not there reads as empty: nothing was evaluated.
      {"no status words", APMFilterResult(1, resultData(std::nullopt, {{1}}), {}), false},
      {"no result words", APMFilterResult(1, resultData({{1}}, std::nullopt), {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logged().clear();
    EXPECT_FALSE(APMAudience::isFilterResultTrue(c.result ? &*c.result : nullptr, 0));
    EXPECT_EQ(logged().has(6023), c.logged);
  }
  // An outcome on top of any of them starts from nothing and keeps what the last bundle held.
  APMAudienceTimestampsCache cache;
  for (const Bytes& current : {Bytes{}, kUndecodable, resultData(std::nullopt, {{0b10}})}) {
    const APMFilterResult damaged(1, current, resultData({{1}}, {{1}}));
    auto updated = APMAudience::updatedFilterResult(1, 1, &damaged, true, cache);
    EXPECT_EQ(words(updated.currentResults(), kResultStatus), std::vector<int64_t>{0b10});
    EXPECT_EQ(words(updated.currentResults(), kResultResults), std::vector<int64_t>{0b10});
    EXPECT_EQ(updated.previousResults(), damaged.previousResults());
  }
  auto fresh = APMAudience::updatedFilterResult(0, 1, nullptr, false, cache);
  EXPECT_EQ(words(fresh.currentResults(), kResultStatus), std::vector<int64_t>{0b1});
  EXPECT_TRUE(fresh.previousResults().empty());
}

// A property evaluated against a stored result without status words writes a whole one.
TEST_F(AudienceDamagedResultsTest, APropertyOutcomeReplacesAResultWithoutWords) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {}, {propertyFilter(0, "tier", filter(nullptr, stringFilter(5, "gold")))})}));
  const Bytes previous = resultData({{0}}, {{0}});
  store(1, resultData(std::nullopt, {{1}}), previous);
  logged().clear();
  auto property = *APMUserAttribute::initWithOrigin("app", "tier", APMValue("gold"), 100);
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(property, nullptr, 100));
  auto result = stored(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(words(result->currentResults(), kResultStatus), std::vector<int64_t>{1});
  EXPECT_EQ(words(result->currentResults(), kResultResults), std::vector<int64_t>{1});
  EXPECT_EQ(result->previousResults(), previous);
}

// Bundles carry only results they can read; a previous result that cannot be read is left out
// of the leaf rather than sent damaged.
TEST_F(AudienceDamagedResultsTest, BundlesCarryOnlyWhatTheyCanRead) {
  store(1, kUndecodable);
  store(2, resultData({{1}}, {{1}}), kUndecodable);
  store(3, resultData({{1}}, {{0}}), resultData({{1}}, {{0}}));
  auto bundled = audience_->resultsForBundling();
  ASSERT_TRUE(bundled.ok());
  EXPECT_TRUE(logged().has(6020));
  std::map<int32_t, std::pair<bool, bool>> leaves;  // audience -> new, has previous
  for (const auto& leaf : *bundled) {
    leaves[NANOGetInt32(leaf.get(), kLeafAudienceID)] = {NANOGetBool(leaf.get(), kLeafNew),
                                                         NANOHasField(leaf.get(), kLeafPrevious)};
  }
  EXPECT_EQ(leaves,
            (std::map<int32_t, std::pair<bool, bool>>{{2, {false, false}}, {3, {false, false}}}));
  // The undecodable one is kept as it was, for whatever reads it next.
  auto kept = stored(1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->currentResults(), kUndecodable);
}

// A session reset passes over a result it cannot read and over filters past the stored words.
TEST_F(AudienceDamagedResultsTest, ASessionResetPassesOverWhatItCannotRead) {
  auto scoped = [](int32_t id) {
    return eventFilter(id, "level_complete", {}, nullptr, Flags{false, false, true});
  };
  // Filter identifiers past 63 need more than the default filters per audience.
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.audience.filter_max_count_per_audience", platform::Value("100")}});
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {scoped(0)}),
                                          audience(2, {scoped(0), scoped(70), eventFilter(1, "x")}),
                                          audience(3, {scoped(0), eventFilter(1, "x")})}));
  store(1, kUndecodable);
  // Words only as far as filter 1: filter 70 lies past them.
  store(2, resultData({{0b11}}, {{0b11}}));
  // Status words reaching filter 1, result words that do not.
  store(3, resultData({{0b11}}, std::nullopt));
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  auto one = stored(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->currentResults(), kUndecodable);
  auto two = stored(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(words(two->currentResults(), kResultStatus), std::vector<int64_t>{0b10});
  EXPECT_EQ(words(two->currentResults(), kResultResults), std::vector<int64_t>{0b10});
  auto three = stored(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(words(three->currentResults(), kResultStatus), std::vector<int64_t>{0b10});
  EXPECT_TRUE(words(three->currentResults(), kResultResults).empty());
}

}  // namespace
