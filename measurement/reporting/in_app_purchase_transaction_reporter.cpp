/*
 * Turns store purchase transactions into logged events. A batch from the payment queue, or a
 * single transaction given field by field, first gets its product from the shared cache or the
 * store and is then paired with the items parsed from the receipt. The parameter builder judges
 * the transaction against those items and leaves marks in the parameters, and report turns the
 * marks into an event name. The item list is shared under mutex_, so each path copies it and
 * reports without holding the lock.
 */
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "measurement/base/aeu.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/reporting/in_app_purchase_product_cache.h"
#include "measurement/reporting/reporting_host.h"
#include "platform/env/env.h"
#include "platform/foundation/files.h"

using platform::Date;
using platform::Value;
using platform::storekit::SKPaymentTransaction;
using platform::storekit::SKPaymentTransactionState;
using platform::storekit::SKProduct;

namespace {

template <class... Contexts>
void logLine(int64_t level, int64_t code, std::string_view message, Contexts&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<Contexts>(contexts)...);
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<APMInAppPurchaseTransactionReporter>& shared() {
  static std::shared_ptr<APMInAppPurchaseTransactionReporter> instance;
  return instance;
}

const bool registered = [] {
  APMAddResetForTesting([] { APMInAppPurchaseTransactionReporter::resetForTesting(); });
  return true;
}();

platform::QueuePtr globalQueue() { return platform::Env::current().queues->global(); }

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Only an integer 1 counts; the same digit stored as text does not.
bool isOne(const Value& parameters, const char* key) {
  const Value& v = parameters[Value(key)];
  return v.isInt() && v.asInt() == 1;
}

void erase(Value& parameters, const char* key) { parameters.erase(Value(key)); }

__extension__ typedef __int128 Int128;

// A decimal text as an exact integer mantissa and a count of fraction digits.
struct Decimal {
  Int128 mantissa = 0;
  int scale = 0;
};

// Accepts one optional sign, digits and at most one point. Blanks, commas, exponents and text
// without a digit, such as "." or "-", give no result.
std::optional<Decimal> parseDecimal(const std::string& text) {
  Decimal d;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits = true;
    // Past 30 digits the price is no price a store sells at.
    if (d.mantissa > (Int128{1} << 100)) return std::nullopt;
    // The check above runs before each digit is added, so the product stays near ten times 2^100,
    // far below what 128 bits can hold.
    d.mantissa = d.mantissa * 10 + (c - '0');
    if (point) ++d.scale;
  }
  if (!digits) return std::nullopt;
  if (negative) d.mantissa = -d.mantissa;
  return d;
}

// value x factor x 10^6, truncated toward zero and kept within 64 bits.
std::optional<int64_t> micros(const Decimal& value, int64_t factor) {
  Int128 n = 0;
  // The second multiplication is skipped if the first overflows, so n is used below only when both
  // were exact.
  bool overflow = __builtin_mul_overflow(value.mantissa, static_cast<Int128>(factor), &n) ||
                  __builtin_mul_overflow(n, static_cast<Int128>(1000000), &n);
  if (overflow) {
    // Too large for 128 bits, so an approximate value decides between clamping to a 64-bit limit
    // and a plain conversion. The limits are tested first because converting an out-of-range
    // floating value is undefined.
    long double v =
        static_cast<long double>(value.mantissa) * factor * 1e6L / std::pow(10.0L, value.scale);
    if (v >= 9.2233720368547758e18L) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18L) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  // Dividing step by step truncates to the same result as one division: "0.0000019" is 19 with
  // scale 7, and 19000000 becomes 1.
  for (int i = 0; i < value.scale; ++i) n /= 10;  // C++ division truncates toward zero
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

// The platform's integer value of a text: leading blanks, a sign and digits; 0 otherwise.
int64_t integerValue(const std::string& text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);
}

// Adds the free-trial or introductory prices; the values replace those of the same name.
void applyIntroductoryAdjustment(Value& result, const std::optional<SKProduct>& product,
                                 int64_t quantity) {
  if (!isOne(result, "price_is_discounted") && !isOne(result, "free_trial")) return;
  auto freeTrial = [&] {
    // The list price has to be saved before price is set to zero.
    result.set(Value("original_price"), result[Value("price")]);
    result.set(Value("price_is_discounted"), Value(int64_t{1}));
    result.set(Value("price"), Value(int64_t{0}));
    result.set(Value("value"), Value(int64_t{0}));
  };
  // The free-trial mark is enough by itself; no introductory price is needed on the product.
  if (isOne(result, "free_trial")) {
    freeTrial();
    return;
  }
  // Without an introductory price the event keeps the list price, though price_is_discounted stays
  // set.
  if (!product || !product->introductoryPrice) return;
  const auto& intro = *product->introductoryPrice;
  // This mode costs nothing, so it gets the same zero prices as a marked trial.
  if (intro.paymentMode == 2) {
    freeTrial();
    return;
  }
  // An unreadable introductory price leaves all prices as they were, since nothing has been
  // changed yet.
  auto price = APMValueInMicros(intro.price);
  if (!price) return;
  result.set(Value("original_price"), result[Value("price")]);
  result.set(Value("price"), Value(*price));
  if (quantity != 0) {
    if (auto value = APMValueInMicrosFromPriceAndQuantity(intro.price, quantity))
      result.set(Value("value"), Value(*value));
  }
}

}  // namespace

// Plain functions.

std::optional<int64_t> APMValueInMicros(const std::string& decimal) {
  auto d = parseDecimal(decimal);
  if (!d) return std::nullopt;
  return micros(*d, 1);
}

// The quantity is multiplied in before truncation, so fractions below a micro add up across the
// units instead of being lost in each one.
std::optional<int64_t> APMValueInMicrosFromPriceAndQuantity(const std::string& price,
                                                            int64_t quantity) {
  auto d = parseDecimal(price);
  if (!d) return std::nullopt;
  return micros(*d, quantity);
}

// Gives the same number for the same purchase whichever path reports it. The texts are joined in a
// fixed order without a separator: original "1000", line item 7 and product "gem" hash "10007gem".
// Changing the order would change every ID. Without an original transaction ID or product ID the
// result is -1.
int64_t APMTransactionDedupeID(const std::optional<std::string>& originalTransactionID,
                               const std::optional<uint64_t>& webOrderLineItemID,
                               const std::optional<std::string>& productID) {
  if (!nonEmpty(originalTransactionID) || !nonEmpty(productID)) return -1;
  std::string text = *originalTransactionID;
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += *productID;
  return static_cast<int64_t>(apm_64LSBMD5(platform::Bytes(text.begin(), text.end())));
}

// Adds one mark at most. A first purchase, where both transaction IDs are equal, gets none; a
// later one is a conversion if the item just before it was a free trial, and otherwise a renewal.
void APMMaybeAddSubscriptionParameters(Value& parameters,
                                       const std::vector<APMInAppPurchaseItem>& items,
                                       const APMInAppPurchaseItem& item) {
  if (items.empty() || item.originalTransactionID == item.transactionID) return;
  // The neighbour is found by position, so the full ordered list of the product's items is needed.
  // An item that is first or not in the list has no predecessor and counts as a renewal.
  auto at = std::find(items.begin(), items.end(), item);
  const APMInAppPurchaseItem* previous =
      at != items.end() && at != items.begin() ? &*(at - 1) : nullptr;
  if (previous && previous->isFreeTrial()) {
    parameters.set(Value(kAPMParameterIsSubscriptionConversion), Value(int64_t{1}));
  } else {
    parameters.set(Value(kAPMParameterIsSubscriptionRenewal), Value(int64_t{1}));
  }
}

// Builds the base parameters from the product, then picks one outcome from the matching receipt
// items. A purchase the receipt does not support is still returned, but marked invalid. No result
// at all means the product or a required parameter is missing.
std::optional<Value> APMInAppPurchaseEventParametersFromProductAndTransactionFields(
    const std::optional<SKProduct>& product, int64_t quantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier,
    const std::optional<Date>& transactionDate, const APMPurchaseItems& items) {
  if (!product) {
    logLine(8, 40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    logLine(8, 40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  const std::string& productID = product->productIdentifier;
  Value b = Value::map();
  b.set(Value("product_id"), Value(productID));
  if (product->price) {
    if (auto price = APMValueInMicros(*product->price)) {
      b.set(Value("price"), Value(*price));
      // A quantity of 0 sets neither value nor quantity, and the final check then drops the event
      // unless a free trial supplies a zero value.
      if (quantity != 0) {
        if (auto value = APMValueInMicrosFromPriceAndQuantity(*product->price, quantity))
          b.set(Value("value"), Value(*value));
        b.set(Value("quantity"), Value(quantity));
      }
    }
  }
  if (product->currencyCode) b.set(Value("currency"), Value(*product->currencyCode));
  if (product->localizedTitle) b.set(Value("product_name"), Value(*product->localizedTitle));

  // Only logged: a missing ID does not stop the event, but it rules out restoredWithNewID.
  if (!nonEmpty(transactionIdentifier)) logLine(8, 40003, "Transaction ID cannot be nil or empty.");
  const bool restoredWithNewID = nonEmpty(transactionIdentifier) &&
                                 nonEmpty(originalTransactionIdentifier) &&
                                 *transactionIdentifier != *originalTransactionIdentifier;
  auto invalid = [](Value result) {
    result.set(Value(kAPMParameterInAppPurchaseInvalid), Value(int64_t{1}));
    return result;
  };
  const Value one(int64_t{1});

  // Receipt items that were not parsed and items that do not match the product end the same way,
  // as an empty list.
  auto matched =
      items ? APMMatchingInAppPurchaseItems(*items, productID, std::nullopt) : std::nullopt;
  std::vector<APMInAppPurchaseItem> m = matched.value_or(std::vector<APMInAppPurchaseItem>{});
  Value result = b;
  if (m.empty()) {
    logLine(8, 40020, "Transaction missing in receipt will be reported as invalid", productID);
    result = invalid(b);
  } else {
    // The last match decides the kind of purchase. An unset purchaseType equals none of the
    // numbers below, so such an item is a subscription only if it has a web order line item ID.
    const APMInAppPurchaseItem& last = m.back();
    const std::optional<int64_t> type = last.purchaseType;
    const bool subscription = type == 2 || type == 3 || last.webOrderLineItemID.has_value();
    const bool same = last.transactionID && last.transactionID == last.originalTransactionID;
    // Comes before the subscription checks. The receipt gives type 0, but the differing IDs come
    // from the transaction itself.
    if (type == 0 && restoredWithNewID) {
      logLine(8, 40005, "Restore/repurchase of non-consumable item will be reported as invalid");
      result = invalid(b);
    } else if (!subscription && same) {
      if (type == 1) logLine(8, 40021, "Transaction of consumable item will be reported");
      if (type == 0) logLine(8, 40022, "Transaction of non-consumable item will be reported");
      // The line item ID is left out of the hash, because only auto-renewable subscriptions need
      // it to tell periods apart.
      result.set(Value("_did"), Value(APMTransactionDedupeID(last.originalTransactionID,
                                                             std::nullopt, last.productID)));
    } else if (!subscription) {
      // The event goes out with the base parameters alone, with neither a _did nor an invalid
      // mark.
      logLine(8, 40007,
              "Transaction with mismatched transaction ID and original transaction ID will be "
              "reported as consumable");
    } else {
      // A subscription can have many items for one product, so the date must single out the one
      // being reported. Without a date nothing matches and the purchase is marked invalid.
      auto byDate = transactionDate
                        ? APMMatchingInAppPurchaseItems(m, std::nullopt, transactionDate)
                        : std::nullopt;
      std::vector<APMInAppPurchaseItem> d = byDate.value_or(std::vector<APMInAppPurchaseItem>{});
      if (d.empty()) {
        logLine(8, 40023, "Subscription transaction missing in receipt will be reported as invalid",
                productID);
        result = invalid(b);
        result.set(Value("subscription"), one);
      } else if (d.size() >= 2) {
        // Two items with the same date leave no way to tell which one is meant, so neither is
        // used.
        logLine(8, 40024,
                "Subscription transaction with duplicate transaction date will be reported as "
                "invalid",
                productID, static_cast<int64_t>(d.size()));
        result = invalid(b);
        result.set(Value("subscription"), one);
      } else if (type == 2) {
        const APMInAppPurchaseItem& item = d[0];
        result.set(Value("subscription"), one);
        result.set(Value("_did"), Value(APMTransactionDedupeID(item.originalTransactionID,
                                                               std::nullopt, item.productID)));
        logLine(8, 40025, "Transaction of non-renewing subscription will be reported");
      } else {
        const APMInAppPurchaseItem& item = d[0];
        // Only the first purchase gets the subscription mark; later ones get the renewal or
        // conversion mark instead.
        if (item.originalTransactionID == item.transactionID)
          result.set(Value("subscription"), one);
        // Renewals share the original transaction ID, so the line item ID, when present, is what
        // gives each period its own _did.
        result.set(Value("_did"),
                   Value(APMTransactionDedupeID(item.originalTransactionID, item.webOrderLineItemID,
                                                item.productID)));
        bool stopped = false;
        if (!item.isFreeTrial() && !item.isIntroductoryOffer()) {
          logLine(8, 40008, "Transaction of auto-renewable subscription will be reported");
          // Passes m rather than d: d holds just this item, so the previous one could not be found
          // in it.
          APMMaybeAddSubscriptionParameters(result, m, item);
        } else {
          if (item.isFreeTrial()) {
            result.set(Value("free_trial"), one);
            if (restoredWithNewID) {
              logLine(8, 40011,
                      "Repurchase of free-trial auto-renewable subscription will be reported as "
                      "invalid");
              result.set(Value(kAPMParameterInAppPurchaseInvalid), one);
              // Leaves out the steps below, but the free_trial mark stays, so the prices are still
              // set to zero.
              stopped = true;
            } else {
              logLine(8, 40009,
                      "Transaction of free-trial auto-renewable subscription will be reported");
            }
          }
          if (!stopped && item.isIntroductoryOffer()) {
            // This mark makes the adjustment below look for the product's introductory price.
            result.set(Value("price_is_discounted"), one);
            APMMaybeAddSubscriptionParameters(result, m, item);
            logLine(8, 40018, "Transaction of introductory offer will be reported");
          }
          if (!stopped)
            logLine(8, 40010,
                    "Transaction of auto-renewable subscription renewal will be reported");
        }
      }
    }
  }
  // Has to come before the required-key check, since it can supply a price and value that were not
  // set above.
  applyIntroductoryAdjustment(result, product, quantity);
  // For example, a product without a currency code produces no event, however well it matches the
  // receipt.
  for (const char* key : {"price", "value", "currency", "product_id"})
    if (result[Value(key)].isNull()) return std::nullopt;
  return result;
}

// The reporter.

std::shared_ptr<APMInAppPurchaseTransactionReporter>
APMInAppPurchaseTransactionReporter::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  if (!shared()) shared() = std::make_shared<APMInAppPurchaseTransactionReporter>();
  return shared();
}

void APMInAppPurchaseTransactionReporter::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  shared().reset();
}

// Gives a hash of the transaction ID for purchased transactions only. Other states return nothing
// and log nothing, while a purchased one with an unusable ID is logged with its error code, or 0
// if it has no error.
std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const SKPaymentTransaction* transaction) {
  if (!transaction) {
    logLine(2, 21014, "Transaction is nil");
    return std::nullopt;
  }
  if (transaction->transactionState != SKPaymentTransactionState::Purchased) return std::nullopt;
  const int64_t code = transaction->error ? transaction->error->code : 0;
  const auto& id = transaction->transactionIdentifier;
  if (!id) {
    logLine(2, 21015, "Transaction identifier is nil. Code", code);
    return std::nullopt;
  }
  if (id->empty()) {
    logLine(2, 21016, "Transaction identifier is empty. Code", code);
    return std::nullopt;
  }
  // Catches IDs such as "0000-0000", which would give different purchases the same fingerprint.
  if (id->find_first_not_of("0-") == std::string::npos) {
    logLine(2, 21017, "Transaction identifier is only zeroes. Code", code);
    return std::nullopt;
  }
  return apm_MD5String(*id);
}

void APMInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::vector<SKPaymentTransaction>& transactions) {
  std::vector<SKPaymentTransaction> kept;
  // A set, so several transactions for one product ask the store for it once.
  std::set<std::string> missing;
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const auto& t : transactions) {
    if (t.transactionState != SKPaymentTransactionState::Purchased ||
        t.payment.productIdentifier.empty())
      continue;
    kept.push_back(t);
    // Blocks on the cache queue, so this method must not be called from there.
    if (!cache->cachedProductForProductIdentifier(t.payment.productIdentifier))
      missing.insert(t.payment.productIdentifier);
  }
  if (kept.empty()) return;
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  if (!missing.empty()) {
    // The answer is asked for on the global queue, not the cache queue, because
    // reportTransactionsFromArray makes blocking cache lookups that would deadlock on the latter.
    cache->requestProductsWithProductIdentifiers(
        missing, globalQueue(),
        [weak, kept](std::optional<APMProductMap> products, std::optional<std::set<std::string>>,
                     std::optional<platform::Error> error) {
          // Without products there is nothing to build events from. An error that comes with some
          // products does not stop the report.
          if (error && (!products || products->empty())) {
            logLine(1, 21027, "Cannot request product information. Error", *error);
            return;
          }
          if (auto self = weak.lock()) self->reportTransactionsFromArray(kept);
        });
    return;
  }
  globalQueue()->async([weak, kept] {
    if (auto self = weak.lock()) self->reportTransactionsFromArray(kept);
  });
}

// Expects the products to be in the cache already. One the store refused is looked up as missing,
// and its transaction then ends in a log line instead of an event.
void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<SKPaymentTransaction>& transactions) {
  APMPurchaseItems items;
  {
    // Parsing and copying happen under one lock, so another thread cannot reset the list in
    // between. The reports below then work on the copy.
    std::lock_guard lock(mutex_);
    parsePurchasedItemsFromReceiptLocked();
    items = allPurchaseItems_;
  }
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  for (const auto& t : transactions) {
    std::optional<std::string> original;
    // Only a restored or repeated purchase has an original transaction; otherwise the ID stays
    // unset and restoredWithNewID is false.
    if (t.originalTransaction) original = t.originalTransaction->transactionIdentifier;
    report(cache->cachedProductForProductIdentifier(t.payment.productIdentifier),
           t.payment.quantity, t.transactionIdentifier, original, t.transactionDate,
           /*verifyReceipt=*/true, std::nullopt, APMStoreKitVersion1, items);
  }
  std::lock_guard lock(mutex_);
  // Parsing leaves the old list in place when no receipt can be read, so it is cleared here to
  // keep it from being used for a later batch.
  allPurchaseItems_.reset();
}

// Reports one transaction from its separate fields. A verified transaction that the receipt does
// not list yet is added to the items as if it had been parsed, so the parameter builder can match
// it.
void APMInAppPurchaseTransactionReporter::reportTransactionWithProductID(
    const std::string& productID, const std::string& transactionID,
    const std::string& originalTransactionID, const std::optional<std::string>& webOrderLineItemID,
    int64_t productType, bool isFreeTrial, bool isIntroductoryOffer, int64_t paymentQuantity,
    const std::optional<Date>& purchaseDate, const std::optional<Date>& originalPurchaseDate,
    const std::optional<Date>& subscriptionExpirationDate,
    const std::optional<Date>& cancellationDate, const std::optional<std::string>& environment,
    bool isVerified) {
  APMPurchaseItems items;
  {
    std::lock_guard lock(mutex_);
    parsePurchasedItemsFromReceiptLocked();
    bool known = false;
    if (allPurchaseItems_) {
      for (const auto& item : *allPurchaseItems_) known |= item.transactionID == transactionID;
    }
    // A listed transaction is not added again: two items with one date would count as duplicates
    // and make a subscription invalid. An unverified one has to be in the receipt by itself.
    if (isVerified && !known) {
      APMInAppPurchaseItem item;
      item.freeTrial = isFreeTrial;
      item.introductoryOffer = isIntroductoryOffer;
      item.purchaseDateIA5String = ia5StringFromDate(purchaseDate);
      item.originalPurchaseDateIA5String = ia5StringFromDate(originalPurchaseDate);
      item.subscriptionExpirationDateIA5String = ia5StringFromDate(subscriptionExpirationDate);
      item.cancellationDateIA5String = ia5StringFromDate(cancellationDate);
      item.productID = productID;
      item.originalTransactionID = originalTransactionID;
      item.transactionID = transactionID;
      // A missing text leaves the ID unset, while a text without digits becomes 0, which still
      // counts as having an ID.
      if (webOrderLineItemID)
        item.webOrderLineItemID = static_cast<uint64_t>(integerValue(*webOrderLineItemID));
      item.purchaseType = productType;
      if (!allPurchaseItems_) allPurchaseItems_.emplace();
      allPurchaseItems_->insert(allPurchaseItems_->begin(), std::move(item));
    }
    items = allPurchaseItems_;
  }
  std::optional<Date> transactionDate;
  // The date goes through the same text form the items store, so precision lost there is lost on
  // both sides of the comparison. The check comes first because ia5StringFromDate returns nothing
  // without a date.
  if (purchaseDate) transactionDate = APMDateFromIA5String(*ia5StringFromDate(purchaseDate));

  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  // Copies all it needs, because it may run after this method has returned, and moves each report
  // to the global queue. A verified transaction is passed on with verifyReceipt false.
  auto reportStep = [weak, paymentQuantity, transactionID, originalTransactionID, transactionDate,
                     isVerified, environment, items](const std::optional<SKProduct>& product) {
    globalQueue()->async([=] {
      if (auto self = weak.lock())
        self->report(product, paymentQuantity, transactionID, originalTransactionID,
                     transactionDate, !isVerified, environment, APMStoreKitVersion2, items);
    });
  };
  auto cache = APMInAppPurchaseProductCache::sharedInstance();
  if (auto product = cache->cachedProductForProductIdentifier(productID)) {
    reportStep(product);
    return;
  }
  cache->requestProductsWithProductIdentifiers(
      {productID}, globalQueue(),
      [reportStep](std::optional<APMProductMap> products, std::optional<std::set<std::string>>,
                   std::optional<platform::Error> error) {
        // One identifier was asked for, so the first product is the one wanted.
        if (products && !products->empty()) {
          reportStep(products->begin()->second);
          return;
        }
        // Also reached without an error when the store refuses the identifier: the product map is
        // then empty and the log line has no error context.
        logLine(1, 21027, "Cannot request product information. Error",
                error ? APMLogContext(*error) : APMLogContext());
      });
}

// Does not read the receipt itself. Call parsePurchasedItemsFromReceipt first; with no items
// loaded the purchase is treated as missing from the receipt.
void APMInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const std::optional<SKProduct>& product, int64_t paymentQuantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier,
    const std::optional<Date>& transactionDate, bool verifyReceipt,
    const std::optional<std::string>& environment, const std::string& storeKitVersion) {
  report(product, paymentQuantity, transactionIdentifier, originalTransactionIdentifier,
         transactionDate, verifyReceipt, environment, storeKitVersion, allPurchaseItems());
}

// Chooses the event name in steps, later ones replacing earlier ones: _iap, then _iapx if not
// validated, then _assr for a renewal or _assc for a conversion. The marks that drive the choice
// are erased so that they do not appear in the event.
void APMInAppPurchaseTransactionReporter::report(
    const std::optional<SKProduct>& product, int64_t paymentQuantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier,
    const std::optional<Date>& transactionDate, bool verifyReceipt,
    const std::optional<std::string>& environment, const std::string& storeKitVersion,
    const APMPurchaseItems& items) {
  auto parameters = APMInAppPurchaseEventParametersFromProductAndTransactionFields(
      product, paymentQuantity, transactionIdentifier, originalTransactionIdentifier,
      transactionDate, items);
  if (!parameters || !parameters->mapIf() || parameters->mapIf()->empty()) return;
  Value p = std::move(*parameters);
  // Compared in lower case, so "Sandbox" and "Xcode" match too; a missing environment matches
  // neither.
  std::string lowered = environment.value_or("");
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool sandbox = lowered == "sandbox" || lowered == "xcode" || APMAEU::isASRS();
  const bool invalid = isOne(p, kAPMParameterInAppPurchaseInvalid);
  const Value one(int64_t{1});
  std::string name = "_iap";
  bool validated;
  if (verifyReceipt) {
    // A confirmed purchase gets "validated" from the engine when it is bundled.
    validated = APMParseData() && !invalid;
  } else {
    // The caller has already settled the verification, so only an invalid mark can stop this event
    // from being sent as validated.
    validated = !invalid;
    if (validated) {
      p.set(Value("validated"), one);
      if (sandbox) p.set(Value("sandbox"), one);
    }
  }
  if (!validated) {
    // Set here for events that were not validated; for those validated without a receipt check it
    // was set above.
    if (sandbox) p.set(Value("sandbox"), one);
    erase(p, kAPMParameterInAppPurchaseInvalid);
    name = "_iapx";
  }
  // Tested after the validation step, so a renewal keeps its own name even where _iapx was chosen.
  // The builder sets only one of the renewal and conversion marks, so the order of these two tests
  // does not matter.
  if (isOne(p, kAPMParameterIsSubscriptionRenewal)) {
    erase(p, kAPMParameterIsSubscriptionRenewal);
    name = "_assr";
  }
  if (isOne(p, kAPMParameterIsSubscriptionConversion)) {
    erase(p, kAPMParameterIsSubscriptionConversion);
    name = "_assc";
  }
  p.set(Value("_skv"), Value(storeKitVersion));
  APMCurrentReportingHost()->logInternalEvent("auto", name, p);
}

void APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  std::lock_guard lock(mutex_);
  parsePurchasedItemsFromReceiptLocked();
}

// The caller must hold mutex_. With no receipt location, a failed read or an empty file, the items
// from an earlier parse stay as they are.
void APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceiptLocked() {
  auto url = APMAEU::appStoreRURL();
  if (!url) return;
  auto data = platform::files::read(*url);
  if (!data.ok() || data->empty()) return;
  // Replaces the whole list, including items that reportTransactionWithProductID added by hand.
  allPurchaseItems_ = APMParsePurchaseItems(*data);
  logLine(7, 21028, "Parsed purchase items from receipt");
}

std::optional<std::string> APMInAppPurchaseTransactionReporter::ia5StringFromDate(
    const std::optional<Date>& date) const {
  if (!date) return std::nullopt;
  return APMIA5StringFromDate(*date);
}

// Returns a copy, so the caller can go through the items after the lock is released.
APMPurchaseItems APMInAppPurchaseTransactionReporter::allPurchaseItems() const {
  std::lock_guard lock(mutex_);
  return allPurchaseItems_;
}
