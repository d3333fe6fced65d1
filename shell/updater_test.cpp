/*
 * Drives the updater bridge from both ends: a scripted Dart peer sends requests and records the
 * calls that come back, while a loopback server plays the update feed. Each test queues its feed
 * replies, calls start() to build the environment, engine, peer and bridge, and then drains the
 * main queue by hand until the expected calls have come. Table tests repeat start() and TearDown()
 * for each row, but the fake server lives through the whole test, so its replies and recorded
 * requests carry over unless they are cleared. Two tests also call the framework's callbacks
 * directly while a real background check is held open, to fix an order of events that the server
 * alone would not give.
 */
#include "shell/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/appkit/application.h"
#include "platform/flutter/engine.h"
#include "shell/app_delegate.h"
#include "testing/dart_peer.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"

namespace shell {
namespace {

namespace appkit = platform::appkit;
namespace updater = platform::updater;
using platform::Value;
using testkit::ScriptedReply;

// Build 5 is newer than the build 3 that start() installs, so a check finds an update. The bridge
// reports the short version, "1.4.0", and not the build number.
const char* kAppcast = R"({"items": [
    {"version": "5", "shortVersionString": "1.4.0", "url": "http://127.0.0.1:1/b.tgz"}]})";
// Build 1 is below the installed 3, so a check that reads this feed ends with no update.
const char* kNothingNewer = R"({"items": [
    {"version": "1", "shortVersionString": "1.0.0", "url": "http://127.0.0.1:1/a.tgz"}]})";

// Holds one complete setup at a time; a test that needs another calls TearDown() before start().
class UpdaterBridgeTest : public ::testing::Test {
 protected:
  // The environment, the engine with its Dart side and the bridge; `bundlePath` puts the
  // application somewhere else.
  void start(Value info = Value::map(), std::string bundlePath = {}) {
    // Builds the bundle's values from defaults, then lets `info` override them key by key: a row
    // with its own SUFeedURL replaces the loopback address but keeps build 3. `info` has to be a
    // map, since mapIf() is dereferenced unchecked.
    testkit::ScopedEnvOptions options;
    Value all{{"CFBundleVersion", "3"}, {"SUFeedURL", services.url("/appcast.json")}};
    for (const auto& [k, v] : *info.mapIf()) all.set(k, v);
    if (!bundlePath.empty()) {
      options.bundle = platform::Bundle::inMemory(all, bundlePath);
    } else {
      options.info = all;
    }
    // The environment comes first because the bridge reads platform::Env::current(), and the
    // bridge comes last because it needs the engine's messenger.
    env.emplace(options);
    appkit::Application::resetForTesting();
    engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env->drain(); });
    engine->runWithEntrypoint();
    bridge = RazivozevUpdater::initWithMessenger(engine->binaryMessenger());
  }
  // Undoes start() in reverse, with the environment last. Table tests call it after each row and
  // the test framework calls it once more at the end; the second run only resets members that are
  // already empty.
  void TearDown() override {
    bridge.reset();
    peer.reset();
    engine.reset();
    appkit::Application::resetForTesting();
    env.reset();
  }

  testkit::DartPeer::MethodReply call(const std::string& method) {
    return peer->invokeMethod("razivozev/updater", method);
  }
  // The methods the bridge has called on the Dart side, with their arguments.
  std::vector<std::pair<std::string, Value>> outgoing() {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& c : peer->calls("razivozev/updater")) out.emplace_back(c.method, c.arguments);
    return out;
  }
  // Drains the main queue until `count` outgoing calls came, while the loopback server answers;
  // then drains once more so that a call too many would show.
  bool waitForOutgoing(size_t count) {
    // The count covers all calls since start(), so a test that has waited for 1 waits for 2 next.
    // More calls than `count` also satisfy the wait, which is why callers that need an exact
    // number compare the size afterwards.
    if (!testkit::stepUntil([&] { return peer->calls("razivozev/updater").size() >= count; },
                            [&] { return env->drain() > 0; })) {
      return false;
    }
    env->drain();
    return true;
  }
  Value status() { return call("status").result; }
  // Starts a background check that is still running when the Dart side asks for an update, so
  // that the ask waits for it; answers the updater.
  updater::SPUUpdater& askWhileABackgroundCheckRuns() {
    ScriptedReply held = ScriptedReply::text(200, kNothingNewer);
    held.hang = true;  // the background check runs until waitForTheBackgroundCycle lets it end
    // Queued before start(), because the bridge's updater starts as soon as the bridge is made.
    services.enqueue("GET", "/appcast.json", held);
    start();
    auto& updater = *bridge->controller()->updater();
    updater.checkForUpdatesInBackground();
    // Fatal assertions need a function that returns void, so this helper uses EXPECT and its
    // callers stop on HasFailure().
    EXPECT_TRUE(updater.sessionInProgress());
    EXPECT_TRUE(call("update").result.identical(Value("checking")));
    // The reference belongs to the bridge's controller and is good only until TearDown() or a
    // reset of the bridge.
    return updater;
  }
  // Lets the held background check's reply go, and drains the main queue until the real
  // background cycle has ended.
  bool waitForTheBackgroundCycle(updater::SPUUpdater& updater) {
    // The request has to reach the server before its reply can be let go.
    if (!services.waitForHanging(1)) return false;
    services.releaseHanging();
    testkit::stepUntil([&] { return !updater.sessionInProgress(); },
                       [&] { return env->drain() > 0; });
    env->drain();
    // Asked again after the last drain, so a cycle that did not end in time gives false even
    // though the result of stepUntil is not used.
    return !updater.sessionInProgress();
  }

  // Declared first and therefore destroyed last, after the engine and bridge that may still be
  // using its address.
  testkit::FakeServices services;
  std::optional<testkit::ScopedEnv> env;
  std::shared_ptr<platform::flutter::FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
  std::shared_ptr<RazivozevUpdater> bridge;
};

// The second and third rows pin the order of tests inside canUpdateInPlace(). An unreadable path
// makes statvfs fail and answers true; the translocated path is not expected to exist either, so
// its false has to come from the path test that runs before statvfs.
TEST_F(UpdaterBridgeTest, StatusTellsWhetherTheApplicationCanReplaceItself) {
  struct Case {
    const char* name;
    std::string bundlePath;
    bool canUpdateInPlace;
  };
  const std::vector<Case> cases = {
      {"installed copy", "/tmp", true},
      {"a path that cannot be read: the updater may try", "/nonexistent/razivozev.app", true},
      {"translocated copy", "/private/var/folders/x1/T/AppTranslocation/4F1C/d/razivozev.app",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Value::map(), c.bundlePath);
    EXPECT_TRUE(status().identical(
        Value{{"canUpdateInPlace", c.canUpdateInPlace}, {"readyVersion", Value()}}));
    // The static method is asked as well, to show that the channel passes on the same answer.
    EXPECT_EQ(RazivozevUpdater::canUpdateInPlace(), c.canUpdateInPlace);
    TearDown();
  }
}

// The translocated row is refused by its path before the updater is consulted. The other two rows
// override SUFeedURL, and the updater has to turn the check down without opening a session.
TEST_F(UpdaterBridgeTest, UpdateIsUnavailableWhenNothingCanBeCheckedAndStartsNothing) {
  struct Case {
    const char* name;
    Value info;
    std::string bundlePath;
  };
  const std::vector<Case> cases = {
      {"translocated copy", Value::map(),
       "/private/var/folders/x1/T/AppTranslocation/4F1C/d/razivozev.app"},
      {"no feed address", Value{{"SUFeedURL", ""}}, ""},
      {"plain http to another machine", Value{{"SUFeedURL", "http://updates.example.com/a"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.clear();
    start(c.info, c.bundlePath);
    auto reply = call("update");
    ASSERT_TRUE(reply.success);
    EXPECT_TRUE(reply.result.identical(Value("unavailable")));
    // Runs whatever the request may have queued, so that a late check or call would be seen by the
    // expectations below.
    env->drain();
    EXPECT_FALSE(bridge->controller()->updater()->sessionInProgress());
    EXPECT_TRUE(outgoing().empty());
    EXPECT_TRUE(services.requests().empty());
    TearDown();
  }
}

// Each row is one feed reply plus one user choice, and lists the complete set of calls the Dart
// side may receive. The 4007 and 4008 rows expect the same call because the bridge handles both
// codes in one branch. In the last row "updateReady" is sent while the cycle runs, and the end of
// the cycle must then add nothing.
TEST_F(UpdaterBridgeTest, AUserStartedCycleReportsExactlyOneOutcome) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: the feed is not found
    updater::SPUUserUpdateChoice choice;
    std::vector<std::pair<std::string, Value>> expected;
    Value readyVersion;
  };
  const auto install = updater::SPUUserUpdateChoice::Install;
  const std::vector<Case> cases = {
      {"no update (1001)",
       ScriptedReply::text(200, kNothingNewer),
       install,
       {{"noUpdateFound", Value()}},
       Value()},
      {"installation cancelled (4007)",
       ScriptedReply::text(200, kAppcast),
       updater::SPUUserUpdateChoice::Dismiss,
       {{"updateCancelled", Value()}},
       Value()},
      {"installation put off (4008)",
       ScriptedReply::text(200, kAppcast),
       updater::SPUUserUpdateChoice::InstallLater,
       {{"updateCancelled", Value()}},
       Value()},
      {"feed not found", std::nullopt, install, {{"updateFailed", Value()}}, Value()},
      {"feed unreadable",
       ScriptedReply::text(200, "<rss/>"),
       install,
       {{"updateFailed", Value()}},
       Value()},
      {"an update found is ready, not cancelled",
       ScriptedReply::text(200, kAppcast),
       install,
       {{"updateReady", Value("1.4.0")}},
       Value("1.4.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the replies and requests of the row before, so that the count of one request below
    // belongs to this row alone.
    services.clear();
    if (c.reply) services.enqueue("GET", "/appcast.json", *c.reply);
    start();
    // The driver belongs to the controller that start() has just made, so the choice can only be
    // set here, and it has to be in place before the check asks for it.
    bridge->controller()->userDriver()->setChoice(c.choice);
    auto reply = call("update");
    EXPECT_TRUE(reply.result.identical(Value("checking")));
    ASSERT_TRUE(waitForOutgoing(c.expected.size()));
    auto calls = outgoing();
    // waitForOutgoing() has drained once more after the expected call, so a second outcome for the
    // same cycle would fail here.
    ASSERT_EQ(calls.size(), c.expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].first, c.expected[i].first);
      EXPECT_TRUE(calls[i].second.identical(c.expected[i].second));
    }
    EXPECT_TRUE(status()["readyVersion"].identical(c.readyVersion));
    // One request in every row: a missing or unreadable feed is not fetched again.
    EXPECT_EQ(services.requests().size(), 1u);
    TearDown();
  }
}

// Follows one update through its whole life: found in the background, installed on request,
// failed, and found again by a new check.
TEST_F(UpdaterBridgeTest, AReadyUpdateInstallsOnceAndItsFailureIsReported) {
  // A route rather than a queued reply, since this test fetches the feed twice.
  services.route("GET", "/appcast.json", ScriptedReply::text(200, kAppcast));
  start();
  // A scheduled check finds the update; the bridge shows it gently, without the driver.
  bridge->controller()->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(waitForOutgoing(1));
  EXPECT_EQ(outgoing()[0].first, "updateReady");
  EXPECT_TRUE(outgoing()[0].second.identical(Value("1.4.0")));
  // Nothing was shown because the bridge declines to let the standard driver present scheduled
  // updates.
  EXPECT_TRUE(bridge->controller()->userDriver()->shown().empty());
  EXPECT_TRUE(status()["readyVersion"].identical(Value("1.4.0")));

  // Three requests reach the main queue before any of them is handled.
  auto codec = platform::flutter::FlutterStandardMethodCodec::sharedInstance();
  // The message is encoded and dispatched by hand because call() returns with its reply, so three
  // such calls could never be pending together.
  auto message = codec->encodeMethodCall({"update", Value()});
  ASSERT_TRUE(message.ok());
  std::vector<Value> replies;
  for (int i = 0; i < 3; ++i) {
    // The callback captures `replies` and `codec` by reference and runs later, while
    // waitForOutgoing() drains, so both have to stay in scope until then.
    engine->dispatchFromDart("razivozev/updater", *message, [&](const platform::Bytes& bytes) {
      auto envelope = codec->decodeEnvelope(bytes);
      replies.push_back(envelope.ok() ? envelope->result : Value("undecodable"));
    });
  }
  ASSERT_TRUE(waitForOutgoing(2));
  // The first request sets installing_ and runs the block; the second and third find the flag set
  // and only answer. Had the failure been handled between them, the block would be gone and a
  // later reply would read "checking".
  EXPECT_EQ(replies, (std::vector<Value>(3, Value("installing"))));
  auto texts = env->log().texts();
  // The replies alone cannot tell one installation from three, so the attempts are counted in the
  // log.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) {
                            return t.find("cannot be installed") != std::string::npos;
                          }),
            1)
      << "the update was installed once";
  auto calls = outgoing();
  ASSERT_EQ(calls.size(), 2u) << "one installation, one failure: never a success";
  EXPECT_EQ(calls[1].first, "updateFailed");
  EXPECT_EQ(services.requests().size(), 1u);

  // Nothing is ready any more; asking again checks again.
  EXPECT_TRUE(status()["readyVersion"].isNull());
  // The failure has cleared the stored block, so the same request now goes to the updater instead
  // of answering "installing".
  EXPECT_TRUE(call("update").result.identical(Value("checking")));
  ASSERT_TRUE(waitForOutgoing(3));
  EXPECT_EQ(outgoing()[2].first, "updateReady");
  EXPECT_EQ(services.requests().size(), 2u);
}

// Two background checks find builds 5 and 6 in turn. The second ready callback overwrites both the
// version and the block of the first, so the request has to install 1.5.0.
TEST_F(UpdaterBridgeTest, ANewerReadyUpdateReplacesTheEarlierOne) {
  // Queued replies are served in order: 1.4.0 to the first check and 1.5.0 to the second.
  services.enqueue("GET", "/appcast.json", ScriptedReply::text(200, kAppcast));
  services.enqueue("GET", "/appcast.json", ScriptedReply::text(200, R"({"items": [
      {"version": "6", "shortVersionString": "1.5.0", "url": "http://127.0.0.1:1/c.tgz"}]})"));
  start();
  bridge->controller()->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(waitForOutgoing(1));
  bridge->controller()->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(waitForOutgoing(2));
  EXPECT_EQ(outgoing()[1].first, "updateReady");
  EXPECT_TRUE(outgoing()[1].second.identical(Value("1.5.0")));
  EXPECT_TRUE(status()["readyVersion"].identical(Value("1.5.0")));
  EXPECT_TRUE(call("update").result.identical(Value("installing")));
  ASSERT_TRUE(waitForOutgoing(3));
  EXPECT_EQ(outgoing()[2].first, "updateFailed");
  // The log names the version whose block ran, which shows that the earlier block was not kept.
  EXPECT_TRUE(env->log().contains("1.5.0 cannot be installed"));
}

// Two requests arrive during one background check. Waiting is a flag and not a counter, so they
// share a single deferred check.
TEST_F(UpdaterBridgeTest, UpdatesAskedForDuringABackgroundCheckStartOneCheckAfterIt) {
  ScriptedReply held = ScriptedReply::text(200, kNothingNewer);
  held.hang = true;  // the background check is still running while the Dart side asks
  services.enqueue("GET", "/appcast.json", held);
  // Answers the deferred check, after the held reply has been used up by the background one.
  services.route("GET", "/appcast.json", ScriptedReply::text(200, kNothingNewer));
  start();
  bridge->controller()->updater()->checkForUpdatesInBackground();
  ASSERT_TRUE(bridge->controller()->updater()->sessionInProgress());
  EXPECT_TRUE(call("update").result.identical(Value("checking")));
  EXPECT_TRUE(call("update").result.identical(Value("checking")));
  // With the background request known to be at the server, a count of one shows that neither ask
  // sent a request of its own.
  ASSERT_TRUE(services.waitForHanging(1));
  EXPECT_EQ(services.requests().size(), 1u);
  services.releaseHanging();

  // The background cycle finds nothing and says nothing; the deferred check then does.
  ASSERT_TRUE(waitForOutgoing(1));
  auto calls = outgoing();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "noUpdateFound");
  // One background check and one deferred check; a check for each ask would make three.
  EXPECT_EQ(services.requests().size(), 2u);
}

// The ready callback has to clear the waiting flag, or the end of the cycle would still post a
// check.
TEST_F(UpdaterBridgeTest, AnUpdateMadeReadyWhileACheckWaitsCancelsTheDeferredCheck) {
  auto& updater = askWhileABackgroundCheckRuns();
  ASSERT_FALSE(HasFailure());

  // The running cycle makes an update ready: there is nothing left to check for.
  bridge->willInstallUpdateOnQuit(updater, updater::SUAppcastItem{"6", "1.5.0", "", "", {}}, [] {});
  bridge->didFinishUpdateCycleForUpdateCheck(updater, updater::SPUUpdateCheck::UpdatesInBackground,
                                             std::nullopt);
  // The real session is still open, so a wrongly posted check would find the updater busy and send
  // "updateFailed", which the comparison below would catch.
  env->drain();
  EXPECT_EQ(outgoing(),
            (std::vector<std::pair<std::string, Value>>{{"updateReady", Value("1.5.0")}}));

  // Nor does the real background cycle's end start one.
  ASSERT_TRUE(waitForTheBackgroundCycle(updater));
  EXPECT_EQ(outgoing().size(), 1u);
  // Still the held background request alone: the deferred check was dropped and not merely
  // delayed.
  EXPECT_EQ(services.requests().size(), 1u);
}

// Ends two cycles by hand while the real background check is held, so the updater stays busy
// throughout.
TEST_F(UpdaterBridgeTest, WhileWaitingUserCyclesReportTheirOutcomeAndADeferredCheckMayFail) {
  auto& updater = askWhileABackgroundCheckRuns();
  ASSERT_FALSE(HasFailure());

  // A user-started cycle ending meanwhile reports as always and keeps the deferred check.
  bridge->didFinishUpdateCycleForUpdateCheck(
      updater, updater::SPUUpdateCheck::Updates,
      platform::Error(updater::kUpdaterErrorDomain, updater::kUpdaterErrorNoUpdate, "none"));
  env->drain();
  EXPECT_EQ(outgoing(), (std::vector<std::pair<std::string, Value>>{{"noUpdateFound", Value()}}));

  // A background cycle ends while the updater still cannot check: the deferred check fails.
  bridge->didFinishUpdateCycleForUpdateCheck(updater, updater::SPUUpdateCheck::UpdatesInBackground,
                                             std::nullopt);
  env->drain();
  EXPECT_EQ(outgoing(), (std::vector<std::pair<std::string, Value>>{{"noUpdateFound", Value()},
                                                                    {"updateFailed", Value()}}));

  // The real background cycle's end then finds nobody waiting, and says nothing.
  ASSERT_TRUE(waitForTheBackgroundCycle(updater));
  EXPECT_EQ(outgoing().size(), 2u);
  EXPECT_EQ(services.requests().size(), 1u);
}

// Method names are compared exactly, so "Status" is not "status". The second half drops the bridge
// while the engine and a menu item still refer to it.
TEST_F(UpdaterBridgeTest, OtherMethodsAreNotImplementedAndAGoneBridgeAnswersNothing) {
  start();
  for (const char* method : {"install", "Status", ""}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(call(method).notImplemented);
  }
  auto menu = std::make_shared<appkit::Menu>();
  auto appItem = std::make_shared<appkit::MenuItem>("razivozev");
  appItem->setSubmenu(std::make_shared<appkit::Menu>());
  menu->addItem(appItem);
  bridge->addMenuItem(menu);

  // Both the channel handler and the menu item hold weak pointers, so neither keeps the bridge or
  // its controller alive.
  bridge.reset();
  auto reply = call("status");
  EXPECT_TRUE(reply.answered);
  EXPECT_TRUE(reply.notImplemented) << "the engine answers a dropped call as empty";
  // The application menu was empty, so the item sits at index 0.
  appItem->submenu()->itemAtIndex(0)->perform();  // the controller went with the bridge
  env->drain();
  EXPECT_TRUE(services.requests().empty());
}

// Covers both insertion positions, index 1 in a filled menu and 0 in an empty one, and then
// performs the item to show that it is wired to the updater.
TEST_F(UpdaterBridgeTest, TheMenuItemFollowsTheApplicationMenusFirstItem) {
  using Titles = std::vector<std::string>;
  struct Case {
    const char* name;
    // A function and not a finished menu, so that each row builds its own after start() has reset
    // the application.
    std::function<std::shared_ptr<appkit::Menu>()> make;
    Titles expected;  // the application menu's titles afterwards
  };
  auto appMenu = [](Titles titles) {
    auto menu = std::make_shared<appkit::Menu>("Main");
    auto item = std::make_shared<appkit::MenuItem>("razivozev");
    auto sub = std::make_shared<appkit::Menu>("razivozev");
    for (const auto& t : titles) sub->addItem(std::make_shared<appkit::MenuItem>(t));
    item->setSubmenu(sub);
    menu->addItem(item);
    // A second top-level item, so that the count of 2 checked later shows the new item went into
    // the submenu and not into the menu bar.
    menu->addItem(std::make_shared<appkit::MenuItem>("Edit"));
    return menu;
  };
  const std::string check = "Check for Updates\u2026";
  const std::vector<Case> cases = {
      {"one item", [&] { return appMenu({"About razivozev"}); }, {"About razivozev", check}},
      {"several items",
       [&] {
         return appMenu({"About razivozev", "Settings", "Quit"});
       },
       {"About razivozev", check, "Settings", "Quit"}},
      {"an empty application menu", [&] { return appMenu({}); }, {check}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.clear();
    services.route("GET", "/appcast.json", ScriptedReply::text(200, kNothingNewer));
    start();
    auto menu = c.make();
    bridge->addMenuItem(menu);
    Titles titles;
    std::shared_ptr<appkit::MenuItem> added;
    for (const auto& item : menu->itemAtIndex(0)->submenu()->items()) {
      titles.push_back(item->title());
      if (item->title() == check) added = item;
    }
    EXPECT_EQ(titles, c.expected);
    // Fatal, because the pointer is used below. If it stops the test in mid-row, the framework's
    // own TearDown() call still cleans up.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->keyEquivalent(), "");
    EXPECT_EQ(menu->numberOfItems(), 2u);

    // The item calls the controller directly and bypasses update(), yet the outcome still reaches
    // the Dart side through the cycle-end callback.
    added->perform();  // the framework's own user-started check
    ASSERT_TRUE(waitForOutgoing(1));
    EXPECT_EQ(outgoing()[0].first, "noUpdateFound");
    TearDown();
  }
}

// One case for each early return of addMenuItem(): no items, a first item without a submenu, and
// no menu at all. The last has nothing to compare; it only has to return.
TEST_F(UpdaterBridgeTest, MenusWithoutAnApplicationMenuAreLeftAlone) {
  start();
  auto empty = std::make_shared<appkit::Menu>();
  bridge->addMenuItem(empty);
  EXPECT_EQ(empty->numberOfItems(), 0u);

  auto noSubmenu = std::make_shared<appkit::Menu>();
  noSubmenu->addItem(std::make_shared<appkit::MenuItem>("razivozev"));
  bridge->addMenuItem(noSubmenu);
  ASSERT_EQ(noSubmenu->numberOfItems(), 1u);
  EXPECT_EQ(noSubmenu->itemAtIndex(0)->submenu(), nullptr);

  bridge->addMenuItem(nullptr);
}

TEST_F(UpdaterBridgeTest, LaunchCreatesBothChannelsAndPutsTheItemIntoTheApplicationMenu) {
  start();
  auto app = appkit::Application::sharedApplication();
  auto menu = std::make_shared<appkit::Menu>();
  auto appItem = std::make_shared<appkit::MenuItem>("razivozev");
  appItem->setSubmenu(std::make_shared<appkit::Menu>());
  appItem->submenu()->addItem(std::make_shared<appkit::MenuItem>("About razivozev"));
  menu->addItem(appItem);
  // The main menu has to be in place before finishLaunching(), since launching is what adds the
  // item to it.
  app->setMainMenu(menu);
  auto delegate = AppDelegate::make();
  // The registrant does nothing here, as this test needs no plugins.
  delegate->setPluginRegistrant([](platform::flutter::FlutterPluginRegistry&) {});
  app->setDelegate(delegate);
  app->finishLaunching();

  ASSERT_NE(delegate->windowChannel(), nullptr);
  ASSERT_NE(delegate->updater(), nullptr);
  ASSERT_EQ(appItem->submenu()->numberOfItems(), 2u);
  EXPECT_EQ(appItem->submenu()->itemAtIndex(1)->title(), "Check for Updates\u2026");
  // The delegate runs its own engine, so it gets a peer of its own; the fixture's peer talks to
  // the engine made by start(). A successful "status" shows that the launched bridge is answering.
  auto launched = testkit::DartPeer::attach(delegate->engine(), [this] { env->drain(); });
  auto reply = launched->invokeMethod("razivozev/updater", "status");
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(reply.result["readyVersion"].isNull());
}

}  // namespace
}  // namespace shell
