// The audience evaluator on a measurement database that fails a read or a write: each step
// answers the failure and logs it, and what was stored before is still there.
#include <functional>

#include "measurement/audiences/audience.h"
#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace {

using namespace audiencetest;

class AudienceDatabaseFailuresTest : public AudienceOnDatabaseTest {
 protected:
  void execute(const std::string& sql) { ASSERT_TRUE(database_->store()->executeSQL(sql).ok()); }
  // Every write of `what` ("INSERT", "UPDATE" or "DELETE") on `table` is refused.
  void refuse(const std::string& what, const std::string& table) {
    execute("CREATE TRIGGER refuse_" + what + "_" + table + " BEFORE " + what + " ON " + table +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // Reads of `table` fail: it is no longer there under its name.
  void hide(const std::string& table) {
    execute("ALTER TABLE " + table + " RENAME TO hidden_" + table);
  }
  void unhide(const std::string& table) {
    execute("ALTER TABLE hidden_" + table + " RENAME TO " + table);
  }

  bool logEvent(const std::string& name, double time) {
    auto aggregates = *APMEventAggregates::initWithName(name, 1, 1, 1, time);
    return audience_->evaluateFiltersForEventName(name, {}, &aggregates, time, nullptr);
  }
  bool setProperty(const std::string& name, const char* value, double time) {
    auto property = *APMUserAttribute::initWithOrigin("app", name, APMValue(value), time);
    return audience_->evaluateFiltersForUserProperty(property, nullptr, time);
  }
  // Audience and filter ids of every stored filter.
  std::vector<std::pair<int32_t, int32_t>> storedFilters() {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const char* name : {"level_complete", "checkout_step"}) {
      auto events = database_->eventFiltersForEventName(name);
      EXPECT_TRUE(events.ok());
      for (const auto& f : events.valueOr({})) out.emplace_back(f.audienceID(), f.filterID());
    }
    auto properties = database_->propertyFiltersForPropertyName("tier");
    EXPECT_TRUE(properties.ok());
    for (const auto& f : properties.valueOr({})) out.emplace_back(f.audienceID(), f.filterID());
    return out;
  }
  std::map<int32_t, platform::Bytes> storedResults() {
    auto all = database_->allFilterResults();
    EXPECT_TRUE(all.ok());
    std::map<int32_t, platform::Bytes> out;
    for (const auto& [id, r] : all.valueOr({})) out[id] = r.currentResults();
    return out;
  }
};

auto gold() { return filter(nullptr, stringFilter(5, "gold")); }

// A new configuration either replaces the stored audiences whole or leaves them as they were.
TEST_F(AudienceDatabaseFailuresTest, AFailedStepOfANewConfigurationKeepsTheStoredAudiences) {
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"results cannot be read", [&] { hide("audience_filter_values"); }, 6015},
      {"event filters cannot be deleted", [&] { refuse("DELETE", "event_filters"); }, 6010},
      {"property filters cannot be deleted", [&] { refuse("DELETE", "property_filters"); }, 6011},
      {"event filters cannot be written", [&] { refuse("INSERT", "event_filters"); }, 6012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM event_filters");
    execute("DELETE FROM property_filters");
    ASSERT_TRUE(audience_->updateAudiences(
        {audience(1, {eventFilter(0, "level_complete")}, {propertyFilter(1, "tier", gold())})}));
    const auto before = storedFilters();
    ASSERT_EQ(before.size(), 2u);
    c.breakIt();
    logged().clear();
    EXPECT_FALSE(audience_->updateAudiences({audience(2, {eventFilter(0, "checkout_step")})}));
    EXPECT_TRUE(logged().has(c.code));
    // Mend the database again before looking.
    execute("DROP TRIGGER IF EXISTS refuse_DELETE_event_filters");
    execute("DROP TRIGGER IF EXISTS refuse_DELETE_property_filters");
    execute("DROP TRIGGER IF EXISTS refuse_INSERT_event_filters");
    if (c.code == 6015) unhide("audience_filter_values");
    EXPECT_EQ(storedFilters(), before);
  }
}

// Past the result limit the results of audiences that are gone are deleted first; when that
// cannot be done the configuration is not stored either.
TEST_F(AudienceDatabaseFailuresTest, StaleResultsThatCannotBeClearedKeepTheStoredAudiences) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")}),
                                          audience(2, {eventFilter(0, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  // Audience 2 loses its filters and keeps its result: a stale one.
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  APMRemoteConfig::current()->setCachedValues(
      {{"measurement.audience.filter_result_max_count", platform::Value("1")}});
  const auto results = storedResults();
  ASSERT_EQ(results.size(), 2u);
  struct Case {
    const char* what;
    std::function<void()> breakIt, mend;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"the stale results cannot be deleted", [&] { refuse("DELETE", "audience_filter_values"); },
       [&] { execute("DROP TRIGGER refuse_DELETE_audience_filter_values"); }, 6018},
      {"the current audiences cannot be read", [&] { hide("property_filters"); },
       [&] { unhide("property_filters"); }, 6017},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    logged().clear();
    EXPECT_FALSE(audience_->updateAudiences({audience(3, {eventFilter(0, "level_complete")})}));
    EXPECT_TRUE(logged().has(6016));
    EXPECT_TRUE(logged().has(c.code));
    c.mend();
    EXPECT_EQ(storedResults(), results);
    EXPECT_EQ(storedFilters(), (std::vector<std::pair<int32_t, int32_t>>{{1, 0}}));
  }
}

// An event or a user property that cannot be evaluated answers the failure and leaves the
// stored result as it was.
TEST_F(AudienceDatabaseFailuresTest, AnEvaluationThatCannotReadOrWriteChangesNothing) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete")}, {propertyFilter(1, "tier", gold())})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  const auto before = storedResults();
  ASSERT_EQ(before.size(), 1u);
  struct Case {
    const char* what;
    std::function<bool()> evaluate;
    std::function<void()> breakIt, mend;
    int64_t code;
  };
  auto event = [&] { return logEvent("level_complete", 200); };
  auto property = [&] { return setProperty("tier", "gold", 200); };
  const std::vector<Case> cases = {
      {"event filters cannot be read", event, [&] { hide("event_filters"); },
       [&] { unhide("event_filters"); }, 6000},
      {"an event's result cannot be read", event, [&] { hide("audience_filter_values"); },
       [&] { unhide("audience_filter_values"); }, 6001},
      {"property filters cannot be read", property, [&] { hide("property_filters"); },
       [&] { unhide("property_filters"); }, 6004},
      {"a property's result cannot be read", property, [&] { hide("audience_filter_values"); },
       [&] { unhide("audience_filter_values"); }, 6005},
      {"a property's result cannot be written", property,
       [&] {
         refuse("INSERT", "audience_filter_values");
         refuse("UPDATE", "audience_filter_values");
       },
       [&] {
         execute("DROP TRIGGER refuse_INSERT_audience_filter_values");
         execute("DROP TRIGGER refuse_UPDATE_audience_filter_values");
       },
       6007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    logged().clear();
    EXPECT_FALSE(c.evaluate());
    EXPECT_TRUE(logged().has(c.code));
    c.mend();
    EXPECT_EQ(storedResults(), before);
  }
  // Mended, the property is evaluated and stored.
  ASSERT_TRUE(property());
  EXPECT_NE(storedResults(), before);
}

TEST_F(AudienceDatabaseFailuresTest, BundlingThatCannotReadItsResultsFails) {
  ASSERT_TRUE(audience_->updateAudiences({audience(1, {eventFilter(0, "level_complete")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  hide("audience_filter_values");
  auto bundled = audience_->resultsForBundling();
  EXPECT_FALSE(bundled.ok());
  EXPECT_TRUE(logged().has(6019));
  unhide("audience_filter_values");
  // Nothing was marked as sent: the next bundle carries the audience as new.
  bundled = audience_->resultsForBundling();
  ASSERT_TRUE(bundled.ok());
  ASSERT_EQ(bundled->size(), 1u);
  EXPECT_TRUE(NANOGetBool((*bundled)[0].get(), kLeafNew));
}

// A session reset that cannot read or write leaves every stored result as it was.
TEST_F(AudienceDatabaseFailuresTest, ASessionResetThatFailsClearsNothing) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(1, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true})}),
       audience(2, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true}),
                    eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  const auto before = storedResults();
  ASSERT_EQ(before.size(), 2u);
  struct Case {
    const char* what;
    std::function<void()> breakIt, mend;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"session-scoped filters cannot be read", [&] { hide("event_filters"); },
       [&] { unhide("event_filters"); }, 6040},
      {"results cannot be read", [&] { hide("audience_filter_values"); },
       [&] { unhide("audience_filter_values"); }, 6041},
      // Audience 1 had only session-scoped filters: its result is deleted, which fails.
      {"a result cannot be deleted", [&] { refuse("DELETE", "audience_filter_values"); },
       [&] { execute("DROP TRIGGER refuse_DELETE_audience_filter_values"); }, 6042},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    logged().clear();
    EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
    EXPECT_TRUE(logged().has(c.code));
    c.mend();
    EXPECT_EQ(storedResults(), before);
  }
}

// Audience 2 keeps a filter of its own, so its result is written again, which fails.
TEST_F(AudienceDatabaseFailuresTest, ASessionResetThatCannotRewriteAResultSaysSo) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(2, {eventFilter(0, "level_complete", {}, nullptr, Flags{false, false, true}),
                    eventFilter(1, "checkout_step")})}));
  ASSERT_TRUE(logEvent("level_complete", 100));
  ASSERT_TRUE(logEvent("checkout_step", 100));
  const auto before = storedResults();
  refuse("INSERT", "audience_filter_values");
  refuse("UPDATE", "audience_filter_values");
  EXPECT_FALSE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_TRUE(logged().has(6043));
  EXPECT_EQ(storedResults(), before);
}

}  // namespace
