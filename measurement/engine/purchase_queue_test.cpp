// Purchases of the store's payment queue through the static entry's observation: each one is
// reported once, however often the queue repeats it.
#include "measurement/engine/engine_test_support.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "platform/foundation/date.h"
#include "platform/storekit/storekit.h"

namespace {

using platform::storekit::SKPaymentQueue;
using platform::storekit::SKPaymentTransaction;
using platform::storekit::SKPaymentTransactionState;
using platform::storekit::Store;

class PurchaseQueueTest : public apmtest::EngineTest {
 protected:
  PurchaseQueueTest() {
    Store::current()->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  }

  static SKPaymentTransaction purchase(
      std::optional<std::string> id,
      SKPaymentTransactionState state = SKPaymentTransactionState::Purchased) {
    SKPaymentTransaction t;
    t.payment = {"gem_pack", 1};
    t.transactionIdentifier = std::move(id);
    t.transactionState = state;
    t.transactionDate = *platform::dates::parseISO8601("2026-03-01T10:00:00Z");
    return t;
  }
  void update(std::vector<SKPaymentTransaction> transactions) {
    SKPaymentQueue::defaultQueue()->updateTransactions(std::move(transactions));
    env().drain();
  }
  std::vector<std::string> purchaseEvents() {
    std::vector<std::string> out;
    for (const auto& row : rawEvents()) {
      const auto& e = row.rawEvent();
      if (e.origin() == "auto" && e.name().rfind("_iap", 0) == 0) {
        out.push_back(e.name());
      }
    }
    return out;
  }
};

TEST_F(PurchaseQueueTest, EachPurchaseIsReportedOnceByItsFingerprint) {
  start();
  update({purchase("1000"), purchase("1001"), purchase("1002", SKPaymentTransactionState::Failed)});
  EXPECT_EQ(purchaseEvents().size(), 2u);
  // The queue hands the same purchase over again, beside a new one.
  update({purchase("1000"), purchase("1003")});
  EXPECT_EQ(purchaseEvents().size(), 3u);
  EXPECT_TRUE(logged().has(23141));
  // A purchase without an identifier cannot be checked and is reported every time.
  update({purchase(std::nullopt)});
  update({purchase(std::nullopt)});
  EXPECT_EQ(purchaseEvents().size(), 5u);
  EXPECT_TRUE(logged().has(23139));
}

TEST_F(PurchaseQueueTest, APurchaseWhoseFingerprintCannotBeSavedIsStillReported) {
  start();
  ASSERT_TRUE(onDatabaseQueue([&] {
    return engine()
        ->database()
        ->store()
        ->executeSQL(
            "CREATE TEMP TRIGGER refuse BEFORE INSERT ON purchase_transactions "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END")
        .ok();
  }));
  // Unchecked for duplicates, the same purchase is reported each time the queue hands it over.
  update({purchase("3000")});
  EXPECT_EQ(purchaseEvents().size(), 1u);
  update({purchase("3000")});
  EXPECT_EQ(purchaseEvents().size(), 2u);
  EXPECT_EQ(countOf(23140), 2);
  EXPECT_FALSE(logged().has(23141));
}

TEST_F(PurchaseQueueTest, NothingIsReportedWhileCollectionIsOff) {
  start();
  APMAnalytics::setAnalyticsEnabled(false);
  env().drain();
  update({purchase("2000")});
  EXPECT_TRUE(purchaseEvents().empty());
  EXPECT_EQ(Store::current()->productRequestCount(), 0);
}

}  // namespace
