// Get, set and remove one generic-password item of the platform keychain for a query, and
// the keychain error of the utilities.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/keychain/keychain.h"

inline constexpr const char* kDVUKeychainErrorDomain = "com.dvu.keychain.ErrorDomain";
// The user-info key of the errors' text.
inline constexpr const char* kDVUKeychainFailureReasonKey = "NSLocalizedFailureReason";

class DVUKeychainUtils {
 public:
  // The item's bytes; nullopt without error when there is none.
  static platform::Result<std::optional<platform::Bytes>> getItemWithQuery(
      const platform::Value& query);
  // Replaces an existing item's data, or adds an item readable after first unlock on this
  // device only.
  static platform::Status setItem(const platform::Bytes& item, const platform::Value& query);
  // A missing item counts as removed.
  static platform::Status removeItemWithQuery(const platform::Value& query);
  // The query with kSecUseDataProtectionKeychain set to true.
  static platform::Value multiplatformQueryWithQuery(const platform::Value& query);
  // "<function> (<status>)" in kDVUKeychainErrorDomain, code 0.
  static platform::Error keychainErrorWithFunction(const std::string& function,
                                                   platform::OSStatus status);
};

// An error of the keychain domain, code 0, carrying `reason` as its failure reason.
platform::Error DVUKeychainError(const std::string& reason);
