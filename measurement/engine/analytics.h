// APMAnalytics: the engine's public face. Its class operations run on any thread, check what
// they can on the caller's thread, take event timestamps at the call and hand the rest to the
// engine through the operation queue (held until start) and the serial queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/measurement.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/storekit/storekit.h"

class APMUserDefaults;

inline constexpr const char* APMAnalyticsOperationQueueLabel = "APMAnalyticsOperationQueue";
inline constexpr const char* APMAnalyticsQueueLabel = "APMAnalyticsQueue";
inline constexpr const char* APMAnalyticsTimestampQueueLabel = "APMAnalyticsTimestampQueue";
inline constexpr const char* APMAnalyticsSuiteName = "APMAnalyticsSuiteName";

using APMEventListener = std::function<void(const APMEvent& event)>;
// Told of every URL the application hands to handleOpenURL, after its attribution is queued.
using APMOpenURLListener = std::function<void(const platform::URL& url)>;

// Names one registered listener. The token keeps the listener it names alive, so a token
// outliving the caller's copy never refers to freed memory.
class APMEventListenerToken {
 public:
  const APMEventListener& listener() const { return *listener_; }
  bool operator<(const APMEventListenerToken& other) const { return listener_ < other.listener_; }
  bool operator==(const APMEventListenerToken& other) const { return listener_ == other.listener_; }

 private:
  friend class APMAnalytics;
  explicit APMEventListenerToken(std::shared_ptr<const APMEventListener> listener)
      : listener_(std::move(listener)) {}
  std::shared_ptr<const APMEventListener> listener_;
};

// The shared instance is the engine's measurement delegate.
class APMAnalytics : public APMMeasurementDelegate {
 public:
  // Queue primitives.
  static platform::QueuePtr queue();
  static void dispatchAsyncOnSerialQueue(platform::Block task);
  static void queueOperationWithBlock(platform::Block task);
  // The same for a call that takes an event in: a quit that cannot wait for it counts it.
  static void queueEventOperationWithBlock(platform::Block task);
  static void unsuspendOperationQueue();
  static bool isCurrentQueueSerialQueue();

  // What the class does when the process loads it: the load timestamp is taken (once).
  static void load();

  // Start.
  // `configuration` is the object the options hold under "ROZORORU_ANALYTICS_CONFIGURATION"
  // (a Value holds no objects): when there is one, its enable notification is observed.
  static void startWithAppID(const std::string& appID, const std::string& origin,
                             const platform::Value& options,
                             const platform::Sender& configuration = nullptr);
  static bool validateSafelistedEvents(const platform::Value& object);
  // Proxies the application delegate and registers the engine's interceptor, once; main
  // queue.
  static void createAppDelegateProxy();
  // Starts the tag manager when its class is linked.
  static void maybeEnableTagManager();

  // Enabling.
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  static void handleSetEnabled(const platform::Notification& notification);
  // Stops every earlier observation of the enable notification; then, for an object, observes
  // the notification that this object posts (and no other sender's).
  static void observeNotificationsForAnalyticsConfiguration(const platform::Sender& configuration);

  // Events.
  static void logEventWithName(const std::string& name, const platform::Value& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const platform::Value& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Value& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         double timestamp, const platform::Value& parameters);
  // The shared instance, receiver of the instance forms below.
  static std::shared_ptr<APMAnalytics> sharedInstance();
  // As the class form, after an ad event's numeric "_aeid" text (origin "am") becomes its
  // 64-bit value; other text stays, logged (25024).
  void logInternalEventWithOriginOnInstance(const std::string& origin, const std::string& name,
                                            const platform::Value& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const platform::Value& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const platform::Value& parameters,
                                 double timestamp, bool ignoreEnabled, bool ignoreInterceptor);
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                              const std::string& name,
                                              const platform::Value& parameters, double timestamp,
                                              bool ignoreEnabled, bool ignoreInterceptor,
                                              const platform::Value& addedScreenParameters);

  // User properties. A null value removes.
  static void setUserPropertyString(const platform::Value& value, const std::string& name);
  static void setUserID(const platform::Value& userID);
  static void setUserAttributeNumber(const platform::Value& value, const std::string& name);
  static void removeUserAttributeForName(const std::string& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  static void setInternalUserProperty(const platform::Value& value, const std::string& name,
                                      const std::string& origin);
  static void userPropertiesIncludingInternal(bool includeInternal, platform::QueuePtr queue,
                                              std::function<void(platform::Value)> callback);
  static void maxUserPropertiesForOrigin(const std::string& origin, platform::QueuePtr queue,
                                         std::function<void(int64_t)> callback);

  // Identity, session and reset.
  static std::optional<std::string> appInstanceID();
  static void resetAnalyticsData();
  static int64_t resetRetryCount();
  static void setResetRetryCount(int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool value);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& value);
  static platform::Value deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const platform::Value& value);
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);
  static void setSessionTimeoutInterval(double seconds);
  // An opened URL: the preview switch at once, the campaign attribution on the operation queue,
  // then the open-URL listener.
  static void handleOpenURL(const platform::URL& url,
                            const std::optional<std::string>& metadata = std::nullopt);
  // A continued user activity: a web page opened in the application is attributed, with the
  // activity's referrer, on the operation queue.
  static void handleUserActivity(const std::shared_ptr<platform::runtime::Object>& userActivity,
                                 const std::optional<std::string>& metadata = std::nullopt);
  // Kept on the serial queue; an empty listener removes it.
  static void setOpenURLListener(APMOpenURLListener listener);
  // Events of a background URL session after a relaunch, handed to the network front end.
  static void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                  std::function<void()> completionHandler);
  static void sessionIDWithCompletion(
      std::function<void(int64_t, std::optional<platform::Error>)> completion);
  static void setDefaultEventParameters(const platform::Value& parameters);
  // On-device conversion user data (a one-entry map); handed to the engine while collection
  // is enabled, else warning 25044.
  static void setODMUserData(const platform::Value& userData);

  // Updates of the store's payment queue: a copy goes through the operation queue to the
  // engine, which reports the purchases it has not seen.
  static void paymentQueueUpdatedTransactions(
      const std::vector<platform::storekit::SKPaymentTransaction>& transactions);
  // A store purchase given field by field; handed at once, on the caller's thread, to the
  // shared purchase reporter.
  static void logTransactionWithProductID(
      const std::string& productID, const std::string& transactionID,
      const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, int64_t paymentQuantity,
      const std::optional<platform::Date>& purchaseDate,
      const std::optional<platform::Date>& originalPurchaseDate,
      const std::optional<platform::Date>& subscriptionExpirationDate,
      const std::optional<platform::Date>& cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);

  // Listeners and interceptor.
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static std::optional<APMEventListenerToken> addLogEventListener(APMEventListener listener);
  static void removeLogEventListener(const std::optional<APMEventListenerToken>& token);
  static void notifyEventListeners(const APMEvent& event);
  static void notifyEventListenersOnSerialQueue(const APMEvent& event);

  // Waits up to `seconds` for the calls already queued (start-up first, then every call held
  // for it), the engine work they queued and the replies of the engine's requests to be
  // handled, as a quit does (which serves the main queue meanwhile: replies hop through it).
  // Once started, nothing queued starts afterwards, and when time ran out it logs the requests
  // left unanswered and the events left. Never call it from the entry's or the worker's queue.
  static bool finishQueuedWork(double seconds);

  // Whether the entry sees collection enabled.
  static bool isAnalyticsEnabled();
  // Puts every class-level value back and makes new queues.
  static void resetForTesting();
};

// Whether the application is active, as the shared screen-view reporter saw it.
bool APMIsAppActive();
