/*
 * Compares the TCF values in the application's user defaults with a private stored copy and acts
 * when they differ. setConsentFromTCFData drives it: it reads a fresh snapshot, reduces it to one
 * comma-separated string and stops if that string holds no data or equals the stored one.
 * Otherwise it derives the three consent statuses, logs "_tcf" with compact parameters, replaces
 * the copy and, where the TCF data is to be applied, hands the statuses to APMAnalyticsConsent.
 * The stored copy is the shared state here, so what depends on the previous values has to run
 * before storeCurrentData.
 */
#include "measurement/consent/tcf_client.h"

#include <vector>

#include "measurement/base/user_defaults.h"
#include "measurement/consent/analytics_consent.h"
#include "platform/foundation/format.h"

using platform::Value;

namespace {

// Has 64 characters, one for each 6-bit value: 0 gives '0', 10 gives 'a', 36 gives 'A' and 63
// gives '_'. The function below does no bounds check, so callers must keep the index within 0 to
// 63.
constexpr const char* kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
// Has to match, character for character, what stringRepresentationFromTCFData returns for an
// enabled snapshot with no other value. If the version or the first items there change, this must
// change too, or hasTCFDataToRead will take an empty snapshot for data.
constexpr const char* kEmptyRepresentation = "_v_=2,isTCFDataEnabled=1";
constexpr const char* kRepresentationKey = "tcf_StringRepresentation";
constexpr const char* kEnabledKey = "DAVAZI_ANALYTICS_TCF_DATA_ENABLED";
constexpr const char* kRestrictionsKey = "IABTCF_PublisherRestrictions";

char alphabet(int64_t index) { return kAlphabet[index]; }

// Empty items keep their separators, so the position of an entry in the joined text still tells
// its index.
std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// These three turn an absent value into a null Value, which keeps "not there" apart from 0, false
// or empty text when the copy is written.
Value optionalNumber(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
Value optionalFlag(const std::optional<bool>& v) { return v ? Value(*v) : Value(); }
Value optionalText(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// The copy lives in a suite of its own, because it uses the same "IABTCF_" key names as the
// application's defaults and would otherwise overwrite its own source.
APMTCFClient::APMTCFClient(LogInternalEvent logInternalEvent)
    : logInternalEvent_(std::move(logInternalEvent)),
      copy_(std::make_shared<APMUserDefaults>(std::string(kAPMTCFCopySuiteName))) {}

std::string APMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? "granted" : "denied";
}

// The TCF enabled flag, advertiser consent mode and GDPR play no part here; shouldApplyTCFData
// weighs those separately.
Value APMTCFClient::consentFrom(const APMTCFData& data) {
  return Value{
      {"ad_storage", consentStatusFromEnabled(data.isAdStoragePurposeGranted())},
      {"ad_personalization", consentStatusFromEnabled(data.isAdPersonalizationPurposeGranted())},
      {"ad_user_data", consentStatusFromEnabled(data.isAdUserDataPurposeGranted())}};
}

// Serves as the fingerprint for detecting change, so the order of items and their spelling matter:
// altering either makes stored strings differ and triggers one more report. Absent values are left
// out rather than written as 0, so a value going from missing to false counts as a change.
std::string APMTCFClient::stringRepresentationFromTCFData(const APMTCFData& d) {
  std::vector<std::string> items{
      "_v_=2", platform::format("isTCFDataEnabled=%d", d.isTCFDataEnabled() ? 1 : 0)};
  if (d.isAdvertiserConsentModeEnabled()) {
    items.push_back(platform::format("isAdvertiserConsentModeEnabled=%d",
                                     *d.isAdvertiserConsentModeEnabled() ? 1 : 0));
  }
  if (d.cmpSDKID())
    items.push_back(platform::format("cmpSDKID=%d", static_cast<int>(*d.cmpSDKID())));
  // Only the bit of vendor 755 enters the string, not the whole vendor text. A change that touches
  // other vendors alone is therefore no change, and the copy is not rewritten for it.
  if (d.vendorConsents()) {
    items.push_back(
        platform::format("hasDavaziInVendorConsents=%d", d.hasDavaziInVendorConsents() ? 1 : 0));
  }
  if (d.vendorLegitimateInterests()) {
    items.push_back(platform::format("hasDavaziInVendorLegitimateInterests=%d",
                                     d.hasDavaziInVendorLegitimateInterests() ? 1 : 0));
  }
  if (d.gdprApplies())
    items.push_back(platform::format("gdprApplies=%d", *d.gdprApplies() ? 1 : 0));
  if (d.policyVersion()) {
    items.push_back(platform::format("policyVersion=%d", static_cast<int>(*d.policyVersion())));
  }
  if (d.purposeConsents()) items.push_back("purposeConsents=" + *d.purposeConsents());
  if (d.purposeLegitimateInterests()) {
    items.push_back("purposeLegitimateInterests=" + *d.purposeLegitimateInterests());
  }
  // The array has ten slots at all times, so its size says nothing; the item is added when at
  // least one slot is filled. With "1" for purpose 2 alone it reads
  // "publisherRestrictions=|1||||||||".
  bool anyRestriction = false;
  for (const auto& r : d.publisherRestrictions()) anyRestriction |= !r.empty();
  if (anyRestriction) {
    std::vector<std::string> entries(d.publisherRestrictions().begin(),
                                     d.publisherRestrictions().end());
    items.push_back("publisherRestrictions=" + join(entries, "|"));
  }
  if (d.isPurposeOneTreatmentEnabled()) {
    items.push_back("isPurposeOneTreatmentEnabled=" +
                    std::to_string(*d.isPurposeOneTreatmentEnabled()));
  }
  if (d.publisherCC()) items.push_back("publisherCC=" + *d.publisherCC());
  return join(items, ",");
}

// Refreshes the snapshot in place. The TCF enabled flag is not read again; it keeps the value it
// got when the client was made.
void APMTCFClient::readTCFData() { tcfData_.readFromUserDefaults(); }

// All three conditions must hold, and a missing advertiser consent mode or GDPR value counts as
// false.
bool APMTCFClient::shouldApplyTCFData() const {
  return tcfData_.isTCFDataEnabled() && tcfData_.isAdvertiserConsentModeEnabled().value_or(false) &&
         tcfData_.gdprApplies().value_or(false);
}

// True when no copy exists or its string lacks the "_v_=2" marker. storeCurrentData writes that
// marker, so once it has run this returns false until the copy is cleared or replaced.
bool APMTCFClient::shouldApplyOneTimeTCFVendorFix() const {
  auto stored = copy_->stringForKey(kRepresentationKey);
  const bool migrated = stored && stored->find("_v_=2") != std::string::npos;
  return !migrated && shouldApplyTCFData() && !tcfData_.hasDavaziInVendorConsents();
}

bool APMTCFClient::hasTCFDataToRead() const {
  return stringRepresentationFromTCFData(tcfData_) != kEmptyRepresentation;
}

// Without a stored string nothing is equal, so the first snapshot that holds data is handled as a
// change.
bool APMTCFClient::persistedValuesEqualCurrentData() const {
  auto stored = copy_->stringForKey(kRepresentationKey);
  return stored && *stored == stringRepresentationFromTCFData(tcfData_);
}

Value APMTCFClient::currentConsent() const { return consentFrom(tcfData_); }

// Rebuilds a snapshot from the copy and puts it through the same purpose rules as the current one,
// so the two results can be compared directly. Absent vendor and purpose texts lead to "denied".
Value APMTCFClient::previousConsent() const {
  APMTCFDataGenerator g;
  g.isTCFDataEnabled = copy_->boolForKey(kEnabledKey);
  auto flag = [&](const char* key) -> std::optional<bool> {
    Value v = copy_->numberForKey(key);
    if (!v.isNumber()) return std::nullopt;
    return v.asBool();
  };
  auto number = [&](const char* key) -> std::optional<int64_t> {
    Value v = copy_->numberForKey(key);
    if (!v.isNumber()) return std::nullopt;
    return v.asInt();
  };
  auto text = [&](const char* key) { return copy_->stringForKey(key); };
  g.isAdvertiserConsentModeEnabled = flag("IABTCF_EnableAdvertiserConsentMode");
  g.cmpSDKID = number("IABTCF_CmpSdkID");
  g.vendorConsents = text("IABTCF_VendorConsents");
  g.vendorLegitimateInterests = text("IABTCF_VendorLegitimateInterests");
  g.gdprApplies = flag("IABTCF_gdprApplies");
  g.policyVersion = number("IABTCF_PolicyVersion");
  g.purposeConsents = text("IABTCF_PurposeConsents");
  g.purposeLegitimateInterests = text("IABTCF_PurposeLegitimateInterests");
  Value restrictions = copy_->arrayForKey(kRestrictionsKey);
  if (const auto* list = restrictions.listIf()) {
    // Slot i belongs to purpose i + 1, and the bound of 10 is the size of the array. An entry that
    // is not text leaves its slot empty, which means no restriction, and later entries keep their
    // positions.
    for (size_t i = 0; i < list->size() && i < 10; ++i) {
      if ((*list)[i].isString()) g.publisherRestrictions[i] = *(*list)[i].stringIf();
    }
  }
  g.isPurposeOneTreatmentEnabled = number("IABTCF_PurposeOneTreatment");
  g.publisherCC = text("IABTCF_PublisherCC");
  return consentFrom(g.generateData());
}

// Keys and value kinds must mirror previousConsent, which reads them back. Restrictions are kept
// as one list of ten entries here, while the application's defaults hold them under ten numbered
// keys.
void APMTCFClient::storeCurrentData() {
  const APMTCFData& d = tcfData_;
  copy_->setObject(Value(d.isTCFDataEnabled()), kEnabledKey);
  copy_->setObject(optionalFlag(d.isAdvertiserConsentModeEnabled()),
                   "IABTCF_EnableAdvertiserConsentMode");
  copy_->setObject(optionalNumber(d.cmpSDKID()), "IABTCF_CmpSdkID");
  copy_->setObject(optionalText(d.vendorConsents()), "IABTCF_VendorConsents");
  copy_->setObject(optionalText(d.vendorLegitimateInterests()), "IABTCF_VendorLegitimateInterests");
  copy_->setObject(optionalFlag(d.gdprApplies()), "IABTCF_gdprApplies");
  copy_->setObject(optionalNumber(d.policyVersion()), "IABTCF_PolicyVersion");
  copy_->setObject(optionalText(d.purposeConsents()), "IABTCF_PurposeConsents");
  copy_->setObject(optionalText(d.purposeLegitimateInterests()),
                   "IABTCF_PurposeLegitimateInterests");
  platform::List restrictions;
  for (const auto& r : d.publisherRestrictions()) restrictions.push_back(Value(r));
  copy_->setObject(Value(std::move(restrictions)), kRestrictionsKey);
  copy_->setObject(optionalNumber(d.isPurposeOneTreatmentEnabled()), "IABTCF_PurposeOneTreatment");
  copy_->setObject(optionalText(d.publisherCC()), "IABTCF_PublisherCC");
  // This string is what the next call compares against, so storing it marks the snapshot as
  // handled.
  copy_->setObject(Value(stringRepresentationFromTCFData(d)), kRepresentationKey);
}

void APMTCFClient::clearPersistedValues() { copy_->clearAllData(); }

// Packs the state into five characters: a leading "1", two for the CMP ID, one for the policy
// version and one for the flags. CMP ID 300 splits into 4 and 44, giving "4I"; with policy version
// 4 and all flags set (15, 'f') the result is "14I4f".
std::string APMTCFClient::tcfBundleParameterValue() const {
  const APMTCFData& d = tcfData_;
  int64_t cmp = d.cmpSDKID().value_or(0);
  // Two base-64 digits hold 0 to 4095 and one holds 0 to 63. Values outside become 0 instead of
  // being cut to their low bits, which would pass for another ID and, for the policy version,
  // index outside the alphabet.
  if (cmp < 0 || cmp >= 4096) cmp = 0;
  int64_t policy = d.policyVersion().value_or(0);
  if (policy < 0 || policy >= 64) policy = 0;
  const int flags = (d.isAdvertiserConsentModeEnabled().value_or(false) ? 8 : 0) +
                    (d.isTCFDataEnabled() ? 4 : 0) + (d.gdprApplies().value_or(false) ? 2 : 0) +
                    (isDMARegion_ ? 1 : 0);
  std::string out = "1";
  out += alphabet((cmp >> 6) & 63);
  out += alphabet(cmp & 63);
  out += alphabet(policy);
  out += alphabet(flags);
  return out;
}

std::string APMTCFClient::tcfd2ParamValueForPurposeID(int purpose) const {
  return std::to_string(
      tcfData_.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(purpose));
}

// Each reason code is a single digit, so position alone identifies the purpose. With no
// restrictions and no vendor bits the result is "24445": purposes 1, 3 and 4 lack vendor consent,
// purpose 7 lacks the vendor's legitimate interest.
std::string APMTCFClient::tcfd2ParamValue() const {
  return "2" + tcfd2ParamValueForPurposeID(1) + tcfd2ParamValueForPurposeID(3) +
         tcfd2ParamValueForPurposeID(4) + tcfd2ParamValueForPurposeID(7);
}

// The digits are independent: "01" means the vendor fix did not apply but the consent still
// differs from that of the stored copy.
std::string APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(
    bool migrationDidOccur, bool didMigrationChangeConsent) {
  return std::string(migrationDidOccur ? "1" : "0") + (didMigrationChangeConsent ? "1" : "0");
}

void APMTCFClient::setConsentFromTCFData() {
  readTCFData();
  if (!hasTCFDataToRead() || persistedValuesEqualCurrentData()) return;
  const Value consent = currentConsent();
  // Both read the stored copy before it is replaced.
  const bool vendorFix = shouldApplyOneTimeTCFVendorFix();
  const Value previous = previousConsent();
  // Calling an empty std::function throws, so a client without a logger skips the report and still
  // stores and applies the data.
  if (logInternalEvent_) {
    logInternalEvent_("auto", "_tcf",
                      Value{{"_tcfd", tcfBundleParameterValue()},
                            {"_tcfd2", tcfd2ParamValue()},
                            {"_tcfm", tcfdMigrationParamValueForMigrationDidOccur(
                                          vendorFix, previous != consent)}});
  }
  // Runs even when the consent is not applied below, so the same values are not reported again on
  // the next call.
  storeCurrentData();
  if (vendorFix || shouldApplyTCFData()) {
    APMAnalyticsConsent::setConsent(consent, APMAnalyticsConsent::kConsentSettingsTCFKey);
  }
}
