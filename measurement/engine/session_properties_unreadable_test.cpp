// An expired session's properties while the property table cannot be read: the removal is
// still tried and its failure logged, never taken for "nothing left to remove", and the
// properties go once the table reads again.
#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class SessionPropertiesUnreadableTest : public apmtest::EngineTest {
 protected:
  void sql(const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
  bool stored(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() && found->has_value();
  }
};

TEST_F(SessionPropertiesUnreadableTest, AnUnreadableTableLeadsToATriedAndLoggedRemoval) {
  start();  // never activated: every event is a background one
  APMAnalytics::logEventWithName("level_start",
                                 Value{{Value("extend_session"), Value(int64_t{1})}});
  env().drain();
  ASSERT_TRUE(stored("_sid"));
  ASSERT_TRUE(stored("_sno"));
  env().clock().advance(1801);

  sql("ALTER TABLE user_attributes RENAME TO user_attributes_aside");
  logged().clear();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  EXPECT_TRUE(logged().has(23177));
  sql("ALTER TABLE user_attributes_aside RENAME TO user_attributes");
  EXPECT_TRUE(stored("_sid"));

  // Readable again: the next background event removes them without a word.
  logged().clear();
  APMAnalytics::logEventWithName("checkout_step", Value::map());
  env().drain();
  EXPECT_FALSE(logged().has(23177));
  EXPECT_FALSE(stored("_sid"));
  EXPECT_FALSE(stored("_sno"));
}

}  // namespace
