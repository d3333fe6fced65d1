/*
 * Takes the engine's log calls, prints them through a logger and keeps one sampled error or
 * warning, with a count, for upload. logWithLevel filters and renders on the calling thread, then
 * hands finished strings to the monitor's serial queue, where the sample is changed and saved.
 * Startup work runs on that same queue: it moves and loads the stored sample before it applies the
 * launch arguments. Switches and flags are atomics set under their own mutex. Methods that must
 * wait for the queue first check whether they already run on it, since waiting there would
 * deadlock.
 */
#include "measurement/base/monitor.h"

#include <cxxabi.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <typeinfo>

#include "measurement/base/aeu.h"
#include "measurement/base/errors.h"
#include "measurement/base/user_defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/runtime/runtime.h"
#include "utilities/logger.h"

namespace {

// __cxa_demangle allocates its result with malloc, so it is released with free once copied; free
// accepts the null it returns on failure. A name that cannot be demangled is returned as it came.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = (status == 0 && out) ? out : name;
  std::free(out);
  return text;
}

// Setting bit 0x20 turns an ASCII capital into its small letter, so "APM", "apm" and "Apm" all
// match, anywhere in the symbol.
bool containsAPM(const std::string& symbol) {
  for (size_t i = 0; i + 3 <= symbol.size(); ++i) {
    if ((symbol[i] | 0x20) == 'a' && (symbol[i + 1] | 0x20) == 'p' &&
        (symbol[i + 2] | 0x20) == 'm') {
      return true;
    }
  }
  return false;
}

// The last engine frame of a call stack, when one is found.
std::optional<std::string> engineFrame(const std::vector<std::string>& stack) {
  // The two topmost frames are skipped, so a stack needs at least three lines to give an answer.
  // The search goes on from the most recent call and stops at the first match.
  if (stack.size() < 3) return std::nullopt;
  for (size_t i = 2; i < stack.size(); ++i) {
    std::istringstream in(stack[i]);
    std::vector<std::string> pieces;
    for (std::string piece; in >> piece;) pieces.push_back(piece);
    // A line splits into index, image, address, symbol, "+" and offset. With fewer than five
    // pieces, pieces[4] below would be out of range.
    if (pieces.size() < 5) continue;
    // A symbol with one space in it, such as "-[APMStore save]", arrives as two pieces and is
    // joined again; for a one-word symbol the fourth index holds the "+".
    std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsAPM(symbol)) return symbol;
  }
  return std::nullopt;
}

// Decimal digits of a number context's truncated magnitude, with its sign; nullopt for NaN and
// the infinities, which have no integer value to show. Digits, not a 64-bit value: the decade's
// upper bound of a number from 10^18 on, and any double from 2^64 on, does not fit one.
struct Magnitude {
  // Set only when the integer part is not zero: -0.4 truncates to 0 and must not read "-0".
  bool negative;
  // Has no leading zeros, and zero is "0", so encodeNumber can take the decade from the length
  // alone.
  std::string digits;
};
std::optional<Magnitude> magnitudeOf(const APMLogContext& c) {
  if (c.kind() == APMLogContext::Kind::Integer) {
    int64_t v = c.integer();
    // Negating in unsigned arithmetic keeps the smallest int64_t defined: -v would overflow there,
    // while this gives 9223372036854775808.
    uint64_t m = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return Magnitude{v < 0, std::to_string(m)};
  }
  double d = c.doubleValue();
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(std::fabs(d));
  // "%.0f" prints a double's integer value exactly, up to its 309 digits.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", t);
  return Magnitude{d < 0 && t != 0, text};
}

// Hides all but the size of a larger number. 345 has three digits, so p is "100" and top is "999",
// giving "100...999"; -345 gives "-999...-100", lower bound first. 42 and -7 are shown as they
// are.
std::string encodeNumber(const APMLogContext& c) {
  auto mag = magnitudeOf(c);
  if (!mag) return "?";
  const std::string sign = mag->negative ? "-" : "";
  const size_t n = mag->digits.size();
  if (n <= 2) return sign + mag->digits;  // up to 99
  // The decade: p = 10^(n-1) and 10p - 1.
  const std::string p = "1" + std::string(n - 1, '0');
  const std::string top(n, '9');
  if (mag->negative) return "-" + top + "...-" + p;
  return p + "..." + top;
}

// The kind is checked before the value, so a stored text does not turn a switch on, whatever it
// says.
bool isYes(const platform::Value& v) { return v.isNumber() && v.asBool(); }

// The monitor whose save runs on this thread. What the save itself logs (no home root for the
// suite's file, say) must not ask for another save, or a failing save would feed itself forever.
thread_local const APMMonitor* tSavingMonitor = nullptr;

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
// Read or replace the slot only with sharedMutex held; the same goes for installedForTesting.
std::shared_ptr<APMMonitor>& sharedSlot() {
  static std::shared_ptr<APMMonitor> monitor;
  return monitor;
}
// Set while a test's own monitor is installed; it is kept whatever the environment.
bool& installedForTesting() {
  static bool installed = false;
  return installed;
}

}  // namespace

// ---- APMLogContext ----

APMLogContext::APMLogContext(const char* text) {
  // A null pointer leaves the kind at Null, so it renders as the null object and is never read as
  // a string.
  if (text) {
    kind_ = Kind::String;
    text_ = text;
  }
}

APMLogContext::APMLogContext(platform::Error error)
    : kind_(Kind::Error), error_(std::move(error)) {}

APMLogContext::APMLogContext(const platform::Value& value) {
  if (value.isNull()) return;
  if (const auto* s = value.stringIf()) {
    kind_ = Kind::String;
    text_ = *s;
  } else if (value.isInt() || value.isBool()) {
    kind_ = Kind::Integer;
    integer_ = value.asInt();
  } else if (const auto* d = value.doubleIf()) {
    kind_ = Kind::Double;
    double_ = *d;
  } else {
    kind_ = Kind::Object;
    // Only the platform class name is kept in text_; the contents go to detail_, which
    // description() shows and the encoded form leaves out.
    text_ = value.isList() ? "NSArray" : value.isMap() ? "NSDictionary" : "NSObject";
    detail_ = value.description();
  }
}

APMLogContext APMLogContext::exception(std::string name, std::string reason,
                                       std::vector<std::string> callStackSymbols) {
  APMLogContext c;
  c.kind_ = Kind::Exception;
  c.text_ = std::move(name);
  c.detail_ = std::move(reason);
  c.stack_ = std::move(callStackSymbols);
  return c;
}

APMLogContext APMLogContext::exception(const std::exception& e) {
  if (const auto* p = dynamic_cast<const platform::Exception*>(&e)) {
    return exception(p->name(), p->reason());
  }
  // typeid on a reference to a polymorphic type names the object's real class, so a
  // std::runtime_error caught as std::exception keeps its own name.
  return exception(demangle(typeid(e).name()), e.what());
}

APMLogContext APMLogContext::exception(std::exception_ptr e) {
  try {
    // Rethrowing a null exception_ptr is undefined, so it is skipped. A null pointer and a thrown
    // value that is not a std::exception both end as "UnknownException".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return exception(ex);
  } catch (...) {
  }
  return exception("UnknownException", "");
}

APMLogContext APMLogContext::object(std::string className, std::string description,
                                    const void* address) {
  APMLogContext c;
  c.kind_ = Kind::Object;
  c.text_ = std::move(className);
  c.detail_ = std::move(description);
  c.address_ = address;
  return c;
}

std::string APMLogContext::description() const {
  switch (kind_) {
    case Kind::Null:
      return "<null>";
    case Kind::String:
      return text_;
    case Kind::Integer:
      return std::to_string(integer_);
    case Kind::Double:
      return platform::Value(double_).description();
    case Kind::Error:
      return platform::format("Error Domain=%@ Code=%lld \"%@\"", error_.domain, error_.code,
                              error_.localizedDescription());
    case Kind::Exception:
      // The reason only; the name stays in text_, and stringWithLogMessage puts the engine frame
      // in front when it finds one.
      return detail_;
    case Kind::Object:
      if (detail_.empty()) return platform::format("<%@ %p>", text_, address_);
      return detail_;
  }
  return {};
}

// ---- APMMonitoringSampledData ----

APMMonitoringSampledData::APMMonitoringSampledData(const platform::Value& stored) {
  const platform::List* list = stored.listIf();
  // Each early return leaves entry_ unset, so a damaged array and the empty list written for no
  // sample both load as an empty sample.
  if (!list || list->size() != 4) return;
  const auto* context = (*list)[0].stringIf();
  const auto* population = (*list)[1].intIf();
  const auto* key = (*list)[2].stringIf();
  const auto* start = (*list)[3].dateIf();
  if (!context || !population || !key || !start) return;
  // The stored integer is 64 bits wide and population is 32, so a value out of range is refused
  // before the cast could change it.
  if (*population < std::numeric_limits<int32_t>::min() ||
      *population > std::numeric_limits<int32_t>::max()) {
    return;
  }
  entry_ = Entry{*context, static_cast<int32_t>(*population), *key, start->secondsSince1970};
}

void APMMonitoringSampledData::insert(const std::string& key, const std::string& encodedContext,
                                      double now, const std::function<uint32_t(uint32_t)>& draw) {
  if (!entry_) {
    entry_ = Entry{encodedContext, 1, key, now};
    return;
  }
  // Saturates rather than wrapping: a wrapped population would make the draw meaningless.
  if (entry_->population < std::numeric_limits<int32_t>::max()) ++entry_->population;
  // Every message ends up equally likely to be the one kept. At the third, population is 3 and
  // draw(3) returns 0 one time in three; each of the first two survives with 1/2 times 2/3, also
  // 1/3. The start date stays that of the first message, as the dispatch period is measured from
  // it.
  if (draw(static_cast<uint32_t>(entry_->population)) == 0) {
    entry_->key = key;
    entry_->context = encodedContext;
  }
}

platform::Value APMMonitoringSampledData::sampledData() const {
  platform::List list;
  if (entry_) {
    // The element order must match the one the constructor reads, or a saved sample would be
    // dropped at the next load.
    list = {platform::Value(entry_->context), platform::Value(int64_t{entry_->population}),
            platform::Value(entry_->key), platform::Value(platform::Date{entry_->start})};
  }
  return platform::Value(std::move(list));
}

// ---- APMMonitor ----

std::shared_ptr<APMMonitor> APMMonitor::initWithLibraryVersion(int64_t libraryVersion) {
  return initWithLogLevel(6, std::make_shared<APMASLLogger>(), libraryVersion);
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(int64_t logLevel,
                                                         std::shared_ptr<APMASLLogger> logger,
                                                         int64_t libraryVersion) {
  return initWithLogLevel(logLevel, std::move(logger), libraryVersion,
                          platform::Env::current().process.arguments);
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(int64_t logLevel,
                                                         std::shared_ptr<APMASLLogger> logger,
                                                         int64_t libraryVersion,
                                                         std::vector<std::string> arguments) {
  auto monitor =
      std::make_shared<APMMonitor>(Private{}, logLevel, std::move(logger), libraryVersion);
  // Start cannot move into the constructor: it calls weak_from_this, which gives an empty pointer
  // until a shared_ptr owns the monitor, and the queued block would then do nothing.
  monitor->start(std::move(arguments));
  return monitor;
}

APMMonitor::APMMonitor(Private, int64_t logLevel, std::shared_ptr<APMASLLogger> logger,
                       int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(logger ? std::move(logger) : std::make_shared<APMASLLogger>()),
      libraryVersion_(libraryVersion) {
  queue_ = platform::Env::current().queues->makeSerial("APMMonitorQueue");
  monitorDefaults_ = std::make_shared<APMUserDefaults>(std::string(kMonitorSuiteName));
  sharedDefaults_ = APMUserDefaults::sharedUserDefaults();
}

APMMonitor::~APMMonitor() = default;

std::shared_ptr<APMMonitor> APMMonitor::shared() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  // A monitor made under an environment that has since been replaced (a finished test's)
  // would queue onto queues nobody runs any more: make a new one for the current environment.
  // Every log line asks, from every thread: the factory is compared by address while it lives,
  // without taking a reference to it.
  static std::weak_ptr<platform::QueueFactory> madeWith;
  static const platform::QueueFactory* madeWithAddress = nullptr;
  const auto& queues = platform::Env::current().queues;
  // An expired weak_ptr means no factory was recorded or it has died, so its address proves
  // nothing: a new factory may have been allocated at the same place. The addresses are compared
  // only while the old one lives.
  const bool sameQueues = madeWith.expired() ? queues == nullptr : madeWithAddress == queues.get();
  if (!slot || (!installedForTesting() && !sameQueues)) {
    // sharedMutex is held while the monitor is made and is not recursive, so nothing run on this
    // thread by the construction may call shared().
    slot = initWithLibraryVersion(kAPMLibraryVersion);
    madeWith = queues;
    madeWithAddress = queues.get();
    installedForTesting() = false;
  }
  return slot;
}

void APMMonitor::resetForTesting(std::shared_ptr<APMMonitor> monitor) {
  std::lock_guard lock(sharedMutex());
  installedForTesting() = monitor != nullptr;
  sharedSlot() = std::move(monitor);
}

void APMMonitor::start(std::vector<std::string> arguments) {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // Blocks hold a weak pointer, so queued work does not keep a dropped monitor alive; each one
  // returns if the monitor has gone.
  queue_->async([weak, arguments = std::move(arguments)] {
    auto self = weak.lock();
    if (!self) return;
    // The order matters: migrate puts an old sample where loadSample reads it, and
    // debugModeAllowed_ must be set before the launch arguments, because the debug and verbose
    // switches refuse to turn on without it.
    self->migrate();
    self->loadSample();
    self->debugModeAllowed_.store(!APMAEU::isFAS());
    if (self->debugModeAllowed_.load()) self->processLaunchArguments(arguments);
  });
}

void APMMonitor::processLaunchArguments(const std::vector<std::string>& arguments) {
  auto has = [&](const char* a) {
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (arguments[i] == a) return true;
    }
    return false;
  };
  auto& env = platform::Env::current();
  bool coreConfiguration = env.runtime && env.runtime->classNamed("RZRConfiguration") != nullptr;
  // Set before the switches below, since setSharedLoggerLevel reads it. Both a debug argument and
  // the RZRConfiguration class are needed; one alone leaves the shared logger's level to this
  // monitor.
  deferToRZRLogger_.store((has("-RZRDebugDisabled") || has("-RZRDebugEnabled")) &&
                          coreConfiguration);

  auto stored = [&](const char* key) {
    return sharedDefaults_ && isYes(sharedDefaults_->objectForKey(key));
  };
  // Three outcomes: off, on, or unset, which leaves the switch and its stored key untouched. An
  // argument that disables beats both the stored key and an argument that enables.
  std::optional<bool> debug;
  if (has("-noAPMAnalyticsDebugEnabled") || has("-noRZRAnalyticsDebugEnabled") ||
      has("-RZRDebugDisabled")) {
    debug = false;
  } else if (stored(kDebugModeKey) || has("-APMAnalyticsDebugEnabled") ||
             has("-RZRAnalyticsDebugEnabled") || has("-RZRDebugEnabled")) {
    debug = true;
  }
  std::optional<bool> verbose;
  if (has("-APMAnalyticsVerboseLoggingDisabled") || has("-RZRAnalyticsVerboseLoggingDisabled")) {
    verbose = false;
  } else if (stored(kVerboseLoggingKey) || has("-APMAnalyticsVerboseLoggingEnabled") ||
             has("-RZRAnalyticsVerboseLoggingEnabled")) {
    verbose = true;
  }
  // Debug goes first because both switches write logLevel_. With both on, the level goes to 7 and
  // then 8; the other way round it would end at 7. Turning verbose off also reads the debug flag
  // to choose its level.
  if (debug) setDebugModeEnabled(*debug);
  if (verbose) setVerboseLoggingEnabled(*verbose);
}

// Moves the sample from the shared suite to the monitor's own in two recorded steps. State 1 means
// the copy is done and the old key is still to be removed, state 2 that nothing is left to do, so
// a process that stops in between resumes at the removal.
void APMMonitor::migrate() {
  if (!monitorDefaults_ || !sharedDefaults_) return;
  int64_t state = monitorDefaults_->objectForKey(kMigrationStateKey).asInt(0);
  if (state == 0) {
    platform::Value old = sharedDefaults_->objectForKey(kHealthMonitorKey);
    // A sample already in the monitor's suite wins over the old one, and an old value that is not
    // a list is not copied.
    if (old.isList() && monitorDefaults_->objectForKey(kHealthMonitorKey).isNull()) {
      monitorDefaults_->setObject(old, kHealthMonitorKey);
    }
    monitorDefaults_->setObject(int64_t{1}, kMigrationStateKey);
    // Synchronized before the old key is removed below, so that the copy is written out before its
    // source goes.
    monitorDefaults_->synchronize();
    state = 1;
  }
  if (state == 1) {
    sharedDefaults_->removeObjectForKey(kHealthMonitorKey);
    sharedDefaults_->synchronize();
    monitorDefaults_->setObject(int64_t{2}, kMigrationStateKey);
    monitorDefaults_->synchronize();
  }
}

void APMMonitor::loadSample() {
  sample_ = monitorDefaults_
                ? APMMonitoringSampledData(monitorDefaults_->objectForKey(kHealthMonitorKey))
                : APMMonitoringSampledData();
}

void APMMonitor::keepSample(const std::string& key, const std::string& encodedContext) {
  auto& env = platform::Env::current();
  auto random = env.random;
  sample_.insert(key, encodedContext, env.now(),
                 [random](uint32_t n) { return random ? random->uniform(n) : 0u; });
  // Kept all the same; the next save writes it.
  if (tSavingMonitor == this) return;
  requestSave();
}

void APMMonitor::requestSave() {
  // If three messages are queued in a row, the first one's save lines up behind the other two,
  // which find savePending_ set and add no save. The one save then writes a population that counts
  // all three.
  if (savePending_) return;
  savePending_ = true;
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  queue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first: a message kept after this point needs a save of its own.
    self->savePending_ = false;
    self->saveSample();
  });
}

void APMMonitor::saveSample() {
  if (!monitorDefaults_) return;
  // The destructor restores the mark however the save ends. It puts back the previous value rather
  // than null, in case another monitor's save is under way on this thread.
  struct Saving {
    const APMMonitor* outer = tSavingMonitor;
    explicit Saving(const APMMonitor* monitor) { tSavingMonitor = monitor; }
    ~Saving() { tSavingMonitor = outer; }
  } saving(this);
  monitorDefaults_->setObject(sample_.sampledData(), kHealthMonitorKey);
  monitorDefaults_->synchronize();
}

void APMMonitor::setSharedLoggerLevel(long level) {
  // While deferring, the shared logger's level is left as it is; logLevel_ and the flags still
  // change.
  if (!deferToRZRLogger_.load()) DVUSetLoggerLevel(level);
}

void APMMonitor::setDebugModeEnabled(bool enabled) {
  std::lock_guard lock(switchMutex_);
  // A request to enable while debug mode is not allowed takes the other branch, so it also removes
  // the stored key. When allowed, the key is what turns debug mode on again at the next launch.
  if (enabled && debugModeAllowed_.load()) {
    logLevel_.store(7);
    setSharedLoggerLevel(DVULoggerLevelDebug);
    if (sharedDefaults_) sharedDefaults_->setObject(true, kDebugModeKey);
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    setSharedLoggerLevel(DVULoggerLevelNotice);
    if (sharedDefaults_) sharedDefaults_->removeObjectForKey(kDebugModeKey);
    debugModeEnabled_.store(false);
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  std::lock_guard lock(switchMutex_);
  if (enabled && debugModeAllowed_.load()) {
    logLevel_.store(8);
    setSharedLoggerLevel(DVULoggerLevelDebug);
    if (sharedDefaults_) sharedDefaults_->setObject(true, kVerboseLoggingKey);
    verboseLoggingEnabled_.store(true);
  } else {
    // Turning verbose off returns to the level debug mode calls for: 7 while it is on, otherwise
    // 6.
    int64_t level = debugModeEnabled_.load() ? 7 : 6;
    logLevel_.store(level);
    setSharedLoggerLevel(APMASLLogger::DVULoggerLevelFromLogLevel(level));
    if (sharedDefaults_) sharedDefaults_->removeObjectForKey(kVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

// Unlike the debug switch, this neither asks debugModeAllowed_ nor touches the stored key, so the
// setting does not outlast the process.
void APMMonitor::setSSTDebugModeEnabled(bool enabled) {
  {
    std::lock_guard lock(switchMutex_);
    logLevel_.store(enabled ? 7 : 6);
    setSharedLoggerLevel(enabled ? DVULoggerLevelDebug : DVULoggerLevelNotice);
    debugModeEnabled_.store(enabled);
  }
  // Logged after the lock is released: an observer runs inside logWithLevel on this thread and
  // would deadlock if it used one of the switches.
  if (enabled) {
    logWithLevel(7, 24006, "SST debug mode is on");
  } else {
    logWithLevel(7, 24007, "SST debug mode is off");
  }
}

std::string APMMonitor::logTag() const {
  std::lock_guard lock(mutex_);
  return logTag_;
}

void APMMonitor::setLogTag(std::string tag) {
  std::lock_guard lock(mutex_);
  logTag_ = std::move(tag);
}

void APMMonitor::setObserverForTesting(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void APMMonitor::flush() {
  // On a serial queue an empty synchronous block returns once all earlier blocks have run.
  // DVULoggerFlush comes second because those blocks are what pass the lines to the logger.
  if (!queue_->isCurrent()) queue_->sync([] {});
  DVULoggerFlush();
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              APMLogContexts contexts) {
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    // Copied and called without the lock, so an observer may itself log or set the tag, both of
    // which take mutex_.
    observer = observer_;
  }
  // The shared logger's level decides here; logLevel_ is not consulted.
  bool loggable =
      DVUIsLoggableLevel(APMASLLogger::DVULoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
  bool monitorable = isMonitorableLevel(level);
  // Most lines, the debug ones on every event among them, go nowhere: no text is made for them.
  if (!observer && !loggable && !monitorable) return;
  std::string text(message);
  if (observer) observer(level, messageCode, text, contexts);
  if (!loggable && !monitorable) return;
  if (level >= 8 && !verboseLoggingEnabled_.load()) return;

  std::weak_ptr<APMMonitor> weak = weak_from_this();
  if (loggable) {
    // Rendered on the calling thread, but the tag is read when the block runs, so a setLogTag made
    // in between applies to this line.
    std::string line = stringWithLogMessage(text, level, contexts, encodeContexts_.load());
    queue_->async([weak, line = std::move(line), messageCode, level] {
      auto self = weak.lock();
      if (!self) return;
      self->logger_->logMessage(line, self->logTag(), messageCode, level);
    });
  }
  if (monitorable) {
    std::string encoded = encodedStringWithContextArray(contexts, false);
    std::vector<platform::Error> errors;
    for (const auto& c : contexts) {
      if (c.kind() == APMLogContext::Kind::Error) errors.push_back(c.error());
    }
    std::string monitorContext = APMMonitorContextString(errors);
    // For the contexts "disk" and 345 the encoded part is "-,100...999"; the error summary follows
    // after a comma, which is left out when there is none.
    if (!monitorContext.empty()) encoded += "," + monitorContext;
    std::string key = monitoringDataKeyWithMessage(text, level, libraryVersion_);
    if (tSavingMonitor == this) {
      // Logged by this monitor's own save, which holds the monitor queue.
      keepSample(key, encoded);
      return;
    }
    queue_->async([weak, key = std::move(key), encoded = std::move(encoded)] {
      auto self = weak.lock();
      if (!self) return;
      self->keepSample(key, encoded);
    });
  }
}

// Repeats the filter of logWithLevel, so the two must change together; otherwise callers would
// skip contexts for a line that is in fact logged.
bool APMMonitor::wouldLogWithLevel(int64_t level) const {
  {
    std::lock_guard lock(mutex_);
    if (observer_) return true;
  }
  bool loggable =
      DVUIsLoggableLevel(APMASLLogger::DVULoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
  if (!loggable && !isMonitorableLevel(level)) return false;
  return level < 8 || verboseLoggingEnabled_.load();
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
  std::optional<std::string> answer;
  auto work = [&] {
    double now = platform::Env::current().now();
    if (sample_.empty()) {
      // With no sample, "0:" reports that nothing was logged, at most once a period as long as the
      // caller passes its last time. The absolute difference also covers a clock that was set
      // back; a timestamp of 0 or less gives no answer.
      if (lastSampledTimestamp > 0 && std::fabs(now - lastSampledTimestamp) > samplePeriod) {
        answer = "0:";
      }
    } else if (now - sample_.startDate() > samplePeriod) {
      if (sample_.encodedContext().empty()) {
        answer = platform::format("%d:%@", sample_.population(), sample_.key());
      } else {
        // Three messages with "Failed" kept from level 1 and the context "-" give
        // "3:1E_130001:Failed:-". A sample no older than the period stays and gives no answer.
        answer = platform::format("%d:%@:%@", sample_.population(), sample_.key(),
                                  sample_.encodedContext());
      }
      sample_.clear();
    }
    // Saved at once, without waiting for requestSave, so that a sample already handed out is not
    // loaded and sent again after a restart.
    if (answer) saveSample();
  };
  if (queue_->isCurrent()) {
    work();
  } else {
    queue_->sync(work);
  }
  return answer;
}

void APMMonitor::clearMonitoringData() {
  // Only stored keys and the sample go; the debug flag and level in memory stay as they are. The
  // stored verbose key is kept too.
  auto work = [&] {
    if (sharedDefaults_) {
      sharedDefaults_->removeObjectForKey(kDebugModeKey);
      sharedDefaults_->removeObjectForKey(kHealthMonitorKey);
    }
    if (monitorDefaults_) monitorDefaults_->removeObjectForKey(kHealthMonitorKey);
    // With its key removed, reloading leaves the sample empty.
    loadSample();
  };
  if (queue_->isCurrent()) {
    work();
  } else {
    queue_->sync(work);
  }
}

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  static const std::array<const char*, 8> kDescriptions = {
      "ERROR", "ERROR", "ERROR", "WARNING", "WARNING", "WARNING", "NOTICE", "DEBUG"};
  // The table ends at 7, so level 8 has no description, like a level out of range.
  if (level < 0 || level >= static_cast<int64_t>(kDescriptions.size())) return std::nullopt;
  return std::string(kDescriptions[static_cast<size_t>(level)]);
}

// Together with isMonitorableLevel this sorts the levels: 0, 3 and 6 to 8 can only be printed, 2
// and 5 only sampled, 1 and 4 both.
bool APMMonitor::isSilentLevel(int64_t level) {
  return level == 2 || level == 5 || level < 0 || level > 8;
}

bool APMMonitor::isMonitorableLevel(int64_t level) {
  return level == 1 || level == 2 || level == 4 || level == 5 || level < 0 || level > 8;
}

std::string APMMonitor::stringWithLogMessage(const std::optional<std::string>& message, int64_t,
                                             const APMLogContexts& contexts, bool encodeContexts) {
  std::string text = !message           ? "(Message was nil)"
                     : message->empty() ? "(Message was empty)"
                                        : *message;
  if (contexts.empty()) return text;
  if (encodeContexts) return text + ": " + encodedStringWithContextArray(contexts, true);
  std::string out = text + ": ";
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i) out += ", ";
    const auto& c = contexts[i];
    if (c.kind() == APMLogContext::Kind::Exception) {
      // An exception shows its engine frame before the reason; without a matching frame the reason
      // stands alone.
      auto frame = engineFrame(c.callStackSymbols());
      out += frame ? platform::format("%@: %@", *frame, c.description()) : c.description();
    } else if (c.isNull()) {
      out += "(nil)";
    } else {
      out += c.description();
    }
  }
  return out;
}

std::string APMMonitor::encodedStringWithContextArray(const APMLogContexts& contexts,
                                                      bool insertSpaces) {
  std::string out;
  for (size_t i = 0; i < contexts.size(); ++i) {
    // The separator is written even around a null context, which encodes as nothing, so positions
    // can still be told apart: "a", null and 5 give "-,,5".
    if (i) out += insertSpaces ? ", " : ",";
    out += encodedStringWithContextObject(contexts[i]);
  }
  return out;
}

// Keeps the shape of a context but not its text: strings become "-" and objects "?". An error
// leaves its domain without the code, an exception its engine frame without the reason.
std::string APMMonitor::encodedStringWithContextObject(const APMLogContext& c) {
  switch (c.kind()) {
    case APMLogContext::Kind::Null:
      return "";
    case APMLogContext::Kind::String:
      return "-";
    case APMLogContext::Kind::Integer:
    case APMLogContext::Kind::Double:
      return encodeNumber(c);
    case APMLogContext::Kind::Exception:
      return engineFrame(c.callStackSymbols()).value_or("-");
    case APMLogContext::Kind::Error:
      return c.error().domain.empty() ? "-" : c.error().domain;
    case APMLogContext::Kind::Object:
      return "?";
  }
  return "?";
}

std::string APMMonitor::lastAPMSymbolFromException(const APMLogContext& exception) {
  return engineFrame(exception.callStackSymbols()).value_or(exception.text());
}

std::string APMMonitor::monitoringDataKeyWithMessage(const std::string& message, int64_t logLevel,
                                                     int64_t libraryVersion) {
  // Levels outside 0 to 5 get "?"; among sampled messages those are the levels below 0 or above 8.
  char letter = (logLevel >= 0 && logLevel <= 2)   ? 'E'
                : (logLevel >= 3 && logLevel <= 5) ? 'W'
                                                   : '?';
  return platform::format("%@%c_%lld:%@", "1", letter, libraryVersion, message);
}
