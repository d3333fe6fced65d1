// The console sink of the engine monitor: one line per message to the unified log through the
// utilities logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kAPMLogSubsystem = "com.davazi.rozororu.analytics";

class APMASLLogger {
 public:
  virtual ~APMASLLogger() = default;
  // Writes `message` under "I-ACS%06ld" of the code, with the tag as category; forced out
  // when the monitor level is 7.
  virtual void logMessage(std::string_view message, std::string_view logTag, int64_t messageCode,
                          int64_t logLevel);
  // Monitor level to the utilities logger's level: 0-2 error, 3-5 warning, 6 notice, 7-8
  // debug, anything else warning.
  static long DVULoggerLevelFromLogLevel(int64_t logLevel);
};
