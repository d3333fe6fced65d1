// The first-open time when the properties it is read from say nothing: none stored, or none
// readable, answers 0 with the reason logged, never a made-up time.
#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

class FirstOpenTimeTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) {
    auto e = engine();
    bool done = false;
    e->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { done = e->database()->store()->executeSQL(statement).ok(); });
    ASSERT_TRUE(done) << statement;
  }
  double firstOpenTimestamp() {
    auto e = engine();
    double answered = -1;
    e->scheduler()->dispatchSyncOnWorkerQueueBlockID("test",
                                                     [&] { answered = e->firstOpenTimestamp(); });
    return answered;
  }
};

TEST_F(FirstOpenTimeTest, WithoutReadablePropertiesTheTimeIsZeroAndTheReasonLogged) {
  struct Case {
    const char* label;
    std::function<void()> stage, undo;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"none stored", [&] { sql("DELETE FROM user_attributes"); }, [] {}, 23124},
      {"unreadable", [&] { sql("ALTER TABLE user_attributes RENAME TO user_attributes_aside"); },
       [&] { sql("ALTER TABLE user_attributes_aside RENAME TO user_attributes"); }, 23123},
  };
  // With the first-open property stored, its time.
  ASSERT_DOUBLE_EQ(firstOpenTimestamp(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logged().clear();
    c.stage();
    EXPECT_DOUBLE_EQ(firstOpenTimestamp(), 0);
    EXPECT_TRUE(logged().has(c.code));
    c.undo();
  }
}

// The consented first-open parameters claim an unmatched first open only from a "_fi" that says
// so; one that cannot be read claims nothing.
TEST_F(FirstOpenTimeTest, AnUnreadableMatchIsNotClaimedUnmatched) {
  const auto unmatched = [&] {
    auto e = engine();
    platform::Value parameters;
    e->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { parameters = e->firstOpenConsentedEventParams(); });
    return parameters[platform::Value("_uwa")];
  };
  APMAnalytics::setInternalUserProperty(platform::Value(int64_t{0}), "_fi", "auto");
  env().drain();
  EXPECT_EQ(unmatched(), platform::Value(int64_t{1}));
  sql("ALTER TABLE user_attributes RENAME TO user_attributes_aside");
  EXPECT_EQ(unmatched(), platform::Value(int64_t{0}));
  sql("ALTER TABLE user_attributes_aside RENAME TO user_attributes");
  EXPECT_EQ(unmatched(), platform::Value(int64_t{1}));
}

}  // namespace
