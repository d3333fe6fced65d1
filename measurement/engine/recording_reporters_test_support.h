/*
 * Stands in for the engine's reporters in tests: on-device conversion data is kept in a list and
 * goes no further, while the other calls pass unchanged to the neutral reporters. A test installs
 * an instance among the engine services, lets the engine work, then reads what arrived.
 */
#pragma once

// The neutral reporters, recording the on-device conversion data the engine hands them: tests
// of the roads above the engine see what reached it without a conversion service.

#include <memory>
#include <optional>
#include <vector>

#include "measurement/engine/engine_services.h"

namespace apmtest {

class RecordingReporters : public APMEngineReporters {
 public:
  // Must not be null, since the forwarding methods dereference it unchecked.
  std::shared_ptr<APMEngineReporters> neutral = APMNeutralReporters();
  // One entry per hand-over, in order of arrival, with repeats kept. No lock guards it, so read it
  // once the engine's work has drained.
  std::vector<platform::Value> userData;

  // Not forwarded to the neutral reporters: the recording is the whole effect.
  void initiateODM1ProtocolWithUserData(const platform::Value& data) override {
    userData.push_back(data);
  }
  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase> db) override {
    return neutral->makeAudience(std::move(db));
  }
  bool isAppActive() override { return neutral->isAppActive(); }
  platform::Value screenParameters() override { return neutral->screenParameters(); }
  void trackScreenWithParameters(const platform::Value& p, double t) override {
    neutral->trackScreenWithParameters(p, t);
  }
  void setSessionReportingEnabled(bool e) override { neutral->setSessionReportingEnabled(e); }
  bool isSessionExpired() override { return neutral->isSessionExpired(); }
  void extendSession() override { neutral->extendSession(); }
  void setTimeoutSessionInterval(double s) override { neutral->setTimeoutSessionInterval(s); }
  std::optional<std::vector<APMEvent>> processConditionalUserProperties(
      const APMEvent& e) override {
    return neutral->processConditionalUserProperties(e);
  }
  std::optional<platform::Result<EditResult>> editEvent(const APMEvent& e) override {
    return neutral->editEvent(e);
  }
  void reportFirstOpen() override { neutral->reportFirstOpen(); }
  bool shouldAllowRequestDeferredDeepLink() override {
    return neutral->shouldAllowRequestDeferredDeepLink();
  }
  void requestDeferredDeepLink() override { neutral->requestDeferredDeepLink(); }
};

}  // namespace apmtest
