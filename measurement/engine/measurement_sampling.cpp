// Event sampling at bundling: keep one in N events of a name, the first of a day always.
#include <map>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"

using platform::Value;
using namespace apmslot;

namespace {

// Thins out a batch of events by a rate set for their name and notes the outcome in the event
// aggregates. sampleEvents loads the aggregates into a map by name, decides event by event with
// canEventBeSampled and the roll, and changes only the map as it goes; after the last event it
// writes the sampling fields back to the database. An event therefore sees the day left by the
// events before it in the batch, so input order matters. Kept events are returned as the same
// shared objects, some with parameters added.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

// Gives the first parameter that has both this name and an integer value. One with the right name
// but no integer is passed over, and nullopt covers a missing list as well as no match.
std::optional<int64_t> intParameter(const APMPBEvent& event, const char* name) {
  auto items = apmpb::itemRecords(&event, kEventParams);
  if (!items) return std::nullopt;
  for (const message_info* record : *items) {
    auto param = APMPBEventParam::initWithMessageInfo(record);
    if (param && NANOGetString(param.get(), kParamName) == name &&
        NANOHasField(param.get(), kParamInt))
      return NANOGetInt64(param.get(), kParamInt);
  }
  return std::nullopt;
}

// Matches on the name alone, whatever the type of the value, unlike intParameter.
bool hasParameter(const APMPBEvent& event, const char* name) {
  auto items = apmpb::itemRecords(&event, kEventParams);
  if (!items) return false;
  for (const message_info* record : *items) {
    auto param = APMPBEventParam::initWithMessageInfo(record);
    if (param && NANOGetString(param.get(), kParamName) == name) return true;
  }
  return false;
}

// Appends an integer parameter; false when the message cannot be made.
bool addIntParameter(APMPBEvent& event, const char* name, int64_t value) {
  auto param = APMPBEventParam::initWithMessageInfo(nullptr);
  if (!param) return false;
  NANOSetString(param.get(), kParamName, name);
  NANOSetInt64(param.get(), kParamInt, value);
  // Owns the wrappers for the existing parameters, since the list below holds bare pointers that
  // must stay valid until setItems has run.
  std::vector<std::shared_ptr<APMPBEventParam>> keep;
  std::vector<const NANOMessageBase*> items;
  if (auto records = apmpb::itemRecords(&event, kEventParams)) {
    for (const message_info* record : *records) {
      keep.push_back(APMPBEventParam::initWithMessageInfo(record));
      items.push_back(keep.back().get());
    }
  }
  // The new parameter goes last, after the existing ones, so setItems receives the complete list.
  items.push_back(param.get());
  apmpb::setItems(&event, kEventParams, items);
  return true;
}

// Counts whole local days since the epoch. The offset moves midnight: 1700000000 seconds is day
// 19675 with an offset of 60 minutes and day 19676 with 120.
int32_t samplingDay(double seconds, int32_t offsetMinutes) {
  return static_cast<int32_t>((seconds + offsetMinutes * 60.0) / 86400.0);
}

}  // namespace

// An event that already carries "_sr" keeps its value, so a second call neither changes the rate
// nor adds a duplicate.
void APMAddSamplingParam(APMPBEvent& event, int64_t rate) {
  if (hasParameter(event, "_sr")) return;
  if (!addIntParameter(event, "_sr", rate))
    log(2, 23153, "Failed to create sampling rate parameter");
}

// A rate of 10 keeps the event only when the draw for 10 gives 0. Rates of 1 or less keep it
// without a draw.
bool APMMeasurement::isEventBundledAfterRoll(int64_t rate) {
  if (rate <= 1) return true;
  return platform::Env::current().random->uniform(static_cast<uint32_t>(rate)) == 0;
}

// False means that the event is not subject to sampling, and sampleEvents then keeps it without
// "_sr". That holds when the feature is off, when the name has no rate, and when the rate is 1 or
// less, which is also logged.
bool APMMeasurement::canEventBeSampled(const APMPBEvent& event) {
  if (!remoteConfigInstance()->isEventSamplingEnabled()) return false;
  std::string name = NANOGetString(&event, kEventName).value_or("");
  if (!services_.configuration->eventHasSamplingRate(name)) return false;
  if (services_.configuration->samplingRateForEvent(name) <= 1) {
    log(5, 23154, "Invalid sampling rate provided");
    return false;
  }
  return true;
}

std::optional<std::vector<std::shared_ptr<APMPBEvent>>> APMMeasurement::sampleEvents(
    const std::vector<std::shared_ptr<APMPBEvent>>& events, platform::Error* error) {
  auto all = database_->allEventAggregates();
  if (!all.ok()) {
    log(1, 23157, "Unable to query all event aggregates for cache. error",
        {APMLogContext(all.error())});
    if (error) *error = all.error();
    return std::nullopt;
  }
  // Working copies by event name. Decisions read and change these, and the database sees them only
  // in the last loop.
  std::map<std::string, APMEventAggregates> rows;
  for (auto& row : *all) rows.emplace(row.name(), row);
  const int32_t offset = remoteConfigInstance()->analyticsAccountTimeZoneOffsetMinutes();
  std::vector<std::shared_ptr<APMPBEvent>> kept;
  for (const auto& event : events) {
    auto name = NANOGetString(event.get(), kEventName);
    if (!name || name->empty()) {
      log(2, 23155, "Dropping event at sampling. Event has no name");
      continue;
    }
    // Event timestamps are in milliseconds, while the aggregates and samplingDay work in seconds.
    double seconds = NANOGetInt64(event.get(), kEventTimestamp) / 1000.0;
    int32_t day = samplingDay(seconds, offset);
    auto it = rows.find(*name);
    if (it == rows.end()) {
      auto created = APMEventAggregates::initWithName(*name, 0, 0, 0, 0);
      if (!created) {
        // Without a row there is no day to compare with, so the event is kept unsampled.
        kept.push_back(event);
        continue;
      }
      it = rows.emplace(*name, *created).first;
    }
    APMEventAggregates& row = it->second;
    if (!canEventBeSampled(*event)) {
      // Events outside sampling still move the last bundled day. If a rate applies to the name
      // later that day, its first failed roll is not exempt.
      row.setLastBundledTimestamp(seconds);
      row.setLastBundledDay(day);
      kept.push_back(event);
      continue;
    }
    const int64_t rate = services_.configuration->samplingRateForEvent(*name);
    if (isEventBundledAfterRoll(rate)) {
      // A kept event clears the id that an earlier dropped one left behind.
      row.setLastSampledComplexEventID(std::nullopt);
      row.setLastBundledTimestamp(seconds);
      row.setLastBundledDay(day);
      APMAddSamplingParam(*event, rate);
      kept.push_back(event);
    } else {
      int32_t lastDay = row.lastBundledDay();
      // Day 0 stands for no bundled day yet, so the day of the event's previous occurrence is used
      // instead.
      if (lastDay == 0)
        lastDay = samplingDay(NANOGetInt64(event.get(), kEventPreviousTimestamp) / 1000.0, offset);
      // The first event of a day survives a failed roll. With rate 10 and last day 19675, a
      // failing event on day 19676 is kept with "_sr" 10 and "_efs" 1, and the next failing one
      // that day is dropped.
      if (lastDay != day) {
        row.setLastBundledTimestamp(seconds);
        row.setLastBundledDay(day);
        APMAddSamplingParam(*event, rate);
        if (!hasParameter(*event, "_efs") && !addIntParameter(*event, "_efs", 1))
          log(2, 23158, "Failed to create exempt from sampling parameter");
        row.setLastExemptFromSampling(true);
        kept.push_back(event);
      } else if (auto eid = intParameter(*event, "_eid")) {
        // The event is dropped here, as it is not added to the kept list; only its "_eid" is
        // remembered in the row.
        row.setLastSampledComplexEventID(*eid);
      }
    }
    row.setLastSamplingRate(static_cast<int32_t>(rate));
  }
  for (auto& [name, row] : rows) {
    auto stored = database_->eventAggregatesWithName(name);
    if (!stored.ok()) {
      log(1, 23151, "Unable to query event aggregates to update database. Name, error",
          {APMLogContext(name), APMLogContext(stored.error())});
      if (error) *error = stored.error();
      return std::nullopt;
    }
    // Rows made above for names without a stored aggregate are not inserted here.
    if (!*stored) continue;
    // The row is read again and only its sampling fields are replaced, so its other fields keep
    // their stored values.
    APMEventAggregates fresh = **stored;
    if (row.lastBundledTimestamp() != 0) fresh.setLastBundledTimestamp(row.lastBundledTimestamp());
    fresh.setLastBundledDay(row.lastBundledDay());
    fresh.setLastSamplingRate(row.lastSamplingRate());
    fresh.setLastSampledComplexEventID(row.lastSampledComplexEventID());
    fresh.setLastExemptFromSampling(row.lastExemptFromSampling());
    auto updated = database_->updateEventAggregates(fresh);
    if (!updated.ok()) {
      log(1, 23152,
          "Failed to update event aggregates after removing removing events due to sampling. "
          "Error",
          {APMLogContext(updated.error())});
      if (error) *error = updated.error();
      return std::nullopt;
    }
  }
  return kept;
}
