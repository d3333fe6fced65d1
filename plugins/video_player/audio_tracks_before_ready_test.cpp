// The audio tracks the Dart side is answered before the item is ready, or when the item names no
// choice of its own: every choice is listed and none is marked selected.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using AudioTracksBeforeReady = VideoFixture;

TEST_F(AudioTracksBeforeReady, EveryChoiceIsListedAndOnlyAReadyItemsOwnChoiceIsMarked) {
  struct Case {
    const char* name;
    bool ready;
    size_t itemChoice;  // the choice the pipeline reports once ready
    std::vector<bool> marked;
  };
  for (const auto& c : std::vector<Case>{
           {"not ready yet", false, 1, {false, false}},
           {"ready", true, 1, {false, true}},
           {"ready with a choice past the list", true, 2, {false, false}},
       }) {
    SCOPED_TRACE(c.name);
    auto clip = makeClip();
    clip.info.audioOptions = {{"Commentary", "en", "Director"}, {"Musique", "fr", std::nullopt}};
    clip.info.selectedAudioOption = c.itemChoice;
    clip.holdPipeline = !c.ready;
    backend->add(kClip, clip);
    const int64_t id = createView();
    listen(id);
    env.drain();
    ASSERT_EQ(playerFor(id)->isInitialized(), c.ready);
    EXPECT_EQ(audioTracks(id), (std::vector{FVPMediaSelectionAudioTrackData::makeWithIndex(
                                                0, "Commentary", "en", c.marked[0], "Director"),
                                            FVPMediaSelectionAudioTrackData::makeWithIndex(
                                                1, "Musique", "fr", c.marked[1], std::nullopt)}));
    if (!c.ready) {
      // Once ready, the item's own choice is marked.
      backend->releasePipeline(kClip);
      env.drain();
      ASSERT_TRUE(playerFor(id)->isInitialized());
      EXPECT_FALSE(audioTracks(id)[0].isSelected);
      EXPECT_TRUE(audioTracks(id)[1].isSelected);
    }
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()}));
    env.drain();
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
