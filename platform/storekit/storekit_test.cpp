#include "platform/storekit/storekit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::storekit {
namespace {

const char* kDescription = R"({
  "deviceVerificationID": "5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E",
  "hardwareAddress": "02:00:5e:10:00:01",
  "products": [
    {"productIdentifier": "gem_pack", "price": "4.99", "currencyCode": "EUR",
     "localizedTitle": "Gem pack"},
    {"productIdentifier": "season_pass", "price": "9.99", "currencyCode": "USD",
     "introductoryPrice": {"price": "0", "paymentMode": 2}}
  ],
  "transactions": [
    {"id": 42, "productID": "gem_pack", "purchaseDate": "2026-03-01T10:00:00Z",
     "deviceVerificationNonce": "A1B2C3D4-0000-4000-8000-000000000001"},
    {"id": "18446744073709551615", "originalID": 7, "productID": "season_pass",
     "productType": "autoRenewable", "purchaseDate": "2026-03-02T10:00:00Z",
     "webOrderLineItemID": "880", "environment": "Sandbox",
     "offer": {"type": "introductory", "paymentMode": "freeTrial"}, "verified": false}
  ]
})";

class StoreTest : public ::testing::Test {
 protected:
  testkit::ScopedEnv env_;
};

TEST_F(StoreTest, ADescriptionGivesProductsHistoryAndDeviceFacts) {
  auto store = Store::fromDescription(*json::parse(kDescription));
  ASSERT_TRUE(store.ok()) << store.error().description;
  auto gems = (*store)->product("gem_pack");
  ASSERT_TRUE(gems);
  EXPECT_EQ(gems->price, "4.99");
  EXPECT_EQ(gems->currencyCode, "EUR");
  EXPECT_EQ(gems->localizedTitle, "Gem pack");
  ASSERT_TRUE((*store)->product("season_pass")->introductoryPrice);
  EXPECT_EQ((*store)->product("season_pass")->introductoryPrice->paymentMode, 2);
  EXPECT_EQ((*store)->hardwareAddress(), (Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}));

  auto history = (*store)->transactions();
  ASSERT_EQ(history.size(), 2u);
  const Transaction& first = history[0].transaction;
  EXPECT_TRUE(history[0].verified);
  EXPECT_EQ(first.id, 42u);
  EXPECT_EQ(first.originalID, 42u);
  EXPECT_EQ(first.productType, ProductType::consumable());
  EXPECT_EQ(first.environment, "Production");
  // The store binds a verified transaction to this device's verification identifier.
  EXPECT_EQ(first.deviceVerification,
            crypto::sha384(std::string("a1b2c3d4-0000-4000-8000-000000000001") +
                           "5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"));
  const Transaction& second = history[1].transaction;
  EXPECT_FALSE(history[1].verified);
  EXPECT_EQ(second.id, UINT64_MAX);
  EXPECT_EQ(second.originalID, 7u);
  EXPECT_EQ(second.productType, ProductType::autoRenewable());
  EXPECT_EQ(second.webOrderLineItemID, "880");
  ASSERT_TRUE(second.offer);
  EXPECT_EQ(second.offer->paymentMode, "freeTrial");
  EXPECT_TRUE(second.deviceVerification.empty());
  EXPECT_FALSE(second.deviceVerificationNonce.empty());
}

TEST_F(StoreTest, MalformedDescriptionsAreRefused) {
  const char* cases[] = {
      R"([])",
      R"({"products": [{"price": "1"}]})",
      R"({"products": {}})",
      R"({"transactions": [{"productID": "gem_pack"}]})",
      R"({"transactions": [{"id": -1, "productID": "gem_pack"}]})",
      R"({"transactions": [{"id": "18446744073709551616", "productID": "gem_pack"}]})",
      R"({"transactions": [{"id": 1, "productID": "gem_pack", "purchaseDate": "yesterday"}]})",
      R"({"transactions": [{"id": 1, "productID": "a", "deviceVerification": "@@"}]})",
      R"({"deviceVerificationID": "not-a-uuid"})",
      R"({"hardwareAddress": "zz:00"})",
      R"({"unfinishedTransactions": {}})",
      R"({"unfinishedTransactions": [{"state": "purchased"}]})",
      R"({"unfinishedTransactions": [{"productIdentifier": "a", "state": "sold"}]})",
      R"({"unfinishedTransactions": [{"productIdentifier": "a", "transactionDate": "now"}]})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(Store::fromDescription(*json::parse(text)).ok()) << text;
  }
}

TEST_F(StoreTest, EachFaultOfADescriptionIsNamed) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"products": [{"productIdentifier": ""}]})", "a product needs a productIdentifier"},
      {R"({"products": [{"productIdentifier": 5}]})", "a product needs a productIdentifier"},
      {R"({"products": [{"productIdentifier": null}]})", "a product needs a productIdentifier"},
      {R"({"unfinishedTransactions": [{"productIdentifier": ""}]})",
       "an unfinished transaction needs a productIdentifier"},
      {R"({"transactions": [{"id": 1}]})", "a transaction needs an id and a productID"},
      {R"({"transactions": [{"id": "", "productID": "a"}]})",
       "a transaction needs an id and a productID"},
      {R"({"transactions": [{"id": "123456789012345678901", "productID": "a"}]})",
       "a transaction needs an id and a productID"},
      {R"({"transactions": [{"id": "12a", "productID": "a"}]})",
       "a transaction needs an id and a productID"},
      {R"({"transactions": [{"id": 1.5, "productID": "a"}]})",
       "a transaction needs an id and a productID"},
      {R"({"transactions": {}})", "transactions is a list"},
      {R"({"transactions": [{"id": 1, "productID": "a", "expirationDate": "soon"}]})",
       "transaction dates are ISO 8601 texts"},
      {R"({"hardwareAddress": "02:00:5"})", "hardwareAddress is hexadecimal"},
      {R"({"hardwareAddress": "::"})", "hardwareAddress is hexadecimal"},
  };
  for (const auto& c : cases) {
    auto store = Store::fromDescription(*json::parse(c.text));
    ASSERT_FALSE(store.ok()) << c.text;
    EXPECT_EQ(store.error().domain, kStoreErrorDomain) << c.text;
    EXPECT_EQ(store.error().description, std::string("Store description: ") + c.why) << c.text;
  }
}

TEST_F(StoreTest, OptionalFieldsOfADescriptionHaveTheirDefaults) {
  auto store = Store::fromDescription(*json::parse(R"({
    "hardwareAddress": "02-00-5E-10-00-01",
    "products": [
      {"productIdentifier": "a", "price": 5, "introductoryPrice": "free"},
      {"productIdentifier": "b", "introductoryPrice": {"price": null}}
    ],
    "transactions": [
      {"id": 1, "productID": "a", "purchasedQuantity": 4, "verified": true},
      {"id": 2, "productID": "a", "verified": "yes"}
    ]})"));
  ASSERT_TRUE(store.ok()) << store.error().description;
  EXPECT_EQ((*store)->hardwareAddress(), (Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}));
  auto a = (*store)->product("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->price, std::nullopt) << "a price is text";
  ASSERT_TRUE(a->introductoryPrice);
  EXPECT_EQ(a->introductoryPrice->price, "0");
  EXPECT_EQ(a->introductoryPrice->paymentMode, 0);
  EXPECT_EQ((*store)->product("b")->introductoryPrice->price, "0");
  auto history = (*store)->transactions();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].transaction.purchasedQuantity, 4);
  EXPECT_TRUE(history[0].verified);
  EXPECT_FALSE(history[1].verified) << "only true verifies";
  EXPECT_EQ(history[1].transaction.purchasedQuantity, 1);
}

TEST_F(StoreTest, WithoutADescribedAddressTheMachinesFirstRealOneIsAnswered) {
  Store store;
  auto address = store.hardwareAddress();
  if (address) {
    EXPECT_FALSE(address->empty());
    EXPECT_FALSE(std::all_of(address->begin(), address->end(), [](uint8_t b) { return b == 0; }))
        << "the loopback's zero address is never answered";
  }
  store.setHardwareAddress(std::nullopt);
  EXPECT_EQ(store.hardwareAddress(), std::nullopt) << "a described absence holds";
}

TEST_F(StoreTest, TheEnvironmentsStoreComesFromTheNamedFile) {
  auto path = env_.roots().home / "store.json";
  std::ofstream(path) << kDescription;
  testkit::ScopedEnvOptions options;
  options.environment[kStoreFileVariable] = path.string();
  testkit::ScopedEnv inner(options);
  EXPECT_EQ(Transaction::all().size(), 2u);
  EXPECT_EQ(AppStore::deviceVerificationID(), "5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E");
  EXPECT_EQ(Store::current(), Store::current());

  auto garbled = env_.roots().home / "garbled.json";
  std::ofstream(garbled) << "{\"products\": [";
  testkit::ScopedEnvOptions unreadable;
  unreadable.environment[kStoreFileVariable] = garbled.string();
  {
    testkit::ScopedEnv withGarbage(unreadable);
    EXPECT_TRUE(Transaction::all().empty());
    EXPECT_TRUE(withGarbage.log().contains(garbled.string() + ": JSON text is malformed"));
  }

  testkit::ScopedEnvOptions broken;
  broken.environment[kStoreFileVariable] = (env_.roots().home / "missing.json").string();
  testkit::ScopedEnv empty(broken);
  EXPECT_TRUE(Transaction::all().empty());
  EXPECT_FALSE(AppStore::deviceVerificationID());
}

class RecordingDelegate : public SKProductsRequestDelegate {
 public:
  void productsRequestDidReceiveResponse(SKProductsRequest&, const SKProductsResponse& r) override {
    response = r;
  }
  void requestDidFailWithError(SKProductsRequest&, const Error& e) override { error = e; }
  std::optional<SKProductsResponse> response;
  std::optional<Error> error;
};

TEST_F(StoreTest, ProductRequestsAnswerFromTheCatalogueOnAnotherQueue) {
  Store::current()->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  EXPECT_FALSE(SKProductsRequest::initWithProductIdentifiers({}));
  EXPECT_FALSE(SKProductsRequest::initWithProductIdentifiers({""}));

  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = SKProductsRequest::initWithProductIdentifiers({"gem_pack", "unknown_item"});
  ASSERT_TRUE(request);
  request->setDelegate(delegate);
  request->start();
  EXPECT_FALSE(delegate->response);
  env_.drain();
  ASSERT_TRUE(delegate->response);
  ASSERT_EQ(delegate->response->products.size(), 1u);
  EXPECT_EQ(delegate->response->products[0].productIdentifier, "gem_pack");
  EXPECT_EQ(delegate->response->invalidProductIdentifiers, std::set<std::string>{"unknown_item"});

  Store::current()->setProductRequestError(Error(kStoreErrorDomain, 2, "offline"));
  auto failing = std::make_shared<RecordingDelegate>();
  request = SKProductsRequest::initWithProductIdentifiers({"gem_pack"});
  request->setDelegate(failing);
  request->start();
  env_.drain();
  EXPECT_FALSE(failing->response);
  ASSERT_TRUE(failing->error);
  EXPECT_EQ(failing->error->code, 2);
  EXPECT_EQ(Store::current()->productRequestCount(), 2);
}

class RecordingObserver : public SKPaymentTransactionObserver {
 public:
  void paymentQueueUpdatedTransactions(SKPaymentQueue&,
                                       const std::vector<SKPaymentTransaction>& t) override {
    updates.push_back(t);
  }
  std::vector<std::vector<SKPaymentTransaction>> updates;
};

TEST_F(StoreTest, PaymentQueueObserversHearUpdatesOnTheMainQueueUntilRemoved) {
  auto observer = std::make_shared<RecordingObserver>();
  auto queue = SKPaymentQueue::defaultQueue();
  queue->addTransactionObserver(observer);
  SKPaymentTransaction purchase;
  purchase.payment = {"gem_pack", 2};
  purchase.transactionIdentifier = "1000";
  queue->updateTransactions({purchase});
  EXPECT_TRUE(observer->updates.empty());
  env_.drain();
  ASSERT_EQ(observer->updates.size(), 1u);
  EXPECT_EQ(observer->updates[0][0].payment.quantity, 2);

  queue->removeTransactionObserver(observer);
  queue->updateTransactions({purchase});
  env_.drain();
  EXPECT_EQ(observer->updates.size(), 1u);
}

TEST_F(StoreTest, UnfinishedTransactionsReachEveryNewObserverUntilFinished) {
  auto store = Store::fromDescription(*json::parse(R"({"unfinishedTransactions": [
      {"productIdentifier": "gem_pack", "transactionIdentifier": "1000000042",
       "state": "purchased", "transactionDate": "2026-03-01T10:00:00Z", "quantity": 3},
      {"productIdentifier": "gem_pack", "transactionIdentifier": "1000000043",
       "state": "restored"}]})"));
  ASSERT_TRUE(store.ok());
  auto queue = (*store)->paymentQueue();
  auto first = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(first);
  EXPECT_TRUE(first->updates.empty()) << "delivered on the main queue";
  env_.drain();
  ASSERT_EQ(first->updates.size(), 1u);
  ASSERT_EQ(first->updates[0].size(), 2u);
  const auto& bought = first->updates[0][0];
  EXPECT_EQ(bought.payment.quantity, 3);
  EXPECT_EQ(bought.transactionState, SKPaymentTransactionState::Purchased);
  EXPECT_EQ(bought.transactionIdentifier, "1000000042");
  EXPECT_EQ(bought.transactionDate, dates::parseISO8601("2026-03-01T10:00:00Z"));
  EXPECT_EQ(first->updates[0][1].transactionState, SKPaymentTransactionState::Restored);

  queue->finishTransaction(bought);
  auto second = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(second);
  env_.drain();
  ASSERT_EQ(second->updates.size(), 1u);
  ASSERT_EQ(second->updates[0].size(), 1u);
  EXPECT_EQ(second->updates[0][0].transactionIdentifier, "1000000043");
  EXPECT_EQ(first->updates.size(), 1u) << "an observer hears them once, when it is added";
}

TEST_F(StoreTest, ObserversThatAreGoneHearNothingAndFinishingNeedsBothIdentifiers) {
  auto store = Store::fromDescription(*json::parse(R"({"unfinishedTransactions": [
      {"productIdentifier": "gem_pack", "transactionIdentifier": "7"},
      {"productIdentifier": "season_pass", "transactionIdentifier": "7"}]})"));
  ASSERT_TRUE(store.ok());
  auto queue = (*store)->paymentQueue();
  queue->addTransactionObserver(nullptr);
  // Added, then gone before the main queue delivers the unfinished transactions.
  queue->addTransactionObserver(std::make_shared<RecordingObserver>());
  env_.drain();

  SKPaymentTransaction other;
  other.payment = {"other_item", 1};
  other.transactionIdentifier = "7";
  queue->finishTransaction(other);
  SKPaymentTransaction gems;
  gems.payment = {"gem_pack", 1};
  gems.transactionIdentifier = "7";
  queue->finishTransaction(gems);

  auto kept = std::make_shared<RecordingObserver>();
  queue->addTransactionObserver(kept);
  env_.drain();
  ASSERT_EQ(kept->updates.size(), 1u);
  ASSERT_EQ(kept->updates[0].size(), 1u);
  EXPECT_EQ(kept->updates[0][0].payment.productIdentifier, "season_pass");

  // An observer gone meanwhile is passed over and pruned; the others still hear updates.
  {
    auto passing = std::make_shared<RecordingObserver>();
    queue->addTransactionObserver(passing);
  }
  queue->updateTransactions({gems});
  queue->removeTransactionObserver(std::make_shared<RecordingObserver>());
  env_.drain();
  ASSERT_EQ(kept->updates.size(), 2u);
  EXPECT_EQ(kept->updates[1][0].payment.productIdentifier, "gem_pack");
}

TEST_F(StoreTest, ARequestWithoutADelegateIsCountedAndAnswersNobody) {
  auto request = SKProductsRequest::initWithProductIdentifiers({"gem_pack"});
  ASSERT_TRUE(request);
  request->start();
  env_.drain();
  EXPECT_EQ(Store::current()->productRequestCount(), 1);
}

}  // namespace
}  // namespace platform::storekit
