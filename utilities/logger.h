// The process-wide logger of the utilities, the core and the measurement engine: one maximum
// level, a debug-mode switch and a version prefix, with every accepted line written in order
// on the serial client queue "DVULoggingClientQueue" through platform::log.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/foundation/format.h"

// Levels: 3 is the most severe, 7 the most verbose.
enum DVULoggerLevel : long {
  DVULoggerLevelError = 3,
  DVULoggerLevelWarning = 4,
  DVULoggerLevelNotice = 5,
  DVULoggerLevelInfo = 6,
  DVULoggerLevelDebug = 7,
  DVULoggerLevelMin = DVULoggerLevelError,
  DVULoggerLevelMax = DVULoggerLevelDebug,
};

inline constexpr const char* kDVULogSubsystem = "com.davazi.utilities.logger";

// Once per process: maximum level 5 and the empty handle cache. The client queue is made from
// the environment's queues when the first line is written.
void DVULoggerInitialize();
// Waits until every line logged so far has been written; for a process about to exit, whose
// queues stop with what they still hold. Never call it from the logging queue.
void DVULoggerFlush();
// Turns debug mode on and the level to 7, unless the app is from the App Store.
void DVULoggerForceDebug();
// Levels outside 3...7 are refused with a forced I-COR000023 line. From the App Store a
// level of 5 or more is ignored.
void DVUSetLoggerLevel(long level);
long DVUGetLoggerLevel();
// True when debug mode is on or the level is at most the maximum level.
bool DVUIsLoggableLevel(long level);
// The text that begins every line.
void DVULoggerRegisterVersion(const std::string& version);

// The core operation. `message` is finished text: it is written as it stands, so a percent
// sign in it is printed once and never read as a conversion.
void DVUOSLogBasic(long level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view messageCode, std::string_view message);
// The same with an argument list: `format` is rendered with platform::format first.
void DVUOSLogBasicArgs(long level, std::string_view subsystem, std::string_view category,
                       bool force, std::string_view messageCode, std::string_view format,
                       std::initializer_list<platform::FormatArg> args);

namespace utilities::detail {
template <class... A>
void logAt(long level, std::string_view subsystem, std::string_view category, bool force,
           std::string_view code, std::string_view message, const A&... args) {
  // Without arguments the message is taken as it stands, like DVUOSLogBasic.
  if constexpr (sizeof...(A) == 0) {
    DVUOSLogBasic(level, subsystem, category, force, code, message);
  } else {
    if (!force && !DVUIsLoggableLevel(level)) return;  // skip formatting dropped lines
    DVUOSLogBasicArgs(level, subsystem, category, force, code, message,
                      {platform::FormatArg(args)...});
  }
}
}  // namespace utilities::detail

// The level wrappers: DVUOSLogBasic at 3, 4, 5 and 7 with the format's arguments.
template <class... A>
void DVUOSLogError(std::string_view subsystem, std::string_view category, bool force,
                   std::string_view code, std::string_view message, const A&... args) {
  utilities::detail::logAt(DVULoggerLevelError, subsystem, category, force, code, message, args...);
}
template <class... A>
void DVUOSLogWarning(std::string_view subsystem, std::string_view category, bool force,
                     std::string_view code, std::string_view message, const A&... args) {
  utilities::detail::logAt(DVULoggerLevelWarning, subsystem, category, force, code, message,
                           args...);
}
template <class... A>
void DVUOSLogNotice(std::string_view subsystem, std::string_view category, bool force,
                    std::string_view code, std::string_view message, const A&... args) {
  utilities::detail::logAt(DVULoggerLevelNotice, subsystem, category, force, code, message,
                           args...);
}
template <class... A>
void DVUOSLogInfo(std::string_view subsystem, std::string_view category, bool force,
                  std::string_view code, std::string_view message, const A&... args) {
  utilities::detail::logAt(DVULoggerLevelInfo, subsystem, category, force, code, message, args...);
}
template <class... A>
void DVUOSLogDebug(std::string_view subsystem, std::string_view category, bool force,
                   std::string_view code, std::string_view message, const A&... args) {
  utilities::detail::logAt(DVULoggerLevelDebug, subsystem, category, force, code, message, args...);
}

class DVULoggerWrapper {
 public:
  // Not forced; the message is finished text.
  static void logWithLevel(long level, std::string_view subsystem, std::string_view category,
                           std::string_view messageCode, std::string_view message);
  // Subsystem kDVULogSubsystem with the service as the category.
  static void logWithLevel(long level, std::string_view service, std::string_view messageCode,
                           std::string_view message);
};

// Back to the state of a new process: level 5, debug mode off, no version, no log handles.
// Tests call it from their fixtures.
void DVULoggerResetForTesting();
// The number of log handles created since the last reset (one per subsystem and category).
size_t DVULoggerHandleCountForTesting();
