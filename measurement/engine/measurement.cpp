// Creation, the shared instance, accessors and the network client's logging bridge.
#include "measurement/engine/measurement.h"

#include <ctime>
#include <filesystem>
#include <utility>

#include "measurement/base/asl_logger.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/tcf_client.h"
#include "measurement/engine/analytics.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/runtime/runtime.h"
#include "utilities/logger.h"
#include "utilities/service_addresses.h"

namespace {

// Process-wide state behind one mutex. The flag records that creation was attempted, the pointer
// that it succeeded, so a set flag with a null instance means a failed start.
struct ClassState {
  std::mutex mutex;
  bool initializeCalled = false;
  std::shared_ptr<APMMeasurement> instance;
};

ClassState& classState() {
  // Built on first use, so code that runs during static initialization finds it ready whatever the
  // order of the source files.
  static ClassState s;
  return s;
}

bool facadePresent() {
  return platform::Env::current().runtime->classNamed("RZRAnalytics") != nullptr;
}

// Runs while statics are initialized and hooks the shared engine into the common reset for tests.
const bool registered = [] {
  APMAddResetForTesting([] { APMMeasurement::resetForTesting(); });
  return true;
}();

}  // namespace

// The Private tag can be named only inside the class, which leaves the constructor public for
// make_shared yet sends creation through the init functions.
APMMeasurement::APMMeasurement(Private) {}

APMMeasurement::~APMMeasurement() {
  if (alarm_) alarm_->cancel();
}

// The lock is held throughout creation, so other threads asking for the shared engine wait for the
// finished one. The mutex is not recursive: nothing called from here on this thread may ask for
// sharedInstance(), hasSharedInstance() or the static remoteConfig().
void APMMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents) {
  (void)registered;
  ClassState& s = classState();
  std::lock_guard lock(s.mutex);
  if (s.initializeCalled) return;
  // Set before the identifier is checked, so an empty one uses up the single attempt; later calls
  // return at once until resetForTesting() clears the flag.
  s.initializeCalled = true;
  if (appID.empty()) {
    monitor()->logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return;
  }
  s.instance = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                             safelistedEvents);
}

bool APMMeasurement::hasSharedInstance() {
  std::lock_guard lock(classState().mutex);
  return classState().initializeCalled && classState().instance;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  ClassState& s = classState();
  std::lock_guard lock(s.mutex);
  // Warns only when the facade is linked and creation was not attempted; after a failed attempt
  // the caller gets null without this line.
  if (!s.initializeCalled && facadePresent()) {
    // Straight to the log: the monitor's tag and level play no part.
    DVUOSLogWarning(kAPMLogSubsystem, "<DezAzizeduruvi>", false, "I-ACS023147",
                    "Davazi Analytics for Rozororu has not been created. Please, configure "
                    "Rozororu by calling [RZRApp configure]");
  }
  // The caller receives its own reference, so the engine outlives a reset that happens while it is
  // in use.
  return s.instance;
}

std::shared_ptr<APMMonitor> APMMeasurement::monitor() { return APMMonitor::shared(); }

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  std::shared_ptr<APMMeasurement> engine;
  {
    // Held just long enough to copy the pointer; the engine is then read outside the lock. Without
    // an engine, or with one that has no configuration yet, the current configuration answers
    // instead.
    std::lock_guard lock(classState().mutex);
    engine = classState().instance;
  }
  if (engine && engine->remoteConfig_) return engine->remoteConfig_;
  return APMRemoteConfig::current();
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfigInstance() const {
  return remoteConfig_ ? remoteConfig_ : APMRemoteConfig::current();
}

void APMMeasurement::resetForTesting() {
  std::shared_ptr<APMMeasurement> old;
  {
    std::lock_guard lock(classState().mutex);
    // Moved out under the lock but released after it, so the engine's destructor does not run with
    // the mutex held. Others may still own the engine, which is why its observers and alarm are
    // stopped explicitly below rather than left to the destructor.
    old = std::move(classState().instance);
    classState().initializeCalled = false;
  }
  if (old) {
    old->lifecycleObservers_.clear();
    if (old->alarm_) old->alarm_->cancel();
  }
}

std::shared_ptr<APMMeasurement> APMMeasurement::initWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents) {
  auto log = monitor();
  // Checked here too, since this function is public and can be called without going through the
  // shared instance.
  if (appID.empty()) {
    log->logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // The facade's version when it is linked and tells it, else the engine's own.
  std::string version = kAPMLibraryBuild;
  auto facadeClass = platform::Env::current().runtime->classNamed("RZRAnalytics");
  if (facadeClass && facadeClass->respondsTo("topLevelVersion")) {
    const platform::Value answered = facadeClass->send("topLevelVersion").value();
    // An answer that is not text leaves the engine's own build as the version.
    if (const auto* text = answered.stringIf()) version = *text;
  }
  log->logWithLevel(6, 23007, "Analytics v." + version + " started");
  const bool facade = facadeClass != nullptr;
  if (facade) log->logWithLevel(8, 23222, "Build " + std::to_string(kAPMLibraryVersion));
  // The switches named in the hints carry the prefix of whichever entry point the application
  // links.
  const std::string prefix = facade ? "-RZRAnalytics" : "-APMAnalytics";
  const std::string noPrefix = facade ? "-noRZRAnalytics" : "-noAPMAnalytics";
  // The monitor reads the launch arguments on its own queue: the hints below name the switch
  // of the state those arguments chose.
  log->flush();
  if (log->isDebugModeEnabled()) {
    log->logWithLevel(6, 23008,
                      "Debug mode is on. To disable debug logging, set the following application "
                      "argument: " +
                          noPrefix + "DebugEnabled. See the measurement debugging guide.");
  } else {
    log->logWithLevel(6, 23008,
                      "To enable debug logging set the following application argument: " + prefix +
                          "DebugEnabled. See the measurement debugging guide.");
  }
  log->logWithLevel(7, 23009, "Debug logging enabled");
  if (log->isVerboseLoggingEnabled()) {
    log->logWithLevel(7, 23207,
                      "Verbose logging is on. To turn it off, set the following application "
                      "argument: " +
                          prefix + "VerboseLoggingDisabled.");
  } else {
    log->logWithLevel(7, 23207,
                      "To enable verbose logging set the following application argument: " +
                          prefix + "VerboseLoggingEnabled.");
  }
  auto network =
      DVUNetwork::initWithReachabilityHost(utilities::serviceHost(utilities::Service::Measurement));
  // A missing network client is logged but does not stop creation: the engine is made with a null
  // network.
  if (!network) log->logWithLevel(1, 23010, "Failed to initialize network component");
  // The scheduler comes first because the alarm is built on its worker queue, which puts timer
  // work and queued blocks on the same queue.
  auto scheduler = APMScheduler::initWithWorkerQueueLabel(APMMeasurementWorkerQueueLabel);
  auto alarm = std::make_shared<APMAlarm>(scheduler->workerQueue(), APMMeasurementAlarmName);
  auto engine = initWithDatabaseName(
      APMMeasurementDatabaseName, APMPersistedConfig::sharedInstance(), network, scheduler, alarm,
      appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents);
  // Done last because the engine is itself the logger delegate and has to exist first. The debug
  // mode is handed over as it stands at this moment.
  if (engine && network) {
    network->setLoggerDelegate(engine);
    network->setIsDebugModeEnabled(log->isDebugModeEnabled());
  }
  return engine;
}

std::shared_ptr<APMMeasurement> APMMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<DVUNetwork> network, std::shared_ptr<APMScheduler> scheduler,
    std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::vector<std::string>& safelistedEvents) {
  // Shared ownership is required from the start: scheduleWeakly() relies on weak_from_this(),
  // which yields an empty pointer for an object no shared_ptr owns.
  auto engine = std::make_shared<APMMeasurement>(Private{});
  engine->appID_ = appID;
  engine->databaseName_ = databaseName;
  engine->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
  engine->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
  engine->persistedConfig_ = std::move(persistedConfig);
  engine->network_ = std::move(network);
  engine->scheduler_ = std::move(scheduler);
  engine->alarm_ = std::move(alarm);
  engine->safelistedEvents_ = safelistedEvents;
  engine->services_ = APMCurrentEngineServices();
  engine->sbtMicros_ = -1;
  // An engine made again before first open keeps its first load time.
  platform::Value stored = engine->persistedConfig_->loadTimestampValue();
  // Anything but a number, a missing value included, counts as no load time; the fresh one is then
  // written back for the next engine to find.
  if (stored.isNumber()) {
    engine->initTimestamp_ = stored.asDouble();
  } else {
    engine->initTimestamp_ = APMAnalytics::loadTimestamp();
    engine->persistedConfig_->setLoadTimestampValue(platform::Value(engine->initTimestamp_));
  }
  // The decision goes into a field of its own besides being applied, so the state chosen at
  // creation can be told from the current one.
  engine->wasEnabledDuringInitialization_ = engine->shouldEnableMeasurement();
  engine->setEnabled(engine->wasEnabledDuringInitialization_);
  return engine;
}

void APMMeasurement::scheduleWeakly(const std::string& blockID,
                                    std::function<void(APMMeasurement&)> block) {
  // The engine owns the scheduler, so a strong reference in a queued block would form a cycle and
  // keep both alive. With a weak one, a block whose engine is gone does nothing, and a block that
  // runs holds the engine until it returns.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
    if (auto engine = weak.lock()) block(*engine);
  });
}

std::shared_ptr<APMSessionReporter> APMMeasurement::sessionReporter() const {
  // Returns a copy taken under the lock, so a reader on another thread keeps its reporter even if
  // it is replaced meanwhile.
  std::lock_guard lock(sessionReporterLock_);
  return sessionReporter_;
}

void APMMeasurement::setSessionReporter(std::shared_ptr<APMSessionReporter> reporter) {
  std::shared_ptr<APMSessionReporter> old;
  {
    // Only the swap happens under the lock. The old reporter is switched off after it, so that
    // call may itself read sessionReporter() without deadlock. Passing null just removes the
    // current one.
    std::lock_guard lock(sessionReporterLock_);
    old = std::exchange(sessionReporter_, std::move(reporter));
  }
  // The replaced one's engagement timer must not report for the new one.
  if (old) old->setReportingEnabled(false);
}

std::optional<platform::Value> APMMeasurement::fileAttributesForPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto entry = platform::files::stat(path);
  if (!entry.ok()) {
    monitor()->logWithLevel(5, 23022, "Unable to read attributes of path. Path, error",
                            APMLogContexts{APMLogContext(path), APMLogContext(entry.error())});
    return std::nullopt;
  }
  platform::Value attributes = platform::Value::map();
  attributes.set("NSFileType", entry->directory ? "NSFileTypeDirectory" : "NSFileTypeRegular");
  // With an error code file_size() reports failure instead of throwing: a file that vanishes after
  // the stat above merely lacks "NSFileSize". Directories do not get that key.
  std::error_code ec;
  if (!entry->directory) {
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) attributes.set("NSFileSize", static_cast<int64_t>(size));
  }
  attributes.set("NSFileCreationDate", platform::Value(entry->created));
  attributes.set("NSFileModificationDate", platform::Value(entry->modified));
  return attributes;
}

bool APMMeasurement::isRozororuRemoteConfigSDKPresent() {
  auto runtime = platform::Env::current().runtime;
  return runtime && runtime->classNamed("RZRRemoteConfig") != nullptr;
}

bool APMMeasurement::isObjCFlagPresent() {
  auto runtime = platform::Env::current().runtime;
  // The root class is asked because a category method added to it is inherited by every object.
  // Linkers commonly leave category-only object files out of static libraries unless the -ObjC
  // flag is given.
  return runtime && runtime->rootClass() &&
         runtime->rootClass()->instancesRespondTo("apm_placeholderMethodForObjCFlagDetection");
}

double APMMeasurement::secondsSinceBoot() { return platform::Env::current().clock->uptime(); }

void APMMeasurement::tcfClientSetConsentFromData() {
  // Does nothing until start-up has made the client.
  if (tcfClient_) tcfClient_->setConsentFromTCFData();
}

// ---------------------------------------------------------------------------------------------
// The network's log lines go to the monitor with its levels translated.

namespace {

// Levels 4, 6 and 7 keep their number, while 3 becomes 1 and 5 becomes 3. An unlisted level, such
// as 2, is logged at 3 rather than dropped.
int64_t monitorLevelFromNetworkLevel(long level) {
  switch (level) {
    case 3:
      return 1;
    case 4:
      return 4;
    case 5:
      return 3;
    case 6:
      return 6;
    case 7:
      return 7;
    default:
      return 3;
  }
}

}  // namespace

void APMMeasurement::DVUNetwork_logWithLevel(long level, long messageCode,
                                             const std::string& message,
                                             const platform::List& contexts) {
  APMLogContexts out;
  // Each list element becomes a context of its own, in the order given.
  for (const auto& c : contexts) out.emplace_back(c);
  monitor()->logWithLevel(monitorLevelFromNetworkLevel(level), messageCode, message, out);
}

void APMMeasurement::DVUNetwork_logWithLevel(long level, long messageCode,
                                             const std::string& message,
                                             const platform::Value& context) {
  // The value is passed as a single context whatever it holds; a list arriving through this
  // overload is not spread out.
  monitor()->logWithLevel(monitorLevelFromNetworkLevel(level), messageCode, message,
                          APMLogContexts{APMLogContext(context)});
}

void APMMeasurement::DVUNetwork_logWithLevel(long level, long messageCode,
                                             const std::string& message) {
  monitor()->logWithLevel(monitorLevelFromNetworkLevel(level), messageCode, message,
                          APMLogContexts{});
}
