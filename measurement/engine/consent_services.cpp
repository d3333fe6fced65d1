/*
 * Puts the engine's identity, consent and consent-entry interfaces on top of APMIdentity, the
 * static APMConsentSettingsUtil and APMAnalytics. The adapters hold no consent settings
 * themselves: those live in the static utility, so a change made through one adapter is seen by
 * the others. Configuration is asked for again at each use, from the given provider or else from
 * the current remote configuration. A separate start-up step chooses one consent source among
 * several candidates, stores and persists it, then removes the start-up leftovers. Absent values
 * are null throughout, and the helpers below keep an empty dictionary from passing for a given
 * one.
 */
#include "measurement/engine/consent_services.h"

#include <map>
#include <optional>
#include <utility>

#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/bundle_consent.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/measurement.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"

using platform::Value;

namespace {

// No entries give a null Value, not an empty map, so "nothing configured" has one form.
// {"ad_user_data": "denied"} becomes a map with one entry, and {} becomes Value().
Value dictionary(const std::map<std::string, std::string>& entries) {
  if (entries.empty()) return Value();
  Value result = Value::map();
  for (const auto& [key, value] : entries) result.set(Value(key), Value(value));
  return result;
}

// Nothing is cached, so a configuration fetched between two calls takes effect at the second. An
// empty provider means the current remote configuration, which must exist by then because it is
// dereferenced unchecked.
APMConsentConfiguration read(const APMConsentConfigurationProvider& provider) {
  return provider ? provider()
                  : APMConsentConfigurationFromRemoteConfig(*APMRemoteConfig::current());
}

// Null, a value that is not a map and an empty map all count as nothing given.
bool hasEntries(const Value& dictionary) { return dictionary.isMap() && !dictionary.empty(); }

// Mostly forwards to one shared APMIdentity, turning missing strings into "". It dereferences
// identity_ without a check and relies on the factory to refuse a null one.
class EngineIdentity : public APMEngineIdentity {
 public:
  EngineIdentity(std::shared_ptr<APMIdentity> identity, APMConsentConfigurationProvider config)
      : identity_(std::move(identity)), config_(std::move(config)) {}

  std::string appIDFromDMP() override { return identity_->appIDFromDMP().value_or(""); }
  void setAppIDFromDMP(const std::string& appID) override { identity_->setAppIDFromDMP(appID); }
  std::string appInstanceID() override { return identity_->appInstanceID().value_or(""); }
  void setAppInstanceID(const std::string& appInstanceID) override {
    // Mirrors the getter, which reports a missing ID as "": writing that "" back stores no ID
    // instead of an empty one.
    identity_->setAppInstanceID(appInstanceID.empty() ? std::nullopt
                                                      : std::optional<std::string>(appInstanceID));
  }
  std::string randomAppInstanceID() override { return APMIdentity::randomAppInstanceID(); }
  void updateIdentifiers() override { identity_->updateIdentifiers(); }
  void updateIdentifiersAndWait() override { identity_->updateIdentifiersAndWait(); }
  void resetEphemeralAppInstanceID() override { identity_->resetEphemeralAppInstanceID(); }
  void resetSessionStitchingToken() override { identity_->resetSessionStitchingToken(); }
  std::optional<std::string> sessionStitchingToken(int64_t sessionNumber, bool sessionExpired,
                                                   bool userIDAvailable) override {
    return identity_->sessionStitchingTokenWithSessionNumber(sessionNumber, sessionExpired,
                                                             userIDAvailable);
  }
  bool shouldSetLastAdvertisingIDResetUserProperty() override {
    return identity_->shouldSetLastAdvertisingIDResetUserProperty();
  }
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value) override {
    identity_->setShouldSetLastAdvertisingIDResetUserProperty(value);
  }
  bool isFromAppStore() override { return APMIdentity::isFromAppStore(); }
  std::string identifiersOrigin() override { return APMIdentifiers::sharedInstance()->origin(); }
  void setIdentifiersOrigin(const std::string& origin) override {
    APMIdentifiers::sharedInstance()->setOrigin(origin);
  }
  std::string appID() override { return identity_->appID(); }
  std::string appVersion() override { return identity_->appVersion().value_or(""); }
  std::optional<int32_t> appVersionMajor() override { return identity_->appVersionMajor(); }
  std::optional<int32_t> appVersionMinor() override { return identity_->appVersionMinor(); }
  std::optional<int32_t> appVersionRelease() override { return identity_->appVersionRelease(); }
  std::string rozororuInstallationID() override {
    return identity_->rozororuInstallationID().value_or("");
  }

  void updateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle, bool forced) override {
    // The signals come from the consent settings as they stand at this call, so consent must be
    // updated before the bundle is stamped.
    APMUpdateConsentSignalsAndIdentifiers(bundle, APMConsentSettingsUtil::consentSignals(),
                                          bundleConfig(read(config_)), *identity_, forced);
  }
  void updateDMAConsentSignals(APMPBMeasurementBundle& bundle,
                               const std::shared_ptr<APMPBUserAttribute>& npaUserProperty,
                               bool forced) override {
    APMUpdateDMAConsentSignals(bundle, APMConsentSettingsUtil::consentDiagnostics(),
                               APMConsentSettingsUtil::isAdUserDataDenied(), npaUserProperty,
                               bundleConfig(read(config_)), forced);
  }
  bool isConsentCompatible(const APMPBMeasurementBundle& reference,
                           const APMPBMeasurementBundle& bundle) override {
    return APMBundlesHaveCompatibleConsentState(reference, bundle);
  }
  void applyDataControls(APMPBMeasurementBundle& bundle) override {
    APMUpdateDataControls(bundle, read(config_).dataControls, *identity_);
  }

 private:
  // Only the region flag and the core platform services come from the provider's configuration.
  // The rest is read from the current remote configuration, even when a provider was given.
  static APMBundleConsentConfig bundleConfig(APMConsentConfiguration config) {
    return APMBundleConsentConfig::fromRemoteConfig(*APMRemoteConfig::current(), config.isDMARegion,
                                                    std::move(config.corePlatformServices));
  }

  std::shared_ptr<APMIdentity> identity_;
  APMConsentConfigurationProvider config_;
};

// Holds just the configuration provider. Two instances therefore act on the same consent settings
// and can differ only in the configuration they apply.
class EngineConsent : public APMEngineConsent {
 public:
  explicit EngineConsent(APMConsentConfigurationProvider config) : config_(std::move(config)) {}

  int64_t consentSource() override { return APMConsentSettingsUtil::consentSource(); }
  bool isAnalyticsStorageDenied() override {
    return APMConsentSettingsUtil::isAnalyticsStorageDenied();
  }
  bool isAdStorageDenied() override { return APMConsentSettingsUtil::isAdStorageDenied(); }
  bool isAdUserDataDenied() override { return APMConsentSettingsUtil::isAdUserDataDenied(); }
  std::string consentSignals() override { return APMConsentSettingsUtil::consentSignals(); }
  std::string consentDiagnostics() override { return APMConsentSettingsUtil::consentDiagnostics(); }
  std::string description() override { return APMConsentSettingsUtil::description(); }
  std::optional<bool> adPersonalization() override {
    Value value = APMConsentSettingsUtil::adPersonalization();
    // Null means no decision, which callers must keep apart from false, a denial.
    if (value.isNull()) return std::nullopt;
    return value.asBool();
  }
  bool settingsHoldAdPersonalization() override {
    return APMConsentSettingsUtil::consentSettings().contains(
        Value(kAPMConsentTypeAdPersonalization));
  }
  void unsetAdPersonalization() override { APMConsentSettingsUtil::unsetAdPersonalization(); }
  void updateAdPersonalization(bool granted, std::optional<int64_t> diagnosticSource) override {
    // Hands over this one consent type, not a full set of settings. Without a diagnostic source,
    // no source is set here.
    APMConsentSettingsUtil::updateSettings(
        Value{{kAPMConsentTypeAdPersonalization,
               granted ? kAPMConsentStatusGranted : kAPMConsentStatusDenied}});
    if (diagnosticSource) setAdPersonalizationDiagnosticSource(*diagnosticSource);
  }
  void setAdPersonalizationDiagnosticSource(int64_t diagnosticSource) override {
    APMConsentSettingsUtil::setDiagnosticSource(diagnosticSource, kAPMConsentTypeAdPersonalization);
  }
  std::optional<std::string> defaultAdPersonalization() override {
    // The local copy has to outlive the reference taken into it on the next line.
    const Value defaults = APMConsentSettingsUtil::defaultSettings();
    const Value& status = defaults[Value(kAPMConsentTypeAdPersonalization)];
    if (!status.isString()) return std::nullopt;
    return *status.stringIf();
  }
  void clearDefaultAndDelegatedSettings() override {
    // Clears both without conditions, whereas a remote configuration that gives neither leaves
    // both in place.
    APMConsentSettingsUtil::setDefaultSettings(Value());
    APMConsentSettingsUtil::setDelegatedSettings(Value());
  }
  void loadPersistedConsentSettings() override {
    APMAnalyticsConsent::loadPersistedConsentSettings();
  }
  void setProspectiveConsentSettings() override { APMSetProspectiveConsentSettings(); }
  // Returns true only when ad personalization ends up decided and differs from before. Undecided
  // to denied is true, and so is granted to denied; granted to granted is false, and so is granted
  // to undecided.
  bool updateFromRemoteConfig() override {
    // Must be read before the setters below, or there would be no earlier value to compare with.
    auto before = adPersonalization();
    APMConsentConfiguration config = read(config_);
    // Defaults and delegations are replaced as a pair as soon as either has entries. Delegations
    // alone thus wipe earlier defaults, while a configuration with neither keeps both.
    if (hasEntries(config.consentDefaults) || hasEntries(config.consentDelegations)) {
      APMConsentSettingsUtil::setDefaultSettings(config.consentDefaults);
      APMConsentSettingsUtil::setDelegatedSettings(config.consentDelegations);
    }
    // Unlike the pair above, regional defaults are replaced every time, so a configuration without
    // them clears the earlier ones.
    APMConsentSettingsUtil::setRegionalDefaults(
        hasEntries(config.regionalDefaults) ? config.regionalDefaults : Value());
    auto after = adPersonalization();
    return after && after != before;
  }

 private:
  APMConsentConfigurationProvider config_;
};

class ConsentEntryDelegate : public APMConsentEntryDelegate {
 public:
  explicit ConsentEntryDelegate(APMConsentConfigurationProvider config)
      : config_(std::move(config)) {}

  void incrementDiagnosticsSignal(const std::string& signal, const std::string& metadata) override {
    // A signal raised while there is no engine is dropped.
    if (!APMMeasurement::hasSharedInstance()) return;
    if (auto engine = APMMeasurement::sharedInstance()) {
      engine->incrementDiagnosticsSignal(signal, metadata);
    }
  }
  // Delegations and regional defaults do not count here.
  bool hasConsentDefaults() override { return hasEntries(read(config_).consentDefaults); }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Value& parameters) override {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
  void setUserPropertyString(const std::string& value, const std::string& name) override {
    APMAnalytics::setUserPropertyString(Value(value), name);
  }

 private:
  APMConsentConfigurationProvider config_;
};

}  // namespace

// Takes a snapshot: later changes to the remote configuration do not reach the returned value.
// Dictionaries without entries arrive as null.
APMConsentConfiguration APMConsentConfigurationFromRemoteConfig(const APMRemoteConfig& config) {
  APMConsentConfiguration c;
  c.consentDefaults = dictionary(config.consentDefaults());
  c.consentDelegations = dictionary(config.consentDelegations());
  c.regionalDefaults = dictionary(config.regionalDefaults());
  c.corePlatformServices = config.corePlatformServices();
  c.isDMARegion = config.isDMARegion();
  c.dataControls = config.dataControls();
  return c;
}

std::shared_ptr<APMEngineIdentity> APMMakeEngineIdentity(
    std::shared_ptr<APMIdentity> identity, APMConsentConfigurationProvider configuration) {
  // Callers get null back for a null identity and have to check for it. An empty configuration
  // provider is fine.
  if (!identity) return nullptr;
  return std::make_shared<EngineIdentity>(std::move(identity), std::move(configuration));
}

std::shared_ptr<APMEngineConsent> APMMakeEngineConsent(
    APMConsentConfigurationProvider configuration) {
  return std::make_shared<EngineConsent>(std::move(configuration));
}

std::shared_ptr<APMConsentEntryDelegate> APMMakeConsentEntryDelegate(
    APMConsentConfigurationProvider configuration) {
  return std::make_shared<ConsentEntryDelegate>(std::move(configuration));
}

// Tries the candidates in a fixed order, and the first branch that matches decides: TCF, property
// list, clearing under the facade, first-party start-up settings, then third-party settings.
void APMSetProspectiveConsentSettings() {
  using Util = APMConsentSettingsUtil;
  using Entry = APMAnalyticsConsent;
  // Read once, before anything below can change the source.
  const int64_t current = Util::consentSource();
  Value pick;
  int64_t source = kAPMConsentSourceNone;

  Value tcf = Entry::consentSettingsTCF();
  // Filled inside the second condition, so the property list is consulted only when TCF was not
  // picked.
  Value plist;
  const auto& runtime = platform::Env::current().runtime;
  // TCF yields to existing third-party settings unless TCF is already the current source. With
  // both present and the third-party source current, this branch is passed over.
  if (hasEntries(tcf) && Util::isConsentSourceHigherPriority(kAPMConsentSourceTCF) &&
      (!hasEntries(Entry::consentSettings3P()) || current == kAPMConsentSourceTCF)) {
    pick = tcf;
    source = kAPMConsentSourceTCF;
  } else if (hasEntries(plist = Util::consentSettingsFromPlist()) &&
             Util::isConsentSourceHigherPriority(kAPMConsentSourcePlist)) {
    pick = plist;
    source = kAPMConsentSourcePlist;
  } else if (runtime && runtime->classNamed("RZRAnalytics") &&
             (current == kAPMConsentSource1PStart || current == kAPMConsentSource1P)) {
    // First-party consent does not outlive a switch to the facade.
    Entry::clearConsent();
  } else if (Value onStart = Entry::consentSettings1PStart();
             hasEntries(onStart) && Util::isConsentSourceHigherPriority(kAPMConsentSource1PStart)) {
    pick = onStart;
    source = kAPMConsentSource1PStart;
  } else {
    // The fallback is taken without checking for entries or priority; the test below does both.
    pick = Entry::consentSettings3P();
    source = kAPMConsentSource3P;
  }

  // After the facade branch pick is still null, so the cleared state is left as it is. The same
  // holds when no candidate had entries.
  if (hasEntries(pick) && Util::isConsentSourceHigherPriority(source)) {
    Util::setConsentSettings(pick);
    Util::setConsentSource(source);
    Entry::persistConsentSettings(pick, source);
  }
  // Runs on every path, even when nothing was picked. It has to come after the branches, which
  // read the start-up settings.
  Entry::removeStartUpConsentSettings();
  Entry::removeDeferredResetOnDeniedConsent();
}
