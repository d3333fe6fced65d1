// On-device conversion: the optional outside components looked up by class name (the
// conversion service and the private-set-membership clients), the state of a running query,
// and the small rules the engine's on-device conversion work shares.
//
// The outside classes are reached through the object runtime. Every member is probed before it
// is sent, so a library that lacks one reads as absent instead of raising.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

class APMAlarm;
class APMPBOnDeviceMeasurementValue;
class DVUNetwork;

// Class and protocol names of the outside components.
inline constexpr const char* APMConversionServiceClassName = "ODCConversionService";
inline constexpr const char* APMConversionServiceProtocolName = "ODCConversionService";
inline constexpr const char* APMDeprecatedPSMClientClassName = "APMPrivateSetMembershipClient";
inline constexpr const char* APMPSMClientClassName = "ODCPrivateSetMembershipClient";
inline constexpr const char* APMPSMGroupClientClassName = "ODCPrivateSetMembershipGroupClient";
// Above this the service is the current one; up to it the older one.
inline constexpr int64_t APMConversionServiceOlderVersionMax = 10000;

// Completions of the outside components; they may be called on any thread. A missing value
// reads as empty.
using ODCValueCompletion = std::function<void(const std::optional<std::string>& value,
                                              const std::optional<platform::Error>& error)>;
using ODCInstallationIDCompletion = std::function<void(const std::optional<std::string>& value)>;
using ODCSBTCompletion =
    std::function<void(int64_t micros, const std::optional<platform::Error>& error)>;

// The conversion service protocol this system declares. Interaction 0 is the installation,
// 1 a session start.
class ODCConversionService {
 public:
  virtual ~ODCConversionService() = default;
  virtual void resetAndWipeData() = 0;
  // Seconds since 1970, or nothing.
  virtual void setFirstLaunchTime(std::optional<double> date) = 0;
  virtual void fetchAggregateConversionInfoForInteraction(int64_t interaction,
                                                          ODCValueCompletion completion) = 0;
  virtual void fetchMeasurementInfoForInteraction(int64_t interaction,
                                                  ODCValueCompletion completion) = 0;
  virtual void fetchODFAppInstallationIDWithCompletion(ODCInstallationIDCompletion completion) = 0;
  virtual void fetchODFMatchingIDWithCompletion(ODCValueCompletion completion) = 0;
  virtual void fetchGroupInfoWithCompletion(ODCValueCompletion completion) = 0;
  virtual void fetchSBTWithCompletion(ODCSBTCompletion completion) = 0;
  virtual std::string versionString() = 0;
  virtual int64_t versionNumber() = 0;
};

// The selectors of the protocol, in their declared order.
const std::vector<std::string>& APMConversionServiceSelectors();

// What is linked into the process, looked up once by the engine.
struct APMOnDeviceConversionLinks {
  // The class "ODCConversionService" exists.
  bool conversionServiceClassLinked = false;
  // Its shared instance conforms and answers every member of the protocol; nothing otherwise.
  std::shared_ptr<ODCConversionService> conversionService;
  // A shared instance exists but lacks a member (or does not conform): treated as absent.
  bool conversionServiceIncomplete = false;
  int64_t versionNumber = 0;
  std::string versionString;
  // The deprecated private-set-membership client class exists.
  bool deprecatedPSMClientLinked = false;
  // The client class in use: the deprecated one whenever it exists (also beside the current
  // service), else the other one, or none.
  platform::runtime::ClassPtr PSMClientClass;
  platform::runtime::ClassPtr PSMGroupClientClass;

  bool isAdsOnDeviceConversionLinked() const { return conversionService != nullptr; }
  bool isAlphaAppAdsOnDeviceConversionLinked() const {
    return conversionService && versionNumber <= APMConversionServiceOlderVersionMax;
  }
  bool isDavaziAdsOnDeviceConversionLinked() const {
    return conversionService && versionNumber > APMConversionServiceOlderVersionMax;
  }
  bool isAPMPrivateSetMembershipClientLinked() const { return deprecatedPSMClientLinked; }
  // Both the deprecated client and the current service: a link state the application should
  // not ship.
  bool isDeprecatedPSMClientBesideCurrentService() const {
    return deprecatedPSMClientLinked && isDavaziAdsOnDeviceConversionLinked();
  }
};

// Looks every component up in the process's runtime.
APMOnDeviceConversionLinks APMLookUpOnDeviceConversionLinks();

// A private-set-membership client object (either class).
class APMPSMClient {
 public:
  // Makes an instance of `cls` with the initialiser and its arguments; nothing when the class
  // does not answer it or the initialiser answers nil.
  static std::shared_ptr<APMPSMClient> make(const platform::runtime::ClassPtr& cls,
                                            const std::string& initializer,
                                            const platform::runtime::Args& arguments);
  explicit APMPSMClient(platform::runtime::ObjectPtr object) : object_(std::move(object)) {}

  platform::Bytes hashedInput();
  // 1 e-mail, 2 phone, 3 hashed e-mail, 4 hashed phone; 0 when not answered.
  int64_t inputType();
  platform::Bytes payloadWithPSMRequest();
  std::optional<std::string> PSMRequestURLWithRetryCount(int64_t retryCount);
  std::string parsedPSMValueFromResponse(const platform::Bytes& body);
  // Nothing when the client does not answer it.
  std::optional<std::string> debugKey();

 private:
  platform::runtime::ObjectPtr object_;
};

// The aggregate group client.
class APMPSMGroupClient {
 public:
  static std::shared_ptr<APMPSMGroupClient> make(const platform::runtime::ClassPtr& cls,
                                                 const platform::Bytes& hashedInput,
                                                 int64_t inputType, const std::string& appID,
                                                 int64_t prefixBitLength);
  explicit APMPSMGroupClient(platform::runtime::ObjectPtr object) : object_(std::move(object)) {}
  // False when the client does not answer it (the completion is then never called).
  bool fetchGroupIDWithNetwork(std::shared_ptr<DVUNetwork> network, ODCValueCompletion completion);

 private:
  platform::runtime::ObjectPtr object_;
};

inline constexpr const char* kAPMPSMHashedInitializer =
    "initWithHashedInput:inputType:appID:prefixBitLength:";

// State of the private-set-membership query (the engine's ODM1Context).
struct APMPSMContext {
  std::shared_ptr<APMPSMClient> PSMClient;
  bool isPSMRequestInProgress = false;
  bool isPSMRequestPostponed = false;
  int64_t PSMStartCount = 0;
  int64_t PSMRetryCount = 0;
  std::shared_ptr<APMAlarm> PSMRetryAlarm;
  double sessionStartTimestamp = 0;
  std::shared_ptr<DVUNetwork> network;
};

// State of the aggregate group query (the engine's ODM1GroupContext).
struct APMGroupContext {
  std::shared_ptr<APMPSMGroupClient> ODCGroupClient;
  bool isPSMRequestInProgress = false;
  std::shared_ptr<DVUNetwork> network;
};

inline constexpr const char* APMPSMRetryAlarmName = "On-device conversion measurement timer";
inline constexpr const char* APMDebugPSMApplicationArgument = "-DebugOnDeviceConversionMeasurement";
inline constexpr const char* APMDebugPSMKeyURLParameter = "debug_psm_key";
inline constexpr double APMODMValueExpirySeconds = 7776000;  // 90 days

// Stored value names.
inline constexpr const char* APMDatabaseODM1Value = "odm1_value";
inline constexpr const char* APMDatabaseODM1SessionValue = "odm1_session_value";
inline constexpr const char* APMDatabaseODM1GroupID = "odm1_group_id";
inline constexpr const char* APMDatabaseODM2Value = "odm2_value";
inline constexpr const char* APMDatabaseODM2ValueCohort = "odm2_value_cohort";
inline constexpr const char* APMDatabaseODM2GroupID = "odm2_group_id";
inline constexpr const char* APMDatabaseODFAppInstallationID = "odf_app_installation_id";
inline constexpr const char* APMDatabaseODFMatchingID = "odf_matching_id";

// User-data keys, in the order they are tried.
inline constexpr const char* APMUserDataFieldEmailAddress = "email_address";
inline constexpr const char* APMUserDataFieldPhoneNumber = "phone_number";
inline constexpr const char* APMUserDataFieldHashedEmailAddress = "hashed_email_address";
inline constexpr const char* APMUserDataFieldHashedPhoneNumber = "hashed_phone_number";

// "_fxs" sources of the "_fx" events.
inline constexpr const char* APMParameterFirstOpenConsentedODM1Source = "psm";
inline constexpr const char* APMParameterFirstOpenConsentedODM2Source = "psm_gads";
inline constexpr const char* APMParameterFirstOpenConsentedODM2GroupSource = "muf2";
inline constexpr const char* APMParameterFirstOpenConsentedODFSource = "odf";

inline constexpr const char* APMDiagnosticsSignalODM1SessionStartCount = "odm1_ss_count";
inline constexpr const char* APMDiagnosticsSignalODCVersion = "odc_version";

inline constexpr const char* APMODM2EnabledPlistKey =
    "DAVAZI_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_ENABLED";
inline constexpr const char* APMODM2SessionStartEnabledPlistKey =
    "DAVAZI_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_SESSION_ENABLED";

// The attempt counter property and the query's count parameter of an input type.
struct APMPSMCounterNames {
  const char* property;
  const char* parameter;
};
APMPSMCounterNames APMPSMCounterNamesForInputType(int64_t inputType);

// "&name=value" appended with both URL-encoded, when both are non-empty.
std::string APMURLStringAfterAppendingParam(const std::string& url, const std::string& name,
                                            const std::string& value);
// Whole seconds moved up to the next whole minute (a time on a minute moves on too).
int64_t APMPSMSecondsRoundedUpToNextMinute(double seconds);
// floor((now - midnightOffset) / 86400).
int32_t APMPSMDayIndex(double now, double midnightOffset);

// A stored value row ("set_timestamp" and "value") as its message; nothing without either key.
std::shared_ptr<APMPBOnDeviceMeasurementValue> APMODMValueFromDictionary(const platform::Map& row);
