// Turns the TCF values of the application's user defaults into consent for "ad_storage",
// "ad_personalization" and "ad_user_data", reports each change of them as "_tcf" and keeps a
// copy of what it last saw. Called on the engine's worker queue only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "measurement/consent/tcf_data.h"
#include "platform/foundation/value.h"

class APMUserDefaults;

inline constexpr const char* kAPMTCFCopySuiteName = "com.davazi.dmp.measurement.tcf.userdefaults";

class APMTCFClient {
 public:
  // How "_tcf" reaches the engine: origin, name, parameters.
  using LogInternalEvent = std::function<void(const std::string& origin, const std::string& name,
                                              const platform::Value& parameters)>;

  explicit APMTCFClient(LogInternalEvent logInternalEvent);

  void setConsentFromTCFData();

  void readTCFData();
  bool shouldApplyTCFData() const;
  bool shouldApplyOneTimeTCFVendorFix() const;
  bool hasTCFDataToRead() const;
  bool persistedValuesEqualCurrentData() const;
  // The three statuses derived from the stored copy.
  platform::Value previousConsent() const;
  platform::Value currentConsent() const;
  void storeCurrentData();
  void clearPersistedValues();

  static std::string consentStatusFromEnabled(bool enabled);
  static std::string stringRepresentationFromTCFData(const APMTCFData& data);
  std::string tcfBundleParameterValue() const;
  std::string tcfd2ParamValue() const;
  std::string tcfd2ParamValueForPurposeID(int purpose) const;
  static std::string tcfdMigrationParamValueForMigrationDidOccur(bool migrationDidOccur,
                                                                 bool didMigrationChangeConsent);

  const APMTCFData& tcfData() const { return tcfData_; }
  bool isDMARegion() const { return isDMARegion_; }
  void setIsDMARegion(bool region) { isDMARegion_ = region; }

 private:
  static platform::Value consentFrom(const APMTCFData& data);

  LogInternalEvent logInternalEvent_;
  APMTCFData tcfData_;
  std::shared_ptr<APMUserDefaults> copy_;
  bool isDMARegion_ = true;
};
