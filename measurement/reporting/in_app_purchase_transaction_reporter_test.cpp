/*
 * Exercises the purchase reporter from store transaction to logged event, with the catalogue,
 * receipt and device address all supplied by the fixture. Version 1 transactions go through the
 * queue entry point and are judged against a receipt written beforehand; version 2 ones arrive
 * field by field with their own verification result. Either way the work is queued, so a test
 * drains the environment before it looks at the captured events and log codes. The reporter is a
 * shared instance that keeps its purchase items between version 2 calls, and several tests depend
 * on what earlier calls left there. The last tests check the fingerprint, micros and dedupe
 * helpers directly.
 */
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"

#include "measurement/base/extensions.h"
#include "measurement/reporting/in_app_purchase_product_cache.h"
#include "measurement/reporting/receipt_test_support.h"
#include "measurement/reporting/test_support.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"

namespace {

using apmtest::LoggedEvent;
using apmtest::purchase;
using apmtest::ReceiptPurchase;
using platform::Bytes;
using platform::Date;
using platform::Value;
using platform::storekit::SKPaymentTransaction;
using platform::storekit::SKPaymentTransactionState;
using platform::storekit::SKProduct;
using platform::storekit::SKProductDiscount;
using platform::storekit::Store;

// Goes both into the store's hardware address and into the plan of each receipt written here, so
// that receipt and device agree; the two must keep using the same value.
const Bytes kDeviceID = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

// Dereferences the parse result unchecked, so it takes only well-formed ISO 8601 literals.
Date at(const char* text) { return *platform::dates::parseISO8601(text); }

// Gives each test a filled catalogue and short ways to write a receipt, build a transaction and
// report it. Events land in host_ and log codes in logged(), both of which a test must clear
// itself when it reports several cases in a row.
class PurchaseReporterTest : public apmtest::ReportingTest {
 protected:
  // Prices are decimal text, as the micros conversion expects. The catalogue covers the variants
  // the tests need: two products without an offer, one whose offer is a free trial, and one with a
  // paid offer (0.99 instead of 5) and no title.
  PurchaseReporterTest() {
    store()->setHardwareAddress(kDeviceID);
    store()->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
    store()->addProduct({"castle_skin", "2", "USD", "Castle skin", std::nullopt});
    store()->addProduct({"season_pass", "9.99", "USD", "Season pass", SKProductDiscount{"0", 2}});
    store()->addProduct({"starter_month", "5", "USD", std::nullopt, SKProductDiscount{"0.99", 0}});
  }

  std::shared_ptr<Store> store() { return Store::current(); }
  std::shared_ptr<APMInAppPurchaseTransactionReporter> reporter() {
    return APMInAppPurchaseTransactionReporter::sharedInstance();
  }

  // Writes a complete receipt beside the bundle's receipt path, under the same default name, so a
  // later call stands for a new state of the store rather than an addition. It has to run before
  // the report that should see it.
  void writeReceipt(const std::vector<ReceiptPurchase>& purchases, const char* name = "receipt") {
    apmtest::ReceiptPlan plan;
    plan.deviceID = kDeviceID;
    plan.purchases = purchases;
    auto path = env().bundle().appStoreReceiptPath().parent_path() / name;
    // A failed ASSERT leaves only this helper, not the calling test, so a write error is followed
    // by further failures in the test that merely result from it.
    ASSERT_TRUE(platform::files::writeAtomically(path, apmtest::buildReceipt(plan)).ok());
  }

  // Without an original the transaction stands for a first purchase; with one it links to a second
  // transaction that carries nothing but its identifier. The state is left at its default, which
  // the reporter must take as purchased for the queue tests to log anything.
  static SKPaymentTransaction transaction(const std::string& product, const std::string& id,
                                          const std::optional<std::string>& original,
                                          const char* date, int64_t quantity = 1) {
    SKPaymentTransaction t;
    t.payment = {product, quantity};
    t.transactionIdentifier = id;
    t.transactionDate = at(date);
    if (original) {
      auto first = std::make_shared<SKPaymentTransaction>();
      first->transactionIdentifier = original;
      t.originalTransaction = first;
    }
    return t;
  }

  // Store version 1, as the engine hands over new purchases.
  void reportFromQueue(const std::vector<SKPaymentTransaction>& transactions) {
    reporter()->paymentQueueUpdatedFilteredTransactions(transactions);
    // The call can return before its report has run. Draining here lets the caller read
    // host_->events straight away, and makes the "no event" checks meaningful.
    env().drain();
  }

  // Uses one date for both the purchase and the original purchase, and leaves out the web order
  // line item, the expiration and the cancellation, so a purchase reported this way is a plain one
  // with no subscription details.
  void reportVersion2(const std::string& product, const std::string& id,
                      const std::string& original, int64_t type, const char* date,
                      const std::optional<std::string>& environment, bool verified,
                      bool freeTrial = false, int64_t quantity = 1) {
    reporter()->reportTransactionWithProductID(product, id, original, std::nullopt, type, freeTrial,
                                               false, quantity, at(date), at(date), std::nullopt,
                                               std::nullopt, environment, verified);
    env().drain();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no event it
  // hands back an empty one, so the checks that follow fail instead of reading past the end. The
  // reference points into host_->events and must not be used after the next clear().
  const LoggedEvent& only() {
    EXPECT_EQ(host_->events.size(), 1u) << testing::PrintToString(host_->names());
    static const LoggedEvent none;
    return host_->events.empty() ? none : host_->events.back();
  }
};

TEST_F(PurchaseReporterTest, AConsumableBoughtOnceIsAPurchaseWithItsDedupeID) {
  writeReceipt({purchase("gem_pack", "1000", "1000", "2026-03-01T10:00:00Z", 1)});
  reportFromQueue({transaction("gem_pack", "1000", std::nullopt, "2026-03-01T10:00:00Z", 3)});
  const LoggedEvent& e = only();
  EXPECT_EQ(e.origin, "auto");
  EXPECT_EQ(e.name, "_iap");
  EXPECT_EQ(e.get("product_id"), Value("gem_pack"));
  // The price is for one unit and the value for all: 4.99 becomes 4,990,000 micros, and three of
  // them 14,970,000.
  EXPECT_EQ(e.integer("price"), 4990000);
  EXPECT_EQ(e.integer("value"), 14970000);
  EXPECT_EQ(e.integer("quantity"), 3);
  EXPECT_EQ(e.get("currency"), Value("EUR"));
  EXPECT_EQ(e.get("product_name"), Value("Gem pack"));
  EXPECT_EQ(e.integer("_did"), APMTransactionDedupeID("1000", std::nullopt, "gem_pack"));
  EXPECT_EQ(e.get("_skv"), Value("1"));
  // The receipt confirms it; the engine adds "validated" when it bundles the event.
  EXPECT_FALSE(e.has("validated"));
  EXPECT_FALSE(e.has("invalid"));
  EXPECT_TRUE(logged().has(40021));
  // Store version 1 reports forget the items afterwards.
  EXPECT_FALSE(reporter()->allPurchaseItems());
}

// Each case pairs a receipt with one queued transaction and expects one event. An unconfirmed
// purchase is told by the name "_iapx" alone, so those cases also require "invalid" to be absent;
// in the same way "_assr" and "_assc" replace the "sub_renew" and "sub_convert" parameters.
TEST_F(PurchaseReporterTest, ClassificationAgainstTheReceipt) {
  struct Case {
    const char* name;
    std::vector<ReceiptPurchase> receipt;
    SKPaymentTransaction transaction;
    std::string event;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // One log code that must turn up for the case; other codes may be logged beside it.
    int64_t code;
  };
  // trial and paid are the same transaction and differ only in the free trial flag. Followed by
  // the same renewal, that flag alone decides between a conversion, "_assc", and a plain renewal,
  // "_assr".
  auto trial = purchase("season_pass", "2001", "2001", "2026-03-01T10:00:00Z", 3);
  trial.freeTrial = 1;
  trial.webOrderLineItemID = 51;
  auto paid = purchase("season_pass", "2001", "2001", "2026-03-01T10:00:00Z", 3);
  paid.freeTrial = 0;
  paid.webOrderLineItemID = 51;
  auto renewal = purchase("season_pass", "2002", "2001", "2026-04-01T10:00:00Z", 3);
  renewal.freeTrial = 0;
  renewal.webOrderLineItemID = 52;
  // Shares product, original and purchase date with renewal, so the date no longer singles out one
  // item and the purchase cannot be confirmed.
  auto twin = purchase("season_pass", "2003", "2001", "2026-04-01T10:00:00Z", 3);
  twin.webOrderLineItemID = 53;
  // A web order line item makes a subscription whatever the purchase type says.
  auto ordered = purchase("season_pass", "2004", "2004", "2026-03-01T10:00:00Z", 1);
  ordered.webOrderLineItemID = 54;
  // Names 2001 as its original but has an identifier of its own, 2005. A trial counts as a first
  // purchase when the two are equal, as in the free trial test below, where both are 2001.
  auto trialAgain = purchase("season_pass", "2005", "2001", "2026-03-08T10:00:00Z", 3);
  trialAgain.freeTrial = 1;
  trialAgain.webOrderLineItemID = 55;
  // Identifiers matter as much as the product. A castle_skin transaction 3002 that points back to
  // 3001 is a restore and gives "_iapx", while 3001 itself gives "_iap". When the receipt names
  // original 1000 for item 1001 but the transaction names none, the event is still "_iap" but goes
  // without a "_did".
  const std::vector<Case> cases = {
      {"restored non-consumable",
       {purchase("castle_skin", "3001", "3001", "2026-03-01T10:00:00Z", 0)},
       transaction("castle_skin", "3002", "3001", "2026-03-05T10:00:00Z"),
       "_iapx",
       {},
       {"invalid", "_did"},
       40005},
      {"non-consumable bought once",
       {purchase("castle_skin", "3001", "3001", "2026-03-01T10:00:00Z", 0)},
       transaction("castle_skin", "3001", std::nullopt, "2026-03-01T10:00:00Z"),
       "_iap",
       {"_did"},
       {},
       40022},
      {"missing from the receipt",
       {purchase("castle_skin", "3001", "3001", "2026-03-01T10:00:00Z", 0)},
       transaction("gem_pack", "1000", std::nullopt, "2026-03-01T10:00:00Z"),
       "_iapx",
       {},
       {"invalid"},
       40020},
      {"mismatched identifiers",
       {purchase("gem_pack", "1001", "1000", "2026-03-01T10:00:00Z", 1)},
       transaction("gem_pack", "1001", std::nullopt, "2026-03-01T10:00:00Z"),
       "_iap",
       {},
       {"_did"},
       40007},
      {"first subscription purchase",
       {paid},
       transaction("season_pass", "2001", std::nullopt, "2026-03-01T10:00:00Z"),
       "_iap",
       {"subscription", "_did"},
       {},
       40008},
      {"renewal after a paid month",
       {paid, renewal},
       transaction("season_pass", "2002", "2001", "2026-04-01T10:00:00Z"),
       "_assr",
       {"_did"},
       {"subscription", "sub_renew"},
       40008},
      {"renewal after a free trial",
       {trial, renewal},
       transaction("season_pass", "2002", "2001", "2026-04-01T10:00:00Z"),
       "_assc",
       {"_did"},
       {"subscription", "sub_convert"},
       40008},
      {"two items at the transaction's date",
       {paid, renewal, twin},
       transaction("season_pass", "2002", "2001", "2026-04-01T10:00:00Z"),
       "_iapx",
       {"subscription"},
       {"invalid"},
       40024},
      {"consumable type with a web order line item",
       {ordered},
       transaction("season_pass", "2004", std::nullopt, "2026-03-01T10:00:00Z"),
       "_iap",
       {"subscription", "_did"},
       {},
       40008},
      {"free trial bought again under a new identifier",
       {trialAgain},
       transaction("season_pass", "2005", "2001", "2026-03-08T10:00:00Z"),
       "_iapx",
       {"free_trial"},
       {"invalid"},
       40011},
      {"subscription date not in the receipt",
       {paid},
       transaction("season_pass", "2009", "2001", "2026-05-01T10:00:00Z"),
       "_iapx",
       {"subscription"},
       {"invalid"},
       40023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events and log codes outlive a case. Without both clears, only() would count earlier events
    // and a code left by an earlier case could satisfy the check at the end.
    host_->events.clear();
    logged().clear();
    writeReceipt(c.receipt);
    reportFromQueue({c.transaction});
    const LoggedEvent& e = only();
    EXPECT_EQ(e.name, c.event);
    for (const auto& key : c.present) EXPECT_TRUE(e.has(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(e.has(key)) << key;
    EXPECT_TRUE(logged().has(c.code));
  }
}

TEST_F(PurchaseReporterTest, AFreeTrialIsReportedAtNoCostWithItsListPrice) {
  auto trial = purchase("season_pass", "2001", "2001", "2026-03-01T10:00:00Z", 3);
  trial.freeTrial = 1;
  trial.webOrderLineItemID = 51;
  writeReceipt({trial});
  reportFromQueue({transaction("season_pass", "2001", std::nullopt, "2026-03-01T10:00:00Z")});
  const LoggedEvent& e = only();
  EXPECT_EQ(e.name, "_iap");
  EXPECT_EQ(e.integer("price"), 0);
  EXPECT_EQ(e.integer("value"), 0);
  // The list price survives here: 9.99 from the catalogue becomes 9,990,000, while price and value
  // drop to 0.
  EXPECT_EQ(e.integer("original_price"), 9990000);
  EXPECT_EQ(e.integer("free_trial"), 1);
  EXPECT_EQ(e.integer("price_is_discounted"), 1);
  EXPECT_EQ(e.integer("subscription"), 1);
  // The transaction carries no line item; 51 comes from the matching receipt item and becomes part
  // of the ID.
  EXPECT_EQ(e.integer("_did"), APMTransactionDedupeID("2001", 51, "season_pass"));
  EXPECT_TRUE(logged().has(40009));
  EXPECT_TRUE(logged().has(40010));
}

TEST_F(PurchaseReporterTest, AnIntroductoryPriceReplacesTheListPrice) {
  auto intro = purchase("starter_month", "6001", "6001", "2026-03-01T10:00:00Z", 3);
  intro.introductoryOffer = 1;
  writeReceipt({intro});
  reportFromQueue({transaction("starter_month", "6001", std::nullopt, "2026-03-01T10:00:00Z", 2)});
  const LoggedEvent& e = only();
  // The offer's 0.99 gives 990,000 and, for a quantity of 2, a value of 1,980,000. The original
  // price stays per unit: 5,000,000, not 10,000,000.
  EXPECT_EQ(e.integer("price"), 990000);
  EXPECT_EQ(e.integer("value"), 1980000);
  EXPECT_EQ(e.integer("original_price"), 5000000);
  EXPECT_EQ(e.integer("price_is_discounted"), 1);
  // Without a title the event has no product name.
  EXPECT_FALSE(e.has("product_name"));
  EXPECT_TRUE(logged().has(40018));
}

// An introductory offer whose payment mode is a free trial costs nothing, whatever its price says.
TEST_F(PurchaseReporterTest, AnIntroductoryOfferPaidAsAFreeTrialCostsNothing) {
  // The offer has a price of 1.5 on purpose. season_pass could not show this rule, since its offer
  // price is already 0; here a price of 0 can come only from the payment mode.
  store()->addProduct({"trial_week", "3", "USD", "Trial week", SKProductDiscount{"1.5", 2}});
  auto intro = purchase("trial_week", "6101", "6101", "2026-03-01T10:00:00Z", 3);
  intro.introductoryOffer = 1;
  writeReceipt({intro});
  reportFromQueue({transaction("trial_week", "6101", std::nullopt, "2026-03-01T10:00:00Z")});
  const LoggedEvent& e = only();
  EXPECT_EQ(e.integer("price"), 0);
  EXPECT_EQ(e.integer("value"), 0);
  EXPECT_EQ(e.integer("original_price"), 3000000);
  EXPECT_EQ(e.integer("price_is_discounted"), 1);
}

TEST_F(PurchaseReporterTest, NothingIsReportedWithoutTheProductFacts) {
  writeReceipt({purchase("gem_pack", "1000", "1000", "2026-03-01T10:00:00Z", 1)});
  // A quantity of 0 leaves the value out.
  reportFromQueue({transaction("gem_pack", "1000", std::nullopt, "2026-03-01T10:00:00Z", 0)});
  EXPECT_TRUE(host_->events.empty());
  // A product the store does not answer for.
  store()->setProductRequestError(platform::Error("SKErrorDomain", 2, "offline"));
  reportFromQueue({transaction("coin_bag", "1001", std::nullopt, "2026-03-01T10:00:00Z")});
  EXPECT_TRUE(host_->events.empty());
  EXPECT_TRUE(logged().has(21027));
  // Transactions that are not purchases, or name no product, are not looked at.
  auto failed = transaction("gem_pack", "1002", std::nullopt, "2026-03-01T10:00:00Z");
  failed.transactionState = SKPaymentTransactionState::Failed;
  reportFromQueue({failed, transaction("", "1003", std::nullopt, "2026-03-01T10:00:00Z")});
  EXPECT_TRUE(host_->events.empty());
  // One request for gem_pack and one for coin_bag. The failed transaction and the one without a
  // product add none, which shows they are dropped before any lookup.
  EXPECT_EQ(store()->productRequestCount(), 2);
}

// A price without its currency cannot be summed by any report.
TEST_F(PurchaseReporterTest, APriceWithoutACurrencyIsNotReported) {
  // The price is valid and the receipt confirms the purchase, so the missing currency is all that
  // can hold the event back.
  store()->addProduct({"plain_coin", "1", std::nullopt, "Plain coin", std::nullopt});
  writeReceipt({purchase("plain_coin", "1100", "1100", "2026-03-01T10:00:00Z", 1)});
  reportFromQueue({transaction("plain_coin", "1100", std::nullopt, "2026-03-01T10:00:00Z")});
  EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
}

// No receipt is written, so the verification flag decides between "_iap" and "_iapx". The
// environment is matched without regard to case and only adds "sandbox", whether or not the
// purchase is verified.
TEST_F(PurchaseReporterTest, Version2PurchasesAreValidatedByTheirVerification) {
  struct Case {
    const char* environment;
    bool verified;
    std::string event;
    bool validated;
    bool sandbox;
  };
  const std::vector<Case> cases = {
      {"Production", true, "_iap", true, false},
      {"xCoDe", true, "_iap", true, true},
      {"SANDBOX", true, "_iap", true, true},
      // Unverified, with no receipt to confirm it either.
      {"Sandbox", false, "_iapx", false, true},
      {"Production", false, "_iapx", false, false},
  };
  int64_t id = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.environment) + (c.verified ? " verified" : ""));
    host_->events.clear();
    // The first case gets 7001 and the fifth 7005, dated 2026-03-01 to 2026-03-05. The day is one
    // digit after a fixed "0", so the table can hold at most nine cases.
    const std::string tid = std::to_string(++id);
    // A day apart, so that each purchase is the product's newest; fractions of a second drop.
    const std::string date = "2026-03-0" + std::to_string(id - 7000) + "T10:00:00.750Z";
    reportVersion2("gem_pack", tid, tid, 1, date.c_str(), c.environment, c.verified);
    const LoggedEvent& e = only();
    EXPECT_EQ(e.name, c.event);
    EXPECT_EQ(e.has("validated"), c.validated);
    EXPECT_EQ(e.has("sandbox"), c.sandbox);
    EXPECT_FALSE(e.has("invalid"));
    EXPECT_EQ(e.get("_skv"), Value("2"));
    // The ID is compared for verified purchases only; the table makes no statement about it for
    // the others.
    if (c.verified) {
      EXPECT_EQ(e.integer("_did"), APMTransactionDedupeID(tid, std::nullopt, "gem_pack"));
    }
  }
}

TEST_F(PurchaseReporterTest, Version2ItemsAccumulateOnceEachUntilAReceiptExists) {
  reportVersion2("gem_pack", "8001", "8001", 1, "2026-03-01T10:00:00Z", "Production", true);
  reportVersion2("gem_pack", "8001", "8001", 1, "2026-03-01T10:00:00Z", "Production", true);
  reportVersion2("gem_pack", "8002", "8002", 1, "2026-03-02T10:00:00Z", "Production", true);
  // An unverified transaction is no evidence of a purchase.
  reportVersion2("gem_pack", "8003", "8003", 1, "2026-03-03T10:00:00Z", "Production", false);
  auto items = reporter()->allPurchaseItems();
  ASSERT_TRUE(items);
  // Four reports leave two items: the repeated 8001 is kept once and the unverified 8003 not at
  // all. The later purchase, 8002, comes first.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].transactionID, "8002");
  EXPECT_EQ((*items)[1].transactionID, "8001");
  EXPECT_EQ((*items)[1].purchaseDateIA5String, "2026-03-01T10:00:00Z");
  EXPECT_EQ((*items)[1].purchaseType, 1);

  writeReceipt({purchase("gem_pack", "1000", "1000", "2026-02-01T10:00:00Z", 1)});
  reporter()->parsePurchasedItemsFromReceipt();
  items = reporter()->allPurchaseItems();
  ASSERT_TRUE(items);
  // The receipt's items replace the collected ones instead of joining them: 8001 and 8002 are
  // gone, although the receipt's only purchase is older than both.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].transactionID, "1000");
}

// A product and transaction handed over whole are judged against the items read from the receipt.
TEST_F(PurchaseReporterTest, AProductHandedOverWholeIsJudgedAgainstTheReceipt) {
  struct Case {
    const char* name;
    std::optional<SKProduct> product;
    bool verifyReceipt;
    std::optional<std::string> environment;
    std::string event;  // empty: nothing logged
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const SKProduct gems{"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt};
  const SKProduct skin{"castle_skin", "2", "USD", "Castle skin", std::nullopt};
  const std::vector<Case> cases = {
      {"confirmed by the receipt", gems, true, "Production", "_iap", {}, {"validated", "sandbox"}},
      {"taken as it is in the sandbox",
       gems,
       false,
       "Sandbox",
       "_iap",
       {"validated", "sandbox"},
       {}},
      {"missing from the receipt",
       skin,
       false,
       "Xcode",
       "_iapx",
       {"sandbox"},
       {"validated", "invalid"}},
      {"no product", std::nullopt, false, "Production", "", {}, {}},
  };
  writeReceipt({purchase("gem_pack", "1000", "1000", "2026-03-01T10:00:00Z", 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->events.clear();
    // The call below judges against the items as they stand and does not read the receipt itself,
    // so they are loaded anew before each case.
    reporter()->parsePurchasedItemsFromReceipt();
    reporter()->reportTransactionWithProduct(c.product, 2, "1000", "1000",
                                             at("2026-03-01T10:00:00Z"), c.verifyReceipt,
                                             c.environment, "2");
    env().drain();
    // Only the case without a product expects no event. Leaving early here is also what makes it
    // valid to dereference c.product further down.
    if (c.event.empty()) {
      EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
      continue;
    }
    const LoggedEvent& e = only();
    EXPECT_EQ(e.name, c.event);
    EXPECT_EQ(e.get("product_id"), Value(c.product->productIdentifier));
    EXPECT_EQ(e.integer("quantity"), 2);
    EXPECT_EQ(e.get("_skv"), Value("2"));
    for (const auto& key : c.present) EXPECT_EQ(e.integer(key), 1) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(e.has(key)) << key;
  }
}

TEST_F(PurchaseReporterTest, AReportKeepsItsItemsWhileAnotherClearsTheList) {
  // A version-2 purchase is taken in; its report step waits on the global queue while a
  // version-1 report runs to its end and clears the shared list.
  reporter()->reportTransactionWithProductID(
      "castle_skin", "9001", "9001", std::nullopt, 0, false, false, 1, at("2026-03-01T10:00:00Z"),
      at("2026-03-01T10:00:00Z"), std::nullopt, std::nullopt, "Production", true);
  // Called directly because reportFromQueue() would drain, and so run the waiting version 2 step
  // before the list is cleared. The check right after it confirms that the list is empty at that
  // moment.
  reporter()->reportTransactionsFromArray(
      {transaction("gem_pack", "1000", std::nullopt, "2026-03-01T10:00:00Z")});
  EXPECT_FALSE(reporter()->allPurchaseItems());
  env().drain();
  // Looks the event up by name instead of using only(), since the gem_pack transaction was
  // reported as well.
  const LoggedEvent* e = host_->last("_iap");
  ASSERT_NE(e, nullptr) << testing::PrintToString(host_->names());
  EXPECT_EQ(e->get("product_id"), Value("castle_skin"));
  // There is no receipt, so the cleared list was the only shared evidence for castle_skin.
  // "validated" can appear only if the waiting report kept the items it was given.
  EXPECT_EQ(e->integer("validated"), 1);
}

TEST_F(PurchaseReporterTest, FingerprintsAreTheMD5OfTheIdentifier) {
  struct Case {
    std::optional<std::string> id;
    SKPaymentTransactionState state;
    std::optional<std::string> fingerprint;
    // 0 means that the case checks no log code.
    int64_t code;
  };
  // The first two cases share an identifier, so the state alone decides that a restored
  // transaction gets no fingerprint. A missing identifier, an empty one and one made up of zeros
  // and hyphens are each refused with their own code.
  const std::vector<Case> cases = {
      {"1000000123", SKPaymentTransactionState::Purchased, apm_MD5String("1000000123"), 0},
      {"1000000123", SKPaymentTransactionState::Restored, std::nullopt, 0},
      {std::nullopt, SKPaymentTransactionState::Purchased, std::nullopt, 21015},
      {"", SKPaymentTransactionState::Purchased, std::nullopt, 21016},
      {"0000-00-0", SKPaymentTransactionState::Purchased, std::nullopt, 21017},
  };
  for (const Case& c : cases) {
    logged().clear();
    SKPaymentTransaction t;
    t.transactionIdentifier = c.id;
    t.transactionState = c.state;
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::transactionFingerprint(&t), c.fingerprint);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code)) << c.code;
    }
  }
  EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(nullptr));
  EXPECT_TRUE(logged().has(21014));
  // The 16 bytes of an MD5 written as two hex digits each.
  EXPECT_EQ(apm_MD5String("1000000123")->size(), 32u);
}

TEST_F(PurchaseReporterTest, MicrosAreExactDecimalsTruncatedTowardZero) {
  struct Case {
    std::string price;
    int64_t quantity;
    std::optional<int64_t> micros;
  };
  // Truncation shows in 4.9999999, which gives 4,999,999 and not 5,000,000, and in -1.0000005,
  // which gives -1,000,000 where rounding down would give -1,000,001. Exponents and empty text are
  // no numbers. 99999999999999 times 1000 would be about 10^23 micros, so the result stops at
  // INT64_MAX. A quantity of 0 converts to 0 here, although a purchase with that quantity makes no
  // event.
  const std::vector<Case> cases = {
      {"0.29", 1, 290000},         {"9.99", 3, 29970000}, {"4.9999999", 1, 4999999},
      {"-1.0000005", 1, -1000000}, {"12", 0, 0},          {"0.0000009", 1, 0},
      {"1e3", 1, std::nullopt},    {"", 1, std::nullopt}, {"99999999999999", 1000, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMValueInMicrosFromPriceAndQuantity(c.price, c.quantity), c.micros) << c.price;
  }
  // 0.57 has no exact binary form. Going through a double risks a product just below 570,000,
  // which truncation would turn into 569,999.
  EXPECT_EQ(APMValueInMicros("0.57"), 570000);
}

TEST_F(PurchaseReporterTest, DedupeIDsNeedAnOriginalIdentifierAndAProduct) {
  EXPECT_EQ(APMTransactionDedupeID(std::nullopt, std::nullopt, "gem_pack"), -1);
  EXPECT_EQ(APMTransactionDedupeID("1000", std::nullopt, ""), -1);
  // The hashed text is the original identifier, the line item and the product, joined without
  // separators: "1000", "51" and "gem_pack".
  const std::string text = "100051gem_pack";
  // The cast to a signed type can make a real ID negative, so a caller must test for -1 itself and
  // not for any value below 0.
  EXPECT_EQ(APMTransactionDedupeID("1000", 51, "gem_pack"),
            static_cast<int64_t>(apm_64LSBMD5(Bytes(text.begin(), text.end()))));
  // Purchases of one subscription share original and product, as 2001 and 2002 do above; the line
  // item is what keeps their IDs apart.
  EXPECT_NE(APMTransactionDedupeID("1000", 51, "gem_pack"),
            APMTransactionDedupeID("1000", std::nullopt, "gem_pack"));
}

}  // namespace
