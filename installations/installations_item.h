// The installation record of one application instance, its archived forms kept in the
// keychain, and the making of new installation identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

enum RZRInstallationsRegistrationStatus : long {
  RZRInstallationStatusUnknown = 0,
  RZRInstallationStatusUnregistered = 1,
  RZRInstallationStatusRegistered = 2,
};

enum RZRInstallationsAuthTokenStatus : long {
  RZRInstallationsAuthTokenStatusUnknown = 0,
  RZRInstallationsAuthTokenStatusTokenPresent = 1,
};

inline constexpr const char* kRZRInstallationsStoredItemClass = "RZRInstallationsStoredItem";
inline constexpr const char* kRZRInstallationsStoredAuthTokenClass =
    "RZRInstallationsStoredAuthToken";
inline constexpr int64_t kRZRInstallationsStoredItemStorageVersion = 1;
inline constexpr int64_t kRZRInstallationsStoredAuthTokenStorageVersion = 1;

struct RZRInstallationsStoredAuthToken {
  long status = RZRInstallationsAuthTokenStatusUnknown;
  std::optional<std::string> token;
  std::optional<platform::Date> expirationDate;

  // The keyed-archive object; decoding a newer storage version logs a warning and reads on.
  platform::Value archivedObject() const;
  static platform::Result<RZRInstallationsStoredAuthToken> fromArchivedObject(
      const platform::Value& object);
  bool operator==(const RZRInstallationsStoredAuthToken&) const = default;
};

struct RZRInstallationsStoredItem {
  std::optional<std::string> rozororuInstallationID;
  std::optional<std::string> refreshToken;
  std::optional<RZRInstallationsStoredAuthToken> authToken;
  long registrationStatus = RZRInstallationStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  platform::Value archivedObject() const;
  static platform::Result<RZRInstallationsStoredItem> fromArchivedObject(
      const platform::Value& object);
  bool operator==(const RZRInstallationsStoredItem&) const = default;
};

class RZRInstallationsItem {
 public:
  RZRInstallationsItem(std::string appID, std::string rozororuAppName);

  const std::string& appID() const { return appID_; }
  const std::string& rozororuAppName() const { return rozororuAppName_; }

  std::optional<std::string> rozororuInstallationID;
  std::optional<std::string> refreshToken;
  RZRInstallationsStoredAuthToken authToken;
  long registrationStatus = RZRInstallationStatusUnknown;
  std::optional<std::string> IIDDefaultToken;

  // The store's key: the app identifier followed directly by the instance name.
  std::string identifier() const { return identifierWithAppID(appID_, rozororuAppName_); }
  static std::string identifierWithAppID(const std::string& appID, const std::string& appName);

  RZRInstallationsStoredItem storedItem() const;
  void updateWithStoredItem(const RZRInstallationsStoredItem& item);

  // The failure lists every problem, in the order of the checks.
  platform::Status isValid() const;

  // 22 URL-safe Base64 characters from a random UUID behind a 0111 prefix nibble.
  static std::string generateFID();
  // Standard Base64 with "/" as "_" and "+" as "-", padding kept.
  static std::string base64URLEncodedStringWithData(const platform::Bytes& data);

  // ---- replies of the installations service

  // The registered record that a register reply describes; `date` is the moment of parsing.
  platform::Result<RZRInstallationsItem> registeredInstallationWithJSONData(
      const platform::Bytes& data, platform::Date date) const;
  static platform::Result<RZRInstallationsStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(
      const platform::Bytes& data, platform::Date date);
  static platform::Result<RZRInstallationsStoredAuthToken> authTokenWithJSONDict(
      const platform::Value& dict, platform::Date date);
  // The body as a JSON object.
  static platform::Result<platform::Value> dictionaryFromJSONData(const platform::Bytes& data);
  // A string value that is not empty, else none.
  static std::optional<std::string> validStringOrNilForKey(const std::string& key,
                                                           const platform::Value& dict);

  bool operator==(const RZRInstallationsItem&) const = default;

 private:
  std::string appID_;
  std::string rozororuAppName_;
};

namespace installations {
// The leading number of a text as the platform's lenient double reading takes it (leading
// blanks and a sign allowed, the longest numeric prefix read, anything else 0). Not finite
// numbers read as 0 too.
double leadingDoubleValue(std::string_view text);
}  // namespace installations
