// A plugin freed while its players still live: what the Dart side can still reach of them
// answers cleanly, and disposal still takes their channels and textures.
#include "plugins/video_player/video_player_plugin.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

class FreedPlugin : public VideoFixture {
 protected:
  std::shared_ptr<VideoPlayerPlugin> makeOwnPlugin() { return makePluginOn(engine); }
};

TEST_F(FreedPlugin, ItsPlayersStillAnswerAndTheirDisposalTakesTheirChannelsAndTexture) {
  struct Case {
    const char* name;
    bool texture;
  };
  for (const auto& c : std::vector<Case>{{"texture", true}, {"platform view", false}}) {
    SCOPED_TRACE(c.name);
    auto own = makeOwnPlugin();
    TexturePlayerIds ids{-1, -1};
    if (c.texture) {
      ids = own->createForTextureView(CreationOptions{kClip, {}});
    } else {
      ids.playerId = own->createForPlatformView(CreationOptions{kClip, {}});
    }
    std::weak_ptr<FVPVideoPlayer> weakPlayer = own->playersByIdentifier().at(ids.playerId);
    listen(ids.playerId);
    advance(0.1);
    own.reset();
    ASSERT_FALSE(weakPlayer.expired()) << "its channels keep the player";

    // The player still plays and answers.
    EXPECT_EQ(call(ids.playerId, "play"), Value::list({Value()}));
    advance(0.5);
    const Value position = call(ids.playerId, "getPosition");
    ASSERT_TRUE(position[0].intIf());
    EXPECT_GT(*position[0].intIf(), 0);
    if (c.texture) {
      EXPECT_TRUE(engine->waitForRasterIdle());
      EXPECT_GE(engine->textureFrames(ids.textureId).copied, 1u);
    }

    // Disposal answers, and after it nothing reaches the disposed player: every call finds no
    // handler (an empty reply) and the texture copies no frame.
    EXPECT_EQ(call(ids.playerId, "dispose"), Value::list({Value()}));
    settle();
    for (const char* method :
         {"play", "getPosition", "getAudioTracks", "selectAudioTrack", "dispose"}) {
      EXPECT_TRUE(call(ids.playerId, method, {int64_t{0}}).isNull()) << method;
    }
    if (c.texture) {
      engine->textures()->textureFrameAvailable(ids.textureId);
      EXPECT_TRUE(engine->waitForRasterIdle());
      EXPECT_EQ(engine->textureFrames(ids.textureId).copied, 0u);
    }
    settle();
    EXPECT_TRUE(weakPlayer.expired()) << "nothing keeps a disposed player";
    EXPECT_EQ(backend->livePipelines(), 0u);
    EXPECT_EQ(eventTexts(ids.playerId).front(), "initialized");
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
