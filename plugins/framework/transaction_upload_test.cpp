// The whole road of a store purchase: the Dart side's "logTransaction" finds it in the store's
// history, the engine stores it with its lifetime value, and the batch reaches the loopback
// measurement service.
#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/upload_test_support.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "platform/foundation/date.h"
#include "platform/storekit/storekit.h"
#include "plugins/framework/analytics_plugin.h"
#include "plugins/framework/analytics_plugin_test_support.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace plugins::framework {
namespace {

namespace storekit = platform::storekit;
using platform::List;
using platform::Value;
using testkit::ScriptedReply;

// ServicesFirst comes first in the base list because bases are built in that order: the
// constructor passes services to optionsFor while it builds AnalyticsPluginFixture, so services
// must already exist by then.
class TransactionUploadTest : public testkit::ServicesFirst,
                              public plugintest::AnalyticsPluginFixture {
 protected:
  TransactionUploadTest()
      : AnalyticsPluginFixture(testkit::optionsFor(services), /*reachable=*/true) {
    // The path needs identity_, so the routes are set in the body, once both bases are built. The
    // configuration request is answered with 404 and an empty body.
    services.route("GET", "/config/app/" + identity_->dmpAppID, ScriptedReply::text(404, ""));
    services.route("POST", "/a", ScriptedReply::text(204, ""));
  }

  List logTransaction(const std::string& id) { return call("logTransaction", Value::list({id})); }

  // Keeps just the requests sent to /a, in recorded order, so a configuration fetch is never taken
  // for an upload. It filters afresh on each call, which lets the wait loops below poll it.
  std::vector<testkit::RecordedRequest> uploads() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.path == "/a") out.push_back(r);
    return out;
  }
};

TEST_F(TransactionUploadTest, APurchaseReachesTheBatchWithItsLifetimeValue) {
  auto store = storekit::Store::current();
  store->setDeviceVerificationID(std::string("5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E"));
  store->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
  storekit::Transaction gems;
  gems.id = 4242;
  gems.originalID = 4242;
  gems.productID = "gem_pack";
  gems.purchasedQuantity = 2;
  gems.purchaseDate = *platform::dates::parseISO8601("2026-03-01T10:00:00Z");
  gems.originalPurchaseDate = gems.purchaseDate;
  gems.environment = "Sandbox";
  store->addTransaction(gems);

  configureDefaultApp();
  // A list holding a single null value is the reply expected here. The check is fatal since
  // nothing below can hold if the call did not go through.
  ASSERT_EQ(logTransaction("4242"), List{Value()});

  env().scheduler().advance(15);
  // Both conditions matter: the first shows that a batch was sent, the second that the engine is
  // no longer waiting on a request when the batches are read.
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return !uploads().empty() && !engine()->isNetworkRequestPending(); }));
  std::optional<apmtest::ReceivedEvent> purchase;
  std::optional<Value> lifetimeValue;
  // The event and the user property are looked for in every bundle of every upload, so the test
  // does not depend on how the engine splits them. If several match, the last one wins.
  for (const auto& upload : uploads()) {
    for (const auto& bundle : apmtest::decodeBatch(upload.body)) {
      for (const auto& event : bundle.events)
        if (event.name == "_iap") purchase = event;
      // The property name ends in the currency of the purchase, EUR here.
      auto ltv = bundle.userProperties.find("_ltv_EUR");
      if (ltv != bundle.userProperties.end()) lifetimeValue = ltv->second;
    }
  }
  ASSERT_TRUE(purchase);
  EXPECT_EQ(purchase->params["product_id"], Value("gem_pack"));
  // Amounts are in millionths of the currency unit: 4.99 becomes 4990000, and value multiplies
  // that by the quantity, 4990000 * 2 = 9980000.
  EXPECT_EQ(purchase->params["price"], Value(int64_t{4990000}));
  EXPECT_EQ(purchase->params["value"], Value(int64_t{9980000}));
  EXPECT_EQ(purchase->params["quantity"], Value(int64_t{2}));
  EXPECT_EQ(purchase->params["currency"], Value("EUR"));
  EXPECT_EQ(purchase->params["product_name"], Value("Gem pack"));
  EXPECT_EQ(purchase->params["validated"], Value(int64_t{1}));
  EXPECT_EQ(purchase->params["sandbox"], Value(int64_t{1}));
  EXPECT_EQ(purchase->params["_skv"], Value("2"));
  EXPECT_EQ(purchase->params["_did"],
            Value(APMTransactionDedupeID("4242", std::nullopt, "gem_pack")));
  ASSERT_TRUE(lifetimeValue);
  // One purchase of 9980000 is all this test logs, so the lifetime value equals the value of that
  // event.
  EXPECT_EQ(*lifetimeValue, Value(int64_t{9980000}));
}

TEST_F(TransactionUploadTest, AnAutomaticPurchaseCarriesTheReceiptsVerdictAtUpload) {
  configureDefaultApp();
  // A purchase of the payment queue that the receipt confirmed: the verdict is added when the
  // event is bundled. This installation has no receipt, so the verdict is 0.
  APMAnalytics::logInternalEventWithOrigin("auto", "_iap",
                                           Value{{"product_id", "gem_pack"},
                                                 {"price", 4990000},
                                                 {"value", 4990000},
                                                 {"currency", "EUR"},
                                                 {"_skv", "1"}});
  // Lets the queued logging work run before the scheduler is moved on, so the event is there when
  // the upload comes due.
  env().drain();
  env().scheduler().advance(15);
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return !uploads().empty() && !engine()->isNetworkRequestPending(); }));
  std::optional<apmtest::ReceivedEvent> purchase;
  for (const auto& upload : uploads())
    for (const auto& bundle : apmtest::decodeBatch(upload.body))
      for (const auto& event : bundle.events)
        if (event.name == "_iap") purchase = event;
  ASSERT_TRUE(purchase);
  EXPECT_EQ(purchase->params["validated"], Value(int64_t{0}));
  // The key has to be missing altogether; a zero would fail too.
  EXPECT_FALSE(purchase->params.count("sandbox"));
}

}  // namespace
}  // namespace plugins::framework
