/*
 * Filters log lines by level, prefixes them with version, category and code, and hands them to a
 * serial queue that writes them through cached log handles. The filter and the text are settled on
 * the calling thread, so a line keeps the version that was current when it was logged. All
 * functions share one process-wide state: one mutex covers initialisation, queue and version, a
 * second covers the handles, and the level and debug switch are atomics that the filter reads
 * without a lock.
 */
#include "utilities/logger.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "utilities/app_environment_util.h"

namespace {

struct LoggerState {
  std::mutex lock;  // guards initialisation, the queue and the version
  bool initialized = false;
  platform::QueuePtr clientQueue;
  // The factory that made the client queue: a new environment (a test's) gets a queue of its
  // own instead of one whose scheduler may be gone.
  std::weak_ptr<platform::QueueFactory> clientQueueFactory;
  std::string version;
  std::atomic<long> maximumLevel{DVULoggerLevelNotice};
  std::atomic<bool> debugMode{false};
  // Subsystem to category to handle; written on the client queue. Its own lock only lets a
  // test reset it while an old queue may still hold work.
  std::mutex cacheLock;
  std::map<std::string, std::map<std::string, platform::log::Logger>> serviceLogs;
  std::atomic<size_t> handlesCreated{0};
};

// Created on first use and never destroyed, so a line still queued while the process exits finds
// its state intact.
LoggerState& state() {
  static auto* s = new LoggerState();
  return *s;
}

platform::log::Type logType(long level) {
  switch (level) {
    case DVULoggerLevelWarning:
    case DVULoggerLevelNotice:
      return platform::log::Type::Default;
    case DVULoggerLevelInfo:
      return platform::log::Type::Info;
    case DVULoggerLevelDebug:
      return platform::log::Type::Debug;
    default:  // 3 and below, 8 and above
      return platform::log::Type::Error;
  }
}

void write(const std::string& subsystem, const std::string& category, long level,
           const std::string& line) {
  // Held from lookup to write, so two queues working at once cannot create two handles for the
  // same pair or use a handle that a reset is erasing.
  std::lock_guard lock(state().cacheLock);
  auto& logs = state().serviceLogs[subsystem];
  auto it = logs.find(category);
  if (it == logs.end()) {
    it = logs.emplace(category, platform::log::create(subsystem, category)).first;
    state().handlesCreated++;
  }
  auto type = logType(level);
  if (it->second.typeEnabled(type)) it->second.write(type, line);
}

}  // namespace

void DVULoggerInitialize() {
  auto& s = state();
  // The mutex is not recursive, so callers must not hold it; DVUOSLogBasic therefore initialises
  // before it takes the lock itself.
  std::lock_guard lock(s.lock);
  if (s.initialized) return;
  s.initialized = true;
  s.maximumLevel = DVULoggerLevelNotice;
}

void DVULoggerForceDebug() {
  if (DVUAppEnvironmentUtil::isFromAppStore()) return;
  // Debug mode is kept apart from the level: if the maximum later drops to 3, level 7 lines still
  // pass.
  state().debugMode = true;
  DVUSetLoggerLevel(DVULoggerLevelDebug);
}

void DVUSetLoggerLevel(long level) {
  if (level < DVULoggerLevelMin || level > DVULoggerLevelMax) {
    DVUOSLogError(kDVULogSubsystem, "[DVULogger]", true, "I-COR000023", "Invalid logger level, %ld",
                  level);
    return;
  }
  // Must come before the level is stored. Otherwise the first line logged after
  // DVUSetLoggerLevel(7) would run the initialisation and put the maximum back to 5.
  DVULoggerInitialize();
  // An App Store build may only make the logger quieter than notice.
  if (level >= DVULoggerLevelNotice && DVUAppEnvironmentUtil::isFromAppStore()) return;
  // From the App Store only 3 and 4 get this far, so a maximum lowered to 4 cannot be raised to 5
  // again.
  state().maximumLevel = level;
}

long DVUGetLoggerLevel() { return state().maximumLevel; }

bool DVUIsLoggableLevel(long level) {
  DVULoggerInitialize();
  // Lower numbers are more severe: with a maximum of 5, levels 5, 4 and 3 pass and 6 does not.
  return state().debugMode || level <= state().maximumLevel;
}

void DVULoggerRegisterVersion(const std::string& version) {
  std::lock_guard lock(state().lock);
  state().version = version;
}

void DVUOSLogBasic(long level, std::string_view subsystem, std::string_view category, bool force,
                   std::string_view messageCode, std::string_view message) {
  DVULoggerInitialize();
  auto& s = state();
  if (!force && !s.debugMode && level > s.maximumLevel) return;
  platform::QueuePtr queue;
  std::string version;
  {
    std::lock_guard lock(s.lock);
    auto factory = platform::Env::current().queues;
    // A factory that has been destroyed locks to null and so also counts as different. When the
    // environment has no factory, the queue made earlier stays in use.
    if (factory && (!s.clientQueue || s.clientQueueFactory.lock() != factory)) {
      s.clientQueue = factory->makeSerial("DVULoggingClientQueue");
      s.clientQueueFactory = factory;
    }
    queue = s.clientQueue;
    version = s.version;
  }
  // Concatenated rather than formatted, so the message is never read as a format.
  std::string line = version + " - " + std::string(category) + "[" + std::string(messageCode) +
                     "] " + std::string(message);
  // The views may point into memory the caller frees on return, so the queued block needs strings
  // of its own.
  std::string sub(subsystem), cat(category);
  // With no queue at all the line is written at once on the calling thread.
  if (!queue) {
    write(sub, cat, level, line);
    return;
  }
  queue->async([sub = std::move(sub), cat = std::move(cat), level, line = std::move(line)] {
    write(sub, cat, level, line);
  });
}

void DVULoggerFlush() {
  platform::QueuePtr queue;
  {
    std::lock_guard lock(state().lock);
    queue = state().clientQueue;
  }
  // The empty block runs after everything queued before it, so its return means those lines are
  // written. The mutex is already released, which lets other threads log meanwhile. Waiting on the
  // queue from the queue itself would deadlock, hence the isCurrent test.
  if (queue && !queue->isCurrent()) queue->sync([] {});
}

void DVUOSLogBasicArgs(long level, std::string_view subsystem, std::string_view category,
                       bool force, std::string_view messageCode, std::string_view format,
                       std::initializer_list<platform::FormatArg> args) {
  // The text is rendered before DVUOSLogBasic applies the level, which is why logAt tests the
  // level ahead of this call.
  DVUOSLogBasic(level, subsystem, category, force, messageCode, platform::formatArgs(format, args));
}

void DVULoggerWrapper::logWithLevel(long level, std::string_view subsystem,
                                    std::string_view category, std::string_view messageCode,
                                    std::string_view message) {
  DVUOSLogBasic(level, subsystem, category, false, messageCode, message);
}

void DVULoggerWrapper::logWithLevel(long level, std::string_view service,
                                    std::string_view messageCode, std::string_view message) {
  DVUOSLogBasic(level, kDVULogSubsystem, service, false, messageCode, message);
}

void DVULoggerResetForTesting() {
  auto& s = state();
  platform::QueuePtr old;
  {
    std::lock_guard lock(s.lock);
    // Moved into a local declared ahead of both locks, so this reference to the queue is dropped
    // only after both are released.
    old = std::move(s.clientQueue);
    s.clientQueueFactory.reset();
    s.initialized = false;
    s.version.clear();
    s.maximumLevel = DVULoggerLevelNotice;
    s.debugMode = false;
    s.handlesCreated = 0;
  }
  std::lock_guard lock(s.cacheLock);
  s.serviceLogs.clear();
}

size_t DVULoggerHandleCountForTesting() { return state().handlesCreated; }
