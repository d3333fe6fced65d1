/*
 * Picks the base address for a service: a valid override from the environment wins, otherwise the
 * built-in table answers. servicesOverride reads the variable and has validateServiceBase check
 * it; usableOverride turns an error into a log line and no value, and the address functions ask it
 * first. Nothing is cached here, so each lookup reads the variable again and logs a bad value
 * again.
 */
#include "utilities/service_addresses.h"

#include "platform/env/env.h"
#include "platform/net/http.h"
#include "utilities/logger.h"

namespace utilities {
namespace {

struct Entry {
  Service service;
  const char* base;
};

// The deployment's addresses.
constexpr Entry kTable[] = {
    {Service::Measurement, "https://app-measurement.razivozev.app"},
    {Service::MeasurementTrackingConsent, "https://app-measurement-consented.razivozev.app"},
    {Service::Configuration, "https://app-config.razivozev.app"},
    {Service::Experiments, "https://experiments.razivozev.app"},
    {Service::Installations, "https://installations.razivozev.app"},
    {Service::Attribution, "https://attribution.razivozev.app"},
    {Service::DeepLinks, "https://links.razivozev.app"},
    {Service::SearchAdAttribution, "https://search-ads-attribution.razivozev.app"},
};

std::string tableBase(Service service) {
  for (const auto& entry : kTable) {
    if (entry.service == service) return entry.base;
  }
  // A service without a row of its own gets the Measurement address.
  return kTable[0].base;
}

std::optional<std::string> usableOverride() {
  auto base = servicesOverride();
  if (!base.ok()) {
    DVUOSLogError(kDVULogSubsystem, "<DavaziUtilities>", false, "I-DVU000100", "Ignoring %@: %@",
                  kServicesOverrideVariable, base.error().description);
    return std::nullopt;
  }
  // An unset variable arrives here as a success holding no value, so it passes through without a
  // log line.
  return *base;
}

}  // namespace

// Checks the shape first, then the scheme, then the loopback rule, with error codes 1, 2 and 3.
// Plain http to localhost passes; plain http to another machine fails with 3.
platform::Result<std::string> validateServiceBase(const std::string& base) {
  auto parts = platform::net::parseURL(base);
  if (!parts || parts->host.empty()) {
    return platform::Error("com.razivozev.services", 1, "not an absolute address: " + base);
  }
  if (parts->scheme != "https" && parts->scheme != "http") {
    return platform::Error("com.razivozev.services", 2, "only http and https are served: " + base);
  }
  if (parts->scheme == "http" && !platform::net::isLoopbackHost(parts->host)) {
    return platform::Error("com.razivozev.services", 3,
                           "plain http is allowed only for loopback hosts: " + base);
  }
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

platform::Result<std::optional<std::string>> servicesOverride() {
  const std::string value =
      platform::Env::current().process.env(kServicesOverrideVariable, std::string());
  // A variable set to an empty string counts as unset, not as a bad value.
  if (value.empty()) return std::optional<std::string>();
  auto base = validateServiceBase(value);
  if (!base.ok()) return base.error();
  return std::optional<std::string>(*base);
}

std::string serviceBaseAddress(Service service) {
  if (auto base = usableOverride()) return *base;
  return tableBase(service);
}

std::string serviceHost(Service service) {
  // Goes through serviceBaseAddress, so an override changes the host too. An address that does not
  // parse gives an empty string.
  auto parts = platform::net::parseURL(serviceBaseAddress(service));
  return parts ? parts->host : std::string();
}

std::string measurementSubdomainFormat(bool trackingConsent) {
  // Returned as it stands, so callers cannot count on a placeholder being present.
  if (auto base = usableOverride()) return *base;
  return trackingConsent ? "https://%@.app-measurement-consented.razivozev.app"
                         : "https://%@.app-measurement.razivozev.app";
}

}  // namespace utilities
