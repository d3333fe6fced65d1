// One archived installation record per application instance in the keychain and, beside it,
// an exists flag in user defaults. A record is read only when its flag is set, so a keychain
// item that outlived the application's own preferences is not picked up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "installations/installations_item.h"
#include "platform/dispatch/dispatch.h"
#include "promises/promise.h"
#include "utilities/keychain_storage.h"
#include "utilities/user_defaults.h"

inline constexpr const char* kRZRInstallationsStoreUserDefaultsID = "com.rozororu.RZRInstallations";

class RZRInstallationsStore {
 public:
  RZRInstallationsStore(std::shared_ptr<DVUKeychainStorage> secureStorage,
                        std::optional<std::string> accessGroup);

  // Fails with the not-found error when there is no flag or no item; passes on a failure of
  // the keychain storage unchanged.
  PRMPromise<RZRInstallationsItem> installationForAppID(const std::string& appID,
                                                        const std::string& appName);
  // The keychain first, then the flag, so that a failed write leaves no flag behind.
  PRMPromise<PRMVoid> saveInstallation(const RZRInstallationsItem& installation);
  // The keychain item first, then the flag.
  PRMPromise<PRMVoid> removeInstallationForAppID(const std::string& appID,
                                                 const std::string& appName);
  PRMPromise<PRMVoid> installationExistsForAppID(const std::string& appID,
                                                 const std::string& appName);
  PRMPromise<PRMVoid> setInstallationExists(bool exists, const std::string& identifier);

  // Whether a read failure came from a failing keychain call, which may pass, rather than from
  // a stored item that can never be read.
  static bool isKeychainCallFailure(const platform::Error& error);

  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  // How a log line names one of this store's keychain items (attributes with its data): by the
  // installation identifier it holds. Empty for any other item.
  static std::string describeKeychainItem(const platform::Value& item);

 private:
  std::shared_ptr<DVUKeychainStorage> secureStorage_;
  std::optional<std::string> accessGroup_;
  platform::QueuePtr queue_;
  std::shared_ptr<DVUUserDefaults> userDefaults_;
};
