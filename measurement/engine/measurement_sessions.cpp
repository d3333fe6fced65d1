// Session services of the engine: session start and removal, the session identifier for
// callers, and the background session of events logged while the application is inactive.
#include "measurement/base/aeu.h"
#include "measurement/base/errors.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/search_ad_reporter.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "utilities/app_delegate_swizzler.h"

namespace {

// Starts, extends and cleans up sessions, and hands the session identifier to callers. The session
// reporter decides whether a session is new or expired, while the identifier and number live as
// user attributes in the database. processSessionFromEvent ties these together for an event: it
// starts or extends the session, then removes leftover attributes if the session is expired.
// Database work runs on the worker queue, which sessionIDWithCompletion reaches by scheduling its
// block there.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

}  // namespace

// Does nothing unless the reporter asks for a new session, so callers need not check first.
void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                  bool appInBackground) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "reportSessionStartOnWorkerQueueWithTimestamp:appInBackground:");
  auto session = sessionReporter();
  if (!session || !session->shouldStartNewSession()) return;
  // Must come before the reads below: the identifier, the number and the event are all meant to
  // describe the new session.
  session->updatePropertiesForNewSessionStart();
  if (auto id = session->sessionIDPropertyWithTimestamp(timestamp))
    setUserAttributeOnWorkerQueue(*id);
  if (auto number = session->sessionNumberProperty()) setUserAttributeOnWorkerQueue(*number);
  // The background flag reaches the event only when the configuration allows it; otherwise the
  // event is built as if in the foreground.
  bool inBackground = appInBackground && remoteConfigInstance()->appInBackgroundParameterEnabled();
  auto event =
      APMCreateSessionStartEvent(persistedConfig_->sessionNumber(), inBackground, timestamp);
  if (event) handleInternalEventOnWorkerQueue(std::move(*event));
}

// Clears the session attributes in two passes, a cheap check and then a transaction. Without a
// database there is nothing to clear.
void APMMeasurement::removeSessionUserPropertiesOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeSessionUserPropertiesOnWorkerQueue");
  if (!database_) return;
  struct Removal {
    const char* name;
    int64_t code;
    const char* message;
  };
  // One table drives both the check and the deletion, so a property added here is covered by both
  // and brings its own error code.
  static constexpr Removal kRemovals[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Asked on every event logged in the background once the session has expired: the write
  // transaction runs only while a property is left to remove, or when the check itself fails
  // (the removal then reports the error as before).
  bool leftToRemove = false;
  database_->performReadsTogether([&] {
    for (const auto& removal : kRemovals) {
      auto contained = database_->containsUserAttributeWithName(removal.name);
      // One hit is enough, as the transaction goes through the whole table anyway.
      if (!contained.ok() || *contained) {
        leftToRemove = true;
        return;
      }
    }
  });
  if (!leftToRemove) return;
  database_->performTransaction([this] {
    for (const auto& removal : kRemovals) {
      auto deleted = database_->deleteUserAttributeWithName(removal.name);
      if (!deleted.ok()) {
        log(2, removal.code, removal.message, {APMLogContext(deleted.error())});
        // The first failure stops the loop, and false tells performTransaction that the removal
        // did not succeed.
        return false;
      }
    }
    return true;
  });
}

// With extend false no session is started or prolonged, and only the clean-up for an expired
// session can happen.
void APMMeasurement::processSessionFromEvent(const APMEvent& event, bool extend) {
  auto& reporters = *services_.reporters;
  if (extend) {
    if (reporters.isSessionExpired()) {
      // The new session begins at the time of the event, not at the time of processing, and is
      // marked as started in the background.
      reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
    } else {
      reporters.extendSession();
    }
  }
  // Asked again because the branch above may have just renewed the session. Removing attributes on
  // the earlier answer would delete the identifier and number just stored.
  if (reporters.isSessionExpired()) removeSessionUserPropertiesOnWorkerQueue();
}

// Once the block runs, the completion is called exactly once, on the worker queue. Failures pass 0
// as the identifier together with an error of code 13, so callers must look at the error and not
// at the number.
void APMMeasurement::sessionIDWithCompletion(
    std::function<void(int64_t, std::optional<platform::Error>)> completion) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3463", [weak, completion] {
    auto engine = weak.lock();
    if (!engine) return completion(0, apm_errorWithCode(13, "Analytics deallocated"));
    if (!engine->isEnabled()) return completion(0, apm_errorWithCode(13, "Analytics disabled"));
    auto session = engine->sessionReporter();
    // A missing reporter does not count as expired, so the stored identifier can still be
    // returned.
    if (session && session->isSessionExpired())
      return completion(0, apm_errorWithCode(13, "Session expired"));
    if (engine->database_) {
      auto stored = engine->database_->userAttributeWithName("_sid");
      // A failed query, an absent attribute and a value that is not a 64-bit integer all fall
      // through to the not-found error.
      if (stored.ok() && *stored && (*stored)->value().isInt64())
        return completion((*stored)->value().int64Value(), std::nullopt);
    }
    completion(0, apm_errorWithCode(13, "Session ID not found"));
  });
}

// Records a set of signals about the application's set-up. Some report enabled or disabled in
// either case, while the ones carrying the system version are sent only when the feature is
// present, so their absence is itself the answer.
void APMMeasurement::checkAppConfigDiagnosticsOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("checkAppConfigDiagnosticsOnWorkerQueue");
  if (!remoteConfigInstance()->appConfigDiagnosticsEnabled()) return;
  const std::string osVersion = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
  // Screens are reported only by hand on this platform.
  incrementOnWorkerQueueDiagnosticsSignal("auto_screen", std::string("disabled"));
  incrementOnWorkerQueueDiagnosticsSignal(
      "appdelegate_proxy",
      std::string(DVUAppDelegateSwizzler::isAppDelegateProxyEnabled() ? "enabled" : "disabled"));
  if (searchAdReporter_ && searchAdReporter_->adClientInstance())
    incrementOnWorkerQueueDiagnosticsSignal("aaa_version", osVersion);
  auto identitySupport = APMDefaultIdentitySupport::sharedInstance();
  if (identitySupport->hasLimitedAdTracking())
    incrementOnWorkerQueueDiagnosticsSignal("asi_version", osVersion);
  if (identitySupport->hasAppDataConsentStatus())
    incrementOnWorkerQueueDiagnosticsSignal("att_version", osVersion);
  incrementOnWorkerQueueDiagnosticsSignal(
      "objc_flag", std::string(isObjCFlagPresent() ? "enabled" : "disabled"));
}
