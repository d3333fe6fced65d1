// A platform identity library for tests, whose answers the test sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measurement/engine/identity.h"

namespace apmtest {

// Answers come straight from the public fields on each call, so a test can change them at any
// time, even after an identity was built.
class FakeIdentitySupport : public APMIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return hasStatus; }
  int64_t appDataConsentStatus() override { return status; }
  bool hasLimitedAdTracking() override { return hasLimited; }
  // Follows the identifier alone; hasLimited does not affect it.
  bool limitedAdTracking() override { return !deviceID; }
  std::optional<std::string> resettableDeviceID() override {
    // Lets a test tell a cached answer from a new read.
    ++deviceIDReads;
    return deviceID;
  }

  bool hasStatus = true;
  int64_t status = 3;
  bool hasLimited = true;
  std::optional<std::string> deviceID = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
  int deviceIDReads = 0;
};

}  // namespace apmtest
