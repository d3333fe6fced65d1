// Store receipts that are damaged, truncated or odd in the ways a device may really hold them:
// every check answers "no" (or leaves the field out) and names what it found, and nothing reads
// past the data.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/reporting/in_app_purchase_item.h"
#include "measurement/reporting/receipt_test_support.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/storekit/storekit.h"

namespace apmtest {
namespace {

using platform::Bytes;

const Bytes kDeviceID = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
const Bytes kOpaque = {0x5a, 0x01, 0x02, 0x03};

class DamagedReceiptTest : public MeasurementTest {
 protected:
  DamagedReceiptTest() { platform::storekit::Store::current()->setHardwareAddress(kDeviceID); }

  void writeReceipt(const Bytes& data) {
    auto path = env().bundle().appStoreReceiptPath();
    ASSERT_TRUE(platform::files::writeAtomically(path, data).ok());
  }
  void setInfo(const std::string& key, const platform::Value& value) {
    platform::Value info = env().bundle().infoDictionary();
    info.set(platform::Value(key), value);
    env().env().bundle = platform::Bundle::inMemory(info, env().bundle().bundlePath());
  }
};

// A receipt whose bundle-identifier attribute holds `bundleValue` as it is (whatever its
// tag and length), hashed as the store would hash it, with `version` as the version attribute.
Bytes receiptWith(const Bytes& bundleValue, const std::optional<Bytes>& version) {
  Bytes set =
      receiptAttribute(2, bundleValue) + receiptAttribute(4, kOpaque) +
      receiptAttribute(5, platform::crypto::sha256(kDeviceID + kOpaque + bundleValue)) +
      receiptAttribute(17, inAppReceipt(purchase("gem_pack", "1", "1", "2026-03-01T10:00:00Z")));
  if (version) set = set + receiptAttribute(19, *version);
  return Bytes{0x30, 0x80, 0x06, 0x09} + der(0x31, set);
}

// A bundle identifier that is not the one expected is logged but still hashed: the verdict
// stands on the hash, the log says what was odd.
TEST_F(DamagedReceiptTest, AnOddBundleIdentifierIsReportedAndStillHashed) {
  const std::string id = env().bundle().bundleIdentifier();
  struct Case {
    const char* what;
    Bytes bundleValue;
    std::vector<int64_t> codes;
  };
  const std::vector<Case> cases = {
      {"the running application's", utf8String(id), {}},
      {"too short to hold a string", Bytes{0x0C, 0x00}, {39019}},
      {"not a UTF-8 string", ia5String(id), {39020}},
      {"a length byte that disagrees",
       Bytes{0x0C, static_cast<uint8_t>(id.size() + 3)} + bytesOf(id),
       {39021}},
      {"another application's", utf8String("com.other.game"), {39022}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    APMResetReceiptChecksForTesting();
    logged().clear();
    writeReceipt(receiptWith(c.bundleValue, utf8String("1.0.0")));
    EXPECT_TRUE(APMParseData());
    for (int64_t code : {39019, 39020, 39021, 39022}) {
      const bool expected = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
      EXPECT_EQ(logged().has(code), expected) << code;
    }
  }
}

TEST_F(DamagedReceiptTest, AnOddVersionAttributeIsNotTheRunningVersion) {
  const std::string version = env().bundle().shortVersionString();
  struct Case {
    const char* what;
    std::optional<Bytes> value;
    bool same;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"the running version", utf8String(version), true, 0},
      {"no version attribute", std::nullopt, false, 39006},
      {"not a UTF-8 string", ia5String(version), true, 39007},
      {"a length byte that disagrees",
       Bytes{0x0C, static_cast<uint8_t>(version.size() + 1)} + bytesOf(version), true, 39008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    APMResetReceiptChecksForTesting();
    logged().clear();
    writeReceipt(receiptWith(utf8String(env().bundle().bundleIdentifier()), c.value));
    EXPECT_EQ(APMParseVersion(), c.same);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// The version check is made once per process: a receipt replaced later changes no answer.
TEST_F(DamagedReceiptTest, TheVersionAnswerIsKeptForTheProcess) {
  const std::string id = env().bundle().bundleIdentifier();
  writeReceipt(receiptWith(utf8String(id), utf8String(env().bundle().shortVersionString())));
  EXPECT_TRUE(APMParseVersion());
  writeReceipt(receiptWith(utf8String(id), utf8String("0.0.1")));
  EXPECT_TRUE(APMParseVersion());
}

TEST_F(DamagedReceiptTest, NoReceiptLocationOrAnEmptyDeviceIdentifierAnswersNo) {
  writeReceipt(receiptWith(utf8String(env().bundle().bundleIdentifier()), utf8String("1.0.0")));
  platform::storekit::Store::current()->setHardwareAddress(Bytes{});
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39013));

  // The application switched the receipt look-up off: there is nothing to read.
  APMResetReceiptChecksForTesting();
  logged().clear();
  platform::storekit::Store::current()->setHardwareAddress(kDeviceID);
  setInfo("RozororuAppStoreReceiptURLCheckEnabled", platform::Value(false));
  EXPECT_FALSE(APMParseData());
  EXPECT_TRUE(logged().has(39009));
  EXPECT_FALSE(APMParseVersion());
  EXPECT_TRUE(logged().has(39002));
}

TEST_F(DamagedReceiptTest, TruncatedLengthsAndPatternsMatchNothing) {
  const std::vector<int> lengthThenTag = {0x04, kAPMPatternLength, 0x0C, kAPMPatternLength};
  struct Case {
    const char* what;
    std::vector<int> pattern;
    Bytes data;
    int64_t offset;
    std::optional<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"the data ends where a length is due",
       lengthThenTag,
       {0x04, 0x82, 0x00, 0x02, 0x0C},
       0,
       std::nullopt},
      {"the data ends where a byte is due",
       {0x04, kAPMPatternLength, 0x0C, 0x01},
       {0x04, 0x82, 0x00, 0x02, 0x0C},
       0,
       std::nullopt},
      {"four length bytes running past the end",
       {0x04, kAPMPatternLength},
       {0x04, 0x84, 0, 0, 0},
       0,
       std::nullopt},
      {"a whole nested value",
       lengthThenTag,
       {0x04, 0x81, 0x03, 0x0C, 0x01, 0x61, 0x00},
       0,
       Bytes{0x61}},
      {"a pattern without a length", {0x04, 0x01}, {0x04, 0x01, 0x61, 0x00}, 0, std::nullopt},
      {"an empty pattern", {}, {0x04, 0x01, 0x61}, 0, std::nullopt},
      {"an offset negative only past 32 bits",
       {0x04, kAPMPatternLength},
       {0x04, 0x01, 0x61, 0x00},
       -(int64_t{1} << 32),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(APMMatchByteSequence(c.pattern, c.data, c.offset), c.expected);
  }
}

TEST_F(DamagedReceiptTest, OddPurchaseFieldsAreLeftOutOrReadWhole) {
  // Attributes written by hand inside one purchase, after the usual ones.
  auto withExtra = [](const ReceiptPurchase& p, const Bytes& extra) {
    Bytes set = inAppReceipt(p);
    // Drop the SET's header and wrap again with the extra attributes inside.
    const size_t header = set[1] < 0x80 ? 2 : 2 + (set[1] & 0x7f);
    Bytes inner(set.begin() + static_cast<std::ptrdiff_t>(header), set.end());
    return Bytes{0x30, 0x80, 0x06, 0x09} +
           der(0x31, receiptAttribute(17, der(0x31, inner + extra)));
  };
  ReceiptPurchase renewal = purchase("season_pass", "7002", "7001", "2026-04-01T10:00:00Z", 3);

  // A purchase type of two bytes is no purchase type; the other fields are still read.
  ReceiptPurchase wideType = renewal;
  wideType.purchaseType = 300;
  auto items = APMParsePurchaseItems(buildReceipt([&] {
    ReceiptPlan s;
    s.purchases = {wideType};
    return s;
  }()));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_FALSE((*items)[0].purchaseType);
  EXPECT_EQ((*items)[0].transactionID, "7002");
  EXPECT_EQ((*items)[0].originalPurchaseDateIA5String, "2026-04-01T10:00:00Z");

  // A web order line item of nine bytes (a sign byte before eight) keeps its eight low bytes.
  ReceiptPurchase bigOrder = renewal;
  bigOrder.webOrderLineItemID = 0x8000000000000001ull;
  items = APMParsePurchaseItems(buildReceipt([&] {
    ReceiptPlan s;
    s.purchases = {bigOrder};
    return s;
  }()));
  ASSERT_TRUE(items && items->size() == 1u);
  EXPECT_EQ((*items)[0].webOrderLineItemID, 0x8000000000000001ull);

  // A cancellation date, and a free-trial flag of two bytes that sets nothing.
  items = APMParsePurchaseItems(
      withExtra(renewal, receiptAttribute(1712, ia5String("2026-04-02T10:00:00Z")) +
                             receiptAttribute(1713, der(0x02, {0x00, 0x01}))));
  ASSERT_TRUE(items && items->size() == 1u);
  EXPECT_EQ((*items)[0].cancellationDateIA5String, "2026-04-02T10:00:00Z");
  EXPECT_FALSE((*items)[0].isFreeTrial());
  EXPECT_EQ((*items)[0].productID, "season_pass");

  // Data without any purchase holds no items, which is not the same as no data.
  items = APMParsePurchaseItems(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

TEST_F(DamagedReceiptTest, ItemsWithoutAReadableDateNeverMatchADate) {
  std::vector<APMInAppPurchaseItem> items(4);
  const std::optional<std::string> dates[] = {"2026-03-01T10:00:00Z", std::nullopt, "2026-03-01",
                                              "2026-03-01 10:00:00Z"};
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].productID = "gem_pack";
    items[i].transactionID = std::to_string(i);
    items[i].purchaseDateIA5String = dates[i];
  }
  auto march1 = platform::dates::parseISO8601("2026-03-01T10:00:00Z");
  auto found = APMMatchingInAppPurchaseItems(items, std::nullopt, march1);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].transactionID, "0");
  // By product alone the undated ones are kept, before the dated one.
  found = APMMatchingInAppPurchaseItems(items, "gem_pack", std::nullopt);
  ASSERT_TRUE(found);
  std::vector<std::string> order;
  for (const auto& item : *found) order.push_back(*item.transactionID);
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "0"}));
  EXPECT_FALSE(APMDateFromIA5String("2026-03-01"));
  EXPECT_FALSE(APMDateFromIA5String("2026-03-01 10:00:00Z"));
  EXPECT_TRUE(APMDateFromIA5String("2026-03-01T10:00:00Z"));
}

}  // namespace
}  // namespace apmtest
