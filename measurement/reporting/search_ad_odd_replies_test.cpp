// Replies of the search-ad attribution service in shapes it may really send: identifiers as
// JSON numbers, a JSON value that is no object; a request the network refuses, and a reply that
// comes after the last attempt.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/reporting/search_ad_reporter.h"
#include "measurement/storage/persisted_config.h"
#include "platform/runtime/runtime.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::optionsFor;
using testkit::ScriptedReply;
using testkit::ServicesFirst;

class SearchAdOddRepliesTest : public ServicesFirst, public apmtest::MeasurementTest {
 protected:
  SearchAdOddRepliesTest() : MeasurementTest(optionsFor(services)) {
    APMPersistedConfig::resetForTesting();
    queue = env().env().queues->makeSerial("worker");
    auto cls = env().runtime().defineClass(kAPMSearchAdAttributionClass);
    cls->addClassMethod("attributionTokenWithError:",
                        [](platform::runtime::Class&, const platform::runtime::Args&) {
                          return platform::runtime::Arg("token-9");
                        });
  }
  ~SearchAdOddRepliesTest() override {
    reporter.reset();
    config.reset();
    env().drain();
    APMPersistedConfig::resetForTesting();
  }

  // A reporter on `config`, switched on and started, that records the names of what it logs.
  void startRecordingNames() {
    reporter = APMSearchAdReporter::initWithWorkerQueue(
        queue, config, [this](const std::string&, const std::string& name, const Value&) {
          events.push_back(Value(name));
        });
    ASSERT_TRUE(reporter);
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
  }

  platform::QueuePtr queue;
  std::shared_ptr<APMPersistedConfig> config;
  std::shared_ptr<APMSearchAdReporter> reporter;
  std::vector<Value> events;
};

TEST_F(SearchAdOddRepliesTest, NumbersAndValuesThatAreNoObject) {
  const int64_t firstOpen = 1700000000000;
  struct Case {
    const char* label;
    const char* body;
    Value stored;                // null: nothing recorded
    std::optional<Value> event;  // the campaign event's parameters
    int64_t code;
  };
  const Case cases[] = {
      {"identifiers as whole numbers",
       R"({"attribution": true, "campaignId": 42, "keywordId": 7.0})", Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"campaign", "42"},
             {"term", "7"},
             {"click_timestamp", firstOpen - 1}},
       0},
      // Their text is the number's shortest form: never cut to an integer, never capped.
      {"identifiers as a fraction and past the exact integers",
       R"({"attribution": true, "campaignId": 42.5, "keywordId": 1e20})", Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"campaign", "42.5"},
             {"term", "1e+20"},
             {"click_timestamp", firstOpen - 1}},
       0},
      {"test data as numbers", R"({"adId": 1234567890, "campaignId": 1234567890.0})", Value(),
       std::nullopt, 32016},
      {"a list", R"([{"attribution": true}])", Value(), std::nullopt, 32017},
      {"a text", R"("attributed")", Value(), std::nullopt, 32017},
  };
  int suite = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.clearRequests();
    services.route("POST", "/api/v1/", ScriptedReply::text(200, c.body));
    events.clear();
    logged().clear();
    config = APMPersistedConfig::initWithSuiteName("search-ad-odd-" + std::to_string(++suite));
    config->setFirstOpenTimestampMilliseconds(firstOpen);
    reporter = APMSearchAdReporter::initWithWorkerQueue(
        queue, config,
        [this](const std::string& origin, const std::string& name, const Value& parameters) {
          events.push_back(Value{{"origin", origin}, {"name", name}, {"parameters", parameters}});
        });
    ASSERT_TRUE(reporter);
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
    const bool recorded = !c.stored.isNull();
    ASSERT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return recorded ? !reporter->hasAlarm() : logged().has(32005); }, 10));
    EXPECT_EQ(config->searchAdCampaignValue(), c.stored);
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["name"], Value("_cmp"));
      EXPECT_EQ(events[0]["parameters"], *c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// A token that is no text asks the service nothing; the attempt counts and the next one waits.
TEST_F(SearchAdOddRepliesTest, ATokenThatIsNoTextAsksNothing) {
  env().runtime().removeClass(kAPMSearchAdAttributionClass);
  auto cls = env().runtime().defineClass(kAPMSearchAdAttributionClass);
  cls->addClassMethod("attributionTokenWithError:",
                      [](platform::runtime::Class&, const platform::runtime::Args&) {
                        return platform::runtime::Arg(Value(int64_t{42}));
                      });
  services.clearRequests();
  config = APMPersistedConfig::initWithSuiteName("search-ad-odd-token");
  ASSERT_NO_FATAL_FAILURE(startRecordingNames());
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return config->searchAdRetryCount() == 1 && reporter->hasAlarm(); }, 10));
  env().drain();
  EXPECT_TRUE(services.requests().empty());
  EXPECT_EQ(config->searchAdRetryCount(), 1);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(reporter->hasAlarm());
}

// A request the network refuses to start is a failed attempt: logged, counted, and tried again a
// day later, with nothing recorded.
TEST_F(SearchAdOddRepliesTest, ARequestTheNetworkRefusesIsAFailedAttempt) {
  auto transport = std::make_shared<utilities::testing::ScriptedTransport>();
  transport->refuse = true;
  env().env().http = transport;
  config = APMPersistedConfig::initWithSuiteName("search-ad-odd-refused");
  ASSERT_NO_FATAL_FAILURE(startRecordingNames());
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return logged().has(32015); }, 10));
  env().drain();
  EXPECT_TRUE(transport->started.empty());
  EXPECT_EQ(config->searchAdRetryCount(), 1);
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logged().has(32005));  // the next attempt is already set
  transport->refuse = false;
  env().scheduler().advance(86400);
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return config->searchAdRetryCount() == 2; }, 10));
  ASSERT_EQ(transport->started.size(), 1u);
  EXPECT_EQ(transport->started[0].body, platform::Bytes({'t', 'o', 'k', 'e', 'n', '-', '9'}));
}

// The last allowed attempt stops the scheduling; its failed reply, arriving after, schedules
// nothing more.
TEST_F(SearchAdOddRepliesTest, TheLastAttemptsFailedReplySchedulesNothingMore) {
  services.clearRequests();
  services.route("POST", "/api/v1/", ScriptedReply::text(200, "[]"));
  config = APMPersistedConfig::initWithSuiteName("search-ad-odd-last");
  config->setSearchAdRetryCount(9);
  ASSERT_NO_FATAL_FAILURE(startRecordingNames());
  ASSERT_TRUE(utilities::testing::pumpUntil(
      env(), [&] { return logged().has(32013); }, 10));
  env().drain();
  EXPECT_TRUE(logged().has(32007));
  EXPECT_TRUE(logged().has(32017));
  EXPECT_EQ(services.requests().size(), 1u);
  EXPECT_EQ(config->searchAdRetryCount(), 10);
  EXPECT_FALSE(reporter->hasAlarm());
  EXPECT_TRUE(events.empty());
}

}  // namespace
