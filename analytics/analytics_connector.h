// The narrow face through which other in-process libraries reach analytics: events, user
// properties and conditional user properties filtered by the connector rules, and the events
// the engine logs fanned out to registered listeners on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/component.h"
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/identity.h"
#include "measurement/reporting/ad_exposure_reporter.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// The facade family's names of engine classes.
using RZRAConditionalUserProperty = APMConditionalUserProperty;
using RZRAConditionalUserPropertyController = APMConditionalUserPropertyController;
using RZRAEvent = APMEvent;
using RZRAValue = APMValue;
using RZRAIdentifiers = APMIdentifiers;
using RZRAScreenViewReporter = APMScreenViewReporter;
using RZRAAdExposureReporter = APMAdExposureReporter;

inline constexpr const char* kRZRAnalyticsInteropProtocol = "RZRAnalyticsInterop";
inline constexpr const char* kRZRAnalyticsConnectorClassName = "RZRAnalyticsConnector";
inline constexpr const char* kRZRAnalyticsConnectorQueueLabel =
    "com.davazi.analytics_connector.queue";

class RZRAnalyticsInteropListener {
 public:
  virtual ~RZRAnalyticsInteropListener() = default;
  // The event's name and its parameters as plain numbers and strings.
  virtual void messageTriggered(const std::string& name, const platform::Value& parameters) = 0;
};

class RZRAnalyticsInterop {
 public:
  virtual ~RZRAnalyticsInterop() = default;
  // A dictionary of the record's fields; unknown keys and values of the wrong type are refused.
  virtual platform::Status setConditionalUserProperty(const platform::Value& property) = 0;
  virtual platform::Status clearConditionalUserProperty(
      const std::string& userPropertyName, const std::string& origin,
      const std::string& clearEventName, const platform::Value& clearEventParameters) = 0;
  // {"name", "value"} of each stored property with a string value; never null.
  virtual platform::Value conditionalUserProperties(const platform::Value& origin,
                                                    const platform::Value& propertyNamePrefix) = 0;
  virtual int64_t maxUserProperties(const std::string& origin) = 0;
  virtual void getUserPropertiesWithCallback(std::function<void(platform::Value)> callback) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Value& parameters) = 0;
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Value& value) = 0;
  virtual void registerAnalyticsListener(std::shared_ptr<RZRAnalyticsInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};

class RZRAnalyticsConnector : public core::ComponentObject,
                              public RZRAnalyticsInterop,
                              public std::enable_shared_from_this<RZRAnalyticsConnector> {
 public:
  // Registers the library "rzr-analytics" "13.0.1"; again is harmless.
  static void load();
  // One lazy component; every request makes a new connector with its own listeners.
  static RZRComponents componentsToRegister();
  static RZRProtocol interopProtocol();
  // One per environment, shared by all connectors.
  static platform::QueuePtr connectorQueue();

  platform::Status setConditionalUserProperty(const platform::Value& property) override;
  platform::Status clearConditionalUserProperty(
      const std::string& userPropertyName, const std::string& origin,
      const std::string& clearEventName, const platform::Value& clearEventParameters) override;
  platform::Value conditionalUserProperties(const platform::Value& origin,
                                            const platform::Value& propertyNamePrefix) override;
  // Waits up to 10 seconds for the answer; 0 without one, and at once on the connector queue,
  // where the answer could never arrive.
  int64_t maxUserProperties(const std::string& origin) override;
  void getUserPropertiesWithCallback(std::function<void(platform::Value)> callback) override;
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Value& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Value& value) override;
  void registerAnalyticsListener(std::shared_ptr<RZRAnalyticsInteropListener> listener,
                                 const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  static platform::Value simplifiedParametersFromEventParameters(const APMParameters& parameters);
  // Nothing, with the reason, for a dictionary that does not make a valid event.
  static platform::Result<APMEvent> eventFromDictionary(const platform::Value& dictionary);

 private:
  void handleLoggedEvent(const APMEvent& event);

  std::mutex mutex_;  // the listener table is read from the engine's threads
  std::optional<APMEventListenerToken> logEventListener_;
  std::map<std::string, std::shared_ptr<RZRAnalyticsInteropListener>> listeners_;
};
