/*
 * Checks the receipt reader against receipts built from a plan. These tests change pieces of a
 * plan that otherwise validates, have buildReceipt turn it into bytes, and either write them where
 * the application's receipt is looked for or hand them straight to the purchase parser. Because
 * the verdict and the version check keep their first answer, a test that writes several receipts
 * has to reset them before it can see a new result. The remaining tests give the byte matcher, the
 * filter by product and date and the transaction check inputs made by hand.
 */
#include "measurement/reporting/in_app_purchase_item.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/reporting/receipt_test_support.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/storekit/storekit.h"

namespace apmtest {
namespace {

using platform::Bytes;

// Both the store and the plan receive this address, so the digest in a built receipt fits the
// device; tests break the match by changing one side.
const Bytes kDeviceID = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

// The transaction is its own original, so one id fills both fields.
ReceiptPurchase consumable(const std::string& id, const std::string& date) {
  return purchase("gem_pack", id, id, date);
}

class ReceiptTest : public MeasurementTest {
 protected:
  ReceiptTest() { platform::storekit::Store::current()->setHardwareAddress(kDeviceID); }

  // The name picks a file beside the default receipt path; the sandbox test passes another one.
  void writeReceipt(const Bytes& data, const char* name = "receipt") {
    auto path = env().bundle().appStoreReceiptPath().parent_path() / name;
    ASSERT_TRUE(platform::files::writeAtomically(path, data).ok());
  }
  ReceiptPlan plan() {
    ReceiptPlan s;
    s.deviceID = kDeviceID;
    s.purchases = {consumable("1000", "2026-03-01T10:00:00Z")};
    return s;
  }
};

TEST_F(ReceiptTest, TheVerdictNeedsEveryPieceAndAHashOfThisDevice) {
  struct Case {
    const char* name;
    std::function<void(ReceiptPlan&)> change;
    bool verdict;
    int64_t code;  // the line that explains it; 0 for none
  };
  // The unchanged plan carries a SHA-256 digest, so that case needs no change. With another
  // application's identifier the digest is built over that identifier too, which is why the case
  // still passes with just a logged mismatch.
  const std::vector<Case> cases = {
      {"SHA-1 digest", [](ReceiptPlan& s) { s.hash = ReceiptHash::Sha1; }, true, 0},
      {"SHA-256 digest", [](ReceiptPlan&) {}, true, 0},
      {"another device's digest", [](ReceiptPlan& s) { s.hash = ReceiptHash::Wrong; }, false,
       39018},
      {"no hash", [](ReceiptPlan& s) { s.hash = ReceiptHash::None; }, false, 39017},
      {"no opaque value", [](ReceiptPlan& s) { s.withOpaque = false; }, false, 39015},
      {"no bundle identifier", [](ReceiptPlan& s) { s.withBundleID = false; }, false, 39016},
      {"no purchases", [](ReceiptPlan& s) { s.purchases.clear(); }, false, 39014},
      // Another application's identifier is reported and still hashed.
      {"another application", [](ReceiptPlan& s) { s.bundleID = "com.other.game"; }, true, 39022},
      // A 200-byte opaque value takes a long-form length and is hashed whole.
      {"long opaque value", [](ReceiptPlan& s) { s.opaque = Bytes(200, 0x7c); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the first case's verdict would answer for all the others.
    APMResetReceiptChecksForTesting();
    logged().clear();
    ReceiptPlan s = plan();
    c.change(s);
    writeReceipt(buildReceipt(s));
    EXPECT_EQ(APMParseData(), c.verdict);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
    // A line from this list other than the expected one would mean that the case met a second
    // problem besides the intended one.
    for (int64_t code : {39014, 39015, 39016, 39017, 39018, 39022}) {
      if (code != c.code) {
        EXPECT_FALSE(logged().has(code)) << code;
      }
    }
  }
}

TEST_F(ReceiptTest, TheVerdictIsKeptForTheProcess) {
  writeReceipt(buildReceipt(plan()));
  EXPECT_TRUE(APMParseData());
  // A receipt with a wrong digest would be refused if it were read, so the second true can only be
  // the kept answer.
  ReceiptPlan other = plan();
  other.hash = ReceiptHash::Wrong;
  writeReceipt(buildReceipt(other));
  EXPECT_TRUE(APMParseData());
}

TEST_F(ReceiptTest, MissingReceiptsAndDevicesAnswerNo) {
  // Nothing has been written yet. A false answer is kept as well, so each stage below starts with
  // a reset.
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39009));
  EXPECT_FALSE(APMParseVersion());
  EXPECT_TRUE(logged().has(39002));

  APMResetReceiptChecksForTesting();
  writeReceipt({});
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39011));
  EXPECT_FALSE(APMParseVersion());
  EXPECT_TRUE(logged().has(39004));

  APMResetReceiptChecksForTesting();
  writeReceipt(buildReceipt(plan()));
  // The receipt itself is good here, so the refusal comes from the missing device address alone.
  platform::storekit::Store::current()->setHardwareAddress(std::nullopt);
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39013));
}

// The same bytes validate under the default name; under this one the verdict is no and the version
// passes, both decided before the file is read.
TEST_F(ReceiptTest, ASandboxReceiptIsNeverValidatedButItsVersionPasses) {
  writeReceipt(buildReceipt(plan()), "sandboxReceipt");
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39001));
  EXPECT_TRUE(APMParseVersion());
}

TEST_F(ReceiptTest, TheVersionCheckComparesWithTheRunningVersion) {
  struct Case {
    std::string version;
    bool same;
    int64_t code;
  };
  // An empty version leaves just the tag and length, two bytes, which counts as too short. A plain
  // mismatch has no line of its own, so its code is 0 and the log goes unchecked.
  const std::vector<Case> cases = {{"1.0.0", true, 0}, {"0.9.0", false, 0}, {"", false, 39006}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    APMResetReceiptChecksForTesting();
    logged().clear();
    ReceiptPlan s = plan();
    s.version = c.version;
    writeReceipt(buildReceipt(s));
    EXPECT_EQ(APMParseVersion(), c.same);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

TEST_F(ReceiptTest, PurchaseItemsCarryEveryField) {
  ReceiptPurchase renewal = purchase("season_pass", "2002", "2001", "2026-04-01T10:00:00Z", 3);
  // Eight different bytes make a swapped order or a lost byte show.
  renewal.webOrderLineItemID = 0x1122334455667788ull;
  renewal.freeTrial = 0;
  renewal.introductoryOffer = 1;
  renewal.expirationDate = "2026-05-01T10:00:00Z";
  ReceiptPlan s = plan();
  s.purchases.push_back(renewal);
  auto items = APMParsePurchaseItems(buildReceipt(s));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const APMInAppPurchaseItem& first = (*items)[0];
  EXPECT_EQ(first.productID, "gem_pack");
  EXPECT_EQ(first.transactionID, "1000");
  EXPECT_EQ(first.purchaseType, 1);
  // A web order line item of 0 is none.
  EXPECT_FALSE(first.webOrderLineItemID);
  const APMInAppPurchaseItem& second = (*items)[1];
  EXPECT_EQ(second.productID, "season_pass");
  EXPECT_EQ(second.transactionID, "2002");
  EXPECT_EQ(second.originalTransactionID, "2001");
  EXPECT_EQ(second.purchaseDateIA5String, "2026-04-01T10:00:00Z");
  EXPECT_EQ(second.originalPurchaseDateIA5String, "2026-04-01T10:00:00Z");
  EXPECT_EQ(second.subscriptionExpirationDateIA5String, "2026-05-01T10:00:00Z");
  EXPECT_EQ(second.purchaseType, 3);
  EXPECT_EQ(second.webOrderLineItemID, 0x1122334455667788ull);
  EXPECT_FALSE(second.isFreeTrial());
  EXPECT_TRUE(second.isIntroductoryOffer());
  // Empty data answers nullopt, not an empty list.
  EXPECT_FALSE(APMParsePurchaseItems({}));
}

// A purchase without a product names nothing to report; the next purchase starts a new item.
TEST_F(ReceiptTest, AnItemWithoutAProductIsLeftOut) {
  ReceiptPlan s = plan();
  s.purchases.push_back(purchase("", "1500", "1500", "2026-03-02T10:00:00Z"));
  s.purchases.push_back(purchase("castle_skin", "3001", "3001", "2026-03-03T10:00:00Z", 0));
  auto items = APMParsePurchaseItems(buildReceipt(s));
  ASSERT_TRUE(items);
  std::vector<std::string> transactions;
  // The IDs show both which purchases are kept and that they stay in receipt order.
  for (const auto& item : *items) transactions.push_back(item.transactionID.value_or(""));
  EXPECT_EQ(transactions, (std::vector<std::string>{"1000", "3001"}));
}

TEST_F(ReceiptTest, AnUnexpectedTrialByteIsReportedAndLeavesTheFlagOff) {
  ReceiptPurchase trial = purchase("season_pass", "3001", "3001", "2026-04-01T10:00:00Z", 3);
  // Both values lie above 1, the only one that sets a flag.
  trial.freeTrial = 2;
  trial.introductoryOffer = 7;
  ReceiptPlan s = plan();
  s.purchases = {trial};
  auto items = APMParsePurchaseItems(buildReceipt(s));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_FALSE((*items)[0].isFreeTrial());
  EXPECT_FALSE((*items)[0].isIntroductoryOffer());
  EXPECT_TRUE(logged().has(39025));
  EXPECT_TRUE(logged().has(39028));
}

TEST_F(ReceiptTest, ValuesOf128BytesOrMoreAreReadWhole) {
  // 127 is the last length that fits one byte, 7F; 128 becomes 81 80 and 300 becomes 82 01 2C.
  // Even at 127 the enclosing OCTET STRING holds 129 bytes and needs the long form. The
  // transaction ID shows that the scan still finds the other fields.
  for (size_t size : {127u, 128u, 200u, 300u}) {
    SCOPED_TRACE(size);
    const std::string longID(size, 'p');
    ReceiptPlan s = plan();
    s.purchases = {purchase(longID, "4001", "4001", "2026-04-01T10:00:00Z")};
    auto items = APMParsePurchaseItems(buildReceipt(s));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].productID, longID);
    EXPECT_EQ((*items)[0].transactionID, "4001");
  }
}

TEST_F(ReceiptTest, PatternsMatchOnlyWhereTheDataHoldsThem) {
  const std::vector<int> pattern = {0x04, kAPMPatternLength};
  const Bytes value(200, 0xab);
  // The element starts at offset 1 as 04 81 C8, followed by its 200 bytes.
  const Bytes data = Bytes{0x00} + der(0x04, value) + Bytes{0x00};
  struct Case {
    const char* name;
    Bytes data;
    int64_t offset;
    std::optional<size_t> size;
  };
  // Offset 2^31 is positive in 64 bits but negative once cut to 32. 82 01 00 announces 256 bytes
  // with one left, and 85 announces five length bytes where four are the most accepted.
  const std::vector<Case> cases = {
      {"long form", data, 1, 200},
      {"wrong offset", data, 0, std::nullopt},
      {"negative offset", data, -1, std::nullopt},
      {"offset past the end", data, 1000, std::nullopt},
      {"32-bit negative offset", data, int64_t{1} << 31, std::nullopt},
      {"short form", {0x04, 0x02, 0x61, 0x62, 0x00}, 0, 2},
      {"zero length", {0x04, 0x00, 0x00}, 0, std::nullopt},
      {"value past the end", {0x04, 0x05, 0x61, 0x62}, 0, std::nullopt},
      {"indefinite length", {0x04, 0x80, 0x61, 0x62}, 0, std::nullopt},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0x61}, 0, std::nullopt},
      {"long length past the end", {0x04, 0x82, 0x01, 0x00, 0x61}, 0, std::nullopt},
      {"empty data", {}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matched = APMMatchByteSequence(pattern, c.data, c.offset);
    ASSERT_EQ(matched.has_value(), c.size.has_value());
    if (matched) {
      EXPECT_EQ(matched->size(), *c.size);
    }
  }
  // The wildcard byte serves as the count: 01 asks for one byte, 61.
  EXPECT_EQ(APMMatchByteSequence({0x04, kAPMPatternAnyByte}, {0x04, 0x01, 0x61, 0x00}, 0),
            Bytes{0x61});
}

TEST_F(ReceiptTest, MatchesAreSortedOldestFirstAndNeedBothFactsWhenBothAreGiven) {
  std::vector<APMInAppPurchaseItem> items(4);
  // The third date is 10:00 UTC written with a +01:00 zone, so it sorts between March 1 and March
  // 5. Items 1 and 3 share a moment and differ in product.
  const char* dates[] = {"2026-03-05T10:00:00Z", "2026-03-01T10:00:00Z",
                         "2026-03-03T11:00:00+01:00", "2026-03-01T10:00:00Z"};
  const char* products[] = {"gem_pack", "gem_pack", "gem_pack", "coin_bag"};
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].productID = products[i];
    items[i].transactionID = std::to_string(i);
    items[i].purchaseDateIA5String = dates[i];
  }
  // Nullopt and an empty list both come out empty here, so the calls below that must tell them
  // apart look at the optional itself.
  auto ids = [](const std::optional<std::vector<APMInAppPurchaseItem>>& found) {
    std::vector<std::string> out;
    for (const auto& item : found.value_or(std::vector<APMInAppPurchaseItem>{}))
      out.push_back(*item.transactionID);
    return out;
  };
  auto march1 = platform::dates::parseISO8601("2026-03-01T10:00:00Z");
  EXPECT_EQ(ids(APMMatchingInAppPurchaseItems(items, "gem_pack", std::nullopt)),
            (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_EQ(ids(APMMatchingInAppPurchaseItems(items, std::nullopt, march1)),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids(APMMatchingInAppPurchaseItems(items, "gem_pack", march1)),
            (std::vector<std::string>{"1"}));
  auto none = APMMatchingInAppPurchaseItems(items, "season_pass", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(APMMatchingInAppPurchaseItems(items, "", std::nullopt));
  EXPECT_FALSE(APMMatchingInAppPurchaseItems({}, "gem_pack", march1));
}

TEST_F(ReceiptTest, DeviceVerificationIgnoresLetterCase) {
  const std::string nonce = "A1B2C3D4-0000-4000-8000-00000000000F";
  const std::string id = "5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E";
  // The digest is taken over both texts in lower case, nonce first, without a separator; the
  // swapped call below therefore fails.
  const Bytes good = platform::crypto::sha384(
      std::string("a1b2c3d4-0000-4000-8000-00000000000f5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"));
  EXPECT_TRUE(APMIsValidTransactionDeviceVerification(good, id, nonce));
  EXPECT_TRUE(APMIsValidTransactionDeviceVerification(good, "5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e",
                                                      "a1b2c3d4-0000-4000-8000-00000000000f"));
  EXPECT_FALSE(APMIsValidTransactionDeviceVerification(good, std::nullopt, nonce));
  EXPECT_FALSE(APMIsValidTransactionDeviceVerification(good, nonce, id));
  EXPECT_FALSE(APMIsValidTransactionDeviceVerification({}, id, nonce));
}

}  // namespace
}  // namespace apmtest
