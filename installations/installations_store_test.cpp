/*
 * Runs the store against the test environment's keychain and user defaults and looks at both sides
 * after each operation. Reads mostly go through a newly made store, since one that has just saved
 * could answer from its cache. Failures are injected into a single kind of keychain call, which
 * shows what state the other half of the record is left in. Flags are checked by opening the suite
 * directly, so the suite and the key are tested along with the value.
 */
#include "installations/installations_store.h"

#include <gtest/gtest.h>

#include "installations/installations_error_util.h"
#include "installations/installations_test_fixture.h"
#include "platform/keychain/keychain.h"
#include "utilities/user_defaults.h"

namespace {

using Operation = platform::Keychain::Operation;

constexpr const char* kAppID = "1:100:ios:level";
// The part before the app identifier has to match the prefix that describeKeychainItem looks for,
// or the naming test would get an empty text for a good record.
constexpr const char* kService = "com.rozororu.RZRInstallations.installations.1:100:ios:level";

class InstallationsStoreTest : public installationstest::InstallationsTest {
 protected:
  // Each call makes its own storage object, so stores share nothing but the keychain and the
  // preferences underneath.
  std::shared_ptr<RZRInstallationsStore> makeStore(
      std::optional<std::string> accessGroup = std::nullopt) {
    return std::make_shared<RZRInstallationsStore>(std::make_shared<DVUKeychainStorage>(kService),
                                                   std::move(accessGroup));
  }

  // Only the name varies, and with it the key. Two records made here hold the same identifier and
  // tokens until a test changes them.
  static RZRInstallationsItem item(const std::string& name = "checkout_step") {
    RZRInstallationsItem item(kAppID, name);
    item.rozororuInstallationID = "cFidOfTheDevice0000001";
    item.refreshToken = "refresh-token-value";
    item.authToken.status = RZRInstallationsAuthTokenStatusTokenPresent;
    item.authToken.token = "auth-token-value";
    item.authToken.expirationDate = platform::Date{1700003600};
    item.registrationStatus = RZRInstallationStatusRegistered;
    return item;
  }

  static platform::Value flag(const std::string& suite, const std::string& key) {
    return DVUUserDefaults(suite).objectForKey(key);
  }
};

TEST_F(InstallationsStoreTest, ASavedRecordReadsBackWithItsFlagSet) {
  auto store = makeStore();
  ASSERT_TRUE(settled(store->saveInstallation(item())).ok());
  // The flag's key and the keychain account are the same joined text, which ties the two halves of
  // a record together.
  EXPECT_EQ(flag("com.rozororu.RZRInstallations", "1:100:ios:levelcheckout_step"),
            platform::Value(true));
  auto items = env.keychain().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0)[platform::kSecAttrService], platform::Value(kService));
  EXPECT_EQ(items.at(0)[platform::kSecAttrAccount],
            platform::Value("1:100:ios:levelcheckout_step"));

  // A new store has an empty cache: the record comes from the keychain.
  auto read = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_TRUE(read.ok()) << read.error().description;
  EXPECT_EQ(*read, item());
}

TEST_F(InstallationsStoreTest, AKeychainItemIsNamedByTheInstallationIdentifierItHolds) {
  ASSERT_TRUE(settled(makeStore()->saveInstallation(item())).ok());
  const platform::Value stored = env.keychain().items().at(0);
  // Changes one attribute in a copy of a real stored item, so each case below is turned away for
  // one reason only.
  auto with = [&](const char* key, platform::Value value) {
    platform::Value changed = stored;
    changed.set(platform::Value(key), std::move(value));
    return changed;
  };
  struct Case {
    const char* name;
    platform::Value item;
    std::string said;
  };
  // The item with three arbitrary bytes keeps the right service name, so it gets past the first
  // checks and fails in the decoding. The last case replaces the data with a null value, which
  // ends the work before decoding.
  const Case cases[] = {
      {"an installation record", stored, "installation ID cFidOfTheDevice0000001"},
      {"another service's item", with(platform::kSecAttrService, "com.razivozev.other"), ""},
      {"data that is not a record",
       with(platform::kSecValueData, platform::Value(platform::Bytes{1, 2, 3})), ""},
      {"no data", with(platform::kSecValueData, platform::Value()), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RZRInstallationsStore::describeKeychainItem(c.item), c.said) << c.name;
  }
}

TEST_F(InstallationsStoreTest, ARecordIsReadOnlyWithBothItsFlagAndItsItem) {
  auto store = makeStore();
  ASSERT_TRUE(settled(store->saveInstallation(item())).ok());
  const std::string key = item().identifier();

  // Preferences wiped: the keychain is not even asked.
  DVUUserDefaults("com.rozororu.RZRInstallations").removeObjectForKey(key);
  // Counted after the save, so the comparison below covers only what the lookup itself asks of the
  // keychain.
  const int readsBefore = env.keychain().calls(Operation::CopyMatching);
  auto withoutFlag = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_FALSE(withoutFlag.ok());
  EXPECT_TRUE(RZRInstallationsErrorUtil::isItemNotFound(withoutFlag.error()));
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(withoutFlag.error()),
            "Installation for appID 1:100:ios:level appName checkout_step not found");
  EXPECT_EQ(env.keychain().calls(Operation::CopyMatching), readsBefore);

  // The flag without the item.
  ASSERT_TRUE(settled(store->setInstallationExists(true, key)).ok());
  // The query gives only the item class, so the record goes whatever its key. The flag set again
  // just before lets the next lookup reach the keychain and find nothing there.
  env.keychain().remove(platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}});
  auto withoutItem = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_FALSE(withoutItem.ok());
  EXPECT_TRUE(RZRInstallationsErrorUtil::isItemNotFound(withoutItem.error()));
}

TEST_F(InstallationsStoreTest, AFailedKeychainWriteLeavesNoFlag) {
  // The failure is permanent, so the write cannot succeed on a second attempt by the storage.
  env.keychain().failAlways(Operation::Add, platform::errSecInteractionNotAllowed);
  auto saved = settled(makeStore()->saveInstallation(item()));
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(flag("com.rozororu.RZRInstallations", item().identifier()).isNull());
}

TEST_F(InstallationsStoreTest, RemovalTakesTheItemBeforeTheFlag) {
  auto store = makeStore();
  ASSERT_TRUE(settled(store->saveInstallation(item())).ok());
  // Only the next deletion fails, so the same removal can be repeated further down and succeed.
  env.keychain().failNext(Operation::Delete, platform::errSecInteractionNotAllowed);
  ASSERT_FALSE(settled(store->removeInstallationForAppID(kAppID, "checkout_step")).ok());
  // The flag outlasts the failed deletion. Had it been cleared first, the item would remain in the
  // keychain with lookups no longer reaching it.
  EXPECT_EQ(flag("com.rozororu.RZRInstallations", item().identifier()), platform::Value(true));

  ASSERT_TRUE(settled(store->removeInstallationForAppID(kAppID, "checkout_step")).ok());
  EXPECT_TRUE(flag("com.rozororu.RZRInstallations", item().identifier()).isNull());
  EXPECT_TRUE(env.keychain().items().empty());
  // Removing what is gone succeeds.
  EXPECT_TRUE(settled(store->removeInstallationForAppID(kAppID, "checkout_step")).ok());
}

TEST_F(InstallationsStoreTest, InstancesWithOneAppIDKeepTwoRecords) {
  auto store = makeStore();
  auto first = item("level_complete");
  auto second = item("checkout_step");
  // Different identifiers make a mix-up of the two records visible beyond their names.
  second.rozororuInstallationID = "dOtherFid0000000000000";
  ASSERT_TRUE(settled(store->saveInstallation(first)).ok());
  ASSERT_TRUE(settled(store->saveInstallation(second)).ok());
  // Both items share one service and differ in the account, so the second save adds an item
  // instead of replacing the first.
  EXPECT_EQ(env.keychain().items().size(), 2u);
  EXPECT_EQ(*settled(makeStore()->installationForAppID(kAppID, "level_complete")), first);
  EXPECT_EQ(*settled(makeStore()->installationForAppID(kAppID, "checkout_step")), second);
}

TEST_F(InstallationsStoreTest, AnAppGroupHoldsTheFlagSuiteAndTheAccessGroup) {
  auto store = makeStore("group.com.razivozev.shared");
  ASSERT_TRUE(settled(store->saveInstallation(item())).ok());
  EXPECT_EQ(flag("group.com.razivozev.shared", item().identifier()), platform::Value(true));
  // The default suite stays untouched: with a group, the flag is written to the group's suite
  // instead of to both.
  EXPECT_TRUE(flag("com.rozororu.RZRInstallations", item().identifier()).isNull());
  auto items = env.keychain().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0)[platform::kSecAttrAccessGroup],
            platform::Value("group.com.razivozev.shared"));
  // The reading store needs the same group, because the group selects the suite searched for the
  // flag as well as the keychain access group.
  EXPECT_TRUE(
      settled(
          makeStore("group.com.razivozev.shared")->installationForAppID(kAppID, "checkout_step"))
          .ok());
}

TEST_F(InstallationsStoreTest, ReadFailuresTellAFailingCallFromAnUnreadableItem) {
  auto store = makeStore();
  ASSERT_TRUE(settled(store->saveInstallation(item())).ok());

  // The flag is still set, so the lookup gets as far as the keychain call and the error comes from
  // there.
  env.keychain().failNext(Operation::CopyMatching, platform::errSecInteractionNotAllowed);
  auto failing = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_FALSE(failing.ok());
  EXPECT_FALSE(RZRInstallationsErrorUtil::isItemNotFound(failing.error()));
  EXPECT_TRUE(RZRInstallationsStore::isKeychainCallFailure(failing.error()));

  // Overwrites the data but keeps the item, so the keychain call succeeds and the failure comes
  // from decoding three bytes that are no archive. Asking again would not help, which is why this
  // must not count as a failing call.
  env.keychain().update(platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}},
                        platform::Value{{platform::kSecValueData, platform::Bytes{'n', 'o', 't'}}});
  auto unreadable = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(RZRInstallationsErrorUtil::isItemNotFound(unreadable.error()));
  EXPECT_FALSE(RZRInstallationsStore::isKeychainCallFailure(unreadable.error()));
}

TEST_F(InstallationsStoreTest, RecordsOutliveTheProcessInTheFileKeychain) {
  testkit::TempDir folder;
  // Only the keychain is replaced. The preferences remain those of the test environment, so the
  // flag written by the save is still there for the second store.
  env.env().keychain = platform::makeFileKeychain(folder.path() / "login.keychain");
  ASSERT_TRUE(settled(makeStore()->saveInstallation(item())).ok());
  // A new process: a new keychain connection and store over the same file.
  env.env().keychain = platform::makeFileKeychain(folder.path() / "login.keychain");
  auto read = settled(makeStore()->installationForAppID(kAppID, "checkout_step"));
  ASSERT_TRUE(read.ok()) << read.error().description;
  EXPECT_EQ(*read, item());
}

}  // namespace
