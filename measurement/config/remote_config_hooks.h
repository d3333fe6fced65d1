// What the configuration load needs from the folders above it. The configuration sits below
// storage, experiments, the script runtime and the engine, so it declares these small
// interfaces and the engine hands in their implementations when it makes the engine's
// APMRemoteConfig (APMRemoteConfig::initWithAppID):
//
//   APMRemoteConfigHooks hooks;
//   hooks.database = <the engine's APMRemoteConfigStore over APMDatabase>;   // held weakly
//   hooks.experimentManager =
//       std::make_shared<APMERemoteConfigExperiments>(APMEManager::sharedInstance());
//   hooks.appInstanceID = [persisted] { return persisted->appInstanceID(); };
//   hooks.isMeasurementEnabled = [] { return APMMeasurement has an instance && isEnabled; };
//   hooks.appDataConsentStatus = [] { return identity support's tracking status; };
//   hooks.hasSSTPreviewHeaders = [] { return APMMeasurement::SSTPreviewHeaders() != null; };
//   hooks.eventEditing = APMMakeEventEditingLoader();  // the script runtime
//   hooks.internalEventName = [](auto& n) { APMInternalEventNames() lookup };  // rules/
//   hooks.isPublicEventName = [](auto& n) { return APMEventUtilIsPublicName(n); };
//   hooks.consentTypeName = APMConsentTypeStringFromEnum;      // consent/
//   hooks.consentStatusName = APMConsentStatusStringFromEnum;
//
// Every hook may be left empty; an empty one answers as if the engine had nothing to say
// (no store, no experiments, no identifier, not enabled, not authorised, no preview headers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMPBMeasurementConfig;
class APMPBProgram;

// Where the configuration message is stored: the measurement database. The engine implements
// it over APMDatabase's calls of the same names, which it mirrors.
class APMRemoteConfigStore {
 public:
  virtual ~APMRemoteConfigStore() = default;
  // Stores the message and stamps the update time. Any failure is a failure.
  virtual platform::Status updateRemoteConfig(const APMPBMeasurementConfig& config) = 0;
  // The stored message; null without an error when none was stored yet.
  virtual platform::Result<std::shared_ptr<APMPBMeasurementConfig>> queryMeasurementConfig() = 0;
  // Seconds since 1970 of the last stored update; nothing when there was none.
  virtual platform::Result<std::optional<double>> lastRemoteConfigUpdateTimestamp() = 0;
};

// The configuration's side of its experiments client. APMRemoteConfig implements it.
class APMRemoteConfigExperimentObserver {
 public:
  virtual ~APMRemoteConfigExperimentObserver() = default;
  virtual void clientDidReceiveNewSnapshot() = 0;
  virtual void clientDidReceiveFetchError(const platform::Error& error) = 0;
  virtual bool shouldFetchExperiments() = 0;
};

// The configuration's experiments client, as registered by the manager.
class APMRemoteConfigExperimentClient {
 public:
  virtual ~APMRemoteConfigExperimentClient() = default;
  // True when a fetched snapshot was activated, false when none was waiting.
  virtual platform::Result<bool> activateLatestSnapshot() = 0;
  // The flag's current value (number or text), or null.
  virtual platform::Value valueForFlag(const std::string& flagName) = 0;
};

// The experiments manager; measurement/experiments/ implements it over APMEManager
// (APMERemoteConfigExperiments).
class APMRemoteConfigExperimentManager {
 public:
  virtual ~APMRemoteConfigExperimentManager() = default;
  // Registers the SDK with no default flags; the observer is held weakly.
  virtual std::shared_ptr<APMRemoteConfigExperimentClient> registerClient(
      const std::string& SDKName, int64_t version, const std::string& appID,
      std::weak_ptr<APMRemoteConfigExperimentObserver> observer) = 0;
  virtual std::vector<int64_t> experimentIDs() = 0;
  virtual void reset() = 0;
};

// A loaded event-editing engine; the script runtime's engine derives from it.
class APMRemoteConfigEventEditing {
 public:
  virtual ~APMRemoteConfigEventEditing() = default;
};

// What the editing engine's modules read: "internal.remoteConfig" answers settingValue,
// "internal.appMetadata" answers appMetadata. Both read the configuration as it is when called.
struct APMRemoteConfigEventEditingModules {
  std::function<platform::Value(const std::string& key)> settingValue;
  std::function<platform::Value()> appMetadata;
};

// Makes the editing engine with its three modules ("internal.remoteConfig",
// "internal.appMetadata", "internal.logger") and loads the program into it. Without a loader,
// a configuration that carries programs is parsed as if the engine failed to load.
class APMRemoteConfigEventEditingLoader {
 public:
  virtual ~APMRemoteConfigEventEditingLoader() = default;
  virtual platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loadProgram(
      const APMPBProgram& program, const APMRemoteConfigEventEditingModules& modules) = 0;
};

struct APMRemoteConfigHooks {
  std::weak_ptr<APMRemoteConfigStore> database;
  std::shared_ptr<APMRemoteConfigExperimentManager> experimentManager;
  std::shared_ptr<APMRemoteConfigEventEditingLoader> eventEditing;
  // The persisted app instance identifier.
  std::function<std::string()> appInstanceID;
  // The engine exists and is enabled.
  std::function<bool()> isMeasurementEnabled;
  // The platform's app tracking authorisation status; 3 is authorised.
  std::function<int64_t()> appDataConsentStatus;
  // Server-side tagging preview headers are set.
  std::function<bool()> hasSSTPreviewHeaders;
  // The engine's identity's application version, when it has one.
  std::function<std::optional<std::string>()> appVersion;
  // The internal name of a public event name; nothing when the table has none.
  std::function<std::optional<std::string>(const std::string&)> internalEventName;
  std::function<bool(const std::string&)> isPublicEventName;
  // The names of the message's consent types and statuses; empty for an unknown value.
  std::function<std::string(int64_t)> consentTypeName;
  std::function<std::string(int64_t)> consentStatusName;
};
