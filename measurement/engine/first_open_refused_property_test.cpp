// A first open whose property the database refuses to store: no first-open event is logged,
// the refusal is, and the next start reports the first open once the write goes through.
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

struct RefusalCase {
  const char* name;
  const char* property;  // the first-open property whose insert is refused
  int64_t code;
};

class FirstOpenRefusedPropertyTest : public apmtest::EngineTest,
                                     public ::testing::WithParamInterface<RefusalCase> {
 protected:
  FirstOpenRefusedPropertyTest() { freshInstall_ = true; }
  // Runs on a connection of its own before the engine opens the database.
  static void beforeStart(const std::string& statement) {
    auto database = APMDatabase::initWithDatabaseName(APMMeasurementDatabaseName,
                                                      APMPersistedConfig::sharedInstance());
    ASSERT_TRUE(database.ok());
    ASSERT_TRUE((*database)->store()->executeSQL(statement).ok()) << statement;
  }
  int64_t firstOpens() {
    int64_t n = 0;
    for (const auto& row : rawEvents()) n += row.rawEvent().name() == "_f";
    return n;
  }
};

TEST_P(FirstOpenRefusedPropertyTest, NoFirstOpenIsLoggedUntilItsPropertyIsStored) {
  const auto& c = GetParam();
  beforeStart(std::string("CREATE TRIGGER refuse_first_open BEFORE INSERT ON user_attributes WHEN "
                          "new.name = '") +
              c.property + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  start();
  EXPECT_TRUE(logged().has(c.code));
  EXPECT_EQ(firstOpens(), 0);

  // The next run, with the write going through.
  endLaunch();
  beforeStart("DROP TRIGGER refuse_first_open");
  logged().clear();
  start();
  EXPECT_FALSE(logged().has(c.code));
  EXPECT_EQ(firstOpens(), 1);
}

INSTANTIATE_TEST_SUITE_P(Properties, FirstOpenRefusedPropertyTest,
                         ::testing::Values(RefusalCase{"first_open_after_install", "_fi", 23162},
                                           RefusalCase{"first_open_time", "_fot", 23021}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
