/*
 * Passes heartbeats and flushes on to a heartbeat controller and turns the payloads that come back
 * into header values. Reading is also taking: a header value or today's code removes the
 * heartbeats it reports, so asking again without a new log() finds nothing.
 */
#include "core/heartbeat_logger.h"

#include <utility>

#include "core/app.h"

std::optional<std::string> RZRHeaderValueFromHeartbeatsPayload(
    const RZRHeartbeatsPayload& payload) {
  if (payload.isEmpty()) return std::nullopt;
  return payload.headerValue();
}

RZRHeartbeatLogger::RZRHeartbeatLogger(const std::string& appID)
    : RZRHeartbeatLogger(appID, currentUserAgentProvider()) {}

RZRHeartbeatLogger::RZRHeartbeatLogger(const std::string& appID,
                                       UserAgentProvider userAgentProvider)
    : heartbeatController_(std::make_shared<RZRHeartbeatController>(appID)),
      userAgentProvider_(std::move(userAgentProvider)) {}

RZRHeartbeatLogger::UserAgentProvider RZRHeartbeatLogger::currentUserAgentProvider() {
  // Wrapped in a function so that the agent is read at each log() and not fixed at construction.
  return [] { return RZRApp::rozororuUserAgent(); };
}

void RZRHeartbeatLogger::log() {
  // Calling an empty std::function would throw, so a logger without a provider logs an empty
  // agent.
  heartbeatController_->log(userAgentProvider_ ? userAgentProvider_() : std::string());
}

long RZRHeartbeatLogger::heartbeatCodeForToday() {
  return heartbeatController_->flushHeartbeatFromToday().isEmpty() ? 0 : 2;
}

void RZRHeartbeatLogger::asyncHeaderValueWithCompletionHandler(
    std::function<void(std::optional<std::string>)> completion) {
  flushHeartbeatsIntoPayloadWithCompletionHandler(
      [completion = std::move(completion)](RZRHeartbeatsPayload payload) {
        // The flush happens even with an empty completion; the heartbeats are then taken and
        // reported to nobody.
        if (completion) completion(RZRHeaderValueFromHeartbeatsPayload(payload));
      });
}

std::optional<std::string> RZRHeartbeatLogger::headerValue() {
  return RZRHeaderValueFromHeartbeatsPayload(flushHeartbeatsIntoPayload());
}

RZRHeartbeatsPayload RZRHeartbeatLogger::flushHeartbeatsIntoPayload() {
  return heartbeatController_->flush();
}

void RZRHeartbeatLogger::flushHeartbeatsIntoPayloadWithCompletionHandler(
    std::function<void(RZRHeartbeatsPayload)> completion) {
  heartbeatController_->flushAsyncWithCompletionHandler(std::move(completion));
}
