// The first-open query's check for an earlier match reads the stored "odm1_value" and then the
// "_psmvalue" property: what cannot be read counts as absent, so a match property whose row no
// statement can read does not end the queries.
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/engine/unreadable_property_test_support.h"

namespace {

using apmtest::OnDeviceConversionTest;
using platform::Value;
using testkit::ScriptedReply;

TEST_F(OnDeviceConversionTest, AnUnreadableMatchPropertyDoesNotEndTheQueries) {
  struct Case {
    const char* label;
    bool unreadable;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"a match property", false, false},
      {"a match property whose row cannot be read", true, true},
  };
  services.route("POST", "/psm", held(ScriptedReply::text(204, "")));
  startLinked();
  auto match = APMUserAttribute::initWithOrigin("auto", "_psmvalue", APMValue("old-match"),
                                                env().clock().now());
  ASSERT_TRUE(match);
  ASSERT_TRUE(
      onDatabaseQueue([&] { return engine()->database()->updateUserAttribute(*match).ok(); }));
  ASSERT_EQ(storedText(APMDatabaseODM1Value), "(none)");
  const auto sql = [&](const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    if (c.unreadable) sql(apmtest::unreadablePropertyRowSQL("_psmvalue"));
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    if (c.unreadable) sql(apmtest::kReadablePropertyRowsSQL);
    EXPECT_EQ(logged().has(23237), !c.asked);
    EXPECT_EQ(logged().has(23225), c.asked);
    // Waits only for a query that was started.
    if (logged().has(23225)) waitForQueries(++sent);
    EXPECT_EQ(queries().size(), c.asked ? 1u : 0u);
  }
  // The property itself is left as it was.
  ASSERT_TRUE(property("_psmvalue"));
  EXPECT_EQ(*property("_psmvalue")->value().stringValue(), "old-match");
}

}  // namespace
