/*
 * Turns store product lookups into completions and keeps the answers in one shared cache. A lookup
 * through the cache starts an APMProductsRequest whose completion lands on the cache's serial
 * queue, where merge updates both collections before the answer goes on to the caller's queue.
 * Readers use a blocking sync on that same queue, so the queue does the work of a lock. A request
 * made by the static entry point stays alive through its own stored completion until clearInstance
 * breaks that cycle.
 */
#include "measurement/reporting/in_app_purchase_product_cache.h"

#include "measurement/base/errors.h"
#include "measurement/base/resets_for_testing.h"
#include "platform/env/env.h"

using platform::storekit::SKProduct;

namespace {

// Built on first use, so it is ready even if something calls it while other statics are still
// being initialised.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<APMInAppPurchaseProductCache>& shared() {
  static std::shared_ptr<APMInAppPurchaseProductCache> instance;
  return instance;
}

// The lambda runs as part of static initialisation, so the reset hook is registered without a call
// from anywhere.
const bool registered = [] {
  APMAddResetForTesting([] { APMInAppPurchaseProductCache::resetForTesting(); });
  return true;
}();

}  // namespace

// The products request.

void APMProductsRequest::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, platform::QueuePtr queue,
    APMProductsCompletion completion) {
  if (!queue || !completion) return;
  auto request = initWithProductIdentifiers(identifiers);
  if (!request) {
    // The failure travels through the caller's queue like a normal answer, rather than running the
    // completion inside this call.
    queue->async([completion] {
      completion(std::nullopt, std::nullopt, apm_errorWithCode(1, "Invalid product identifiers."));
    });
    return;
  }
  // The wrapper holds the request until its answer has been delivered.
  request->requestWithQueue(queue,
                            [request, completion](std::optional<APMProductMap> products,
                                                  std::optional<std::set<std::string>> invalid,
                                                  std::optional<platform::Error> error) {
                              completion(std::move(products), std::move(invalid), std::move(error));
                            });
}

std::shared_ptr<APMProductsRequest> APMProductsRequest::initWithProductIdentifiers(
    const std::set<std::string>& identifiers) {
  auto request = platform::storekit::SKProductsRequest::initWithProductIdentifiers(identifiers);
  if (!request) return nullptr;
  return std::make_shared<APMProductsRequest>(std::move(request));
}

APMProductsRequest::APMProductsRequest(
    std::shared_ptr<platform::storekit::SKProductsRequest> request)
    : productsRequest_(std::move(request)) {}

void APMProductsRequest::requestWithQueue(platform::QueuePtr queue,
                                          APMProductsCompletion completion) {
  if (!queue || !completion) return;
  // The fields change under the lock, but start runs outside it: an answer delivered from within
  // start would call take, which locks the same non-recursive mutex.
  std::shared_ptr<platform::storekit::SKProductsRequest> request;
  {
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(completion);
    queue_ = std::move(queue);
    request = productsRequest_;
  }
  if (!request) return;
  // Needs an object owned by a shared_ptr; otherwise the weak pointer is empty and no answer can
  // reach it.
  request->setDelegate(weak_from_this());
  request->start();
}

// Copies the completion and queue and leaves both in place; clearInstance is what empties them. No
// result means nothing was stored yet or the answer has already been delivered.
std::optional<std::pair<APMProductsCompletion, platform::QueuePtr>> APMProductsRequest::take() {
  std::lock_guard lock(mutex_);
  if (!completionHandler_ || !queue_) return std::nullopt;
  return std::make_pair(completionHandler_, queue_);
}

void APMProductsRequest::productsRequestDidReceiveResponse(
    platform::storekit::SKProductsRequest&,
    const platform::storekit::SKProductsResponse& response) {
  auto stored = take();
  if (!stored) return;
  APMProductMap products;
  // A repeated identifier keeps the last product listed.
  for (const SKProduct& product : response.products)
    if (!product.productIdentifier.empty()) products[product.productIdentifier] = product;
  std::set<std::string> invalid = response.invalidProductIdentifiers;
  std::weak_ptr<APMProductsRequest> weak = weak_from_this();
  stored->second->async([weak, products = std::move(products), invalid = std::move(invalid)] {
    auto self = weak.lock();
    if (!self) return;
    // The completion is read again here, copied out, and only then cleared. A second answer queued
    // behind this block on a serial queue therefore finds nothing to call.
    auto held = self->take();
    self->clearInstance();
    if (held) held->first(products, invalid, std::nullopt);
  });
}

void APMProductsRequest::requestDidFailWithError(platform::storekit::SKProductsRequest&,
                                                 const platform::Error& error) {
  auto stored = take();
  if (!stored) return;
  std::weak_ptr<APMProductsRequest> weak = weak_from_this();
  stored->second->async([weak, error] {
    auto self = weak.lock();
    if (!self) return;
    auto held = self->take();
    self->clearInstance();
    // Both collections stay unset, which lets the receiver tell a failure from an answer that is
    // merely empty.
    if (held) held->first(std::nullopt, std::nullopt, error);
  });
}

// The stored completion may own this very object, so callers hold a shared_ptr across the call;
// otherwise dropping it could destroy the object while mutex_ is locked.
void APMProductsRequest::clearInstance() {
  std::lock_guard lock(mutex_);
  productsRequest_.reset();
  completionHandler_ = nullptr;
  queue_.reset();
}

// The cache.

std::shared_ptr<APMInAppPurchaseProductCache> APMInAppPurchaseProductCache::sharedInstance() {
  // Creating under the lock keeps two threads from building two caches.
  std::lock_guard lock(sharedMutex());
  if (!shared()) shared() = std::make_shared<APMInAppPurchaseProductCache>();
  return shared();
}

void APMInAppPurchaseProductCache::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  shared().reset();
}

APMInAppPurchaseProductCache::APMInAppPurchaseProductCache()
    : queue_(platform::Env::current().queues->makeSerial(kQueueLabel)) {}

std::optional<SKProduct> APMInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& identifier) {
  std::optional<SKProduct> found;
  std::weak_ptr<APMInAppPurchaseProductCache> weak = weak_from_this();
  // The block writes to a local by reference, which works because sync returns only after the
  // block has run.
  queue_->sync([&] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->validProducts_.find(identifier);
    if (it != self->validProducts_.end()) found = it->second;
  });
  return found;
}

std::set<std::string> APMInAppPurchaseProductCache::invalidProductIdentifiers() {
  std::set<std::string> out;
  queue_->sync([&] { out = invalidProductIdentifiers_; });
  return out;
}

void APMInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    const std::set<std::string>& identifiers, platform::QueuePtr queue,
    APMProductsCompletion completion) {
  if (!queue || !completion) return;
  std::weak_ptr<APMInAppPurchaseProductCache> weak = weak_from_this();
  APMProductsRequest::requestProductsWithProductIdentifiers(
      identifiers, queue_,
      [weak, queue, completion](std::optional<APMProductMap> products,
                                std::optional<std::set<std::string>> invalid,
                                std::optional<platform::Error> error) {
        // Merging comes before the hand-over, so a completion can look up the products it was just
        // told about. If the cache is gone, the caller still gets the answer.
        if (auto self = weak.lock()) self->merge(products, invalid);
        queue->async([completion, products = std::move(products), invalid = std::move(invalid),
                      error = std::move(error)] { completion(products, invalid, error); });
      });
}

// Runs on the cache queue.
void APMInAppPurchaseProductCache::merge(const std::optional<APMProductMap>& products,
                                         const std::optional<std::set<std::string>>& invalid) {
  if (products)
    for (const auto& [id, product] : *products) validProducts_.insert_or_assign(id, product);
  if (invalid) {
    // The latest answer wins in both directions: a refused identifier loses its product, and a
    // sold one leaves the refused set below.
    for (const auto& id : *invalid) validProducts_.erase(id);
    invalidProductIdentifiers_.insert(invalid->begin(), invalid->end());
  }
  if (products)
    for (const auto& [id, product] : *products) invalidProductIdentifiers_.erase(id);
  // Exactly 100 entries stay; 101 replace everything with this answer alone. One answer of more
  // than 100 is kept whole until the next merge.
  if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
    validProducts_ = products.value_or(APMProductMap{});
    invalidProductIdentifiers_ = invalid.value_or(std::set<std::string>{});
  }
}
