// The shared configuration object: the logger level and the analytics collection switch.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/value.h"

inline constexpr const char* kRZRAnalyticsConfigurationSetEnabledNotification =
    "RZRAnalyticsConfigurationSetEnabledNotification";
inline constexpr const char* kRZRMeasurementEnabledStateKey =
    "/davazi/measurement/measurement_enabled_state";

class RZRAnalyticsConfiguration : public std::enable_shared_from_this<RZRAnalyticsConfiguration> {
 public:
  enum MeasurementEnabledState : int64_t { kEnabled = 1, kDisabled = 2 };

  static std::shared_ptr<RZRAnalyticsConfiguration> sharedInstance();

  // Persisting stores 1 or 2 in the standard defaults; the change is announced either way.
  void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting);
  // Posts with this object as sender and user info {name: value}; nothing for an empty name
  // or a null value.
  void postNotificationName(const std::string& name, const platform::Value& value);
};

class RZRConfiguration {
 public:
  static RZRConfiguration& sharedInstance();

  // 3 to 7 only; another level is a programmer error.
  void setLoggerLevel(long level);
  long loggerLevel();
  std::shared_ptr<RZRAnalyticsConfiguration> analyticsConfiguration() const {
    return RZRAnalyticsConfiguration::sharedInstance();
  }

 private:
  std::mutex mutex_;
};
