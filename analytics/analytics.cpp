/*
 * Passes the process's analytics calls to the engine's static entry, APMAnalytics, adding checks
 * and conversions where the engine needs plain values. load() has to run first: it loads the
 * engine classes and libraries, then puts a start method on a runtime class so that
 * startWithConfiguration can be reached by name. That start hands over the options first, then
 * requests the installation identifier and observes its changes, each change repeating the
 * request. Store transactions are read, checked against the device and flattened into simple
 * arguments before they go on. The observation token is the state that changes between calls, and
 * a mutex guards it.
 */
#include "analytics/analytics.h"

#include <mutex>

#include "analytics/analytics_connector.h"
#include "core/app.h"
#include "core/configuration.h"
#include "core/options.h"
#include "core/rozororu_version.h"
#include "installations/installations.h"
#include "installations/installations_id_controller.h"
#include "measurement/base/monitor.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/in_app_purchase_item.h"
#include "measurement/rules/log_names.h"
#include "platform/env/env.h"
#include "platform/foundation/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/storekit/storekit.h"

using platform::Bytes;
using platform::Value;

namespace {

// The mutex covers the token, which is replaced by observeRozororuInstallationIDChanges and
// dropped by resetForTesting, possibly from different threads.
struct FacadeState {
  std::mutex mutex;
  std::optional<platform::ObserverToken> installationIDObserver;
};

// Allocated on first use and never deleted, so a call that arrives during static destruction at
// exit still finds a live mutex. C++ makes the initialization of a local static thread-safe, so no
// lock is needed to reach it.
FacadeState& state() {
  static FacadeState* s = new FacadeState;
  return *s;
}

void log(int64_t level, int64_t code, const std::string& message) {
  APMMeasurement::monitor()->logWithLevel(level, code, message);
}

// Keeps the context's value category, so a temporary such as a formatted event name reaches the
// monitor as an rvalue, while the caller's error object in updateRozororuInstallationID is passed
// as an lvalue.
template <class C>
void log(int64_t level, int64_t code, const std::string& message, C&& context) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::forward<C>(context));
}

bool defaultAppConfigured() { return RZRApp::isDefaultAppConfigured(); }

// Shared end of both hashed calls. The length is judged before any conversion, so 64 hexadecimal
// characters log the warning and still go on as 32 bytes. Any length other than 32 or 64 is warned
// about but handed on as it is: 20 bytes stay 20 bytes. An absent value becomes zero bytes, which
// logs the warning and is handed on empty. The only input that stops here is 64 bytes that do not
// read as hexadecimal.
void handHashed(const std::optional<Bytes>& input, const char* key, int64_t warningCode,
                const char* warning) {
  Bytes bytes = input.value_or(Bytes{});
  if (bytes.size() != 32) log(4, warningCode, warning);
  if (bytes.size() == 64) {
    // The length is already known to be 64, so an empty result can only mean a character that is
    // not hexadecimal.
    auto corrected = APMCorrectedBytes(bytes);
    // Text that is not hexadecimal would turn into zero bytes; hand nothing on instead.
    if (!corrected) {
      log(4, warningCode, "Hashed value is not hexadecimal. User data not set.");
      return;
    }
    bytes = std::move(*corrected);
  }
  APMAnalytics::setODMUserData(Value{{key, Value(std::move(bytes))}});
}

// Gives 0 to 15 in either letter case, so 'b' and 'B' both give 11. The -1 has to be tested before
// digits are combined, because it would otherwise distort the byte.
int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Length is the only sign of hexadecimal text: a value of 64 raw bytes is read as characters too.
// The result is either complete or absent, never partly converted.
std::optional<Bytes> APMCorrectedBytes(const Bytes& bytes) {
  if (bytes.size() != 64) return bytes;
  Bytes out;
  out.reserve(32);
  for (size_t i = 0; i < 64; i += 2) {
    int high = hexDigit(bytes[i]), low = hexDigit(bytes[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first character of a pair is the high half: "4f" gives 4 * 16 + 15 = 79, which is 0x4f.
    // The largest pair, "ff", gives 255, so the cast loses nothing.
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

// Either test is enough: an event of origin "am" skips whatever its name, and "_xa" or "_xu" skips
// whatever its origin.
bool APMShouldEventSkipInterceptorAndListeners(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

void RZRAnalytics::load() {
  // First open and the engine's start are timed from here.
  APMAnalytics::load();
  // The engine's class observes the launch from now on, so the launch URL reaches it.
  APMMeasurement::load();
  RZRInstallations::load();
  RZRAnalyticsConnector::load();
  auto runtime = platform::Env::current().runtime;
  // Without a runtime the engine and the libraries above are loaded all the same; only the lookup
  // by class name is unavailable.
  if (!runtime) return;
  // A class already defined under this name is reused, and the respondsTo checks below keep
  // methods it already has. This is what lets load() run again without adding a method twice.
  auto cls = runtime->classNamed(kRZRAnalyticsClassName);
  if (!cls) cls = runtime->defineClass(kRZRAnalyticsClassName);
  if (!cls) return;
  // The engine shows this version in its start line.
  if (!cls->respondsTo("topLevelVersion")) {
    cls->addClassMethod("topLevelVersion",
                        [](platform::runtime::Class&, const platform::runtime::Args&) {
                          return platform::runtime::Arg(Value(topLevelVersion()));
                        });
  }
  if (cls->respondsTo(kRZRAnalyticsStartSelector)) return;
  cls->addClassMethod(kRZRAnalyticsStartSelector,
                      [](platform::runtime::Class&, const platform::runtime::Args& args) {
                        // Both pointers stay null when an argument is missing or holds another
                        // type, so a call with too few arguments still starts the engine.
                        // startWithConfiguration therefore has to accept null options.
                        std::shared_ptr<RZRAnalyticsConfiguration> configuration;
                        std::shared_ptr<RZROptions> options;
                        if (args.size() > 0) {
                          if (auto c = args[0].as<std::shared_ptr<RZRAnalyticsConfiguration>>())
                            configuration = *c;
                        }
                        if (args.size() > 1) {
                          if (auto o = args[1].as<std::shared_ptr<RZROptions>>()) options = *o;
                        }
                        startWithConfiguration(configuration, options);
                        return platform::runtime::Arg();
                      });
}

// The class has no fields; the one object exists so that the instance forms, which the connector
// calls, have something to be called on.
std::shared_ptr<RZRAnalytics> RZRAnalytics::sharedInstance() {
  static std::shared_ptr<RZRAnalytics> instance = std::make_shared<RZRAnalytics>();
  return instance;
}

std::string RZRAnalytics::topLevelVersion() { return kRZRRozororuVersion; }

// The origin "app" marks the event as the application's own. The configured check is made in the
// three-argument overload, so it need not be repeated here.
void RZRAnalytics::logEventWithName(const std::string& name, const Value& parameters) {
  logEventWithOrigin("app", name, parameters);
}

void RZRAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const Value& parameters) {
  // An event logged before the default instance is configured is dropped here, not kept for later.
  // The name goes into the log through the formatter rather than raw.
  if (!defaultAppConfigured()) {
    log(3, 25018, "Event not logged. RozororuApp not configured.", APMFormattedEventName(name));
    return;
  }
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void RZRAnalytics::setUserPropertyString(const Value& value, const std::string& name) {
  if (!defaultAppConfigured()) {
    log(3, 25019, "User property not set. RozororuApp not configured.",
        APMFormattedUserPropertyName(name));
    return;
  }
  APMAnalytics::setUserPropertyString(value, name);
}

void RZRAnalytics::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!defaultAppConfigured()) {
    log(3, 25051, "Email address not set. RozororuApp not configured.");
    return;
  }
  // An absent address is handed on as an empty string under the same key, so the engine is called
  // in that case as well. The phone number below is treated the same way.
  APMAnalytics::setODMUserData(Value{{"email_address", emailAddress.value_or("")}});
}

void RZRAnalytics::initiateOnDeviceConversionMeasurementWithPhoneNumber(
    const std::optional<std::string>& phoneNumber) {
  if (!defaultAppConfigured()) {
    log(3, 25052, "Phone number not set. RozororuApp not configured.");
    return;
  }
  APMAnalytics::setODMUserData(Value{{"phone_number", phoneNumber.value_or("")}});
}

void RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<Bytes>& hashedEmailAddress) {
  if (!defaultAppConfigured()) {
    log(3, 25053, "Hashed email address not set. RozororuApp not configured.");
    return;
  }
  // Reached only after the configured check, so an unconfigured process logs 25053 alone and no
  // length warning.
  handHashed(hashedEmailAddress, "hashed_email_address", 25056,
             "Hashed email address should be 32 bytes (256 bits)");
}

void RZRAnalytics::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<Bytes>& hashedPhoneNumber) {
  if (!defaultAppConfigured()) {
    log(3, 25054, "Hashed phone number not set. RozororuApp not configured.");
    return;
  }
  handHashed(hashedPhoneNumber, "hashed_phone_number", 25057,
             "Hashed phone number should be 32 bytes (256 bits)");
}

bool RZRIsSystemVersionAtLeast(RZRSystemVersion version) {
  return platform::storekit::Store::current()->hasInterfaceOf(version.major, version.minor);
}

// The numbers are passed to the engine as the productType argument, so they must stay fixed. An
// unknown type shares 0 with the non-consumable one and cannot be told apart from it afterwards.
int64_t apmIntValue(const platform::storekit::ProductType& type) {
  using platform::storekit::ProductType;
  if (type == ProductType::nonConsumable()) return 0;
  if (type == ProductType::consumable()) return 1;
  if (type == ProductType::nonRenewable()) return 2;
  if (type == ProductType::autoRenewable()) return 3;
  return 0;
}

// Reports the outcome without stopping anything: logTransaction passes the result on as isVerified
// and logs the transaction either way.
bool RZRAnalytics::verifyTransactionWithDeviceVerification(const Bytes& deviceVerification,
                                                           const std::optional<std::string>& uuid,
                                                           const std::string& nonce) {
  bool valid = APMIsValidTransactionDeviceVerification(deviceVerification, uuid, nonce);
  if (!valid) log(4, 25058, "StoreKit 2 transaction device verification failed");
  return valid;
}

// Turns the store's object into the flat argument list of logTransactionWithProductID. Fields
// newer than the store's interface keep their defaults: where 14.2 is available but 16.0 is not,
// the offer is read and the environment stays absent.
void RZRAnalytics::logTransaction(const platform::storekit::Transaction& transaction) {
  bool isFreeTrial = false, isIntroductoryOffer = false;
  // The version is tested before the offer is touched. The two flags come from different fields
  // and are independent: an introductory offer with the payment mode "freeTrial" sets both.
  if (RZRIsSystemVersionAtLeast(kRZRTransactionOfferMinimumVersion) && transaction.offer) {
    isFreeTrial = transaction.offer->paymentMode == "freeTrial";
    isIntroductoryOffer = transaction.offer->type == "introductory";
  }
  std::optional<std::string> environment;
  if (RZRIsSystemVersionAtLeast(kRZRTransactionEnvironmentMinimumVersion))
    environment = transaction.environment;
  // The platform hands both identifiers over in the upper-case UUID form.
  auto uuidString = [](const std::string& text) {
    // Parsing and printing again gives both identifiers one spelling, so a difference in letter
    // case does not affect the device check. Text that is not a UUID passes through unchanged.
    auto uuid = platform::UUID::parse(text);
    return uuid ? uuid->string() : text;
  };
  std::optional<std::string> deviceID = platform::storekit::AppStore::deviceVerificationID();
  if (deviceID) deviceID = uuidString(*deviceID);
  // The device identifier may be absent; it is then passed on absent, and the verification decides
  // the result.
  bool isVerified = verifyTransactionWithDeviceVerification(
      transaction.deviceVerification, deviceID, uuidString(transaction.deviceVerificationNonce));
  // Numeric identifiers become decimal text here, and the store's revocation date takes the place
  // of the cancellation date. Several neighbouring parameters share a type, so swapped arguments
  // would compile without complaint.
  logTransactionWithProductID(
      transaction.productID, std::to_string(transaction.id), std::to_string(transaction.originalID),
      transaction.webOrderLineItemID, apmIntValue(transaction.productType), isFreeTrial,
      isIntroductoryOffer, transaction.purchasedQuantity, transaction.purchaseDate,
      transaction.originalPurchaseDate, transaction.expirationDate, transaction.revocationDate,
      environment, isVerified);
}

void RZRAnalytics::logTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    const std::optional<platform::Date>& purchaseDate,
    const std::optional<platform::Date>& originalPurchaseDate,
    const std::optional<platform::Date>& subscriptionExpirationDate,
    const std::optional<platform::Date>& cancellationDate,
    const std::optional<std::string>& environment, bool isVerified) {
  APMAnalytics::logTransactionWithProductID(
      productID, transactionID, originalTransactionID, webOrderLineItemID, productType, isFreeTrial,
      isIntroductoryOffer, paymentQuantity, purchaseDate, originalPurchaseDate,
      subscriptionExpirationDate, cancellationDate, environment, isVerified);
}

void RZRAnalytics::setUserID(const Value& userID) { APMAnalytics::setUserID(userID); }
void RZRAnalytics::setAnalyticsCollectionEnabled(bool enabled) {
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}
// The fixed string "manual" goes along with the URL, as it does with a user activity below.
void RZRAnalytics::handleOpenURL(const platform::URL& url) {
  APMAnalytics::handleOpenURL(url, std::string("manual"));
}
void RZRAnalytics::handleUserActivity(const platform::runtime::ObjectPtr& userActivity) {
  APMAnalytics::handleUserActivity(userActivity, std::string("manual"));
}
void RZRAnalytics::setOpenURLListener(APMOpenURLListener listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void RZRAnalytics::setSessionTimeoutInterval(double seconds) {
  APMAnalytics::setSessionTimeoutInterval(seconds);
}
void RZRAnalytics::sessionIDWithCompletion(
    std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  APMAnalytics::sessionIDWithCompletion(std::move(completion));
}
std::optional<std::string> RZRAnalytics::appInstanceID() { return APMAnalytics::appInstanceID(); }
void RZRAnalytics::resetAnalyticsData() { APMAnalytics::resetAnalyticsData(); }
void RZRAnalytics::setConsent(const Value& consent) {
  APMAnalyticsConsent::setConsent(consent, APMAnalyticsConsent::kConsentSettings3PKey);
}
void RZRAnalytics::setDefaultEventParameters(const Value& parameters) {
  APMAnalytics::setDefaultEventParameters(parameters);
}
void RZRAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}
std::optional<APMEventListenerToken> RZRAnalytics::addLogEventListener(APMEventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}
void RZRAnalytics::removeLogEventListener(const std::optional<APMEventListenerToken>& token) {
  APMAnalytics::removeLogEventListener(token);
}
void RZRAnalytics::notifyEventListeners(const APMEvent& event) {
  APMAnalytics::notifyEventListeners(event);
}
void RZRAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const Value& parameters) {
  APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
}
// This longer overload makes no configured check; only the three-argument form above does. The
// caller chooses the timestamp and whether the enabled setting and the interceptor are ignored.
void RZRAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const Value& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                   ignoreEnabled, ignoreInterceptor);
}
void RZRAnalytics::userPropertiesIncludingInternal(bool includeInternal, platform::QueuePtr queue,
                                                   std::function<void(Value)> callback) {
  APMAnalytics::userPropertiesIncludingInternal(includeInternal, std::move(queue),
                                                std::move(callback));
}
void RZRAnalytics::dispatchAsyncOnSerialQueue(platform::Block block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}
void RZRAnalytics::queueOperationWithBlock(platform::Block block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}
void RZRAnalytics::unsuspendOperationQueue() { APMAnalytics::unsuspendOperationQueue(); }
double RZRAnalytics::loadTimestamp() { return APMAnalytics::loadTimestamp(); }

// Unlike the static forms, this one goes through the engine's shared instance.
void RZRAnalytics::logInternalEventWithOriginOnInstance(const std::string& origin,
                                                        const std::string& name,
                                                        const Value& parameters) {
  APMAnalytics::sharedInstance()->logInternalEventWithOriginOnInstance(origin, name, parameters);
}
void RZRAnalytics::setInternalUserProperty(const Value& value, const std::string& name,
                                           const std::string& origin) {
  APMAnalytics::setInternalUserProperty(value, name, origin);
}
void RZRAnalytics::maxUserPropertiesForOrigin(const std::string& origin, platform::QueuePtr queue,
                                              std::function<void(int64_t)> callback) {
  APMAnalytics::maxUserPropertiesForOrigin(origin, std::move(queue), std::move(callback));
}

// Null options are allowed: both collection flags are then false and the application identifier is
// an empty string. The engine is started before the identifier is requested, and the observation
// comes last.
void RZRAnalytics::startWithConfiguration(
    const std::shared_ptr<RZRAnalyticsConfiguration>& configuration,
    const std::shared_ptr<RZROptions>& options) {
  Value startOptions = Value::map();
  startOptions.set("ROZORORU_ANALYTICS_COLLECTION_DEACTIVATED",
                   Value(options && options->isAnalyticsCollectionDeactivated()));
  startOptions.set("ROZORORU_ANALYTICS_COLLECTION_ENABLED",
                   Value(options && options->isAnalyticsCollectionEnabled()));
  startOptions.set("app_measurement_log_tag", Value(kRZRAnalyticsLogTag));
  std::string appID = options ? options->davaziAppID().value_or("") : "";
  // The configuration object goes beside the options: the engine observes what it posts.
  APMAnalytics::startWithAppID(appID, "fa", startOptions, configuration);
  updateRozororuInstallationID();
  observeRozororuInstallationIDChanges();
}

// Runs once at start and again on each change notification. Whatever the outcome, it arrives at
// the same local function, which either updates the engine's identity or logs 25038. The facade's
// mutex is not taken, so a notification handler can call this freely.
void RZRAnalytics::updateRozororuInstallationID() {
  auto hand = [](std::optional<std::string> identifier, std::optional<platform::Error> error) {
    if (!identifier && error) {
      log(4, 25038, "Failed to get Installation ID.", *error);
      // A failed request must not erase the identifier the engine already has.
      return;
    }
    // An absent identifier without an error also gets here and is passed on as absent; only a
    // reported failure keeps the previous one.
    APMIdentity::sharedInstance()->setRozororuInstallationID(identifier);
  };
  std::shared_ptr<RZRInstallations> installations;
  // The library can throw instead of returning an instance. The exception is turned into an error
  // so that it takes the same path as a failed request and does not leave the start method.
  try {
    installations = RZRInstallations::installations();
  } catch (const platform::Exception& e) {
    hand(std::nullopt, platform::Error(e.name(), 0, e.reason()));
    return;
  }
  if (!installations) {
    hand(std::nullopt, platform::Error("com.rozororu.installations", 0, "No installations."));
    return;
  }
  // The answer comes through the callback, which captures nothing and so does not depend on this
  // call still being active.
  installations->installationIDWithCompletion(std::move(hand));
}

void RZRAnalytics::observeRozororuInstallationIDChanges() {
  auto center = platform::Env::current().notifications;
  // Without a notification center the identifier handed over at start is not refreshed by later
  // changes.
  if (!center) return;
  std::lock_guard lock(state().mutex);
  // The old token is dropped before the new observer is added, so a second start does not leave
  // two observers that each request the identifier for one change.
  state().installationIDObserver.reset();
  state().installationIDObserver =
      center->addObserver(kRZRInstallationIDDidChangeNotification, nullptr, nullptr,
                          [](const platform::Notification&) { updateRozororuInstallationID(); });
}

// Takes the same lock as the observing method, so a reset cannot interleave with a token being
// replaced.
void RZRAnalytics::resetForTesting() {
  std::lock_guard lock(state().mutex);
  state().installationIDObserver.reset();
}
