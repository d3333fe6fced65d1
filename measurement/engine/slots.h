// Slots (0-based declaration positions) of the message fields the engine reads and writes.
#pragma once

#include <cstdint>

namespace apmslot {

// Names the positions that accessors such as NANOGetString and NANOHasField take to pick a message
// field, so that calling code does not carry bare numbers. Each group counts within its own
// message: 1 is the events of a bundle but the name of an event, so a constant of one group must
// not be used on another message. The numbers have to follow the declaration order of the fields,
// since a constant off by one still compiles and reads a different field.
inline constexpr int32_t kBatchBundles = 0, kBatchUploadSubdomain = 2;

// The numbers have gaps, such as 15 between kBundleAppID and kBundleAppVersion, because not every
// position has a constant. A new constant takes the declared position of its field, not the next
// free number.
inline constexpr int32_t kBundleProtocolVersion = 0, kBundleEvents = 1, kBundleUserAttributes = 2,
                         kBundleUploadTimestamp = 3, kBundleStartTimestamp = 4,
                         kBundleEndTimestamp = 5, kBundlePreviousStartTimestamp = 6,
                         kBundlePreviousEndTimestamp = 7, kBundlePlatform = 8, kBundleOSVersion = 9,
                         kBundleDeviceModel = 10, kBundleLanguage = 11, kBundleTimeZoneOffset = 12,
                         kBundleInstallSource = 13, kBundleAppID = 14, kBundleAppVersion = 16,
                         kBundleLibraryVersion = 17, kBundleUploadLibraryVersion = 18,
                         kBundleResettableDeviceID = 19, kBundleVendorDeviceID = 20,
                         kBundleAppInstanceID = 22, kBundleSequentialIndex = 24,
                         kBundleMonitoringData = 25, kBundleDMPAppID = 26,
                         kBundleAudienceResults = 28, kBundleInstallationID = 29,
                         kBundleAppVersionMajor = 30, kBundleAppVersionMinor = 31,
                         kBundleAppVersionRelease = 32, kBundleConfigVersion = 34,
                         kBundleExperimentIDs = 37, kBundleChecksum = 38,
                         kBundleConsentSignals = 40, kBundleSessionStitchingToken = 43,
                         kBundleDeliveryIndex = 51, kBundleAdCampaignInfo = 52,
                         kBundleOnDeviceMeasurement = 53, kBundleLinkedFeatures = 55,
                         kBundleDiagnosticSignals = 56, kBundleSBTMicros = 57;

inline constexpr int32_t kEventParams = 0, kEventName = 1, kEventTimestamp = 2,
                         kEventPreviousTimestamp = 3, kEventEltMillis = 5;

inline constexpr int32_t kParamName = 0, kParamString = 1, kParamInt = 2, kParamDouble = 4;

inline constexpr int32_t kUserAttributeSetTimestamp = 0, kUserAttributeName = 1,
                         kUserAttributeString = 2, kUserAttributeInt = 3, kUserAttributeDouble = 5;

inline constexpr int32_t kSignalName = 0, kSignalMetadata = 2, kSignalCount = 3;

inline constexpr int32_t kAdCampaignGbraid = 1, kAdCampaignClickTimestamp = 3;

inline constexpr int32_t kConfigAppID = 1, kConfigAudiences = 5;

}  // namespace apmslot
