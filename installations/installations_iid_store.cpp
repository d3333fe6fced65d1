/*
 * Recomputes the legacy identifier from the stored public key, removes what it is derived from,
 * and reads the legacy default token from its keychain record. The promise-returning operations do
 * their work on the global utility queue. Reading the identifier passes two gates, the
 * creation-time key in the marker file and then the public key item; deletion takes the marker key
 * out first and the key pair after it. The token path does not look at the marker.
 */
#include "installations/installations_iid_store.h"

#include "installations/installations_error_util.h"
#include "installations/installations_item.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "utilities/keychain_utils.h"

namespace {

platform::QueuePtr utilityQueue() {
  return platform::Env::current().queues->global(platform::QueuePriority::Utility);
}

std::string bundleIdentifier() {
  auto bundle = platform::Env::current().bundle;
  return bundle ? bundle->bundleIdentifier() : std::string();
}

platform::Bytes bytesOf(const std::string& text) {
  return platform::Bytes(text.begin(), text.end());
}

// The key item of a tag prefix; none without a bundle identifier, since the tag would then
// match keys that are not the legacy library's.
std::optional<platform::Value> keyPairQuery(const char* tagPrefix) {
  const std::string bundleID = bundleIdentifier();
  if (bundleID.empty()) return std::nullopt;
  return platform::Value{{platform::kSecClass, platform::kSecClassKey},
                         {platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA},
                         {platform::kSecAttrApplicationTag, bytesOf(tagPrefix + bundleID)}};
}

// Asks for the presence of the key, not its value. A missing, unreadable or non-dictionary file
// counts as no marker, and the error_code overload keeps a failed lookup from throwing.
bool markerHasCreationTime() {
  const auto path = RZRInstallationsIIDStore::IIDCheckinFilePath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto plist = platform::plist::readFile(path);
  return plist.ok() && plist->isMap() && plist->contains(kRZRInstallationsIIDCreationTimePlistKey);
}

// One rejection stands for every reason existingIID finds nothing, so its callers cannot tell a
// missing marker from a failed keychain read.
platform::Error noLegacyIdentifier() {
  return platform::Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeValidationFailure);
}

std::string IIDWithPublicKeyData(const platform::Bytes& keyData) {
  platform::Bytes digest = platform::crypto::sha1(keyData);
  if (digest.size() < 8) return {};
  // The high nibble becomes 7 and the low one is kept, so 0xA8 turns into 0x78 and the encoded
  // text starts with c, d, e or f. Eight bytes encode to 11 characters without padding.
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  digest.resize(8);
  return platform::crypto::base64Encode(digest, platform::crypto::Base64Alphabet::UrlSafe, false);
}

// Without a bundle identifier there is nothing to delete and the result is success, as it is for
// an item not found, so a deletion can be repeated. A missing keychain is reported as an error.
platform::Status deleteKey(const char* tagPrefix) {
  auto query = keyPairQuery(tagPrefix);
  if (!query) return {};
  auto keychain = platform::Env::current().keychain;
  const platform::OSStatus status =
      keychain ? keychain->remove(DVUKeychainUtils::multiplatformQueryWithQuery(*query))
               : platform::errSecNotAvailable;
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return {};
  return RZRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", status);
}

}  // namespace

std::filesystem::path RZRInstallationsIIDStore::IIDCheckinFilePath() {
  return platform::Env::current().roots.applicationSupport() / "Davazi" / "RozororuInstanceID" /
         "com.davazi.iid-keypair.plist";
}

PRMPromise<std::string> RZRInstallationsIIDStore::existingIID() {
  return PRMPromise<std::string>::doOn(utilityQueue(), []() -> PRMResolution<std::string> {
    if (!markerHasCreationTime()) return noLegacyIdentifier();
    auto query = keyPairQuery(kRZRInstallationsIIDKeyPairPublicTagPrefix);
    if (!query) return noLegacyIdentifier();
    // The result wraps an optional: a failed read and a successful read that found no item are
    // both turned away before the double dereference reaches the bytes.
    auto keyData = DVUKeychainUtils::getItemWithQuery(*query);
    if (!keyData.ok() || !*keyData) return noLegacyIdentifier();
    const std::string identifier = IIDWithPublicKeyData(**keyData);
    if (identifier.empty()) return noLegacyIdentifier();
    return identifier;
  });
}

PRMPromise<PRMVoid> RZRInstallationsIIDStore::deleteExistingIID() {
  return PRMPromise<PRMVoid>::doOn(utilityQueue(), []() -> PRMResolution<PRMVoid> {
    const auto path = IIDCheckinFilePath();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto plist = platform::plist::readFile(path);
      // A file that is not a dictionary holds no identifier: nothing to take out of it.
      if (plist.ok() && plist->isMap() &&
          plist->contains(kRZRInstallationsIIDCreationTimePlistKey)) {
        // Edits a copy and writes it back, so the other entries of the file survive.
        platform::Value marker = *plist;
        marker.erase(kRZRInstallationsIIDCreationTimePlistKey);
        auto written = platform::plist::writeFile(path, marker, platform::plist::Format::Xml);
        // A failed write returns before the keys are touched, which leaves the key pair in place
        // for a later call.
        if (!written.ok()) return written.error();
      }
    }
    // The marker key is gone by now, so a failure here can leave keys behind without existingIID
    // finding an identifier again.
    if (auto deleted = deleteKey(kRZRInstallationsIIDKeyPairPublicTagPrefix); !deleted.ok()) {
      return deleted.error();
    }
    if (auto deleted = deleteKey(kRZRInstallationsIIDKeyPairPrivateTagPrefix); !deleted.ok()) {
      return deleted.error();
    }
    return PRMVoid{};
  });
}

RZRInstallationsIIDTokenStore::RZRInstallationsIIDTokenStore(
    std::optional<std::string> messagingSenderID)
    : messagingSenderID_(std::move(messagingSenderID)) {}

PRMPromise<std::string> RZRInstallationsIIDTokenStore::existingIIDDefaultToken() {
  // Copied into the task, which may run after this store is destroyed.
  const std::optional<std::string> senderID = messagingSenderID_;
  return PRMPromise<std::string>::doOn(utilityQueue(), [senderID]() -> PRMResolution<std::string> {
    // Sender "123456" gives the service "123456:*"; an absent sender is spelled out, giving
    // "(null):*".
    platform::Value query{
        {platform::kSecClass, platform::kSecClassGenericPassword},
        {platform::kSecAttrGeneric, bytesOf(kRZRInstallationsIIDTokenKeychainID)},
        {platform::kSecAttrService,
         platform::format("%@:%@", senderID ? *senderID : std::string("(null)"), "*")}};
    // Without a bundle identifier the account is left out, and the match rests on the other
    // attributes.
    if (const std::string bundleID = bundleIdentifier(); !bundleID.empty()) {
      query.set(platform::kSecAttrAccount, bundleID);
    }
    auto data = DVUKeychainUtils::getItemWithQuery(query);
    // Unlike existingIID, this passes the keychain's own error on; an item that is not there is
    // reported as corrupted data.
    if (!data.ok()) return data.error();
    if (!*data) return RZRInstallationsErrorUtil::corruptedIIDTokenData();
    auto object =
        platform::archive::unarchive(**data, {kRZRInstallationsIIDTokenInfoArchivedClass});
    if (!object.ok()) return object.error();
    if (!object->isMap() ||
        (*object)["$class"].asString() != kRZRInstallationsIIDTokenInfoArchivedClass) {
      return RZRInstallationsErrorUtil::corruptedIIDTokenData();
    }
    const auto* token = (*object)["token"].stringIf();
    if (!token || token->empty()) return RZRInstallationsErrorUtil::corruptedIIDTokenData();
    return *token;
  });
}
