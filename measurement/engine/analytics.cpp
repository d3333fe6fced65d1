/*
 * Forms the entry through which an app starts analytics and sends it events, user properties,
 * links and settings. Calls are checked and copied on the caller's thread, then pass through an
 * operation queue, held until start, to a serial queue where the engine is looked up and called.
 * Settings that must work before start go to the serial queue directly. Start queues the engine's
 * creation there before releasing held calls, so they find it ready. One mutex guards the shared
 * state; listeners and the interceptor are copied out under it and used after it is released.
 */
#include "measurement/engine/analytics.h"

#include <map>
#include <mutex>

#include "measurement/base/aeu.h"
#include "measurement/base/errors.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/base/scheduler.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/consent_services.h"
#include "measurement/engine/identity.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_util.h"
#include "measurement/rules/numeric_string.h"
#include "measurement/storage/persisted_config.h"
#include "platform/appkit/application.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/runtime/runtime.h"
#include "utilities/app_delegate_interceptor.h"
#include "utilities/app_delegate_swizzler.h"

using platform::Value;

namespace {

// Counts resets not yet completed: resetAnalyticsData raises it and a successful engine reset
// removes it, so a value left over means a reset failed or did not run.
constexpr const char* kResetRetryCount = "reset_retry_count";
constexpr const char* kNeedFirstOpenAfterReset = "need_first_open_after_reset";
// Holds the new identifier from the moment a reset is asked for until the engine has carried it
// out; appInstanceID prefers it meanwhile.
constexpr const char* kAppInstanceIDAfterReset = "app_instance_id_after_reset";
constexpr const char* kDeferredAnalyticsCollection = "deferred_analytics_collection";
constexpr const char* kConsentSettingsOnStart = "consent_settings_on_start";
// Serves both as the notification's name and as the key of the new setting in its userInfo.
constexpr const char* kConfigurationSetEnabled = "RZRAnalyticsConfigurationSetEnabledNotification";
// How long a quit whose wait ran out lets the blocks already running end before it counts.
constexpr double kQuitRunningGraceSeconds = 1;
// How long a quit waits for the reply of a request, from when the request went out: an upload
// the quit itself starts, once the events before it are stored, gets all of it.
constexpr double kQuitReplySeconds = 5;

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

// Reads the clock of the current Env, so times follow whichever environment is installed. It does
// not take the state mutex and may be called while that is held.
double now() { return platform::Env::current().clock->now(); }

bool classExists(const std::string& name) {
  return platform::Env::current().runtime->classNamed(name) != nullptr;
}

// Class-level state. Queues are made from the Env current at first use.
struct State {
  // Not recursive: entryEnabled, storage, ensureQueues and loadTimestamp lock it themselves and
  // must not be called by a holder.
  std::mutex mutex;
  // Made suspended and resumed by start. Its tasks do no work themselves; they pass the real task
  // on to serialQueue.
  platform::QueuePtr operationQueue;
  platform::QueuePtr serialQueue;
  // Used synchronously, to read the time and queue an event as one step.
  platform::QueuePtr timestampQueue;
  std::shared_ptr<APMUserDefaults> storage;
  // Empty until load, a reset or the first read sets it.
  std::optional<double> loadTimestamp;
  bool loaded = false;
  bool appDelegateProxyCreated = false;
  bool started = false;
  // False before start, then the start option, then the engine's own answer once it is
  // initialized; setAnalyticsEnabled changes it later.
  bool enabled = false;
  // Set from the start options. While it is true, requests to enable are refused but requests to
  // disable still pass.
  bool deactivated = false;
  // Serial queue only.
  std::map<APMEventListenerToken, std::shared_ptr<const APMEventListener>> listeners;
  bool hasListenerMap = false;
  // Listeners asked for (counted at the call, before their addition is queued) and not
  // removed since: while none is, no event is copied and queued for them.
  int64_t listenersRequested = 0;
  APMLogEventInterceptor interceptor;
  APMOpenURLListener openURLListener;
  std::optional<platform::ObserverToken> configurationObserver;
  // Keeps the registration of the quit callbacks for as long as the entry is in use.
  std::shared_ptr<void> quitWork;
  // Set before the main queue is asked to register it; that block looks here again and registers
  // nothing if it has been cleared.
  std::shared_ptr<platform::storekit::SKPaymentTransactionObserver> paymentObserver;
};

// The shared instance's part as payment-queue observer.
class APMPaymentQueueObserver : public platform::storekit::SKPaymentTransactionObserver {
 public:
  void paymentQueueUpdatedTransactions(
      platform::storekit::SKPaymentQueue&,
      const std::vector<platform::storekit::SKPaymentTransaction>& transactions) override {
    APMAnalytics::paymentQueueUpdatedTransactions(transactions);
  }
};

State& state() {
  static State s;
  return s;
}

// Creates queues, storage and the error sink once; the operation queue stands for all of them,
// since they are set together under the lock. A method that needs a queue or the storage goes
// through here first, because calls may arrive before start.
void ensureQueues() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.operationQueue) return;
  auto& queues = *platform::Env::current().queues;
  s.operationQueue = queues.makeSerial(APMAnalyticsOperationQueueLabel);
  // Held until start.
  s.operationQueue->suspend();
  s.serialQueue = queues.makeSerial(APMAnalyticsQueueLabel);
  s.timestampQueue = queues.makeSerial(APMAnalyticsTimestampQueueLabel);
  s.storage = std::make_shared<APMUserDefaults>(std::string(APMAnalyticsSuiteName));
  // Refused public calls are reported as internal "_err" events.
  APMSetErrorEventSink(
      [](const std::string& origin, const std::string& name, const APMParameters& parameters) {
        // This takes the state mutex, so an error must not be reported by code that holds it.
        APMAnalytics::logInternalEventWithOrigin(
            origin, name, APMEventParamObjectFromDictionary(parameters, false));
      });
}

// Hands out a shared pointer, so the caller can use the store after the lock is released and even
// if a reset replaces it.
std::shared_ptr<APMUserDefaults> storage() {
  ensureQueues();
  std::lock_guard lock(state().mutex);
  return state().storage;
}

bool entryEnabled() {
  std::lock_guard lock(state().mutex);
  return state().enabled;
}

// The initializer registers the reset once per process, and the mention in startWithAppID keeps
// the constant in use.
const bool registered = [] {
  APMAddResetForTesting([] { APMAnalytics::resetForTesting(); });
  return true;
}();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queues.

platform::QueuePtr APMAnalytics::queue() {
  ensureQueues();
  std::lock_guard lock(state().mutex);
  return state().serialQueue;
}

// Skips the operation queue: the task can run before start and ahead of operations still held
// there. Use it for what must take effect without a start, and queueOperationWithBlock for what
// must keep its order with events.
void APMAnalytics::dispatchAsyncOnSerialQueue(platform::Block task) {
  queue()->async(APMQueuedWork::counted(std::move(task)));
}

namespace {

// Two hops through two serial queues keep the order of the calls. The count taken by the caller
// travels inside the task, so it covers the time spent on both queues.
void queueOperation(platform::Block counted) {
  ensureQueues();
  platform::QueuePtr operations, serial;
  {
    // Both handles are copied under one lock so that they belong to the same set of queues;
    // queueing itself happens outside it.
    std::lock_guard lock(state().mutex);
    operations = state().operationQueue;
    serial = state().serialQueue;
  }
  operations->async([serial, task = std::move(counted)] { serial->async(task); });
}

}  // namespace

void APMAnalytics::queueOperationWithBlock(platform::Block task) {
  // Counted from now until it has run on the serial queue, its wait on both queues included.
  queueOperation(APMQueuedWork::counted(std::move(task)));
}

void APMAnalytics::queueEventOperationWithBlock(platform::Block task) {
  // Counted as an event as well, which is the number endQueuedWork reports as left when the
  // process quits.
  queueOperation(APMQueuedWork::countedEvent(std::move(task)));
}

// Matches the single suspend in ensureQueues. The started flag keeps start from calling it twice.
void APMAnalytics::unsuspendOperationQueue() {
  ensureQueues();
  std::lock_guard lock(state().mutex);
  state().operationQueue->resume();
}

// Compares labels rather than queue objects. It lets listener and interceptor changes made from a
// task on the serial queue take effect at once; on a thread with no current queue the answer is
// false.
bool APMAnalytics::isCurrentQueueSerialQueue() {
  auto* current = platform::DispatchQueue::current();
  return current && current->label() == APMAnalyticsQueueLabel;
}

bool APMAnalytics::isAnalyticsEnabled() { return entryEnabled(); }

void APMAnalytics::load() {
  // Taken before waiting for the lock, so contention does not shift it. Later calls change
  // nothing.
  const double loadedAt = now();
  std::lock_guard lock(state().mutex);
  if (state().loaded) return;
  state().loaded = true;
  state().loadTimestamp = loadedAt;
}

void APMAnalytics::createAppDelegateProxy() {
  {
    // The flag is set before the swizzler runs, so a second caller returns even while the first is
    // still installing, and the lock is not held during that work.
    std::lock_guard lock(state().mutex);
    if (state().appDelegateProxyCreated) return;
    state().appDelegateProxyCreated = true;
  }
  DVUAppDelegateSwizzler::proxyOriginalDelegate();
  // The registration's identifier is of no use: the interceptor stays for the process.
  (void)DVUAppDelegateSwizzler::registerAppDelegateInterceptor(
      APMAppDelegateInterceptor::sharedInstance());
}

void APMAnalytics::maybeEnableTagManager() {
  // Looked up by name at run time, so there is no link dependency. An absent class is normal and
  // is not logged; a class without the method is.
  auto tagManager = platform::Env::current().runtime->classNamed("TAGRuntime");
  if (!tagManager) return;
  if (!tagManager->respondsTo("initializeSharedInstance")) {
    log(2, 25016, "TAGRuntime class doesn't define initializeSharedInstance");
    return;
  }
  tagManager->send("initializeSharedInstance");
}

namespace {

// The end of a quit's wait. Nothing more starts: an upload an alarm would start now could only
// be cancelled by the exit, and the counts below are then what is lost, not what might still
// get stored before the queues stop. What the lines say is what the close decided: a request
// whose reply came first is handled, not cancelled.
void endQueuedWork() {
  APMQueuedWork::close(kQuitRunningGraceSeconds);
  bool said = false;
  if (auto requests = APMQueuedWork::cancelledRequests(); !requests.empty()) {
    std::string names;
    // Joins the names with a comma: "a" and "b" become "a, b".
    for (const auto& name : requests) names += (names.empty() ? "" : ", ") + name;
    // What they carried stays stored for the next life: nothing is lost.
    log(3, 25062, "Quitting before the network requests have been answered. Cancelling",
        {APMLogContext(names)});
    said = true;
  }
  if (const long events = APMQueuedWork::pendingEvents(); events > 0) {
    log(1, 25061, "Quitting before the queued work has run. Events left",
        {APMLogContext(static_cast<int64_t>(events))});
    said = true;
  }
  // The queues stop with the process: the lines are written before they do.
  if (said) APMMeasurement::monitor()->flush();
}

}  // namespace

// Returns whether all counted work ended within the given seconds. Once started, the work is
// closed in either case, so nothing new begins after this returns, even when the wait succeeded.
bool APMAnalytics::finishQueuedWork(double seconds) {
  bool started;
  {
    std::lock_guard lock(state().mutex);
    started = state().started;
  }
  // Before start the operation queue holds its calls for a start that has not come: nothing
  // would run them.
  if (!started) return true;
  const bool done = APMQueuedWork::waitUntilDone(seconds);
  endQueuedWork();
  return done;
}

// ---------------------------------------------------------------------------------------------
// Start.

bool APMAnalytics::validateSafelistedEvents(const Value& object) {
  // One bad name rejects the list as a whole rather than being skipped, and an empty list is
  // valid.
  if (!object.isList()) {
    log(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  for (const Value& name : *object.listIf()) {
    if (!APMDataTypeValidator::isValidInternalEventName(name, nullptr)) {
      log(0, 25035, "Invalid event name for safelisting. Name", {APMLogContext(name)});
      return false;
    }
  }
  return true;
}

// Checks first whether another component owns data collection, then claims the start, wires up
// consent and identity, reads the options, queues the engine's creation and finally releases held
// calls. The early refusals return before the start is claimed, so held calls stay held and a
// later call may still succeed.
void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const Value& options, const platform::Sender& configuration) {
  (void)registered;
  if (classExists("RZRADatabase")) {
    log(1, 25029,
        "Detected an older version of Davazi Analytics for Rozororu framework. Data collection "
        "will be disabled. Please upgrade to the latest version of Davazi Analytics for Rozororu");
    return;
  }
  // With the RZRAnalytics class present, only origin "fa" may start. Without it, a non-empty
  // service file path means that class is expected to do the collecting, so this start steps back;
  // with neither, any origin goes on.
  const bool facadePresent = classExists("RZRAnalytics");
  if (facadePresent && origin != "fa") {
    log(3, 25026, "Deferring to Rozororu for event data collection");
    return;
  }
  if (!facadePresent) {
    auto path = APMDavaziServiceFileUtil::davaziServiceInfoPlistPath();
    if (path && !path->empty()) {
      log(0, 25027, "Deferring to Davazi Analytics for Rozororu for event data collection");
      return;
    }
  }
  // Options that are not a map, or are empty, count as none given, and the defaults below apply.
  const bool hasOptions = options.isMap() && !options.empty();
  if (hasOptions) {
    // Handled before the started check, so a repeated start can still change the log tag. An
    // unusable tag is logged and start goes on.
    const Value& tag = options["app_measurement_log_tag"];
    if (tag.isString() && !tag.stringIf()->empty()) {
      APMMeasurement::monitor()->setLogTag(*tag.stringIf());
    } else {
      log(2, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }
  ensureQueues();
  {
    // Test and set under one lock, so of two simultaneous starts one goes on. This also ensures
    // that the queue is resumed once.
    std::lock_guard lock(state().mutex);
    if (state().started) return;
    state().started = true;
  }
  {
    // Calls already answered (an event's success included) are stored, and the replies of the
    // requests under way handled, before the process goes: the quit waits for them once its
    // main loop has ended, serving the main queue that replies hop through.
    auto work = platform::appkit::addQuitWork(
        {[](double seconds) { return APMQueuedWork::waitUntilDone(seconds); },
         [](bool) { endQueuedWork(); },
         [] { return APMQueuedWork::repliesDueBy(kQuitReplySeconds); }});
    std::lock_guard lock(state().mutex);
    state().quitWork = std::move(work);
  }
  APMAnalyticsConsent::setDelegate(APMMakeConsentEntryDelegate());
  // The engine's existence is checked first, so "no engine yet" comes back as an empty optional
  // instead of an identity being asked for too early.
  APMIdentifiers::setEngineIdentityLookup([]() -> std::optional<std::shared_ptr<APMIdentity>> {
    if (!APMMeasurement::hasSharedInstance()) return std::nullopt;
    return APMIdentity::sharedInstance();
  });
  auto services = APMCurrentEngineServices();
  // Loads the stored settings just while the source still reads 100, so settings that already came
  // from elsewhere are not replaced.
  if (services.consent->consentSource() == 100) services.consent->loadPersistedConsentSettings();
  platform::Env::current().notifications->post("kRZRAnalyticsWillStartNotification");

  bool deactivated = false, enabled = true;
  std::vector<std::string> safelist;
  if (hasOptions) {
    // Non-numeric values are ignored: a text such as "NO" leaves collection enabled, as does an
    // absent key.
    const Value& enabledOption = options["ROZORORU_ANALYTICS_COLLECTION_ENABLED"];
    if (enabledOption.isNumber()) enabled = enabledOption.asBool();
    const Value& deactivatedOption = options["ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED"];
    if (deactivatedOption.isNumber()) deactivated = deactivatedOption.asBool();
    const Value& list = options["safelisted_events"];
    // If validation fails the safelist stays empty and start continues.
    if (!list.isNull() && validateSafelistedEvents(list)) {
      for (const Value& name : *list.listIf()) safelist.push_back(name.asString());
    }
    // Collects the consent options that are present, whatever their values. With none of the four
    // given nothing is written, so an object stored earlier stays.
    Value consent = Value::map();
    for (const char* key :
         {"ad_storage", "analytics_storage", "ad_user_data", "ad_personalization"}) {
      if (options.contains(Value(key))) consent.set(Value(key), options[Value(key)]);
    }
    if (!consent.empty()) storage()->setObject(consent, kConsentSettingsOnStart);
  }
  {
    // Provisional values, so isAnalyticsEnabled has an answer before the engine exists; the block
    // below replaces the enabled flag.
    std::lock_guard lock(state().mutex);
    state().deactivated = deactivated;
    state().enabled = enabled;
  }

  // Goes straight to the serial queue, before the operation queue is resumed at the end. Held
  // events and properties therefore arrive after the engine exists; in the other order they would
  // find none and be dropped.
  dispatchAsyncOnSerialQueue([appID, origin, enabled, deactivated, safelist] {
    // Application ID and origin are handed to the identity before the engine is initialized. The
    // ID is written for origin "fa" and then only if it changed.
    auto identity = APMCurrentEngineServices().identity;
    if (identity) {
      if (origin == "fa" && appID != identity->appIDFromDMP()) identity->setAppIDFromDMP(appID);
      identity->setIdentifiersOrigin(origin);
    }
    APMMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    if (auto engine = APMMeasurement::sharedInstance())
      engine->setMeasurementDelegate(sharedInstance());
    if (!DVUAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
      // A proxy switched off is logged, whereas a deactivated start installs none without a word.
      // Installation itself is sent to the main queue.
      log(6, 25036, "App Delegate Proxy is disabled");
    } else if (!deactivated) {
      platform::Env::current().mainQueue()->async([] { createAppDelegateProxy(); });
    }
    {
      // Without an engine nothing is collected, and queries answer at once.
      auto engine = APMMeasurement::sharedInstance();
      std::lock_guard lock(state().mutex);
      state().enabled = engine && engine->wasEnabledDuringInitialization();
    }
    maybeEnableTagManager();
  });

  if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
  {
    auto observer = std::make_shared<APMPaymentQueueObserver>();
    std::lock_guard lock(state().mutex);
    state().paymentObserver = observer;
  }
  // Registration happens later, on the main queue. The observer is read from the state again
  // there, so a reset in between means nothing is added.
  platform::Env::current().mainQueue()->async([] {
    std::shared_ptr<platform::storekit::SKPaymentTransactionObserver> observer;
    {
      std::lock_guard lock(state().mutex);
      observer = state().paymentObserver;
    }
    if (observer)
      platform::storekit::SKPaymentQueue::defaultQueue()->addTransactionObserver(observer);
  });
  // Must stay last: it lets the held calls flow to the serial queue, behind the initialization
  // queued above.
  unsuspendOperationQueue();
}

// ---------------------------------------------------------------------------------------------
// Enabling.

void APMAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  // Skips the operation queue, so the setting also works before start. Without an engine just the
  // flag and, if asked, the persisted state change.
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    // Stored as 1 for on and 2 for off, and before the check for deactivation, so the choice is
    // kept even when enabling is refused for this run.
    if (persistSetting)
      APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(enabled ? 1 : 2);
    {
      std::lock_guard lock(state().mutex);
      if (state().deactivated && enabled) return;
      state().enabled = enabled;
    }
    if (auto engine = APMMeasurement::sharedInstance()) engine->setEnabled(enabled);
  });
}

void APMAnalytics::handleSetEnabled(const platform::Notification& notification) {
  const Value& value = notification.userInfo[Value(kConfigurationSetEnabled)];
  // A change that arrives by notification lasts for this run, as it is passed on without being
  // persisted.
  if (!value.isNumber()) {
    log(4, 25000, "Received setEnabled notification without NSNumber");
    return;
  }
  setAnalyticsEnabled(value.asBool(), false);
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(
    const platform::Sender& configuration) {
  // Replaces an existing observation, so repeated calls do not deliver one notification twice. A
  // null configuration just ends the old one.
  std::optional<platform::ObserverToken> previous;
  {
    std::lock_guard lock(state().mutex);
    previous = std::move(state().configurationObserver);
    // Moving from an optional leaves it engaged, so it is emptied explicitly.
    state().configurationObserver.reset();
  }
  // Removed outside the lock: a delivery running now may be waiting for it.
  previous.reset();
  if (!configuration) return;
  auto token = platform::Env::current().notifications->addObserver(
      kConfigurationSetEnabled, configuration, nullptr,
      [](const platform::Notification& n) { APMAnalytics::handleSetEnabled(n); });
  std::lock_guard lock(state().mutex);
  state().configurationObserver = std::move(token);
}

// ---------------------------------------------------------------------------------------------
// Events.

void APMAnalytics::logEventWithName(const std::string& name, const Value& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Value& parameters) {
  // The check for names the app may use applies to this overload; internal events take the
  // overload below directly. A refused name is reported as an error, with code 13 for failure 4
  // and code 2 otherwise, and counted in the engine's diagnostics once that exists.
  uint64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicEventName(Value(name), &failure)) {
    APMLogErrorEventWithParameters(failure == 4 ? 13 : 2, Value(name), 40, Value(name));
    queueOperationWithBlock([] {
      if (auto engine = APMMeasurement::sharedInstance())
        engine->incrementDiagnosticsSignal("event_dropped_count", "invalid_event_name");
    });
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const Value& parameters) {
  Value copied = parameters;
  auto reporters = APMCurrentEngineReporters();
  // A screen view goes to the screen reporter with the present time instead of being queued as an
  // ordinary event here.
  if (name == "screen_view") {
    reporters->trackScreenWithParameters(copied, now());
    return;
  }
  Value screen;
  APMParameters typed;
  bool hasScreen = false;
  // One of the three screen keys is enough to show that the caller named a screen; the current one
  // is then not added. Parameters that are not a map count as having none.
  if (const auto* map = copied.mapIf()) {
    for (const char* key : {"_si", "_sc", "_sn"}) hasScreen |= map->find(Value(key)) != map->end();
  }
  // Read on the caller's thread, so the event carries the screen shown when it was logged and not
  // the one shown when the queue gets to it.
  if (!hasScreen) screen = reporters->screenParameters();
  platform::QueuePtr timestampQueue;
  ensureQueues();
  {
    std::lock_guard lock(state().mutex);
    timestampQueue = state().timestampQueue;
  }
  // The time and the queue position are taken together, so their orders agree.
  timestampQueue->sync([&] {
    // Without the shared queue, one thread could read time 10, another read 11 and queue first,
    // and the later event would be stored ahead of the earlier one.
    double timestamp = now();
    queueEventOperationWithBlock([origin, isPublicEvent, name, copied, timestamp, screen] {
      logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, copied, timestamp, false, false,
                                      screen);
    });
  });
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Value& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static const auto instance = std::make_shared<APMAnalytics>();
  return instance;
}

void APMAnalytics::logInternalEventWithOriginOnInstance(const std::string& origin,
                                                        const std::string& name,
                                                        const Value& parameters) {
  Value copied = parameters;
  // Origin "am" may pass the identifier as text: "123" becomes the integer 123. Text that is not
  // numeric is logged and the event still goes out with it unchanged.
  if (origin == "am" && copied.isMap()) {
    // A copy, not a reference, because set() below replaces the entry it was read from.
    const Value adEventID = copied[Value("_aeid")];
    if (const auto* text = adEventID.stringIf()) {
      if (APMIsValidNumericString(*text)) {
        copied.set(Value("_aeid"), Value(APMInt64Reading(adEventID)));
      } else {
        log(2, 25024, "AdEvent ID string is not a number");
      }
    }
  }
  logInternalEventWithOrigin(origin, name, copied);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              double timestamp, const Value& parameters) {
  // The caller supplies the time, so the timestamp queue is not needed. The screen is still
  // captured now, and "screen_view" gets no special treatment on this path.
  Value copied = parameters;
  Value screen;
  bool hasScreen = false;
  if (const auto* map = copied.mapIf()) {
    for (const char* key : {"_si", "_sc", "_sn"}) hasScreen |= map->find(Value(key)) != map->end();
  }
  if (!hasScreen) screen = APMCurrentEngineReporters()->screenParameters();
  queueEventOperationWithBlock([origin, name, copied, timestamp, screen] {
    logEventOnSerialQueueWithOrigin(origin, false, name, copied, timestamp, false, false, screen);
  });
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const Value& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  Value copied = parameters;
  // Adds no current screen: the null passed as the last argument lets the serial step take screen
  // keys out of the parameters instead, if the origin allows it.
  queueEventOperationWithBlock(
      [origin, isPublicEvent, name, copied, timestamp, ignoreEnabled, ignoreInterceptor] {
        logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, copied, timestamp,
                                        ignoreEnabled, ignoreInterceptor, Value());
      });
}

void APMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, const Value& parameters,
                                                   double timestamp, bool ignoreEnabled,
                                                   bool ignoreInterceptor,
                                                   const Value& addedScreenParameters) {
  Value params = parameters;
  Value screen = addedScreenParameters;
  // For a forwarded event that bypasses the interceptor and came without a screen, the screen keys
  // are moved out of the parameters: {_sn: "Home", x: 1} becomes screen {_sn: "Home"} and
  // parameters {x: 1}. Other events keep such keys where they are.
  if (APMDataTypeValidator::isValidForwardedEventOrigin(Value(origin), nullptr) &&
      ignoreInterceptor && (screen.isNull() || screen.empty()) && params.isMap()) {
    Value extracted = Value::map();
    for (const char* key : {"_sn", "_sc", "_si"}) {
      if (params.contains(Value(key))) {
        extracted.set(Value(key), params[Value(key)]);
        params.erase(Value(key));
      }
    }
    if (!extracted.empty()) screen = extracted;
  }
  auto engine = APMMeasurement::sharedInstance();
  // An event that reaches this point without an engine is dropped.
  if (!engine) return;
  APMLogEventInterceptor interceptor;
  bool enabled;
  {
    // Both are read when the event runs, not when it was logged, so disabling analytics also
    // affects events still queued. The interceptor is copied so that it is not called with the
    // mutex held.
    std::lock_guard lock(state().mutex);
    interceptor = state().interceptor;
    enabled = state().enabled;
  }
  engine->logEventWithOrigin(origin, isPublicEvent, name, params, timestamp, enabled, ignoreEnabled,
                             ignoreInterceptor, interceptor, screen);
}

// ---------------------------------------------------------------------------------------------
// User properties.

namespace {

// The engine is looked up when the task runs. If there is none then, the work is dropped silently,
// so whatever must survive that case needs its own operation.
void queueToEngine(std::function<void(APMMeasurement&)> work) {
  APMAnalytics::queueOperationWithBlock([work = std::move(work)] {
    if (auto engine = APMMeasurement::sharedInstance()) work(*engine);
  });
}

void personalizedAdsStep(const Value& value) {
  // The choice is kept whether or not an engine exists yet; only "_npa" needs one.
  APMAnalytics::queueOperationWithBlock([value] {
    bool enabled = entryEnabled();
    if (!enabled) log(7, 25033, "Personalized Ads property changed while Analytics is disabled");
    auto persisted = APMPersistedConfig::sharedInstance();
    auto consent = APMCurrentEngineServices().consent;
    // Null withdraws the choice: the stored setting is cleared, and the ad personalization consent
    // is unset if there is one. Other values are stored as a boolean.
    if (value.isNull()) {
      persisted->setAllowPersonalizedAds(Value());
      if (consent->adPersonalization()) consent->unsetAdPersonalization();
    } else {
      persisted->setAllowPersonalizedAds(Value(APMBooleanReading(value)));
    }
    if (!enabled) return;
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    double t = now();
    // Asked after the choice has been stored, so the answer can reflect it. An empty answer means
    // there is nothing to say about personalization, and "_npa" is removed rather than set to 0.
    auto npa = engine->shouldDisableAdPersonalization();
    if (npa) {
      engine->setUserAttribute(APMUserAttribute::initWithOrigin("auto", "_npa", APMValue(*npa), t));
    } else {
      engine->removeUserAttribute(
          APMUserAttribute::initWithOrigin("auto", "_npa", APMValue(int64_t{0}), t));
    }
  });
}

}  // namespace

void APMAnalytics::setUserPropertyString(const Value& value, const std::string& name) {
  // Handled before the name check because it is a setting under a property's name and is not
  // stored as one.
  if (name == "allow_personalized_ads") {
    personalizedAdsStep(value);
    return;
  }
  // Null means removal, which is decided before the type check that would otherwise reject it.
  if (value.isNull()) {
    removeUserAttributeForName(name);
    return;
  }
  uint64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), &failure)) {
    APMLogErrorEventWithParameters(failure == 4 ? 15 : 6, Value(name), 24, Value(name));
    return;
  }
  if (!value.isString()) {
    log(0, 25003, "User property must be NSString. Value", {APMLogContext(value)});
    return;
  }
  APMValue typed(*value.stringIf());
  if (!APMDataTypeValidator::isValidPublicUserAttributeValue(&typed, &failure)) {
    // Failure 2 is turned into an error event carrying the value; other failures drop the property
    // without a report.
    if (failure == 2) APMLogErrorEventWithParameters(7, Value(name), 24, value);
    return;
  }
  setInternalUserProperty(value, name, "app");
}

void APMAnalytics::setUserID(const Value& userID) {
  if (userID.isNull()) {
    // "_lair" is stored for users with a user ID, so it goes together with that ID. Both removals
    // are queued in this order.
    removeInternalUserAttributeForName("_id");
    removeInternalUserAttributeForName("_lair");
  } else if (userID.isString()) {
    setInternalUserProperty(userID, "_id", "app");
  } else {
    log(0, 25004, "User ID must be NSString. User ID", {APMLogContext(userID)});
  }
}

void APMAnalytics::setUserAttributeNumber(const Value& value, const std::string& name) {
  uint64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), &failure)) {
    APMLogErrorEventWithParameters(failure == 4 ? 15 : 6, Value(name), 24, Value(name));
    return;
  }
  // A value that is not a number is ignored without a log line. Numbers are stored with origin
  // "auto", unlike text properties, which use "app".
  if (!value.isNumber()) return;
  setInternalUserProperty(value, name, "auto");
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  // An invalid name is ignored quietly here, whereas setting a property with that name reports an
  // error.
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(Value(name), nullptr)) return;
  removeInternalUserAttributeForName(name);
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Taken at the call, so the removal carries the time it was asked for even if it waits for
  // start.
  double t = now();
  queueToEngine([name, t](APMMeasurement& engine) {
    engine.removeUserAttribute(APMUserAttribute::initWithOrigin("", name, APMValue(0.0), t));
  });
}

// The common path for setting properties. Name, origin, type and value are checked in that order
// on the caller's thread, and a finished attribute with the time of the call is queued for the
// engine.
void APMAnalytics::setInternalUserProperty(const Value& value, const std::string& name,
                                           const std::string& origin) {
  uint64_t failure = 0;
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(Value(name), &failure)) {
    APMLogErrorEventWithParameters(6, Value(name), 24, Value(name));
    return;
  }
  // Characters as the platform counts them, not bytes: a non-ASCII origin of 32 still fits.
  if (origin.empty() || apm_UTF16Length(origin) > 32) {
    log(2, 25005, "Unable to set user property. Origin is invalid. Origin, name",
        {APMLogContext(origin), APMLogContext(name)});
    return;
  }
  if (value.isNull()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  auto typed = APMValue::valueFromObject(value);
  // A kind of value that cannot be represented as an APMValue is dropped without a report.
  if (!typed) return;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(&*typed, name, &failure)) {
    if (failure == 2) {
      // The error event shows the value if it was text or a number; for anything else it carries
      // null.
      Value shown = value.isString() || value.isNumber() ? Value(typed->description()) : Value();
      APMLogErrorEventWithParameters(7, Value(name), 24, shown);
    }
    return;
  }
  auto attribute = APMUserAttribute::initWithOrigin(origin, name, *typed, now());
  // An attribute that could not be built is not queued, so the engine is not given a null one.
  if (!attribute) return;
  queueToEngine([attribute](APMMeasurement& engine) { engine.setUserAttribute(attribute); });
}

void APMAnalytics::userPropertiesIncludingInternal(bool includeInternal, platform::QueuePtr queue,
                                                   std::function<void(Value)> callback) {
  // Even the argument checks run as part of the operation, so before start neither a log line nor
  // an answer comes. The engine's result is passed on to the caller's queue and the callback does
  // not run on the serial queue.
  queueOperationWithBlock([includeInternal, queue, callback] {
    if (!callback) {
      log(2, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      log(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue to answer on, the main queue receives an empty map.
      platform::Env::current().mainQueue()->async([callback] { callback(Value::map()); });
      return;
    }
    // This also answers when no engine could be made, because start sets the flag to false in that
    // case.
    if (!entryEnabled()) {
      log(5, 25008, "Cannot query for public user properties when Analytics is disabled");
      queue->async([callback] { callback(Value::map()); });
      return;
    }
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    engine->userPropertiesIncludingInternal(includeInternal, [queue, callback](Value result) {
      queue->async([callback, result] { callback(result); });
    });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, platform::QueuePtr queue,
                                              std::function<void(int64_t)> callback) {
  // Unlike the property query, the arguments are checked right away on the caller's thread. A
  // refused call is logged and its callback is not invoked.
  if (origin.empty()) {
    log(2, 25009,
        "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (!queue) {
    log(2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
        {APMLogContext(origin)});
    return;
  }
  if (!callback) {
    log(2, 25011,
        "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be "
        "nil. Origin",
        {APMLogContext(origin)});
    return;
  }
  queueToEngine([origin, queue, callback](APMMeasurement& engine) {
    engine.maxUserPropertiesForOrigin(
        origin, [queue, callback](int64_t n) { queue->async([callback, n] { callback(n); }); });
  });
}

// ---------------------------------------------------------------------------------------------
// Identity, session and reset.

std::optional<std::string> APMAnalytics::appInstanceID() {
  auto services = APMCurrentEngineServices();
  // Checked before anything else, so a denied analytics storage hides even an identifier kept from
  // a reset.
  if (services.consent->isAnalyticsStorageDenied()) return std::nullopt;
  // A reset still waiting for the engine already shows its new identifier here, so callers do not
  // get the old one after asking for a reset.
  auto afterReset = appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty()) return afterReset;
  if (!services.identity) return std::nullopt;
  return services.identity->appInstanceID();
}

// Records the reset in storage at once and leaves the engine's part to a queued task. If no
// identifier can be generated it stops after the load time, retry count and first-open flag have
// been set.
void APMAnalytics::resetAnalyticsData() {
  setLoadTimestamp(now());
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  auto services = APMCurrentEngineServices();
  std::string identifier = services.identity ? services.identity->randomAppInstanceID() : "";
  if (identifier.empty()) {
    log(1, 25039, "Cannot generate a new app instance ID");
    return;
  }
  std::optional<std::string> passed = identifier;
  // With storage denied the identifier is not kept, and the engine receives an empty string
  // instead.
  if (services.consent->isAnalyticsStorageDenied()) {
    passed.reset();
  } else {
    setAppInstanceIDAfterReset(identifier);
  }
  queueToEngine([passed](APMMeasurement& engine) {
    // On failure both the retry count and the pending identifier stay in storage.
    if (!engine.resetAnalyticsDataWithAppInstanceID(passed.value_or(""))) {
      log(1, 25037, "Failed to reset Analytics data");
      return;
    }
    storage()->removeObjectForKey(kResetRetryCount);
    // Two quick resets store A and then B. When A's task finishes, the stored value is B, so it
    // must stay until B's own task clears it.
    if (passed && appInstanceIDAfterReset() == passed) setAppInstanceIDAfterReset(std::nullopt);
  });
}

int64_t APMAnalytics::resetRetryCount() { return storage()->integerForKey(kResetRetryCount); }

void APMAnalytics::setResetRetryCount(int64_t count) {
  // Counts below one are represented by an absent key rather than a stored zero.
  if (count < 1) {
    storage()->removeObjectForKey(kResetRetryCount);
  } else {
    storage()->setInteger(count, kResetRetryCount);
  }
}

bool APMAnalytics::needFirstOpenAfterReset() {
  return storage()->boolForKey(kNeedFirstOpenAfterReset);
}
void APMAnalytics::setNeedFirstOpenAfterReset(bool value) {
  storage()->setBool(value, kNeedFirstOpenAfterReset);
}
void APMAnalytics::removeNeedFirstOpenAfterReset() {
  storage()->removeObjectForKey(kNeedFirstOpenAfterReset);
}
std::optional<std::string> APMAnalytics::appInstanceIDAfterReset() {
  return storage()->stringForKey(kAppInstanceIDAfterReset);
}
void APMAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& value) {
  if (value) {
    storage()->setObject(Value(*value), kAppInstanceIDAfterReset);
  } else {
    storage()->removeObjectForKey(kAppInstanceIDAfterReset);
  }
}
Value APMAnalytics::deferredAnalyticsCollection() {
  return storage()->numberForKey(kDeferredAnalyticsCollection);
}
void APMAnalytics::setDeferredAnalyticsCollection(const Value& value) {
  storage()->setObject(value, kDeferredAnalyticsCollection);
}

double APMAnalytics::loadTimestamp() {
  std::lock_guard lock(state().mutex);
  // Taken when the class is first used in the process.
  if (!state().loadTimestamp) state().loadTimestamp = now();
  return *state().loadTimestamp;
}

void APMAnalytics::setLoadTimestamp(double timestamp) {
  std::lock_guard lock(state().mutex);
  state().loadTimestamp = timestamp;
}

void APMAnalytics::handleOpenURL(const platform::URL& url,
                                 const std::optional<std::string>& metadata) {
  // Hides the function of the same name in this body. The link is dated when it was opened, not
  // when the queue reaches it.
  const double now = platform::Env::current().now();
  // Runs at once on the caller's thread and so does not wait for start.
  APMHandleSSTDebugModeWithURL(url);
  queueOperationWithBlock([url, metadata, now] {
    if (auto engine = APMMeasurement::sharedInstance()) {
      engine->incrementDiagnosticsSignal("handle_open_url", metadata.value_or(""));
      engine->handleNonFirstOpenEventURL(url, now);
    }
    // Looked up outside the engine check, so the listener hears of the link even when there is no
    // engine.
    APMOpenURLListener listener;
    {
      std::lock_guard lock(state().mutex);
      listener = state().openURLListener;
    }
    // Called without the lock: the listener may call back into the entry.
    if (listener) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const platform::runtime::ObjectPtr& userActivity,
                                      const std::optional<std::string>& metadata) {
  const double now = platform::Env::current().now();
  queueOperationWithBlock([userActivity, metadata, now] {
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    engine->incrementDiagnosticsSignal("handle_user_activity", metadata.value_or(""));
    auto link = APMMeasurement::deepLinkFromUserActivity(userActivity);
    if (!link || link->string().empty()) return;
    std::optional<platform::URL> referrer;
    // The selector is tested before it is sent because not every activity object has it. A
    // referrer that is missing, not text or not parseable leaves the link to be handled without
    // one.
    if (userActivity->respondsToSelector("referrerURL")) {
      const platform::runtime::Arg answered = userActivity->send("referrerURL");
      if (const auto* text = answered.value().stringIf()) {
        if (auto parsed = platform::URL::parse(*text)) referrer = *parsed;
      }
    }
    engine->handleNonFirstOpenEventURL(*link, now, referrer);
  });
}

void APMAnalytics::setOpenURLListener(APMOpenURLListener listener) {
  // Set through the serial queue directly, so a listener given before start is in place when held
  // links are released.
  dispatchAsyncOnSerialQueue([listener = std::move(listener)]() mutable {
    std::lock_guard lock(state().mutex);
    state().openURLListener = std::move(listener);
  });
}

void APMAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completionHandler) {
  DVUNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
}

void APMAnalytics::setSessionTimeoutInterval(double seconds) {
  dispatchAsyncOnSerialQueue([seconds] {
    // Negative values are refused and zero is passed on. Until the engine has its components, the
    // value goes to the persisted configuration instead.
    if (seconds < 0) {
      log(4, 25060, "Session timeout interval cannot be set to a negative value");
      return;
    }
    auto engine = APMMeasurement::sharedInstance();
    if (engine && engine->didInitializeComponents()) {
      engine->setSessionTimeoutInterval(seconds);
    } else {
      APMPersistedConfig::sharedInstance()->setSessionTimeoutValue(Value(seconds));
    }
    log(7, 25059, "Session timeout interval set. (s)", {APMLogContext(seconds)});
  });
}

void APMAnalytics::sessionIDWithCompletion(
    std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  if (!completion) {
    log(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  // Does not wait for start: an early caller gets session 0 with an error instead of silence.
  dispatchAsyncOnSerialQueue([completion] {
    auto global = platform::Env::current().queues->global();
    // Completions run on a global queue, so a slow one cannot hold up the serial queue and the
    // events behind it.
    auto answer = [global, completion](int64_t sessionID, std::optional<platform::Error> error) {
      global->async([completion, sessionID, error] { completion(sessionID, error); });
    };
    auto engine = APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
    if (engine && engine->didInitializeComponents()) {
      engine->sessionIDWithCompletion(answer);
    } else {
      answer(0, apm_errorWithCode(13, "Analytics uninitialized"));
    }
  });
}

void APMAnalytics::setDefaultEventParameters(const Value& parameters) {
  Value copied = parameters;
  queueToEngine([copied](APMMeasurement& engine) { engine.setDefaultEventParameters(copied); });
}

void APMAnalytics::paymentQueueUpdatedTransactions(
    const std::vector<platform::storekit::SKPaymentTransaction>& transactions) {
  // The vector is copied because the payment queue's reference need not last until the operation
  // runs. Whether analytics is enabled is judged at that later moment.
  queueOperationWithBlock([copied = transactions] {
    if (!entryEnabled()) return;
    auto engine = APMMeasurement::sharedInstance();
    if (!engine) return;
    engine->filterPurchaseTransactions(
        copied, [](std::vector<platform::storekit::SKPaymentTransaction> kept) {
          APMInAppPurchaseTransactionReporter::sharedInstance()
              ->paymentQueueUpdatedFilteredTransactions(kept);
        });
  });
}

void APMAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    const std::optional<platform::Date>& purchaseDate,
    const std::optional<platform::Date>& originalPurchaseDate,
    const std::optional<platform::Date>& subscriptionExpirationDate,
    const std::optional<platform::Date>& cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  // Goes directly to the reporter on the caller's thread, without either queue and without a check
  // of the enabled flag here.
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}

void APMAnalytics::setODMUserData(const Value& userData) {
  Value copied = userData;
  queueOperationWithBlock([copied] {
    if (!entryEnabled()) {
      log(4, 25044, "Analytics is disabled. User data not set.");
      return;
    }
    if (auto engine = APMMeasurement::sharedInstance()) engine->setODMUserData(copied);
  });
}

// ---------------------------------------------------------------------------------------------
// Listeners and interceptor.

void APMAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  // Replacement keeps its place among events: those logged before it still meet the previous
  // interceptor. On the serial queue it is stored at once, since queueing would let events already
  // waiting run first.
  auto store = [interceptor = std::move(interceptor)]() mutable {
    std::lock_guard lock(state().mutex);
    state().interceptor = std::move(interceptor);
  };
  if (isCurrentQueueSerialQueue()) {
    store();
  } else {
    queueOperationWithBlock(std::move(store));
  }
}

std::optional<APMEventListenerToken> APMAnalytics::addLogEventListener(APMEventListener listener) {
  if (!listener) {
    log(2, 25012, "Attempted addition of nil log event listener.");
    return std::nullopt;
  }
  auto shared = std::make_shared<const APMEventListener>(std::move(listener));
  // The token is built from the shared listener and returned at once, even if the addition itself
  // is still queued.
  APMEventListenerToken token(shared);
  {
    std::lock_guard lock(state().mutex);
    // Raised before the addition is queued, so an event logged right after this call is already
    // copied for the new listener and queued behind its addition.
    ++state().listenersRequested;
  }
  auto add = [token, shared] {
    std::lock_guard lock(state().mutex);
    state().hasListenerMap = true;
    state().listeners[token] = shared;
  };
  if (isCurrentQueueSerialQueue()) {
    add();
  } else {
    queueOperationWithBlock(add);
  }
  return token;
}

void APMAnalytics::removeLogEventListener(const std::optional<APMEventListenerToken>& token) {
  if (!token) {
    log(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  auto remove = [token = *token] {
    std::lock_guard lock(state().mutex);
    if (!state().hasListenerMap) {
      log(2, 25014, "Attempted removal of nil log event listener.");
      return;
    }
    // The count drops just when an entry was erased. Removing the same token twice therefore
    // cannot bring it below the number of listeners still wanted.
    if (state().listeners.erase(token) == 0) {
      log(2, 25015, "Attempted removal of log event listener with invalid token.");
    } else {
      --state().listenersRequested;
    }
  };
  if (isCurrentQueueSerialQueue()) {
    remove();
  } else {
    queueOperationWithBlock(std::move(remove));
  }
}

void APMAnalytics::notifyEventListeners(const APMEvent& event) {
  {
    std::lock_guard lock(state().mutex);
    if (state().listenersRequested == 0) return;
  }
  auto copy = event.copy();
  if (!copy) return;
  // Queued as a plain operation: a copy waiting for listeners is not an event left to store, so it
  // stays out of the count reported at quit.
  queueOperationWithBlock([event = *copy] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const APMEvent& event) {
  // Calling from a copied list lets a listener add or remove listeners without meeting the held
  // mutex or breaking the iteration. One removed during the round still receives this event, kept
  // alive by its shared pointer. The order is that of the tokens in the map, not of registration.
  std::vector<std::shared_ptr<const APMEventListener>> listeners;
  {
    std::lock_guard lock(state().mutex);
    for (const auto& [token, listener] : state().listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) (*listener)(event);
}

bool APMIsAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

void APMAnalytics::resetForTesting() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A null operation queue makes ensureQueues build everything anew from whichever Env is current
  // by then.
  s.operationQueue = nullptr;
  s.serialQueue = nullptr;
  s.timestampQueue = nullptr;
  s.storage = nullptr;
  s.loadTimestamp.reset();
  s.loaded = false;
  s.appDelegateProxyCreated = false;
  s.started = false;
  s.enabled = false;
  s.deactivated = false;
  s.listeners.clear();
  s.hasListenerMap = false;
  s.listenersRequested = 0;
  s.interceptor = nullptr;
  s.openURLListener = nullptr;
  s.configurationObserver.reset();
  s.quitWork.reset();
  s.paymentObserver.reset();
  APMAnalyticsConsent::setDelegate(nullptr);
  APMIdentifiers::setEngineIdentityLookup(nullptr);
  // Undoes the close made by finishQueuedWork, which would otherwise carry over into the next test
  // of the process.
  APMQueuedWork::reopenForTesting();
  // The proxy start installs is process-wide too.
  DVUAppDelegateSwizzler::resetForTesting();
  APMAppDelegateInterceptor::resetForTesting();
}
