/*
 * Brings the consent and identifier fields of a measurement bundle into line with the user's
 * consent, and compares bundles by that state. The functions find fields through one shared table
 * of slots. APMUpdateConsentSignalsAndIdentifiers settles the signals and then adds or clears
 * identifiers. APMUpdateDataControls belongs after it, since it reads the stored signals and
 * removes an app instance ID that the former would fill in again. Several fields keep the value
 * they already have unless `force` is set, so a repeated pass does not overwrite them.
 */
#include "measurement/engine/bundle_consent.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "measurement/config/remote_config.h"
#include "measurement/engine/identity.h"

namespace {

// Slots found by tag, so that a reordered schema cannot move a field under us.
int32_t slotOf(const apmpb::MessageDescriptor& message, uint32_t tag) {
  for (uint32_t i = 0; i < message.slotCount; ++i) {
    if (message.slots[i].tag == tag) return static_cast<int32_t>(i);
  }
  // A tag the schema lacks gives -1 and no error, so a mistyped tag in the table below goes
  // unnoticed here.
  return -1;
}

// `bundle` must remain the first member: members are initialized in declaration order and the
// slots below are looked up in it.
struct BundleSlots {
  const apmpb::MessageDescriptor& bundle = APMPBMeasurementBundle::descriptor();
  int32_t events = slotOf(bundle, 2);
  int32_t userAttributes = slotOf(bundle, 3);
  int32_t osVersion = slotOf(bundle, 9);
  int32_t deviceModel = slotOf(bundle, 10);
  int32_t resettableDeviceID = slotOf(bundle, 19);
  int32_t limitedAdTracking = slotOf(bundle, 20);
  int32_t appInstanceID = slotOf(bundle, 21);
  int32_t vendorDeviceID = slotOf(bundle, 27);
  int32_t audienceResults = slotOf(bundle, 29);
  int32_t consentSignals = slotOf(bundle, 52);
  int32_t attConsentStatus = slotOf(bundle, 53);
  int32_t sessionStitchingToken = slotOf(bundle, 63);
  int32_t redactedFields = slotOf(bundle, 64);
  int32_t ephemeralAppInstanceID = slotOf(bundle, 65);
  int32_t dmaDiagnostics = slotOf(bundle, 71);
  int32_t dmaRegion = slotOf(bundle, 72);
  int32_t corePlatformServices = slotOf(bundle, 73);
  int32_t sbtMicros = slotOf(bundle, 91);
  // The last three are positions inside an event or a user attribute, and mean nothing when used
  // on the bundle itself.
  int32_t eventName = slotOf(APMPBEvent::descriptor(), 2);
  int32_t propertyName = slotOf(APMPBUserAttribute::descriptor(), 2);
  int32_t propertyIntValue = slotOf(APMPBUserAttribute::descriptor(), 4);
};

const BundleSlots& slots() {
  // Built on first use, when the initialization is thread-safe, and only read afterwards.
  static const BundleSlots s;
  return s;
}

// A missing field and an empty string count alike as having no text.
bool hasText(const NANOMessageBase& message, int32_t slot) {
  auto text = NANOGetString(&message, slot);
  return text && !text->empty();
}

// Positions count from zero. With "G110", position 2 holds '1' and is not denied, while position 3
// holds '0' and is. Any character other than '0', 'D' or 'd' counts as not denied, but a string
// under four characters is denied at once, which also keeps the index in range for positions up to
// 3.
bool deniesAt(std::string_view signals, size_t position) {
  if (signals.size() < 4) return true;
  char c = signals[position];
  return c == '0' || c == 'D' || c == 'd';
}

bool isNamed(const NANOMessageBase& record, int32_t nameSlot, std::string_view name) {
  auto text = NANOGetString(&record, nameSlot);
  return text && *text == name;
}

// An absent list comes back empty. Callers that add or remove entries write the vector back with
// NANOSetArray.
std::vector<std::shared_ptr<APMPBUserAttribute>> userProperties(
    const APMPBMeasurementBundle& bundle) {
  auto items = NANOGetArray<APMPBUserAttribute>(&bundle, slots().userAttributes);
  return items ? std::move(*items) : std::vector<std::shared_ptr<APMPBUserAttribute>>{};
}

}  // namespace

APMBundleConsentConfig APMBundleConsentConfig::fromRemoteConfig(
    const APMRemoteConfig& config, bool isDMARegion, std::set<std::string> corePlatformServices) {
  APMBundleConsentConfig c;
  c.isDMARegion = isDMARegion;
  c.corePlatformServices = std::move(corePlatformServices);
  c.SBTEnabled = config.SBTEnabled();
  c.gateIDFAOnATTMASEnabled = config.gateIDFAOnATTMASEnabled();
  return c;
}

bool APMIsAdStorageDenied(std::string_view consentSignals) { return deniesAt(consentSignals, 2); }

bool APMIsAnalyticsStorageDenied(std::string_view consentSignals) {
  return deniesAt(consentSignals, 3);
}

// The signals are settled first because every later decision depends on them. Whichever branch is
// taken, at most one of the resettable device ID and the vendor ID is left in the bundle.
void APMUpdateConsentSignalsAndIdentifiers(APMPBMeasurementBundle& bundle,
                                           std::string_view consentSignals,
                                           const APMBundleConsentConfig& config,
                                           APMIdentity& identity, bool force) {
  const auto& s = slots();
  std::string signals(consentSignals);
  // Empty input removes the stored signals; input of one to three characters leaves that field as
  // it is. In both cases the local copy stays short.
  if (signals.size() < 4) {
    if (signals.empty()) NANOClearField(&bundle, s.consentSignals);
  } else if (force || !hasText(bundle, s.consentSignals)) {
    NANOSetString(&bundle, s.consentSignals, signals);
  } else {
    // Without `force` the signals already in the bundle win, and the denials are judged by them.
    // If the bundle holds "G100" and the argument is "G111", both storages are still denied.
    signals = NANOGetString(&bundle, s.consentSignals).value_or("");
  }
  // Unreadable signals deny both storages.
  const bool adDenied = APMIsAdStorageDenied(signals);
  const bool analyticsDenied = APMIsAnalyticsStorageDenied(signals);

  // Stays true where iOS14OrAbove() is false. Otherwise status 3 permits the advertising ID, and
  // any other status does so only while the gate is off.
  bool mayUseAdID = true;
  if (identity.iOS14OrAbove()) {
    int64_t status = identity.appleConsentStatus();
    if (status != 6) NANOSetInt32(&bundle, s.attConsentStatus, static_cast<int32_t>(status));
    mayUseAdID = status == 3 || !config.gateIDFAOnATTMASEnabled;
  }

  const bool hasLimitedAdTracking = identity.hasLimitedAdTracking();
  auto deviceID = identity.resettableDeviceID();
  auto vendorID = identity.identifierForVendor();
  // The device ID needs all four conditions; if one fails, the vendor ID is tried instead. An ID
  // already in the bundle is kept, even if the identity now reports another.
  if (hasLimitedAdTracking && deviceID && !adDenied && mayUseAdID) {
    if (!hasText(bundle, s.resettableDeviceID)) {
      NANOSetString(&bundle, s.resettableDeviceID, *deviceID);
    }
    NANOClearField(&bundle, s.vendorDeviceID);
  } else if (!vendorID || analyticsDenied) {
    // There is no vendor ID to fall back on, or analytics storage is denied, so the bundle goes
    // without either identifier.
    NANOClearField(&bundle, s.resettableDeviceID);
    NANOClearField(&bundle, s.vendorDeviceID);
  } else {
    if (!hasText(bundle, s.vendorDeviceID)) NANOSetString(&bundle, s.vendorDeviceID, *vendorID);
    NANOClearField(&bundle, s.resettableDeviceID);
  }

  if (!analyticsDenied && !hasText(bundle, s.appInstanceID)) {
    if (auto id = identity.appInstanceID()) NANOSetString(&bundle, s.appInstanceID, *id);
  }
  if (adDenied) NANOClearField(&bundle, s.resettableDeviceID);
  // Clearing comes after filling, so it also removes values the bundle held before this call, such
  // as audience results gathered under earlier consent.
  if (analyticsDenied) {
    NANOClearField(&bundle, s.vendorDeviceID);
    NANOClearField(&bundle, s.appInstanceID);
    NANOClearField(&bundle, s.sessionStitchingToken);
    NANOClearField(&bundle, s.audienceResults);
  }
  // One of the three conditions is enough to drop the field; it survives only with ad storage
  // granted, outside the DMA region and with the setting on.
  if (adDenied || config.isDMARegion || !config.SBTEnabled) NANOClearField(&bundle, s.sbtMicros);
  if (hasLimitedAdTracking) {
    NANOSetBool(&bundle, s.limitedAdTracking, identity.limitedAdTracking());
  }
}

// Each of the three fields is written when forced or absent. The region goes before the platform
// services, whose branch reads it back from the bundle.
void APMUpdateDMAConsentSignals(APMPBMeasurementBundle& bundle, std::string_view consentDiagnostics,
                                bool adUserDataDenied,
                                const std::shared_ptr<APMPBUserAttribute>& npaUserProperty,
                                const APMBundleConsentConfig& config, bool force) {
  const auto& s = slots();
  if (force || !NANOHasField(&bundle, s.dmaDiagnostics)) {
    NANOSetString(&bundle, s.dmaDiagnostics, consentDiagnostics);
  }
  if (force || !NANOHasField(&bundle, s.dmaRegion)) {
    NANOSetBool(&bundle, s.dmaRegion, config.isDMARegion);
  }
  if (force || !NANOHasField(&bundle, s.corePlatformServices)) {
    if (adUserDataDenied || config.corePlatformServices.empty()) {
      // Denied ad user data or an empty set gives "-", whatever the region is.
      NANOSetString(&bundle, s.corePlatformServices, "-");
    } else if (!config.isDMARegion || !NANOGetBool(&bundle, s.dmaRegion)) {
      // Both region values count, since an unforced call may have kept an older one: with true in
      // the configuration but false in the bundle, the field is cleared.
      NANOClearField(&bundle, s.corePlatformServices);
    } else {
      // A set is already sorted.
      std::string joined;
      // The names are joined without a separator, so {"a", "b"} gives "ab". The fixed order
      // matters because bundles are later compared by this string.
      for (const auto& service : config.corePlatformServices) joined += service;
      NANOSetString(&bundle, s.corePlatformServices, joined);
    }
  }
  // A null property leaves an "_npa" already in the bundle untouched.
  if (!npaUserProperty) return;
  auto properties = userProperties(bundle);
  auto existing = std::find_if(properties.begin(), properties.end(),
                               [&](const auto& p) { return isNamed(*p, s.propertyName, "_npa"); });
  if (existing != properties.end()) {
    if (!force) return;
    *existing = npaUserProperty;
  } else {
    // Appended only when no "_npa" exists; an existing one is replaced in place, so this function
    // does not add a second.
    properties.push_back(npaUserProperty);
  }
  NANOSetArray(&bundle, s.userAttributes, properties);
}

void APMUpdateDataControls(APMPBMeasurementBundle& bundle,
                           const std::vector<std::string>& dataControls, APMIdentity& identity) {
  const auto& s = slots();
  auto has = [&](std::string_view control) {
    return std::find(dataControls.begin(), dataControls.end(), control) != dataControls.end();
  };
  if (has("app_instance_id")) {
    NANOClearField(&bundle, s.appInstanceID);
    // Missing signals read as an empty string, which counts as denied. The ephemeral ID therefore
    // replaces the removed one only when the stored signals allow analytics storage.
    auto signals = NANOGetString(&bundle, s.consentSignals).value_or("");
    if (APMIsAnalyticsStorageDenied(signals)) {
      NANOClearField(&bundle, s.ephemeralAppInstanceID);
    } else {
      NANOSetString(&bundle, s.ephemeralAppInstanceID, identity.ephemeralAppInstanceID());
    }
  }
  if (has("user_id")) {
    auto properties = userProperties(bundle);
    auto kept = properties.size();
    std::erase_if(properties, [&](const auto& p) { return isNamed(*p, s.propertyName, "_id"); });
    // The list is written back only if an "_id" property was really removed.
    if (properties.size() != kept) NANOSetArray(&bundle, s.userAttributes, properties);
  }
  if (has("os_version") || has("device_info")) {
    if (auto version = NANOGetString(&bundle, s.osVersion)) {
      auto dot = version->find('.');
      // Keeps the major version only: "17.4.1" becomes "17". A version without a dot stays as it
      // is, so a second pass changes nothing.
      if (dot != std::string::npos) NANOSetString(&bundle, s.osVersion, version->substr(0, dot));
    }
  }
  if (has("device_model") || has("device_info")) NANOClearField(&bundle, s.deviceModel);
  if (has("enhanced_user_id")) NANOClearField(&bundle, s.sessionStitchingToken);
  // Lists every control passed in, including any that matched no branch above. With no controls,
  // the field keeps its earlier content.
  if (!dataControls.empty()) {
    platform::List names(dataControls.begin(), dataControls.end());
    NANOSetArray(&bundle, s.redactedFields, names);
  }
}

// One "_f" event anywhere in the bundle is enough; a bundle without an event list is not a first
// open.
bool APMIsFirstOpenBundle(const APMPBMeasurementBundle& bundle) {
  auto events = apmpb::RecordView(bundle).items(slots().events);
  if (!events) return false;
  return std::any_of(events->begin(), events->end(), [](const apmpb::RecordView& event) {
    auto name = event.getString(slots().eventName);
    return name && *name == "_f";
  });
}

// Returns the first match, or null when the bundle has none.
std::shared_ptr<APMPBUserAttribute> APMNPAUserPropertyFromBundle(
    const APMPBMeasurementBundle& bundle) {
  for (auto& property : userProperties(bundle)) {
    if (isNamed(*property, slots().propertyName, "_npa")) return property;
  }
  return nullptr;
}

bool APMBundlesHaveCompatibleConsentState(const APMPBMeasurementBundle& a,
                                          const APMPBMeasurementBundle& b) {
  const auto& s = slots();
  for (int32_t slot : {s.consentSignals, s.dmaDiagnostics, s.corePlatformServices}) {
    // These are optionals, so a missing field differs from an empty string as well as from other
    // text.
    if (NANOGetString(&a, slot) != NANOGetString(&b, slot)) return false;
  }
  if (NANOGetBool(&a, s.dmaRegion) != NANOGetBool(&b, s.dmaRegion)) return false;
  auto npaA = APMNPAUserPropertyFromBundle(a);
  auto npaB = APMNPAUserPropertyFromBundle(b);
  // Two bundles without the property agree; if just one has it, they do not. When both do, only
  // the integer values are compared.
  if (!npaA || !npaB) return !npaA && !npaB;
  return NANOGetInt64(npaA.get(), s.propertyIntValue) ==
         NANOGetInt64(npaB.get(), s.propertyIntValue);
}
