// An installation record in the keychain whose archive holds the wrong kind of object where
// its auth token belongs: reading it is refused with the reason, and the record is left in
// the keychain for a later read rather than taken as an installation without a token.
#include <gtest/gtest.h>

#include "installations/installations_error_util.h"
#include "installations/installations_item.h"
#include "installations/installations_store.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"

namespace {

constexpr const char* kAppID = "1:100:ios:level";
constexpr const char* kService = "com.rozororu.RZRInstallations.installations.1:100:ios:level";

class DamagedStoredItemTest : public installationstest::InstallationsTest {
 protected:
  std::shared_ptr<RZRInstallationsStore> makeStore() {
    return std::make_shared<RZRInstallationsStore>(std::make_shared<DVUKeychainStorage>(kService),
                                                   std::nullopt);
  }
  static RZRInstallationsItem item() {
    RZRInstallationsItem item(kAppID, "checkout_step");
    item.rozororuInstallationID = "cFidOfTheDevice0000001";
    item.refreshToken = "refresh-token-value";
    item.authToken.status = RZRInstallationsAuthTokenStatusTokenPresent;
    item.authToken.token = "auth-token-value";
    item.registrationStatus = RZRInstallationStatusRegistered;
    return item;
  }
};

TEST_F(DamagedStoredItemTest, ARecordWhoseAuthTokenIsNotOneIsRefusedAndKept) {
  const platform::Value sound = item().storedItem().archivedObject();
  auto withToken = [&](platform::Value token) {
    platform::Value object = sound;
    object.set("authToken", std::move(token));
    return object;
  };
  struct Case {
    const char* name;
    platform::Value token;
  } cases[] = {
      {"text", "auth-token-value"},
      {"a plain dictionary", platform::Value{{"token", "t"}}},
      {"a stored item", sound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.keychain().remove(
        platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}});
    ASSERT_TRUE(settled(makeStore()->saveInstallation(item())).ok());
    auto damaged = platform::archive::archive(withToken(c.token));
    ASSERT_TRUE(damaged.ok());
    ASSERT_EQ(env.keychain().update(
                  platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}},
                  platform::Value{{platform::kSecValueData, *damaged}}),
              platform::errSecSuccess);

    auto read = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, RZRInstallationsErrorCodeUnknown);
    EXPECT_EQ(read.error().description,
              "The archived object is not a RZRInstallationsStoredAuthToken.");
    EXPECT_FALSE(RZRInstallationsErrorUtil::isItemNotFound(read.error()));
    auto items = env.keychain().items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.at(0)[platform::kSecValueData], platform::Value(*damaged));
  }
  // Direct reads refuse the same shapes, and a record of the other class at the top.
  EXPECT_FALSE(RZRInstallationsStoredItem::fromArchivedObject(withToken("x")).ok());
  auto tokenAtTop = RZRInstallationsStoredItem::fromArchivedObject(
      item().storedItem().authToken->archivedObject());
  ASSERT_FALSE(tokenAtTop.ok());
  EXPECT_EQ(tokenAtTop.error().description,
            "The archived object is not a RZRInstallationsStoredItem.");
}

}  // namespace
