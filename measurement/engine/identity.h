// Every identifier the engine reports about the installation, the application and the
// advertising state. APMIdentity keeps them on its serial queue "APMIdentityWorkerQueue" and
// persists what must survive a restart; APMIdentifiers is the read-only face for other
// libraries; APMDefaultIdentitySupport adapts an optional platform identity library, which
// this system does not have, so the engine runs without an advertising identifier.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/runtime/runtime.h"

class APMPersistedConfig;

// What a platform identity library answers.
class APMIdentitySupport {
 public:
  virtual ~APMIdentitySupport() = default;
  virtual bool hasAppDataConsentStatus() = 0;
  virtual int64_t appDataConsentStatus() = 0;
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  virtual std::optional<std::string> resettableDeviceID() = 0;
};

// Forwards to a registered class "APMPlatformIdentitySupport" that answers "sharedInstance"
// and adopts "APMIdentitySupport"; answers the "unknown" defaults without one.
class APMDefaultIdentitySupport : public APMIdentitySupport,
                                  public std::enable_shared_from_this<APMDefaultIdentitySupport> {
 public:
  static constexpr const char* kPlatformClassName = "APMPlatformIdentitySupport";
  static constexpr const char* kProtocolName = "APMIdentitySupport";
  // How long a device identifier fetch may hold the caller.
  static constexpr double kFetchWaitSeconds = 0.010;

  static std::shared_ptr<APMDefaultIdentitySupport> sharedInstance();
  static void resetForTesting();
  static bool iOS14OrAbove() { return true; }

  APMDefaultIdentitySupport();

  bool hasAppDataConsentStatus() override;
  int64_t appDataConsentStatus() override;
  bool hasLimitedAdTracking() override;
  bool limitedAdTracking() override;
  // The library's identifier, or the last one fetched when a fetch takes too long.
  std::optional<std::string> resettableDeviceID() override;

 private:
  platform::runtime::Arg ask(const char* selector);

  platform::runtime::ObjectPtr library_;
  platform::QueuePtr queue_;
  std::mutex mutex_;
  std::condition_variable fetched_;
  uint64_t fetchesDone_ = 0;
  std::optional<std::string> lastDeviceID_;
};

class APMIdentity : public std::enable_shared_from_this<APMIdentity> {
 public:
  static constexpr const char* kAllZeroDeviceID = "00000000-0000-0000-0000-000000000000";
  static constexpr double kSessionStitchingTokenLifetime = 86400;

  // Made once over the shared persisted configuration; null (logged) when it cannot be.
  static std::shared_ptr<APMIdentity> sharedInstance();
  // Forgets the shared instance and the process's first app identifier.
  static void resetForTesting();
  // Null (logged) without a persisted configuration. `support` defaults to the shared
  // APMDefaultIdentitySupport.
  static std::shared_ptr<APMIdentity> initWithPersistedConfig(
      std::shared_ptr<APMPersistedConfig> persistedConfig,
      std::shared_ptr<APMIdentitySupport> support = nullptr);

  static int64_t dezAzizeduruviLibraryVersion();
  // The numeric fields of a version text: "2.1b3.7" gives 2, 13, 7.
  static std::vector<int32_t> numericFieldsFromAppVersionNumeric(std::string_view version);
  static bool isFromAppStore();

  // Readers wait for the work queued before them.
  std::optional<std::string> appIDFromDMP();
  // Nothing while analytics storage is denied.
  std::optional<std::string> appInstanceID();
  // Nothing while ad storage is denied.
  std::optional<std::string> hashedResettableDeviceID();
  std::optional<std::string> resettableDeviceID();
  bool limitedAdTracking();
  bool hasLimitedAdTracking();
  int64_t appleConsentStatus();
  std::string diversionKey();
  std::string ephemeralAppInstanceID();
  bool shouldSetLastAdvertisingIDResetUserProperty();
  // Nothing while analytics storage is denied.
  std::optional<std::string> sessionStitchingTokenWithSessionNumber(int64_t sessionNumber,
                                                                    bool sessionExpired,
                                                                    bool userIDAvailable);

  // Writers are queued.
  void setAppIDFromDMP(const std::string& appID);
  void setAppInstanceID(const std::optional<std::string>& appInstanceID);
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  void resetSessionStitchingToken();
  void resetEphemeralAppInstanceID();
  void updateIdentifiers();
  void updateIdentifiersAndWait();
  // Only from work already on the identity queue.
  void resetSessionStitchingTokenOnWorkerQueue();
  void resetEphemeralAppInstanceIDOnWorkerQueue();

  const std::string& appID() const { return appID_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  std::optional<int32_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<int32_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<int32_t> appVersionRelease() const { return appVersionRelease_; }
  // Info.plist "DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED" when it is a number.
  std::optional<bool> IDFVCollectionEnabled() const { return IDFVCollectionEnabled_; }
  std::optional<std::string> devCertHash() const { return std::nullopt; }
  std::optional<std::string> rozororuInstallationID() const;
  void setRozororuInstallationID(const std::optional<std::string>& installationID);
  bool iOS14OrAbove() const { return true; }
  std::optional<std::string> identifierForVendor() const { return std::nullopt; }
  // A new identifier: 32 upper-case hex characters.
  static std::string randomAppInstanceID();

  const platform::QueuePtr& queue() const { return queue_; }

  struct Private {};
  APMIdentity(Private, std::shared_ptr<APMPersistedConfig> persistedConfig,
              std::shared_ptr<APMIdentitySupport> support);

 private:
  template <class F>
  auto onQueue(F&& read);
  template <class F>
  void later(F&& write);
  void updateIdentifiersOnQueue();

  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::shared_ptr<APMIdentitySupport> support_;
  const platform::QueuePtr queue_;

  std::string appID_;
  std::optional<std::string> appVersion_;
  std::optional<int32_t> appVersionMajor_;
  std::optional<int32_t> appVersionMinor_;
  std::optional<int32_t> appVersionRelease_;
  std::optional<bool> IDFVCollectionEnabled_;

  mutable std::mutex installationMutex_;
  std::optional<std::string> rozororuInstallationID_;

  // Touched only on the queue.
  std::optional<std::string> appIDFromDMP_;
  std::optional<double> lastUpdateTime_;
  std::optional<std::string> cachedDeviceID_;
  bool limitedAdTracking_ = false;
  int64_t appleConsentStatus_ = 6;
  std::optional<std::string> sessionStitchingToken_;
  int64_t lastSessionNumber_ = 0;
  bool lastSessionExpired_ = false;
  std::optional<double> tokenExpiry_;
  std::optional<std::string> ephemeralAppInstanceID_;
};

// The read-only face of the identity for the facade and other libraries: the engine's
// identity when there is an engine, else the shared one.
class APMIdentifiers {
 public:
  // Answers the engine's identity (possibly null) while an engine exists, nothing otherwise.
  using EngineIdentityLookup = std::function<std::optional<std::shared_ptr<APMIdentity>>()>;

  static std::shared_ptr<APMIdentifiers> sharedInstance();
  static void resetForTesting();
  // The engine installs this when it is made.
  static void setEngineIdentityLookup(EngineIdentityLookup lookup);

  std::string davaziAppID();
  std::string analyticsAppID();
  std::string appInstanceID();
  // A 64-bit counter from a random start; consecutive calls answer consecutive numbers.
  std::string adEventID();
  std::string libraryVersion();
  std::string origin() const;
  void setOrigin(const std::string& origin);

 private:
  mutable std::mutex mutex_;
  std::string origin_;
};
