/*
 * Checks version ordering, appcast reading and the choice of an update as plain functions, then
 * runs whole update cycles against a loopback server. A cycle test scripts the server's reply,
 * opens a ScopedEnv whose Info.plist names that server as the feed, and builds a controller with
 * one Recorder serving as both delegates. It then starts a check, directly or by advancing the
 * scheduler, and drains the main queue until the Recorder holds the cycle's end. The updater keeps
 * its delegates weakly, so the test must hold the Recorder for as long as it expects callbacks.
 */
#include "platform/updater/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/fake_services.h"
#include "testing/scoped_env.h"

namespace platform::updater {
namespace {

// Pins the ordering that the choice of an update rests on. A wrong sign here would offer an older
// build or hide a newer one.
TEST(CompareVersionsTest, OrdersNumbersNumericallyAndPreReleasesFirst) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1", "1", 0},          {"1.0", "1.0", 0},
      {"2", "10", -1},        {"1.9", "1.10", -1},
      {"1.0", "1.0.1", -1},   {"1.0b1", "1.0", -1},
      {"1.0b1", "1.0b2", -1}, {"1.0a9", "1.0b1", -1},
      {"1.0.1", "1.0b1", 1},  {"007", "7", 0},
      {"1-2", "1.2", 0},      {"3.0", "2.99.99", 1},
      {"", "0", 0},           {"", "1", -1},
      {"14.0", "14.0.0", 0},  {"1.0", "1.0.0b1", 1},
      {"1.0", "1.0.0.2", -1}, {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected);
    // Swapping the arguments must flip the sign, and 0 stays 0, so each row also covers the
    // opposite order.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected);
  }
}

TEST(AppcastTest, ReadsItemsAndRefusesMalformedFeeds) {
  // The second item leaves out all the optional fields and uses plain http, which passes because
  // its host is the loopback address. The same scheme on example.com is among the refused feeds
  // below.
  auto good = parseAppcast(R"({"items": [
      {"version": "3", "shortVersionString": "1.2.0", "url": "https://example.com/a.tgz",
       "minimumSystemVersion": "12.0", "title": "Spring"},
      {"version": "4", "url": "http://127.0.0.1:9/b.tgz"}]})");
  ASSERT_TRUE(good.ok()) << good.error().description;
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].displayVersionString(), "1.2.0");
  EXPECT_EQ((*good)[0].minimumSystemVersion, "12.0");
  EXPECT_EQ((*good)[1].displayVersionString(), "4")
      << "the version stands in for a missing short one";

  // Roughly from the outside in: text that is not JSON, a top level that is not an object, "items"
  // missing or not a list, an entry that is not an object, then a version that is missing, empty
  // or a number, an address that is missing or of a refused kind, and a title that is not text.
  // One bad item fails the whole feed rather than being skipped.
  const char* bad[] = {
      "",
      "<rss></rss>",
      "[]",
      R"({"entries": []})",
      R"({"items": {}})",
      R"({"items": [7]})",
      R"({"items": [{"url": "https://example.com/a.tgz"}]})",
      R"({"items": [{"version": "", "url": "https://example.com/a.tgz"}]})",
      R"({"items": [{"version": 3, "url": "https://example.com/a.tgz"}]})",
      R"({"items": [{"version": "3"}]})",
      R"({"items": [{"version": "3", "url": "http://example.com/a.tgz"}]})",
      R"({"items": [{"version": "3", "url": "file:///etc/passwd"}]})",
      R"({"items": [{"version": "3", "url": "https://example.com/a", "title": ["x"]}]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto parsed = parseAppcast(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().domain, kUpdaterErrorDomain);
    EXPECT_EQ(parsed.error().code, kUpdaterErrorAppcastParse);
  }
}

TEST(AppcastTest, BestUpdateIsTheNewestThisMachineCanRun) {
  // The short version is "v" plus the version, so a mix-up of the two fields would show in the
  // result. An empty minOS sets no minimum system.
  auto item = [](std::string v, std::string minOS = {}) {
    return SUAppcastItem{v, "v" + v, "https://example.com/" + v, std::move(minOS), {}};
  };
  struct Case {
    const char* name;
    std::vector<SUAppcastItem> items;
    const char* current;
    const char* os;
    std::optional<std::string> expected;
  };
  // The list with "10" puts the newest in the middle, so taking the first or last item fails, and
  // so does comparing as text, where "10" sorts below "2". With system 14.0, version 3 needs 15.1
  // and is passed over for version 2, which needs 13. A minimum of "14.0.0" counts as met by
  // "14.0".
  const std::vector<Case> cases = {
      {"nothing offered", {}, "1", "14.0", std::nullopt},
      {"only older and equal", {item("1"), item("0.9")}, "1", "14.0", std::nullopt},
      {"newest of several, in any order", {item("2"), item("10"), item("3")}, "1", "14.0", "10"},
      {"the newest needs a newer system", {item("2", "13"), item("3", "15.1")}, "1", "14.0", "2"},
      {"every newer one needs a newer system", {item("3", "15")}, "1", "14.0", std::nullopt},
      {"minimum equal to the system", {item("3", "14.0.0")}, "1", "14.0", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = bestUpdate(c.items, c.current, c.os);
    ASSERT_EQ(best.has_value(), c.expected.has_value());
    // The assertion above has stopped the test if the two disagree, so the expected value is
    // present whenever best is.
    if (best) {
      EXPECT_EQ(best->versionString, *c.expected);
    }
  }
}

// Records what the updater tells its delegate.
class Recorder : public SPUUpdaterDelegate, public SPUStandardUserDriverDelegate {
 public:
  struct End {
    SPUUpdateCheck check;
    // None when the cycle ended without an error.
    std::optional<int64_t> code;
  };
  void didFindValidUpdate(SPUUpdater&, const SUAppcastItem& item) override {
    found.push_back(item.versionString);
  }
  bool willInstallUpdateOnQuit(SPUUpdater&, const SUAppcastItem& item,
                               std::function<void()> block) override {
    // Recorded before the answer is given, so an offer the delegate turns down still appears in
    // the list.
    ready.push_back(item.displayVersionString());
    // Kept so that a test can run the installation after the check's own cycle has ended.
    installNow = std::move(block);
    return takesInstallation;
  }
  void didFinishUpdateCycleForUpdateCheck(SPUUpdater&, SPUUpdateCheck check,
                                          const std::optional<Error>& error) override {
    // Appends rather than overwrites, so a cycle reported twice shows up as an extra entry.
    ends.push_back({check, error ? std::optional<int64_t>(error->code) : std::nullopt});
  }
  bool supportsGentleScheduledUpdateReminders() override { return gentle; }
  bool standardUserDriverShouldHandleShowingScheduledUpdate(const SUAppcastItem&, bool) override {
    return false;
  }

  // True ends the cycle without an error and leaves the update pending; false makes the updater
  // try to install, which ends in kUpdaterErrorInstallation.
  bool takesInstallation = true;
  bool gentle = true;
  std::vector<std::string> found;
  std::vector<std::string> ready;
  std::function<void()> installNow;
  std::vector<End> ends;
};

// Against the fixture's CFBundleVersion of 3, version 2 is too old and version 9 asks for system
// 99, so version 5 wins and is reported as "1.4.0".
const char* kAppcast = R"({"items": [
    {"version": "2", "shortVersionString": "1.1.0", "url": "http://127.0.0.1:1/a.tgz"},
    {"version": "5", "shortVersionString": "1.4.0", "url": "http://127.0.0.1:1/b.tgz"},
    {"version": "9", "shortVersionString": "2.0.0", "url": "http://127.0.0.1:1/c.tgz",
     "minimumSystemVersion": "99"}]})";

class UpdaterCycleTest : public ::testing::Test {
 protected:
  // Extra entries are set last and so replace a default with the same key. The argument must be a
  // map, because the result of mapIf is dereferenced without a check.
  testkit::ScopedEnvOptions options(Value extraInfo = Value::map()) {
    testkit::ScopedEnvOptions o;
    o.info = Value{{"CFBundleVersion", "3"}, {"SUFeedURL", services.url("/appcast.json")}};
    for (const auto& [k, v] : *extraInfo.mapIf()) o.info.set(k, v);
    return o;
  }
  // Drains the main queue until `done`, while replies come in from the loopback server.
  static bool pumpUntil(testkit::ScopedEnv& env, const std::function<bool()>& done) {
    return testkit::stepUntil(done, [&] { return env.drain() > 0; });
  }

  // Shared by all the cases of a looping test, so such a test clears it between cases if it counts
  // requests.
  testkit::FakeServices services;
};

TEST_F(UpdaterCycleTest, StartsOnlyWithAFeedItMayUse) {
  struct Case {
    const char* name;
    Value feed;
    bool canCheck;
  };
  const std::vector<Case> cases = {
      {"no feed", Value(), false},
      {"not a string", Value(42), false},
      {"not an address", Value("appcast"), false},
      {"plain http elsewhere", Value("http://updates.example.com/appcast.json"), false},
      {"ftp", Value("ftp://127.0.0.1/appcast.json"), false},
      {"https", Value("https://updates.example.com/appcast.json"), true},
      {"plain http on this machine", Value("http://127.0.0.1:8080/appcast.json"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnvOptions o;
    // A null feed stands for an absent key: the Info.plist entry is not set at all.
    if (!c.feed.isNull()) o.info = Value{{"SUFeedURL", c.feed}};
    testkit::ScopedEnv env(o);
    auto recorder = std::make_shared<Recorder>();
    SPUStandardUpdaterController controller(true, recorder, recorder);
    EXPECT_EQ(controller.updater()->canCheckForUpdates(), c.canCheck);
    EXPECT_FALSE(controller.updater()->sessionInProgress());
    controller.checkForUpdates();
    // The session opens inside checkForUpdates, before any reply, and nothing is drained here. The
    // https case therefore passes without waiting for its host to answer.
    EXPECT_EQ(controller.updater()->sessionInProgress(), c.canCheck);
  }
  // The feed is usable this time, so the missing start alone keeps the updater from checking.
  testkit::ScopedEnv env(options());
  SPUStandardUpdaterController notStarted(false, {}, {});
  EXPECT_FALSE(notStarted.updater()->canCheckForUpdates());
}

TEST_F(UpdaterCycleTest, EachCycleEndsOnceWithItsOutcome) {
  struct Case {
    const char* name;
    std::optional<testkit::ScriptedReply> reply;  // none: the route is unknown (404)
    SPUUserUpdateChoice choice;
    bool delegateTakesInstallation;
    std::optional<int64_t> code;
    // Display versions offered to the delegate. The offer follows the user's choice to install, so
    // it stays empty for InstallLater and Dismiss.
    std::vector<std::string> ready;
  };
  const std::vector<Case> cases = {
      {"feed missing", std::nullopt, SPUUserUpdateChoice::Install, true, kUpdaterErrorAppcast, {}},
      {"server error",
       testkit::ScriptedReply::text(503, "busy"),
       SPUUserUpdateChoice::Install,
       true,
       kUpdaterErrorAppcast,
       {}},
      {"not an appcast",
       testkit::ScriptedReply::text(200, "<rss/>"),
       SPUUserUpdateChoice::Install,
       true,
       kUpdaterErrorAppcastParse,
       {}},
      {"nothing newer",
       testkit::ScriptedReply::text(200, R"({"items": []})"),
       SPUUserUpdateChoice::Install,
       true,
       kUpdaterErrorNoUpdate,
       {}},
      {"the user installs later",
       testkit::ScriptedReply::text(200, kAppcast),
       SPUUserUpdateChoice::InstallLater,
       true,
       kUpdaterErrorInstallationAuthorizeLater,
       {}},
      {"the user dismisses it",
       testkit::ScriptedReply::text(200, kAppcast),
       SPUUserUpdateChoice::Dismiss,
       true,
       kUpdaterErrorInstallationCanceled,
       {}},
      {"the delegate takes the update",
       testkit::ScriptedReply::text(200, kAppcast),
       SPUUserUpdateChoice::Install,
       true,
       std::nullopt,
       {"1.4.0"}},
      {"nobody takes it: installing fails here",
       testkit::ScriptedReply::text(200, kAppcast),
       SPUUserUpdateChoice::Install,
       false,
       kUpdaterErrorInstallation,
       {"1.4.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's script and requests, so the count of one request below belongs to
    // this case alone.
    services.clear();
    if (c.reply) services.enqueue("GET", "/appcast.json", *c.reply);
    testkit::ScopedEnv env(options());
    auto recorder = std::make_shared<Recorder>();
    recorder->takesInstallation = c.delegateTakesInstallation;
    SPUStandardUpdaterController controller(true, recorder, recorder);
    // The driver reads the choice when the update is shown, so it has to be set before the queue
    // is drained.
    controller.userDriver()->setChoice(c.choice);
    controller.checkForUpdates();
    controller.checkForUpdates();  // a second request while the first runs starts nothing
    ASSERT_TRUE(pumpUntil(env, [&] { return !recorder->ends.empty(); }));
    // Gives a second end, if one were queued, the chance to arrive before the ends are counted.
    env.drain();
    ASSERT_EQ(recorder->ends.size(), 1u);
    EXPECT_EQ(recorder->ends[0].check, SPUUpdateCheck::Updates);
    EXPECT_EQ(recorder->ends[0].code, c.code);
    EXPECT_EQ(recorder->ready, c.ready);
    EXPECT_EQ(services.requests().size(), 1u);
    EXPECT_FALSE(controller.updater()->sessionInProgress());
    EXPECT_TRUE(controller.updater()->canCheckForUpdates());
  }
}

TEST_F(UpdaterCycleTest, TheInstallationBlockActsOnceAndReportsThatItCannotInstall) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(options());
  auto recorder = std::make_shared<Recorder>();
  SPUStandardUpdaterController controller(true, recorder, recorder);
  controller.checkForUpdates();
  ASSERT_TRUE(pumpUntil(env, [&] { return !recorder->ends.empty(); }));
  ASSERT_TRUE(recorder->installNow);
  // The update outlives the check that found it and stays pending until an installation is tried.
  ASSERT_TRUE(controller.updater()->pendingUpdate());

  recorder->installNow();
  recorder->installNow();
  // The block opens a new session at once, but its end is delivered through the main queue, so it
  // is still running until the drain.
  EXPECT_TRUE(controller.updater()->sessionInProgress());
  env.drain();
  recorder->installNow();
  env.drain();
  // One end from the check and one from the first call of the block; neither the repeat before the
  // drain nor the one after it adds another.
  ASSERT_EQ(recorder->ends.size(), 2u);
  EXPECT_EQ(recorder->ends[1].code, kUpdaterErrorInstallation);
  // The attempt uses up the pending update even though it fails.
  EXPECT_FALSE(controller.updater()->pendingUpdate());
  EXPECT_TRUE(env.log().contains("cannot be installed"));
}

TEST_F(UpdaterCycleTest, ScheduledChecksRunInTheBackgroundAndLeaveGentleUpdatesToTheDelegate) {
  services.route("GET", "/appcast.json", testkit::ScriptedReply::text(200, kAppcast));
  testkit::ScopedEnv env(
      options(Value{{"SUEnableAutomaticChecks", true}, {"SUScheduledCheckInterval", 7200}}));
  auto recorder = std::make_shared<Recorder>();
  SPUStandardUpdaterController controller(true, recorder, recorder);
  EXPECT_EQ(controller.updater()->scheduledCheckInterval(), 7200);

  // One second short of the interval nothing may be requested; the next second makes 7200 and the
  // check comes due.
  env.scheduler().advance(7199);
  EXPECT_TRUE(services.requests().empty());
  env.scheduler().advance(1);
  ASSERT_TRUE(pumpUntil(env, [&] { return !recorder->ends.empty(); }));
  EXPECT_EQ(recorder->ends[0].check, SPUUpdateCheck::UpdatesInBackground);
  EXPECT_EQ(recorder->ends[0].code, std::nullopt);
  EXPECT_EQ(recorder->ready, std::vector<std::string>{"1.4.0"});
  EXPECT_TRUE(controller.userDriver()->shown().empty()) << "the delegate shows it, gently";

  // Passes only if the timer is armed again after a background cycle ends.
  env.scheduler().advance(7200);  // and again after the next interval
  ASSERT_TRUE(pumpUntil(env, [&] { return recorder->ends.size() == 2; }));
  EXPECT_EQ(services.requests().size(), 2u);
}

TEST_F(UpdaterCycleTest, ScheduledChecksStayOffUnlessTurnedOnAndNeverComeTooOften) {
  struct Case {
    const char* name;
    Value info;
    std::optional<double> interval;
  };
  // Without an interval the updater uses 86400 seconds, one day. An interval of 5 is raised to the
  // floor of 3600, whereas the 7200 in the test above is kept as given.
  const std::vector<Case> cases = {
      {"not turned on", Value::map(), std::nullopt},
      {"turned off", Value{{"SUEnableAutomaticChecks", false}}, std::nullopt},
      {"default interval", Value{{"SUEnableAutomaticChecks", true}}, 86400},
      {"too short an interval",
       Value{{"SUEnableAutomaticChecks", true}, {"SUScheduledCheckInterval", 5}}, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env(options(c.info));
    // Both delegates are empty weak pointers: starting and scheduling need neither.
    SPUStandardUpdaterController controller(true, {}, {});
    EXPECT_EQ(controller.updater()->scheduledCheckInterval(), c.interval);
  }
}

}  // namespace
}  // namespace platform::updater
