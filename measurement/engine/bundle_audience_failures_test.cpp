// Bundling when the database fails the audience step (its filter tables set aside under another
// name): no bundle is made, nothing stored is lost, and once the database works again the same
// events are bundled whole.
#include <sqlite3.h>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"

namespace {

using platform::Value;

class BundleAudienceFailureTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) {
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      ASSERT_EQ(sqlite3_exec(engine()->database()->store()->sqliteHandle(), statement.c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK)
          << statement;
    });
  }
};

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

}  // namespace
