// Per application instance: logs a heartbeat when the application becomes active and answers
// the heartbeat header value that other services send with their requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "heartbeat/heartbeat_controller.h"
#include "heartbeat/heartbeats_payload.h"

inline constexpr const char* kRZRHeartbeatHeaderName = "X-rozororu-client";

// The face other libraries hold.
class RZRHeartbeatLoggerProtocol {
 public:
  virtual ~RZRHeartbeatLoggerProtocol() = default;
  virtual void log() = 0;
  // 0 when no heartbeat of today was pending, else 2; takes today's heartbeat out.
  virtual long heartbeatCodeForToday() = 0;
  virtual void asyncHeaderValueWithCompletionHandler(
      std::function<void(std::optional<std::string>)> completion) = 0;
  // Takes every pending heartbeat out; none when nothing was pending.
  virtual std::optional<std::string> headerValue() = 0;
};

// None for an empty payload, else its header value.
std::optional<std::string> RZRHeaderValueFromHeartbeatsPayload(const RZRHeartbeatsPayload& payload);

class RZRHeartbeatLogger : public RZRHeartbeatLoggerProtocol {
 public:
  using UserAgentProvider = std::function<std::string()>;

  explicit RZRHeartbeatLogger(const std::string& appID);
  RZRHeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider);
  // The registry's rendering at each call, so later libraries show in later heartbeats.
  static UserAgentProvider currentUserAgentProvider();

  void log() override;
  long heartbeatCodeForToday() override;
  void asyncHeaderValueWithCompletionHandler(
      std::function<void(std::optional<std::string>)> completion) override;
  std::optional<std::string> headerValue() override;

  RZRHeartbeatsPayload flushHeartbeatsIntoPayload();
  void flushHeartbeatsIntoPayloadWithCompletionHandler(
      std::function<void(RZRHeartbeatsPayload)> completion);

 private:
  std::shared_ptr<RZRHeartbeatController> heartbeatController_;
  UserAgentProvider userAgentProvider_;
};
