// The consent state a bundle carries, the identifiers that state allows, the DMA signals and
// the effect of the server's data controls; and whether two bundles may share one batch.
// Fields are named by their tags in the bundle message.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/messages.h"

class APMIdentity;
class APMRemoteConfig;

// What these fields read of the measurement configuration.
struct APMBundleConsentConfig {
  bool isDMARegion = true;
  std::set<std::string> corePlatformServices;
  bool SBTEnabled = false;
  bool gateIDFAOnATTMASEnabled = false;

  // The switches from the settings; the DMA facts as the configuration's consent part gave
  // them.
  static APMBundleConsentConfig fromRemoteConfig(const APMRemoteConfig& config, bool isDMARegion,
                                                 std::set<std::string> corePlatformServices);
};

// Fields 52, 53, 19, 27, 21, 20, 29, 63 and 91.
void APMUpdateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle,
                                           std::string_view consentSignals,
                                           const APMBundleConsentConfig& config,
                                           APMIdentity& identity, bool force);
// Fields 71, 72, 73 and the "_npa" record of field 3.
void APMUpdateDMAConsentSignals(APMPBMeasurementBundle& bundle, std::string_view consentDiagnostics,
                                bool adUserDataDenied,
                                const std::shared_ptr<APMPBUserAttribute>& npaUserProperty,
                                const APMBundleConsentConfig& config, bool force);
// Fields 21, 65, 3, 9, 10, 63 and 64.
void APMUpdateDataControls(APMPBMeasurementBundle& bundle,
                           const std::vector<std::string>& dataControls, APMIdentity& identity);

// Signals too short to read deny: consent never fails open.
bool APMIsAdStorageDenied(std::string_view consentSignals);
bool APMIsAnalyticsStorageDenied(std::string_view consentSignals);
bool APMIsFirstOpenBundle(const APMPBMeasurementBundle& bundle);
std::shared_ptr<APMPBUserAttribute> APMNPAUserPropertyFromBundle(
    const APMPBMeasurementBundle& bundle);
bool APMBundlesHaveCompatibleConsentState(const APMPBMeasurementBundle& a,
                                          const APMPBMeasurementBundle& b);
