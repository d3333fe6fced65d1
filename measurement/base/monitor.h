// The measurement engine's logger: levels 0 to 8, console lines through APMASLLogger, a small
// sample of errors and warnings kept for upload, and the debug and verbose switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "measurement/base/asl_logger.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// The engine's build, and its version as it reports it: the build without its last three digits.
inline constexpr const char* kAPMLibraryBuild = "130001000";
inline constexpr int64_t kAPMLibraryVersion = 130001;

class APMUserDefaults;

// One context object of a log call: the null object, a text, a number, an error, an
// exception or any other object (kept as its class name and description).
class APMLogContext {
 public:
  enum class Kind { Null, String, Integer, Double, Error, Exception, Object };

  APMLogContext() = default;
  APMLogContext(std::nullptr_t) {}
  APMLogContext(const char* text);
  APMLogContext(std::string text) : kind_(Kind::String), text_(std::move(text)) {}
  APMLogContext(std::string_view text) : kind_(Kind::String), text_(text) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) APMLogContext(I value)
      : kind_(Kind::Integer), integer_(static_cast<int64_t>(value)) {}
  APMLogContext(bool value) : kind_(Kind::Integer), integer_(value ? 1 : 0) {}
  APMLogContext(double value) : kind_(Kind::Double), double_(value) {}
  APMLogContext(platform::Error error);
  // Strings and numbers keep their kind; null is the null object; anything else is an
  // object described by the value.
  APMLogContext(const platform::Value& value);

  // An exception with its call-stack lines (the platform's callStackSymbols).
  static APMLogContext exception(std::string name, std::string reason,
                                 std::vector<std::string> callStackSymbols = {});
  // A caught C++ exception: platform::Exception keeps its name; others are named after
  // their type.
  static APMLogContext exception(const std::exception& e);
  static APMLogContext exception(std::exception_ptr e);
  // Any other object; an empty description renders as "<className 0x...>".
  static APMLogContext object(std::string className, std::string description,
                              const void* address = nullptr);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // The text, the exception's name or the object's class name.
  const std::string& text() const { return text_; }
  int64_t integer() const { return integer_; }
  double doubleValue() const { return double_; }
  const platform::Error& error() const { return error_; }
  const std::string& reason() const { return detail_; }
  const std::vector<std::string>& callStackSymbols() const { return stack_; }
  // What the platform's description would show.
  std::string description() const;

 private:
  Kind kind_ = Kind::Null;
  std::string text_;
  std::string detail_;  // exception reason or object description
  int64_t integer_ = 0;
  double double_ = 0;
  const void* address_ = nullptr;
  platform::Error error_;
  std::vector<std::string> stack_;
};

using APMLogContexts = std::vector<APMLogContext>;

// The kept sample: empty, or {encoded context, population, key, start date}.
class APMMonitoringSampledData {
 public:
  APMMonitoringSampledData() = default;
  // A stored array is taken only when it has exactly the four elements of the right types.
  explicit APMMonitoringSampledData(const platform::Value& stored);

  bool empty() const { return !entry_; }
  const std::string& encodedContext() const { return entry_->context; }
  int32_t population() const { return entry_->population; }
  const std::string& key() const { return entry_->key; }
  double startDate() const { return entry_->start; }

  // The first message starts an entry; later ones raise the population and replace the
  // kept message with probability 1/population, drawn from `draw(n)` (uniform below n).
  void insert(const std::string& key, const std::string& encodedContext, double now,
              const std::function<uint32_t(uint32_t)>& draw);
  void clear() { entry_.reset(); }
  // The array to store: empty or four elements.
  platform::Value sampledData() const;

 private:
  struct Entry {
    std::string context;
    int32_t population = 0;
    std::string key;
    double start = 0;
  };
  std::optional<Entry> entry_;
};

class APMMonitor : public std::enable_shared_from_this<APMMonitor> {
 public:
  static constexpr const char* kDefaultLogTag = "<DezAzizeduruvi>";
  static constexpr const char* kMonitorSuiteName = "com.davazi.dmp.measurement.monitor";
  static constexpr const char* kHealthMonitorKey = "/davazi/measurement/health_monitor";
  static constexpr const char* kMigrationStateKey = "/davazi/measurement/monitor_migration_state";
  static constexpr const char* kDebugModeKey = "/davazi/measurement/debug_mode";
  static constexpr const char* kVerboseLoggingKey = "/davazi/measurement/verbose_logging";

  // Level 6 and a new APMASLLogger; arguments from the process.
  static std::shared_ptr<APMMonitor> initWithLibraryVersion(int64_t libraryVersion);
  static std::shared_ptr<APMMonitor> initWithLogLevel(int64_t logLevel,
                                                      std::shared_ptr<APMASLLogger> logger,
                                                      int64_t libraryVersion);
  // Queues the migration, the sample load, the App Store probe and the launch arguments on
  // the monitor queue.
  static std::shared_ptr<APMMonitor> initWithLogLevel(int64_t logLevel,
                                                      std::shared_ptr<APMASLLogger> logger,
                                                      int64_t libraryVersion,
                                                      std::vector<std::string> arguments);

  // The process-wide monitor, made on first use with the engine's library version (and made
  // again when a test has installed another environment since).
  static std::shared_ptr<APMMonitor> shared();
  // Installs `monitor` as the shared one until the next reset; null drops it so the next
  // shared() makes a new one from the current Env.
  static void resetForTesting(std::shared_ptr<APMMonitor> monitor = nullptr);

  ~APMMonitor();

  // Waits until the lines logged so far are written, as a process about to exit must.
  void flush();

  // The one logging operation; `message` is finished text.
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    APMLogContexts contexts = {});
  // One, two or three contexts; a missing one is the null object, so positions hold.
  template <class A, class... R>
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message, A&& first,
                    R&&... rest) {
    logWithLevel(level, messageCode, message,
                 APMLogContexts{APMLogContext(std::forward<A>(first)),
                                APMLogContext(std::forward<R>(rest))...});
  }

  // Whether a line of this level reaches anyone (the console, the monitoring data or an
  // observer), so that a caller can skip building costly contexts for nobody.
  bool wouldLogWithLevel(int64_t level) const;

  void setDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  void setSSTDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(); }
  bool isDebugModeAllowed() const { return debugModeAllowed_.load(); }
  bool deferToRZRLogger() const { return deferToRZRLogger_.load(); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }
  std::string logTag() const;
  void setLogTag(std::string tag);
  int64_t logLevel() const { return logLevel_.load(); }
  void setLogLevel(int64_t level) { logLevel_.store(level); }
  int64_t libraryVersion() const { return libraryVersion_; }
  const platform::QueuePtr& monitorQueue() const { return queue_; }

  // The text to upload for the kept sample, or nothing; waits on the monitor queue.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // Forgets the sample and the persisted debug switch; waits on the monitor queue.
  void clearMonitoringData();

  // Level tables; a level outside 0 to 8 is silent and monitorable.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(int64_t level);
  static bool isSilentLevel(int64_t level);
  static bool isMonitorableLevel(int64_t level);

  // Rendering. A missing message reads "(Message was nil)", an empty one
  // "(Message was empty)".
  static std::string stringWithLogMessage(const std::optional<std::string>& message,
                                          int64_t logLevel, const APMLogContexts& contexts,
                                          bool encodeContexts);
  static std::string encodedStringWithContextArray(const APMLogContexts& contexts,
                                                   bool insertSpaces);
  static std::string encodedStringWithContextObject(const APMLogContext& context);
  // The last engine frame of the exception's call stack, or its name.
  static std::string lastAPMSymbolFromException(const APMLogContext& exception);
  static std::string monitoringDataKeyWithMessage(const std::string& message, int64_t logLevel,
                                                  int64_t libraryVersion);

  // Called on the logging thread for every log call before any filtering, so tests can see
  // the codes a component logs.
  using Observer = std::function<void(int64_t level, int64_t code, const std::string& message,
                                      const APMLogContexts& contexts)>;
  void setObserverForTesting(Observer observer);

 private:
  struct Private {};

 public:
  APMMonitor(Private, int64_t logLevel, std::shared_ptr<APMASLLogger> logger,
             int64_t libraryVersion);

 private:
  void start(std::vector<std::string> arguments);
  void processLaunchArguments(const std::vector<std::string>& arguments);
  void migrate();
  void loadSample();
  // Monitor queue only: adds one message to the sample and asks for a save.
  void keepSample(const std::string& key, const std::string& encodedContext);
  // Monitor queue only: queues one save unless one is already waiting; it writes the sample
  // as it is when it runs, so a burst of messages costs one write.
  void requestSave();
  void saveSample();
  void setSharedLoggerLevel(long level);

  std::atomic<int64_t> logLevel_;
  std::shared_ptr<APMASLLogger> logger_;
  APMMonitoringSampledData sample_;  // monitor queue only
  bool savePending_ = false;         // monitor queue only
  platform::QueuePtr queue_;
  int64_t libraryVersion_;
  std::shared_ptr<APMUserDefaults> monitorDefaults_;
  std::shared_ptr<APMUserDefaults> sharedDefaults_;
  std::atomic<bool> deferToRZRLogger_{false};
  std::atomic<bool> debugModeAllowed_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  // Each switch sets level, shared-logger level, persisted key and flag together; callers on
  // several threads must not interleave them.
  std::mutex switchMutex_;
  mutable std::mutex mutex_;  // guards logTag_ and observer_
  std::string logTag_ = kDefaultLogTag;
  Observer observer_;
};
