/*
 * Keeps conditional user properties in the database and moves them between waiting, active and
 * gone. Public set and clear calls validate on the caller's thread, then queue the work; the
 * worker-queue methods do it inside one database transaction. Each logged event passes through
 * processEventOnWorkerQueue, which removes overdue and expired records before it activates those
 * the event triggers. Events produced by a transaction are collected while it runs and written or
 * returned only after it commits, so an abandoned one leaves no event behind. The host pointer is
 * the one field shared between threads, and mutex_ guards it.
 */
#include "measurement/audiences/conditional_user_property_controller.h"

#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/base/scheduler.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_names.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

// Creation, trigger and event times are all read from the environment's clock, so replacing that
// clock moves them together.
double now() { return platform::Env::current().clock->now(); }

// An event of a stored template: the given origin, not public, the template's name and
// parameters, the stated time and no previous time.
std::optional<APMEvent> eventFromTemplate(const std::optional<APMEvent>& event,
                                          const std::string& origin, double timestamp) {
  // A property need not carry a template for each outcome. An absent one gives no event, and
  // callers test the result before they queue or write anything.
  if (!event) return std::nullopt;
  return APMEvent::initWithOrigin(origin, false, event->name(), timestamp, 0, event->parameters());
}

// Names a value's kind for the refusal logs of the query: both 2.5 and true give "number", and a
// list falls through to "array". Null shares the string case because the query accepts both, so
// neither reaches this function from there.
const char* typeName(const Value& value) {
  switch (value.type()) {
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double:
      return "number";
    case Value::Type::Bytes:
      return "data";
    case Value::Type::Date:
      return "date";
    case Value::Type::Map:
      return "dictionary";
    case Value::Type::Null:
    case Value::Type::String:
      return "string";
    default:
      return "array";
  }
}

// Gives a log context for a value that may be absent; absence becomes empty text.
std::string valueText(const std::optional<APMValue>& value) {
  return value ? value->description() : std::string();
}

// A function-local static is built on first use, and the language makes that first use
// thread-safe, so the lock is ready even for a call made during static initialisation.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or assign the slot only while holding sharedMutex(); the returned reference carries no lock
// of its own.
std::shared_ptr<APMConditionalUserPropertyController>& sharedSlot() {
  static std::shared_ptr<APMConditionalUserPropertyController> controller;
  return controller;
}

// The initialiser is run for its side effect, registering the reset; the true it returns only
// gives the constant a value.
const bool registered = [] {
  APMAddResetForTesting([] { APMConditionalUserPropertyController::resetForTesting(); });
  return true;
}();

}  // namespace

// Creates the controller on the first call and hands out the same one afterwards. It must be owned
// by a shared_ptr, since set and clear call weak_from_this() for their queued blocks.
std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
  (void)registered;
  // Held over both the test and the creation, so two threads arriving first cannot each build a
  // controller.
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_shared<APMConditionalUserPropertyController>();
  return sharedSlot();
}

// Drops the host but keeps the controller, so pointers handed out earlier still refer to the
// shared instance. With no instance yet, nothing is created.
void APMConditionalUserPropertyController::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  // setHost takes mutex_ while sharedMutex() is held. Code holding mutex_ must therefore not call
  // sharedInstance(), or the two locks could be taken in opposite orders and deadlock.
  if (sharedSlot()) sharedSlot()->setHost(nullptr);
}

void APMConditionalUserPropertyController::setHost(
    std::shared_ptr<APMConditionalUserPropertyHost> host) {
  // The assignment below may destroy the previous host under this lock, so a host's destructor
  // must not call back into the controller: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

// Answers null both when no host was set and when the host's engine is gone, so callers need one
// test. The returned shared_ptr keeps the host alive for the rest of the call even if setHost
// replaces it meanwhile.
std::shared_ptr<APMConditionalUserPropertyHost> APMConditionalUserPropertyController::host() const {
  std::lock_guard lock(mutex_);
  // hasEngine() runs with mutex_ held; an implementation that called setHost from it would
  // deadlock.
  return host_ && host_->hasEngine() ? host_ : nullptr;
}

// Success means the work was queued, not that it was stored: failures on the worker queue are only
// logged. A bad record is reported before a missing engine, because the record is checked first.
platform::Status APMConditionalUserPropertyController::setConditionalUserProperty(
    const std::optional<APMConditionalUserProperty>& property, const std::string& name) {
  if (!property) {
    log(2, 11002, "Cannot set nil conditional user property");
    return apm_errorWithCode(11002, "Cannot set nil conditional user property");
  }
  APMConditionalUserProperty copy = property->copy();
  // The name argument replaces any name in the record, and must do so before validation, which
  // would otherwise judge a name that is not the one stored.
  copy.setName(name);
  if (!APMIsValidConditionalUserProperty(copy))
    return apm_errorWithCode(11000, "Invalid conditional user property");
  // Stamped at the call and not when the block runs, so time spent in the queue does not shift it.
  // A property without a trigger later takes this as its triggered time too.
  copy.setCreationTimestamp(now());
  auto host = this->host();
  auto scheduler = host ? host->scheduler() : nullptr;
  if (!scheduler) {
    log(3, 11021, "Cannot set conditional user property. Analytics has not been initialized");
    return apm_errorWithCode(11021, "Analytics has not been initialized");
  }
  // The queued block holds only a weak pointer, so it does not prolong the controller's life; if
  // the controller is gone by then, the block does nothing.
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:88", [weak, copy = std::move(copy)] {
        auto self = weak.lock();
        if (!self) return;
        // A record without a value is a request to remove the property of that name.
        if (copy.value())
          self->setConditionalUserPropertyOnWorkerQueue(copy);
        else
          self->removeConditionalUserPropertyOnWorkerQueue(copy);
      });
  return {};
}

// The name is checked before the engine is looked for: an empty name or one of 100 characters
// fails with 11016 even when no engine exists, while "tier" gets as far as 11021.
platform::Status APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::optional<APMEvent>& clearEvent, const std::string& name) {
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(Value(name), nullptr))
    return apm_errorWithCode(11016, "Invalid conditional user property name");
  APMConditionalUserProperty request;
  request.setName(name);
  // The clear event travels in the expired-event slot because the removal step builds its event
  // from there.
  request.setExpiredEvent(clearEvent);
  auto host = this->host();
  auto scheduler = host ? host->scheduler() : nullptr;
  if (!scheduler) {
    log(3, 11021, "Cannot clear conditional user property. Analytics has not been initialized");
    return apm_errorWithCode(11021, "Analytics has not been initialized");
  }
  std::weak_ptr<APMConditionalUserPropertyController> weak = weak_from_this();
  scheduler->scheduleOnWorkerQueueBlockID(
      "APMConditionalUserPropertyController:113", [weak, request = std::move(request)] {
        if (auto self = weak.lock()) self->removeConditionalUserPropertyOnWorkerQueue(request);
      });
  return {};
}

std::optional<std::vector<APMConditionalUserProperty>>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(const Value& prefix,
                                                                              const Value& origin) {
  // Null means no filter on that side; any other non-string is refused rather than converted. The
  // prefix is tested first, so when both arguments are bad only 11003 is logged.
  if (!prefix.isNull() && !prefix.isString()) {
    log(2, 11003,
        "Cannot query for conditional user properties. Name prefix is not a string. Class",
        {APMLogContext(typeName(prefix))});
    return std::nullopt;
  }
  if (!origin.isNull() && !origin.isString()) {
    log(2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
        {APMLogContext(typeName(origin))});
    return std::nullopt;
  }
  auto host = this->host();
  auto scheduler = host ? host->scheduler() : nullptr;
  if (!scheduler) {
    log(3, 11021,
        "Cannot query for conditional user properties. Analytics has not been initialized");
    return std::nullopt;
  }
  if (!host->isEnabled()) {
    log(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    return std::nullopt;
  }
  // These stay unset for null, which keeps "no filter" distinct from a filter that is an empty
  // string.
  std::optional<std::string> namePrefix, originFilter;
  if (prefix.isString()) namePrefix = *prefix.stringIf();
  if (origin.isString()) originFilter = *origin.stringIf();
  // The block below writes to this local by reference, which holds only because the dispatch is
  // synchronous. It stays unset if the database is absent or the query fails, so callers can tell
  // failure from an empty result.
  std::optional<std::vector<APMConditionalUserProperty>> out;
  // Runs at once when already on the worker queue, so a call from there cannot wait on itself.
  scheduler->dispatchSyncOnWorkerQueueBlockID("APMConditionalUserPropertyController:162", [&] {
    auto database = host->database();
    if (!database) return;
    auto found = database->conditionalUserPropertiesWithPrefix(namePrefix, originFilter);
    if (!found.ok()) {
      log(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
          {APMLogContext(namePrefix.value_or("")), APMLogContext(originFilter.value_or("")),
           APMLogContext(found.error())});
      return;
    }
    out = std::move(*found);
  });
  return out;
}

// Reads the saved record of the same name, merges the request with it, writes the user attribute
// where the property is active, then stores the record. A false return from the block abandons the
// transaction.
bool APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const std::optional<APMConditionalUserProperty>& property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setConditionalUserPropertyOnWorkerQueue");
  auto host = this->host();
  // The host is fetched and tested again because it may have changed since the block was queued.
  // The public setter does not look at isEnabled(), so this is where a disabled engine stops a
  // set.
  if (!host || !host->isEnabled()) {
    log(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return false;
  }
  if (!property) {
    log(2, 11008, "Cannot set nil conditional user property on worker queue");
    return false;
  }
  auto database = host->database();
  if (!database) return false;
  const std::string name = property->name();
  // Lives outside the transaction so that the event can be written after the commit.
  std::optional<APMEvent> triggered;
  // The block starts from a fresh copy of the request and clears the event, so nothing carries
  // over from an earlier run of it.
  bool committed = database->performTransaction([&] {
    APMConditionalUserProperty record = property->copy();
    triggered.reset();
    auto stored = database->conditionalUserPropertyWithName(name);
    if (!stored.ok()) {
      log(1, 11009, "Cannot query conditional user property. Name, origin, error",
          {APMLogContext(name), APMLogContext(record.origin()), APMLogContext(stored.error())});
      return false;
    }
    const std::optional<APMConditionalUserProperty>& saved = *stored;
    // A different origin is logged but does not stop the update. If the saved property is active
    // its origin is kept; otherwise the request's origin replaces it.
    if (saved && saved->origin() != record.origin()) {
      log(5, 11010,
          "Updating a conditional user property with different origin. Name, origin, saved "
          "origin",
          {APMLogContext(name), APMLogContext(record.origin()), APMLogContext(saved->origin())});
    }
    const bool savedActive = saved && saved->isActive();
    bool triggeredNow = false;
    if (savedActive) {
      // An active property keeps how it was triggered.
      record.setOrigin(saved->origin());
      // The earlier creation time stands: a property created at 100 and set again at 200 while
      // active still says 100. The value and the expired event are not overwritten here, so they
      // come from the new request.
      record.setCreationTimestamp(saved->creationTimestamp());
      record.setTriggerEventName(saved->triggerEventName());
      record.setTriggeredEvent(saved->triggeredEvent());
      record.setTriggerTimeout(saved->triggerTimeout());
    } else if (record.triggerEventName().empty()) {
      // With no trigger event to wait for, the property is active from its creation: one created
      // at 500 and processed at 503 gets a triggered time of 500.
      record.setActive(true);
      record.setTriggeredTimestamp(record.creationTimestamp());
      triggeredNow = true;
    } else {
      // Only its trigger event makes a property with a trigger active.
      record.setActive(false);
    }
    if (record.isActive() && record.value()) {
      auto attribute = APMUserAttribute::initWithOrigin(record.origin(), name, *record.value(),
                                                        record.triggeredTimestamp());
      // A failed write is logged and does not end the transaction; the conditional property's own
      // record is still stored below.
      auto written = database->updateUserAttribute(attribute);
      if (written.ok()) {
        log(7, 11012, "User property updated. Name, origin",
            {APMLogContext(name), APMLogContext(record.origin())});
      } else {
        log(1, 11011,
            "Cannot update user property from conditional user property. Name, origin, error",
            {APMLogContext(name), APMLogContext(record.origin()), APMLogContext(written.error())});
      }
      // Only an activation made by this call yields the triggered event; updating a property that
      // was already active does not log it again.
      if (triggeredNow)
        triggered = eventFromTemplate(record.triggeredEvent(), record.origin(),
                                      record.triggeredTimestamp());
    }
    if (savedActive) {
      record.setActive(true);
      record.setTriggeredTimestamp(saved->triggeredTimestamp());
    }
    auto inserted = database->updateConditionalUserProperty(record);
    if (!inserted.ok()) {
      log(1, 11014,
          "Cannot insert user property from conditional user property. Name, origin, error",
          {APMLogContext(name), APMLogContext(record.origin()), APMLogContext(inserted.error())});
      // Without its record the user property and its event would stand for nothing.
      triggered.reset();
      return false;
    }
    log(7, 11013, "Conditional user property added. Name, origin",
        {APMLogContext(name), APMLogContext(record.origin())});
    return true;
  });
  // Written after the commit because this road runs conditional property processing, which opens a
  // transaction of its own. The event can in turn trigger other stored properties.
  if (committed && triggered) host->writeEventOnWorkerQueue(*triggered);
  return committed;
}

// Serves both the explicit clear and a set without a value. It deletes the record, and the user
// attribute if the property was active, then logs the request's expired event under the saved
// origin.
bool APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const std::optional<APMConditionalUserProperty>& property) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "removeConditionalUserPropertyOnWorkerQueue:");
  auto host = this->host();
  if (!host || !host->isEnabled()) {
    log(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return false;
  }
  if (!property) {
    log(0, 11016, "Cannot remove nil conditional user property on worker queue");
    return false;
  }
  auto database = host->database();
  if (!database) return false;
  const std::string& name = property->name();
  const std::string& origin = property->origin();
  std::optional<APMEvent> expired;
  bool committed = database->performTransaction([&] {
    expired.reset();
    auto stored = database->conditionalUserPropertyWithName(name);
    if (!stored.ok()) {
      log(1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
          {APMLogContext(name), APMLogContext(origin), APMLogContext(stored.error())});
      return false;
    }
    // Nothing to remove counts as success: the transaction commits and the method returns true,
    // but no event is logged.
    if (!*stored) {
      log(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
          {APMLogContext(name), APMLogContext(origin)});
      return true;
    }
    // Refers into the fetched result and not the database, so origin and active state can still be
    // read after the row is deleted.
    const APMConditionalUserProperty& saved = **stored;
    if (auto deleted = database->deleteConditionalUserPropertyWithName(name); !deleted.ok()) {
      log(1, 11019, "Cannot delete conditional user property. Name, origin, error",
          {APMLogContext(name), APMLogContext(origin), APMLogContext(deleted.error())});
      return false;
    }
    // A property still waiting for its trigger has set no user attribute. Deleting by name
    // regardless could remove an attribute that came from elsewhere.
    if (saved.isActive()) {
      if (auto deleted = database->deleteUserAttributeWithName(name); !deleted.ok()) {
        log(1, 11020,
            "Cannot remove conditional user property. Failed to delete the user property. Name, "
            "origin, error",
            {APMLogContext(name), APMLogContext(origin), APMLogContext(deleted.error())});
        return false;
      }
    }
    // The template comes from the request and the origin from the stored record, since a clear
    // request sets only a name and an event. The time is that of the removal.
    expired = eventFromTemplate(property->expiredEvent(), saved.origin(), now());
    return true;
  });
  if (committed && expired) host->writeEventOnWorkerQueue(*expired);
  return committed;
}

// An empty list means the pass succeeded and triggered nothing; no list means there was no event,
// no database or no commit. The caller receives the triggered events and must log them itself,
// while timed-out and expired ones are written here.
std::optional<std::vector<APMEvent>>
APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::optional<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("processEventOnWorkerQueue:");
  if (!event) {
    log(2, 10000, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  auto host = this->host();
  auto database = host ? host->database() : nullptr;
  if (!database) return std::nullopt;
  std::vector<APMEvent> timedOut, expired;
  std::optional<std::vector<APMEvent>> triggered;
  bool committed = database->performTransaction([&] {
    // Each run of the block starts with empty results, so events of an abandoned run cannot be
    // written twice.
    timedOut.clear();
    expired.clear();
    triggered.reset();
    // Removal comes before triggering, so an event cannot activate a property that this same pass
    // found overdue.
    if (!removeTimedOutCUPWithTimedOutEvents(*database, timedOut)) return false;
    if (!removeExpiredCUPWithExpiredEvents(*database, expired)) return false;
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(*database, event->name());
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // The filtered road skips conditional property processing; the ordinary one would lead back into
  // this method for each event written.
  for (const auto& e : timedOut) host->writeFilteredEventOnWorkerQueue(e);
  for (const auto& e : expired) host->writeFilteredEventOnWorkerQueue(e);
  return triggered;
}

// Deletes only the conditional records, whereas the expiry pass also deletes the user attributes.
// On failure, events may already contain entries, which the caller must discard.
bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    APMDatabase& database, std::vector<APMEvent>& events) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeTimedOutCUPWithTimedOutEvents:");
  auto found = database.timedOutConditionalUserProperties();
  if (!found.ok()) {
    log(1, 10001, "Cannot fetch timed out conditional user properties. Error",
        {APMLogContext(found.error())});
    return false;
  }
  for (const auto& property : *found) {
    log(7, 10002, "Conditional user property has timed out. Name",
        {APMLogContext(property.name())});
    if (auto deleted = database.deleteConditionalUserPropertyWithName(property.name());
        !deleted.ok()) {
      log(1, 10003, "Cannot delete timed out condition user property. Name, error",
          {APMLogContext(property.name()), APMLogContext(deleted.error())});
      return false;
    }
    // The event carries the time of its removal, not the moment the deadline passed.
    if (auto e = eventFromTemplate(property.timedOutEvent(), property.origin(), now()))
      events.push_back(std::move(*e));
  }
  return true;
}

// Takes away both the user attribute and the conditional record. Failure of either delete returns
// false, so the caller abandons the transaction and neither is left without the other.
bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(
    APMDatabase& database, std::vector<APMEvent>& events) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeExpiredCUPWithExpiredEvents:");
  auto found = database.expiredConditionalUserProperties();
  if (!found.ok()) {
    log(1, 10004, "Cannot fetch expired conditional user properties. Error",
        {APMLogContext(found.error())});
    return false;
  }
  for (const auto& property : *found) {
    log(7, 10005, "Conditional user property has expired. Name, expired event",
        {APMLogContext(property.name()),
         APMLogContext(property.expiredEvent() ? property.expiredEvent()->name() : "")});
    if (auto deleted = database.deleteUserAttributeWithName(property.name()); !deleted.ok()) {
      log(1, 10006,
          "Cannot remove conditional user property. Failed to delete the user property. Name, "
          "origin, error",
          {APMLogContext(property.name()), APMLogContext(property.origin()),
           APMLogContext(deleted.error())});
      return false;
    }
    if (auto deleted = database.deleteConditionalUserPropertyWithName(property.name());
        !deleted.ok()) {
      log(1, 10007, "Cannot delete expired condition user property. Name, error",
          {APMLogContext(property.name()), APMLogContext(deleted.error())});
      return false;
    }
    if (auto e = eventFromTemplate(property.expiredEvent(), property.origin(), now()))
      events.push_back(std::move(*e));
  }
  return true;
}

// Activates the waiting properties whose trigger is the named event and returns their triggered
// events in the order the database listed them. A failed fetch or record update gives no list,
// which makes the caller abandon the whole pass.
std::optional<std::vector<APMEvent>>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    APMDatabase& database, const std::string& name) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  auto fetch = [&](const std::string& eventName) {
    auto found = database.triggeredConditionalUserPropertiesWithEventName(eventName);
    if (!found.ok())
      log(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
          {APMLogContext(eventName), APMLogContext(found.error())});
    return found;
  };
  auto found = fetch(name);
  if (!found.ok()) return std::nullopt;
  // The internal name is tried only when the given name matches nothing, so the two results are
  // never merged. If the name has no internal form, the empty result stands and the method returns
  // an empty list.
  if (found->empty()) {
    if (auto internal = APMInternalEventNamesByPublicEventNames().valueForKey(name)) {
      found = fetch(*internal);
      if (!found.ok()) return std::nullopt;
    }
  }
  std::vector<APMEvent> events;
  // Taken by value because the loop changes the record before storing it.
  for (APMConditionalUserProperty property : *found) {
    // Read once per property, so the user attribute, the triggered event and the stored record all
    // carry the same time.
    const double time = now();
    if (property.value()) {
      auto attribute = APMUserAttribute::initWithOrigin(property.origin(), property.name(),
                                                        *property.value(), time);
      // As in the set path, a failed attribute write is only logged; a failure to store the record
      // below does abandon the pass.
      auto written = database.updateUserAttribute(attribute);
      if (written.ok()) {
        log(7, 10010, "User property updated. Name, origin, value",
            {APMLogContext(property.name()), APMLogContext(property.origin()),
             APMLogContext(valueText(property.value()))});
      } else {
        log(1, 10009,
            "Cannot update user property from conditional user property. Name, origin, error",
            {APMLogContext(property.name()), APMLogContext(property.origin()),
             APMLogContext(written.error())});
      }
    }
    if (auto e = eventFromTemplate(property.triggeredEvent(), property.origin(), time))
      events.push_back(std::move(*e));
    property.setActive(true);
    property.setTriggeredTimestamp(time);
    if (auto stored = database.updateConditionalUserProperty(property); !stored.ok()) {
      log(1, 10011, "Cannot update conditional user property. Name, origin, error",
          {APMLogContext(property.name()), APMLogContext(property.origin()),
           APMLogContext(stored.error())});
      return std::nullopt;
    }
  }
  return events;
}
