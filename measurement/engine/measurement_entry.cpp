// The engine's entry for events and the default event parameters.
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/event_names.h"
#include "measurement/rules/event_util.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

// Takes events in, adds the default parameters, and passes each event to an interceptor or to the
// engine's own handling. Public entry points queue their work, so events, stored defaults and
// raw-event rows are handled on the worker queue. New defaults, and the ID and number of a new
// session, can also be written back into events already stored: backfillEventsWithParameters does
// this for the rows its filter accepts.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

// These events are still handled; they are just not shown to the interceptor or the listeners.
bool skipsInterceptorAndListeners(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

}  // namespace

void APMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                        const std::string& name, const Value& parameters,
                                        double timestamp, bool enabled, bool ignoreEnabled,
                                        bool ignoreInterceptor, APMLogEventInterceptor interceptor,
                                        const Value& addedScreenParameters) {
  // Holds the engine strongly: an event taken in is handled.
  auto self = shared_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2493",
      [self, origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled,
       ignoreInterceptor, interceptor = std::move(interceptor), addedScreenParameters] {
        self->logEventOnWorkerQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                              enabled, ignoreEnabled, ignoreInterceptor,
                                              interceptor, addedScreenParameters);
      });
}

// An event ends in one of three ways: handled without listeners when collection was off at the
// call or the event is one to skip, handed to the interceptor instead of being handled here, or
// handled and then announced to the listeners. ignoreEnabled lifts the first condition but not the
// skip.
void APMMeasurement::logEventOnWorkerQueueWithOrigin(
    const std::string& origin, bool isPublicEvent, const std::string& name, const Value& parameters,
    double timestamp, bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
    const APMLogEventInterceptor& interceptor, const Value& addedScreenParameters) {
  Value params = parameters;
  // An event logged with ignoreInterceptor set gets no defaults here. What the interceptor
  // receives below already contains them, so logging it again with that flag does not merge them
  // twice.
  if (!ignoreInterceptor && APMEventAllowsDefaultEventParameters(name))
    params = parametersWithAddedDefaultEventParameters(params);
  auto event = APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, params);
  if (!event) {
    log(1, 23219, "Attempted to log nil event. Origin, name, parameters",
        {APMLogContext(origin), APMLogContext(name), APMLogContext(params)});
    return;
  }
  if (!addedScreenParameters.isNull() && !addedScreenParameters.empty())
    event->addScreenParameters(addedScreenParameters);
  bool notify = true;
  if ((!enabled && !ignoreEnabled) || skipsInterceptorAndListeners(*event)) {
    notify = false;
  } else if (interceptor && isPublicEvent && !ignoreInterceptor) {
    // The screen parameters were added to the event object, not to params, so they are merged
    // again for the interceptor. On an equal key the screen parameter wins.
    Value merged = params.isMap() ? params : Value::map();
    if (addedScreenParameters.isMap()) {
      for (const auto& [k, v] : *addedScreenParameters.mapIf()) merged.set(k, v);
    }
    interceptor(origin, name, merged, timestamp);
    return;
  }
  logEventOnWorkerQueue(std::move(*event), notify);
}

void APMMeasurement::logEventOnWorkerQueue(APMEvent event, bool notifyEventListeners) {
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(std::move(event));
    return;
  }
  // Copied before the move, so the listeners get the event as it was before handling, and only
  // once handling is done.
  auto copy = event.copy();
  handleEventOnWorkerQueue(std::move(event));
  if (copy) APMAnalytics::notifyEventListeners(*copy);
}

void APMMeasurement::logEvent(std::optional<APMEvent> event) {
  if (!event) {
    log(4, 23048, "Attempted to log nil event");
    return;
  }
  scheduleWeakly("APMMeasurement:2599", [event = std::move(*event)](APMMeasurement& engine) {
    // The lambda is not mutable, so its captured event is const and has to be copied before it can
    // be moved on. This path adds no defaults and calls no interceptor or listeners.
    if (auto copy = event.copy()) engine.handleEventOnWorkerQueue(std::move(*copy));
  });
}

// The event's own values win: defaults a=1, b=2 and an event with b=3 give a=1, b=3. Parameters
// that are not a map yield the defaults alone.
Value APMMeasurement::parametersWithAddedDefaultEventParameters(const Value& parameters) const {
  Value defaults = persistedConfig_->defaultEventParameters();
  if (!defaults.isMap() || defaults.empty()) return parameters;
  if (parameters.isMap()) {
    for (const auto& [k, v] : *parameters.mapIf()) defaults.set(k, v);
  }
  return defaults;
}

void APMMeasurement::setDefaultEventParameters(const Value& parameters) {
  scheduleWeakly("APMMeasurement:2607", [parameters](APMMeasurement& engine) {
    // Asked on the worker queue just before the change, because the answer depends on the events
    // stored at that moment.
    bool backfill = engine.shouldBackfillEvents();
    engine.handleSetDefaultEventParametersOnWorkerQueue(parameters, backfill);
  });
}

// A map is merged into the stored defaults and a null value removes its key: stored a=1, b=2 with
// a=null, c=3 gives b=2, c=3. Anything that is not a map leaves result empty, which clears the
// defaults.
void APMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(const Value& parameters,
                                                                  bool backfillEvents) {
  Value result = Value::map();
  const bool given = parameters.isMap();
  if (given) {
    Value stored = persistedConfig_->defaultEventParameters();
    if (stored.isMap()) result = stored;
    for (const auto& [key, value] : *parameters.mapIf()) {
      if (!key.isString()) {
        log(4, 23212, "Invalid key in default event parameters. Parameter ignored.");
        continue;
      }
      if (!value.isNull() && !value.isNumber() && !value.isString()) {
        log(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
        if (value.isList()) APMLogErrorEventWithParameters(27, key, 40, key);
        continue;
      }
      if (!APMDataTypeValidator::isValidPublicEventParameterName(key, nullptr)) {
        log(4, 23214, "Invalid default event parameter name. Name", {APMLogContext(key)});
        continue;
      }
      if (value.isNull()) {
        result.erase(key);
        continue;
      }
      // A value that does not convert or validate is skipped without a log line, and a default
      // already stored under that key stays.
      auto typed = APMValue::valueFromObject(value);
      if (typed && APMDataTypeValidator::isValidPublicEventParameterValue(&*typed, nullptr))
        result.set(key, value);
    }
  }
  int64_t maximum = remoteConfigInstance()->maxPublicEventParams();
  if (static_cast<int64_t>(result.size()) > maximum) {
    // The trimming works on typed parameters, so the map is converted there and back. A map of
    // exactly the maximum size does not come here.
    APMParameters typed;
    for (const auto& [k, v] : *result.mapIf()) {
      if (auto t = APMValue::valueFromObject(v)) typed.emplace(k.asString(), *t);
    }
    APMEventTrimEventParameters(typed, maximum);
    Value trimmed = Value::map();
    for (const auto& [k, v] : typed) trimmed.set(Value(k), v.object());
    result = trimmed;
    APMLogErrorEventWithCode(26);
    log(4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  // Limited to events from initTimestamp_ on. When the defaults are being cleared, result is empty
  // and the backfill returns at once without touching a row.
  if (backfillEvents) {
    backfillEventsWithParameters(result, true, [this](const APMRawEventData& row) {
      return row.rawEvent().timestamp() >= initTimestamp_;
    });
    log(7, 23272, "Updating default event parameters with backfill. Parameters",
        {APMLogContext(result)});
  } else {
    log(7, 23216, "Updating default event parameters. Parameters", {APMLogContext(result)});
  }
  persistedConfig_->setDefaultEventParameters(result);
}

// True when events are stored and none from initTimestamp_ on has an origin starting with "app".
// One such event means the app was already logging before these defaults were set. With no rows,
// or a failed read, there is nothing to fill and the answer is false.
bool APMMeasurement::shouldBackfillEvents() {
  if (!database_) return false;
  auto rows = database_->allRawEvents();
  if (!rows.ok() || rows->empty()) return false;
  for (const auto& row : *rows) {
    const APMEvent& event = row.rawEvent();
    if (event.timestamp() >= initTimestamp_ && event.origin().rfind("app", 0) == 0) return false;
  }
  return true;
}

void APMMeasurement::backfillEventsWithParameters(
    const Value& parameters, bool isPublic,
    const std::function<bool(const APMRawEventData&)>& eventFilter) {
  if (!database_ || parameters.empty()) return;
  auto rows = database_->allRawEvents();
  if (!rows.ok()) {
    log(1, 23270, "Unable to backfill events with default event parameters. Fetch failed. Error",
        {APMLogContext(rows.error())});
    return;
  }
  // Rows are updated one by one: a failure does not stop the loop or undo earlier updates. One
  // line at the end reports the count and the last error, which is set whenever the count is above
  // zero.
  int64_t failed = 0;
  std::optional<platform::Error> lastError;
  for (auto& row : *rows) {
    if (eventFilter && !eventFilter(row)) continue;
    row.mutableRawEvent().applyParameters(parameters, isPublic);
    auto updated = database_->updateRawEvent(row);
    if (!updated.ok()) {
      ++failed;
      lastError = updated.error();
    }
  }
  if (failed > 0)
    log(1, 23271,
        "Unable to backfill some events with default event parameters. Update failed. Count, last "
        "error",
        {APMLogContext(failed), APMLogContext(*lastError)});
}

// Needs an open database. A session ID of 1000 makes rows from 985 on candidates; a stored _f
// event replaces that start with its own time.
void APMMeasurement::backfillSessionID(const APMValue& sessionID, const APMValue& sessionNumber) {
  Value parameters = Value::map();
  parameters.set(Value("_sid"), sessionID.object());
  parameters.set(Value("_sno"), sessionNumber.object());
  // Events of this session's run start at first open, or shortly before the session itself.
  double start = sessionID.isInt64() ? static_cast<double>(sessionID.int64Value()) - 15
                                     : sessionID.doubleValue() - 15;
  if (auto firstOpen = database_->firstRawEventTimeWithName("_f"); firstOpen.ok() && *firstOpen)
    start = **firstOpen;
  // A row whose metadata already carries a session belongs to that session; one an earlier
  // start filled in keeps its values, since an event's own parameters win.
  std::map<int64_t, bool> sessionless;
  // Called for each raw row, so the answer is kept per metadata fingerprint and rows that share
  // one cost a single query. The time test depends on the row itself and stays outside that cache.
  auto qualifies = [&](const APMRawEventData& row) {
    if (row.rawEvent().timestamp() < start) return false;
    auto known = sessionless.find(row.metadataFingerprint());
    if (known != sessionless.end()) return known->second;
    // Stays false when the metadata cannot be read or is not found, so those rows are left alone.
    // Metadata without attributes gives true, since no _sid is among them.
    bool answer = false;
    auto metadata = database_->queryRawEventsMetadataWithFingerprint(row.metadataFingerprint());
    if (!metadata.ok()) {
      log(1, 23273, "Unable to backfill session ID. Fetch metadata failed. Error",
          {APMLogContext(metadata.error())});
    } else if (*metadata) {
      const auto attributes =
          NANOGetArray<APMPBUserAttribute>(metadata->get(), apmslot::kBundleUserAttributes)
              .value_or(std::vector<std::shared_ptr<APMPBUserAttribute>>{});
      answer = std::none_of(attributes.begin(), attributes.end(), [](const auto& attribute) {
        return NANOGetString(attribute.get(), apmslot::kUserAttributeName).value_or("") == "_sid";
      });
    }
    sessionless.emplace(row.metadataFingerprint(), answer);
    return answer;
  };
  backfillEventsWithParameters(parameters, false, qualifies);
}

// The backfill needs both _sid and _sno; with one missing it is skipped and the remaining steps
// still run.
void APMMeasurement::writeSessionStartEventOnWorkerQueue(const APMEvent& event) {
  const auto& parameters = event.parameters();
  auto sessionID = parameters.find("_sid");
  auto sessionNumber = parameters.find("_sno");
  if (sessionID != parameters.end() && sessionNumber != parameters.end())
    backfillSessionID(sessionID->second, sessionNumber->second);
  // Comes after the backfill, so the _ssr event written here is not among the rows just scanned.
  // It carries the current time, not the session start's.
  if (auto rollouts = persistedConfig_->rozororuFeatureRollouts()) {
    Value ffr = Value::map();
    ffr.set(Value("_ffr"), Value(*rollouts));
    if (auto ssr = APMEvent::initWithOrigin("auto", false, "_ssr",
                                            platform::Env::current().clock->now(), 0, ffr))
      writeEventOnWorkerQueue(*ssr);
  }
  // Before the session start is edited or written: one that is then dropped still starts the
  // on-device work, and a stored one's metadata already carries what that work changed.
  updateOnDeviceConversionAfterSessionStart(event.timestamp());
}

// For callers outside the worker queue; engine code already running there calls the inner method
// directly.
void APMMeasurement::incrementDiagnosticsSignal(const std::string& signal,
                                                const std::string& metadata) {
  scheduleWeakly("APMMeasurement:3486", [signal, metadata](APMMeasurement& engine) {
    engine.incrementOnWorkerQueueDiagnosticsSignal(signal, metadata);
  });
}

// The value lives in the session reporter, so a data reset copies it to the new one.
void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  scheduleWeakly("APMMeasurement:1663", [seconds](APMMeasurement& engine) {
    engine.services_.reporters->setTimeoutSessionInterval(seconds);
  });
}
