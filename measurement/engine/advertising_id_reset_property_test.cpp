// After the advertising identifier was reset, the next event of a user with a user ID stores
// "_lair" once, and the wish to store it is then cleared where the identity keeps it.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/consent_services.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"

namespace {

using platform::Value;

class AdvertisingIDResetPropertyTest : public apmtest::EngineTest {
 protected:
  AdvertisingIDResetPropertyTest() {
    services_.identity = APMMakeEngineIdentity(APMIdentity::sharedInstance());
    APMSetEngineServices(services_);
  }
  std::optional<APMUserAttribute> property(const std::string& name) {
    auto stored =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return stored.ok() ? *stored : std::nullopt;
  }
};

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

}  // namespace
