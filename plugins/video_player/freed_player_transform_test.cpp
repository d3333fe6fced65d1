// A player freed, never disposed, while its track step is still under way: the step's later
// answers find no player and set nothing on the item they still hold.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using FreedPlayer = VideoFixture;

TEST_F(FreedPlayer, ATransformLoadThatEndsAfterThePlayerWasFreedSetsNothing) {
  // A quarter-turned clip: a player left alone gives its item a composition.
  backend->add(kClip, makeClip(10000, 1000, {0, 1, -1, 0, 0, 0}));
  size_t stepsToComposition = 0;
  {
    auto player = makePlayer();
    auto item = player->player()->currentItem();
    while (!item->videoComposition() && env.scheduler().runAtMost(1) == 1) ++stepsToComposition;
    ASSERT_TRUE(item->videoComposition());
    EXPECT_EQ(item->presentationSize(), (media::CGSize{1080, 1920}));
  }
  env.drain();
  // Freed after each of those steps in turn: the item keeps its own size and no composition,
  // whichever load was still under way.
  for (size_t steps = 0; steps < stepsToComposition; ++steps) {
    auto player = makePlayer();
    auto item = player->player()->currentItem();
    env.scheduler().runAtMost(steps);
    std::weak_ptr<FVPVideoPlayer> weak = player;
    player.reset();
    ASSERT_TRUE(weak.expired()) << "freed after " << steps << " steps";
    env.drain();
    EXPECT_FALSE(item->videoComposition()) << "freed after " << steps << " steps";
    EXPECT_EQ(env.scheduler().pending(), 0u) << "freed after " << steps << " steps";
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
