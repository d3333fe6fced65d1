// Messages that arrive while the engine goes away, and asset names that name nothing.
#include <gtest/gtest.h>

#include "platform/appkit/application.h"
#include "platform/flutter/engine.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// A message from Dart waits on the main queue, so the engine can be gone when its turn comes. The
// sender must still get one answer, and the handler must not run.
TEST(EngineLateMessages, AMessageFromDartWhoseEngineWentBeforeItRanIsAnsweredOnceWithNothing) {
  testkit::ScopedEnv env;
  appkit::Application::resetForTesting();
  struct Case {
    const char* name;
    bool handled;  // a handler was set on the channel
  };
  for (const Case& c : {Case{"with a handler", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    auto engine = FlutterEngine::initWithName("razivozev");
    ASSERT_TRUE(engine->runWithEntrypoint());
    int handled = 0;
    if (c.handled) {
      engine->binaryMessenger()->setMessageHandlerOnChannel(
          "shop/basket", [&](const Bytes&, FlutterBinaryReply reply) {
            ++handled;
            reply(Bytes{1});
          });
    }
    // Kept as a list, so that a second answer would show as a size of 2.
    std::vector<Bytes> replies;
    engine->dispatchFromDart("shop/basket", Bytes{7},
                             [&](const Bytes& reply) { replies.push_back(reply); });
    // The message waits for the main queue; the engine goes first.
    engine.reset();
    // Runs the waiting message with the engine already gone. Drained before the reset, it would
    // have raised `handled` to 1 in the first case.
    env.drain();
    EXPECT_EQ(handled, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].empty());
  }
  appkit::Application::resetForTesting();
}

TEST(EngineLateMessages, AnEmptyAssetNameHasNoKeyWithOrWithoutAPackage) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  auto registrar = engine->registrarForPlugin("ShopPlugin");
  ASSERT_TRUE(registrar);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> expected;
  };
  // The keys are looked up while the table is built. A package becomes a folder, "shop" and
  // "intro.mp4" giving "flutter_assets/packages/shop/intro.mp4"; an empty name gives no key rather
  // than the bare folder.
  const Case cases[] = {
      {"a name", registrar->lookupKeyForAsset("intro.mp4"), "flutter_assets/intro.mp4"},
      {"a name in a package", registrar->lookupKeyForAsset("intro.mp4", "shop"),
       "flutter_assets/packages/shop/intro.mp4"},
      {"no name", registrar->lookupKeyForAsset(""), std::nullopt},
      {"no name in a package", registrar->lookupKeyForAsset("", "shop"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, c.expected);
  }
}

}  // namespace
}  // namespace platform::flutter
