// After the advertising identifier was reset, the next event of a user with a user ID stores
// "_lair" once, and the wish to store it is then cleared where the identity keeps it.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/advertising_id_reset_property_test_support.h"

namespace {

using apmtest::AdvertisingIDResetPropertyTest;
using platform::Value;

TEST_F(AdvertisingIDResetPropertyTest, TheNextEventOfAKnownUserStoresItOnce) {
  struct Case {
    const char* label;
    bool userID;
    bool stored;  // "_lair" after the event
  };
  const std::vector<Case> cases = {
      {"no user ID", false, false},
      {"a user ID", true, true},
  };
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.userID) APMAnalytics::setUserID(Value("user-7"));
    env().drain();
    persisted->setShouldSetLastAdvertisingIDResetUserProperty(true);
    APMAnalytics::logEventWithName("level_start", Value::map());
    env().drain();
    auto lair = property("_lair");
    ASSERT_EQ(lair.has_value(), c.stored);
    if (lair) {
      EXPECT_EQ(lair->value().int64Value(), 1);
    }
    // Stored: the wish is cleared; still wished otherwise.
    EXPECT_EQ(persisted->shouldSetLastAdvertisingIDResetUserProperty(), !c.stored);
  }
}

// While the property table cannot be read, nothing is stored and the wish is kept for the next
// event; a "_lair" already stored is kept as it is. Whether a user ID is stored answers no.
TEST_F(AdvertisingIDResetPropertyTest, AnUnreadableTableKeepsTheWishForTheNextEvent) {
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  APMAnalytics::setUserID(Value("user-7"));
  env().drain();
  const auto hasUserID = [&] {
    bool answer = true;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "test", [&] { answer = engine()->hasUserPropertyUserIDOnWorkerQueue(); });
    return answer;
  };
  ASSERT_TRUE(hasUserID());
  persisted->setShouldSetLastAdvertisingIDResetUserProperty(true);

  sql("ALTER TABLE user_attributes RENAME TO user_attributes_aside");
  APMAnalytics::logEventWithName("level_start", Value::map());
  env().drain();
  EXPECT_FALSE(hasUserID());
  sql("ALTER TABLE user_attributes_aside RENAME TO user_attributes");
  EXPECT_FALSE(property("_lair"));
  EXPECT_TRUE(persisted->shouldSetLastAdvertisingIDResetUserProperty());

  APMAnalytics::logEventWithName("level_end", Value::map());
  env().drain();
  auto lair = property("_lair");
  ASSERT_TRUE(lair);
  EXPECT_FALSE(persisted->shouldSetLastAdvertisingIDResetUserProperty());

  // Wished again with "_lair" stored: it stays as it was.
  env().clock().advance(60);
  persisted->setShouldSetLastAdvertisingIDResetUserProperty(true);
  APMAnalytics::logEventWithName("level_up", Value::map());
  env().drain();
  ASSERT_TRUE(property("_lair"));
  EXPECT_DOUBLE_EQ(property("_lair")->lastSetTimestamp(), lair->lastSetTimestamp());
}

}  // namespace
