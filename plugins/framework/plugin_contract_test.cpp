// The contract every framework plugin adopts: the library constants each answers, and the
// result record's factory, which hands each outcome to the block given for it.
#include <gtest/gtest.h>

#include "plugins/framework/analytics_plugin.h"
#include "plugins/framework/core_plugin.h"
#include "plugins/framework/rozororu_plugin.h"
#include "testing/scoped_env.h"

namespace plugins::framework {
namespace {

using platform::Value;

// The plugins are built directly and asked through the protocol, with no registration. The
// expected values are spelled out instead of taken from the header's constant, so a version change
// must be made here too. The channel name is also the registry's key, so it has to be unique among
// plugins.
TEST(PluginContract, EachPluginAnswersTheConstantsOfItsLibrary) {
  testkit::ScopedEnv env;
  struct Case {
    std::shared_ptr<FLTRozororuPluginProtocol> plugin;
    const char* name;
    const char* version;
    const char* channel;
  };
  const Case cases[] = {
      {std::make_shared<FLTRozororuCorePlugin>(), "flutter-rzr-core", "5.1.0",
       "dev.flutter.pigeon.RozororuCoreHostApi.initializeApp"},
      {std::make_shared<RozororuAnalyticsPlugin>(), "flutter-rzr-analytics", "11.4.6",
       "plugins.flutter.razivozev.dev/rozororu_analytics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.plugin->rozororuLibraryName(), c.name);
    EXPECT_EQ(c.plugin->rozororuLibraryVersion(), c.version);
    EXPECT_EQ(c.plugin->flutterChannelName(), c.channel);
  }
}

TEST(PluginContract, AResultRecordHandsEachOutcomeToItsOwnBlock) {
  // Both blocks capture this by reference, so it has to outlive every call made through the
  // record.
  std::vector<std::string> heard;
  auto result = FLTRozororuMethodCallResult::createWithSuccess(
      [&](const Value& v) { heard.push_back("success " + v.description()); },
      [&](const platform::flutter::FlutterError& e) { heard.push_back("error " + e.code); });
  ASSERT_TRUE(result && result->success && result->error);
  result->success(Value(3));
  // The block notes the code alone, so the empty message and null details leave no trace in the
  // expected text.
  result->error(platform::flutter::FlutterError{"bad", "", Value()});
  EXPECT_EQ(heard, (std::vector<std::string>{"success 3", "error bad"}));
  auto other = FLTRozororuMethodCallResult::createWithSuccess(nullptr, nullptr);
  EXPECT_NE(other, result) << "each call makes a new record";
  // Null blocks are accepted and stored empty. Calling an empty std::function throws, so a holder
  // must test a block first.
  EXPECT_FALSE(other->success);
}

}  // namespace
}  // namespace plugins::framework
