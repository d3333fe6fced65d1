// The identity and the consent state as the engine reaches them (APMEngineIdentity,
// APMEngineConsent), the start-up consent choice, and the engine side of the consent intake.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/engine_services.h"
#include "platform/foundation/value.h"

class APMIdentity;
class APMRemoteConfig;

// What the consent pieces read of the downloaded configuration: its consent part and its
// data controls.
struct APMConsentConfiguration {
  platform::Value consentDefaults;     // type name to status name
  platform::Value consentDelegations;  // type name to the type it follows
  platform::Value regionalDefaults;    // type name to status name
  std::set<std::string> corePlatformServices;
  bool isDMARegion = true;  // until a consent part says otherwise
  std::vector<std::string> dataControls;
};
using APMConsentConfigurationProvider = std::function<APMConsentConfiguration()>;

// The consent part and data controls of a configuration.
APMConsentConfiguration APMConsentConfigurationFromRemoteConfig(const APMRemoteConfig& config);

// Null providers read the current measurement configuration (APMRemoteConfig::current()).
std::shared_ptr<APMEngineIdentity> APMMakeEngineIdentity(
    std::shared_ptr<APMIdentity> identity, APMConsentConfigurationProvider configuration = nullptr);
std::shared_ptr<APMEngineConsent> APMMakeEngineConsent(
    APMConsentConfigurationProvider configuration = nullptr);
// Counts signals through the engine while there is one; logs "_dcu" and sets
// "allow_personalized_ads" through the static entry.
std::shared_ptr<APMConsentEntryDelegate> APMMakeConsentEntryDelegate(
    APMConsentConfigurationProvider configuration = nullptr);

// The start-up choice between the kept consent sources: persisted TCF settings, the
// Info.plist defaults, the start options' consent and the persisted facade settings. The
// winner becomes the consent and is persisted; the start options' consent and the deferred
// reset are removed either way.
void APMSetProspectiveConsentSettings();
