/*
 * Holds a snapshot of TCF values and decides from it whether a purpose is granted to vendor 755. A
 * decision runs in stages: the publisher restriction for the purpose and the vendor's fixed
 * registration give a legal basis, and that basis selects which vendor text and which purpose text
 * must have their bit set. The outcome is a reason code, and the ad storage, personalization and
 * user data checks accept code 1 alone. Snapshots are filled either by readFromUserDefaults or,
 * for stored values, through APMTCFDataGenerator.
 */
#include "measurement/consent/tcf_data.h"

#include "measurement/base/user_defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

namespace {

// Vendors are numbered from 1 and characters from 0, hence one less than the vendor number. The
// same index applies to the vendor texts and to each publisher restriction text.
constexpr size_t kVendorBit = 754;  // vendor 755

// Absent text, text too short to reach n and any character but '1' all count as not set. An index
// of SIZE_MAX is never below the size, so it gives false as well.
bool bitSet(const std::optional<std::string>& bits, size_t n) {
  return bits && bits->size() > n && (*bits)[n] == '1';
}

}  // namespace

APMTCFData::APMTCFData()
    : userDefaults_(APMUserDefaults::sharedUserDefaults()),
      isTCFDataEnabled_(readTCFDataEnabledStateFromPlist()) {}

// The given values last until readFromUserDefaults is called, which replaces all of them except
// the enabled flag with those of the shared defaults.
APMTCFData::APMTCFData(
    bool isTCFDataEnabled, std::optional<bool> isAdvertiserConsentModeEnabled,
    std::optional<std::string> vendorConsents, std::optional<std::string> vendorLegitimateInterests,
    std::optional<int64_t> cmpSDKID, std::optional<bool> gdprApplies,
    std::optional<int64_t> policyVersion, std::optional<std::string> purposeConsents,
    std::optional<std::string> purposeLegitimateInterests, Restrictions publisherRestrictions,
    std::optional<int64_t> isPurposeOneTreatmentEnabled, std::optional<std::string> publisherCC)
    : userDefaults_(APMUserDefaults::sharedUserDefaults()),
      isTCFDataEnabled_(isTCFDataEnabled),
      isAdvertiserConsentModeEnabled_(isAdvertiserConsentModeEnabled),
      vendorConsents_(std::move(vendorConsents)),
      vendorLegitimateInterests_(std::move(vendorLegitimateInterests)),
      cmpSDKID_(cmpSDKID),
      gdprApplies_(gdprApplies),
      policyVersion_(policyVersion),
      purposeConsents_(std::move(purposeConsents)),
      purposeLegitimateInterests_(std::move(purposeLegitimateInterests)),
      publisherRestrictions_(std::move(publisherRestrictions)),
      isPurposeOneTreatmentEnabled_(isPurposeOneTreatmentEnabled),
      publisherCC_(std::move(publisherCC)) {}

bool APMTCFData::readTCFDataEnabledStateFromPlist() {
  auto bundle = platform::Env::current().bundle;
  // Having no bundle counts the same as having no key: TCF stays enabled.
  if (!bundle) return true;
  const platform::Value& value =
      bundle->objectForInfoDictionaryKey("DAVAZI_ANALYTICS_TCF_DATA_ENABLED");
  if (value.isNull()) return true;
  return value.isNumber() ? value.asBool() : false;
}

// Assigns every value anew, so a key that has since been removed becomes empty instead of keeping
// its old value. Without user defaults the snapshot stays as it was.
void APMTCFData::readFromUserDefaults() {
  if (!userDefaults_) return;
  auto number = [&](const char* key) -> std::optional<int64_t> {
    platform::Value v = userDefaults_->numberForKey(key);
    if (!v.isNumber()) return std::nullopt;
    return v.asInt();
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    platform::Value v = userDefaults_->numberForKey(key);
    if (!v.isNumber()) return std::nullopt;
    return v.asBool();
  };
  auto text = [&](const char* key) { return userDefaults_->stringForKey(key); };
  isAdvertiserConsentModeEnabled_ = flag("IABTCF_EnableAdvertiserConsentMode");
  vendorConsents_ = text("IABTCF_VendorConsents");
  vendorLegitimateInterests_ = text("IABTCF_VendorLegitimateInterests");
  cmpSDKID_ = number("IABTCF_CmpSdkID");
  gdprApplies_ = flag("IABTCF_gdprApplies");
  policyVersion_ = number("IABTCF_PolicyVersion");
  purposeConsents_ = text("IABTCF_PurposeConsents");
  purposeLegitimateInterests_ = text("IABTCF_PurposeLegitimateInterests");
  // The keys end in 1 to 10, one for each purpose, and purpose i + 1 goes to slot i. Of each text
  // only the character of vendor 755 is kept; a missing text, or one shorter than 755 characters,
  // leaves the slot empty, which reads as no restriction.
  for (int i = 0; i < 10; ++i) {
    auto restriction =
        text(platform::format("%@%d", "IABTCF_PublisherRestrictions", i + 1).c_str());
    publisherRestrictions_[static_cast<size_t>(i)] =
        restriction && restriction->size() > kVendorBit ? restriction->substr(kVendorBit, 1) : "";
  }
  isPurposeOneTreatmentEnabled_ = number("IABTCF_PurposeOneTreatment");
  publisherCC_ = text("IABTCF_PublisherCC");
}

bool APMTCFData::hasDavaziInVendorConsents() const { return bitSet(vendorConsents_, kVendorBit); }
bool APMTCFData::hasDavaziInVendorLegitimateInterests() const {
  return bitSet(vendorLegitimateInterests_, kVendorBit);
}
// A missing policy version counts as too old. With version 2, ad user data is denied even if
// purposes 1 and 7 are both granted.
bool APMTCFData::canAccessAdUserDataPurpose() const {
  return policyVersion_ && *policyVersion_ >= 4;
}
bool APMTCFData::isAdStoragePurposeGranted() const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1) == 1;
}
// Purposes 3 and 4 must both be granted; one of them alone leaves personalization denied.
bool APMTCFData::isAdPersonalizationPurposeGranted() const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(3) == 1 &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(4) == 1;
}
bool APMTCFData::isAdUserDataPurposeGranted() const {
  return canAccessAdUserDataPurpose() &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(1) == 1 &&
         consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(7) == 1;
}
bool APMTCFData::isPurposeGrantedWithRestrictionCheckForPurposeID(int purpose) const {
  return consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose) == 1;
}

int APMTCFData::publisherRestrictionTypeFromString(const std::string& text) {
  if (text == "0") return 0;
  if (text == "1") return 1;
  if (text == "2") return 2;
  return 3;
}

int APMTCFData::publisherRestrictionForPurposeID(int purpose) const {
  // Keeps the index below within the ten slots; a purpose outside 1 to 10 has no restriction.
  if (purpose < 1 || purpose > 10) return 3;
  return publisherRestrictionTypeFromString(
      publisherRestrictions_[static_cast<size_t>(purpose - 1)]);
}

// A restriction of 0 overrules everything else. Otherwise the registered basis holds unless the
// publisher demands the other one, which works only for flexible purposes. Restriction 1 on
// purpose 7 switches it from legitimate interest to consent (2), while restriction 2 on purpose 1
// leaves no legal basis (1). Purposes registered under neither basis, such as 5, end as not
// allowed.
int APMTCFData::legalBasisCheckFromPurposeID(int purpose) const {
  const auto& registration = APMTCFRegistration::sharedInstance();
  const int restriction = publisherRestrictionForPurposeID(purpose);
  if (restriction == 0) return 0;
  const bool flexible = registration.hasFlexibleLegitimateInterestForPurposeID(purpose);
  if (registration.hasConsentForPurposeID(purpose)) {
    if (restriction == 2) return flexible ? 3 : 1;
    return 2;
  }
  if (registration.hasLegitimateInterestForPurposeID(purpose)) {
    if (restriction == 1) return flexible ? 2 : 1;
    return 3;
  }
  return 0;
}

// Needs both a treatment value other than 0 and a publisher country of exactly "CH"; the
// comparison is case-sensitive.
bool APMTCFData::isPurposeOneGrantedWithSpecialTreatment() const {
  return isPurposeOneTreatmentEnabled_ && *isPurposeOneTreatmentEnabled_ != 0 && publisherCC_ &&
         *publisherCC_ == "CH";
}

// The vendor bit is tested before the purpose bit, so when both are missing the code names the
// vendor: 4 rather than 6, or 5 rather than 7. For purpose 7 on legitimate interest, with the
// vendor bit set, "0000001" gives 1 and the shorter "000000" gives 7.
int APMTCFData::consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(int purpose) const {
  // Purpose 1 is character 0. A purpose below 1 gets an index that no text can reach, instead of
  // wrapping round from a negative number.
  const size_t bit = purpose >= 1 ? static_cast<size_t>(purpose - 1) : SIZE_MAX;
  switch (legalBasisCheckFromPurposeID(purpose)) {
    case 3:
      if (!hasDavaziInVendorLegitimateInterests()) return 5;
      return bitSet(purposeLegitimateInterests_, bit) ? 1 : 7;
    case 2:
      // The special treatment replaces only the purpose bit: purpose 1 is granted without looking
      // at the purpose consents, but the vendor's consent bit is still required.
      if (purpose == 1 && isPurposeOneGrantedWithSpecialTreatment() && hasDavaziInVendorConsents())
        return 1;
      if (!hasDavaziInVendorConsents()) return 4;
      return bitSet(purposeConsents_, bit) ? 1 : 6;
    case 1:
      return 8;
    default:
      return 3;
  }
}

// Arguments go by position, and several neighbours share a type. Swapping the two vendor texts,
// for example, would still compile, so keep this order in step with the constructor.
APMTCFData APMTCFDataGenerator::generateData() const {
  return APMTCFData(isTCFDataEnabled, isAdvertiserConsentModeEnabled, vendorConsents,
                    vendorLegitimateInterests, cmpSDKID, gdprApplies, policyVersion,
                    purposeConsents, purposeLegitimateInterests, publisherRestrictions,
                    isPurposeOneTreatmentEnabled, publisherCC);
}

// Built on first use and constant afterwards; C++ makes the initialization of a local static
// thread-safe.
const APMTCFRegistration& APMTCFRegistration::sharedInstance() {
  static const APMTCFRegistration registration;
  return registration;
}

// This set and the legitimate interest set below do not overlap, so each purpose has at most one
// registered basis. legalBasisCheckFromPurposeID asks this one first, so a purpose added to both
// would be treated as a consent purpose.
bool APMTCFRegistration::hasConsentForPurposeID(int purpose) const {
  return purpose == 1 || purpose == 3 || purpose == 4;
}
bool APMTCFRegistration::hasLegitimateInterestForPurposeID(int purpose) const {
  return purpose == 2 || purpose == 7 || purpose == 9 || purpose == 10;
}
// Every legitimate interest purpose may switch to consent, while the consent purposes 1, 3 and 4
// are not flexible and cannot switch to legitimate interest.
bool APMTCFRegistration::hasFlexibleLegitimateInterestForPurposeID(int purpose) const {
  return hasLegitimateInterestForPurposeID(purpose);
}
