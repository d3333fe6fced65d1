#include "measurement/engine/engine_services.h"

#include <mutex>

#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/consent_services.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/event_names.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"
#include "utilities/service_addresses.h"

namespace {

class NeutralConsent : public APMEngineConsent {
 public:
  int64_t consentSource() override { return 100; }
  bool isAnalyticsStorageDenied() override { return false; }
  bool isAdStorageDenied() override { return false; }
  bool isAdUserDataDenied() override { return false; }
  std::string consentSignals() override { return ""; }
  std::string consentDiagnostics() override { return ""; }
  std::string description() override { return "no consent set"; }
  std::optional<bool> adPersonalization() override { return std::nullopt; }
  void unsetAdPersonalization() override {}
  void updateAdPersonalization(bool, int64_t) override {}
  void clearDefaultAndDelegatedSettings() override {}
  void loadPersistedConsentSettings() override {}
  void setProspectiveConsentSettings() override {}
  bool updateFromRemoteConfig() override { return false; }
};

// Answers success with no results.
class NeutralAudience : public APMEngineAudience {
 public:
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>&) override { return true; }
  bool evaluateFiltersForEvent(const APMEvent&, const APMEventAggregates&) override { return true; }
  bool evaluateFiltersForUserProperty(const APMPBUserAttribute&, std::optional<double>) override {
    return true;
  }
  platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> resultsForBundling()
      override {
    return std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>{};
  }
  void clearEvaluationResultsForSessionScopedFilters() override {}
};

class NeutralReporters : public APMEngineReporters {
 public:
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
    return std::vector<APMEvent>{};
  }
  std::optional<platform::Result<EditResult>> editEvent(const APMEvent&) override {
    return std::nullopt;
  }
  void reportFirstOpen() override {}
  bool shouldAllowRequestDeferredDeepLink() override { return false; }
  void requestDeferredDeepLink() override {}
  void setSearchAdReporterEnabled(bool) override {}
  void setIsDMARegion(bool) override {}
  void setConsentFromTCFData() override {}
};

// The settings' fallbacks, with no per-event configuration: nothing blocklisted by name, no
// conversions and no sampling rates.
class SettingsConfiguration : public APMEngineConfiguration {
 public:
  bool isEventBlocklisted(const std::string& name) override {
    auto config = APMRemoteConfig::current();
    return APMEventUtilIsPublicName(name) ? config->blocklistPublic() : config->blocklistInternal();
  }
  bool isEventCustomConversion(const std::string&) override { return false; }
  bool eventHasSamplingRate(const std::string&) override { return false; }
  int64_t samplingRateForEvent(const std::string&) override { return 1; }
  bool isExpired(APMDatabase& database) override {
    auto last = database.lastRemoteConfigUpdateTimestamp();
    if (!last.ok() || !*last) return true;
    double now = platform::Env::current().clock->now();
    return std::abs(now - **last) >= APMRemoteConfig::current()->remoteConfigCacheTimeInterval();
  }
  std::string uploadURL() override {
    return utilities::serviceBaseAddress(utilities::Service::Measurement) + "/a";
  }
  std::optional<std::string> remoteConfigURL(const std::string& appIDFromDMP,
                                             const std::string& platform,
                                             int64_t sdkVersion) override {
    if (appIDFromDMP.empty() || platform.empty()) return std::nullopt;
    return utilities::serviceBaseAddress(utilities::Service::Configuration) + "/config/app/" +
           appIDFromDMP + "?platform=" + platform +
           "&app_instance_id=&gmp_version=" + std::to_string(sdkVersion);
  }
  bool updateMeasurementConfig(APMDatabase& database,
                               const std::shared_ptr<APMPBMeasurementConfig>& config) override {
    if (!config || !database.updateRemoteConfig(*config).ok()) return false;
    APMRemoteConfig::current()->loadSettingsFromConfig(*config);
    return true;
  }
  std::vector<int64_t> experimentIDs() override { return {}; }
  int64_t version() override { return -1; }
};

std::mutex& servicesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<APMEngineServices>& installed() {
  static std::optional<APMEngineServices> services;
  return services;
}

const bool registered = [] {
  APMAddResetForTesting([] { APMSetEngineServices(std::nullopt); });
  return true;
}();

}  // namespace

std::shared_ptr<APMEngineConsent> APMNeutralConsent() { return std::make_shared<NeutralConsent>(); }

std::shared_ptr<APMEngineReporters> APMNeutralReporters() {
  return std::make_shared<NeutralReporters>();
}

std::shared_ptr<APMEngineConfiguration> APMNeutralConfiguration() {
  return std::make_shared<SettingsConfiguration>();
}

APMEngineServices APMDefaultEngineServices() {
  APMEngineServices services;
  services.configuration = APMNeutralConfiguration();
  services.identity = APMMakeEngineIdentity(APMIdentity::sharedInstance());
  services.consent = APMMakeEngineConsent();
  services.reporters = APMNeutralReporters();
  return services;
}

APMEngineServices APMCurrentEngineServices() {
  std::lock_guard lock(servicesMutex());
  if (installed()) return *installed();
  return APMDefaultEngineServices();
}

void APMSetEngineServices(std::optional<APMEngineServices> services) {
  (void)registered;
  std::lock_guard lock(servicesMutex());
  installed() = std::move(services);
}
