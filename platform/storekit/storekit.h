// The store stand-in: products and product requests, the payment queue with its observers,
// the transaction history with its verification results, the device-verification identifier
// and the machine's hardware address that receipts are bound to.
//
// One Store per Env holds what the store knows of this user. Production reads it from the
// JSON file named by RAZIVOZEV_STOREKIT (nothing bought when unset):
//   {"products": [{"productIdentifier": "gem_pack", "price": "4.99", "currencyCode": "EUR",
//                  "localizedTitle": "Gem pack",
//                  "introductoryPrice": {"price": "0.99", "paymentMode": 0}}],
//    "transactions": [{"id": 42, "originalID": 42, "productID": "gem_pack",
//                      "productType": "consumable", "purchasedQuantity": 1,
//                      "purchaseDate": "2026-03-01T10:00:00Z", "environment": "Sandbox",
//                      "offer": {"type": "introductory", "paymentMode": "freeTrial"},
//                      "verified": true}],
//    "unfinishedTransactions": [{"productIdentifier": "gem_pack",
//                                "transactionIdentifier": "1000000042", "state": "purchased",
//                                "transactionDate": "2026-03-01T10:00:00Z", "quantity": 1}],
//    "deviceVerificationID": "5D2F...", "hardwareAddress": "02:00:5e:10:00:01"}
// Identifiers above 2^63 - 1 may be written as decimal strings. A transaction without
// "deviceVerification" (base64) carries what the store computes for this device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::storekit {

inline constexpr const char* kStoreFileVariable = "RAZIVOZEV_STOREKIT";
inline constexpr const char* kStoreErrorDomain = "SKErrorDomain";

// StoreKit 1.

struct SKProductDiscount {
  std::string price;        // decimal text
  int64_t paymentMode = 0;  // 0 pay as you go, 1 pay up front, 2 free trial
};

struct SKProduct {
  std::string productIdentifier;
  std::optional<std::string> price;         // decimal text
  std::optional<std::string> currencyCode;  // of the price's locale
  std::optional<std::string> localizedTitle;
  std::optional<SKProductDiscount> introductoryPrice;
};

struct SKProductsResponse {
  std::vector<SKProduct> products;
  std::set<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  virtual void productsRequestDidReceiveResponse(SKProductsRequest& request,
                                                 const SKProductsResponse& response) = 0;
  virtual void requestDidFailWithError(SKProductsRequest& request, const Error& error) = 0;
};

// Answers once, on a global queue, from the store's catalogue: identifiers it does not sell
// are invalid.
class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // None for an empty set or an empty identifier, which the store cannot look up.
  static std::shared_ptr<SKProductsRequest> initWithProductIdentifiers(
      std::set<std::string> identifiers);
  explicit SKProductsRequest(std::set<std::string> identifiers);

  void setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate);
  void start();
  const std::set<std::string>& productIdentifiers() const { return identifiers_; }

 private:
  std::set<std::string> identifiers_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_;
  std::mutex mutex_;
};

enum class SKPaymentTransactionState : int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

struct SKPayment {
  std::string productIdentifier;
  int64_t quantity = 1;
};

struct SKPaymentTransaction {
  SKPayment payment;
  SKPaymentTransactionState transactionState = SKPaymentTransactionState::Purchased;
  std::optional<std::string> transactionIdentifier;
  std::optional<Date> transactionDate;
  // The first purchase of a restored or renewed one.
  std::shared_ptr<const SKPaymentTransaction> originalTransaction;
  std::optional<Error> error;
};

class SKPaymentQueue;

class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  virtual void paymentQueueUpdatedTransactions(
      SKPaymentQueue& queue, const std::vector<SKPaymentTransaction>& transactions) = 0;
};

// Observers hear every update on the main queue; a gone observer is skipped. Transactions not
// finished yet are handed to every observer as it is added, as the store does at each launch.
class SKPaymentQueue : public std::enable_shared_from_this<SKPaymentQueue> {
 public:
  // The one of the current Env's store.
  static std::shared_ptr<SKPaymentQueue> defaultQueue();

  void addTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  void removeTransactionObserver(const std::shared_ptr<SKPaymentTransactionObserver>& observer);
  // What the store does when purchases change state.
  void updateTransactions(std::vector<SKPaymentTransaction> transactions);
  // A transaction left unfinished (by an earlier run); kept until finished.
  void addUnfinishedTransaction(SKPaymentTransaction transaction);
  // Drops the unfinished transaction of that identifier and product.
  void finishTransaction(const SKPaymentTransaction& transaction);

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_;
  std::vector<SKPaymentTransaction> unfinished_;
};

// StoreKit 2.

// Raw values: "consumable", "nonConsumable", "nonRenewable", "autoRenewable".
struct ProductType {
  std::string rawValue;
  static ProductType consumable() { return {"consumable"}; }
  static ProductType nonConsumable() { return {"nonConsumable"}; }
  static ProductType nonRenewable() { return {"nonRenewable"}; }
  static ProductType autoRenewable() { return {"autoRenewable"}; }
  bool operator==(const ProductType&) const = default;
};

struct TransactionOffer {
  std::string type;                        // "introductory", "promotional", "code"
  std::optional<std::string> paymentMode;  // "freeTrial", "payAsYouGo", "payUpFront"
};

struct VerificationResult;

struct Transaction {
  uint64_t id = 0;
  uint64_t originalID = 0;
  std::string productID;
  std::optional<std::string> webOrderLineItemID;
  ProductType productType = ProductType::consumable();
  int64_t purchasedQuantity = 1;
  Date purchaseDate;
  Date originalPurchaseDate;
  std::optional<Date> expirationDate;
  std::optional<Date> revocationDate;
  std::optional<TransactionOffer> offer;
  std::string environment = "Production";  // "Production", "Sandbox", "Xcode"
  Bytes deviceVerification;
  std::string deviceVerificationNonce;  // a UUID's text

  // The history, oldest first; every call reads it whole.
  static std::vector<VerificationResult> all();
};

struct VerificationResult {
  Transaction transaction;
  bool verified = true;
};

struct AppStore {
  // The UUID text that device verification is computed with; none when the store has none.
  static std::optional<std::string> deviceVerificationID();
};

// What the store knows of this user and machine.
class Store {
 public:
  // The current Env's store, made on first use from the file named by RAZIVOZEV_STOREKIT (an
  // unreadable file logs and leaves the store empty).
  static std::shared_ptr<Store> current();
  static Result<std::shared_ptr<Store>> fromFile(const std::filesystem::path& path);
  static Result<std::shared_ptr<Store>> fromDescription(const Value& description);

  Store();

  void addProduct(SKProduct product);
  std::optional<SKProduct> product(const std::string& identifier) const;
  // Product requests fail with this error while it is set.
  void setProductRequestError(std::optional<Error> error);
  std::optional<Error> productRequestError() const;
  // How many product requests started.
  int64_t productRequestCount() const;

  // Appends to the history; a verified transaction without device-verification bytes gets
  // those the store computes for the current identifier.
  void addTransaction(Transaction transaction, bool verified = true);
  std::vector<VerificationResult> transactions() const;

  void setDeviceVerificationID(std::optional<std::string> id);
  std::optional<std::string> deviceVerificationID() const;

  // The newest system release whose store interface this store carries. Checks that ask for a
  // release ask this, not the distribution's version: the history (12.0), a transaction's
  // offer (14.2) and its environment (16.0) are here on every system this runs on. A test
  // names an older release to see what such a system does.
  static constexpr int kInterfaceMajor = 16;
  static constexpr int kInterfaceMinor = 0;
  void setInterfaceVersion(int major, int minor);
  bool hasInterfaceOf(int major, int minor) const;

  // The primary network interface's hardware address: the first interface in name order
  // other than loopback with a non-zero address, unless set.
  void setHardwareAddress(std::optional<Bytes> address);
  std::optional<Bytes> hardwareAddress() const;

  const std::shared_ptr<SKPaymentQueue>& paymentQueue() const { return paymentQueue_; }

 private:
  friend class SKProductsRequest;
  void countProductRequest();

  mutable std::mutex mutex_;
  std::vector<SKProduct> products_;
  std::optional<Error> productRequestError_;
  int64_t productRequests_ = 0;
  std::vector<VerificationResult> transactions_;
  std::optional<std::string> deviceVerificationID_;
  int interfaceMajor_ = kInterfaceMajor;
  int interfaceMinor_ = kInterfaceMinor;
  bool hardwareAddressSet_ = false;
  std::optional<Bytes> hardwareAddress_;
  std::shared_ptr<SKPaymentQueue> paymentQueue_;
};

// SHA-384 of the lower-cased nonce followed by the lower-cased identifier: the bytes that
// bind a transaction to one device.
Bytes deviceVerificationFor(const std::string& nonce, const std::string& identifier);

// The hardware address of the machine's primary interface, read from /sys/class/net.
std::optional<Bytes> primaryHardwareAddress();

}  // namespace platform::storekit
