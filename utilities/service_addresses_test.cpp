/*
 * Checks which base address a service gets with the override variable unset, accepted and
 * rejected. Each case of the second test runs in its own ScopedEnv, because servicesOverride reads
 * the variable from the current environment. A rejected value must give an error, leave the table
 * in use and put the variable's name in the log.
 */
#include "utilities/service_addresses.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "utilities/logger.h"

namespace {

using utilities::Service;

TEST(ServiceAddresses, EveryServiceHasAnHttpsAddress) {
  testkit::ScopedEnv env;
  for (Service s :
       {Service::Measurement, Service::MeasurementTrackingConsent, Service::Configuration,
        Service::Experiments, Service::Installations, Service::Attribution, Service::DeepLinks}) {
    const std::string base = utilities::serviceBaseAddress(s);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    EXPECT_NE(base.back(), '/');
    EXPECT_FALSE(utilities::serviceHost(s).empty());
  }
  EXPECT_NE(utilities::measurementSubdomainFormat(false).find("%@"), std::string::npos);
}

TEST(ServiceAddresses, TheOverridePointsEveryServiceAtOneBase) {
  struct Case {
    std::string value;
    bool accepted;
    // Compared only for accepted values, and written without the trailing slash that validation
    // strips.
    std::string base;
  };
  // The refusals come from different checks: ftp fails on its scheme, plain http to another
  // machine on the loopback rule, and the file address on its missing host.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123", true, "http://127.0.0.1:8123"},
      {"http://localhost:9000/", true, "http://localhost:9000"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"https://staging.example.org", true, "https://staging.example.org"},
      {"http://staging.example.org", false, ""},  // plain http leaves the machine
      {"http://10.0.0.1:80", false, ""},
      {"ftp://127.0.0.1", false, ""},
      {"127.0.0.1:8123", false, ""},
      {"not an address", false, ""},
      {"file:///tmp/services", false, ""},  // no host at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testkit::ScopedEnvOptions options;
    options.environment[utilities::kServicesOverrideVariable] = c.value;
    testkit::ScopedEnv env(options);
    DVULoggerResetForTesting();
    auto parsed = utilities::servicesOverride();
    EXPECT_EQ(parsed.ok(), c.accepted);
    const std::string measurement = utilities::serviceBaseAddress(Service::Measurement);
    if (c.accepted) {
      EXPECT_EQ(measurement, c.base);
      EXPECT_EQ(utilities::serviceBaseAddress(Service::Installations), c.base);
      EXPECT_EQ(utilities::measurementSubdomainFormat(true), c.base);
    } else {
      EXPECT_EQ(measurement.rfind("https://", 0), 0u);  // the table stays in use
      EXPECT_NE(measurement, c.value);
      // servicesOverride() itself logs nothing; the line comes from serviceBaseAddress falling
      // back to the table.
      env.drain();
      EXPECT_TRUE(env.log().contains(utilities::kServicesOverrideVariable));
    }
  }
}

}  // namespace
