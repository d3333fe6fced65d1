// Product facts for purchase events: one store product request turned into one completion,
// and the process-wide cache in front of it, which keeps the products the store answered and
// the identifiers it refused, about a hundred entries at most.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/storekit/storekit.h"

using APMProductMap = std::map<std::string, platform::storekit::SKProduct>;
// Products by identifier and the refused identifiers, or an error.
using APMProductsCompletion =
    std::function<void(std::optional<APMProductMap>, std::optional<std::set<std::string>>,
                       std::optional<platform::Error>)>;

class APMProductsRequest : public platform::storekit::SKProductsRequestDelegate,
                           public std::enable_shared_from_this<APMProductsRequest> {
 public:
  // Nothing without a queue or a completion. The completion runs once, on `queue`.
  static void requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                                    platform::QueuePtr queue,
                                                    APMProductsCompletion completion);
  // None when the store can make no request of the identifiers.
  static std::shared_ptr<APMProductsRequest> initWithProductIdentifiers(
      const std::set<std::string>& identifiers);

  void requestWithQueue(platform::QueuePtr queue, APMProductsCompletion completion);
  void productsRequestDidReceiveResponse(
      platform::storekit::SKProductsRequest& request,
      const platform::storekit::SKProductsResponse& response) override;
  void requestDidFailWithError(platform::storekit::SKProductsRequest& request,
                               const platform::Error& error) override;
  void clearInstance();

  explicit APMProductsRequest(std::shared_ptr<platform::storekit::SKProductsRequest> request);

 private:
  // Takes the completion and queue, so that the completion runs at most once.
  std::optional<std::pair<APMProductsCompletion, platform::QueuePtr>> take();

  std::mutex mutex_;
  std::shared_ptr<platform::storekit::SKProductsRequest> productsRequest_;
  APMProductsCompletion completionHandler_;
  platform::QueuePtr queue_;
};

class APMInAppPurchaseProductCache
    : public std::enable_shared_from_this<APMInAppPurchaseProductCache> {
 public:
  static constexpr const char* kQueueLabel = "com.davazi.dmp.measurement.iap-cache";
  // More entries than this together empty the cache down to the latest answer.
  static constexpr size_t kMaxEntries = 100;

  static std::shared_ptr<APMInAppPurchaseProductCache> sharedInstance();
  static void resetForTesting();

  // Waits on the cache queue; never call it from that queue.
  std::optional<platform::storekit::SKProduct> cachedProductForProductIdentifier(
      const std::string& identifier);
  // The identifiers the store refused; waits on the cache queue too.
  std::set<std::string> invalidProductIdentifiers();
  // Asks the store, merges the answer and hands the store's answer on unchanged, on `queue`.
  void requestProductsWithProductIdentifiers(const std::set<std::string>& identifiers,
                                             platform::QueuePtr queue,
                                             APMProductsCompletion completion);

  APMInAppPurchaseProductCache();

 private:
  void merge(const std::optional<APMProductMap>& products,
             const std::optional<std::set<std::string>>& invalid);

  std::set<std::string> invalidProductIdentifiers_;
  APMProductMap validProducts_;
  platform::QueuePtr queue_;
};
