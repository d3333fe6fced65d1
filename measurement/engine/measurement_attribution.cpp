// Campaign attribution: opened URLs and the launch deep link kept in the attribution cache
// become campaign events on the worker queue.
#include <algorithm>

#include "measurement/base/aeu.h"
#include "measurement/base/counted_reply.h"
#include "measurement/base/monitor.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/campaign_attribution.h"
#include "measurement/reporting/deferred_deep_link.h"
#include "measurement/storage/persisted_config.h"
#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/runtime/user_activity.h"
#include "utilities/service_addresses.h"

using platform::Value;

// Turns opened links into campaign events and separately fetches deferred deep links over the
// network. A URL opened while the app runs is scheduled straight onto the worker queue. A launch
// URL is first written to the attribution cache, then read back, cleared and reported by
// reportStoredCampaignEventOnWorkerQueue. Both routes end in handleOpenURLOnWorkerQueue, which
// builds the event, handles it and then tells the listeners. The deferred link request gathers
// configuration, consent and identity into one context, and its reply updates the engine's pending
// flag and works on the same persistedConfig_ that supplies the retry count.
void APMMeasurement::handleNonFirstOpenEventURL(const platform::URL& url,
                                                double eventTimestampInSeconds,
                                                const std::optional<platform::URL>& referrerURL) {
  // Work for the worker queue is queued behind this call; waiting for it here would never end.
  const auto* current = platform::DispatchQueue::current();
  if (current && current->label() == scheduler_->workerQueue()->label()) {
    monitor()->logWithLevel(
        2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  if (url.string().empty()) return;
  Value extras;
  if (referrerURL && !referrerURL->string().empty()) {
    extras = Value{{Value("_ref"), Value(referrerURL->string())}};
  }
  // The URL and extras are captured by value because the caller's references may be gone by the
  // time the block runs. No click time is known on this route, so an empty Value is passed for it.
  scheduleWeakly("APMMeasurement:562",
                 [url, eventTimestampInSeconds, extras](APMMeasurement& engine) {
                   engine.handleOpenURLOnWorkerQueue(url, Value(), eventTimestampInSeconds, extras);
                 });
}

// Yields a link only when the activity is of the web browsing type and its webpageURL parses to a
// non-empty URL. A null activity, missing class support or any other activity is logged and gives
// nullopt.
std::optional<platform::URL> APMMeasurement::deepLinkFromUserActivity(
    const platform::runtime::ObjectPtr& userActivity) {
  if (!userActivity) {
    monitor()->logWithLevel(7, 23003, "User Activity is empty. User Activity");
    return std::nullopt;
  }
  const auto& registry = platform::Env::current().runtime;
  // The runtime registry may be absent, which is treated like a missing class. Both selectors must
  // exist on the class before the object is asked for anything.
  auto cls = registry ? registry->classNamed(platform::UserActivity::kClassName) : nullptr;
  if (!cls || !cls->instancesRespondTo("webpageURL") || !cls->instancesRespondTo("activityType")) {
    monitor()->logWithLevel(3, 23005, "NSUserActivity is not supported");
    return std::nullopt;
  }
  // Asked of the object itself: one of another class must not raise here.
  auto answer = [&](const char* selector) -> std::string {
    if (!userActivity->respondsToSelector(selector)) return {};
    const platform::runtime::Arg answered = userActivity->send(selector);
    const auto* text = answered.value().stringIf();
    return text ? *text : std::string();
  };
  if (answer("activityType") == platform::NSUserActivityTypeBrowsingWeb) {
    if (auto url = platform::URL::parse(answer("webpageURL")); url && !url->string().empty())
      return *url;
  }
  monitor()->logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                          {APMLogContext(userActivity->description())});
  return std::nullopt;
}

// Only fills the cache and passes the URL to the debug mode handler; no event is made here. Launch
// options that are not a map, or a URL entry that is missing, not a string or unparsable, leave
// the cache as it was.
void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
    const platform::Notification& notification) {
  // The launch options of this platform are plain values: a launch never brings a user
  // activity, only the URL the application was started with.
  const auto* options = notification.userInfo.mapIf();
  if (!options) return;
  auto found = options->find(Value(platform::appkit::UIApplicationLaunchOptionsURLKey));
  if (found == options->end() || !found->second.isString()) return;
  auto url = platform::URL::parse(*found->second.stringIf());
  if (!url) return;
  APMSetAttributionCache(*APMUserDefaults::sharedUserDefaults(), url->string(), std::nullopt);
  APMHandleSSTDebugModeWithURL(*url);
}

// The tests run from the widest permission to the narrowest: a system before iOS 14 passes at
// once, then a non-empty resettable device ID passes. Without one, only consent status 3 allows
// it; an empty ID with status 2 gives false.
bool APMMeasurement::shouldAllowClickID() const {
  // Click identifiers identify the device; keep them only where tracking is allowed.
  auto identity = APMIdentity::sharedInstance();
  if (!identity->iOS14OrAbove()) return true;
  auto rdid = identity->resettableDeviceID();
  if (rdid && !rdid->empty()) return true;
  return identity->appleConsentStatus() == 3;
}

// Must run off the main thread. The URL may be absent, as in an expired cache report, and the
// extras then carry the campaign. Everything the decision needs is copied into one input, and
// APMMakeCampaignAttribution alone decides whether there is an event.
void APMMeasurement::handleOpenURLOnWorkerQueue(const std::optional<platform::URL>& url,
                                                const Value& clickTimestampInMs,
                                                double eventTimestampInSeconds,
                                                const Value& extraParameters) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleOpenURLOnWorkerQueue");
  auto config = remoteConfigInstance();
  APMCampaignInput input;
  input.url = url;
  input.clickTimestampInMs = clickTimestampInMs;
  input.eventTimestampInSeconds = eventTimestampInSeconds;
  input.extraParameters = extraParameters;
  input.allowClickID = shouldAllowClickID();
  input.firstOpenTimestampMilliseconds = persistedConfig_->firstOpenTimestampMilliseconds();
  input.deepLinkURLEnabled = config->deepLinkURLEnabled();
  auto attribution = APMMakeCampaignAttribution(input);
  if (!attribution) return;
  // Stored before the event is built, so the ad campaign info is kept even if event creation below
  // yields nothing.
  if (attribution->adCampaignInfo) {
    persistedConfig_->setAdCampaignInfoBuffer(Value(std::move(*attribution->adCampaignInfo)));
  }
  auto event = APMEvent::initWithOrigin(attribution->origin, false, attribution->name,
                                        attribution->timestamp, 0, attribution->parameters);
  if (!event) return;
  handleInternalEventOnWorkerQueue(*event);
  APMAnalytics::notifyEventListeners(*event);
}

// Reports the cached link at most once per stored value: the cache is cleared before the event is
// handled. An absent or empty link returns early and touches nothing.
void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(
    std::optional<int64_t> clickTimestampInMs) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportStoredCampaignEventOnWorkerQueue");
  auto store = APMUserDefaults::sharedUserDefaults();
  auto link = store->stringForKey(APMUserDefaultsDeepLinkKey);
  if (!link || link->empty()) return;
  const double stored = store->doubleForKey(APMUserDefaultsDeepLinkOpenTimestampInSecondsKey);
  const auto referrer = store->stringForKey(APMUserDefaultsDeepLinkReferrerKey);
  std::string text = *link;
  Value extras = Value::map();
  // An expired cache loses both its link and its referrer; the fixed placeholder values are
  // reported in their place.
  if (APMIsAttributionCacheExpired(*store, remoteConfigInstance()->attributionCacheTTLInterval())) {
    text = "(not set)";
    extras = Value{{Value("utm_source"), Value("(not set)")},
                   {Value("utm_medium"), Value("(not set)")},
                   {Value("_cc"), Value(int64_t{1})}};
  } else {
    // The multiplication comes before the cast so that fractions of a second survive: 1700000000.5
    // seconds becomes 1700000000500 milliseconds, which is then handed over for rounding.
    extras.set(Value("_cc"), Value(APMAttributionTimestampMillisRoundedToPreviousHour(
                                 static_cast<int64_t>(stored * 1000))));
    if (referrer && !referrer->empty()) extras.set(Value("_ref"), Value(*referrer));
  }
  APMClearAttributionCache(*store);
  // "(not set)" is no URL: the expired report carries only its extras.
  std::optional<platform::URL> url;
  if (auto parsed = platform::URL::parse(text)) url = *parsed;
  // The event carries the stored open time in seconds, unrounded, rather than the time of this
  // report.
  handleOpenURLOnWorkerQueue(url, clickTimestampInMs ? Value(*clickTimestampInMs) : Value(), stored,
                             extras);
}

namespace {

// Shared by the permission check and the URL builder, so both judge by the same set of inputs.
// Each call reads the current values afresh, so consent changes between two calls are picked up.
APMDeferredDeepLinkContext deferredDeepLinkContext(const APMRemoteConfig& config,
                                                   APMEngineConsent& consent) {
  APMDeferredDeepLinkContext context;
  context.featureEnabled = config.isDeferredDeepLinkEnabled();
  // Only a numeric or boolean entry that is true enables the feature; a string such as "YES" in
  // the property list counts as off.
  const Value& flag = platform::Env::current().bundle->objectForInfoDictionaryKey(
      APMDeferredDeepLinkEnabledPlistKey);
  context.plistEnabled = flag.isNumber() && flag.asBool();
  context.maxRetryCount = config.maxDeferredDeepLinkRetryCount();
  context.adStorageDenied = consent.isAdStorageDenied();
  auto identity = APMIdentity::sharedInstance();
  context.hasLimitedAdTracking = identity->hasLimitedAdTracking();
  context.limitedAdTracking = identity->limitedAdTracking();
  context.serviceBase = utilities::serviceBaseAddress(utilities::Service::Attribution);
  context.libraryVersion = APMIdentity::dezAzizeduruviLibraryVersion();
  context.resettableDeviceID = identity->resettableDeviceID().value_or("");
  context.appID = identity->appID();
  const auto& arguments = platform::Env::current().process.arguments;
  // The launch argument has to match as a whole string, and it is not looked for at all when
  // isFAS() is true.
  context.debugArgument =
      !APMAEU::isFAS() && std::find(arguments.begin(), arguments.end(),
                                    APMDebugDeferredDeepLinkApplicationArgument) != arguments.end();
  // Left unset rather than empty, so later code has a single way to see that there are no signals.
  std::string signals = consent.consentSignals();
  if (!signals.empty()) context.consentSignals = signals;
  context.isDMARegion = config.isDMARegion();
  context.adUserDataDenied = consent.isAdUserDataDenied();
  context.corePlatformServices = config.corePlatformServices();
  context.adPersonalization = consent.adPersonalization();
  return context;
}

}  // namespace

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  auto context = deferredDeepLinkContext(*remoteConfigInstance(), *services_.consent);
  return APMShouldAllowRequestDeferredDeepLink(context, *persistedConfig_);
}

// Makes one attempt and does not call shouldAllowRequestDeferredDeepLink itself. When no URL can
// be built it returns before the pending flag is raised, since no reply would come to lower it
// again.
void APMMeasurement::requestDeferredDeepLink() {
  auto config = remoteConfigInstance();
  auto context = deferredDeepLinkContext(*config, *services_.consent);
  auto url = APMDeferredDeepLinkURL(context, persistedConfig_->deferredDeepLinkRetryCount());
  if (!url) return;
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(config->networkTimeout());
  // A weak reference keeps a slow request from prolonging the engine's life; if the engine is
  // gone, the reply is dropped.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  network_->getURL(
      url->string(), {}, scheduler_->workerQueue(), false,
      APMCountedReply("deferred deep link request",
                      [weak](const std::optional<platform::net::Response>& response,
                             const std::optional<platform::Bytes>& data,
                             const std::optional<platform::Error>& error) {
                        auto engine = weak.lock();
                        if (!engine) return;
                        // Lowered for success and failure alike, before either branch below runs.
                        engine->isNetworkRequestPending_ = false;
                        // No response at all counts as a failed attempt, as any status but 200, 204
                        // and 304.
                        const int64_t status = response ? response->statusCode : 0;
                        // A body cut at its limit leaves the status as the answer; the head of a
                        // body is no link.
                        const bool pastLimit = DVUNetworkReplyBodyExceededLimit(response, error);
                        // For an oversized body both the error and the data are withheld: a 200
                        // reply cut at the limit is handled as status 200 with no error and an
                        // empty body.
                        auto info = APMHandleDeferredDeepLinkResponse(
                            status, pastLimit ? std::nullopt : error,
                            pastLimit ? platform::Bytes() : data.value_or(platform::Bytes()),
                            *engine->persistedConfig_);
                        // Only a non-empty map counts as a link. It is copied into the block for
                        // the main queue, as the local result ends with this callback; every other
                        // outcome updates the schedule instead.
                        if (info && info->mapIf() && !info->mapIf()->empty()) {
                          platform::Env::current().mainQueue()->async(
                              [offered = *info] { APMHandleDeferredDeepLinkInfo(offered); });
                        } else {
                          engine->updateSchedule();
                        }
                      }));
}
