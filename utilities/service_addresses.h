// Base addresses of the services the application talks to. They are deployment values: one
// table here, and RAZIVOZEV_SERVICES=http://127.0.0.1:PORT points every service at one base
// (the fake services of a test or the demo). Plain http is accepted only for loopback hosts.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace utilities {

enum class Service {
  Measurement,                 // batch uploads
  MeasurementTrackingConsent,  // batch uploads with tracking authorised
  Configuration,               // measurement configuration
  Experiments,
  Installations,
  Attribution,  // deferred deep links
  DeepLinks,
  SearchAdAttribution,  // the platform's search-ads campaign attribution
};

inline constexpr const char* kServicesOverrideVariable = "RAZIVOZEV_SERVICES";

// The base address without a trailing slash, such as "https://app-measurement.razivozev.app".
std::string serviceBaseAddress(Service service);
// The host of that address: the reachability host of the service's clients.
std::string serviceHost(Service service);
// The upload address with a subdomain placeholder ("%@"); the plain base under an override,
// since a loopback base has no subdomains.
std::string measurementSubdomainFormat(bool trackingConsent);

// The override's base when the variable is set and valid: an absolute http(s) address, http
// only for loopback hosts. A bad value is an error, and the table stays in use.
platform::Result<std::optional<std::string>> servicesOverride();
platform::Result<std::string> validateServiceBase(const std::string& base);

}  // namespace utilities
