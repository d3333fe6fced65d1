// The event road on the worker queue: from a validated event to a stored raw event.
#include <algorithm>
#include <limits>

#include "measurement/base/aeu.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/lifetime_value.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/event_names.h"
#include "measurement/rules/event_util.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;
using namespace apmslot;

namespace {

// Carries an event through default parameters, filtering, session handling, deduplication and
// editing to a raw event row with its metadata. handleEventOnWorkerQueue decides whether the event
// goes on and in what form, writeEventOnWorkerQueue adds the events that conditional user
// properties produce, and writeFilteredEventOnWorkerQueue runs one transaction per event, in which
// writeEvent does the final inserts. The steps share the database and the persisted config, and
// several read a value that an earlier step has just written, so their order matters. Inside the
// transaction false means failure, while true also covers an event dropped on purpose.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

// The result points into the event's own parameters, so it must not be used after that entry is
// removed or the event is gone. Null means the parameter is absent.
const APMValue* parameter(const APMEvent& event, const std::string& name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

}  // namespace

// Error events named "_err" skip the default parameters. Listeners are told after the handling,
// and also when the event was dropped on the way.
void APMMeasurement::handleInternalEventOnWorkerQueue(APMEvent event) {
  if (event.name() != "_err") {
    Value defaults = persistedConfig_->defaultEventParameters();
    if (defaults.isMap() && !defaults.empty()) {
      if (event.name() == "_cmp") {
        Value kept = Value::map();
        for (const auto& [k, v] : *defaults.mapIf()) {
          // rfind with position 0 is a prefix test: for "_cmp" a default named "gad_x" is left
          // out, while "x_gad_" stays.
          if (k.asString().rfind("gad_", 0) != 0) kept.set(k, v);
        }
        defaults = kept;
      }
      event.applyParameters(defaults, true);
    }
  }
  // Copied before the move below empties the event. Listeners therefore see the defaults but not
  // the later safelist mark or edits.
  auto copy = event.copy();
  handleEventOnWorkerQueue(std::move(event));
  if (copy) APMAnalytics::notifyEventListeners(*copy);
}

// Ends early when the event is disabled, filtered out or a duplicate; those exits, like a failed
// edit, do not reach updateSchedule.
void APMMeasurement::handleEventOnWorkerQueue(APMEvent event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!enabled_.load()) {
    log(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  auto safelisted = eventAfterSafelistingEvent(event);
  if (!safelisted) return;
  event = std::move(*safelisted);
  auto& reporters = *services_.reporters;
  // Only while the app is inactive does an event drive the session from here. An extend_session of
  // integer 1 asks for an extension; a 2 or a string "1" is logged as misuse, and the session is
  // still processed without extending.
  if (!reporters.isAppActive()) {
    bool extend = false;
    if (const APMValue* value = parameter(event, "extend_session")) {
      if (value->isInt64() && value->int64Value() == 1) {
        extend = true;
      } else {
        log(3, 23179,
            "extend_session is a reserved parameter. To extend or start a session in the "
            "background, set an event parameter {@'extend_session': @1}");
      }
    }
    processSessionFromEvent(event, extend);
  }
  if (!dedupeSubscriptionEvent(event)) return;
  // The name is tested first because the check also stores the new rollouts value; other events
  // must not reach it.
  if (event.name() == "_ssr" && shouldDropDuplicatedSessionStartWithRolloutEvent(event)) return;
  if (event.name() == "_s") writeSessionStartEventOnWorkerQueue(event);
  if (event.name() == "_ae") {
    // The stored rollouts replace any "_ffr" the event already carries.
    if (auto rollouts = persistedConfig_->rozororuFeatureRollouts())
      event.mutableParameters().insert_or_assign("_ffr", APMValue(*rollouts));
  }
  // Three outcomes are possible: no value means nothing was edited, an error ends the road, and a
  // result may hold a replacement, additional events or both.
  auto edited = reporters.editEvent(event);
  if (edited && !edited->ok()) {
    // The unedited event is kept, and the road ends here without renewing the schedule.
    writeEventOnWorkerQueue(event);
    log(1, 23223, "Event editing failed. Event name", {APMLogContext(event.name())});
    return;
  }
  if (edited) {
    const auto& result = **edited;
    // Without a replacement the original is written, and created events follow it in their given
    // order.
    writeEventOnWorkerQueue(result.edited ? *result.edited : event);
    for (const auto& created : result.created) writeEventOnWorkerQueue(created);
  } else {
    writeEventOnWorkerQueue(event);
  }
  updateSchedule();
}

// An empty list turns filtering off, and events then pass without the "ga_safelisted" mark. With a
// list, the name must match an entry exactly.
std::optional<APMEvent> APMMeasurement::eventAfterSafelistingEvent(const APMEvent& event) {
  if (safelistedEvents_.empty()) return event.copy();
  if (std::find(safelistedEvents_.begin(), safelistedEvents_.end(), event.name()) ==
      safelistedEvents_.end()) {
    log(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin",
        {APMLogContext(event.name()), APMLogContext(event.origin())});
    incrementOnWorkerQueueDiagnosticsSignal("event_dropped_count", "not_safelisted");
    return std::nullopt;
  }
  auto copy = event.copy();
  if (copy) copy->mutableParameters().insert_or_assign("ga_safelisted", APMValue(int64_t{1}));
  return copy;
}

// Returns true to keep the event. One that is no subscription, or has no integer "_did", passes
// without a database check.
bool APMMeasurement::dedupeSubscriptionEvent(const APMEvent& event) {
  if (!APMEventUtilIsSubscriptionEvent(event)) return true;
  const APMValue* did = parameter(event, "_did");
  if (!did || !did->isInt64()) return true;
  const APMValue* product = parameter(event, "product_id");
  Value productID = product ? product->object() : Value();
  // The identifier is stored as decimal text, so a "_did" of 42 is looked up as "42".
  auto inserted = database_->insertIfNotDuplicateSubscriptionID(std::to_string(did->int64Value()));
  // Only a confirmed duplicate is dropped. A failed insert is logged below and the event is kept,
  // since losing a real purchase is worse than counting it twice.
  if (inserted.ok() && !*inserted) {
    log(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
        {APMLogContext(productID)});
    return false;
  }
  if (!inserted.ok())
    log(2, 23181, "Failed to save subscription ID. Product ID, error",
        {APMLogContext(productID), APMLogContext(inserted.error())});
  // Trimming follows the insert so that the new record counts towards the limit.
  auto trimmed = database_->deleteSubscriptionsOverLimit();
  if (!trimmed.ok()) {
    // The identifier may be on record now; keep the purchase rather than lose it twice.
    log(5, 23183, "Failed to delete older subscription records. Error",
        {APMLogContext(trimmed.error())});
    return true;
  }
  if (*trimmed > 0)
    log(5, 23184, "Deleted older subscription records beyond limit", {APMLogContext(*trimmed)});
  return true;
}

// Compares "_ffr" with the stored value and remembers a change. With "a" stored, "a" is a
// duplicate, while "b" or no value is a change. With nothing stored, a missing or empty "_ffr" is
// the duplicate.
bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event) {
  auto stored = persistedConfig_->rozororuFeatureRollouts();
  const APMValue* ffr = parameter(event, "_ffr");
  const std::string* text = ffr ? ffr->stringValue() : nullptr;
  bool duplicate = stored ? (text && *text == *stored) : (!ffr || (text && text->empty()));
  if (duplicate) {
    log(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (ffr && !text)
    log(2, 23190, "Unable to process rozororu feature rollouts, value is not a string.");
  // Empty, missing and non-string values all clear the store, so the next event without rollouts
  // is recognised as a duplicate.
  persistedConfig_->setRozororuFeatureRollouts(text && !text->empty() ? std::optional(*text)
                                                                      : std::nullopt);
  return false;
}

void APMMeasurement::writeEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  log(7, 23051, "Logging event: origin, name, params",
      {APMLogContext(event.origin()), APMLogContext(event.name()),
       APMLogContext(APMEventParamObjectFromDictionary(event.parameters(), false))});
  // Asked before the event is stored, but the resulting events are written after it. A failure
  // here is logged and does not stop the event itself.
  auto more = services_.reporters->processConditionalUserProperties(event);
  if (!more)
    log(4, 23050, "Unable to process conditional user property. Event name, origin",
        {APMLogContext(event.name()), APMLogContext(event.origin())});
  if (auto copy = event.copy()) writeFilteredEventOnWorkerQueue(std::move(*copy));
  if (more) {
    for (const auto& e : *more) {
      // These go straight to the filtered write, so they do not set off conditional user
      // properties in turn.
      if (auto copy = e.copy()) writeFilteredEventOnWorkerQueue(std::move(*copy));
    }
  }
}

void APMMeasurement::writeFilteredEventOnWorkerQueue(APMEvent event) {
  if (!database_) return;
  if (services_.configuration->isEventBlocklisted(event.name())) {
    log(5, 23052, "Rejected event. Event name", {APMLogContext(event.name())});
    auto config = remoteConfigInstance();
    // A blocklisted error event reports no further error; otherwise reporting a rejection could
    // cause another rejection, and so on.
    if (!config->blocklistInternal() && !config->blocklistPublic() &&
        !APMEventUtilIsErrorEvent(event))
      APMLogErrorEventWithParameters(11, Value(event.name()), 40, Value(event.name()));
    incrementOnWorkerQueueDiagnosticsSignal("event_dropped_count", "blocklisted");
    return;
  }
  // Refreshed before the transaction, because the metadata built inside it reads the identity.
  if (identity_) identity_->updateIdentifiers();
  if (APMEventUtilIsConversionEventName(event.name())) event.setConversion(true);

  // What a failed transaction drops is this event.
  const auto storeEvent = [&] {
    if (!updateLifetimeValueWithEvent(event)) {
      const APMValue* currency = parameter(event, "currency");
      const APMValue* value = parameter(event, "value");
      log(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
          {APMLogContext(event.name()), APMLogContext(currency ? currency->object() : Value()),
           APMLogContext(value ? value->object() : Value())});
      return false;
    }
    auto counts = database_->dailyCounts();
    if (!counts.ok()) {
      log(1, 23054, "Data loss. Unable to query daily event counts. Error",
          {APMLogContext(counts.error())});
      return false;
    }
    // Three states matter: a row means the name is known, an empty result means it is new, and a
    // failed query counts as not new here and is passed on as nullopt so that writeEvent asks
    // again.
    auto aggregates = database_->eventAggregatesWithName(event.name());
    bool isNew = aggregates.ok() && !*aggregates;
    bool isPublic = APMEventUtilIsPublicName(event.name());
    // The checks below work on this copy, which is then stored as the day's new counts.
    APMDailyCounts daily = *counts;
    bool process = shouldProcessEvent(event, daily, isPublic, isNew);
    // Asked for a dropped event too: its lines tell what it would have been.
    bool realtime = isRealtimeEvent(event, daily);
    auto stored = database_->updateDailyCounts(daily);
    if (!stored.ok()) {
      log(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
          {APMLogContext(event.name()), APMLogContext(stored.error())});
      return false;
    }
    // A dropped event keeps the counters it moved.
    if (!process) return true;
    return writeEvent(
        event, isPublic, realtime,
        aggregates.ok() ? std::optional<bool>(aggregates->has_value()) : std::nullopt);
  };
  database_->performTransaction(storeEvent, "event");
}

// Expects to run inside the transaction of writeFilteredEventOnWorkerQueue, whose lambda returns
// this result. The raw event comes late because it needs the fingerprint of the metadata row.
bool APMMeasurement::writeEvent(APMEvent& event, bool, bool isRealtime,
                                std::optional<bool> aggregatesExist) {
  if (!aggregatesExist) {
    auto aggregates = database_->eventAggregatesWithName(event.name());
    if (!aggregates.ok()) {
      log(1, 23063, "Cannot query event aggregates. Name, error",
          {APMLogContext(event.name()), APMLogContext(aggregates.error())});
      return false;
    }
    aggregatesExist = aggregates->has_value();
  }
  // A name seen for the first time gets an aggregates row starting at zero.
  if (!*aggregatesExist) {
    auto created = APMEventAggregates::initWithName(event.name(), 0, 0, 0, 0);
    auto status = database_->updateEventAggregates(created);
    if (!status.ok()) {
      log(1, 23066, "Data loss. Cannot record event aggregates. Error",
          {APMLogContext(status.error())});
      return false;
    }
  }
  // Must come before the user properties are read, so that the new property is part of this
  // event's metadata.
  if (identity_ && identity_->shouldSetLastAdvertisingIDResetUserProperty())
    setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  auto properties = database_->userAttributesIncludingInternal(true);
  if (!properties.ok()) {
    log(1, 23067, "Data loss. Cannot query user properties. Error",
        {APMLogContext(properties.error())});
    return false;
  }
  auto metadata = createRawEventMetadataWithUserAttributes(*properties);
  // A first open stored without the advertising identifier is matched by a "_fx" once one
  // appears.
  if (!NANOGetString(metadata.get(), kBundleResettableDeviceID).value_or("").empty()) {
    // Every event stored with an identifier checks for an open first event;
    // logFirstOpenConsentedEvent clears the mark, so later ones do not repeat the "_fx".
    if (persistedConfig_->unmatchedFirstOpenWithoutIDFA())
      logFirstOpenConsentedEvent(event.timestamp());
  } else if (event.name() == "_f") {
    persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
  }
  // Yields the fingerprint that ties the raw event to its metadata.
  auto inserted = database_->insertIfNotExistsRawEventMetadata(*metadata);
  if (!inserted.ok()) {
    log(1, 23068, "Data loss. Cannot record event metadata. Error",
        {APMLogContext(inserted.error())});
    return false;
  }
  // Runs before the insert, so this pass cannot delete the event about to be stored.
  auto trimmed = database_->deleteRawEventsOverAbsoluteLimit();
  if (!trimmed.ok()) {
    log(1, 23069, "Data loss. Unable to check raw event storage limit. Error",
        {APMLogContext(trimmed.error())});
    return false;
  }
  if (*trimmed > 0)
    log(4, 23070, "Data loss. Too many events stored on disk. Deleted count",
        {APMLogContext(*trimmed)});
  const int64_t fingerprint = *inserted;
  auto raw = database_->insertRawEvent(event, fingerprint, isRealtime);
  if (!raw.ok()) {
    log(1, 23071, "Data loss. Cannot record raw event. Error", {APMLogContext(raw.error())});
    return false;
  }
  // Counted only after the raw event is in, so an event that failed earlier adds nothing to the
  // dropped parameters.
  if (const auto& counts = event.diagnosticsCounts()) {
    for (const auto& [reason, count] : counts->allCounts())
      incrementOnWorkerQueueByCount(count, "param_dropped_count", reason);
  }
  if (event.name() == "_f") {
    Value old = persistedConfig_->previousFirstOpenCount();
    int64_t previous = 0;
    // The count is kept as text. "2" becomes "3", "-5" is lifted to 0 and becomes "1", a value
    // that is not a string starts at 0, and the largest int64 stays put instead of overflowing.
    if (old.isString()) previous = std::max<int64_t>(0, std::atoll(old.stringIf()->c_str()));
    int64_t next = previous == std::numeric_limits<int64_t>::max() ? previous : previous + 1;
    persistedConfig_->setPreviousFirstOpenCount(Value(std::to_string(next)));
    // An integer "_elt" takes precedence over the event's own time, which is converted from
    // seconds to milliseconds.
    const APMValue* elt = parameter(event, "_elt");
    int64_t millis =
        elt && elt->isInt64() ? elt->int64Value() : APMMillisecondsFromSeconds(event.timestamp());
    persistedConfig_->setPreviousFirstOpenTimestamp(Value(std::to_string(millis)));
  }
  log(7, 23072, "Event logged. Event name, event params",
      {APMLogContext(event.name()),
       APMLogContext(APMEventParamObjectFromDictionary(event.parameters(), false))});
  return true;
}

// The mark is cleared at once rather than in the block, so another event handled before the block
// runs does not schedule a second "_fx". Parameters are captured now and the triggering event's
// time is reused. Scheduling keeps this write apart from the transaction that the caller is in.
void APMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  Value parameters = firstOpenConsentedEventParams();
  scheduleWeakly("APMMeasurement:1150", [timestamp, parameters](APMMeasurement& engine) {
    auto event = APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters);
    if (!event) return;
    event->setRealtime(true);
    engine.writeEventOnWorkerQueue(*event);
  });
}

// True means nothing went wrong, which includes events that are no purchase. False makes the
// caller fail the transaction.
bool APMMeasurement::updateLifetimeValueWithEvent(const APMEvent& event) {
  if (!APMLifetimeValueRecorder::isPurchaseEvent(event)) return true;
  return APMLifetimeValueRecorder::recordLifetimeValueToDatabase(
      *database_, event, remoteConfigInstance()->maxTrackedCurrencies());
}

void APMMeasurement::incrementOnWorkerQueueDiagnosticsSignal(
    const std::string& signal, const std::optional<std::string>& metadata) {
  incrementOnWorkerQueueByCount(1, signal, metadata);
}

// Does nothing without a database or with diagnostics turned off. A failed count is logged but not
// returned, so it does not fail the storing of an event.
void APMMeasurement::incrementOnWorkerQueueByCount(int64_t count, const std::string& signal,
                                                   const std::optional<std::string>& metadata) {
  if (!database_ || !remoteConfigInstance()->diagnosticsEnabled()) return;
  auto status = database_->incrementDiagnosticsSignalCountBy(count, signal, metadata);
  if (!status.ok())
    log(1, 23332, "Cannot record diagnostic signal. Error", {APMLogContext(status.error())});
}

// Builds the metadata that writeEvent stores beside a raw event. Without an identity, the app,
// version, token and consent fields are left out and the device fields are still filled.
std::shared_ptr<APMPBMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<APMUserAttribute>& userAttributes) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetInt32(bundle.get(), kBundleProtocolVersion, 1);
  NANOSetString(bundle.get(), kBundlePlatform, "macos");
  if (identity_) {
    NANOSetString(bundle.get(), kBundleAppID, identity_->appID());
    // The install source is written just for apps from outside the store; for store installs the
    // field stays unset.
    if (!identity_->isFromAppStore())
      NANOSetString(bundle.get(), kBundleInstallSource, "manual_install");
    NANOSetString(bundle.get(), kBundleAppVersion, identity_->appVersion());
    std::string dmp = identity_->appIDFromDMP();
    if (!dmp.empty()) NANOSetString(bundle.get(), kBundleDMPAppID, dmp);
    NANOSetString(bundle.get(), kBundleInstallationID, identity_->rozororuInstallationID());
    if (auto v = identity_->appVersionMajor())
      NANOSetInt32(bundle.get(), kBundleAppVersionMajor, *v);
    if (auto v = identity_->appVersionMinor())
      NANOSetInt32(bundle.get(), kBundleAppVersionMinor, *v);
    if (auto v = identity_->appVersionRelease())
      NANOSetInt32(bundle.get(), kBundleAppVersionRelease, *v);
  }
  NANOSetInt64(bundle.get(), kBundleLibraryVersion, kAPMLibraryVersion);
  auto config = remoteConfigInstance();
  // Asked at every build, so the token follows the session whatever the setting; bundling
  // clears it where the setting or consent keeps it home.
  if (identity_) {
    // A user property named "_id" tells the token code that a user ID is available.
    const bool userIDAvailable =
        std::any_of(userAttributes.begin(), userAttributes.end(),
                    [](const APMUserAttribute& attribute) { return attribute.name() == "_id"; });
    auto token =
        identity_->sessionStitchingToken(persistedConfig_->sessionNumber(),
                                         services_.reporters->isSessionExpired(), userIDAvailable);
    if (token && !token->empty()) NANOSetString(bundle.get(), kBundleSessionStitchingToken, *token);
  }
  // Zero or a negative value leaves the field unset.
  if (config->SBTEnabled() && sbtMicros_ > 0)
    NANOSetInt64(bundle.get(), kBundleSBTMicros, sbtMicros_);
  if (identity_) {
    identity_->updateConsentSignalsAndIdentifiers(*bundle, true);
    // The stored "_npa" is among the user properties below.
    identity_->updateDMAConsentSignals(*bundle, nullptr, true);
  }
  auto& environment = APMEnvironmentInfo::sharedInstance();
  NANOSetString(bundle.get(), kBundleDeviceModel, environment.deviceModel());
  NANOSetString(bundle.get(), kBundleOSVersion, environment.deviceOSVersion());
  if (auto language = environment.userDefaultLanguage())
    NANOSetString(bundle.get(), kBundleLanguage, *language);
  NANOSetInt32(bundle.get(), kBundleTimeZoneOffset, environment.timeZoneOffsetMinutes());
  if (auto info = onDeviceMeasurementInfo())
    NANOSetMessage(bundle.get(), kBundleOnDeviceMeasurement, info.get());
  int32_t linked = onDeviceConversionLinkFlags();
  // Consent status adds the lowest bit to the link flags: 2 becomes 3, and 3 stays 3.
  if (auto support = APMDefaultIdentitySupport::sharedInstance();
      support && support->hasAppDataConsentStatus())
    linked |= 1;
  NANOSetInt32(bundle.get(), kBundleLinkedFeatures, linked);
  // protos owns the messages while items merely borrows raw pointers, so protos must stay alive
  // until setItems has run. Attributes that yield no message are skipped.
  std::vector<std::shared_ptr<APMPBUserAttribute>> protos;
  std::vector<const NANOMessageBase*> items;
  for (const auto& attribute : userAttributes) {
    if (auto proto = attribute.protoUserAttribute()) protos.push_back(std::move(proto));
  }
  for (const auto& p : protos) items.push_back(p.get());
  apmpb::setItems(bundle.get(), kBundleUserAttributes, items);
  return bundle;
}
