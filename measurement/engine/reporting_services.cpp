/*
 * Connects the engine and the reporters in both directions. Reporters log events and set
 * properties through a host that passes them to the static entry, and the engine reaches the
 * session and screen-view reporters through an adapter that leaves the rest to another set of
 * reporters. Neither side keeps a pointer to the engine: the shared instance is looked up at each
 * call, so calls made while there is none do nothing or answer with null or false. Building the
 * adapter also installs the host.
 */
#include "measurement/engine/reporting_services.h"

#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/reporting/session_reporter.h"

namespace {

// Null when there is no shared engine or its components are not initialised yet, so callers need a
// single null check.
std::shared_ptr<APMMeasurement> initializedEngine() {
  if (!APMMeasurement::hasSharedInstance()) return nullptr;
  auto engine = APMMeasurement::sharedInstance();
  return engine && engine->didInitializeComponents() ? engine : nullptr;
}

// The strict lookup used by the host: during start-up it still answers null, at a time when
// currentSessionReporter() below may already find the reporter.
std::shared_ptr<APMSessionReporter> engineSessionReporter() {
  auto engine = initializedEngine();
  return engine ? engine->sessionReporter() : nullptr;
}

class EngineReportingHost : public APMReportingHost {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const platform::Value& parameters) override {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
  // This overload carries the caller's own timestamp through; the one above passes none and leaves
  // the time to the static entry.
  void logInternalEvent(const std::string& origin, const std::string& name, double timestamp,
                        const platform::Value& parameters) override {
    APMAnalytics::logInternalEventWithOrigin(origin, name, timestamp, parameters);
  }
  void setInternalUserProperty(const platform::Value& value, const std::string& name,
                               const std::string& origin) override {
    APMAnalytics::setInternalUserProperty(value, name, origin);
  }
  std::shared_ptr<APMSessionReporter> sessionReporter() override { return engineSessionReporter(); }
};

// Holds no session state of its own. Session calls go to the engine's session reporter, screen
// calls to the shared screen-view reporter, and first open, deep link and user data back to the
// engine itself; audiences, conditional properties and event edits go to `rest_`.
class SessionAndScreenReporters : public APMEngineReporters {
 public:
  explicit SessionAndScreenReporters(std::shared_ptr<APMEngineReporters> rest)
      : rest_(std::move(rest)) {}

  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase> database) override {
    return rest_->makeAudience(std::move(database));
  }
  bool isAppActive() override { return APMIsAppActive(); }
  platform::Value screenParameters() override {
    return APMScreenViewReporter::sharedInstance()->screenParameters();
  }
  void trackScreenWithParameters(const platform::Value& parameters, double timestamp) override {
    APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters, timestamp);
  }
  // The engine calls these on its worker queue, where its session reporter lives.
  void setSessionReportingEnabled(bool enabled) override {
    if (auto session = currentSessionReporter()) session->setReportingEnabled(enabled);
  }
  // Without a session reporter the answer is false: a session that cannot be asked about does not
  // count as expired.
  bool isSessionExpired() override {
    auto session = currentSessionReporter();
    return session && session->isSessionExpired();
  }
  void extendSession() override {
    if (auto session = currentSessionReporter()) session->extendSession();
  }
  // The interval is not remembered here: set while no session reporter exists, it is dropped and
  // must be set again later.
  void setTimeoutSessionInterval(double seconds) override {
    if (auto session = currentSessionReporter()) session->setTimeoutSessionInterval(seconds);
  }
  std::optional<std::vector<APMEvent>> processConditionalUserProperties(
      const APMEvent& event) override {
    return rest_->processConditionalUserProperties(event);
  }
  std::optional<platform::Result<EditResult>> editEvent(const APMEvent& event) override {
    return rest_->editEvent(event);
  }
  // Calls the engine's worker-queue variant directly, without dispatching, so the caller must
  // already be on that queue.
  void reportFirstOpen() override {
    if (APMMeasurement::hasSharedInstance()) {
      if (auto engine = APMMeasurement::sharedInstance()) engine->reportFirstOpenOnWorkerQueue();
    }
  }
  // The engine asks on its worker queue during start-up and after a configuration fetch.
  bool shouldAllowRequestDeferredDeepLink() override {
    // No engine means no request is allowed.
    auto engine = currentEngine();
    return engine && engine->shouldAllowRequestDeferredDeepLink();
  }
  void requestDeferredDeepLink() override {
    if (auto engine = currentEngine()) engine->requestDeferredDeepLink();
  }
  // The engine hands the user data on from its worker queue.
  void initiateODM1ProtocolWithUserData(const platform::Value& userData) override {
    // Without an engine the user data is dropped, not held back for a later one.
    if (auto engine = currentEngine()) engine->initiateODM1ProtocolWithUserData(userData);
  }

 private:
  // Start-up creates the session reporter before it marks the components initialised, and
  // the engine asks for it during start-up already.
  static std::shared_ptr<APMMeasurement> currentEngine() {
    return APMMeasurement::hasSharedInstance() ? APMMeasurement::sharedInstance() : nullptr;
  }
  // Does not ask whether the components are initialised, unlike engineSessionReporter(); using
  // that one here would lose the session calls made during start-up.
  static std::shared_ptr<APMSessionReporter> currentSessionReporter() {
    if (!APMMeasurement::hasSharedInstance()) return nullptr;
    auto engine = APMMeasurement::sharedInstance();
    return engine ? engine->sessionReporter() : nullptr;
  }

  // Must not be null: the calls handed on to it are made unchecked.
  std::shared_ptr<APMEngineReporters> rest_;
};

}  // namespace

std::shared_ptr<APMReportingHost> APMMakeEngineReportingHost() {
  return std::make_shared<EngineReportingHost>();
}

std::shared_ptr<APMEngineReporters> APMMakeSessionAndScreenReporters(
    std::shared_ptr<APMEngineReporters> rest) {
  // From the first use of the engine on, the reporters log through it, and the screen-view
  // reporter hears the application's activation.
  APMSetReportingHost(APMMakeEngineReportingHost());
  // Called for its effect, with the result unused: it makes sure the shared reporter exists. The
  // host is set first, so the reporter has one to log through from the start.
  APMScreenViewReporter::sharedInstance();
  return std::make_shared<SessionAndScreenReporters>(std::move(rest));
}
