// The whole road: a Dart-side script logs events through the analytics plugin of the built
// application, and the batch reaches the loopback measurement service.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "measurement/engine/slots.h"
#include "measurement/messages/accessors.h"
#include "measurement/messages/messages.h"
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
    services.respond("POST", "/a", [this](const testkit::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      auto batch = collector::describeBatch(request.body);
      if (!batch) return testkit::ScriptedReply::text(400, "not a batch");
      batches.push_back(*batch);
      return testkit::ScriptedReply::text(204, "");
    });
  }

  // `launchURL`, when given, is the link the application is started with.
  shell::testsupport::AppOutput run(const Value& steps, const std::string& launchURL = {}) {
    const auto script = dir.path() / "script.json";
    std::ofstream(script) << *platform::json::write(Value{{"steps", steps}});
    return shell::testsupport::runForJsonLines(
        "RAZIVOZEV_HOME='" + (dir.path() / "home").string() + "' RAZIVOZEV_SERVICES='" +
        services.baseURL() + "' RAZIVOZEV_DART_SCRIPT='" + script.string() + "' timeout 60 '" +
        RAZIVOZEV_EXECUTABLE "' " + (launchURL.empty() ? "" : "'" + launchURL + "' ") +
        "-RZRAnalyticsDebugEnabled 2>/dev/null");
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

  testkit::TempDir dir;
  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
  std::mutex mutex;
  std::vector<Value> batches;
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
  ASSERT_EQ(output.status, 0);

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
  ASSERT_EQ(output.status, 0);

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
  ASSERT_EQ(run(steps).status, 0);
  EXPECT_TRUE(uploadedEvents("_cmp").empty());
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
  testkit::FakeConfigurationService configuration(services);
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetInt64(config.get(), 0, 1);
  NANOSetString(config.get(), apmslot::kConfigAppID, kAppID);
  auto collect = APMPBSetting::initWithMessageInfo(nullptr);
  NANOSetString(collect.get(), 0, "measurement.url_collection_enabled");
  NANOSetString(collect.get(), 1, "1");
  NANOSetArray(config.get(), 3, std::vector<std::shared_ptr<APMPBSetting>>{collect});
  configuration.setConfiguration(kAppID, config->protoBuffer().value_or(platform::Bytes{}),
                                 "\"links-1\"", "Sat, 12 Dec 2026 10:00:00 GMT");

  const std::string query =
      "utm_source=news%20letter&utm_medium=email&gclid=g-1&gbraid=b-2&gad_source=3";
  auto output = run(steps, "razivozev://welcome?" + query);
  ASSERT_EQ(output.status, 0);

  auto campaigns = uploadedEvents("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  const Value& params = campaigns[0]["params"];
  EXPECT_EQ(params["_dlurl"], (Value{{"string_value", "razivozev://welcome"}}));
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
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  auto a = replyOf(first, "getAppInstanceId"), b = replyOf(second, "getAppInstanceId");
  ASSERT_TRUE(a.isList() && a[0].isString()) << *platform::json::write(a);
  EXPECT_EQ(a, b);
}

}  // namespace
