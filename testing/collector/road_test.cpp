// The whole road: a Dart-side script logs events through the analytics plugin of the built
// application, and the batch reaches the loopback measurement service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
#include "platform/foundation/plist.h"
#include "shell/app_process_test_support.h"
#include "testing/collector/batch_printer.h"
#include "testing/fake_installations.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"

namespace {

using platform::Value;

// The application identifier of the bundle's service file.
constexpr const char* kAppID = "1:000000000000:ios:0000000000000000";

constexpr const char* kAnalytics =
    "dev.flutter.pigeon.rozororu_analytics_platform_interface.RozororuAnalyticsHostApi.";

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    // The measurement configuration: "not found" unless a test gives another answer.
    services.respond("GET", "/config/app/.*", [this](const testkit::RecordedRequest&) {
      std::lock_guard lock(mutex);
      testkit::ScriptedReply reply = testkit::ScriptedReply::text(404, "");
      if (configuration) {
        reply.status = 200;
        reply.body = *configuration;
      }
      reply.delay = configurationDelay;
      return reply;
    });
    services.respond("POST", "/a", [this](const testkit::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      auto batch = collector::describeBatch(request.body);
      if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
      batches.push_back(*batch);
      return testkit::ScriptedReply::text(204, "");
    });
  }
  // The handlers use the members below.
  ~RoadTest() override { services.stop(); }

  // `launchURL`, when given, is the link the application is started with; `environment`
  // adds variables; `homeName` names the data folder. What the application logs is in the
  // output's `log`.
  shell::testsupport::AppOutput run(const Value& steps, const std::string& launchURL = {},
                                    const std::string& environment = {},
                                    const std::string& homeName = "home") {
    const auto script = dir.path() / "script.json";
    std::ofstream(script) << *platform::json::write(Value{{"steps", steps}});
    return shell::testsupport::runForJsonLines(
        "RAZIVOZEV_HOME='" + (dir.path() / homeName).string() + "' RAZIVOZEV_SERVICES='" +
        services.baseURL() + "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' " + environment +
        " timeout 60 '" + RAZIVOZEV_EXECUTABLE "' " +
        (launchURL.empty() ? "" : "'" + launchURL + "' ") + "-RZRAnalyticsDebugEnabled");
  }
  std::filesystem::path home() const { return dir.path() / "home"; }

  // What the configuration route serves from now on: `body` with 200, or 404 without one,
  // after `delay` seconds.
  void serveConfiguration(std::optional<platform::Bytes> body, double delay = 0) {
    std::lock_guard lock(mutex);
    configuration = std::move(body);
    configurationDelay = delay;
  }

  // A copy of the built application bundle with one more Info.plist key.
  std::filesystem::path bundleWithInfo(const std::string& key, const Value& value) {
    const auto built = std::filesystem::path(RAZIVOZEV_EXECUTABLE).parent_path() / "app";
    const auto copy = dir.path() / "bundle";
    std::filesystem::copy(built, copy, std::filesystem::copy_options::recursive);
    auto info = platform::plist::readFile(copy / "Info.plist");
    EXPECT_TRUE(info.ok());
    Value changed = info.ok() ? *info : Value::map();
    changed.set(Value(key), value);
    EXPECT_TRUE(platform::plist::writeFile(copy / "Info.plist", changed).ok());
    return copy;
  }

  // Every uploaded bundle.
  std::vector<Value> uploadedBundles() {
    std::lock_guard lock(mutex);
    std::vector<Value> found;
    for (const auto& batch : batches)
      for (const auto& bundle : *batch["bundles"].listIf()) found.push_back(bundle);
    return found;
  }

  // Every uploaded event of that name.
  std::vector<Value> uploadedEvents(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<Value> found;
    for (const auto& batch : batches) {
      for (const auto& bundle : *batch["bundles"].listIf()) {
        for (const auto& e : *bundle["events"].listIf()) {
          if (e["name"] == Value(name)) found.push_back(e);
        }
      }
    }
    return found;
  }

  static Value message(const std::string& method, Value value) {
    return Value{{"message", std::string(kAnalytics) + method}, {"value", std::move(value)}};
  }

  // The reply value printed for the step that sent to `method`.
  static Value replyOf(const shell::testsupport::AppOutput& output, const std::string& method) {
    for (const auto& line : output.lines) {
      if (line["message"] == Value(std::string(kAnalytics) + method)) return line["reply"];
    }
    return Value();
  }

  static Value initializeCore() {
    return Value{{"message",
                  "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
                  "initializeCore"},
                 {"value", Value()}};
  }

  testkit::TempDir dir;
  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
  std::mutex mutex;
  std::vector<Value> batches;
  std::optional<platform::Bytes> configuration;
  // Holds the first upload, which waits for the configuration, for this many seconds.
  double configurationDelay = 0;
};

TEST_F(RoadTest, ALoggedEventReachesTheServiceInAnUploadedBatch) {
  const Value steps = Value::list({
      Value{{"message",
             "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
             "initializeCore"},
            {"value", Value()}},
      message("setUserProperty", Value::list({"membership_tier", "gold"})),
      message("logEvent", Value::list({Value{{"eventName", "level_complete"},
                                             {"parameters", Value{{"level_name", "forest"},
                                                                  {"score", 4200},
                                                                  {"duration_seconds", 12.5}}}}})),
      message("getAppInstanceId", Value()),
      Value{{"wait", 3}},
  });
  auto output = run(steps);
  ASSERT_EQ(output.status, 0) << output.log;

  std::lock_guard lock(mutex);
  ASSERT_FALSE(batches.empty());
  const Value* event = nullptr;
  const Value* bundleOfEvent = nullptr;
  for (const auto& batch : batches) {
    for (const auto& bundle : *batch["bundles"].listIf()) {
      for (const auto& e : *bundle["events"].listIf()) {
        if (e["name"] == Value("level_complete")) {
          event = &e;
          bundleOfEvent = &bundle;
        }
      }
    }
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["params"]["level_name"], (Value{{"string_value", "forest"}}));
  EXPECT_EQ((*event)["params"]["score"], (Value{{"int_value", 4200}}));
  EXPECT_EQ((*event)["params"]["duration_seconds"], (Value{{"double_value", 12.5}}));
  EXPECT_EQ((*bundleOfEvent)["user_properties"]["membership_tier"]["string_value"], Value("gold"));
  EXPECT_EQ((*bundleOfEvent)["dmp_app_id"], Value(kAppID));
  auto instance = replyOf(output, "getAppInstanceId");
  ASSERT_TRUE(instance.isList());
  EXPECT_EQ((*bundleOfEvent)["app_instance_id"], instance[0]);
}

TEST_F(RoadTest, TheLinkTheApplicationIsStartedWithUploadsACampaignEvent) {
  const Value steps = Value::list({
      Value{{"message",
             "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
             "initializeCore"},
            {"value", Value()}},
      Value{{"wait", 3}},
  });
  auto output = run(steps,
                    "razivozev://promo?utm_source=newsletter&utm_medium=email"
                    "&utm_campaign=winter_sale&colour=teal");
  ASSERT_EQ(output.status, 0) << output.log;

  auto campaigns = uploadedEvents("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  const Value& params = campaigns[0]["params"];
  EXPECT_EQ(params["source"], (Value{{"string_value", "newsletter"}}));
  EXPECT_EQ(params["medium"], (Value{{"string_value", "email"}}));
  EXPECT_EQ(params["campaign"], (Value{{"string_value", "winter_sale"}}));
  EXPECT_TRUE(params["colour"].isNull()) << "keys outside the campaign keys are dropped";
  EXPECT_TRUE(params["_cc"]["int_value"].isInt()) << "the cached launch time";
  // A first launch reports the link at first open, clicked just before it.
  EXPECT_TRUE(params["click_timestamp"]["int_value"].isInt());

  // The launch link was reported once; a later start without one reports nothing more.
  {
    std::lock_guard lock(mutex);
    batches.clear();
  }
  auto later = run(steps);
  ASSERT_EQ(later.status, 0) << later.log;
  EXPECT_TRUE(uploadedEvents("_cmp").empty());
}

constexpr const char* kInitializeCore =
    "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi.initializeCore";

TEST_F(RoadTest, AnInfoPlistOptOutOfPersonalizedAdsTravelsInEveryBundleFromTheFirstOpenOn) {
  const auto bundle =
      bundleWithInfo("DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", Value(false));
  const Value steps = Value::list({
      Value{{"message", kInitializeCore}, {"value", Value()}},
      message("logEvent",
              Value::list({Value{{"eventName", "level_complete"}, {"parameters", Value::map()}}})),
      Value{{"wait", 3}},
  });
  auto output = run(steps, {}, "RAZIVOZEV_BUNDLE='" + bundle.string() + "'");
  ASSERT_EQ(output.status, 0) << output.log;

  auto bundles = uploadedBundles();
  ASSERT_FALSE(bundles.empty());
  std::vector<std::string> names;
  for (const auto& b : bundles) {
    for (const auto& e : *b["events"].listIf()) names.push_back(e["name"].asString());
    SCOPED_TRACE(*platform::json::write(b["events"]));
    EXPECT_EQ(b["user_properties"]["_npa"]["int_value"], Value(1));
  }
  for (const char* expected : {"_f", "level_complete"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

TEST_F(RoadTest, AFolderAtTheDatabasesPlaceEndsTheStartAndTheNextLaunchRunsWhole) {
  // A folder where the database file belongs: the start refuses the home, naming the place,
  // before anything is answered or any purchase is taken from the store.
  const auto blocker = home() / "Library" / "Application Support" / "Davazi" / "Measurement" /
                       "davazi-app-measurement.sql";
  std::filesystem::create_directories(blocker / "blocker");
  // A purchase the store still holds unfinished reaches the engine's payment-queue observer.
  const auto store = dir.path() / "store.json";
  std::ofstream(store) << R"({"unfinishedTransactions": [{"productIdentifier": "gem_pack",
      "transactionIdentifier": "1000000042", "state": "purchased",
      "transactionDate": "2026-03-01T10:00:00Z"}]})";
  const Value steps = Value::list({
      Value{{"message", kInitializeCore}, {"value", Value()}},
      Value{{"wait", 2}},
      message("getAppInstanceId", Value()),
  });
  auto refused = run(steps, {}, "RAZIVOZEV_STOREKIT='" + store.string() + "'");
  EXPECT_EQ(refused.status, 73) << refused.log;
  EXPECT_NE(refused.log.find(blocker.string() + " is a folder, not a file"), std::string::npos)
      << refused.log;
  EXPECT_TRUE(refused.lines.empty()) << "nothing answered";

  // The folder gone, the next launch runs whole.
  std::filesystem::remove_all(blocker);
  auto output = run(steps, {}, "RAZIVOZEV_STOREKIT='" + store.string() + "'");
  EXPECT_EQ(output.status, 0) << output.log;
  EXPECT_EQ(output.log.find("Failed to start Analytics"), std::string::npos) << output.log;
  EXPECT_TRUE(replyOf(output, "getAppInstanceId").isList()) << "the script ran to its end";
}

// The link reaches the service as the application was started with it: no "/" added after
// its host, its query still percent-encoded as written.
TEST_F(RoadTest, ALaunchLinkIsUploadedAsGiven) {
  const Value steps = Value::list({
      Value{{"message",
             "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
             "initializeCore"},
            {"value", Value()}},
      Value{{"wait", 3}},
  });
  // Links are uploaded only where the served configuration collects them.
  serveConfiguration(
      apmtest::configurationWithSettings(kAppID, {{"measurement.url_collection_enabled", "1"}}, 1));

  const std::string query =
      "utm_source=news%20letter&utm_medium=email&gclid=g-1&gbraid=b-2&gad_source=3";
  auto output = run(steps, "razivozev://welcome?" + query);
  ASSERT_EQ(output.status, 0) << output.log;

  auto campaigns = uploadedEvents("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  const Value& params = campaigns[0]["params"];
  EXPECT_EQ(params["_dlurl"], (Value{{"string_value", "razivozev://welcome"}})) << output.log;
  EXPECT_EQ(params["_dlqp"], (Value{{"string_value", query}}));
  EXPECT_EQ(params["source"], (Value{{"string_value", "news letter"}}));
  EXPECT_EQ(params["gbraid"], (Value{{"string_value", "b-2"}}));
  EXPECT_EQ(params["gad_source"], (Value{{"string_value", "3"}}));
  // A click identifier is kept only with an advertising identifier or the user's permission
  // to track, neither of which this platform has.
  EXPECT_TRUE(params["gclid"].isNull());
}

TEST_F(RoadTest, TheAppInstanceIdentifierSurvivesARestart) {
  const Value steps = Value::list({
      Value{{"message",
             "dev.flutter.pigeon.rozororu_core_platform_interface.RozororuCoreHostApi."
             "initializeCore"},
            {"value", Value()}},
      message("getAppInstanceId", Value()),
  });
  auto first = run(steps);
  auto second = run(steps);
  ASSERT_EQ(first.status, 0) << first.log;
  ASSERT_EQ(second.status, 0) << second.log;
  auto a = replyOf(first, "getAppInstanceId"), b = replyOf(second, "getAppInstanceId");
  ASSERT_TRUE(a.isList() && a[0].isString()) << *platform::json::write(a);
  EXPECT_EQ(a, b);
}

// A configuration the application refuses still counts as fetched: the events of the run go out.
TEST_F(RoadTest, EventsAreUploadedWhileTheServiceAnswersAConfigurationTheApplicationRefuses) {
  auto another = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(another.get(), 1, "1:000000000000:ios:ffffffffffffffff");
  const std::vector<std::pair<std::string, platform::Bytes>> replies = {
      {"garbage", platform::Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"another app's configuration", another->protoBuffer().value_or(platform::Bytes{})},
  };
  for (const auto& [label, body] : replies) {
    SCOPED_TRACE(label);
    serveConfiguration(body);
    {
      std::lock_guard lock(mutex);
      batches.clear();
    }
    services.clearRequests();
    const Value steps = Value::list({
        initializeCore(),
        message("logEvent", Value::list({Value{{"eventName", "level_complete"},
                                               {"parameters", Value{{"level_name", "forest"}}}}})),
        Value{{"wait", 3}},
    });
    auto output = run(steps, {}, {}, "home-" + label.substr(0, 7));
    ASSERT_EQ(output.status, 0) << output.log;
    size_t fetches = 0;
    for (const auto& r : services.requests()) fetches += r.path.rfind("/config/app/", 0) == 0;
    EXPECT_EQ(fetches, 1u);
    auto uploaded = uploadedEvents("level_complete");
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0]["params"]["level_name"], (Value{{"string_value", "forest"}}));
  }
}

// Events logged before the user denied ad personalisation travel with the denial.
TEST_F(RoadTest, AfterAdPersonalisationIsDeniedEveryUploadedBundleCarriesTheDenial) {
  // No upload goes out before the script has made its choice, however slow the machine.
  serveConfiguration(std::nullopt, 2);
  const Value steps = Value::list({
      initializeCore(),
      message("logEvent", Value::list({Value{{"eventName", "level_complete"},
                                             {"parameters", Value{{"level_name", "forest"}}}}})),
      message("setConsent",
              Value::list({Value{{"adPersonalizationSignalsConsentGranted", false}}})),
      message("logEvent",
              Value::list({Value{{"eventName", "checkout_step"}, {"parameters", Value::map()}}})),
      Value{{"wait", 5}},
  });
  auto output = run(steps);
  ASSERT_EQ(output.status, 0) << output.log;
  ASSERT_EQ(uploadedEvents("level_complete").size(), 1u);
  ASSERT_EQ(uploadedEvents("checkout_step").size(), 1u);
  auto bundles = uploadedBundles();
  ASSERT_FALSE(bundles.empty());
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(*platform::json::write(bundle["events"]));
    EXPECT_EQ(bundle["user_properties"]["_npa"]["int_value"], Value(1));
  }
}

}  // namespace
