#include "measurement/base/asl_logger.h"

#include <string>

#include "platform/foundation/format.h"
#include "utilities/logger.h"

void APMASLLogger::logMessage(std::string_view message, std::string_view logTag,
                              int64_t messageCode, int64_t logLevel) {
  // DVUOSLogBasic writes finished text as it stands, so a percent sign in the message needs
  // no doubling to come out once.
  std::string code = platform::format("I-ACS%06ld", messageCode);
  DVUOSLogBasic(DVULoggerLevelFromLogLevel(logLevel), kAPMLogSubsystem, logTag, logLevel == 7, code,
                message);
}

long APMASLLogger::DVULoggerLevelFromLogLevel(int64_t logLevel) {
  switch (logLevel) {
    case 0:
    case 1:
    case 2:
      return DVULoggerLevelError;
    case 3:
    case 4:
    case 5:
      return DVULoggerLevelWarning;
    case 6:
      return DVULoggerLevelNotice;
    case 7:
    case 8:
      return DVULoggerLevelDebug;
    default:
      return DVULoggerLevelWarning;
  }
}
