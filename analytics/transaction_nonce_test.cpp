// A purchase's device verification is checked against the nonce the store gives, whatever
// form its text has: a UUID in either case, or a text that is no UUID at all.
#include <gtest/gtest.h>

#include "analytics/facade_test_support.h"
#include "measurement/reporting/test_support.h"
#include "platform/crypto/crypto.h"
#include "platform/storekit/storekit.h"

namespace {

namespace storekit = platform::storekit;
using platform::Value;

TEST_F(FacadeTest, ThePurchasesNonceIsCheckedInTheFormTheStoreGaveIt) {
  auto host = std::make_shared<apmtest::RecordingHost>();
  APMSetReportingHost(host);
  auto store = storekit::Store::current();
  const std::string device = "5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E";
  store->setDeviceVerificationID(device);
  store->addProduct({"lantern", "1.99", "EUR", "Lantern", std::nullopt});
  auto digest = [](const std::string& text) { return platform::crypto::sha384(text); };
  struct Case {
    const char* label;
    std::string nonce;
    platform::Bytes verification;  // what the store signed
    bool verified;
  };
  const Case cases[] = {
      {"an upper-case UUID", "A1B2C3D4-0000-4000-8000-00000000000F",
       digest("a1b2c3d4-0000-4000-8000-00000000000f5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"), true},
      {"a lower-case UUID", "a1b2c3d4-0000-4000-8000-00000000000f",
       digest("a1b2c3d4-0000-4000-8000-00000000000f5d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"), true},
      {"a text that is no UUID", "Lantern-Order-77",
       digest("lantern-order-775d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"), true},
      {"a text that is no UUID, signed over another", "Lantern-Order-77",
       digest("lantern-order-785d2f6a8c-1b3e-4c7d-9a0b-2e4f6a8c0d1e"), false},
  };
  uint64_t id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    storekit::Transaction t;
    t.id = ++id;
    t.originalID = id;
    t.productID = "lantern";
    t.productType = storekit::ProductType::consumable();
    t.purchaseDate = platform::Date{1772359200.0 + static_cast<double>(id)};
    t.originalPurchaseDate = t.purchaseDate;
    t.deviceVerification = c.verification;
    t.deviceVerificationNonce = c.nonce;
    store->addTransaction(t);
    recorder_.clear();
    RZRAnalytics::logTransaction(storekit::Transaction::all().back().transaction);
    env().drain();
    ASSERT_FALSE(host->events.empty());
    // A purchase that fails the check is logged as an invalid one.
    EXPECT_EQ(host->events.back().name, c.verified ? "_iap" : "_iapx");
    EXPECT_EQ(host->events.back().get("validated"), c.verified ? Value(int64_t{1}) : Value());
    EXPECT_EQ(recorder_.has(25058), !c.verified);
  }
}

}  // namespace
