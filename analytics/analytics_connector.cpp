/*
 * Connects other libraries to analytics through an interop component: it filters and tags what
 * they log, stores their conditional user properties and passes logged events back to their
 * listeners. load() registers the component, whose creation block makes the connector. Outgoing
 * calls are checked by RZRConnectorUtils and then go to RZRAnalytics. Incoming events arrive
 * through one engine listener shared by all registered origins, have their parameters simplified
 * on the connector's serial queue and are delivered on the main queue. The listener map and the
 * engine token are guarded by mutex_.
 */
#include "analytics/analytics_connector.h"

#include <chrono>
#include <condition_variable>

#include "analytics/analytics.h"
#include "analytics/connector_utils.h"
#include "core/app.h"
#include "measurement/base/errors.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

constexpr const char* kLibraryName = "rzr-analytics";
constexpr const char* kLibraryVersion = "13.0.1";
// Upper limit for the blocking wait in maxUserProperties, after which the caller gets 0.
constexpr auto kMaxUserPropertiesWait = std::chrono::seconds(10);

double now() { return platform::Env::current().clock->now(); }

platform::Error invalid(const std::string& description) {
  return apm_errorWithCode(11000, description);
}

// The "_cis" tag of a "_cmp" event logged by an integration.
const char* campaignIntegration(const std::string& origin) {
  if (origin == "msg") return "msg_integration";
  if (origin == "dyl") return "dyl_integration";
  if (origin == "iam") return "iam_integration";
  if (origin == "rcf") return "rcf_integration";
  // Any other origin gives null, and logEventWithOrigin then leaves "_cis" as the caller had it.
  return nullptr;
}

}  // namespace

void RZRAnalyticsConnector::load() {
  auto cls = core::defineLibraryClass(kRZRAnalyticsConnectorClassName, &componentsToRegister);
  // Registration needs the class, so it is skipped when the definition yields none.
  if (cls) RZRApp::registerInternalLibrary(cls, kLibraryName, kLibraryVersion);
}

RZRProtocol RZRAnalyticsConnector::interopProtocol() {
  return RZRProtocol::of<RZRAnalyticsInterop>(kRZRAnalyticsInteropProtocol);
}

RZRComponents RZRAnalyticsConnector::componentsToRegister() {
  return {RZRComponent::componentWithProtocol(
      interopProtocol(),
      [](RZRComponentContainer&, bool*) -> std::shared_ptr<core::ComponentObject> {
        // Shared ownership is required: registerAnalyticsListener and handleLoggedEvent use
        // weak_from_this, which would be empty for an object no shared_ptr owns, and no event
        // would then reach a listener.
        return std::make_shared<RZRAnalyticsConnector>();
      })};
}

platform::QueuePtr RZRAnalyticsConnector::connectorQueue() {
  // Made once per environment, so each test's queues get a queue of their own.
  static std::mutex mutex;
  static const platform::QueueFactory* factory = nullptr;
  static platform::QueuePtr queue;
  std::lock_guard lock(mutex);
  auto& queues = platform::Env::current().queues;
  // The factory's address tells whether the environment has changed. Within one environment each
  // call gets the same queue, which keeps work in order and makes the isCurrent test in
  // maxUserProperties meaningful.
  if (!queue || factory != queues.get()) {
    factory = queues.get();
    queue = queues->makeSerial(kRZRAnalyticsConnectorQueueLabel);
  }
  return queue;
}

// Builds an event from loose data and rejects it whole at the first problem. Unknown keys are
// errors, so a misspelt "timestmp" is reported and not silently replaced by the current time.
// Origin and name are required; a missing timestamp means now and missing parameters mean an empty
// map.
platform::Result<APMEvent> RZRAnalyticsConnector::eventFromDictionary(const Value& dictionary) {
  if (!dictionary.isMap()) return platform::Failure(invalid("An event must be a dictionary"));
  for (const auto& [key, value] : *dictionary.mapIf()) {
    const std::string* k = key.stringIf();
    if (!k || (*k != "origin" && *k != "name" && *k != "timestamp" && *k != "parameters"))
      return platform::Failure(invalid("Unknown event key: " + key.asString()));
  }
  const Value& origin = dictionary[Value("origin")];
  const Value& name = dictionary[Value("name")];
  const Value& timestamp = dictionary[Value("timestamp")];
  const Value& parameters = dictionary[Value("parameters")];
  if (!origin.isString() || !name.isString())
    return platform::Failure(invalid("An event needs a string origin and name"));
  if (!timestamp.isNull() && !timestamp.isNumber())
    return platform::Failure(invalid("An event timestamp must be a number"));
  if (!parameters.isNull() && !parameters.isMap())
    return platform::Failure(invalid("Event parameters must be a dictionary"));
  auto event = APMEvent::initWithOrigin(*origin.stringIf(), false, *name.stringIf(),
                                        timestamp.isNull() ? now() : timestamp.asDouble(), 0,
                                        parameters.isNull() ? Value::map() : parameters);
  // The types are right by now, but the event's own construction can still refuse the contents.
  if (!event) return platform::Failure(invalid("Invalid event: " + *name.stringIf()));
  return std::move(*event);
}

// Fills a local property key by key and passes it to the controller only when every entry was
// accepted, so an error leaves the stored properties untouched. Something that is not a map, or an
// empty one, returns early without an error and stores nothing.
platform::Status RZRAnalyticsConnector::setConditionalUserProperty(const Value& dictionary) {
  if (!dictionary.isMap() || dictionary.empty()) return {};
  RZRAConditionalUserProperty property;
  for (const auto& [key, value] : *dictionary.mapIf()) {
    // A key that is not a string becomes empty text here, matches no branch and ends in the
    // unknown-key error.
    const std::string k = key.isString() ? *key.stringIf() : std::string();
    auto wrongType = [&] { return invalid("Wrong type for conditional user property key: " + k); };
    if (k == "triggeredEvent" || k == "timedOutEvent" || k == "expiredEvent") {
      // Nested events follow the rules of eventFromDictionary, and their error is returned as it
      // is.
      auto event = eventFromDictionary(value);
      if (!event.ok()) return event.error();
      if (k == "triggeredEvent") property.setTriggeredEvent(*event);
      if (k == "timedOutEvent") property.setTimedOutEvent(*event);
      if (k == "expiredEvent") property.setExpiredEvent(*event);
    } else if (k == "value") {
      // Only string values are taken, which fits conditionalUserProperties: it lists only
      // properties whose value is a string.
      if (!value.isString()) return wrongType();
      property.setValue(RZRAValue(*value.stringIf()));
    } else if (k == "name" || k == "origin" || k == "triggerEventName") {
      if (!value.isString()) return wrongType();
      if (k == "name") property.setName(*value.stringIf());
      if (k == "origin") property.setOrigin(*value.stringIf());
      if (k == "triggerEventName") property.setTriggerEventName(*value.stringIf());
    } else if (k == "triggerTimeout" || k == "timeToLive" || k == "creationTimestamp" ||
               k == "triggeredTimestamp") {
      if (!value.isInt() && !value.isDouble()) return wrongType();
      if (k == "triggerTimeout") property.setTriggerTimeout(value.asDouble());
      if (k == "timeToLive") property.setTimeToLive(value.asDouble());
      if (k == "creationTimestamp") property.setCreationTimestamp(value.asDouble());
      if (k == "triggeredTimestamp") property.setTriggeredTimestamp(value.asDouble());
    } else if (k == "active") {
      if (!value.isNumber()) return wrongType();
      property.setActive(value.asBool());
    } else {
      return invalid("Unknown conditional user property key: " + key.asString());
    }
  }
  const std::string name = property.name();
  return RZRAConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(
      property, name);
}

platform::Status RZRAnalyticsConnector::clearConditionalUserProperty(
    const std::string& userPropertyName, const std::string& origin,
    const std::string& clearEventName, const Value& clearEventParameters) {
  std::optional<APMEvent> clearEvent;
  // An empty event name is valid and means clearing without logging an event. A name that cannot
  // form an event returns an error before the property is cleared.
  if (!clearEventName.empty()) {
    clearEvent = APMEvent::initWithOrigin(
        origin, false, clearEventName, now(), 0,
        clearEventParameters.isMap() ? clearEventParameters : Value::map());
    if (!clearEvent) return invalid("Invalid clear event: " + clearEventName);
  }
  return RZRAConditionalUserPropertyController::sharedInstance()
      ->clearConditionalUserPropertyWithClearEvent(clearEvent, userPropertyName);
}

Value RZRAnalyticsConnector::conditionalUserProperties(const Value& origin,
                                                       const Value& propertyNamePrefix) {
  platform::List out;
  auto found = RZRAConditionalUserPropertyController::sharedInstance()
                   ->conditionalUserPropertiesWithNamePrefix(propertyNamePrefix, origin);
  // A lookup without a result reads as an empty list, so callers cannot tell a failure from no
  // matches. Properties lacking a name or a string value are left out.
  for (const auto& property : found.value_or(std::vector<APMConditionalUserProperty>{})) {
    if (property.name().empty() || !property.value() || !property.value()->isString()) continue;
    out.push_back(Value{{Value("name"), Value(property.name())},
                        {Value("value"), Value(*property.value()->stringValue())}});
  }
  return Value(std::move(out));
}

// Makes an asynchronous query look synchronous by blocking the calling thread until the answer
// comes or the time limit passes. Zero can therefore mean a real zero, a timeout or a call from
// the connector's own queue.
int64_t RZRAnalyticsConnector::maxUserProperties(const std::string& origin) {
  auto queue = connectorQueue();
  // The answer is to be delivered on this queue. Waiting on it here would hold up that very
  // delivery until the limit ran out.
  if (queue->isCurrent()) return 0;
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<int64_t> value;
  };
  // Shared with the callback because the answer may come after the wait has timed out; variables
  // on this stack frame would be gone by then.
  auto answer = std::make_shared<Answer>();
  RZRAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, queue, [answer](int64_t v) {
    std::lock_guard lock(answer->mutex);
    answer->value = v;
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  // The condition is checked before sleeping, so an answer that arrived before the wait began is
  // not missed, and a spurious wake-up does not end the wait.
  answer->ready.wait_for(lock, kMaxUserPropertiesWait, [&] { return answer->value.has_value(); });
  return answer->value.value_or(0);
}

void RZRAnalyticsConnector::getUserPropertiesWithCallback(std::function<void(Value)> callback) {
  RZRAnalytics::userPropertiesIncludingInternal(
      true, connectorQueue(), [callback = std::move(callback)](Value properties) {
        // Internal properties are requested too, then each name is checked for queries. The
        // callback receives an empty map when the answer is not a map.
        Value filtered = Value::map();
        if (const auto* map = properties.mapIf()) {
          for (const auto& [name, value] : *map) {
            if (name.isString() &&
                RZRConnectorUtils::isUserPropertyAllowedForQuery(*name.stringIf()))
              filtered.set(name, value);
          }
        }
        if (callback) callback(filtered);
      });
}

void RZRAnalyticsConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const Value& parameters) {
  if (!RZRConnectorUtils::isOriginAllowed(origin) ||
      !RZRConnectorUtils::shouldLogEventWithName(name, parameters))
    return;
  // Works on a copy, so the caller's parameters stay as they were; anything that is not a map is
  // replaced by an empty one.
  Value tagged = parameters.isMap() ? parameters : Value::map();
  if (name == "_cmp") {
    // A "_cmp" event from "msg" gets "_cis" set to "msg_integration".
    if (const char* tag = campaignIntegration(origin)) tagged.set(Value("_cis"), Value(tag));
  } else if (name == "_ae" && origin == "exr") {
    tagged.set(Value("_r"), Value(1));
  }
  RZRAnalytics::logInternalEventWithOrigin(origin, name, tagged);
}

void RZRAnalyticsConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name, const Value& value) {
  if (!RZRConnectorUtils::isOriginAllowed(origin) ||
      !RZRConnectorUtils::isUserPropertyAllowed(name, origin))
    return;
  RZRAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// Keeps one listener per origin: registering again replaces the earlier one. The first
// registration also adds the engine listener, which later ones share.
void RZRAnalyticsConnector::registerAnalyticsListener(
    std::shared_ptr<RZRAnalyticsInteropListener> listener, const std::string& origin) {
  if (!listener || !RZRConnectorUtils::isListenerOriginAllowed(origin)) return;
  std::lock_guard lock(mutex_);
  listeners_[origin] = std::move(listener);
  if (logEventListener_) return;
  // The engine's copy of the callback holds only a weak reference, so it does not keep the
  // connector alive, and events after its destruction are ignored.
  std::weak_ptr<RZRAnalyticsConnector> weak = weak_from_this();
  logEventListener_ = RZRAnalytics::addLogEventListener([weak](const APMEvent& event) {
    if (auto self = weak.lock()) self->handleLoggedEvent(event);
  });
}

void RZRAnalyticsConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::optional<APMEventListenerToken> token;
  {
    std::lock_guard lock(mutex_);
    listeners_.erase(origin);
    if (!listeners_.empty()) return;
    token = std::move(logEventListener_);
    // A moved-from optional still counts as holding a value. Without the reset, the next
    // registration would return early and never add an engine listener again.
    logEventListener_.reset();
  }
  // Called after mutex_ is released, because handleLoggedEvent takes the same mutex and the engine
  // could otherwise be entered with it held.
  RZRAnalytics::removeLogEventListener(token);
}

// Chooses the receivers in order: the listener of the event's own origin, then every listener for
// an application event, and otherwise the "exr" listener if it accepts the name. An empty choice
// at the end of the locked block stands for the application case.
void RZRAnalyticsConnector::handleLoggedEvent(const APMEvent& event) {
  if (!RZRConnectorUtils::isEventNameAllowedForListeners(event.name())) return;
  std::shared_ptr<RZRAnalyticsInteropListener> chosen;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event.origin());
    if (it != listeners_.end()) {
      chosen = it->second;
    } else if (!RZRConnectorUtils::isAppOrigin(event.origin())) {
      if (!RZRConnectorUtils::isEventNameAllowedForListenerOrigin(event.name(), "exr")) return;
      auto exr = listeners_.find("exr");
      if (exr == listeners_.end()) return;
      chosen = exr->second;
    }
  }
  std::weak_ptr<RZRAnalyticsConnector> weak = weak_from_this();
  std::string name = event.name();
  std::string origin = event.origin();
  APMParameters parameters = event.parameters();
  // Everything is captured by value because the event is only borrowed for the duration of this
  // call. Conversion happens on the connector queue and the listener is called on the main queue.
  connectorQueue()->async([weak, chosen, name, origin, parameters] {
    Value plain = simplifiedParametersFromEventParameters(parameters);
    platform::Env::current().mainQueue()->async([weak, chosen, name, origin, plain] {
      // A chosen listener is held strongly, so it still gets this event if it is unregistered in
      // the meantime.
      if (chosen) {
        chosen->messageTriggered(name, plain);
        return;
      }
      auto self = weak.lock();
      if (!self || !RZRConnectorUtils::isAppOrigin(origin)) return;
      // Application events read the map at delivery time, so changes made since logging count. The
      // listeners are copied and called without the lock, which lets one register or unregister
      // from inside messageTriggered without a deadlock.
      std::vector<std::shared_ptr<RZRAnalyticsInteropListener>> all;
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& [o, listener] : self->listeners_) all.push_back(listener);
      }
      for (const auto& listener : all) listener->messageTriggered(name, plain);
    });
  });
}

// Keeps doubles, 64-bit integers and strings under their names. A parameter of any other kind is
// left out without an error.
Value RZRAnalyticsConnector::simplifiedParametersFromEventParameters(
    const APMParameters& parameters) {
  Value out = Value::map();
  for (const auto& [name, value] : parameters) {
    if (value.isDouble())
      out.set(Value(name), Value(value.doubleValue()));
    else if (value.isInt64())
      out.set(Value(name), Value(value.int64Value()));
    else if (value.isString())
      out.set(Value(name), Value(*value.stringValue()));
  }
  return out;
}
