// Purchases as a store or a receipt may really hand them over: prices of odd form or size,
// products without an introductory price or identifier, receipt items lacking fields, dates
// missing, receipts that cannot be read. What the purchase event carries, or that none is
// logged, is checked.
#include <cmath>

#include "measurement/reporting/in_app_purchase_product_cache.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/reporting/receipt_test_support.h"
#include "measurement/reporting/test_support.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"

namespace {

using apmtest::LoggedEvent;
using platform::Date;
using platform::Value;
using platform::storekit::SKProduct;
using platform::storekit::SKProductDiscount;
using platform::storekit::Store;

Date at(const char* text) { return *platform::dates::parseISO8601(text); }

APMInAppPurchaseItem item(const std::string& id, const std::optional<std::string>& original,
                          const char* date, int64_t type) {
  APMInAppPurchaseItem i;
  i.productID = "season_pass";
  i.transactionID = id;
  i.originalTransactionID = original;
  i.purchaseDateIA5String = date;
  i.purchaseType = type;
  return i;
}

class OddPurchasesTest : public apmtest::ReportingTest {
 protected:
  std::shared_ptr<APMInAppPurchaseTransactionReporter> reporter() {
    return APMInAppPurchaseTransactionReporter::sharedInstance();
  }
  void setInfo(const std::string& key, const Value& value) {
    Value info = env().bundle().infoDictionary();
    info.set(Value(key), value);
    env().env().bundle = platform::Bundle::inMemory(info, env().bundle().bundlePath());
  }
};

// Prices are exact decimals; those too long for any store, or of no decimal form, are none,
// and a product of price and quantity past 64 bits is held at its bound.
TEST_F(OddPurchasesTest, PricesOfOddFormOrSize) {
  const std::string thirtyDigits = "1." + std::string(29, '0');  // 1, with 29 zeros after the point
  struct Case {
    const char* what;
    std::string price;
    int64_t quantity;
    std::optional<int64_t> micros;
  };
  const std::vector<Case> cases = {
      {"a leading plus", "+1.5", 1, 1500000},
      {"two points", "1.2.3", 1, std::nullopt},
      {"a sign alone", "-", 1, std::nullopt},
      {"a point alone", ".", 1, std::nullopt},
      {"a point first", ".5", 2, 1000000},
      {"forty digits", std::string(40, '9'), 1, std::nullopt},
      {"below the 64-bit range", "-9300000000000", 1, INT64_MIN},
      {"a long exact price times a large quantity past 128 bits", thirtyDigits, 10000000000,
       10000000000000000},
      {"the same price times a quantity past 128 bits only in micros", thirtyDigits, 10000,
       10000000000},
      {"a large negative quantity past 128 bits", "1" + std::string(29, '0'), -10000000000,
       INT64_MIN},
      {"a large quantity past 128 bits", "1" + std::string(29, '0'), 10000000000, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto micros = APMValueInMicrosFromPriceAndQuantity(c.price, c.quantity);
    ASSERT_EQ(micros.has_value(), c.micros.has_value());
    if (micros) {
      // Past 128 bits the product is computed in extended floating point: within a few units.
      EXPECT_NEAR(static_cast<double>(*micros), static_cast<double>(*c.micros),
                  std::fabs(static_cast<double>(*c.micros)) * 1e-15);
    }
  }
}

// An introductory offer is priced by the product's introductory price, when there is one that
// can be read; without a quantity it has no value and is not reported.
TEST_F(OddPurchasesTest, IntroductoryOffersWithoutAUsablePrice) {
  auto intro = item("6001", "6001", "2026-03-01T10:00:00Z", 3);
  intro.introductoryOffer = true;
  struct Case {
    const char* what;
    SKProduct product;
    int64_t quantity;
    std::optional<int64_t> price, value, original;
  };
  const std::vector<Case> cases = {
      {"no introductory price",
       {"season_pass", "5", "USD", std::nullopt, std::nullopt},
       1,
       5000000,
       5000000,
       std::nullopt},
      {"an introductory price that is no number",
       {"season_pass", "5", "USD", std::nullopt, SKProductDiscount{"free", 0}},
       1,
       5000000,
       5000000,
       std::nullopt},
      {"a readable introductory price",
       {"season_pass", "5", "USD", std::nullopt, SKProductDiscount{"0.99", 0}},
       2,
       990000,
       1980000,
       5000000},
      {"a quantity of 0",
       {"season_pass", "5", "USD", std::nullopt, SKProductDiscount{"0.99", 0}},
       0,
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = APMInAppPurchaseEventParametersFromProductAndTransactionFields(
        c.product, c.quantity, "6001", "6001", at("2026-03-01T10:00:00Z"),
        std::vector<APMInAppPurchaseItem>{intro});
    ASSERT_EQ(p.has_value(), c.price.has_value());
    if (!p) continue;
    EXPECT_EQ((*p)[Value("price_is_discounted")], Value(int64_t{1}));
    EXPECT_EQ((*p)[Value("price")], Value(*c.price));
    EXPECT_EQ((*p)[Value("value")], Value(*c.value));
    EXPECT_EQ((*p)[Value("original_price")], c.original ? Value(*c.original) : Value());
  }
}

TEST_F(OddPurchasesTest, ProductsWithoutAnIdentifierOrAReadablePriceAreNotReported) {
  const std::vector<APMInAppPurchaseItem> items = {item("1000", "1000", "2026-03-01T10:00:00Z", 1)};
  struct Case {
    const char* what;
    SKProduct product;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"no identifier", {"", "4.99", "EUR", std::nullopt, std::nullopt}, 40027},
      {"a price with a comma", {"season_pass", "4,99", "EUR", std::nullopt, std::nullopt}, 0},
      {"no price", {"season_pass", std::nullopt, "EUR", std::nullopt, std::nullopt}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logged().clear();
    EXPECT_FALSE(APMInAppPurchaseEventParametersFromProductAndTransactionFields(
        c.product, 1, "1000", "1000", at("2026-03-01T10:00:00Z"), items));
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// Receipt items lacking a transaction identifier, or a renewal whose predecessor is not in the
// list, are classified by what they do hold.
TEST_F(OddPurchasesTest, ReceiptItemsLackingFieldsAreClassifiedByWhatTheyHold) {
  const SKProduct pass{"season_pass", "9.99", "USD", std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    std::vector<APMInAppPurchaseItem> items;
    std::vector<std::string> present, absent;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"a consumable without a transaction identifier",
       {item("", "1000", "2026-03-01T10:00:00Z", 1)},
       {},
       {"_did", "invalid"},
       40007},
      [] {
        APMInAppPurchaseItem noID = item("", "1000", "2026-03-01T10:00:00Z", 1);
        noID.transactionID.reset();
        return Case{"a consumable with no transaction identifier at all",
                    {noID},
                    {},
                    {"_did", "invalid"},
                    40007};
      }(),
      {"a renewal first in the list",
       {item("2002", "2001", "2026-03-01T10:00:00Z", 3)},
       {"_did"},
       {"subscription", "sub_convert"},
       40008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logged().clear();
    auto p = APMInAppPurchaseEventParametersFromProductAndTransactionFields(
        pass, 1, "2002", "2001", at("2026-03-01T10:00:00Z"), c.items);
    ASSERT_TRUE(p);
    for (const auto& key : c.present) EXPECT_FALSE((*p)[Value(key)].isNull()) << key;
    for (const auto& key : c.absent) EXPECT_TRUE((*p)[Value(key)].isNull()) << key;
    EXPECT_TRUE(logged().has(c.code));
  }
  // The renewal marks of an item the list does not hold: a renewal, not a conversion.
  Value parameters = Value::map();
  auto trial = item("2001", "2001", "2026-03-01T10:00:00Z", 3);
  trial.freeTrial = true;
  APMMaybeAddSubscriptionParameters(parameters, {trial},
                                    item("2009", "2001", "2026-04-01T10:00:00Z", 3));
  EXPECT_EQ(parameters, (Value{{"sub_renew", 1}}));
}

// A version-2 purchase without a purchase date is a subscription the receipt cannot confirm.
TEST_F(OddPurchasesTest, AVersion2SubscriptionWithoutADateIsInvalid) {
  Store::current()->addProduct({"season_pass", "9.99", "USD", "Season pass", std::nullopt});
  reporter()->reportTransactionWithProductID("season_pass", "2001", "2001", "51", 3, false, false,
                                             1, std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, "Production", true);
  env().drain();
  ASSERT_EQ(host_->events.size(), 1u) << testing::PrintToString(host_->names());
  const LoggedEvent& e = host_->events.back();
  EXPECT_EQ(e.name, "_iapx");
  EXPECT_EQ(e.integer("subscription"), 1);
  EXPECT_TRUE(logged().has(40023));
}

// A product the store does not know, without an error, is not reported either.
TEST_F(OddPurchasesTest, AVersion2ProductTheStoreDoesNotKnowIsNotReported) {
  reporter()->reportTransactionWithProductID(
      "unknown_thing", "3001", "3001", std::nullopt, 1, false, false, 1, at("2026-03-01T10:00:00Z"),
      at("2026-03-01T10:00:00Z"), std::nullopt, std::nullopt, "Production", true);
  env().drain();
  EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
  EXPECT_TRUE(logged().has(21027));
}

// Without a receipt location, or with an empty receipt file, the items gathered so far stay.
TEST_F(OddPurchasesTest, AReceiptThatCannotBeReadKeepsTheItemsGathered) {
  Store::current()->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  reporter()->reportTransactionWithProductID(
      "gem_pack", "8001", "8001", std::nullopt, 1, false, false, 1, at("2026-03-01T10:00:00Z"),
      at("2026-03-01T10:00:00Z"), std::nullopt, std::nullopt, "Production", true);
  env().drain();
  ASSERT_TRUE(reporter()->allPurchaseItems());
  ASSERT_TRUE(platform::files::writeAtomically(env().bundle().appStoreReceiptPath(), {}).ok());
  reporter()->parsePurchasedItemsFromReceipt();
  ASSERT_TRUE(reporter()->allPurchaseItems());
  EXPECT_EQ(reporter()->allPurchaseItems()->size(), 1u);
  setInfo("RozororuAppStoreReceiptURLCheckEnabled", Value(false));
  reporter()->parsePurchasedItemsFromReceipt();
  ASSERT_TRUE(reporter()->allPurchaseItems());
  EXPECT_EQ(reporter()->allPurchaseItems()->size(), 1u);
  EXPECT_FALSE(logged().has(21028));
}

// A purchased transaction that carries an error and no identifier has no fingerprint; the log
// names the error's code.
TEST_F(OddPurchasesTest, ATransactionWithAnErrorAndNoIdentifierLogsTheErrorCode) {
  platform::storekit::SKPaymentTransaction t;
  t.error = platform::Error("SKErrorDomain", 4, "payment not allowed");
  EXPECT_FALSE(APMInAppPurchaseTransactionReporter::transactionFingerprint(&t));
  const auto* line = logged().find(21015);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->contexts.size(), 1u);
  EXPECT_EQ(line->contexts[0].integer(), 4);
}

// Without any receipt items a purchase is not confirmed: it is reported as invalid.
TEST_F(OddPurchasesTest, WithoutReceiptItemsAPurchaseIsInvalid) {
  const SKProduct gems{"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt};
  auto p = APMInAppPurchaseEventParametersFromProductAndTransactionFields(
      gems, 1, "1000", "1000", at("2026-03-01T10:00:00Z"), std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[Value("invalid")], Value(int64_t{1}));
  EXPECT_TRUE(logged().has(40020));
}

// A sandbox receipt marks a validated purchase as sandbox whatever the environment says.
TEST_F(OddPurchasesTest, ASandboxReceiptMarksAProductionPurchaseAsSandbox) {
  Store::current()->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  ASSERT_TRUE(platform::files::writeAtomically(
                  env().bundle().appStoreReceiptPath().parent_path() / "sandboxReceipt",
                  platform::Bytes{0x30, 0x00})
                  .ok());
  reporter()->reportTransactionWithProductID(
      "gem_pack", "8101", "8101", std::nullopt, 1, false, false, 1, at("2026-03-01T10:00:00Z"),
      at("2026-03-01T10:00:00Z"), std::nullopt, std::nullopt, "Production", true);
  env().drain();
  ASSERT_EQ(host_->events.size(), 1u) << testing::PrintToString(host_->names());
  const LoggedEvent& e = host_->events.back();
  EXPECT_EQ(e.name, "_iap");
  EXPECT_EQ(e.integer("validated"), 1);
  EXPECT_EQ(e.integer("sandbox"), 1);
}

// A store that fails the product request reports nothing for a version-2 purchase.
TEST_F(OddPurchasesTest, AVersion2PurchaseWhoseProductRequestFailsIsNotReported) {
  Store::current()->setProductRequestError(platform::Error("SKErrorDomain", 2, "offline"));
  reporter()->reportTransactionWithProductID(
      "coin_bag", "3101", "3101", std::nullopt, 1, false, false, 1, at("2026-03-01T10:00:00Z"),
      at("2026-03-01T10:00:00Z"), std::nullopt, std::nullopt, "Production", true);
  env().drain();
  EXPECT_TRUE(host_->events.empty()) << testing::PrintToString(host_->names());
  const auto* line = logged().find(21027);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->contexts.size(), 1u);
  EXPECT_EQ(line->contexts[0].error().code, 2);
}

}  // namespace
