// The engine's error objects and the assertion helpers that fill an error out-parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

inline constexpr const char* kAPMErrorDomain = "com.davazi.dmp.measurement.ErrorDomain";
// User-info keys of an engine error.
inline constexpr const char* kAPMLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kAPMMonitorContextKey = "APMMonitorContext";

// An error in the engine's domain; the description and the context go into the user info
// only when they are not empty.
platform::Error apm_errorWithCode(int64_t code, const std::string& description);
platform::Error apm_errorWithCode(int64_t code, const std::string& description,
                                  const std::string& monitorContext);

// The "APMMonitorContext" text of an engine error, or "" for another domain or none.
std::string APMErrorMonitorContext(const platform::Error& error);

// Store a new engine error in `error` when it is given; a null out-parameter is left alone.
void APMSetError(platform::Error* error, int64_t code, const std::string& description);
void APMSetErrorWithMonitorContext(platform::Error* error, int64_t code,
                                   const std::string& description,
                                   const std::string& monitorContext);

// Answer the condition; when it fails the error is set.
bool APMAssertTrue(bool condition, platform::Error* error, int64_t code,
                   const std::string& description);
template <class P>
bool APMAssertNotNil(const P& object, platform::Error* error, int64_t code,
                     const std::string& description) {
  return APMAssertTrue(object != nullptr, error, code, description);
}
inline bool APMAssertNotNull(const void* pointer, platform::Error* error, int64_t code,
                             const std::string& description) {
  return APMAssertTrue(pointer != nullptr, error, code, description);
}
inline bool APMAssertNotZero(int64_t value, platform::Error* error, int64_t code,
                             const std::string& description) {
  return APMAssertTrue(value != 0, error, code, description);
}

// The non-empty monitor contexts of the engine errors, joined with ",".
std::string APMMonitorContextString(const std::vector<platform::Error>& errors);
