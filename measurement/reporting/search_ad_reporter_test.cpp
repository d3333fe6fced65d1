#include "measurement/reporting/search_ad_reporter.h"

#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/storage/persisted_config.h"
#include "platform/runtime/runtime.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using testkit::optionsFor;

using platform::Value;
using testkit::FakeServices;
using testkit::ScriptedReply;

using testkit::ServicesFirst;
// Bases are constructed in the order listed, so ServicesFirst is complete before the constructor
// passes services to MeasurementTest. Swapping the two would build the options from an object that
// does not exist yet.
class SearchAdTest : public ServicesFirst, public apmtest::MeasurementTest {
 protected:
  SearchAdTest() : MeasurementTest(optionsFor(services)) {
    // The shared config is reset before it is fetched, so a retry count or answer left by an
    // earlier test cannot decide this one.
    APMPersistedConfig::resetForTesting();
    config = APMPersistedConfig::sharedInstance();
    queue = env().env().queues->makeSerial("worker");
  }
  ~SearchAdTest() override {
    // The reporter's event callback captures this fixture, so the reporter is released while the
    // fixture's members still exist. Work left on the queues is drained next, and the shared
    // config is reset last, after anything that might still write to it.
    reporter.reset();
    config.reset();
    env().drain();
    APMPersistedConfig::resetForTesting();
  }

  // The platform's attribution class, answering `token` (or an error for an empty one).
  void linkAttribution(const std::string& token) {
    auto cls = env().runtime().defineClass(kAPMSearchAdAttributionClass);
    // The token is captured by value because the method is called later, from the reporter's work,
    // when the caller's string may be gone.
    cls->addClassMethod("attributionTokenWithError:", [token](platform::runtime::Class&,
                                                              const platform::runtime::Args&) {
      if (token.empty()) {
        return platform::runtime::Arg::any(platform::Error("AdServices", 2, "no token"));
      }
      return platform::runtime::Arg(token);
    });
  }

  void make() {
    // The previous reporter is dropped before the next is created, so a test that calls make() in
    // a loop does not hold two at once.
    reporter.reset();
    reporter = APMSearchAdReporter::initWithWorkerQueue(
        queue, config,
        [this](const std::string& origin, const std::string& name, const Value& parameters) {
          events.push_back(Value{{"origin", origin}, {"name", name}, {"parameters", parameters}});
        });
  }

  // Runs the worker queue until the attribution reply has been handled.
  bool replied(size_t requests) {
    // A request being sent does not mean its reply was handled, so the condition also needs a sign
    // of the outcome: an attempt already waiting (32005), test data (32016), a dropped alarm or a
    // captured event.
    return utilities::testing::pumpUntil(env(), [&] {
      return services.requests().size() >= requests && !logged().lines().empty() &&
             (logged().has(32005) || logged().has(32016) || !reporter->hasAlarm() ||
              !events.empty());
    });
  }

  std::shared_ptr<APMPersistedConfig> config;
  platform::QueuePtr queue;
  std::shared_ptr<APMSearchAdReporter> reporter;
  std::vector<Value> events;
};

TEST_F(SearchAdTest, NoReporterWhenItsWorkIsDoneOrItCannotWork) {
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(nullptr, config, nullptr));
  EXPECT_TRUE(logged().has(32000));
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(queue, nullptr, nullptr));
  EXPECT_TRUE(logged().has(32001));
  // Ten attempts are the limit: a stored count of 10 refuses a reporter, while 9 leaves room for
  // one more.
  config->setSearchAdRetryCount(10);
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(queue, config, nullptr));
  config->setSearchAdRetryCount(9);
  EXPECT_TRUE(APMSearchAdReporter::initWithWorkerQueue(queue, config, nullptr));
  // False is a recorded answer as much as true is. A stored value of either kind means there is
  // nothing left to ask, so no reporter is created.
  config->setSearchAdCampaignValue(Value(false));
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(queue, config, nullptr));
  EXPECT_TRUE(logged().has(32002));
}

TEST_F(SearchAdTest, WithoutThePlatformClassNothingIsScheduled) {
  make();
  // linkAttribution() is deliberately not called here. Enabling and starting then leave 32014, and
  // not 32006, the line that arming an attempt leaves.
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
  env().drain();
  EXPECT_TRUE(logged().has(32014));
  EXPECT_FALSE(logged().has(32006));
  EXPECT_TRUE(services.requests().empty());
}

TEST_F(SearchAdTest, AnAttributedCampaignIsLoggedOnceAndEndsTheWork) {
  // The identifiers arrive as numbers but are expected as text in the event, 42 becoming "42". The
  // adId has no counterpart among the event's parameters.
  services.route("POST", "/api/v1/",
                 ScriptedReply::text(200, R"({"attribution": true, "campaignId": 42,
                                              "keywordId": 7, "adId": 3})"));
  linkAttribution("token-1");
  config->setFirstOpenTimestampMilliseconds(1700000000000);
  make();
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
  // First launch: no look-up yet, so the attempt runs at once.
  ASSERT_TRUE(replied(1));
  const auto requests = services.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(std::string(request.body.begin(), request.body.end()), "token-1");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], Value("_cmp"));
  EXPECT_EQ(events[0]["origin"], Value("auto"));
  // The click is placed one millisecond before the first open: 1700000000000 - 1 = 1699999999999.
  EXPECT_EQ(events[0]["parameters"], (Value{{"source", "Apple"},
                                            {"medium", "search"},
                                            {"campaign", "42"},
                                            {"term", "7"},
                                            {"click_timestamp", int64_t{1699999999999}}}));
  EXPECT_EQ(config->searchAdCampaignValue(), Value(true));
  // The attempt is counted even though it succeeded, so the count tells how many were made, not
  // how many failed.
  EXPECT_EQ(config->searchAdRetryCount(), 1);
  EXPECT_FALSE(reporter->hasAlarm());
  // A second answer never logs a second campaign.
  reporter->logCampaignEventWithSearchAdCampaign(true, "43", "");
  EXPECT_TRUE(logged().has(32008));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(SearchAdTest, TestDataAndBadRepliesRetryADayLater) {
  struct Case {
    ScriptedReply reply;
    int64_t code;
  };
  const Case cases[] = {
      {ScriptedReply::text(200, R"({"adId": "1234567890", "campaignId": "1234567890"})"), 32016},
      {ScriptedReply::text(200, "not json"), 32017},
  };
  for (const auto& c : cases) {
    services.clearRequests();
    services.route("POST", "/api/v1/", c.reply);
    // The first case leaves a look-up time behind, which would hold the second case back for a
    // day. Zero lies far enough in the past for the attempt to run at once.
    config->setLastSearchAdLookUpTimestamp(0);
    // Both cases end in 32005, so the log is emptied to keep the first case's lines from
    // satisfying the second.
    logged().clear();
    linkAttribution("token-2");
    make();
    ASSERT_TRUE(reporter);
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] { return logged().has(c.code); }));
    env().drain();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(reporter->hasAlarm());
    // The next attempt waits a day from this one.
    EXPECT_TRUE(logged().has(32005));
  }
}

TEST_F(SearchAdTest, ADisabledReporterOnlyCancelsItsAlarm) {
  linkAttribution("token-3");
  make();
  EXPECT_FALSE(reporter->isSearchAdReporterEnabled());
  reporter->start();
  env().drain();
  // Starting while disabled keeps the alarm object but arms nothing, as the missing 32006 shows.
  EXPECT_TRUE(reporter->hasAlarm());
  EXPECT_FALSE(logged().has(32006));
  EXPECT_TRUE(services.requests().empty());
  // An attempt armed for later is called off by the next scheduling once disabled, and the alarm
  // stays usable.
  linkAttribution("");
  // With a look-up an hour ago the next attempt is 86400 - 3600 = 82800 seconds away, which leaves
  // time to disable the reporter before it runs.
  config->setLastSearchAdLookUpTimestamp(env().clock().now() - 3600);
  reporter->setSearchAdReporterEnabled(true);
  EXPECT_TRUE(reporter->isSearchAdReporterEnabled());
  reporter->scheduleSearchAdReport();
  EXPECT_TRUE(logged().has(32006));
  reporter->setSearchAdReporterEnabled(false);
  EXPECT_FALSE(reporter->isSearchAdReporterEnabled());
  reporter->scheduleSearchAdReport();
  // Two days go well past the 82800 seconds, so a count still at 0 proves that the armed attempt
  // was cancelled and not merely late.
  env().scheduler().advance(2 * 86400);
  EXPECT_EQ(config->searchAdRetryCount(), 0);
  EXPECT_TRUE(reporter->hasAlarm());
}

// A result recorded elsewhere in the meantime ends the work at the next scheduling.
TEST_F(SearchAdTest, ACampaignRecordedMeanwhileDropsTheAlarm) {
  linkAttribution("");
  make();
  // The answer is stored after make(), since a config that already holds one would yield no
  // reporter to test.
  config->setSearchAdCampaignValue(Value(true));
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
  env().drain();
  EXPECT_TRUE(logged().has(32004));
  EXPECT_FALSE(reporter->hasAlarm());
  env().scheduler().advance(2 * 86400);
  EXPECT_EQ(config->searchAdRetryCount(), 0);
}

// Attempts survive launches: a launch waits out the rest of the day since the last look-up,
// however far the clock moved either way, and each attempt arms the next a day later.
TEST_F(SearchAdTest, ALaunchWaitsOutTheDaySinceTheLastLookUp) {
  struct Case {
    const char* label;
    double lastLookUpFromNow;
    // The wait is a day less the distance to the last look-up in either direction, and never below
    // 0: 86400 - 3600 = 82800 for an hour, 0 for two days.
    double wait;
  };
  const Case cases[] = {
      {"an hour ago", -3600, 82800},
      {"an hour ahead", 3600, 82800},
      {"two days ago", -2 * 86400, 0},
  };
  linkAttribution("");  // each attempt ends at the token, without a request
  int suite = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a suite of its own, so its retry count starts at 0 whatever the previous case
    // did.
    config = APMPersistedConfig::initWithSuiteName("search-ad-" + std::to_string(++suite));
    config->setLastSearchAdLookUpTimestamp(env().clock().now() + c.lastLookUpFromNow);
    make();
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
    env().drain();
    if (c.wait > 0) {
      // Stopping one second short and then stepping over the edge pins the attempt to the exact
      // second. With no wait, draining the queues has already run it.
      env().scheduler().advance(c.wait - 1);
      EXPECT_EQ(config->searchAdRetryCount(), 0);
      env().scheduler().advance(1);
    }
    EXPECT_EQ(config->searchAdRetryCount(), 1);
    // The look-up time is stored even though no token was obtained, so a failed attempt starts the
    // next day's wait too.
    EXPECT_DOUBLE_EQ(config->lastSearchAdLookUpTimestamp(), env().clock().now());
    env().scheduler().advance(86400 - 1);
    EXPECT_EQ(config->searchAdRetryCount(), 1);
    env().scheduler().advance(1);
    EXPECT_EQ(config->searchAdRetryCount(), 2);
  }
  EXPECT_TRUE(services.requests().empty());
}

// What a reply leaves behind: an answer ends the work whatever it says, and only an attributed
// one logs the campaign; anything else waits for the next day's attempt, already armed.
TEST_F(SearchAdTest, EachReplyEitherRecordsTheAnswerOrWaitsForTheNextAttempt) {
  auto reply = [](const std::string& body) { return ScriptedReply::text(200, body); };
  ScriptedReply reset;
  reset.reset = true;
  const int64_t firstOpen = 1700000000000;
  struct Case {
    const char* label;
    ScriptedReply reply;
    // The click timestamp is this value less 1. A first open of 2 gives 1, which is sent; a first
    // open of 1 gives 0, which is left out of the event and logged as 32009.
    int64_t firstOpenMillis;
    Value stored;                // null: nothing recorded
    std::optional<Value> event;  // the campaign event's parameters
    int64_t code;                // a line the reply leaves, 0: none asked for
  };
  const Case cases[] = {
      {"attributed, without a keyword", reply(R"({"attribution": true, "campaignId": "42"})"),
       firstOpen, Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"campaign", "42"},
             {"click_timestamp", firstOpen - 1}},
       0},
      {"attributed, without a campaign",
       reply(R"({"attribution": true, "campaignId": "", "keywordId": "7"})"), firstOpen,
       Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"term", "7"},
             {"click_timestamp", firstOpen - 1}},
       0},
      {"not attributed", reply(R"({"attribution": false, "campaignId": "42", "keywordId": "7"})"),
       firstOpen, Value(false), std::nullopt, 0},
      {"only the ad identifier is test data",
       reply(R"({"attribution": true, "adId": "1234567890", "campaignId": "42"})"), firstOpen,
       Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"campaign", "42"},
             {"click_timestamp", firstOpen - 1}},
       0},
      {"a first open 1 ms after 1970", reply(R"({"attribution": true, "campaignId": "42"})"), 1,
       Value(true), Value{{"source", "Apple"}, {"medium", "search"}, {"campaign", "42"}}, 32009},
      {"a first open 2 ms after 1970", reply(R"({"attribution": true, "campaignId": "42"})"), 2,
       Value(true),
       Value{{"source", "Apple"},
             {"medium", "search"},
             {"campaign", "42"},
             {"click_timestamp", int64_t{1}}},
       0},
      {"an empty object", reply("{}"), firstOpen, Value(), std::nullopt, 0},
      {"a connection reset", reset, firstOpen, Value(), std::nullopt, 32015},
  };
  linkAttribution("token-4");
  int suite = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.clearRequests();
    services.route("POST", "/api/v1/", c.reply);
    events.clear();
    logged().clear();
    // A fresh suite is needed because an answer recorded by the previous case would make
    // initWithWorkerQueue return null.
    config = APMPersistedConfig::initWithSuiteName("search-ad-" + std::to_string(++suite));
    config->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    make();
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
    const bool recorded = !c.stored.isNull();
    // The attempt armed the next one; a reply without an answer schedules again and finds it.
    ASSERT_TRUE(utilities::testing::pumpUntil(
        env(), [&] { return recorded ? !reporter->hasAlarm() : logged().has(32005); }, 10));
    EXPECT_EQ(services.requests().size(), 1u);
    EXPECT_EQ(config->searchAdCampaignValue(), c.stored);
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["name"], Value("_cmp"));
      EXPECT_EQ(events[0]["parameters"], *c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(reporter->hasAlarm(), !recorded);
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

TEST_F(SearchAdTest, TheTenthAttemptIsTheLast) {
  // Starting from 9 makes the next attempt the tenth without running the nine before it.
  config->setSearchAdRetryCount(9);
  linkAttribution("");  // the platform fails to give a token
  make();
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
  env().drain();
  EXPECT_TRUE(logged().has(32018));
  // A missing token uses up an attempt just as a reply does. The count reaches 10, the alarm is
  // dropped, and a later launch with this config gets no reporter.
  EXPECT_EQ(config->searchAdRetryCount(), 10);
  EXPECT_TRUE(logged().has(32007));
  EXPECT_FALSE(reporter->hasAlarm());
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(queue, config, nullptr));
}

}  // namespace
