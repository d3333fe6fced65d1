// What the updater does with feeds it cannot use: an oversized or malformed appcast, an
// address it may not fetch, a request the transport will not carry, a second start, and
// checks that come due while another runs. Each ends its cycle once with an error and leaves
// the updater able to check again.
#include <gtest/gtest.h>

#include "platform/net/http.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_test_support.h"
#include "testing/fake_services.h"
#include "testing/held_replies_transport.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace platform::updater {
namespace {

TEST_F(UpdaterFeedTest, AnOversizedOrMalformedAppcastEndsTheCycleAndTheNextCheckWorks) {
  constexpr size_t kLimit = 1 << 20;
  std::string atLimit = kAppcast;
  atLimit.append(kLimit - atLimit.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    std::optional<int64_t> code;
  };
  const std::vector<Case> cases = {
      {"one byte past the limit", std::string(kLimit + 1, ' '), kUpdaterErrorAppcast},
      {"far past the limit", std::string(3 * kLimit, '{'), kUpdaterErrorAppcast},
      {"exactly at the limit", atLimit, std::nullopt},
      {"cut short", kAppcast.substr(0, kAppcast.size() / 2), kUpdaterErrorAppcastParse},
      {"an item with no address", R"({"items": [{"version": "5", "url": "not an address"}]})",
       kUpdaterErrorAppcastParse},
      {"an item too short to name a host", R"({"items": [{"version": "5", "url": "https://"}]})",
       kUpdaterErrorAppcastParse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.clear();
    services.enqueue("GET", "/appcast.json", testkit::ScriptedReply::text(200, c.body));
    services.enqueue("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
    testkit::ScopedEnv env(options());
    auto ends = std::make_shared<Ends>();
    SPUStandardUpdaterController controller(true, ends, ends);
    controller.checkForUpdates();
    ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 1; }));
    EXPECT_EQ(ends->ends[0].code, c.code);
    EXPECT_EQ(ends->ready.empty(), c.code.has_value()) << "no update offered from a bad feed";
    EXPECT_EQ(env.log().contains("The update feed could not be read") ||
                  env.log().contains("An error occurred in retrieving update information."),
              c.code.has_value());
    EXPECT_TRUE(controller.updater()->canCheckForUpdates());

    controller.checkForUpdates();  // the next check reads the sound feed
    ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 2; }));
    EXPECT_EQ(ends->ends[1].code, std::nullopt);
    EXPECT_EQ(ends->ready.back(), "1.4.0");
    EXPECT_EQ(services.requests().size(), 2u);
  }
}

TEST_F(UpdaterFeedTest, AFeedAddressItMayNotUseIsRefusedAtStart) {
  const char* feeds[] = {
      "https://", "http://", "mailto:someone@example.com", "http://10.0.0.1/appcast.json", "",
  };
  for (const char* feed : feeds) {
    SCOPED_TRACE(feed);
    testkit::ScopedEnvOptions o;
    o.info = Value{{"SUFeedURL", feed}};
    testkit::ScopedEnv env(o);
    SPUStandardUpdaterController controller(false, {}, {});
    auto started = controller.updater()->startUpdater();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().domain, kUpdaterErrorDomain);
    EXPECT_EQ(started.error().code, kUpdaterErrorInvalidFeed);
    EXPECT_FALSE(controller.updater()->canCheckForUpdates());
  }
}

TEST_F(UpdaterFeedTest, StartingTwiceSchedulesOneCheckPerInterval) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(
      options(Value{{"SUEnableAutomaticChecks", true}, {"SUScheduledCheckInterval", 3600}}));
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  EXPECT_TRUE(controller.updater()->startUpdater().ok());
  EXPECT_TRUE(controller.updater()->startUpdater().ok());
  env.scheduler().advance(3600);
  ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 1; }));
  env.drain();
  EXPECT_EQ(services.requests().size(), 1u);
  EXPECT_EQ(ends->ends[0].check, SPUUpdateCheck::UpdatesInBackground);
  // The update waits for the quit, which it is told of once.
  ASSERT_TRUE(controller.updater()->pendingUpdate());
  env.notifications().post("NSApplicationWillTerminateNotification");
  size_t told = 0;
  for (const auto& text : env.log().texts()) {
    if (text.find("cannot be installed on quit") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 1u);
}

TEST_F(UpdaterFeedTest, AFeedTheTransportWillNotRequestEndsTheCycleWithAnError) {
  testkit::ScopedEnv env(options());
  auto refusing = std::make_shared<RefusingTransport>();
  env.env().http = refusing;
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  controller.checkForUpdates();
  EXPECT_TRUE(controller.updater()->sessionInProgress());
  env.drain();
  ASSERT_EQ(ends->ends.size(), 1u);
  EXPECT_EQ(ends->ends[0].code, kUpdaterErrorAppcast);
  EXPECT_TRUE(env.log().contains("The update feed could not be requested."));
  EXPECT_TRUE(controller.updater()->canCheckForUpdates());
  controller.checkForUpdates();
  env.drain();
  EXPECT_EQ(refusing->refused, 2);
  EXPECT_EQ(ends->ends.size(), 2u);
}

// A check asked for, or coming due, while another runs starts nothing; a scheduled one then
// waits for the next interval.
TEST_F(UpdaterFeedTest, ChecksThatComeDueWhileOneRunsWaitForTheNextInterval) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(
      options(Value{{"SUEnableAutomaticChecks", true}, {"SUScheduledCheckInterval", 3600}}));
  auto held = std::make_shared<testkit::HeldRepliesTransport>(net::makeCurlTransport());
  env.env().http = held;
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  controller.checkForUpdates();
  controller.updater()->checkForUpdatesInBackground();
  env.scheduler().advance(3600);  // comes due while the first check's reply is held
  ASSERT_TRUE(pumpUntil(
      env, [&] { return ends->ends.size() == 1; }, held.get()));
  EXPECT_EQ(ends->ends[0].check, SPUUpdateCheck::Updates);
  EXPECT_EQ(services.requests().size(), 1u);

  env.scheduler().advance(3599);
  env.drain();
  EXPECT_EQ(services.requests().size(), 1u);
  env.scheduler().advance(1);
  ASSERT_TRUE(pumpUntil(
      env, [&] { return ends->ends.size() == 2; }, held.get()));
  EXPECT_EQ(ends->ends[1].check, SPUUpdateCheck::UpdatesInBackground);
  EXPECT_EQ(services.requests().size(), 2u);
}

// The installation block of an offered update, run while a later check is in flight, ends
// that check first and then reports that it cannot install.
TEST_F(UpdaterFeedTest, InstallingDuringACheckEndsTheCheckFirst) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(options());
  auto held = std::make_shared<testkit::HeldRepliesTransport>(net::makeCurlTransport());
  env.env().http = held;
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  controller.checkForUpdates();
  ASSERT_TRUE(pumpUntil(
      env, [&] { return ends->ends.size() == 1; }, held.get()));
  ASSERT_TRUE(ends->installNow);

  controller.checkForUpdates();
  ASSERT_TRUE(controller.updater()->sessionInProgress());
  ends->installNow();
  ASSERT_EQ(ends->ends.size(), 2u);
  EXPECT_EQ(ends->ends[1].check, SPUUpdateCheck::Updates);
  EXPECT_EQ(ends->ends[1].code, std::nullopt);
  ASSERT_TRUE(pumpUntil(
      env, [&] { return ends->ends.size() == 3; }, held.get()));
  EXPECT_EQ(ends->ends[2].code, kUpdaterErrorInstallation);
  // The cancelled check's reply, should it still come, ends nothing more.
  testkit::stepUntil([&] { return held->inFlight() == 0; },
                     [&] { return held->release() + env.drain() > 0; });
  EXPECT_EQ(ends->ends.size(), 3u);
}

// A background check asked for without scheduled checks ends once and schedules nothing.
TEST_F(UpdaterFeedTest, ABackgroundCheckWithoutScheduledChecksSchedulesNoOther) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, R"({"items": []})"));
  testkit::ScopedEnv env(options());
  auto ends = std::make_shared<Ends>();
  SPUStandardUpdaterController controller(true, ends, ends);
  controller.updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(pumpUntil(env, [&] { return ends->ends.size() == 1; }));
  EXPECT_EQ(ends->ends[0].check, SPUUpdateCheck::UpdatesInBackground);
  EXPECT_EQ(ends->ends[0].code, kUpdaterErrorNoUpdate);
  env.scheduler().advance(86400 * 2);
  env.drain();
  EXPECT_EQ(services.requests().size(), 1u);
  EXPECT_EQ(ends->ends.size(), 1u);
}

}  // namespace
}  // namespace platform::updater
