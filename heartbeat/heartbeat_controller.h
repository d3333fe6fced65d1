// Per application identifier: records at most one heartbeat per UTC day and hands the
// recorded ones out as a payload.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "heartbeat/heartbeat_storage.h"
#include "heartbeat/heartbeats_payload.h"
#include "platform/foundation/value.h"

namespace heartbeat {

using DateProvider = std::function<platform::Date()>;

class HeartbeatController {
 public:
  // Every bundle the controller creates or resets holds this many heartbeats.
  static constexpr int64_t kHeartbeatsCapacity = 30;

  // Today from the environment's clock.
  explicit HeartbeatController(const std::string& id);
  // The provider's answer is always taken back to 00:00:00 UTC of its day.
  HeartbeatController(const std::string& id, DateProvider dateProvider);
  HeartbeatController(std::shared_ptr<HeartbeatStorageProtocol> storage, DateProvider dateProvider);

  // Returns at once; the storage queue records the heartbeat when today's period is open.
  void log(const std::string& agent);
  // Takes every stored heartbeat out; waits for the storage queue.
  HeartbeatsPayload flush();
  // The same, answered once on the storage queue.
  void flushAsync(std::function<void(HeartbeatsPayload)> completionHandler);
  // Takes out today's heartbeat alone; waits for the storage queue.
  HeartbeatsPayload flushHeartbeatFromToday();

 private:
  std::shared_ptr<HeartbeatStorageProtocol> storage_;
  DateProvider dateProvider_;
};

}  // namespace heartbeat

// The object-side face of a controller.
class RZRHeartbeatController {
 public:
  explicit RZRHeartbeatController(const std::string& id) : controller_(id) {}
  explicit RZRHeartbeatController(heartbeat::HeartbeatController controller)
      : controller_(std::move(controller)) {}

  void log(const std::string& agent) { controller_.log(agent); }
  RZRHeartbeatsPayload flush() { return RZRHeartbeatsPayload(controller_.flush()); }
  void flushAsyncWithCompletionHandler(std::function<void(RZRHeartbeatsPayload)> completion);
  RZRHeartbeatsPayload flushHeartbeatFromToday() {
    return RZRHeartbeatsPayload(controller_.flushHeartbeatFromToday());
  }

 private:
  heartbeat::HeartbeatController controller_;
};
