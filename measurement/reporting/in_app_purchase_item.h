// The application's store receipt read as raw bytes, without decoding its signed container:
// whether it belongs to this device and application, whether its application version is the
// running one, and its in-app purchase items; plus the device check of store transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class APMInAppPurchaseItem {
 public:
  bool isFreeTrial() const { return freeTrial; }
  bool isIntroductoryOffer() const { return introductoryOffer; }

  bool freeTrial = false;
  bool introductoryOffer = false;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::optional<std::string> productID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> transactionID;
  std::optional<uint64_t> webOrderLineItemID;
  std::optional<std::string> originalPurchaseDateIA5String;
  std::optional<std::string> purchaseDateIA5String;
  std::optional<std::string> cancellationDateIA5String;
  std::optional<int64_t> purchaseType;

  bool operator==(const APMInAppPurchaseItem&) const = default;
};

// Pattern elements: a byte, any one byte, or a DER length (short or long form).
inline constexpr int kAPMPatternAnyByte = 255;
inline constexpr int kAPMPatternLength = 256;

// The bytes after the pattern at `offset`, as many as the last wildcard says; nullopt when it
// does not match or the data ends first.
std::optional<platform::Bytes> APMMatchByteSequence(const std::vector<int>& pattern,
                                                    const platform::Bytes& data, int64_t offset);
// The in-app purchase presence pattern at `offset`.
std::optional<platform::Bytes> APMMatchIWithData(const platform::Bytes& data, int64_t offset);

// The receipt verdict and the version check, each computed once per process.
bool APMParseData();
bool APMParseVersion();
// Computes them again on their next call.
void APMResetReceiptChecksForTesting();

// The items of a receipt, in receipt order; nullopt for empty data.
std::optional<std::vector<APMInAppPurchaseItem>> APMParsePurchaseItems(const platform::Bytes& data);

// The items bought as `productID` and/or at `date` (seconds since 1970), oldest first; nullopt
// when there are no items or neither is given.
std::optional<std::vector<APMInAppPurchaseItem>> APMMatchingInAppPurchaseItems(
    const std::vector<APMInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    const std::optional<platform::Date>& date);

// SHA-384 of the lower-cased nonce followed by the lower-cased identifier equals the given
// device-verification bytes.
bool APMIsValidTransactionDeviceVerification(const platform::Bytes& deviceVerification,
                                             const std::optional<std::string>& identifier,
                                             const std::string& nonce);

// The receipt's text dates ("2026-03-01T10:00:00Z"): parsing and writing, whole seconds.
std::optional<platform::Date> APMDateFromIA5String(const std::string& text);
std::string APMIA5StringFromDate(platform::Date date);
