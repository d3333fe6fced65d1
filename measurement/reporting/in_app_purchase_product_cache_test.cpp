/*
 * Tests the product cache and its request class against a fake store. The fixture sends each
 * lookup from its own serial queue and drains the environment before looking at the result, so the
 * asynchronous steps are finished when the checks run. Store contents, errors and request counts
 * are changed between lookups to show what the cache keeps, replaces or leaves alone.
 */
#include "measurement/reporting/in_app_purchase_product_cache.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "platform/storekit/storekit.h"

namespace apmtest {
namespace {

using platform::storekit::SKProduct;
using platform::storekit::Store;

// Holds what the completion received. The optionals are kept as they came, so a test can tell an
// unset collection from an empty one.
struct Answer {
  std::optional<APMProductMap> products;
  std::optional<std::set<std::string>> invalid;
  std::optional<platform::Error> error;
  bool onCallerQueue = false;
};

class ProductCacheTest : public MeasurementTest {
 protected:
  // A queue separate from the cache's own lets isCurrent show that the answer really was moved
  // over to the caller.
  ProductCacheTest() : caller_(env().env().queues->makeSerial("checkout_queue")) {}

  SKProduct product(const std::string& id, const std::string& price = "1.99") {
    return {id, price, "EUR", "Item " + id, std::nullopt};
  }
  void sell(const std::string& id) { Store::current()->addProduct(product(id)); }

  // Stays empty if the completion did not run, which is why tests assert the answer itself first.
  std::optional<Answer> request(const std::set<std::string>& ids) {
    std::optional<Answer> answer;
    cache()->requestProductsWithProductIdentifiers(
        ids, caller_,
        [&, queue = caller_](std::optional<APMProductMap> products,
                             std::optional<std::set<std::string>> invalid,
                             std::optional<platform::Error> error) {
          answer = Answer{products, invalid, error, queue->isCurrent()};
        });
    // The completion writes to a local by reference, so the queues must be drained before this
    // function returns.
    env().drain();
    return answer;
  }
  std::shared_ptr<APMInAppPurchaseProductCache> cache() {
    return APMInAppPurchaseProductCache::sharedInstance();
  }
  // Reads the cache only; it sends nothing to the store.
  bool cached(const std::string& id) {
    return cache()->cachedProductForProductIdentifier(id).has_value();
  }

  platform::QueuePtr caller_;
};

// Covers one mixed answer, then a price change, then a swap of sold and refused identifiers.
TEST_F(ProductCacheTest, AnswersAreMergedAndHandedOnUnchanged) {
  sell("gem_pack");
  auto answer = request({"gem_pack", "coin_bag"});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->onCallerQueue);
  ASSERT_TRUE(answer->products);
  EXPECT_EQ(answer->products->size(), 1u);
  EXPECT_EQ(answer->products->at("gem_pack").price, "1.99");
  EXPECT_EQ(answer->invalid, std::set<std::string>{"coin_bag"});
  EXPECT_FALSE(answer->error);
  EXPECT_TRUE(cached("gem_pack"));
  EXPECT_EQ(cache()->invalidProductIdentifiers(), std::set<std::string>{"coin_bag"});

  // The same product again keeps one entry, at its newest facts.
  Store::current()->addProduct(product("gem_pack", "2.49"));
  request({"gem_pack"});
  EXPECT_EQ(cache()->cachedProductForProductIdentifier("gem_pack")->price, "2.49");

  // Refused after being sold, and sold after being refused.
  auto fresh = std::make_shared<Store>();
  fresh->addProduct(product("coin_bag"));
  env().env().store = fresh;
  request({"gem_pack", "coin_bag"});
  EXPECT_FALSE(cached("gem_pack"));
  EXPECT_TRUE(cached("coin_bag"));
  EXPECT_EQ(cache()->invalidProductIdentifiers(), std::set<std::string>{"gem_pack"});
}

TEST_F(ProductCacheTest, ACachedProductIsFoundWithoutARequest) {
  sell("gem_pack");
  request({"gem_pack"});
  // The count is taken after the first lookup, so a hit and a miss can both be shown to add no
  // store request.
  const int64_t requests = Store::current()->productRequestCount();
  EXPECT_TRUE(cached("gem_pack"));
  EXPECT_FALSE(cached("coin_bag"));
  EXPECT_EQ(Store::current()->productRequestCount(), requests);
}

// The first answer holds 60 products and 40 refusals, exactly 100, which is not over the limit.
// The last one adds one of each, 61 + 41 = 102, so the cache shrinks to those two entries.
TEST_F(ProductCacheTest, MoreThanAHundredEntriesLeaveOnlyTheLatestAnswer) {
  std::set<std::string> sold, refused;
  for (int i = 0; i < 60; ++i) sold.insert("item_" + std::to_string(i));
  for (int i = 0; i < 40; ++i) refused.insert("gone_" + std::to_string(i));
  for (const auto& id : sold) sell(id);
  std::set<std::string> all = sold;
  all.insert(refused.begin(), refused.end());
  request(all);
  EXPECT_TRUE(cached("item_0"));
  EXPECT_EQ(cache()->invalidProductIdentifiers().size(), 40u);

  // Nothing new: all 100 stay.
  request({"item_1", "gone_1"});
  EXPECT_TRUE(cached("item_0"));
  EXPECT_EQ(cache()->invalidProductIdentifiers().size(), 40u);

  // One more product makes 101: only this answer is kept, and the caller still gets it whole.
  sell("item_new");
  auto answer = request({"item_new", "gone_new"});
  ASSERT_TRUE(answer && answer->products);
  EXPECT_EQ(answer->products->size(), 1u);
  EXPECT_EQ(answer->invalid, std::set<std::string>{"gone_new"});
  EXPECT_TRUE(cached("item_new"));
  EXPECT_FALSE(cached("item_0"));
  EXPECT_EQ(cache()->invalidProductIdentifiers(), std::set<std::string>{"gone_new"});
}

// Uses two kinds of failure: code 2 is set on the store, while code 1 comes from the request class
// before the store is asked.
TEST_F(ProductCacheTest, FailuresReachTheCallerAndChangeNothing) {
  sell("gem_pack");
  request({"gem_pack"});
  Store::current()->setProductRequestError(platform::Error("SKErrorDomain", 2, "offline"));
  auto failed = request({"coin_bag"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->products);
  EXPECT_FALSE(failed->invalid);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->code, 2);
  // A failed answer carries neither collection, so merge has nothing to add or remove and coin_bag
  // is not marked as refused.
  EXPECT_TRUE(cached("gem_pack"));
  EXPECT_TRUE(cache()->invalidProductIdentifiers().empty());

  // No store request can be made of an empty set.
  auto refused = request({});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->onCallerQueue);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, 1);
  EXPECT_EQ(refused->error->description, "Invalid product identifiers.");
}

// Checks the cache's guard for each missing argument and the request class's own guard for a
// missing completion. The request count shows that the store was not reached.
TEST_F(ProductCacheTest, AMissingQueueOrCompletionMakesNoRequest) {
  sell("gem_pack");
  cache()->requestProductsWithProductIdentifiers({"gem_pack"}, nullptr,
                                                 [](auto, auto, auto) { FAIL(); });
  cache()->requestProductsWithProductIdentifiers({"gem_pack"}, caller_, nullptr);
  APMProductsRequest::requestProductsWithProductIdentifiers({"gem_pack"}, caller_, nullptr);
  env().drain();
  EXPECT_EQ(Store::current()->productRequestCount(), 0);
  EXPECT_FALSE(cached("gem_pack"));
}

TEST_F(ProductCacheTest, ARequestAnswersOnce) {
  sell("gem_pack");
  int calls = 0;
  auto request = APMProductsRequest::initWithProductIdentifiers({"gem_pack"});
  ASSERT_TRUE(request);
  request->requestWithQueue(caller_, [&](auto, auto, auto) { ++calls; });
  // After this drain the answer has been delivered and clearInstance has emptied the stored
  // completion and queue.
  env().drain();
  platform::storekit::SKProductsRequest ignored({"gem_pack"});
  // Late callbacks are fed in by hand, one answer and one failure. Both find nothing to take, so
  // the count stays at 1.
  request->productsRequestDidReceiveResponse(ignored, {});
  request->requestDidFailWithError(ignored, platform::Error("SKErrorDomain", 2));
  env().drain();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace apmtest
