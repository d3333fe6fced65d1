/*
 * Exercises the legacy identifier and token stores against a test environment whose keychain and
 * files the tests fill first. The fixture's helpers write the marker, the key pair and an archived
 * token record in the shape the stores look up. A test then settles the returned promise and
 * checks the value or error, and after deletions also what is left behind. The last test builds
 * its own environment, since it needs an empty bundle identifier.
 */
#include "installations/installations_iid_store.h"

#include <gtest/gtest.h>

#include "installations/installations_error_util.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"

namespace {

using Operation = platform::Keychain::Operation;

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

// The identifier "com.razivozev.tests" goes into the key tags and the token account, and has to
// equal the environment's bundle identifier, or the stores' queries find nothing. A failed ASSERT
// in a helper leaves just the helper, not the test that called it.
class IIDStoreTest : public installationstest::InstallationsTest {
 protected:
  void writeMarker(platform::Value contents) {
    ASSERT_TRUE(platform::plist::writeFile(RZRInstallationsIIDStore::IIDCheckinFilePath(), contents,
                                           platform::plist::Format::Xml)
                    .ok());
  }
  void addKey(const std::string& tagPrefix, const std::string& data) {
    ASSERT_EQ(env.keychain().add(platform::Value{
                  {platform::kSecClass, platform::kSecClassKey},
                  {platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA},
                  {platform::kSecAttrApplicationTag, bytes(tagPrefix + "com.razivozev.tests")},
                  {platform::kSecValueData, bytes(data)}}),
              platform::errSecSuccess);
  }
  // The data is plain text rather than real RSA keys, which is enough because the store hashes the
  // bytes without parsing them. Changing the public text changes the identifier expected below.
  void addLegacyKeyPair() {
    addKey(kRZRInstallationsIIDKeyPairPublicTagPrefix, "level_complete-public-key");
    addKey(kRZRInstallationsIIDKeyPairPrivateTagPrefix, "level_complete-private-key");
  }
  // The service is spelled as the store builds it, so the default sender gives "123456:*". The
  // data is a real archive, so a read goes through unarchiving too.
  void addTokenItem(const platform::Value& archivedRoot, const std::string& sender = "123456") {
    auto archived = platform::archive::archive(archivedRoot);
    ASSERT_TRUE(archived.ok());
    ASSERT_EQ(env.keychain().add(
                  platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword},
                                  {platform::kSecAttrGeneric, bytes("com.davazi.iid-tokens")},
                                  {platform::kSecAttrAccount, "com.razivozev.tests"},
                                  {platform::kSecAttrService, sender + ":*"},
                                  {platform::kSecValueData, *archived}}),
              platform::errSecSuccess);
  }
  // A null token leaves the key out altogether; another value, such as the integer 7, is stored
  // with its own type.
  static platform::Value tokenInfo(platform::Value token) {
    platform::Value info{{"$class", "RZRInstanceIDTokenInfo"}};
    if (!token.isNull()) info.set("token", std::move(token));
    return info;
  }
};

// The keys are in place from the start, so the marker alone decides the first two outcomes.
TEST_F(IIDStoreTest, TheIdentifierComesFromThePublicKeyWhenTheMarkerSaysSo) {
  RZRInstallationsIIDStore store;
  addLegacyKeyPair();
  // No marker, then a marker without the key: no identifier.
  EXPECT_FALSE(settled(store.existingIID()).ok());
  writeMarker(platform::Value{{"other", "value"}});
  EXPECT_FALSE(settled(store.existingIID()).ok());

  writeMarker(platform::Value{{"|S|cre", "1600000000"}, {"other", "value"}});
  auto identifier = settled(store.existingIID());
  // The leading "eD" decodes to a first byte of 0x78: the forced 7 over the kept low nibble 8.
  ASSERT_TRUE(identifier.ok());
  // SHA-1 of the key data, prefixed nibble, eight bytes, URL-safe Base64 without padding.
  EXPECT_EQ(*identifier, "eDGoXeyTtng");
}

// The marker lets the read go on to the key lookup, which finds nothing; the rejection carries the
// promise library's domain, not the installations one.
TEST_F(IIDStoreTest, AMarkerWithoutAKeyGivesNoIdentifier) {
  RZRInstallationsIIDStore store;
  writeMarker(platform::Value{{"|S|cre", "1600000000"}});
  auto identifier = settled(store.existingIID());
  ASSERT_FALSE(identifier.ok());
  EXPECT_EQ(identifier.error().domain, PRMPromiseErrorDomain);
}

// The second deletion meets a marker file without the key and an empty keychain, and must still
// succeed.
TEST_F(IIDStoreTest, DeletingRemovesTheMarkerKeyAndBothKeysAndSucceedsTwice) {
  RZRInstallationsIIDStore store;
  addLegacyKeyPair();
  writeMarker(platform::Value{{"|S|cre", "1600000000"}, {"other", "value"}});
  ASSERT_TRUE(settled(store.deleteExistingIID()).ok());
  EXPECT_TRUE(env.keychain().items().empty());
  auto marker = platform::plist::readFile(RZRInstallationsIIDStore::IIDCheckinFilePath());
  ASSERT_TRUE(marker.ok());
  // The unrelated entry shows that the file is rewritten, not removed.
  EXPECT_EQ(*marker, (platform::Value{{"other", "value"}}));
  EXPECT_FALSE(settled(store.existingIID()).ok());
  EXPECT_TRUE(settled(store.deleteExistingIID()).ok());
}

// The injected failure hits the first delete. One recorded call and two remaining items prove that
// the private key is not tried once the public key fails. This test writes no marker, so the
// keychain step is the one under test.
TEST_F(IIDStoreTest, AFailedPublicKeyDeletionStopsBeforeThePrivateKey) {
  RZRInstallationsIIDStore store;
  addLegacyKeyPair();
  env.keychain().failNext(Operation::Delete, platform::errSecInteractionNotAllowed);
  auto deleted = settled(store.deleteExistingIID());
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().domain, kRZRInstallationsErrorDomain);
  EXPECT_EQ(deleted.error().code, RZRInstallationsErrorCodeKeychain);
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(deleted.error()), "SecItemDelete (-25308)");
  EXPECT_EQ(env.keychain().calls(Operation::Delete), 1);
  EXPECT_EQ(env.keychain().items().size(), 2u);
}

TEST_F(IIDStoreTest, TheDefaultTokenIsReadFromItsArchivedRecord) {
  addTokenItem(tokenInfo("legacy-default-token"));
  auto token = settled(RZRInstallationsIIDTokenStore("123456").existingIIDDefaultToken());
  ASSERT_TRUE(token.ok()) << token.error().description;
  EXPECT_EQ(*token, "legacy-default-token");
  // Another sender's item is not this instance's.
  EXPECT_FALSE(settled(RZRInstallationsIIDTokenStore("654321").existingIIDDefaultToken()).ok());
}

// The four roots and the missing item at the end share one failure reason, so that text does not
// tell an absent token from a broken one.
TEST_F(IIDStoreTest, AnUnusableTokenRecordFailsAsCorrupted) {
  const struct {
    const char* name;
    platform::Value root;
  } cases[] = {
      {"empty token", tokenInfo("")},
      {"no token", tokenInfo(platform::Value())},
      {"token of another type", tokenInfo(7)},
      {"plain string root", platform::Value("legacy-default-token")},
  };
  for (const auto& c : cases) {
    // The rounds add their item under the same account and service, so the previous one is cleared
    // first. On the first round there is nothing to remove, and the status is ignored.
    env.keychain().remove(
        platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}});
    addTokenItem(c.root);
    auto token = settled(RZRInstallationsIIDTokenStore("123456").existingIIDDefaultToken());
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(token.error()),
              "IID token data stored in Keychain is corrupted or in an incompatible format.")
        << c.name;
  }
  env.keychain().remove(platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}});
  auto none = settled(RZRInstallationsIIDTokenStore("123456").existingIIDDefaultToken());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(none.error()),
            "IID token data stored in Keychain is corrupted or in an incompatible format.");
}

// Covers the early return for an empty bundle identifier: the marker is valid and a key tagged
// with the bare prefix exists, so a query built anyway would read and delete that key.
TEST(IIDStoreWithoutBundleID, NoKeyIsReadOrDeletedWithoutABundleIdentifier) {
  testkit::ScopedEnvOptions options;
  options.info = platform::Value{{"CFBundleIdentifier", ""}};
  testkit::ScopedEnv env(options);
  ASSERT_EQ(env.bundle().bundleIdentifier(), "");
  // No fixture resets the promises here, so the test does it itself, before its work and at the
  // end.
  PRMPromiseBase::resetForTesting();
  // A key whose tag is the bare prefix: what an empty identifier would match.
  ASSERT_EQ(
      env.keychain().add(platform::Value{
          {platform::kSecClass, platform::kSecClassKey},
          {platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA},
          {platform::kSecAttrApplicationTag, bytes(kRZRInstallationsIIDKeyPairPublicTagPrefix)},
          {platform::kSecValueData, bytes("level_complete-public-key")}}),
      platform::errSecSuccess);
  ASSERT_TRUE(platform::plist::writeFile(RZRInstallationsIIDStore::IIDCheckinFilePath(),
                                         platform::Value{{"|S|cre", "1600000000"}},
                                         platform::plist::Format::Xml)
                  .ok());
  RZRInstallationsIIDStore store;
  auto identifier = store.existingIID();
  auto deleted = store.deleteExistingIID();
  // The drain runs the queued tasks, so the promises are inspected after it.
  env.drain();
  EXPECT_TRUE(identifier.isRejected());
  EXPECT_TRUE(deleted.isFulfilled());
  EXPECT_EQ(env.keychain().items().size(), 1u);
  PRMPromiseBase::resetForTesting();
}

}  // namespace
