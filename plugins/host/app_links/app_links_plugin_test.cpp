/*
 * Drives the link plugin through a launched application, an engine and a Dart peer that calls the
 * method channel and listens on the event channel. Most tests open URLs through the application,
 * drain the environment to end the main-loop turn, and compare what the peer received; others call
 * the shared plugin or a stream handler directly to reach paths the application does not take. The
 * plugin and the application are process-wide, so the fixture resets both before and after each
 * test.
 */
#include "plugins/host/app_links/app_links_plugin.h"

#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/flutter/app_delegate.h"
#include "platform/runtime/user_activity.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::host::app_links {
namespace {

using platform::Value;
using platform::appkit::Application;
using platform::flutter::FlutterAppDelegate;
using platform::flutter::FlutterEngine;
using platform::flutter::FlutterEvent;
namespace runtime = platform::runtime;

constexpr const char* kMessages = "com.tervamond.app_links/messages";
constexpr const char* kEvents = "com.tervamond.app_links/events";

// An event that is not a value becomes a marker text, so a stray error or end of stream shows up
// as a failed comparison.
std::vector<std::string> strings(const std::vector<FlutterEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.isValue() ? e.value().asString() : "<not a link>");
  return out;
}

// A launched application whose engine delegate has the plugin registered, and a Dart peer.
class AppLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::resetForTesting();
    AppLinks::resetForTesting();
    app = Application::sharedApplication();
    delegate = FlutterAppDelegate::make();
    app->setDelegate(delegate);
    // Launching is over before the plugin registers, so registration itself looks at the
    // delegate's URL handling. launch_order_test.cpp covers the other order.
    app->finishLaunching();
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    AppLinksMacosPlugin::registerWithRegistrar(engine->registrarForPlugin("AppLinksMacosPlugin"));
  }
  void TearDown() override {
    AppLinks::resetForTesting();
    Application::resetForTesting();
  }

  // URLs opened with the application, then the end of that main-loop turn.
  void open(std::vector<std::string> urls) {
    app->openURLs(urls);
    // The drain also runs the queued reset of the remembered list, so opening the same URLs in a
    // second call to open counts as a new delivery.
    env.drain();
  }
  Value ask(const char* method) {
    auto reply = peer->invokeMethod(kMessages, method);
    EXPECT_TRUE(reply.success) << method;
    return reply.result;
  }
  std::vector<std::string> links() { return strings(peer->events(kEvents)); }

  // Declared first, so it is built before the other members and destroyed after them; the peer's
  // callback drains it.
  testkit::ScopedEnv env;
  std::shared_ptr<Application> app;
  std::shared_ptr<FlutterAppDelegate> delegate;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(AppLinksTest, LinksBeforeTheFirstListenerAreReplayedToItOnce) {
  EXPECT_EQ(ask("getInitialLink"), Value());
  EXPECT_EQ(ask("getLatestLink"), Value());
  // Each open ends its own turn, and with no listener yet both links go into the launch buffer in
  // order.
  open({"razivozev://first"});
  open({"razivozev://second"});
  EXPECT_EQ(ask("getInitialLink"), "razivozev://first");
  EXPECT_EQ(ask("getLatestLink"), "razivozev://second");

  ASSERT_TRUE(peer->listen(kEvents).success);
  EXPECT_EQ(links(), (std::vector<std::string>{"razivozev://first", "razivozev://second"}));

  // A later listener never gets the buffered links again.
  ASSERT_TRUE(peer->cancel(kEvents).success);
  // Forgets the replayed events, so the next check sees just what the second listen brings.
  peer->clearReceived();
  ASSERT_TRUE(peer->listen(kEvents).success);
  EXPECT_TRUE(links().empty());
  open({"razivozev://third"});
  EXPECT_EQ(links(), std::vector<std::string>{"razivozev://third"});
  EXPECT_EQ(ask("getInitialLink"), "razivozev://first");
}

TEST_F(AppLinksTest, AfterTheOnlyListenerCancelsLinksAreNotBuffered) {
  ASSERT_TRUE(peer->listen(kEvents).success);
  ASSERT_TRUE(peer->cancel(kEvents).success);
  // The listener list is empty again, yet a listener has been there once, so the link is recorded
  // for the getters but not kept for replay.
  open({"razivozev://while-away"});
  EXPECT_EQ(ask("getLatestLink"), "razivozev://while-away");
  EXPECT_EQ(ask("getInitialLink"), "razivozev://while-away");
  ASSERT_TRUE(peer->listen(kEvents).success);
  EXPECT_TRUE(links().empty());
}

TEST_F(AppLinksTest, OpenedListsAreDeliveredOncePerTurnWithoutFileUrls) {
  ASSERT_TRUE(peer->listen(kEvents).success);
  // The lists in sameTurn are opened with no drain between them; events holds the links expected
  // from all of them together, in order.
  struct Case {
    std::vector<std::vector<std::string>> sameTurn;
    std::vector<std::string> events;
  };
  for (const auto& c : std::vector<Case>{
           {{{"a://1", "b://2"}, {"a://1", "b://2"}}, {"a://1", "b://2"}},
           // The same list in a later turn counts again.
           {{{"a://1", "b://2"}}, {"a://1", "b://2"}},
           // A different list in the same turn is not a duplicate.
           {{{"a://1"}, {"a://1", "b://2"}}, {"a://1", "a://1", "b://2"}},
           {{{"file:///tmp/notes.txt", "c://3"}}, {"c://3"}},
           {{{"file:///tmp/only.txt"}}, {}},
       }) {
    peer->clearReceived();
    // Calls the application directly because open would drain after each list and so end the turn
    // in which duplicates are dropped.
    for (const auto& list : c.sameTurn) app->openURLs(list);
    env.drain();
    EXPECT_EQ(links(), c.events) << c.sameTurn.size();
  }
}

// The links are read, not consumed: lifecycle delegates registered after the plugin still get
// every opened list.
TEST_F(AppLinksTest, OpenedUrlsStillReachTheLaterLifecycleDelegates) {
  // Stands in for another plugin. It returns false as well, leaving the URLs unconsumed.
  struct Recorder : platform::flutter::FlutterAppLifecycleDelegate {
    std::vector<std::vector<std::string>> opened;
    bool handleOpenURLs(const std::vector<std::string>& urls) override {
      opened.push_back(urls);
      return false;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  engine->registrarForPlugin("LaterPlugin")->addApplicationDelegate(recorder);
  ASSERT_TRUE(peer->listen(kEvents).success);
  open({"a://1", "file:///tmp/notes.txt"});
  EXPECT_EQ(links(), std::vector<std::string>{"a://1"});
  // The recorder gets the whole list with the file URL; the plugin leaves that one out of its own
  // links without changing what others hear.
  EXPECT_EQ(recorder->opened,
            (std::vector<std::vector<std::string>>{{"a://1", "file:///tmp/notes.txt"}}));
}

TEST_F(AppLinksTest, AHandlerThatListensTwiceKeepsOneRecordWithItsNewestSink) {
  auto plugin = AppLinks::shared();
  auto handler = std::make_shared<LinkStreamHandler>(plugin);
  std::vector<std::string> first, second;
  handler->onListenWithArguments(
      {}, [&](const FlutterEvent& e) { first.push_back(e.value().asString()); });
  // Listening again without a cancel replaces the earlier record, so the first sink gets nothing
  // from here on.
  handler->onListenWithArguments(
      {}, [&](const FlutterEvent& e) { second.push_back(e.value().asString()); });
  plugin->handleLink("x://1");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"x://1"});
  handler->onCancelWithArguments({});
  // The record is gone after the cancel, so the second sink still holds just the first link.
  plugin->handleLink("x://2");
  EXPECT_EQ(second, std::vector<std::string>{"x://1"});
}

TEST_F(AppLinksTest, AReleasedStreamHandlerIsNeverCalled) {
  ASSERT_TRUE(peer->listen(kEvents).success);
  // Dropping the channel's handler releases the only owner of the stream handler.
  platform::flutter::FlutterEventChannel(kEvents, engine->binaryMessenger())
      .setStreamHandler(nullptr);
  // It was the lifecycle delegate too, held weakly: opened URLs no longer reach the plugin.
  open({"razivozev://opened"});
  // Still null: the opened URL never came to handleOpen, so nothing was recorded, let alone sent.
  EXPECT_EQ(ask("getLatestLink"), Value());
  // A link from elsewhere finds its listener record gone and sends nothing.
  AppLinks::shared()->handleLink("razivozev://after");
  env.drain();
  // handleLink prunes the expired record, finds no listener and returns after recording, which is
  // why the latest link below is set although no event was sent.
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(ask("getLatestLink"), "razivozev://after");
}

TEST_F(AppLinksTest, RemovingAChannelsHandlerWhileItRunsIsSafe) {
  auto messenger = engine->binaryMessenger();
  platform::flutter::FlutterMethodChannel remover("test/remover", messenger);
  // Removes its own registration while it is running and then still answers. The result is a
  // parameter, not a capture, so it does not depend on the handler staying registered.
  remover.setMethodCallHandler([messenger](const auto&, auto result) {
    messenger->setMessageHandlerOnChannel(kMessages, nullptr);
    messenger->setMessageHandlerOnChannel("test/remover", nullptr);
    result(Value("removed"));
  });
  auto reply = peer->invokeMethod("test/remover", "go");
  EXPECT_EQ(reply.result, "removed");
  // A channel with no handler is answered as not implemented, the same as an unknown method.
  EXPECT_TRUE(peer->invokeMethod(kMessages, "getLatestLink").notImplemented);
  EXPECT_TRUE(peer->invokeMethod("test/remover", "go").notImplemented);
}

TEST_F(AppLinksTest, OtherMethodsAreNotImplemented) {
  EXPECT_TRUE(peer->invokeMethod(kMessages, "getLink").notImplemented);
}

TEST_F(AppLinksTest, ADelegateThatOpensUrlsItselfGetsTheLinkOnceThroughUrlEvents) {
  auto plugin = AppLinks::shared();
  EXPECT_FALSE(plugin->wantsUrlEvents()) << "the engine's delegate passes URLs on";

  auto& registry = env.runtime();
  // A subclass that defines the selector itself, so the search up the class chain stops at Opener
  // and not at the engine's delegate.
  auto own = registry.allocateClassPair(FlutterAppDelegate::runtimeClass(registry), "Opener");
  std::vector<std::vector<std::string>> received;
  // The arguments come in the order handleEvent sends them: the application first, then the list
  // of URLs.
  own->addMethod("application:openURLs:", [&](runtime::Object& self, const runtime::Args& args) {
    received.push_back(*args[1].as<std::vector<std::string>>());
    // Passing them on to the engine's delegate must not deliver the link a second time.
    dynamic_cast<FlutterAppDelegate&>(self).applicationOpenURLs(received.back());
    return runtime::Arg();
  });
  ASSERT_TRUE(registry.registerClassPair(own));
  delegate->setClass(own);
  // The check made at registration saw the old class, so it has to be run again after the class is
  // swapped.
  plugin->setUpUrlHandler();
  EXPECT_TRUE(plugin->wantsUrlEvents());

  ASSERT_TRUE(peer->listen(kEvents).success);
  // A missing object and text that does not parse are dropped before anything is recorded or
  // forwarded, so just the third reaches the listener and the delegate.
  for (const auto& direct : std::vector<std::optional<std::string>>{
           std::nullopt, std::string("not a url"), std::string("razivozev://event")}) {
    plugin->handleEvent(direct);
  }
  env.drain();
  // One event, though the delegate passed the URL on to the engine's delegate: handleOpen returns
  // early while the plugin is forwarding.
  EXPECT_EQ(links(), std::vector<std::string>{"razivozev://event"});
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"razivozev://event"}}));
}

TEST_F(AppLinksTest, OnlyABrowsingActivityWithAWebPageGivesAUniversalLink) {
  auto page = platform::URL::parse("https://links.example/item/7?ref=mail#top");
  ASSERT_TRUE(page.ok());
  struct Case {
    const char* label;
    std::string type;
    std::optional<platform::URL> webpage;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"web page", platform::NSUserActivityTypeBrowsingWeb, *page,
       "https://links.example/item/7?ref=mail#top"},
      {"web activity without a page", platform::NSUserActivityTypeBrowsingWeb, std::nullopt,
       std::nullopt},
      {"another activity with a page", "dev.example.reading", *page, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto activity = platform::UserActivity::make(env.runtime(), c.type, c.webpage);
    ASSERT_TRUE(activity);
    auto link = AppLinks::shared()->getUniversalLink(*activity);
    // Compared as text, so the query and the fragment have to come through unchanged.
    EXPECT_EQ(link ? std::optional<std::string>(link->string()) : std::nullopt, c.expected);
  }
  // Asking delivers nothing: the link is only answered.
  ASSERT_TRUE(peer->listen(kEvents).success);
  EXPECT_TRUE(links().empty());
  EXPECT_EQ(ask("getLatestLink"), Value());
}

}  // namespace
}  // namespace plugins::host::app_links
