/*
 * Holds heartbeats in a ring together with the last logged date of each time period, and converts
 * both to and from JSON. Appending updates ring and dates together, while removing a heartbeat
 * leaves the dates alone, so a day that was handed out still counts as logged. Decoding rejects
 * missing or mistyped members but accepts a tail index out of range; append and removeHeartbeat
 * deal with such a ring when they meet it.
 */
#include "heartbeat/heartbeats_bundle.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/foundation/json.h"

namespace heartbeat {

namespace {

constexpr const char* kDecodeDomain = "HeartbeatsBundle.DecodingError";

platform::Error corrupt(const std::string& what) {
  return platform::Error(kDecodeDomain, 1, "Corrupt heartbeats bundle: " + what);
}

// Dates are stored as seconds from the reference date, and dateFromStored adds the same constant
// back; a stored 0 is the reference date itself.
double storedSeconds(platform::Date date) {
  return date.secondsSince1970 - kReferenceDateSince1970;
}

std::optional<platform::Date> dateFromStored(const platform::Value& value) {
  // Both number kinds are taken, since a date on a whole second may be read back as an integer.
  if (!value.isInt() && !value.isDouble()) return std::nullopt;
  double seconds = value.asDouble();
  if (!std::isfinite(seconds)) return std::nullopt;
  return platform::Date{seconds + kReferenceDateSince1970};
}

// Integers as a JSON decoder takes them: an integer, or a number with no fraction.
std::optional<int64_t> integerFrom(const platform::Value& value) {
  if (const auto* i = value.intIf()) return *i;
  if (const auto* d = value.doubleIf()) {
    // The bound lies just below 2^63, about 9.223e18, so the cast cannot overflow. 3.0 gives 3,
    // while 3.5 differs from its truncation and is refused.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

platform::Value heartbeatToJSON(const Heartbeat& heartbeat) {
  platform::List periods;
  for (auto period : heartbeat.timePeriods) periods.emplace_back(static_cast<int64_t>(period));
  return platform::Value{{"agent", heartbeat.agent},
                         {"date", storedSeconds(heartbeat.date)},
                         {"version", heartbeat.version},
                         {"timePeriods", std::move(periods)}};
}

platform::Result<Heartbeat> heartbeatFromJSON(const platform::Value& value) {
  if (!value.isMap()) return corrupt("heartbeat is not an object");
  const auto* agent = value["agent"].stringIf();
  auto date = dateFromStored(value["date"]);
  auto version = integerFrom(value["version"]);
  const auto* periods = value["timePeriods"].listIf();
  if (!agent || !date || !version || !periods) return corrupt("heartbeat member missing");
  Heartbeat heartbeat{*agent, *date, *version, {}};
  for (const auto& raw : *periods) {
    auto number = integerFrom(raw);
    auto period = number ? timePeriodFromRawValue(*number) : std::nullopt;
    // One unknown period fails the heartbeat, and through fromJSONValue the whole bundle.
    if (!period) return corrupt("unknown time period");
    heartbeat.timePeriods.push_back(*period);
  }
  return heartbeat;
}

}  // namespace

HeartbeatsBundle::Cache HeartbeatsBundle::defaultCache() {
  Cache cache;
  // The distant past stands for a period in which nothing has been logged yet.
  for (auto period : kAllTimePeriods) cache[period] = kDistantPast;
  return cache;
}

HeartbeatsBundle::HeartbeatsBundle(int64_t capacity, Cache cache)
    : capacity_(capacity), lastAddedHeartbeatDates_(std::move(cache)), buffer_(capacity) {}

// Takes the ring as it is, so its slot count may differ from the capacity.
HeartbeatsBundle::HeartbeatsBundle(int64_t capacity, Cache cache, RingBuffer<Heartbeat> buffer)
    : capacity_(capacity), lastAddedHeartbeatDates_(std::move(cache)), buffer_(std::move(buffer)) {}

void HeartbeatsBundle::append(const Heartbeat& heartbeat) {
  // With no capacity the heartbeat is dropped and the dates stay unchanged.
  if (capacity_ < 1) return;
  // A stored ring of no slots would take nothing yet mark the day as logged; its slots are
  // made again so that it keeps heartbeats.
  if (buffer_.slotCount() == 0) *this = HeartbeatsBundle(capacity_);
  auto pushed = buffer_.push(heartbeat);
  if (pushed.ok()) {
    // A full ring gives back the heartbeat it overwrote. Periods still dated by that one are reset
    // before the new date is set; in the reverse order, a new heartbeat with the same date would
    // have its own entry wiped. With one slot, day 2 pushes out day 1: the daily date goes from
    // day 1 to the distant past and then to day 2.
    if (const auto& replaced = *pushed) {
      for (auto& [period, date] : lastAddedHeartbeatDates_) {
        if (date == replaced->date) date = kDistantPast;
      }
    }
    for (auto period : heartbeat.timePeriods) lastAddedHeartbeatDates_[period] = heartbeat.date;
    return;
  }
  // Other push errors drop the heartbeat without a rebuild.
  if (pushed.error().domain != kRingBufferErrorDomain ||
      pushed.error().code != kRingBufferOutOfBoundsPush) {
    return;
  }
  // A ring that cannot take a push is rebuilt; the heartbeat that met it carries the error
  // in its agent so that the fault shows up on the server side.
  *this = HeartbeatsBundle(capacity_);
  // The error is held by the local result and so survives the assignment to *this. Agent "agent-a"
  // meeting a tail of 30 in 30 slots becomes "agent-a
  // error/Out-of-bounds-push-at-index-30-to-ring-buffer-withend-index-of-30.".
  std::string description = pushed.error().description;
  std::replace(description.begin(), description.end(), ' ', '-');
  Heartbeat diagnostic{heartbeat.agent + " error/" + description, heartbeat.date, 0,
                       heartbeat.timePeriods};
  // The day is marked as logged only if the diagnostic was stored.
  if (buffer_.push(std::move(diagnostic)).ok()) {
    for (auto period : heartbeat.timePeriods) lastAddedHeartbeatDates_[period] = heartbeat.date;
  }
}

std::optional<Heartbeat> HeartbeatsBundle::removeHeartbeat(platform::Date from) {
  // A tail beyond the slots cannot be stepped back from; such a ring holds nothing to remove.
  if (buffer_.tailIndex() > static_cast<int64_t>(buffer_.slotCount())) return std::nullopt;
  std::vector<Heartbeat> popped;
  std::optional<Heartbeat> found;
  // Pops from the newest back to the match and then returns the newer ones in reverse, which
  // restores their order. With days 1, 2 and 3 stored, removing 2 pops 3, finds 2 and pushes 3
  // back, leaving 1 and 3. Without a match everything is pushed back.
  while (auto heartbeat = buffer_.pop()) {
    if (heartbeat->date == from) {
      found = std::move(heartbeat);
      break;
    }
    popped.push_back(std::move(*heartbeat));
  }
  for (auto it = popped.rbegin(); it != popped.rend(); ++it) {
    (void)buffer_.push(std::move(*it));
  }
  return found;
}

platform::Value HeartbeatsBundle::toJSONValue() const {
  // A flat list in which each period number is followed by its date; fromJSONValue reads it in the
  // same pairs.
  platform::List cache;
  for (const auto& [period, date] : lastAddedHeartbeatDates_) {
    cache.emplace_back(static_cast<int64_t>(period));
    cache.emplace_back(storedSeconds(date));
  }
  platform::List slots;
  for (const auto& slot : buffer_.circularQueue()) {
    // Empty slots are written as null and not skipped, so positions still agree with tailIndex.
    slots.push_back(slot ? heartbeatToJSON(*slot) : platform::Value());
  }
  return platform::Value{{"capacity", capacity_},
                         {"lastAddedHeartbeatDates", std::move(cache)},
                         {"buffer", platform::Value{{"circularQueue", std::move(slots)},
                                                    {"tailIndex", buffer_.tailIndex()}}}};
}

platform::Result<std::string> HeartbeatsBundle::encode() const {
  return platform::json::write(toJSONValue());
}

platform::Result<HeartbeatsBundle> HeartbeatsBundle::decode(std::string_view json) {
  auto value = platform::json::parse(json);
  if (!value.ok()) return value.error();
  return fromJSONValue(*value);
}

platform::Result<HeartbeatsBundle> HeartbeatsBundle::fromJSONValue(const platform::Value& value) {
  if (!value.isMap()) return corrupt("not an object");
  auto capacity = integerFrom(value["capacity"]);
  const auto* cacheList = value["lastAddedHeartbeatDates"].listIf();
  const auto& buffer = value["buffer"];
  const auto* slotList = buffer["circularQueue"].listIf();
  auto tailIndex = integerFrom(buffer["tailIndex"]);
  if (!capacity || !cacheList || !buffer.isMap() || !slotList || !tailIndex) {
    return corrupt("member missing");
  }
  // The loop reads entries i and i + 1, so an odd length would run past the end. An empty list
  // passes and leaves the cache without periods.
  if (cacheList->size() % 2 != 0) return corrupt("odd cache list");
  Cache cache;
  for (size_t i = 0; i < cacheList->size(); i += 2) {
    auto number = integerFrom((*cacheList)[i]);
    auto period = number ? timePeriodFromRawValue(*number) : std::nullopt;
    auto date = dateFromStored((*cacheList)[i + 1]);
    if (!period || !date) return corrupt("cache entry");
    // If a period occurs twice, the later date wins.
    cache[*period] = *date;
  }
  RingBuffer<Heartbeat>::Slots slots;
  slots.reserve(slotList->size());
  for (const auto& slot : *slotList) {
    if (slot.isNull()) {
      slots.emplace_back();
      continue;
    }
    auto heartbeat = heartbeatFromJSON(slot);
    if (!heartbeat.ok()) return heartbeat.error();
    slots.emplace_back(std::move(*heartbeat));
  }
  // A stored bundle of no capacity would take no heartbeat ever again: it counts as corrupt.
  if (*capacity < 1) return corrupt("capacity below 1");
  // The cap matters when append rebuilds the ring, because that makes as many slots as the
  // capacity says; a stored 2^50 would ask for that many. The tail is passed on unchecked.
  return HeartbeatsBundle(std::min(*capacity, kMaxStoredCapacity), std::move(cache),
                          RingBuffer<Heartbeat>(std::move(slots), *tailIndex));
}

}  // namespace heartbeat
