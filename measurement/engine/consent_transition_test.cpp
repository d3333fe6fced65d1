// The event aggregates across analytics-storage consent, as the bundles' consent signals tell
// it: what is counted while storage is denied goes once it is granted again, and a snapshot the
// database cannot take or give back is said while the bundle still goes.
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"

namespace {

using platform::Value;

class ConsentTransitionTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(apmtest::executeOnWorkerQueue(*engine(), statement)) << statement;
  }
  // Stores one "level_complete" under these signals and bundles everything stored: the event's
  // lifetime count after, or -1 when no bundle was made.
  int64_t bundleUnder(const std::string& signals) {
    identity_->consentSignals = signals;
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    bool made = false;
    while (apmtest::bundleOnce(*engine())) made = true;
    if (!made || !rawEvents().empty()) return -1;
    auto row = onDatabaseQueue(
        [&] { return engine()->database()->eventAggregatesWithName("level_complete"); });
    return row.ok() && *row ? (*row)->lifetimeCount() : 0;
  }
};

// The fourth signal character is analytics storage: counts made from the first bundle it is
// denied in are dropped at the first bundle it is granted in again, and only then.
TEST_F(ConsentTransitionTest, CountsMadeWhileAnalyticsStorageIsDeniedGoOnceItIsGrantedAgain) {
  struct Step {
    const char* signals;
    int64_t lifetime;
  };
  const std::vector<Step> steps = {
      {"G111", 1}, {"G110", 2},  // denied: what was counted before is kept aside
      {"G100", 3},               // still denied, ad storage changed
      {"G101", 2},               // granted: back to what was kept aside, and this event
      {"G111", 3},               // still granted, ad storage changed
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].signals);
    EXPECT_EQ(bundleUnder(steps[i].signals), steps[i].lifetime);
  }
}

// A snapshot the database cannot take or give back is logged; the bundle goes all the same.
TEST_F(ConsentTransitionTest, ASnapshotTheDatabaseCannotTakeOrGiveBackIsSaidAndTheBundleGoes) {
  struct Case {
    const char* label;
    std::vector<const char*> before;  // signals of the bundles before the failing one
    const char* signals;
    std::string sabotage;
    std::string undo;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"taken",
       {"G111"},
       "G110",
       "CREATE VIEW events_snapshot AS SELECT * FROM events",
       "DROP VIEW events_snapshot",
       23266},
      {"given back",
       {"G111", "G110"},
       "G111",
       "CREATE TRIGGER refuse_restore BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT, "
       "'refused'); END",
       "DROP TRIGGER refuse_restore",
       23267},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* signals : c.before) ASSERT_GT(bundleUnder(signals), 0);
    const size_t queued = apmtest::queuedBundles(*engine()).size();
    sql(c.sabotage);
    logged().clear();
    EXPECT_GT(bundleUnder(c.signals), 0);
    EXPECT_EQ(countOf(c.code), 1);
    EXPECT_EQ(apmtest::queuedBundles(*engine()).size(), queued + 1);
    sql(c.undo);
  }
}

}  // namespace
