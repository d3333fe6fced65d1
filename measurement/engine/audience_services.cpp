/*
 * Connects the engine with the audience evaluator and with the shared controller of conditional
 * user properties. The factory wraps a reporters object in a decorator that handles audience
 * creation and conditional properties itself and forwards the other calls. Creating the audience
 * also installs the host through which the controller reaches the engine, so that step comes
 * before the controller can use this route. Events then travel from the engine to the controller
 * through the decorator, and the controller writes its own events back through the host.
 */
#include "measurement/engine/audience_services.h"

#include "measurement/audiences/audience.h"
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/engine/measurement.h"

namespace {

// The shared engine as the controller reaches it, looked up on every call so that a new
// engine (or none) is seen at once.
class EngineConditionalUserPropertyHost : public APMConditionalUserPropertyHost {
 public:
  // True for a disabled engine too; isEnabled() needs both an engine and its enabled state.
  bool hasEngine() override { return engine() != nullptr; }
  bool isEnabled() override {
    auto e = engine();
    return e && e->isEnabled();
  }
  // Null when there is no shared engine, as with scheduler(). The engine is looked up once per
  // call, so the check and the use concern the same instance.
  std::shared_ptr<APMDatabase> database() override {
    auto e = engine();
    return e ? e->database() : nullptr;
  }
  std::shared_ptr<APMScheduler> scheduler() override {
    auto e = engine();
    return e ? e->scheduler() : nullptr;
  }
  // Without an engine the event is dropped silently. The host does not switch queues itself, so
  // the caller must already be on the worker queue.
  void writeEventOnWorkerQueue(const APMEvent& event) override {
    if (auto e = engine()) e->writeEventOnWorkerQueue(event);
  }
  void writeFilteredEventOnWorkerQueue(const APMEvent& event) override {
    if (auto e = engine()) {
      // The engine takes this event by move while the caller's is const, hence the copy. If
      // copying fails, nothing is written.
      if (auto copy = event.copy()) e->writeFilteredEventOnWorkerQueue(std::move(*copy));
    }
  }

 private:
  // Returns shared ownership, so the engine stays alive until the calling method is done, even if
  // the shared instance is replaced meanwhile.
  static std::shared_ptr<APMMeasurement> engine() {
    return APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
  }
};

// The evaluator over the engine's database.
class EngineAudience : public APMEngineAudience {
 public:
  explicit EngineAudience(std::shared_ptr<APMDatabase> database) : audience_(std::move(database)) {}
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) override {
    return audience_.updateAudiences(audiences);
  }
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                               APMAudienceTimestampsCache* cache) override {
    return audience_.evaluateFiltersForEvent(event, aggregates, cache);
  }
  bool evaluateFiltersForUserProperty(const APMPBUserAttribute& property,
                                      APMAudienceTimestampsCache* cache,
                                      std::optional<double> evaluationTime) override {
    // The evaluator has a different name for this operation; a missing evaluationTime is handed on
    // as missing, with no default chosen here.
    return audience_.evaluateFiltersForNanoUserProperty(property, cache, evaluationTime);
  }
  platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> resultsForBundling()
      override {
    return audience_.resultsForBundling();
  }
  bool clearEvaluationResultsForSessionScopedFilters() override {
    return audience_.clearEvaluationResultsForSessionScopedFilters();
  }

 private:
  APMAudience audience_;
};

// A method added to the reporters interface needs a forward here too, otherwise rest_ is never
// asked. makeAudience and processConditionalUserProperties do not consult rest_ at all.
class AudienceReporters : public APMEngineReporters {
 public:
  explicit AudienceReporters(std::shared_ptr<APMEngineReporters> rest) : rest_(std::move(rest)) {}

  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase> database) override {
    // Start-up: from now on the controller reaches this engine.
    APMConditionalUserPropertyController::sharedInstance()->setHost(
        std::make_shared<EngineConditionalUserPropertyHost>());
    // The host holds no engine or database, so replacing it for each new engine loses no state;
    // only the evaluator is tied to this database.
    return std::make_shared<EngineAudience>(std::move(database));
  }
  std::optional<std::vector<APMEvent>> processConditionalUserProperties(
      const APMEvent& event) override {
    return APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event);
  }

  // From here on the calls are passed through unchanged. rest_ is used without a null check.
  bool isAppActive() override { return rest_->isAppActive(); }
  platform::Value screenParameters() override { return rest_->screenParameters(); }
  void trackScreenWithParameters(const platform::Value& parameters, double timestamp) override {
    rest_->trackScreenWithParameters(parameters, timestamp);
  }
  void setSessionReportingEnabled(bool enabled) override {
    rest_->setSessionReportingEnabled(enabled);
  }
  bool isSessionExpired() override { return rest_->isSessionExpired(); }
  void extendSession() override { rest_->extendSession(); }
  void setTimeoutSessionInterval(double seconds) override {
    rest_->setTimeoutSessionInterval(seconds);
  }
  std::optional<platform::Result<EditResult>> editEvent(const APMEvent& event) override {
    return rest_->editEvent(event);
  }
  void reportFirstOpen() override { rest_->reportFirstOpen(); }
  bool shouldAllowRequestDeferredDeepLink() override {
    return rest_->shouldAllowRequestDeferredDeepLink();
  }
  void requestDeferredDeepLink() override { rest_->requestDeferredDeepLink(); }
  void initiateODM1ProtocolWithUserData(const platform::Value& userData) override {
    rest_->initiateODM1ProtocolWithUserData(userData);
  }

 private:
  std::shared_ptr<APMEngineReporters> rest_;
};

}  // namespace

// `rest` must not be null; the wrapper shares its ownership for as long as it lives.
std::shared_ptr<APMEngineReporters> APMMakeAudienceReporters(
    std::shared_ptr<APMEngineReporters> rest) {
  return std::make_shared<AudienceReporters>(std::move(rest));
}
