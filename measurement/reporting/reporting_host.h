// What the reporters need of the engine above them: logging internal events, setting internal
// user properties and reaching the engine's session reporter. The engine installs its own
// host; until then (and in tests that install none) nothing is logged.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/value.h"

class APMSessionReporter;

class APMReportingHost {
 public:
  virtual ~APMReportingHost() = default;
  // Queues an internal event on the engine's entry; the time is taken at the call.
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                const platform::Value& parameters) = 0;
  // The same with a given time in seconds since 1970.
  virtual void logInternalEvent(const std::string& origin, const std::string& name,
                                double timestamp, const platform::Value& parameters) = 0;
  // Sets (value present) or clears (null) an internal user property.
  virtual void setInternalUserProperty(const platform::Value& value, const std::string& name,
                                       const std::string& origin) = 0;
  // The engine's session reporter once the engine has initialised its components.
  virtual std::shared_ptr<APMSessionReporter> sessionReporter() = 0;
};

void APMSetReportingHost(std::shared_ptr<APMReportingHost> host);
// The installed host, or one that does nothing.
std::shared_ptr<APMReportingHost> APMCurrentReportingHost();
