// A media backend that makes no pipeline, as where no media framework can start: the player
// reports the failure once, and every later call answers cleanly.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using RefusedPipeline = VideoFixture;

// Both rounds must end in the same single error text, whether the load fails as well or only the
// pipeline is refused.
TEST_F(RefusedPipeline, WithoutAPipelineThePlayerFailsOnceAndAnswersEveryCall) {
  struct Case {
    const char* name;
    bool failLoads;  // else only the pipeline is refused
  };
  for (const auto& c :
       std::vector<Case>{{"load and pipeline refused", true}, {"pipeline refused", false}}) {
    SCOPED_TRACE(c.name);
    auto refusing = std::make_shared<media::RefusingMediaBackend>();
    refusing->info = makeClip().info;
    refusing->failLoads = c.failLoads;
    // Installed before createTexture, so that the player is built on the refusing backend; it
    // lasts until the end of the round.
    media::ScopedBackend scoped(refusing);
    auto ids = createTexture();
    ASSERT_GE(ids.playerId, 0);
    // Creating the texture asks for a pipeline once and does not try again after the refusal.
    EXPECT_EQ(refusing->asked, 1);
    listen(ids.playerId);
    settle();
    const std::vector<std::string> failed = {
        "error:VideoError:Failed to load video: No pipeline for this clip"};
    EXPECT_EQ(eventTexts(ids.playerId), failed);

    struct Step {
      const char* method;
      List args;
      Value reply;
    };
    // A call that returns nothing answers with a lone null, getPosition with a lone number. That
    // number stays 0 even after play, a seek to 1500 and four advances of 0.5 s, as no pipeline
    // moves the time.
    for (const auto& s : std::vector<Step>{
             {"play", {}, Value::list({Value()})},
             {"setPlaybackSpeed", {2.0}, Value::list({Value()})},
             {"setVolume", {0.5}, Value::list({Value()})},
             {"seekTo", {1500}, Value::list({Value()})},
             {"getPosition", {}, Value::list({int64_t{0}})},
             {"selectAudioTrack", {int64_t{0}}, Value::list({Value()})},
             {"pause", {}, Value::list({Value()})},
         }) {
      EXPECT_EQ(call(ids.playerId, s.method, s.args), s.reply) << s.method;
      advance(0.5);
    }
    EXPECT_EQ(eventTexts(ids.playerId), failed) << "the failure is told once, nothing else";
    // Raster work has to be finished before the count is read, or a late copy could be missed.
    EXPECT_TRUE(engine->waitForRasterIdle());
    EXPECT_EQ(engine->textureFrames(ids.textureId).copied, 0u) << "no frame to show";
    EXPECT_EQ(call(ids.playerId, "dispose"), Value::list({Value()}));
    EXPECT_FALSE(playerFor(ids.playerId));
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
