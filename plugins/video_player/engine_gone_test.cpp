// A player that outlives its engine and plugin: its disposal, with the texture registry gone,
// still ends it cleanly.
#include "plugins/video_player/video_player_plugin.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using EngineGone = VideoFixture;

// Runs once with a texture player and once with a platform-view player, since the two are created
// by different calls.
TEST_F(EngineGone, APlayerDisposedAfterItsEngineWentEndsCleanly) {
  struct Case {
    const char* name;
    bool texture;
  };
  for (const auto& c : std::vector<Case>{{"texture", true}, {"platform view", false}}) {
    SCOPED_TRACE(c.name);
    // A second engine, so that it can be destroyed while the fixture and its backend live on.
    auto other = platform::flutter::FlutterEngine::initWithName("razivozev");
    other->runWithEntrypoint();
    std::weak_ptr<platform::flutter::FlutterTextureRegistry> registry = other->textures();
    auto own = makePluginOn(other);
    const int64_t id = c.texture ? own->createForTextureView(CreationOptions{kClip, {}}).playerId
                                 : own->createForPlatformView(CreationOptions{kClip, {}});
    // This strong reference is what lets the player outlive its plugin.
    auto player = own->playersByIdentifier().at(id);
    env.drain();
    ASSERT_TRUE(player->isInitialized());
    own.reset();
    other.reset();
    settle();
    // Makes sure that the registry is really gone before disposal; otherwise the case would prove
    // nothing.
    ASSERT_TRUE(registry.expired());
    FVPError error;
    player->disposeWithError(error);
    settle();
    EXPECT_FALSE(error);
    EXPECT_TRUE(player->disposed());
    EXPECT_FALSE(player->player()->currentItem());
    EXPECT_EQ(backend->livePipelines(), 0u);
    std::weak_ptr<FVPVideoPlayer> weak = player;
    // Drops the last reference held here, so a weak pointer that still locks would reveal a
    // leftover owner.
    player.reset();
    settle();
    EXPECT_TRUE(weak.expired()) << "nothing keeps a disposed player";
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
