/*
 * Tests the analytics plugin from the channel message down to what the engine stores. Most tests
 * send a method name and an argument list through call() and compare the reply list: one element
 * for a value, three for an error. They then look at raw events, settings or log codes to see that
 * the call took effect. PluginTransactionTest adds a store with products and a purchase history,
 * and PluginConversionTest swaps in recording reporters before the app is configured. Tests that
 * need a running engine call configureDefaultApp() first, directly or through their fixture's
 * constructor.
 */
#include "plugins/framework/analytics_plugin.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/recording_reporters_test_support.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/storage/database.h"
#include "platform/foundation/date.h"
#include "platform/storekit/storekit.h"
#include "plugins/framework/analytics_plugin_test_support.h"

namespace plugins::framework {
namespace {

using platform::Bytes;
using platform::List;
using platform::Value;

class AnalyticsPluginTest : public plugintest::AnalyticsPluginFixture {
 protected:
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
};

// Sends four events, of which one has no name and two have unusable parameters. All four are
// answered with null, so the stored rows are what tells them apart.
TEST_F(AnalyticsPluginTest, LogEventTakesTheNameAndOnlyAMapOfParameters) {
  configureDefaultApp();
  const List kNull{Value()};
  EXPECT_EQ(call("logEvent", Value::list({Value{{"eventName", "level_complete"},
                                                {"parameters", Value{{"score", 7}}}}})),
            kNull);
  EXPECT_EQ(call("logEvent", Value::list({Value{{"parameters", Value{{"score", 7}}}}})), kNull);
  EXPECT_EQ(
      call("logEvent", Value::list({Value{{"eventName", "checkout_step"}, {"parameters", 12}}})),
      kNull);
  // A key that is no text makes the whole map no parameters.
  Value mixed{{"score", 7}};
  // An integer key next to the valid "score" key makes the map mixed; "score" must then be missing
  // from the stored event too.
  mixed.set(Value(int64_t{1}), Value("one"));
  EXPECT_EQ(
      call("logEvent", Value::list({Value{{"eventName", "mixed_keys"}, {"parameters", mixed}}})),
      kNull);
  auto rows = rawEvents();
  std::vector<std::string> names;
  for (const auto& r : rows) {
    // Keeps the events logged through the API and leaves out rows of another origin, which would
    // upset the exact comparison below.
    if (r.rawEvent().origin() == "app") names.push_back(r.rawEvent().name());
  }
  // Three names for four calls: the request without an eventName left no row, and the others kept
  // their order.
  ASSERT_EQ(names, (std::vector<std::string>{"level_complete", "checkout_step", "mixed_keys"}));
  for (const auto& r : rows) {
    if (r.rawEvent().name() == "level_complete") {
      EXPECT_EQ(r.rawEvent().parameters().at("score").int64Value(), 7);
    }
    if (r.rawEvent().name() == "checkout_step" || r.rawEvent().name() == "mixed_keys") {
      EXPECT_FALSE(r.rawEvent().parameters().contains("score"));
    }
  }
}

TEST(AnalyticsMessages, EventRecordsTravelAsTheirMarkerAndCompareByContent) {
  namespace pigeon = platform::flutter::pigeon;
  auto codec = RozororuAnalyticsMessagesPigeonCodec::sharedInstance();
  const AnalyticsEvent bare{"level_complete", std::nullopt};
  auto bytes = codec->encode(pigeon::toValue(bare));
  ASSERT_TRUE(bytes.ok());
  ASSERT_FALSE(bytes->empty());
  // The first byte is the record's kMarker, which tells the codec to read an AnalyticsEvent and
  // not a plain list.
  EXPECT_EQ((*bytes)[0], 129);
  auto decoded = codec->decode(*bytes);
  ASSERT_TRUE(decoded.ok());
  auto back = pigeon::as<AnalyticsEvent>(*decoded);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->parameters);
  EXPECT_EQ(*back, bare);

  const auto hashOf = [](const AnalyticsEvent& event) {
    pigeon::Hasher hasher;
    event.hash(hasher);
    return hasher.finalize();
  };
  // The same two entries are inserted in opposite orders, so equality and hash must depend on
  // content and not on insertion order.
  platform::Map forward, backward;
  forward.emplace(Value("a"), Value(1));
  forward.emplace(Value("b"), Value("x"));
  backward.emplace(Value("b"), Value("x"));
  backward.emplace(Value("a"), Value(1));
  const AnalyticsEvent one{"level_complete", forward}, two{"level_complete", backward};
  EXPECT_EQ(one, two);
  EXPECT_EQ(hashOf(one), hashOf(two));
  // An empty parameter map is not the same as no parameters, so the two records must differ
  // although their names match.
  const AnalyticsEvent empty{"level_complete", platform::Map{}};
  EXPECT_FALSE(empty == bare);
  EXPECT_FALSE(one == (AnalyticsEvent{"level_start", forward}));
}

// One type is granted, one denied, one null and one missing. The last two must not show up in the
// settings at all, since an entry saying "denied" would be a choice the user did not make.
TEST_F(AnalyticsPluginTest, ConsentIsBridgedToTheFacade) {
  configureDefaultApp();
  call("setConsent", Value::list({Value{{"adStorageConsentGranted", true},
                                        {"adUserDataConsentGranted", false},
                                        {"analyticsStorageConsentGranted", Value()}}}));
  EXPECT_EQ(APMAnalyticsConsent::consentSettings3P(),
            (Value{{"ad_storage", "granted"}, {"ad_user_data", "denied"}}));
}

TEST_F(AnalyticsPluginTest, HexStringToData) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  // The last text is split into two literals because a hex escape takes in every hex digit that
  // follows, so the "1" would become part of the second escape. It is two characters but three
  // bytes, and is refused for its odd byte count.
  const Case cases[] = {
      {"", Bytes{}},
      {"abc", std::nullopt},
      {"0A1b", Bytes{0x0A, 0x1B}},
      {"zz", std::nullopt},
      {"+f", Bytes{0x0F}},
      {"-0", Bytes{0x00}},
      {"-1", std::nullopt},
      {"\xc3\xa9"
       "1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RozororuAnalyticsPlugin::hexStringToData(c.text), c.bytes) << c.text;
  }
}

TEST_F(AnalyticsPluginTest, SessionAndInstanceIdentifiers) {
  // Before start the facade's completion carries an error, answered as a native error.
  auto early = call("getSessionId");
  // A native error is a three-element reply with the printed error first and the type name second;
  // a success has a single element.
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[1], Value("NSError"));
  EXPECT_NE(early[0].asString().find("Analytics uninitialized"), std::string::npos);

  configureDefaultApp();
  auto instance = call("getAppInstanceId");
  ASSERT_EQ(instance.size(), 1u);
  EXPECT_EQ(instance[0], Value(identity_->instanceID));

  // With analytics storage denied the facade has no identifier to give.
  call("setConsent", Value::list({Value{{"analyticsStorageConsentGranted", false}}}));
  // The reply is a success holding null and not an error, so the Dart side sees "no identifier".
  EXPECT_EQ(call("getAppInstanceId"), List{Value()});
}

TEST_F(AnalyticsPluginTest, PublishesNoConstantsAndFinishesAStartOverAtOnce) {
  configureDefaultApp();
  auto options = std::make_shared<RZROptions>(std::string("1:2:ios:ab"), std::string("2"));
  options->setAPIKey(std::string("Arazivozev-test-key-0000000000000000002"));
  options->setProjectID(std::string("project-two"));
  RZRApp::configureWithName("second", options);
  RozororuAnalyticsPlugin plugin;
  for (const auto& app : {RZRApp::defaultAppIfConfigured(), RZRApp::appNamed("second")}) {
    ASSERT_TRUE(app);
    EXPECT_EQ(plugin.pluginConstantsForRZRApp(*app), Value::map()) << app->name();
  }
  // The counter shows that the completion ran before the call returned, and exactly once.
  int finished = 0;
  plugin.didReinitializeRozororuCore([&] { ++finished; });
  EXPECT_EQ(finished, 1);
}

// No app is configured here, because these answers are produced before the facade is asked to log
// anything. 18446744073709551616 is one above the largest unsigned 64-bit number. "-0" parses as
// 0, so it gets as far as the search and fails there.
TEST_F(AnalyticsPluginTest, LogTransactionAnswersItsErrors) {
  struct Case {
    const char* id;
    const char* message;
  };
  const Case cases[] = {{"12x", "Invalid transactionId"},
                        {"-1", "Invalid transactionId"},
                        {"18446744073709551616", "Invalid transactionId"},
                        {"-0", "Transaction not found"},
                        {"42", "Transaction not found"}};
  for (const auto& c : cases) {
    auto reply = call("logTransaction", Value::list({c.id}));
    ASSERT_EQ(reply.size(), 3u) << c.id;
    EXPECT_EQ(reply[0], Value("rozororu_analytics"));
    EXPECT_EQ(reply[1], Value(c.message)) << c.id;
  }
}

namespace storekit = platform::storekit;

// A user's purchases in the store's history, bound to this device.
class PluginTransactionTest : public AnalyticsPluginTest {
 protected:
  static constexpr const char* kDeviceVerificationID = "5D2F6A8C-1B3E-4C7D-9A0B-2E4F6A8C0D1E";

  // The store is given its device identifier and products before the app is configured, so both
  // are in place when the engine starts. The prices return in the tests as millionths: "4.99" is
  // expected as 4990000.
  PluginTransactionTest() {
    auto store = storekit::Store::current();
    store->setDeviceVerificationID(std::string(kDeviceVerificationID));
    store->addProduct({"gem_pack", "4.99", "EUR", "Gem pack", std::nullopt});
    store->addProduct({"castle_skin", "2", "USD", "Castle skin", std::nullopt});
    store->addProduct({"season_pass", "9.99", "USD", "Season pass", std::nullopt});
    configureDefaultApp();
  }

  static storekit::Transaction transaction(uint64_t id, uint64_t original,
                                           const std::string& product, storekit::ProductType type,
                                           const char* date) {
    storekit::Transaction t;
    t.id = id;
    t.originalID = original;
    t.productID = product;
    t.productType = std::move(type);
    // The date must be valid ISO 8601 text, since the parse result is dereferenced without a
    // check.
    t.purchaseDate = *platform::dates::parseISO8601(date);
    // Both dates are equal even when id and original differ, so a renewal or restored purchase is
    // recognisable by its identifiers and not by its dates.
    t.originalPurchaseDate = t.purchaseDate;
    t.environment = "Production";
    return t;
  }
  void buy(storekit::Transaction t, bool verified = true) {
    storekit::Store::current()->addTransaction(std::move(t), verified);
  }
  static storekit::Transaction renewal(uint64_t id, uint64_t original, const char* date,
                                       bool freeTrial) {
    auto t = transaction(id, original, "season_pass", storekit::ProductType::autoRenewable(), date);
    // Gives every renewal its own order line: transaction 601 gets "5601", the number the dedupe
    // check in the renewal test uses.
    t.webOrderLineItemID = std::to_string(id + 5000);
    if (freeTrial) t.offer = storekit::TransactionOffer{"introductory", "freeTrial"};
    return t;
  }

  // The purchase events the engine stored, by name.
  std::vector<APMEvent> purchases() {
    std::vector<APMEvent> out;
    for (const auto& row : rawEvents()) {
      const auto& e = row.rawEvent();
      // A prefix match, so both "_iap" and "_iapx" are collected; tests that care about the
      // difference compare the full name.
      if (e.origin() == "auto" && e.name().rfind("_iap", 0) == 0) out.push_back(e);
      if (e.name() == "_assr" || e.name() == "_assc") out.push_back(e);
    }
    return out;
  }
  static int64_t integer(const APMEvent& e, const char* key) {
    // An absent parameter reads as -1, which keeps it apart from a stored 0 such as the price of a
    // free trial.
    auto it = e.parameters().find(key);
    return it == e.parameters().end() ? -1 : it->second.int64Value();
  }
  List logTransaction(const std::string& id) { return call("logTransaction", Value::list({id})); }
};

TEST_F(PluginTransactionTest, AVerifiedConsumableIsLoggedWithItsDedupeID) {
  buy(transaction(42, 42, "gem_pack", storekit::ProductType::consumable(), "2026-03-01T10:00:00Z"));
  EXPECT_EQ(logTransaction("42"), List{Value()});
  auto events = purchases();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name(), "_iap");
  // The expected value is computed from the same parts as the purchase: its identifier as text, no
  // order line and the product. A consumable made by transaction() carries no order line.
  EXPECT_EQ(integer(events[0], "_did"), APMTransactionDedupeID("42", std::nullopt, "gem_pack"));
  EXPECT_EQ(integer(events[0], "validated"), 1);
  EXPECT_EQ(integer(events[0], "price"), 4990000);
  EXPECT_EQ(*events[0].parameters().at("_skv").stringValue(), "2");
  EXPECT_EQ(*events[0].parameters().at("currency").stringValue(), "EUR");
}

TEST_F(PluginTransactionTest, ARestoredNonConsumableIsNotValidated) {
  // Transaction 501 points back to original 500, and that difference is what marks it as restored.
  buy(transaction(501, 500, "castle_skin", storekit::ProductType::nonConsumable(),
                  "2026-03-05T10:00:00Z"));
  EXPECT_EQ(logTransaction("501"), List{Value()});
  auto events = purchases();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name(), "_iapx");
  EXPECT_FALSE(events[0].parameters().contains("invalid"));
  EXPECT_FALSE(events[0].parameters().contains("validated"));
}

TEST_F(PluginTransactionTest, RenewalsAreConversionsAfterATrialAndRenewalsAfterAPaidTerm) {
  // Two chains are set up. 601 follows 600, which was a free trial, and 701 follows 700, which was
  // paid. Both second terms are built alike, so the event name can differ only because of the term
  // before.
  buy(renewal(600, 600, "2026-03-01T10:00:00Z", /*freeTrial=*/true));
  buy(renewal(601, 600, "2026-04-01T10:00:00Z", false));
  buy(renewal(700, 700, "2026-03-02T10:00:00Z", false));
  buy(renewal(701, 700, "2026-04-02T10:00:00Z", false));
  // Logged in chain order, so events[0] to events[3] below stand for 600, 601, 700 and 701.
  for (const char* id : {"600", "601", "700", "701"})
    EXPECT_EQ(logTransaction(id), List{Value()}) << id;
  auto events = purchases();
  ASSERT_EQ(events.size(), 4u);
  // The free trial: no cost, its list price kept beside.
  EXPECT_EQ(events[0].name(), "_iap");
  // A trial costs nothing, so price and value are 0 while the 9.99 of the product is kept as
  // original_price, 9990000.
  EXPECT_EQ(integer(events[0], "price"), 0);
  EXPECT_EQ(integer(events[0], "value"), 0);
  EXPECT_EQ(integer(events[0], "original_price"), 9990000);
  EXPECT_EQ(integer(events[0], "free_trial"), 1);
  EXPECT_EQ(integer(events[0], "subscription"), 1);
  EXPECT_EQ(events[1].name(), "_assc");
  EXPECT_EQ(integer(events[1], "price"), 9990000);
  EXPECT_EQ(integer(events[1], "_did"), APMTransactionDedupeID("600", 5601, "season_pass"));
  EXPECT_EQ(events[2].name(), "_iap");
  EXPECT_EQ(events[3].name(), "_assr");
  for (const auto& e : events) {
    EXPECT_FALSE(e.parameters().contains("sub_renew"));
    EXPECT_FALSE(e.parameters().contains("sub_convert"));
  }
}

TEST_F(PluginTransactionTest, IdentifiersAreUnsigned64BitDecimals) {
  // The three purchases sit at the edges of the parser: 0, the largest unsigned 64-bit number and
  // an ordinary one. Each can be found by one spelling in the table below.
  buy(transaction(42, 42, "gem_pack", storekit::ProductType::consumable(), "2026-03-01T10:00:00Z"));
  buy(transaction(0, 0, "gem_pack", storekit::ProductType::consumable(), "2026-03-02T10:00:00Z"));
  buy(transaction(UINT64_MAX, UINT64_MAX, "gem_pack", storekit::ProductType::consumable(),
                  "2026-03-03T10:00:00Z"));
  struct Case {
    const char* id;
    std::optional<const char*> error;
  };
  // The first three spellings must reach their purchase: "+42" finds 42, "-0" finds 0 and the
  // largest number finds itself. Blanks are not trimmed, and one more than the largest number is
  // refused instead of wrapping to 0, which would wrongly find a purchase. "43" is well formed but
  // has no entry.
  const Case cases[] = {
      {"+42", std::nullopt},
      {"-0", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"12a", "Invalid transactionId"},
      {" 42", "Invalid transactionId"},
      {"42 ", "Invalid transactionId"},
      {"", "Invalid transactionId"},
      {"-42", "Invalid transactionId"},
      {"18446744073709551616", "Invalid transactionId"},
      {"43", "Transaction not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto reply = logTransaction(c.id);
    if (!c.error) {
      EXPECT_EQ(reply, List{Value()});
      continue;
    }
    EXPECT_EQ(reply, (List{Value("rozororu_analytics"), Value(*c.error), Value()}));
  }
  std::vector<std::string> ids;
  for (const auto& e : purchases()) ids.push_back(std::to_string(integer(e, "_did")));
  // One event for each of the three accepted spellings; the refused ones stored nothing.
  EXPECT_EQ(ids.size(), 3u);
  // Identifiers reach the reporter as their plain decimal text.
  auto items = APMInAppPurchaseTransactionReporter::sharedInstance()->allPurchaseItems();
  ASSERT_TRUE(items);
  std::vector<std::string> reported;
  for (const auto& item : *items) reported.push_back(*item.transactionID);
  // The reporter lists them in the reverse of the order they were logged in. "+42" and "-0" come
  // out as "42" and "0", since the number is passed on and not the caller's text.
  EXPECT_EQ(reported, (std::vector<std::string>{"18446744073709551615", "0", "42"}));
}

TEST_F(PluginTransactionTest, OnlyVerifiedEntriesOfTheHistoryAreFound) {
  buy(transaction(77, 77, "gem_pack", storekit::ProductType::consumable(), "2026-03-01T10:00:00Z"),
      /*verified=*/false);
  // An entry that fails verification gets the same answer as one that does not exist, and no event
  // is stored.
  EXPECT_EQ(logTransaction("77"),
            (List{Value("rozororu_analytics"), Value("Transaction not found"), Value()}));
  EXPECT_TRUE(purchases().empty());

  // A later verified entry of the same identifier is the one logged.
  auto later = transaction(77, 77, "castle_skin", storekit::ProductType::nonConsumable(),
                           "2026-03-02T10:00:00Z");
  buy(later);
  EXPECT_EQ(logTransaction("77"), List{Value()});
  auto events = purchases();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].parameters().at("product_id").stringValue(), "castle_skin");

  // Of two verified entries of one identifier, the later is the one logged.
  buy(transaction(78, 78, "gem_pack", storekit::ProductType::consumable(), "2026-03-03T10:00:00Z"));
  buy(transaction(78, 78, "season_pass", storekit::ProductType::nonRenewable(),
                  "2026-03-04T10:00:00Z"));
  EXPECT_EQ(logTransaction("78"), List{Value()});
  events = purchases();
  // The vector was read anew and still holds the purchase of 77, so the one for 78 is at index 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[1].parameters().at("product_id").stringValue(), "season_pass");
}

TEST_F(PluginTransactionTest, ATransactionOfAnotherDeviceIsLoggedUnverified) {
  auto t =
      transaction(88, 88, "gem_pack", storekit::ProductType::consumable(), "2026-03-01T10:00:00Z");
  // These 48 bytes do not belong to the device identifier the fixture set. The entry is still
  // added as verified, so the plugin finds it and the mismatch shows only in how the purchase is
  // reported.
  t.deviceVerification = platform::Bytes(48, 0x11);
  buy(t);
  EXPECT_EQ(logTransaction("88"), List{Value()});
  auto events = purchases();
  ASSERT_EQ(events.size(), 1u);
  // Without a receipt to confirm it, an unverified purchase is not validated.
  EXPECT_EQ(events[0].name(), "_iapx");
  // The same code must be absent in the test of a system without a release number, where the
  // transaction does belong to this device.
  EXPECT_TRUE(logged().has(25058));
}

TEST_F(AnalyticsPluginTest, LogTransactionNeedsAStoreWithATransactionHistory) {
  // 11.9 lies just below the required 12.0. The identifier "42" is well formed, so the reply can
  // only come from the version check.
  storekit::Store::current()->setInterfaceVersion(11, 9);
  EXPECT_EQ(call("logTransaction", Value::list({"42"})),
            (List{Value("rozororu_analytics"),
                  Value("logTransaction() is only supported on macOS 12.0 or newer"), Value()}));
}

// Debian testing and unstable name no release in os-release; the store's history, offers and
// environments are there all the same.
TEST_F(PluginTransactionTest, ASystemWithoutAReleaseNumberLogsTheTransactionWhole) {
  // The text has no version field, which the parser turns into "0.0.0". Read as a real release,
  // that would be older than any minimum and switch the history off.
  env().env().process.osVersion =
      platform::parseOsRelease("PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n").version;
  ASSERT_EQ(env().env().process.osVersion, "0.0.0");
  auto t = renewal(800, 800, "2026-03-01T10:00:00Z", /*freeTrial=*/true);
  t.environment = "Sandbox";
  buy(t);
  EXPECT_EQ(logTransaction("800"), List{Value()});
  auto events = purchases();
  ASSERT_EQ(events.size(), 1u);
  // The trial flag and the sandbox flag come from separate fields of the transaction, so each is
  // checked to show that neither was dropped.
  EXPECT_EQ(integer(events[0], "free_trial"), 1) << "the offer";
  EXPECT_EQ(integer(events[0], "sandbox"), 1) << "the environment";
  EXPECT_FALSE(logged().has(25058));
}

TEST_F(AnalyticsPluginTest, MalformedRequestsGetErrorRepliesOnEveryChannel) {
  // The methods that take no arguments are left out, because they have nothing to convert and
  // would accept either request.
  const char* methods[] = {"logEvent",
                           "setUserId",
                           "setUserProperty",
                           "setAnalyticsCollectionEnabled",
                           "setSessionTimeoutDuration",
                           "setConsent",
                           "setDefaultEventParameters",
                           "initiateOnDeviceConversionMeasurement",
                           "logTransaction"};
  for (const char* method : methods) {
    // Two kinds of bad request are tried on each method: a message that is not a list, and a list
    // whose entry is bytes, a type none of them takes. The nullable arguments must refuse the
    // bytes as well, since null is the only substitute they allow.
    EXPECT_EQ(call(method, Value("not a list")).size(), 3u) << method;
    EXPECT_EQ(call(method, Value::list({Value(Bytes{1})})).size(), 3u) << method;
  }
  // The second argument may be null but must be present, so a list of one is an error.
  EXPECT_EQ(call("setUserProperty", Value::list({"tier"})).size(), 3u);
}

TEST_F(AnalyticsPluginTest, OtherMethodsForwardAndAnswerNull) {
  configureDefaultApp();
  const List kNull{Value()};
  EXPECT_EQ(call("setUserId", Value::list({Value()})), kNull);
  EXPECT_EQ(call("setUserProperty", Value::list({"tier", "gold"})), kNull);
  // A negative duration is forwarded like any other number, and the caller gets null.
  EXPECT_EQ(call("setSessionTimeoutDuration", Value::list({int64_t{-5}})), kNull);
  EXPECT_EQ(call("setDefaultEventParameters", Value::list({Value{{"level", 3}}})), kNull);
  // "abc" has an odd length and is dropped, which must not turn the reply into an error.
  EXPECT_EQ(
      call("initiateOnDeviceConversionMeasurement",
           Value::list({Value{{"emailAddress", "a@b.example"}, {"hashedPhoneNumber", "abc"}}})),
      kNull);
  EXPECT_EQ(call("setAnalyticsCollectionEnabled", Value::list({true})), kNull);
  EXPECT_EQ(call("resetAnalyticsData"), kNull);
}

// What each forwarding method leaves in the engine once it has answered.
TEST_F(AnalyticsPluginTest, EachForwardingMethodReachesTheEngine) {
  configureDefaultApp();
  auto property = [&](const char* name) -> Value {
    // The lookup runs on the database queue, where the engine's own storage work is done. A failed
    // or empty lookup reads as null, and a stored value that is not text gets a marker so that it
    // cannot pass for a cleared one.
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    if (!found.ok() || !*found) return Value();
    auto text = (*found)->value().stringValue();
    return text ? Value(*text) : Value("(not text)");
  };
  auto userID = [&] { return property("_id"); };
  auto tier = [&] { return property("tier"); };
  auto enabled = [&] { return Value(engine()->isEnabled()); };
  auto timeout = [&] { return Value(engine()->sessionReporter()->timeoutSessionInterval()); };
  auto defaults = [&] { return engine()->persistedConfig()->defaultEventParameters(); };
  auto consent = [] { return APMAnalyticsConsent::consentSettings3P(); };
  // The reset is recognised by a log code, as there is no single setting to read back.
  auto wiped = [&] { return Value(logged().has(23168)); };
  struct Case {
    const char* method;
    Value arguments;
    std::function<Value()> probe;
    Value expected;
  };
  // The cases share one engine and run in order. Each clearing case follows the one that set the
  // value, so null proves a removal and not a value that was never there. Collection is switched
  // back on before the cases that follow, and the reset comes last because it wipes what the
  // others stored.
  const Case cases[] = {
      {"setUserId", Value::list({"player-7"}), userID, Value("player-7")},
      {"setUserId", Value::list({Value()}), userID, Value()},
      {"setUserProperty", Value::list({"tier", "gold"}), tier, Value("gold")},
      {"setUserProperty", Value::list({"tier", Value()}), tier, Value()},
      {"setAnalyticsCollectionEnabled", Value::list({false}), enabled, Value(false)},
      {"setAnalyticsCollectionEnabled", Value::list({true}), enabled, Value(true)},
      {"setSessionTimeoutDuration", Value::list({int64_t{1800}}), timeout, Value(1800.0)},
      {"setDefaultEventParameters", Value::list({Value{{"level", 3}}}), defaults,
       Value{{"level", 3}}},
      // Nothing clears them all.
      {"setDefaultEventParameters", Value::list({Value()}), defaults, Value::map()},
      {"setConsent",
       Value::list({Value{{"analyticsStorageConsentGranted", true},
                          {"adPersonalizationSignalsConsentGranted", false}}}),
       consent, Value{{"analytics_storage", "granted"}, {"ad_personalization", "denied"}}},
      {"resetAnalyticsData", Value(), wiped, Value(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call(c.method, c.arguments), List{Value()});
    // The reply can arrive before the engine has finished its queued work, so the queues are
    // emptied before the probe reads the result.
    env().drain();
    EXPECT_EQ(c.probe(), c.expected);
  }
}

// The plugin on an engine whose on-device conversion data is recorded.
class PluginConversionTest : public AnalyticsPluginTest {
 protected:
  PluginConversionTest() {
    // The recorder has to be installed before configureDefaultApp(), so that the engine started
    // there reports to it. The member below is already built at this point, because members are
    // initialised before the constructor body runs.
    services_.reporters = reporters_;
    APMSetEngineServices(services_);
    configureDefaultApp();
  }
  std::shared_ptr<apmtest::RecordingReporters> reporters_ =
      std::make_shared<apmtest::RecordingReporters>();
};

TEST_F(PluginConversionTest, EachGivenKeyReachesTheEngineInItsOrder) {
  const Value email{{"email_address", "kim@example.test"}};
  const Value phone{{"phone_number", "+15550100"}};
  const Value hashedEmail{{"hashed_email_address", Value(Bytes{0x0A, 0x1B})}};
  struct Case {
    Value arguments;
    std::vector<Value> handed;
  };
  // The plugin's four argument names map to the engine's own keys, and hashed values arrive as
  // bytes: "0A1b" as 0x0A 0x1B and "+f" as 0x0F. An empty string still hands on zero bytes, while
  // null and "zz" hand on nothing.
  const Case cases[] = {
      {Value{{"emailAddress", "kim@example.test"},
             {"phoneNumber", "+15550100"},
             {"hashedEmailAddress", "0A1b"},
             {"hashedPhoneNumber", "+f"}},
       {email, phone, hashedEmail, Value{{"hashed_phone_number", Value(Bytes{0x0F})}}}},
      // An odd count of digits hands nothing on for that key alone.
      {Value{{"emailAddress", "kim@example.test"},
             {"phoneNumber", "+15550100"},
             {"hashedEmailAddress", "0A1b"},
             {"hashedPhoneNumber", "abc"}},
       {email, phone, hashedEmail}},
      {Value{{"hashedEmailAddress", ""}}, {Value{{"hashed_email_address", Value(Bytes{})}}}},
      {Value{{"phoneNumber", Value()}, {"hashedPhoneNumber", "zz"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.description());
    // The recorder is shared by all cases, so what the previous case handed over has to go first.
    reporters_->userData.clear();
    EXPECT_EQ(call("initiateOnDeviceConversionMeasurement", Value::list({c.arguments})),
              List{Value()});
    // Comparing whole vectors checks the order and the count as well, so a key handed on twice or
    // out of turn fails the case.
    EXPECT_EQ(reporters_->userData, c.handed);
  }
}

}  // namespace
}  // namespace plugins::framework
