/*
 * Sends the core's log lines to the utilities' logger, after settling once whether debug output is
 * on. Each logging or level call here goes through ensureLoggerConfigured first, so the first one
 * reads the launch arguments and the stored flag, and later ones find gConfigured set.
 * gConfigureLock guards that flag.
 */
#include "core/logger.h"

#include <mutex>

#include "core/rozororu_version.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "utilities/app_environment_util.h"

namespace {

std::mutex gConfigureLock;
bool gConfigured = false;

// Runs with gConfigureLock held, so nothing in here may log through the RZRLog functions: they
// would take the same non-recursive mutex again.
void configure() {
  DVULoggerRegisterVersion(RZRRozororuVersion());
  auto defaults = platform::UserDefaults::make(platform::Env::current().defaults);
  const bool stored = defaults && defaults->objectForKey(kRZRDebugModeKey).asBool();
  const auto process = DVUAppEnvironmentUtil::processInfo();
  // Tested first, so it wins when both arguments are given. It also removes the stored flag, so a
  // later launch without arguments stays out of debug mode.
  if (process.hasArgument("-RZRDebugDisabled")) {
    if (defaults) (void)defaults->removeObjectForKey(kRZRDebugModeKey);
    DVULoggerInitialize();
  } else if (process.hasArgument("-RZRDebugEnabled") || stored) {
    // Kept so that debug logging stays on in later launches until it is turned off.
    if (defaults) (void)defaults->setObject(true, kRZRDebugModeKey);
    DVULoggerInitialize();
    DVULoggerForceDebug();
  } else {
    DVULoggerInitialize();
  }
}

}  // namespace

namespace core::detail {

void ensureLoggerConfigured() {
  std::lock_guard lock(gConfigureLock);
  if (gConfigured) return;
  gConfigured = true;
  configure();
}

}  // namespace core::detail

void RZRLogBasic(long level, std::string_view category, std::string_view messageCode,
                 std::string_view format, std::initializer_list<platform::FormatArg> args) {
  core::detail::ensureLoggerConfigured();
  // Without arguments the text goes out unrendered, so a lone percent sign, as in "100% done", is
  // kept.
  if (args.size() == 0) {
    DVUOSLogBasic(level, kRZRLoggerSubsystem, category, false, messageCode, format);
  } else {
    DVUOSLogBasicArgs(level, kRZRLoggerSubsystem, category, false, messageCode, format, args);
  }
}

long RZRGetLoggerLevel() {
  core::detail::ensureLoggerConfigured();
  return DVUGetLoggerLevel();
}

void RZRSetLoggerLevel(long level) {
  core::detail::ensureLoggerConfigured();
  DVUSetLoggerLevel(level);
}

void RZRLoggerWrapper::logWithLevel(long level, std::string_view category,
                                    std::string_view messageCode, std::string_view message) {
  core::detail::ensureLoggerConfigured();
  DVUOSLogBasic(level, kRZRLoggerSubsystem, category, false, messageCode, message);
}

namespace core {

void resetLoggerForTesting() {
  std::lock_guard lock(gConfigureLock);
  gConfigured = false;
}

}  // namespace core
