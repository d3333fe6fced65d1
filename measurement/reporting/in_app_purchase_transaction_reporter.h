// Completed store purchases as the engine's internal purchase events: "_iap" for a valid one,
// "_iapx" for one the receipt cannot confirm, "_assr" and "_assc" for subscription renewals
// and conversions from a free trial. Purchases arrive from the payment queue (store version
// 1, already de-duplicated by the engine) and field by field through the facade (version 2).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/reporting/in_app_purchase_item.h"
#include "platform/foundation/value.h"
#include "platform/storekit/storekit.h"

inline constexpr const char* kAPMParameterInAppPurchaseInvalid = "invalid";
inline constexpr const char* kAPMParameterIsSubscriptionRenewal = "sub_renew";
inline constexpr const char* kAPMParameterIsSubscriptionConversion = "sub_convert";
inline constexpr const char* APMStoreKitVersion1 = "1";
inline constexpr const char* APMStoreKitVersion2 = "2";

using APMPurchaseItems = std::optional<std::vector<APMInAppPurchaseItem>>;

class APMInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();
  static void resetForTesting();

  // The engine's de-duplication key of a purchased transaction: the MD5 of its identifier.
  static std::optional<std::string> transactionFingerprint(
      const platform::storekit::SKPaymentTransaction* transaction);

  // Store version 1: the purchased transactions the engine has not seen before.
  void paymentQueueUpdatedFilteredTransactions(
      const std::vector<platform::storekit::SKPaymentTransaction>& transactions);
  void reportTransactionsFromArray(
      const std::vector<platform::storekit::SKPaymentTransaction>& transactions);

  // Store version 2: one transaction field by field.
  void reportTransactionWithProductID(
      const std::string& productID, const std::string& transactionID,
      const std::string& originalTransactionID,
      const std::optional<std::string>& webOrderLineItemID, int64_t productType, bool isFreeTrial,
      bool isIntroductoryOffer, int64_t paymentQuantity,
      const std::optional<platform::Date>& purchaseDate,
      const std::optional<platform::Date>& originalPurchaseDate,
      const std::optional<platform::Date>& subscriptionExpirationDate,
      const std::optional<platform::Date>& cancellationDate,
      const std::optional<std::string>& environment, bool isVerified);

  // Builds and logs one event against the purchase items as they are now.
  void reportTransactionWithProduct(const std::optional<platform::storekit::SKProduct>& product,
                                    int64_t paymentQuantity,
                                    const std::optional<std::string>& transactionIdentifier,
                                    const std::optional<std::string>& originalTransactionIdentifier,
                                    const std::optional<platform::Date>& transactionDate,
                                    bool verifyReceipt,
                                    const std::optional<std::string>& environment,
                                    const std::string& storeKitVersion);

  // Replaces the purchase items by the receipt's when there is a non-empty receipt.
  void parsePurchasedItemsFromReceipt();
  std::optional<std::string> ia5StringFromDate(const std::optional<platform::Date>& date) const;
  APMPurchaseItems allPurchaseItems() const;

 private:
  // Each report reads the items it was given, so that one report clearing or replacing the
  // shared list never changes what another one classifies against.
  void report(const std::optional<platform::storekit::SKProduct>& product, int64_t paymentQuantity,
              const std::optional<std::string>& transactionIdentifier,
              const std::optional<std::string>& originalTransactionIdentifier,
              const std::optional<platform::Date>& transactionDate, bool verifyReceipt,
              const std::optional<std::string>& environment, const std::string& storeKitVersion,
              const APMPurchaseItems& items);
  void parsePurchasedItemsFromReceiptLocked();

  mutable std::mutex mutex_;  // guards allPurchaseItems_
  APMPurchaseItems allPurchaseItems_;
};

// Parameters of a purchase, or nullopt when it makes no event. Logs its classification.
std::optional<platform::Value> APMInAppPurchaseEventParametersFromProductAndTransactionFields(
    const std::optional<platform::storekit::SKProduct>& product, int64_t quantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier,
    const std::optional<platform::Date>& transactionDate, const APMPurchaseItems& items);
// Decimal text times 1,000,000, truncated toward zero; nullopt for text that is no number.
std::optional<int64_t> APMValueInMicros(const std::string& decimal);
std::optional<int64_t> APMValueInMicrosFromPriceAndQuantity(const std::string& price,
                                                            int64_t quantity);
// -1 without an original transaction or product identifier.
int64_t APMTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                               const std::optional<uint64_t>& webOrderLineItemID,
                               const std::optional<std::string>& productID);
void APMMaybeAddSubscriptionParameters(platform::Value& parameters,
                                       const std::vector<APMInAppPurchaseItem>& items,
                                       const APMInAppPurchaseItem& item);
