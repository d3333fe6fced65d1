/*
 * Checks how a network path turns into the list of strings the Dart side sees, and how that list
 * travels over the method and event channels. The first test calls the mapping functions directly.
 * The channel tests register the real plugin with a factory that hands out scripted monitors, so a
 * test sets a path, drains the queues and reads what a Dart peer received. The last kind of test
 * swaps in a provider driven by hand, to place an update at an exact point after a cancel. Nothing
 * arrives until the environment is drained, so the order of calls and drains matters throughout.
 */
#include "plugins/host/connectivity/connectivity_plus_plugin.h"

#include <gtest/gtest.h>

#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::host::connectivity {
namespace {

using platform::Value;
using platform::flutter::FlutterEngine;
using platform::flutter::FlutterEvent;
using platform::net::InterfaceType;
using platform::net::NetworkPath;
using platform::net::PathStatus;
using platform::net::ScriptedPathMonitor;

constexpr const char* kCheck = "dev.hostcommunity.plus/connectivity";
constexpr const char* kStatus = "dev.hostcommunity.plus/connectivity_status";

// Names the interfaces if0, if1 and so on in the order given, so a test decides the order in which
// the path lists them.
NetworkPath satisfied(std::vector<InterfaceType> types, bool ultraConstrained = false) {
  NetworkPath path{PathStatus::satisfied, {}, ultraConstrained};
  int n = 0;
  for (auto t : types) path.availableInterfaces.push_back({"if" + std::to_string(n++), t});
  return path;
}

Value strings(std::initializer_list<const char*> items) {
  platform::List out;
  for (const char* s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// The path's own order must not leak into the result: other, Ethernet, cellular, Wi-Fi comes out
// as wifi, mobile, ethernet, other.
TEST(Connectivity, PathsMapToTypesInTheFixedOrder) {
  using T = InterfaceType;
  struct Case {
    NetworkPath path;
    Value expected;
  };
  // An interface counts only on a satisfied path, so wlan0 on an unsatisfied one still gives none.
  // Two Wi-Fi interfaces give one entry, and loopback alone gives none. An ultra-constrained path
  // adds satellite at the end, and with no interfaces satellite takes the place of none.
  for (const auto& c : std::vector<Case>{
           {NetworkPath{}, strings({"none"})},
           {NetworkPath{PathStatus::unsatisfied, {{"wlan0", T::wifi}}, false}, strings({"none"})},
           {NetworkPath{PathStatus::requiresConnection, {{"wwan0", T::cellular}}, false},
            strings({"none"})},
           {satisfied({T::wifi}), strings({"wifi"})},
           {satisfied({T::wiredEthernet, T::wifi}), strings({"wifi", "ethernet"})},
           {satisfied({T::other, T::wiredEthernet, T::cellular, T::wifi}),
            strings({"wifi", "mobile", "ethernet", "other"})},
           {satisfied({T::wifi, T::wifi}), strings({"wifi"})},
           {satisfied({T::loopback}), strings({"none"})},
           {satisfied({}), strings({"none"})},
           {satisfied({T::cellular}, true), strings({"mobile", "satellite"})},
           {satisfied({}, true), strings({"satellite"})},
       }) {
    EXPECT_EQ(ConnectivityPlusPlugin::statusFrom(connectivityFrom(c.path)), c.expected)
        << c.expected.description();
  }
  // The "none" entry comes from connectivityFrom; statusFrom turns an empty list into an empty
  // list.
  EXPECT_EQ(ConnectivityPlusPlugin::statusFrom({}), Value(platform::List{}));
}

// The plugin over a path monitor whose path the test sets.
class ConnectivityChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the plugin is registered, because the provider makes its monitor as soon
    // as it is made. The factory reads `path` when it is called, so a monitor made later starts
    // with the path set last.
    platform::net::setPathMonitorFactory([this] {
      auto m = std::make_shared<ScriptedPathMonitor>(path);
      monitors.push_back(m);
      return m;
    });
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    ConnectivityPlusPlugin::registerWithRegistrar(
        engine->registrarForPlugin("ConnectivityPlusPlugin"));
    // The monitor's first report comes before anybody listens, and is dropped.
    env.drain();
  }
  // The factory captures this fixture, so it has to go before the fixture does.
  void TearDown() override { platform::net::setPathMonitorFactory(nullptr); }

  // Sets the path the live monitor reports, and the one new monitors start with.
  void setPath(NetworkPath p) {
    path = p;
    // A stopped monitor is left alone; the stored path then reaches the next monitor through the
    // factory.
    if (!monitors.empty() && monitors.back()->started()) monitors.back()->setPath(p);
    env.drain();
  }
  std::vector<Value> events() {
    std::vector<Value> out;
    // An event that carries no value becomes a marker, so it fails the comparison instead of being
    // skipped.
    for (const auto& e : peer->events(kStatus)) out.push_back(e.isValue() ? e.value() : "<?>");
    return out;
  }
  Value check() {
    auto reply = peer->invokeMethod(kCheck, "check");
    // An ASSERT macro can't be used here, because it needs a function that returns void.
    EXPECT_TRUE(reply.success);
    return reply.result;
  }

  // Declared first so that it is destroyed last: the peer's callback drains it.
  testkit::ScopedEnv env;
  NetworkPath path = satisfied({InterfaceType::wiredEthernet});
  std::vector<std::shared_ptr<ScriptedPathMonitor>> monitors;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST_F(ConnectivityChannels, CheckAnswersTheCurrentPath) {
  ASSERT_EQ(monitors.size(), 1u) << "the monitor starts with the plugin";
  EXPECT_TRUE(monitors[0]->started());
  EXPECT_EQ(check(), strings({"ethernet"}));
  setPath(NetworkPath{});
  EXPECT_EQ(check(), strings({"none"}));
  EXPECT_TRUE(peer->invokeMethod(kCheck, "status").notImplemented);
  EXPECT_TRUE(events().empty()) << "nobody listened";
}

TEST_F(ConnectivityChannels, ListenersGetTheCurrentStateThenOneWholeListPerUpdate) {
  ASSERT_TRUE(peer->listen(kStatus).success);
  // Exactly one event: the monitor was already running and SetUp drained its first report, so this
  // comes from the listen itself.
  EXPECT_EQ(events(), (std::vector<Value>{strings({"ethernet"})}));
  peer->clearReceived();
  setPath(satisfied({InterfaceType::wiredEthernet, InterfaceType::wifi}));
  // Updates are not compared with earlier ones.
  setPath(satisfied({InterfaceType::wiredEthernet, InterfaceType::wifi}));
  setPath(NetworkPath{});
  EXPECT_EQ(events(), (std::vector<Value>{strings({"wifi", "ethernet"}),
                                          strings({"wifi", "ethernet"}), strings({"none"})}));
}

TEST_F(ConnectivityChannels, NothingReachesTheDartSideAfterItCancels) {
  ASSERT_TRUE(peer->listen(kStatus).success);
  peer->clearReceived();
  auto live = monitors.back();
  ASSERT_TRUE(peer->cancel(kStatus).success);
  EXPECT_FALSE(live->started()) << "cancel stops the monitor";
  // Goes straight to the old monitor and leaves the fixture's `path` at Ethernet, which is why the
  // check below answers ethernet and not wifi.
  live->setPath(satisfied({InterfaceType::wifi}));
  env.drain();
  EXPECT_TRUE(events().empty());
  // A read after the stop starts a new monitor.
  EXPECT_EQ(check(), strings({"ethernet"}));
  EXPECT_EQ(monitors.size(), 2u);
}

// A provider the test drives by hand.
class HandProvider : public ConnectivityProvider {
 public:
  std::vector<ConnectivityType> currentConnectivityTypes() override { return current; }
  // Kept so the test can call it at a moment of its choosing, as a monitor would on its queue.
  void setConnectivityUpdateHandler(ConnectivityUpdateHandler h) override { handler = h; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  std::vector<ConnectivityType> current{ConnectivityType::wifi};
  ConnectivityUpdateHandler handler;
  int starts = 0, stops = 0;
};

TEST(ConnectivityRace, AnUpdateThatArrivesAfterTheCancelIsDropped) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto peer = testkit::DartPeer::attach(engine, [&] { env.drain(); });
  engine->runWithEntrypoint();
  auto provider = std::make_shared<HandProvider>();
  // Held weakly so that the test itself does not keep the plugin alive, which the expiry check
  // below depends on.
  std::weak_ptr<ConnectivityPlusPlugin> plugin = ConnectivityPlusPlugin::registerWithRegistrar(
      engine->registrarForPlugin("ConnectivityPlusPlugin"), provider);
  ASSERT_TRUE(peer->listen(kStatus).success);
  EXPECT_EQ(provider->starts, 1);
  peer->clearReceived();

  // The cancel is queued on the main thread before the monitor's update gets there.
  auto cancel = platform::flutter::FlutterStandardMethodCodec::sharedInstance()->encodeMethodCall(
      {"cancel", Value()});
  engine->dispatchFromDart(kStatus, *cancel, [](const platform::Bytes&) {});
  // This queues the event behind the cancel. The drain then runs the cancel first, so the event
  // finds no listener when its turn comes.
  provider->handler({ConnectivityType::cellular});
  env.drain();
  EXPECT_EQ(provider->stops, 1);
  EXPECT_TRUE(peer->received(kStatus).empty());

  // The provider holds the plugin weakly: once the channels let go, its handler does nothing.
  engine->binaryMessenger()->setMessageHandlerOnChannel(kStatus, nullptr);
  engine->binaryMessenger()->setMessageHandlerOnChannel(kCheck, nullptr);
  EXPECT_TRUE(plugin.expired());
  // The provider still holds the handler although the plugin is gone, so the call must cope with
  // an expired plugin.
  provider->handler({ConnectivityType::wifi});
  env.drain();
  EXPECT_TRUE(peer->received(kStatus).empty());
}

TEST_F(ConnectivityChannels, EachNewListenerStartsWithTheCurrentState) {
  for (const auto& p :
       {satisfied({InterfaceType::wifi}), NetworkPath{}, satisfied({InterfaceType::cellular})}) {
    // On the first pass the monitor from SetUp is running and takes the path at once. On later
    // passes the cancel has stopped it, so the path waits for the monitor that the next listen
    // brings up.
    setPath(p);
    peer->clearReceived();
    ASSERT_TRUE(peer->listen(kStatus).success);
    // A restarted monitor reports its first path too; every event shows the current state.
    ASSERT_FALSE(events().empty());
    for (const auto& e : events()) {
      EXPECT_EQ(e, ConnectivityPlusPlugin::statusFrom(connectivityFrom(p)));
    }
    ASSERT_TRUE(peer->cancel(kStatus).success);
  }
}

}  // namespace
}  // namespace plugins::host::connectivity
