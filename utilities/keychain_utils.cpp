/*
 * Reads, writes and deletes one keychain item for a given query, and turns a failing status into
 * an error that names the keychain call. Each operation takes the keychain from the current
 * environment and works on a copy of the query with the data protection flag set. A write reads
 * first, to choose between updating an item and adding one.
 */
#include "utilities/keychain_utils.h"

#include "platform/env/env.h"
#include "platform/foundation/format.h"

namespace {

platform::Keychain* keychain() { return platform::Env::current().keychain.get(); }

}  // namespace

platform::Error DVUKeychainError(const std::string& reason) {
  return platform::Error(kDVUKeychainErrorDomain, 0, reason,
                         platform::Value{{kDVUKeychainFailureReasonKey, reason}});
}

platform::Value DVUKeychainUtils::multiplatformQueryWithQuery(const platform::Value& query) {
  platform::Value copy = query;
  copy.set(platform::kSecUseDataProtectionKeychain, true);
  return copy;
}

platform::Error DVUKeychainUtils::keychainErrorWithFunction(const std::string& function,
                                                            platform::OSStatus status) {
  return DVUKeychainError(platform::format("%@ (%li)", function, static_cast<long>(status)));
}

platform::Result<std::optional<platform::Bytes>> DVUKeychainUtils::getItemWithQuery(
    const platform::Value& query) {
  auto* store = keychain();
  // Having no keychain is reported like a failed call, here as "SecItemCopyMatching (-25291)".
  if (!store) return keychainErrorWithFunction("SecItemCopyMatching", platform::errSecNotAvailable);
  platform::Value search = multiplatformQueryWithQuery(query);
  search.set(platform::kSecReturnData, true);
  search.set(platform::kSecMatchLimit, platform::kSecMatchLimitOne);
  platform::Value result;
  platform::OSStatus status = store->copyMatching(search, &result);
  if (status == platform::errSecSuccess && result.isBytes()) {
    return std::optional<platform::Bytes>(*result.bytesIf());
  }
  // Success with an empty optional means no such item: setItem then adds one, and a read reports
  // nothing stored.
  if (status == platform::errSecItemNotFound) return std::optional<platform::Bytes>();
  // A success without bytes is a failure too.
  return keychainErrorWithFunction("SecItemCopyMatching", status);
}

platform::Status DVUKeychainUtils::setItem(const platform::Bytes& item,
                                           const platform::Value& query) {
  auto* store = keychain();
  if (!store) return keychainErrorWithFunction("SecItemAdd", platform::errSecNotAvailable);
  platform::Value full = multiplatformQueryWithQuery(query);
  // The flag is already set in `full`, and setting it again changes nothing. If the lookup fails
  // the write stops here, since it cannot tell whether to update or add.
  auto existing = getItemWithQuery(full);
  if (!existing.ok()) return existing.error();
  if (*existing) {
    platform::OSStatus status =
        store->update(full, platform::Value{{platform::kSecValueData, item}});
    if (status != platform::errSecSuccess)
      return keychainErrorWithFunction("SecItemUpdate", status);
    return {};
  }
  platform::Value attributes = full;
  // Accessibility is given only when an item is added; the update above sends the data alone and
  // leaves the other attributes as they are.
  attributes.set(platform::kSecAttrAccessible,
                 platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  attributes.set(platform::kSecValueData, item);
  platform::OSStatus status = store->add(attributes);
  if (status != platform::errSecSuccess) return keychainErrorWithFunction("SecItemAdd", status);
  return {};
}

platform::Status DVUKeychainUtils::removeItemWithQuery(const platform::Value& query) {
  auto* store = keychain();
  if (!store) return keychainErrorWithFunction("SecItemDelete", platform::errSecNotAvailable);
  platform::OSStatus status = store->remove(multiplatformQueryWithQuery(query));
  if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return {};
  return keychainErrorWithFunction("SecItemDelete", status);
}
