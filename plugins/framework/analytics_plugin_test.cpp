#include "plugins/framework/analytics_plugin.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/storage/database.h"
#include "testing/dart_peer.h"

namespace plugins::framework {
namespace {

namespace pigeon = platform::flutter::pigeon;
using platform::Bytes;
using platform::List;
using platform::Value;
using platform::flutter::FlutterEngine;

class AnalyticsPluginTest : public apmtest::EngineTest {
 protected:
  AnalyticsPluginTest() {
    coretest::resetProcessState();
    RZRAnalytics::resetForTesting();
    engine_ = FlutterEngine::initWithName("razivozev");
    peer_ = testkit::DartPeer::attach(engine_, [this] { env().drain(); });
    engine_->runWithEntrypoint();
    RozororuAnalyticsPlugin::registerWithRegistrar(
        engine_->registrarForPlugin("RozororuAnalyticsPlugin"));
  }
  ~AnalyticsPluginTest() override {
    RZRAnalytics::resetForTesting();
    coretest::resetProcessState();
  }

  void configureDefaultApp() {
    auto options = std::make_shared<RZROptions>(std::string("1:1234567890:ios:feedc0de"),
                                                std::string("123456"));
    options->setAPIKey(std::string("Arazivozev-test-key-0000000000000000000"));
    options->setProjectID(std::string("project-one"));
    RZRApp::configureWithOptions(options);
    env().drain();
  }

  List call(const std::string& method, const Value& args = Value()) {
    auto codec = RozororuAnalyticsMessagesPigeonCodec::sharedInstance();
    auto reply =
        peer_->send(pigeon::channelName(kAnalyticsPackage, "RozororuAnalyticsHostApi", method),
                    *codec->encode(args));
    env().drain();
    EXPECT_TRUE(reply) << method;
    if (!reply) return {};
    auto decoded = codec->decode(*reply);
    return decoded.ok() && decoded->isList() ? *decoded->listIf() : List{};
  }

  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }

  std::shared_ptr<FlutterEngine> engine_;
  std::shared_ptr<testkit::DartPeer> peer_;
};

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
  auto rows = rawEvents();
  std::vector<std::string> names;
  for (const auto& r : rows) {
    if (r.rawEvent().origin() == "app") names.push_back(r.rawEvent().name());
  }
  ASSERT_EQ(names, (std::vector<std::string>{"level_complete", "checkout_step"}));
  for (const auto& r : rows) {
    if (r.rawEvent().name() == "level_complete") {
      EXPECT_EQ(r.rawEvent().parameters().at("score").int64Value(), 7);
    }
    if (r.rawEvent().name() == "checkout_step") {
      EXPECT_FALSE(r.rawEvent().parameters().contains("score"));
    }
  }
}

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
  ASSERT_EQ(early.size(), 3u);
  EXPECT_EQ(early[1], Value("NSError"));
  EXPECT_NE(early[0].asString().find("Analytics uninitialized"), std::string::npos);

  configureDefaultApp();
  auto instance = call("getAppInstanceId");
  ASSERT_EQ(instance.size(), 1u);
  EXPECT_EQ(instance[0], Value(identity_->instanceID));
}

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

TEST_F(AnalyticsPluginTest, MalformedRequestsGetErrorRepliesOnEveryChannel) {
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
    EXPECT_EQ(call(method, Value("not a list")).size(), 3u) << method;
    EXPECT_EQ(call(method, Value::list({Value(Bytes{1})})).size(), 3u) << method;
  }
  EXPECT_EQ(call("setUserProperty", Value::list({"tier"})).size(), 3u);
}

TEST_F(AnalyticsPluginTest, OtherMethodsForwardAndAnswerNull) {
  configureDefaultApp();
  const List kNull{Value()};
  EXPECT_EQ(call("setUserId", Value::list({Value()})), kNull);
  EXPECT_EQ(call("setUserProperty", Value::list({"tier", "gold"})), kNull);
  EXPECT_EQ(call("setSessionTimeoutDuration", Value::list({int64_t{-5}})), kNull);
  EXPECT_EQ(call("setDefaultEventParameters", Value::list({Value{{"level", 3}}})), kNull);
  EXPECT_EQ(
      call("initiateOnDeviceConversionMeasurement",
           Value::list({Value{{"emailAddress", "a@b.example"}, {"hashedPhoneNumber", "abc"}}})),
      kNull);
  EXPECT_EQ(call("setAnalyticsCollectionEnabled", Value::list({true})), kNull);
  EXPECT_EQ(call("resetAnalyticsData"), kNull);
}

}  // namespace
}  // namespace plugins::framework
