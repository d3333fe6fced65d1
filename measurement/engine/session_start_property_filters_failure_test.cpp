// A session start evaluates the bundle's user properties again once their session-scoped results
// are reset. When the database cannot read a property's filters there (one row of
// property_filters made unreadable by a generated column that fails for it), no event is lost and
// the engagement totals are left as they were.
#include "measurement/engine/bundle_audience_failures_test_support.h"

namespace {

using apmtest::BundleAudienceFailureTest;
using apmtest::DeniedAudienceFailureTest;
using platform::Value;

// A filter of the property "tier_level", readable until `unreadable` is staged.
const char* const kFilterRow =
    "INSERT INTO property_filters (audience_id, filter_id, property_name, data, session_scoped) "
    "VALUES (7, 1, 'tier_level', x'0801', 0)";
const char* const kUnreadable =
    "ALTER TABLE property_filters ADD COLUMN unreadable GENERATED ALWAYS AS (CASE WHEN "
    "property_name = 'tier_level' THEN json(property_name) END) VIRTUAL";
const char* const kReadable = "ALTER TABLE property_filters DROP COLUMN unreadable";

// Analytics storage denied: the audience step is skipped, so the session start's evaluation is
// the one reader of the filters. Its failure leaves the engagement totals alone; the bundle goes
// whole.
TEST_F(DeniedAudienceFailureTest, ASessionStartWhosePropertyFiltersCannotBeReadAddsNoEngagement) {
  struct Case {
    const char* label;
    bool unreadable;
    Value total;
  };
  const std::vector<Case> cases = {
      {"the property's filters unreadable", true, Value()},
      {"the property's filters readable", false, Value(int64_t{40})},
  };
  APMAnalytics::setUserPropertyString(Value("gold"), "tier_level");
  env().drain();
  sql(kFilterRow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    double at = env().clock().now();
    APMAnalytics::logInternalEventWithOrigin("auto", "_s", at, Value::map());
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", at + 1,
                                             Value{{Value("_et"), Value(int64_t{40})}});
    env().drain();
    if (c.unreadable) sql(kUnreadable);
    EXPECT_TRUE(apmtest::bundleOnce(*engine()));
    if (c.unreadable) sql(kReadable);
    const apmtest::LoggedLine* refused = logged().find(6004);
    EXPECT_EQ(refused != nullptr, c.unreadable);
    if (refused) {
      EXPECT_EQ(refused->contexts.at(0).text(), "tier_level");
    }
    EXPECT_EQ(apmtest::queuedEventNames(*engine()),
              (std::vector<std::vector<std::string>>{{"_s", "_e"}}));
    EXPECT_TRUE(rawEvents().empty());
    EXPECT_EQ(lifetimeEngagement(), c.total);
    sql("DELETE FROM queue");
  }
}

// Analytics storage granted: the same row fails the bundle's own evaluation of the property, so
// no bundle is made and the events wait; readable again, they are bundled whole once.
TEST_F(BundleAudienceFailureTest, ASessionStartWhosePropertyFiltersCannotBeReadKeepsItsEvents) {
  APMAnalytics::setUserPropertyString(Value("gold"), "tier_level");
  env().drain();
  sql(kFilterRow);
  double at = env().clock().now();
  APMAnalytics::logInternalEventWithOrigin("auto", "_s", at, Value::map());
  APMAnalytics::logInternalEventWithOrigin("auto", "_e", at + 1,
                                           Value{{Value("_et"), Value(int64_t{40})}});
  env().drain();
  ASSERT_EQ(rawEvents().size(), 2u);
  sql(kUnreadable);
  EXPECT_FALSE(apmtest::bundleOnce(*engine()));
  EXPECT_TRUE(logged().has(6004));
  EXPECT_EQ(rawEvents().size(), 2u);
  EXPECT_TRUE(apmtest::queuedBundles(*engine()).empty());
  EXPECT_EQ(lifetimeEngagement(), Value());
  sql(kReadable);
  EXPECT_TRUE(apmtest::bundleOnce(*engine()));
  EXPECT_EQ(apmtest::queuedEventNames(*engine()),
            (std::vector<std::vector<std::string>>{{"_s", "_e"}}));
  EXPECT_TRUE(rawEvents().empty());
  EXPECT_EQ(lifetimeEngagement(), Value(int64_t{40}));
}

}  // namespace
