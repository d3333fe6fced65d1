// Bundling when the database fails the audience step (its filter tables set aside under another
// name): no bundle is made, nothing stored is lost, and once the database works again the same
// events are bundled whole.
#include "measurement/engine/bundle_audience_failures_test_support.h"

namespace {

using apmtest::BundleAudienceFailureTest;
using apmtest::DeniedAudienceFailureTest;
using platform::Value;

TEST_F(BundleAudienceFailureTest, ABundleWhoseAudienceStepTheDatabaseFailsKeepsItsEvents) {
  struct Case {
    const char* label;
    std::string table;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"an event's filters unreadable", "event_filters", {"level_complete", "checkout_step"}},
      {"a property's filters unreadable", "property_filters", {"level_complete"}},
      {"a session start's scoped filters unreadable", "event_filters", {"_s", "level_complete"}},
  };
  // A property of the application's own: every bundle evaluates its filters.
  APMAnalytics::setUserPropertyString(Value("gold"), "tier_level");
  env().drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    double at = env().clock().now();
    for (const auto& name : c.events) {
      APMAnalytics::logInternalEventWithOrigin("auto", name, at++, Value::map());
      env().drain();
    }
    ASSERT_EQ(rawEvents().size(), c.events.size());
    sql("ALTER TABLE " + c.table + " RENAME TO " + c.table + "_aside");
    EXPECT_FALSE(apmtest::bundleOnce(*engine()));
    EXPECT_EQ(rawEvents().size(), c.events.size());
    EXPECT_TRUE(apmtest::queuedBundles(*engine()).empty());
    sql("ALTER TABLE " + c.table + "_aside RENAME TO " + c.table);
    EXPECT_TRUE(apmtest::bundleOnce(*engine()));
    EXPECT_EQ(apmtest::queuedEventNames(*engine()),
              (std::vector<std::vector<std::string>>{c.events}));
    EXPECT_TRUE(rawEvents().empty());
    sql("DELETE FROM queue");
  }
}

// With analytics storage denied the audience step is skipped, but a session start still resets
// its session-scoped results first: when that fails, the bundle goes without adding its
// engagement to the totals.
TEST_F(DeniedAudienceFailureTest, ASessionStartWhoseScopedResultsCannotBeResetAddsNoEngagement) {
  struct Case {
    const char* label;
    bool unreadable;
    Value total;  // "_lte" after the bundle; null: none
  };
  const std::vector<Case> cases = {
      {"scoped filters unreadable", true, Value()},
      {"scoped filters readable", false, Value(int64_t{40})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    double at = env().clock().now();
    APMAnalytics::logInternalEventWithOrigin("auto", "_s", at, Value::map());
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", at + 1,
                                             Value{{Value("_et"), Value(int64_t{40})}});
    env().drain();
    if (c.unreadable) sql("ALTER TABLE event_filters RENAME TO event_filters_aside");
    EXPECT_TRUE(apmtest::bundleOnce(*engine()));
    if (c.unreadable) sql("ALTER TABLE event_filters_aside RENAME TO event_filters");
    EXPECT_TRUE(rawEvents().empty());
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName("_lte"); });
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored ? (*stored)->value().object() : Value(), c.total);
    sql("DELETE FROM queue");
  }
}

}  // namespace
