// What the engine needs of the parts that are wired in beside it or built above it: the
// identity, the consent state, the audience evaluator, the reporters, conditional user
// properties, event editing and on-device conversion. Each is a small interface; services()
// hands out the current set, and neutralServices() is the one place where each piece is
// chosen, so replacing one is a one-line change there. Tests install their own set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/rules/value.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMAudienceTimestampsCache;
class APMDatabase;
class APMEventAggregates;
class APMPBMeasurementBundle;
class APMPBAudience;
class APMPBAudienceLeafFilterResult;
class APMPBUserAttribute;
class APMPersistedConfig;

// The identifiers the engine reports and resets.
class APMEngineIdentity {
 public:
  virtual ~APMEngineIdentity() = default;
  virtual std::string appIDFromDMP() = 0;
  virtual void setAppIDFromDMP(const std::string& appID) = 0;
  virtual std::string appInstanceID() = 0;
  virtual void setAppInstanceID(const std::string& appInstanceID) = 0;
  // A new identifier in the 32-character form; empty when none can be made.
  virtual std::string randomAppInstanceID() = 0;
  virtual void updateIdentifiers() = 0;
  virtual void updateIdentifiersAndWait() = 0;
  virtual void resetEphemeralAppInstanceID() = 0;
  virtual void resetSessionStitchingToken() = 0;
  // The token of the session; nothing while analytics storage is denied.
  virtual std::optional<std::string> sessionStitchingToken(int64_t sessionNumber,
                                                           bool sessionExpired,
                                                           bool userIDAvailable) = 0;
  virtual bool shouldSetLastAdvertisingIDResetUserProperty() = 0;
  virtual void setShouldSetLastAdvertisingIDResetUserProperty(bool value) = 0;
  virtual bool isFromAppStore() = 0;
  // The origin of the process-wide identifiers ("fa" when the facade started measurement).
  virtual std::string identifiersOrigin() = 0;
  virtual void setIdentifiersOrigin(const std::string& origin) = 0;
  // Bundle identifier, version and its numeric parts, installation identifier.
  virtual std::string appID() = 0;
  virtual std::string appVersion() = 0;
  virtual std::optional<int32_t> appVersionMajor() = 0;
  virtual std::optional<int32_t> appVersionMinor() = 0;
  virtual std::optional<int32_t> appVersionRelease() = 0;
  virtual std::string rozororuInstallationID() = 0;
  // Writes consent signals and identifiers into a bundle (forced or not).
  virtual void updateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle, bool forced) = 0;
  // Fields 71 to 73 and, given a stored "_npa" record, that record in field 3 (appended where
  // there is none, replaced only when forced).
  virtual void updateDMAConsentSignals(APMPBMeasurementBundle& bundle,
                                       const std::shared_ptr<APMPBUserAttribute>& npaUserProperty,
                                       bool forced) = 0;
  // Whether two bundles may travel in one batch.
  virtual bool isConsentCompatible(const APMPBMeasurementBundle& reference,
                                   const APMPBMeasurementBundle& bundle) = 0;
  virtual void applyDataControls(APMPBMeasurementBundle& bundle) = 0;
};

// The process-wide consent state.
class APMEngineConsent {
 public:
  virtual ~APMEngineConsent() = default;
  virtual int64_t consentSource() = 0;
  virtual bool isAnalyticsStorageDenied() = 0;
  virtual bool isAdStorageDenied() = 0;
  virtual bool isAdUserDataDenied() = 0;
  virtual std::string consentSignals() = 0;
  virtual std::string consentDiagnostics() = 0;
  virtual std::string description() = 0;
  // The effective "ad_personalization" (the default setting when none is set) as a boolean,
  // nothing when there is none.
  virtual std::optional<bool> adPersonalization() = 0;
  // Whether the consent settings themselves (not their defaults) hold "ad_personalization".
  virtual bool settingsHoldAdPersonalization() = 0;
  virtual void unsetAdPersonalization() = 0;
  // Sets "ad_personalization", and its diagnostic source when one is given.
  virtual void updateAdPersonalization(bool granted, std::optional<int64_t> diagnosticSource) = 0;
  virtual void setAdPersonalizationDiagnosticSource(int64_t diagnosticSource) = 0;
  // The default settings' "ad_personalization" status; nothing when they hold none.
  virtual std::optional<std::string> defaultAdPersonalization() = 0;
  virtual void clearDefaultAndDelegatedSettings() = 0;
  virtual void loadPersistedConsentSettings() = 0;
  // The start-up consent choice between the sources kept by the static entry.
  virtual void setProspectiveConsentSettings() = 0;
  // Copies the configuration's consent defaults; true when ad personalization changed.
  virtual bool updateFromRemoteConfig() = 0;
};

// The audience evaluator of one database. The timestamps cache is one bundle's (may be null).
class APMEngineAudience {
 public:
  virtual ~APMEngineAudience() = default;
  virtual bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) = 0;
  virtual bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                                       APMAudienceTimestampsCache* cache) = 0;
  virtual bool evaluateFiltersForUserProperty(const APMPBUserAttribute& property,
                                              APMAudienceTimestampsCache* cache,
                                              std::optional<double> evaluationTime) = 0;
  virtual platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>
  resultsForBundling() = 0;
  virtual bool clearEvaluationResultsForSessionScopedFilters() = 0;
};

// Sessions, screens, conditional user properties, editing, attribution and on-device work.
class APMEngineReporters {
 public:
  virtual ~APMEngineReporters() = default;
  virtual std::shared_ptr<APMEngineAudience> makeAudience(
      std::shared_ptr<APMDatabase> database) = 0;
  // Screen-view reporter.
  virtual bool isAppActive() = 0;
  virtual platform::Value screenParameters() = 0;
  virtual void trackScreenWithParameters(const platform::Value& parameters, double timestamp) = 0;
  // Session reporter.
  virtual void setSessionReportingEnabled(bool enabled) = 0;
  virtual bool isSessionExpired() = 0;
  virtual void extendSession() = 0;
  virtual void setTimeoutSessionInterval(double seconds) = 0;
  // Conditional user properties: further events to write after the event, nothing when the
  // evaluation failed.
  virtual std::optional<std::vector<APMEvent>> processConditionalUserProperties(
      const APMEvent& event) = 0;
  // Event editing: nothing without programs; else the edited event and the created events.
  struct EditResult {
    std::optional<APMEvent> edited;
    std::vector<APMEvent> created;
  };
  virtual std::optional<platform::Result<EditResult>> editEvent(const APMEvent& event) = 0;
  // First open after start-up or reset.
  virtual void reportFirstOpen() = 0;
  virtual bool shouldAllowRequestDeferredDeepLink() = 0;
  virtual void requestDeferredDeepLink() = 0;
  // On-device conversion over private set membership, started with hashed or plain user data.
  virtual void initiateODM1ProtocolWithUserData(const platform::Value& userData) { (void)userData; }
};

// What the engine reads of the downloaded configuration beyond the plain settings.
class APMEngineConfiguration {
 public:
  virtual ~APMEngineConfiguration() = default;
  virtual bool isEventBlocklisted(const std::string& name) = 0;
  virtual bool isEventCustomConversion(const std::string& name) = 0;
  virtual bool eventHasSamplingRate(const std::string& name) = 0;
  virtual int64_t samplingRateForEvent(const std::string& name) = 0;
  // Whether the stored configuration is older than its cache time (or missing).
  virtual bool isExpired(APMDatabase& database) = 0;
  virtual std::string uploadURL() = 0;
  // Server-side tagging: whether this installation's batches go to the tagging address, that
  // address (nothing when it does not parse), the headers it is sent with, and the subdomain the
  // batch names.
  virtual bool SSTUploadEnabled() = 0;
  virtual std::optional<std::string> SSTUploadURL() = 0;
  virtual std::map<std::string, std::string> SSTUploadHTTPHeaders() = 0;
  virtual std::optional<std::string> uploadSubdomain() = 0;
  virtual std::optional<std::string> remoteConfigURL(const std::string& appIDFromDMP,
                                                     const std::string& platform,
                                                     int64_t sdkVersion) = 0;
  // Stores and applies a fetched configuration (its audiences already taken out).
  virtual bool updateMeasurementConfig(
      APMDatabase& database, const std::shared_ptr<class APMPBMeasurementConfig>& config) = 0;
  virtual std::vector<int64_t> experimentIDs() = 0;
  virtual int64_t version() = 0;
};

struct APMEngineServices {
  std::shared_ptr<APMEngineConfiguration> configuration;
  std::shared_ptr<APMEngineIdentity> identity;
  std::shared_ptr<APMEngineConsent> consent;
  std::shared_ptr<APMEngineReporters> reporters;
};

// The pieces in use: the ones installed, else neutralServices().
APMEngineServices APMCurrentEngineServices();
// The reporters of that set alone, for the entry's every event: the other default pieces are
// not made for it.
std::shared_ptr<APMEngineReporters> APMCurrentEngineReporters();
void APMSetEngineServices(std::optional<APMEngineServices> services);
// The identity and the consent state of their libraries, conditional user properties; no
// audiences, the application active, no editing programs and no deferred deep link.
APMEngineServices APMDefaultEngineServices();

// Pieces for tests that replace only some: nothing denied, no consent set.
class APMNeutralEngineConsent : public APMEngineConsent {
 public:
  int64_t consentSource() override { return 100; }
  bool isAnalyticsStorageDenied() override { return false; }
  bool isAdStorageDenied() override { return false; }
  bool isAdUserDataDenied() override { return false; }
  std::string consentSignals() override { return ""; }
  std::string consentDiagnostics() override { return ""; }
  std::string description() override { return "no consent set"; }
  std::optional<bool> adPersonalization() override { return std::nullopt; }
  bool settingsHoldAdPersonalization() override { return false; }
  void unsetAdPersonalization() override {}
  void updateAdPersonalization(bool, std::optional<int64_t>) override {}
  void setAdPersonalizationDiagnosticSource(int64_t) override {}
  std::optional<std::string> defaultAdPersonalization() override { return std::nullopt; }
  void clearDefaultAndDelegatedSettings() override {}
  void loadPersistedConsentSettings() override {}
  void setProspectiveConsentSettings() override {}
  bool updateFromRemoteConfig() override { return false; }
};
std::shared_ptr<APMEngineReporters> APMNeutralReporters();
std::shared_ptr<APMEngineConfiguration> APMNeutralConfiguration();
