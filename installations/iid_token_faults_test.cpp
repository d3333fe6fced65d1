// Legacy identifier records that cannot be read: a keychain call that fails, token data that
// is not an archive or holds a class nobody allowed, and a key pair whose second key cannot be
// deleted. Each answers its error; nothing is deleted that was not asked for.
#include <gtest/gtest.h>

#include "installations/installations_error_util.h"
#include "installations/installations_iid_store.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "utilities/keychain_utils.h"

namespace {

using Operation = platform::Keychain::Operation;

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

// Plants legacy token and key records straight into the test keychain, so that the stores under
// test meet data they did not write themselves.
class IIDTokenFaultsTest : public installationstest::InstallationsTest {
 protected:
  // The account and service have to match what the token store looks up: sender "123456" is stored
  // under "123456:*". A failed assertion in this helper ends only the helper, not the test that
  // called it.
  void addTokenData(const platform::Bytes& data) {
    ASSERT_EQ(env.keychain().add(
                  platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword},
                                  {platform::kSecAttrGeneric, bytes("com.davazi.iid-tokens")},
                                  {platform::kSecAttrAccount, "com.razivozev.tests"},
                                  {platform::kSecAttrService, "123456:*"},
                                  {platform::kSecValueData, data}}),
              platform::errSecSuccess);
  }
  // Both halves of a pair are added through here and differ only in the tag prefix, which is how
  // the store tells the public key from the private one.
  void addKey(const std::string& tagPrefix) {
    ASSERT_EQ(env.keychain().add(platform::Value{
                  {platform::kSecClass, platform::kSecClassKey},
                  {platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA},
                  {platform::kSecAttrApplicationTag, bytes(tagPrefix + "com.razivozev.tests")},
                  {platform::kSecValueData, bytes("key")}}),
              platform::errSecSuccess);
  }
};

TEST_F(IIDTokenFaultsTest, ATokenRecordThatCannotBeReadAnswersWhyAndStays) {
  // A well-formed archive naming a foreign class, so that the refusal comes from the class check
  // and not from parsing.
  auto otherClass = platform::archive::archive(platform::Value{{"$class", "SomethingElse"}});
  ASSERT_TRUE(otherClass.ok());
  struct Case {
    const char* name;
    platform::Bytes data;
    bool failRead;
    const char* domain;
  } cases[] = {
      {"the keychain read fails", bytes("unused"), true, kDVUKeychainErrorDomain},
      {"data that is not an archive", bytes("not an archive"), false, "NSCocoaErrorDomain"},
      {"an archive of a class not allowed", *otherClass, false, "NSCocoaErrorDomain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's record, so that the count of one at the end of the loop speaks
    // for this case alone.
    env.keychain().remove(
        platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}});
    addTokenData(c.data);
    // Armed after the record is added, so the failure falls on the store's own lookup. The data of
    // that case is never decoded.
    if (c.failRead)
      env.keychain().failNext(Operation::CopyMatching, platform::errSecInteractionNotAllowed);
    auto token = settled(RZRInstallationsIIDTokenStore("123456").existingIIDDefaultToken());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().domain, c.domain) << token.error().description;
    // The underlying error has to come through, not the general message about corrupted data,
    // which would hide whether the keychain or the archive was at fault.
    EXPECT_NE(RZRInstallationsErrorUtil::failureReason(token.error()),
              "IID token data stored in Keychain is corrupted or in an incompatible format.");
    EXPECT_EQ(env.keychain().items().size(), 1u) << "the record stays";
  }
}

TEST_F(IIDTokenFaultsTest, APrivateKeyThatCannotBeDeletedFailsTheDeletionAfterThePublicOne) {
  RZRInstallationsIIDStore store;
  addKey(kRZRInstallationsIIDKeyPairPublicTagPrefix);
  addKey(kRZRInstallationsIIDKeyPairPrivateTagPrefix);
  // Outcomes are used up in the order they are queued. The first delete is given success, so the
  // refusal lands on the second, the private key.
  env.keychain().failNext(Operation::Delete, platform::errSecSuccess);
  env.keychain().failNext(Operation::Delete, platform::errSecInteractionNotAllowed);
  auto deleted = settled(store.deleteExistingIID());
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().code, RZRInstallationsErrorCodeKeychain);
  // The reason names the keychain function and its status; errSecInteractionNotAllowed is -25308.
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(deleted.error()), "SecItemDelete (-25308)");
  // Two calls show that the deletion went on to the private key and did not retry after the
  // refusal.
  EXPECT_EQ(env.keychain().calls(Operation::Delete), 2);
  // Asked again, the deletion finishes.
  ASSERT_TRUE(settled(store.deleteExistingIID()).ok());
  // The retry must cope with whatever the first attempt already removed, and neither key may
  // remain.
  EXPECT_TRUE(env.keychain().items().empty());
}

}  // namespace
