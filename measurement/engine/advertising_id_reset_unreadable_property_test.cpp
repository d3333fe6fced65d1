// "_lair" is stored after an advertising identifier reset only once both the user ID's and its
// own existence could be read: a property row no statement can read keeps the wish for a later
// event and leaves a stored "_lair" as it was.
#include <string>
#include <vector>

#include "measurement/engine/advertising_id_reset_property_test_support.h"
#include "measurement/engine/unreadable_property_test_support.h"

namespace {

using apmtest::AdvertisingIDResetPropertyTest;
using platform::Value;

TEST_F(AdvertisingIDResetPropertyTest, AnUnreadableRowKeepsTheWishAndTheStoredProperty) {
  struct Case {
    const char* label;
    const char* unreadable;  // the property whose row cannot be read, "" for none
    bool lairBefore;         // whether "_lair" is stored before the event
    bool wishKept;
  };
  // In order: each case starts from what the one before left.
  const std::vector<Case> cases = {
      {"the user ID unreadable", "_id", false, true},
      {"both readable", "", false, false},
      {"a stored \"_lair\" unreadable", "_lair", true, true},
      {"a stored \"_lair\" readable", "", true, true},
  };
  start();
  auto persisted = APMPersistedConfig::sharedInstance();
  APMAnalytics::setUserID(Value("user-7"));
  env().drain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = property("_lair");
    ASSERT_EQ(before.has_value(), c.lairBefore);
    env().clock().advance(60);
    persisted->setShouldSetLastAdvertisingIDResetUserProperty(true);
    const int64_t refused = countOf(23085);
    if (*c.unreadable) sql(apmtest::unreadablePropertyRowSQL(c.unreadable));
    APMAnalytics::logEventWithName("level_start", Value::map());
    env().drain();
    if (*c.unreadable) sql(apmtest::kReadablePropertyRowsSQL);

    EXPECT_EQ(persisted->shouldSetLastAdvertisingIDResetUserProperty(), c.wishKept);
    EXPECT_EQ(countOf(23085), refused);  // no write was tried on the shadowed table
    auto lair = property("_lair");
    if (c.lairBefore) {
      ASSERT_TRUE(lair);
      EXPECT_DOUBLE_EQ(lair->lastSetTimestamp(), before->lastSetTimestamp());
    } else {
      EXPECT_EQ(lair.has_value(), !c.wishKept);
    }
  }
}

}  // namespace
