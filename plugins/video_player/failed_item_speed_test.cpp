// A speed the item cannot play, asked for after the item failed, reaches no pipeline: the rate
// stays where it was.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using FailedItemSpeed = VideoFixture;

TEST_F(FailedItemSpeed, ASpeedCappedByTheItemIsNotSetOnceTheItemFailed) {
  struct Case {
    double speed;
    bool failFirst;
    double rate;  // the pipeline's rate after the call
  };
  // Without fast or slow forward, a ready item turns 3.0 into 2.0 and 0.5 into 1.0. After a
  // failure both requests must leave 1.5, a rate that neither limit yields, so a limit applied by
  // mistake would show.
  for (const auto& c : std::vector<Case>{
           {3.0, false, 2.0}, {0.5, false, 1.0}, {3.0, true, 1.5}, {0.5, true, 1.5}}) {
    SCOPED_TRACE(::testing::Message() << c.speed << (c.failFirst ? " failed" : " ready"));
    // The pipeline count goes into the name so that each case has its own clip, and failing one by
    // its URL leaves the others alone.
    const std::string url = "https://media.example.test/fixed_speed_" +
                            std::to_string(backend->pipelines().size()) + ".mp4";
    auto limited = makeClip();
    limited.info.canPlayFastForward = false;
    limited.info.canPlaySlowForward = false;
    backend->add(url, limited);
    auto ids = createTexture(url);
    listen(ids.playerId);
    settle();
    // Taken once the player has settled, so the last pipeline is the one this case made.
    const size_t pipeline = backend->pipelines().size() - 1;
    EXPECT_EQ(call(ids.playerId, "play"), Value::list({Value()}));
    EXPECT_EQ(call(ids.playerId, "setPlaybackSpeed", {1.5}), Value::list({Value()}));
    EXPECT_EQ(backend->pipelines()[pipeline].rate, 1.5);
    if (c.failFirst) {
      backend->failPlayback(url, platform::Error(media::kMediaErrorDomain,
                                                 media::kMediaErrorInternal, "signal lost"));
      settle();
      // Stops here unless the failure has reached the Dart side; otherwise the next call could
      // still meet a ready item.
      ASSERT_EQ(eventTexts(ids.playerId).back(),
                "error:VideoError:Failed to load video: signal lost");
    }
    // The reply is the same empty success in every case, so only the rate tells them apart.
    EXPECT_EQ(call(ids.playerId, "setPlaybackSpeed", {c.speed}), Value::list({Value()}));
    settle();
    EXPECT_EQ(backend->pipelines()[pipeline].rate, c.rate);
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
