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

class RZROptions;
class RZRAnalyticsConfiguration;

inline constexpr const char* kRZRAnalyticsLogTag = "[RozororuAnalytics]";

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

// 64 hexadecimal characters become their 32 bytes; other lengths pass unchanged. Nothing when
// a pair cannot be read as hexadecimal.
std::optional<platform::Bytes> APMCorrectedBytes(const platform::Bytes& bytes);

// The internal ad-exposure events skip the interceptor and the listeners.
bool APMShouldEventSkipInterceptorAndListeners(const APMEvent& event);
