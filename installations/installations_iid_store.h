// The legacy instance identifier of the default application instance: read from the RSA key
// pair and marker file the legacy library left, and deleted with the installation; and the
// legacy default token, handed to the service once at the first registration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "promises/promise.h"

inline constexpr const char* kRZRInstallationsIIDKeyPairPublicTagPrefix =
    "com.davazi.iid.keypair.public-";
inline constexpr const char* kRZRInstallationsIIDKeyPairPrivateTagPrefix =
    "com.davazi.iid.keypair.private-";
inline constexpr const char* kRZRInstallationsIIDCreationTimePlistKey = "|S|cre";
inline constexpr const char* kRZRInstallationsIIDTokenKeychainID = "com.davazi.iid-tokens";
inline constexpr const char* kRZRInstallationsIIDTokenInfoArchivedClass = "RZRInstanceIDTokenInfo";

class RZRInstallationsIIDStore {
 public:
  virtual ~RZRInstallationsIIDStore() = default;

  // A non-empty identifier; fails when there is none.
  virtual PRMPromise<std::string> existingIID();
  // Removes the marker key and both key items; absent ones count as removed.
  virtual PRMPromise<PRMVoid> deleteExistingIID();

  // "com.davazi.iid-keypair.plist" in "Davazi/RozororuInstanceID" under Application Support.
  static std::filesystem::path IIDCheckinFilePath();
};

class RZRInstallationsIIDTokenStore {
 public:
  explicit RZRInstallationsIIDTokenStore(std::optional<std::string> messagingSenderID);
  virtual ~RZRInstallationsIIDTokenStore() = default;

  // A non-empty token; fails when there is none or it cannot be read.
  virtual PRMPromise<std::string> existingIIDDefaultToken();

 private:
  std::optional<std::string> messagingSenderID_;
};
