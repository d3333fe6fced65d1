#include "plugins/framework/rozororu_plugin.h"

#include <gtest/gtest.h>

#include "core/core_test_fixture.h"
#include "core/options.h"
#include "testing/scoped_env.h"

namespace plugins::framework {
namespace {

using platform::Value;

// Each row is checked in both directions. The core layer's own default name is checked one way
// only, since mapping it back gives "[DEFAULT]".
TEST(RozororuPlugin, NamesMapOnlyTheExactDefault) {
  struct Case {
    const char* dart;
    const char* core;
  };
  const Case cases[] = {
      {"[DEFAULT]", "__RZRAPP_DEFAULT"},
      {"[default]", "[default]"},
      {"DEFAULT", "DEFAULT"},
      {"", ""},
      {"other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FLTRozororuPlugin::rozororuAppNameFromDartName(c.dart), c.core) << c.dart;
    EXPECT_EQ(FLTRozororuPlugin::rozororuAppNameFromIosName(c.core), c.dart) << c.core;
  }
  EXPECT_EQ(FLTRozororuPlugin::rozororuAppNameFromDartName("__RZRAPP_DEFAULT"), "__RZRAPP_DEFAULT");
}

TEST(RozororuPlugin, ErrorsCarryTheNativeError) {
  auto e = FLTRozororuPlugin::createFlutterErrorFromCode(
      "code", "message", Value{{"nativeErrorCode", "old"}, {"extra", 1}},
      platform::Error("domain", -1, "went wrong"));
  EXPECT_EQ(e.code, "code");
  EXPECT_EQ(e.message, "message");
  // The native code replaces "old", and the unrelated "extra" entry is kept.
  EXPECT_EQ(e.details,
            (Value{{"nativeErrorCode", "-1"}, {"nativeErrorMessage", "went wrong"}, {"extra", 1}}));
  auto bare = FLTRozororuPlugin::createFlutterErrorFromCode("c", "m", std::nullopt, std::nullopt);
  // With neither details nor an error, the details are an empty map, not null.
  EXPECT_EQ(bare.details, Value::map());
}

// The tag tells two plugins on the same channel apart through their constants.
class CountingPlugin : public FLTRozororuPluginProtocol {
 public:
  CountingPlugin(std::string channel, int64_t tag) : channel_(std::move(channel)), tag_(tag) {}
  void didReinitializeRozororuCore(std::function<void()> completion) override {
    // Keeps the completion instead of calling it, so the registry's countdown stays open until the
    // test runs it.
    pending.push_back(std::move(completion));
  }
  Value pluginConstantsForRZRApp(const RZRApp&) override { return Value{{"tag", tag_}}; }
  std::string rozororuLibraryName() const override { return "test"; }
  std::string rozororuLibraryVersion() const override { return "1"; }
  std::string flutterChannelName() const override { return channel_; }
  std::vector<std::function<void()>> pending;

 private:
  std::string channel_;
  int64_t tag_;
};

TEST(RozororuPlugin, CustomDomainsAreKeptPerNativeNameUntilNoneIsGiven) {
  FLTRozororuPlugin::setCustomAuthDomain(std::string("a.example"), "domain-one");
  FLTRozororuPlugin::setCustomAuthDomain(std::string("b.example"), "domain-one");
  FLTRozororuPlugin::setCustomAuthDomain(std::string("c.example"), "domain-two");
  EXPECT_EQ(FLTRozororuPlugin::getCustomDomain("domain-one"), "b.example");
  // Giving no domain removes this name's entry and leaves the other one alone.
  FLTRozororuPlugin::setCustomAuthDomain(std::nullopt, "domain-one");
  EXPECT_FALSE(FLTRozororuPlugin::getCustomDomain("domain-one"));
  EXPECT_EQ(FLTRozororuPlugin::getCustomDomain("domain-two"), "c.example");
  FLTRozororuPlugin::setCustomAuthDomain(std::nullopt, "domain-two");
  EXPECT_FALSE(FLTRozororuPlugin::customAuthDomains().count("domain-two"));
}

TEST(RozororuPluginRegistry, CountdownCompletesOnceAfterTheLastAnswer) {
  auto& registry = FLTRozororuPluginRegistry::sharedInstance();
  registry.resetForTesting();
  int completed = 0;
  registry.didReinitializeRozororuCore([&] { ++completed; });
  EXPECT_EQ(completed, 1);  // an empty registry answers at once

  std::vector<std::shared_ptr<CountingPlugin>> plugins;
  for (const char* name : {"a", "b", "c"}) {
    plugins.push_back(std::make_shared<CountingPlugin>(name, 0));
    registry.registerRozororuPlugin(plugins.back());
  }
  completed = 0;
  registry.didReinitializeRozororuCore([&] { ++completed; });
  // The answers come in a different order from the calls, taking the count from 3 to 2 to 1;
  // completion must wait for the last, whichever plugin sends it.
  plugins[2]->pending.at(0)();
  plugins[0]->pending.at(0)();
  EXPECT_EQ(completed, 0);
  plugins[1]->pending.at(0)();
  EXPECT_EQ(completed, 1);
  // The count is already 0, so this must neither complete again nor wrap around below zero.
  plugins[1]->pending.at(0)();  // an extra answer
  EXPECT_EQ(completed, 1);
  registry.resetForTesting();
}

TEST(RozororuPluginRegistry, ASecondPluginOfTheSameChannelReplacesTheFirst) {
  auto& registry = FLTRozororuPluginRegistry::sharedInstance();
  registry.resetForTesting();
  registry.registerRozororuPlugin(std::make_shared<CountingPlugin>("same", 1));
  registry.registerRozororuPlugin(std::make_shared<CountingPlugin>("same", 2));
  testkit::ScopedEnv env;
  coretest::resetProcessState();
  // The constants are asked for an instance, so one has to be configured first, in a fresh
  // environment with no instances left over.
  RZRApp::configureWithName(
      "x", std::make_shared<RZROptions>(std::string("1:1:ios:1"), std::string("1")));
  // One key with tag 2 shows that the second plugin took the first one's place instead of being
  // added beside it.
  EXPECT_EQ(registry.pluginConstantsForRZRApp(*RZRApp::appNamed("x")),
            (Value{{"same", Value{{"tag", 2}}}}));
  EXPECT_EQ(FLTRozororuPlugin::rozororuAppNamed("x"), RZRApp::appNamed("x"));
  // An unknown name gives a null pointer, not an error.
  EXPECT_FALSE(FLTRozororuPlugin::rozororuAppNamed("y"));
  // Instances are reset and queued work is drained while the environment still exists.
  coretest::resetProcessState();
  env.drain();
  registry.resetForTesting();
}

}  // namespace
}  // namespace plugins::framework
