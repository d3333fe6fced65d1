// Daily caps and realtime marking.
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/rules/event_names.h"
#include "measurement/rules/event_util.h"
#include "measurement/storage/database.h"

using platform::Value;

namespace {

// Decides from the day's counters whether an event is kept, counts as a conversion and is
// realtime. shouldProcessEvent compares the counters with the remote limits first and raises them
// afterwards, for dropped events too. checkConversion and checkRealtime change the event's flags
// and raise their own counters, while isRealtimeEvent may change flags but leaves the counters
// alone. The counters are the caller's object, changed in place, so the order of these calls
// affects their answers.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

bool debugMode() { return APMMeasurement::monitor()->isDebugModeEnabled(); }

// The first excess event, then every thousandth.
bool logsOvershoot(int64_t count, int64_t limit) { return (count - limit) % 1000 == 0; }

Value params(const APMEvent& event) {
  return APMEventParamObjectFromDictionary(event.parameters(), false);
}

// Bundling marks every realtime event: its parameters are turned into a log context only for
// a line that someone reads.
void logWithEventParameters(int64_t level, int64_t code, const std::string& message,
                            const APMEvent& event) {
  if (!APMMeasurement::monitor()->wouldLogWithLevel(level)) return;
  log(level, code, message, {APMLogContext(event.name()), APMLogContext(params(event))});
}

}  // namespace

// Four names are exempt, and in debug mode every event is. _dcu is exempt here because it has a
// cap of its own, tested by the next function.
bool APMIsSubjectToMaxRealtimeCountPerDay(const APMEvent& event) {
  if (debugMode()) return false;
  const std::string& n = event.name();
  return n != "_iap" && n != "_f" && n != "_dcu" && n != "_fx";
}

bool APMIsSubjectToMaxDCURealtimeCountPerDay(const APMEvent& event) {
  return !debugMode() && event.name() == "_dcu";
}

// Returns true when the event may be kept. The limits are tested against the counts before this
// event is added: with a limit of 500, an event that finds 499 passes and one that finds 500 is
// dropped.
bool APMMeasurement::shouldProcessEvent(const APMEvent& event, APMDailyCounts& counts,
                                        bool isPublicEvent, bool isNewEventType) {
  auto config = remoteConfigInstance();
  int32_t today = database_->currentDayNumber();
  // The change of day must come before the first comparison, or yesterday's full counts would drop
  // today's events.
  if (counts.day() != today) counts.resetWithNewDay(today);
  const bool isError = APMEventUtilIsErrorEvent(event);
  bool drop = false;
  bool cardinality = false;
  // Taken before the counts move and used again at the end, where it decides whether a dropped
  // event leaves the all-events count.
  const bool belowAll = counts.allEventsCount() < config->maxEventsPerDay();
  if (belowAll) {
    if (isError && counts.errorEventsCount() >= config->maxErrorEventsPerDay()) {
      drop = true;
      if (logsOvershoot(counts.errorEventsCount(), config->maxErrorEventsPerDay())) {
        auto it = event.parameters().find("_err");
        log(1, 23056, "Too many error events logged. Error code, limit",
            {APMLogContext(it == event.parameters().end() ? Value() : it->second.object()),
             APMLogContext(int64_t{config->maxErrorEventsPerDay()})});
      }
    }
  } else {
    drop = true;
    if (logsOvershoot(counts.allEventsCount(), config->maxEventsPerDay()))
      log(1, 23055, "Data loss. Too many events logged. Name, limit",
          {APMLogContext(event.name()), APMLogContext(int64_t{config->maxEventsPerDay()})});
  }
  if (isPublicEvent && isNewEventType &&
      !APMInternalEventNamesByPublicEventNames().containsKey(event.name())) {
    auto stored = database_->publicEventCount();
    // Stays zero when the query fails, so with a positive limit a read error lets the new name
    // through.
    int64_t names = 0;
    if (stored.ok()) {
      names = *stored;
    } else {
      log(1, 23064, "Cannot query event count. Error", {APMLogContext(stored.error())});
    }
    if (config->maxEventNameCardinality() <= names) {
      drop = true;
      cardinality = true;
      log(1, 23065, "Cannot set event. Reached limit on set events. Name",
          {APMLogContext(event.name())});
      APMLogErrorEventWithCode(8);
    }
  }
  if (!drop && isPublicEvent && counts.publicEventsCount() >= config->maxPublicEventsPerDay()) {
    drop = true;
    if (logsOvershoot(counts.publicEventsCount(), config->maxPublicEventsPerDay()))
      log(1, 23057, "Data loss. Too many public events logged. Name, limit",
          {APMLogContext(event.name()), APMLogContext(int64_t{config->maxPublicEventsPerDay()})});
    APMLogErrorEventWithCode(16);
  }
  // Dropped events are counted too, so the error and public counts climb past their limits and
  // logsOvershoot can find its next thousandth: with a limit of 500, lines at 500, 1500 and 2500.
  if (isError) {
    // Adds one to the error count and one to the all-events count.
    counts.incrementErrorEventsCountForCurrentDay(today);
  } else {
    // The event weighs one plus its nested parameters: with 3 of them the increment is 4. If it is
    // dropped while below the all-events limit, one is taken back and 3 stay.
    int32_t effective = 1 + static_cast<int32_t>(APMEventUtilNestedParamCount(&event));
    counts.incrementCountsForCurrentDay(today, isPublicEvent, false, effective);
  }
  if (drop) {
    incrementOnWorkerQueueDiagnosticsSignal(
        "event_dropped_count", cardinality ? "event_cardinality_exceeded" : "quota_exceeded");
    // Only the event itself is taken back: its nested items keep counting towards the daily
    // limit. At the cap the count goes on with the excess for its every-thousandth log.
    if (belowAll) counts.decrementAllEventsCount();
  }
  return !drop;
}

void APMMeasurement::maybeAddDebugAndRealtimeParameters(APMEvent& event) {
  if (!debugMode()) return;
  event.setRealtime(true);
  event.setDebug(true);
  log(7, 23073,
      "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
      {APMLogContext(event.name()), APMLogContext(params(event))});
}

// Raises no counter; checkRealtime does that. A conversion gives true below the cap, or at any
// count if its name is exempt: outside debug mode, with a cap of 10 reached, a conversion named
// _iap still gives true and an ordinary one false.
bool APMMeasurement::isRealtimeEvent(APMEvent& event, APMDailyCounts& counts) {
  auto config = remoteConfigInstance();
  bool realtime = false;
  const bool capped = APMIsSubjectToMaxRealtimeCountPerDay(event);
  if (event.isConversion() || services_.configuration->isEventCustomConversion(event.name()))
    realtime = counts.realtimeCount() < config->maxRealtimeEventCountPerDay() || !capped;
  if (event.isRealtime() && capped &&
      counts.realtimeCount() >= config->maxRealtimeEventCountPerDay()) {
    event.setRealtime(false);
    log(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
        {APMLogContext(event.name()), APMLogContext(params(event))});
  }
  if (event.isRealtime() && APMIsSubjectToMaxDCURealtimeCountPerDay(event) &&
      counts.dcuRealtimeCount() >= config->maxRealtimeDCUEventCountPerDay())
    event.setRealtime(false);
  maybeAddDebugAndRealtimeParameters(event);
  return realtime || event.isRealtime();
}

// Returns true only when a conversion was counted. A conversion whose name is not public returns
// false but keeps its flag; one over the limit loses the flag, so checkRealtime no longer promotes
// it on that ground.
bool APMMeasurement::checkConversion(APMEvent& event, APMDailyCounts& counts) {
  auto config = remoteConfigInstance();
  if (services_.configuration->isEventCustomConversion(event.name())) event.setConversion(true);
  if (!event.isConversion() || !APMEventUtilIsPublicName(event.name())) return false;
  int32_t today = database_->currentDayNumber();
  if (counts.day() != today) counts.resetWithNewDay(today);
  if (counts.conversionsCount() >= config->maxConversionsPerDay()) {
    event.setConversion(false);
    log(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
        {APMLogContext(event.name()), APMLogContext(int64_t{config->maxConversionsPerDay()})});
    incrementOnWorkerQueueDiagnosticsSignal("conversion_downgrade", std::nullopt);
    return false;
  }
  // These two calls belong together: the first also raises the all-events count by 1, and the
  // second takes that back, so a conversion adds to its own count alone.
  counts.incrementCountsForCurrentDay(today, false, true, 1);
  counts.decrementAllEventsCount();
  return true;
}

// The result tells whether a realtime counter was raised, not whether the event is realtime:
// exempt names and debug mode reach the end, where the flag is set and false returned. A
// conversion enters even without the realtime flag and gains it while the cap allows.
bool APMMeasurement::checkRealtime(APMEvent& event, APMDailyCounts& counts) {
  if (!event.isRealtime() && !event.isConversion()) return false;
  auto config = remoteConfigInstance();
  int32_t today = database_->currentDayNumber();
  if (APMIsSubjectToMaxRealtimeCountPerDay(event)) {
    if (counts.realtimeCount() < config->maxRealtimeEventCountPerDay()) {
      counts.incrementRealtimeCountsForCurrentDay(today);
      event.setRealtime(true);
      logWithEventParameters(
          7, 23103,
          "Event is under real-time event count daily limit. Marking the event as real-time. "
          "Event name, parameters",
          event);
      return true;
    }
    event.setRealtime(false);
    logWithEventParameters(
        4, 23104,
        "Number of real-time events is over the real-time event count daily limit. Event is no "
        "longer real-time. Event name, parameters",
        event);
    return false;
  }
  if (APMIsSubjectToMaxDCURealtimeCountPerDay(event)) {
    if (counts.dcuRealtimeCount() >= config->maxRealtimeDCUEventCountPerDay()) {
      event.setRealtime(false);
      return false;
    }
    counts.incrementDCURealtimeCountsForCurrentDay(today);
    event.setRealtime(true);
    return true;
  }
  event.setRealtime(true);
  logWithEventParameters(
      7, 23105,
      "Event is not subject to real-time event count daily limit. Marking an event as real-time. "
      "Event name, parameters",
      event);
  return false;
}
