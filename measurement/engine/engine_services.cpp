/*
 * Keeps one process-wide set of engine services and falls back to a default set while none is
 * installed. The default reporters are built in layers: a base with fixed answers, wrapped for
 * audiences, then wrapped again for sessions and screens. The default configuration holds no data
 * and forwards its questions to the current remote configuration. Installing and reading the set
 * go through one mutex, and callers receive shared pointers, so pieces already handed out outlive
 * a later replacement.
 */
#include "measurement/engine/engine_services.h"

#include <mutex>

#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/audience_services.h"
#include "measurement/engine/consent_services.h"
#include "measurement/engine/event_editing_services.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/reporting_services.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/event_names.h"
#include "measurement/script/runtime.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"
#include "utilities/service_addresses.h"

namespace {

// Answers success with no results.
class NeutralAudience : public APMEngineAudience {
 public:
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>&) override { return true; }
  bool evaluateFiltersForEvent(const APMEvent&, const APMEventAggregates&,
                               APMAudienceTimestampsCache*) override {
    return true;
  }
  bool evaluateFiltersForUserProperty(const APMPBUserAttribute&, APMAudienceTimestampsCache*,
                                      std::optional<double>) override {
    return true;
  }
  platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> resultsForBundling()
      override {
    // An empty list wrapped in a Result counts as success, so bundling sees "no audience results"
    // and not an error.
    return std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{};
  }
  bool clearEvaluationResultsForSessionScopedFilters() override { return true; }
};

// The innermost layer of the chain built in defaultReporters(). The on-device conversion call is
// not overridden here, so it keeps the interface's empty body.
class NeutralReporters : public APMEngineReporters {
 public:
  // The database is ignored: the evaluator has no state, so a new one per call behaves the same as
  // a shared one.
  std::shared_ptr<APMEngineAudience> makeAudience(std::shared_ptr<APMDatabase>) override {
    return std::make_shared<NeutralAudience>();
  }
  bool isAppActive() override { return true; }
  platform::Value screenParameters() override { return platform::Value::map(); }
  void trackScreenWithParameters(const platform::Value&, double) override {}
  void setSessionReportingEnabled(bool) override {}
  bool isSessionExpired() override { return false; }
  void extendSession() override {}
  void setTimeoutSessionInterval(double) override {}
  std::optional<std::vector<APMEvent>> processConditionalUserProperties(const APMEvent&) override {
    // An engaged but empty list means the evaluation succeeded with no further events;
    // std::nullopt would report a failed evaluation.
    return std::vector<APMEvent>{};
  }
  // Unlike its neighbours, this does not return a fixed answer: editing follows the current
  // configuration even in this base layer.
  std::optional<platform::Result<EditResult>> editEvent(const APMEvent& event) override {
    return APMEditEventWithCurrentConfiguration(event);
  }
  void reportFirstOpen() override {}
  bool shouldAllowRequestDeferredDeepLink() override { return false; }
  void requestDeferredDeepLink() override {}
};

// The downloaded configuration, as the engine's APMRemoteConfig holds it.
class RemoteConfigConfiguration : public APMEngineConfiguration {
 public:
  // current() is looked up on each call and not kept in a member, so an instance held for a long
  // time does not pin an earlier configuration object.
  bool isEventBlocklisted(const std::string& name) override {
    return APMRemoteConfig::current()->isEventBlocklisted(name);
  }
  bool isEventCustomConversion(const std::string& name) override {
    return APMRemoteConfig::current()->isEventCustomConversion(name);
  }
  bool eventHasSamplingRate(const std::string& name) override {
    return APMRemoteConfig::current()->eventHasSamplingRate(name);
  }
  int64_t samplingRateForEvent(const std::string& name) override {
    return APMRemoteConfig::current()->samplingRateForEvent(name);
  }
  // The database argument goes unused; the answer comes from the remote configuration object
  // alone.
  bool isExpired(APMDatabase&) override { return APMRemoteConfig::current()->isExpired(); }
  std::string uploadURL() override { return APMRemoteConfig::current()->uploadURL(); }
  bool SSTUploadEnabled() override {
    return APMRemoteConfig::current()->SSTUploadEnabledForThisInstallation();
  }
  std::optional<std::string> SSTUploadURL() override {
    return APMRemoteConfig::current()->SSTUploadURL();
  }
  std::map<std::string, std::string> SSTUploadHTTPHeaders() override {
    // Absent headers become an empty map, so a caller cannot tell "none configured" from
    // "configured but empty".
    return APMRemoteConfig::current()->SSTUploadHTTPHeaders().value_or(
        std::map<std::string, std::string>());
  }
  std::optional<std::string> uploadSubdomain() override {
    return APMRemoteConfig::current()->uploadSubdomain();
  }
  // The app ID passed in is dropped, while the script runtime's version is added to the platform
  // and SDK version.
  std::optional<std::string> remoteConfigURL(const std::string&, const std::string& platform,
                                             int64_t sdkVersion) override {
    return APMRemoteConfig::current()->remoteConfigURLWithPlatform(platform, sdkVersion,
                                                                   APMPRuntime::runtimeVersion());
  }
  bool updateMeasurementConfig(APMDatabase&,
                               const std::shared_ptr<APMPBMeasurementConfig>& config) override {
    return APMRemoteConfig::current()->updateMeasurementConfig(config);
  }
  std::vector<int64_t> experimentIDs() override {
    return APMRemoteConfig::current()->experimentIDs();
  }
  int64_t version() override { return APMRemoteConfig::current()->version(); }
};

// A function-local static is built on first use, which keeps it usable from static initializers in
// other translation units.
std::mutex& servicesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared slot, so hold servicesMutex() for as long as the reference is
// used. An empty slot means the defaults apply.
std::optional<APMEngineServices>& installed() {
  static std::optional<APMEngineServices> services;
  return services;
}

// Runs during static initialization and registers a reset that empties the slot, so a set
// installed by one test does not leak into the next.
const bool registered = [] {
  APMAddResetForTesting([] { APMSetEngineServices(std::nullopt); });
  return true;
}();

}  // namespace

std::shared_ptr<APMEngineReporters> APMNeutralReporters() {
  return std::make_shared<NeutralReporters>();
}

std::shared_ptr<APMEngineConfiguration> APMNeutralConfiguration() {
  return std::make_shared<RemoteConfigConfiguration>();
}

namespace {

// Built from the inside out: the session and screen layer is outermost and receives the engine's
// calls first.
std::shared_ptr<APMEngineReporters> defaultReporters() {
  return APMMakeSessionAndScreenReporters(APMMakeAudienceReporters(APMNeutralReporters()));
}

}  // namespace

// Can run while servicesMutex() is held, and that mutex is not recursive: nothing called from here
// may ask for the current services or install a set.
APMEngineServices APMDefaultEngineServices() {
  APMEngineServices services;
  services.configuration = APMNeutralConfiguration();
  services.identity = APMMakeEngineIdentity(APMIdentity::sharedInstance());
  services.consent = APMMakeEngineConsent();
  services.reporters = defaultReporters();
  return services;
}

// Defaults are built for the call and not stored in the slot, so repeated calls with nothing
// installed do not share one configuration object.
APMEngineServices APMCurrentEngineServices() {
  std::lock_guard lock(servicesMutex());
  if (installed()) return *installed();
  return APMDefaultEngineServices();
}

// Builds just the reporter chain when nothing is installed, skipping the identity and consent
// pieces. An installed set's pointer is returned as it is, even if null.
std::shared_ptr<APMEngineReporters> APMCurrentEngineReporters() {
  std::lock_guard lock(servicesMutex());
  if (installed()) return installed()->reporters;
  return defaultReporters();
}

// Passing std::nullopt returns to the defaults. The assignment releases the previous set under the
// lock, so a piece whose last reference goes here must not call back into these functions from its
// destructor.
void APMSetEngineServices(std::optional<APMEngineServices> services) {
  (void)registered;
  std::lock_guard lock(servicesMutex());
  installed() = std::move(services);
}
