// A new user ID replaces the stored one; "_lair" belongs to the old user and goes with it, unless
// the stored ID was no text (only a text ID counts as another user's). When the stored ID exists
// but cannot be read, whether it changed is unknown and the write, which
// reads the row too, is refused: the old ID and "_lair" stay, and the refusal is logged.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class UserIDChangeTest : public apmtest::EngineTest {
 protected:
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    EXPECT_TRUE(stored.ok()) << name;
    return stored.ok() ? *stored : std::nullopt;
  }
  void sql(const std::string& statement) {
    ASSERT_TRUE(onDatabaseQueue([&] {
      return engine()->database()->store()->executeSQL(statement).ok();
    })) << statement;
  }
};

TEST_F(UserIDChangeTest, ANewIDDropsLairUnlessTheStoredOneCannotBeRead) {
  struct Case {
    const char* label;
    const char* next;
    bool unreadable;    // the stored "_id" row fails when read whole
    bool numberBefore;  // the stored "_id" is the number 7, not "user-7"
    bool lairKept;
    const char* stored;  // "_id" afterwards
  };
  const std::vector<Case> cases = {
      {"the same ID again", "user-7", false, false, true, "user-7"},
      {"another ID", "user-8", false, false, false, "user-8"},
      {"another ID over an unreadable one", "user-8", true, false, true, "user-7"},
      {"another ID over one that is no text", "user-8", false, true, true, "user-8"},
  };
  start();
  auto store = [&](const char* origin, const char* name, APMValue value) {
    auto attribute = APMUserAttribute::initWithOrigin(origin, name, std::move(value), 1);
    ASSERT_TRUE(attribute);
    ASSERT_TRUE(onDatabaseQueue(
        [&] { return engine()->database()->updateUserAttribute(*attribute).ok(); }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalytics::setUserID(Value("user-7"));
    env().drain();
    if (c.numberBefore) store("app", "_id", APMValue(int64_t{7}));
    store("auto", "_lair", APMValue(int64_t{1}));
    if (c.unreadable) {
      // Its existence still reads: only a read of the whole row evaluates the column.
      sql("ALTER TABLE user_attributes ADD COLUMN poisoned GENERATED ALWAYS AS (CASE WHEN name = "
          "'_id' THEN json(name) END) VIRTUAL");
    }
    const int64_t refused = countOf(23085);
    APMAnalytics::setUserID(Value(c.next));
    env().drain();
    if (c.unreadable) sql("ALTER TABLE user_attributes DROP COLUMN poisoned");
    auto id = property("_id");
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->value().stringValue());
    EXPECT_EQ(*id->value().stringValue(), c.stored);
    EXPECT_EQ(countOf(23085) - refused, c.unreadable ? 1 : 0);
    EXPECT_EQ(property("_lair").has_value(), c.lairKept);
  }
}

}  // namespace
