// One snapshot of the IAB TCF values a consent-management platform leaves in the application's
// user defaults, and the purpose rules that decide, for vendor 755, whether the purposes
// behind "ad_storage", "ad_personalization" and "ad_user_data" are granted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class APMUserDefaults;

class APMTCFData {
 public:
  using Restrictions = std::array<std::string, 10>;

  // Application user defaults; TCF enabled as the Info.plist says; no values read yet.
  APMTCFData();
  APMTCFData(bool isTCFDataEnabled, std::optional<bool> isAdvertiserConsentModeEnabled,
             std::optional<std::string> vendorConsents,
             std::optional<std::string> vendorLegitimateInterests, std::optional<int64_t> cmpSDKID,
             std::optional<bool> gdprApplies, std::optional<int64_t> policyVersion,
             std::optional<std::string> purposeConsents,
             std::optional<std::string> purposeLegitimateInterests,
             Restrictions publisherRestrictions,
             std::optional<int64_t> isPurposeOneTreatmentEnabled,
             std::optional<std::string> publisherCC);

  // Missing key: YES; a number: its boolean; anything else: NO.
  static bool readTCFDataEnabledStateFromPlist();

  void readFromUserDefaults();

  bool isTCFDataEnabled() const { return isTCFDataEnabled_; }
  const std::optional<bool>& isAdvertiserConsentModeEnabled() const {
    return isAdvertiserConsentModeEnabled_;
  }
  const std::optional<std::string>& vendorConsents() const { return vendorConsents_; }
  const std::optional<std::string>& vendorLegitimateInterests() const {
    return vendorLegitimateInterests_;
  }
  const std::optional<int64_t>& cmpSDKID() const { return cmpSDKID_; }
  const std::optional<bool>& gdprApplies() const { return gdprApplies_; }
  const std::optional<int64_t>& policyVersion() const { return policyVersion_; }
  const std::optional<std::string>& purposeConsents() const { return purposeConsents_; }
  const std::optional<std::string>& purposeLegitimateInterests() const {
    return purposeLegitimateInterests_;
  }
  const Restrictions& publisherRestrictions() const { return publisherRestrictions_; }
  const std::optional<int64_t>& isPurposeOneTreatmentEnabled() const {
    return isPurposeOneTreatmentEnabled_;
  }
  const std::optional<std::string>& publisherCC() const { return publisherCC_; }

  bool hasDavaziInVendorConsents() const;
  bool hasDavaziInVendorLegitimateInterests() const;
  bool canAccessAdUserDataPurpose() const;
  bool isAdStoragePurposeGranted() const;
  bool isAdPersonalizationPurposeGranted() const;
  bool isAdUserDataPurposeGranted() const;
  bool isPurposeGrantedWithRestrictionCheckForPurposeID(int purpose) const;
  // 1 granted; 3 not allowed; 4/5 vendor bit missing (consent/legitimate interest); 6/7
  // purpose bit missing; 8 no legal basis.
  int consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(int purpose) const;
  // 0 not allowed, 1 no legal basis, 2 consent, 3 legitimate interest.
  int legalBasisCheckFromPurposeID(int purpose) const;
  // 0 not allowed, 1 consent required, 2 legitimate interest required, 3 none.
  int publisherRestrictionForPurposeID(int purpose) const;
  static int publisherRestrictionTypeFromString(const std::string& text);
  bool isPurposeOneGrantedWithSpecialTreatment() const;

 private:
  std::shared_ptr<APMUserDefaults> userDefaults_;
  bool isTCFDataEnabled_ = false;
  std::optional<bool> isAdvertiserConsentModeEnabled_;
  std::optional<std::string> vendorConsents_;
  std::optional<std::string> vendorLegitimateInterests_;
  std::optional<int64_t> cmpSDKID_;
  std::optional<bool> gdprApplies_;
  std::optional<int64_t> policyVersion_;
  std::optional<std::string> purposeConsents_;
  std::optional<std::string> purposeLegitimateInterests_;
  Restrictions publisherRestrictions_;
  std::optional<int64_t> isPurposeOneTreatmentEnabled_;
  std::optional<std::string> publisherCC_;
};

// Builds a snapshot from values given one by one.
struct APMTCFDataGenerator {
  bool isTCFDataEnabled = false;
  std::optional<bool> isAdvertiserConsentModeEnabled;
  std::optional<std::string> vendorConsents;
  std::optional<std::string> vendorLegitimateInterests;
  std::optional<int64_t> cmpSDKID;
  std::optional<bool> gdprApplies;
  std::optional<int64_t> policyVersion;
  std::optional<std::string> purposeConsents;
  std::optional<std::string> purposeLegitimateInterests;
  APMTCFData::Restrictions publisherRestrictions;
  std::optional<int64_t> isPurposeOneTreatmentEnabled;
  std::optional<std::string> publisherCC;

  APMTCFData generateData() const;
};

// The fixed purpose registration of vendor 755.
class APMTCFRegistration {
 public:
  static const APMTCFRegistration& sharedInstance();
  bool hasConsentForPurposeID(int purpose) const;
  bool hasLegitimateInterestForPurposeID(int purpose) const;
  bool hasFlexibleLegitimateInterestForPurposeID(int purpose) const;
};
