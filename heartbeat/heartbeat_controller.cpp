/*
 * Records at most one heartbeat per period and hands the stored ones out as payloads. Each
 * operation is a transform passed to the storage, which gives it the current bundle and takes back
 * the one to keep; the controller holds no heartbeats itself. Dates pass through a provider that
 * cuts them to the start of the UTC day, so logging and today's flush agree on what "today" is.
 */
#include "heartbeat/heartbeat_controller.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/foundation/date.h"

namespace heartbeat {

namespace {

// Wraps injected providers as well as the default one. Two cut dates differ by a multiple of 86400
// seconds, so the test in log compares calendar days rather than elapsed hours.
DateProvider standardized(DateProvider provider) {
  return [provider = std::move(provider)] { return platform::dates::startOfUTCDay(provider()); };
}

platform::Date now() { return platform::Date{platform::Env::current().now()}; }

// Drops the heartbeats and keeps the record of when each period was last logged.
std::optional<HeartbeatsBundle> resetTransform(std::optional<HeartbeatsBundle> bundle) {
  if (!bundle) return std::nullopt;
  // Keeping the dates stops a second log on the same day from adding a heartbeat again after a
  // flush.
  return HeartbeatsBundle(HeartbeatController::kHeartbeatsCapacity,
                          bundle->lastAddedHeartbeatDates());
}

HeartbeatsPayload payloadOf(const GetAndSetResult& result) {
  // A failed storage operation and an empty store look the same to the caller: both give the empty
  // payload.
  if (!result.ok() || !*result) return HeartbeatsPayload::emptyPayload();
  return (*result)->makeHeartbeatsPayload();
}

}  // namespace

HeartbeatController::HeartbeatController(const std::string& id) : HeartbeatController(id, now) {}

HeartbeatController::HeartbeatController(const std::string& id, DateProvider dateProvider)
    : HeartbeatController(HeartbeatStorage::getInstance(id), std::move(dateProvider)) {}

HeartbeatController::HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage,
                                         DateProvider dateProvider)
    : storage_(std::move(storage)), dateProvider_(standardized(std::move(dateProvider))) {}

void HeartbeatController::log(const std::string& agent) {
  // Read before the work is handed over, so the heartbeat carries the day of the call even if the
  // storage runs the transform after midnight. The agent and the day are captured by value because
  // the transform may outlive this call.
  const platform::Date today = dateProvider_();
  storage_->readAndWriteAsync([agent, today](std::optional<HeartbeatsBundle> stored) {
    HeartbeatsBundle bundle = stored ? std::move(*stored) : HeartbeatsBundle(kHeartbeatsCapacity);
    std::vector<TimePeriod> periods;
    const auto& cache = bundle.lastAddedHeartbeatDates();
    for (auto period : kAllTimePeriods) {
      // A stored cache that lacks a period would otherwise shut that period out for good.
      auto it = cache.find(period);
      const platform::Date last = it == cache.end() ? kDistantPast : it->second;
      // With the last entry at day 10, another log on day 10 gives 0 and is skipped, while day 11
      // gives 86400 and is due. A clock set back gives a negative difference and adds nothing. A
      // missing entry counts as the distant past, so it is due.
      if (today.secondsSince1970 - last.secondsSince1970 >= timeInterval(period)) {
        periods.push_back(period);
      }
    }
    if (!periods.empty()) bundle.append(Heartbeat{agent, today, 0, std::move(periods)});
    // The bundle is returned even when no period was due, so what was stored is kept.
    return std::optional<HeartbeatsBundle>(std::move(bundle));
  });
}

HeartbeatsPayload HeartbeatController::flush() {
  return payloadOf(storage_->getAndSet(resetTransform));
}

void HeartbeatController::flushAsync(std::function<void(HeartbeatsPayload)> completionHandler) {
  storage_->getAndSetAsync(resetTransform,
                           [completionHandler = std::move(completionHandler)](auto result) {
                             // The flush takes place with or without a handler; an empty one just
                             // leaves the result unreported.
                             if (completionHandler) completionHandler(payloadOf(result));
                           });
}

HeartbeatsPayload HeartbeatController::flushHeartbeatFromToday() {
  const platform::Date today = dateProvider_();
  std::optional<Heartbeat> removed;
  // Only a removal that reached the medium is reported: a heartbeat that stays stored comes
  // out with a later flush instead, so none is reported twice.
  auto saved = storage_->getAndSet([&](std::optional<HeartbeatsBundle> bundle) {
    if (bundle) removed = bundle->removeHeartbeat(today);
    return bundle;
  });
  if (!saved.ok()) return HeartbeatsPayload::emptyPayload();
  // Nothing was stored, or no heartbeat matched today.
  if (!removed) return HeartbeatsPayload::emptyPayload();
  HeartbeatsPayload payload;
  payload.userAgentPayloads.push_back({removed->agent, {removed->date}});
  return payload;
}

}  // namespace heartbeat

void RZRHeartbeatController::flushAsyncWithCompletionHandler(
    std::function<void(RZRHeartbeatsPayload)> completion) {
  controller_.flushAsync([completion = std::move(completion)](heartbeat::HeartbeatsPayload p) {
    // The wrapping lambda is never empty, so the inner controller always calls it; the caller's
    // own handler has to be tested here.
    if (completion) completion(RZRHeartbeatsPayload(std::move(p)));
  });
}
