// RZRAnalytics: the public analytics interface of the process. It keeps no analytics state:
// it forwards to the engine's static entry, gates a few calls on the default instance being
// configured, starts the engine for the core layer and hands the installation identifier to
// the engine's identity on every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "measurement/engine/analytics.h"
#include "platform/foundation/value.h"
#include "platform/storekit/storekit.h"

class RZROptions;
class RZRAnalyticsConfiguration;

inline constexpr const char* kRZRAnalyticsLogTag = "[RozororuAnalytics]";

// The first system release on which the store's transaction history, a transaction's offer
// and its environment are read.
struct RZRSystemVersion {
  int major;
  int minor;
};
inline constexpr RZRSystemVersion kRZRTransactionHistoryMinimumVersion{12, 0};
inline constexpr RZRSystemVersion kRZRTransactionOfferMinimumVersion{14, 2};
inline constexpr RZRSystemVersion kRZRTransactionEnvironmentMinimumVersion{16, 0};
// Whether the store's interface of that release is here. The gates keep out systems whose
// store lacks the interface; what the distribution calls its release (Debian testing names
// none) says nothing about that.
bool RZRIsSystemVersionAtLeast(RZRSystemVersion version);

class RZRAnalytics {
 public:
  // What the process does at load: the class "RZRAnalytics" in the runtime, answering
  // "startWithConfiguration:options:" for the core layer, and the installations library the
  // facade calls. Again is harmless.
  static void load();
  static std::shared_ptr<RZRAnalytics> sharedInstance();

  static std::string topLevelVersion();

  // Gated on the default instance being configured.
  static void logEventWithName(const std::string& name, const platform::Value& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Value& parameters);
  static void setUserPropertyString(const platform::Value& value, const std::string& name);
  static void initiateOnDeviceConversionMeasurementWithEmailAddress(
      const std::optional<std::string>& emailAddress);
  static void initiateOnDeviceConversionMeasurementWithPhoneNumber(
      const std::optional<std::string>& phoneNumber);
  static void initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
      const std::optional<platform::Bytes>& hashedEmailAddress);
  static void initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
      const std::optional<platform::Bytes>& hashedPhoneNumber);

  // Forwarded unchanged.
  static void setUserID(const platform::Value& userID);
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  // A URL that opened the application, and a user activity continued in it, for campaign
  // attribution.
  static void handleOpenURL(const platform::URL& url);
  static void handleUserActivity(const std::shared_ptr<platform::runtime::Object>& userActivity);
  static void setOpenURLListener(APMOpenURLListener listener);
  static void sessionIDWithCompletion(
      std::function<void(int64_t, std::optional<platform::Error>)> completion);
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  // Always under the key "consent_settings_3p".
  static void setConsent(const platform::Value& consent);
  static void setDefaultEventParameters(const platform::Value& parameters);
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static std::optional<APMEventListenerToken> addLogEventListener(APMEventListener listener);
  static void removeLogEventListener(const std::optional<APMEventListenerToken>& token);
  static void notifyEventListeners(const APMEvent& event);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Value& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const platform::Value& parameters,
                                 double timestamp, bool ignoreEnabled, bool ignoreInterceptor);
  static void userPropertiesIncludingInternal(bool includeInternal, platform::QueuePtr queue,
                                              std::function<void(platform::Value)> callback);
  static void dispatchAsyncOnSerialQueue(platform::Block block);
  static void queueOperationWithBlock(platform::Block block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();

  // Store version 2: reads the transaction's fields, checks its device verification and logs
  // it, also when the check fails.
  static void logTransaction(const platform::storekit::Transaction& transaction);
  // The device check of a transaction; a failure also writes warning 25058.
  static bool verifyTransactionWithDeviceVerification(const platform::Bytes& deviceVerification,
                                                      const std::optional<std::string>& uuid,
                                                      const std::string& nonce);
  // Forwarded unchanged to the engine's purchase entry.
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID,
      const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, int64_t paymentQuantity,
      const std::optional<platform::Date>& purchaseDate,
      const std::optional<platform::Date>& originalPurchaseDate,
      const std::optional<platform::Date>& subscriptionExpirationDate,
      const std::optional<platform::Date>& cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);

  // Starts the engine with origin "fa" and the options built from the core configuration,
  // then hands over the installation identifier and keeps one observation of its changes.
  static void startWithConfiguration(
      const std::shared_ptr<RZRAnalyticsConfiguration>& configuration,
      const std::shared_ptr<RZROptions>& options);
  static void updateRozororuInstallationID();
  static void observeRozororuInstallationIDChanges();

  // Instance forms, used by the connector.
  void logInternalEventWithOriginOnInstance(const std::string& origin, const std::string& name,
                                            const platform::Value& parameters);
  void setInternalUserProperty(const platform::Value& value, const std::string& name,
                               const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, platform::QueuePtr queue,
                                  std::function<void(int64_t)> callback);

  // Drops the installation-identifier observation and the load mark.
  static void resetForTesting();
};

// The product type code of a store product type: 0 non-consumable, 1 consumable, 2
// non-renewing, 3 auto-renewable, 0 for any other.
int64_t apmIntValue(const platform::storekit::ProductType& type);

// 64 hexadecimal characters become their 32 bytes; other lengths pass unchanged. Nothing when
// a pair cannot be read as hexadecimal.
std::optional<platform::Bytes> APMCorrectedBytes(const platform::Bytes& bytes);

// The internal ad-exposure events skip the interceptor and the listeners.
bool APMShouldEventSkipInterceptorAndListeners(const APMEvent& event);
