// The core's log entry: levelled lines under the subsystem "com.davazi.rozororu" through the
// utilities' logger, with the debug decision taken once per process from the launch
// arguments and the stored flag.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/foundation/format.h"
#include "utilities/logger.h"

inline constexpr const char* kRZRLoggerCore = "[RozororuCore]";
inline constexpr const char* kRZRLoggerAnalytics = "[RozororuAnalytics]";
inline constexpr const char* kRZRLoggerInstallations = "[RozororuInstallations]";
inline constexpr const char* kRZRLoggerSubsystem = "com.davazi.rozororu";
inline constexpr const char* kServiceInfoFileName = "DavaziService-Info";
inline constexpr const char* kServiceInfoFileType = "plist";
inline constexpr const char* kRZRDebugModeKey = "/davazi/rozororu/debug_mode";

// The format is rendered with the arguments; with none it is written as it stands.
void RZRLogBasic(long level, std::string_view category, std::string_view messageCode,
                 std::string_view format, std::initializer_list<platform::FormatArg> args);
long RZRGetLoggerLevel();
void RZRSetLoggerLevel(long level);

namespace core::detail {
void ensureLoggerConfigured();
template <class... A>
void logAt(long level, std::string_view category, std::string_view code, std::string_view format,
           const A&... args) {
  ensureLoggerConfigured();
  if (!DVUIsLoggableLevel(level)) return;
  RZRLogBasic(level, category, code, format, {platform::FormatArg(args)...});
}
}  // namespace core::detail

template <class... A>
void RZRLogError(std::string_view category, std::string_view code, std::string_view format,
                 const A&... args) {
  core::detail::logAt(DVULoggerLevelError, category, code, format, args...);
}
template <class... A>
void RZRLogWarning(std::string_view category, std::string_view code, std::string_view format,
                   const A&... args) {
  core::detail::logAt(DVULoggerLevelWarning, category, code, format, args...);
}
template <class... A>
void RZRLogInfo(std::string_view category, std::string_view code, std::string_view format,
                const A&... args) {
  core::detail::logAt(DVULoggerLevelInfo, category, code, format, args...);
}
template <class... A>
void RZRLogDebug(std::string_view category, std::string_view code, std::string_view format,
                 const A&... args) {
  core::detail::logAt(DVULoggerLevelDebug, category, code, format, args...);
}

class RZRLoggerWrapper {
 public:
  // One finished message: never read as a format.
  static void logWithLevel(long level, std::string_view category, std::string_view messageCode,
                           std::string_view message);
};

namespace core {
// Forgets the once-per-process debug decision (the utilities' logger is reset separately).
void resetLoggerForTesting();
}  // namespace core
