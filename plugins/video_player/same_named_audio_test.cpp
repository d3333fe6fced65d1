// Audio choices are told apart by their place, not their name: of two choices named alike only
// the one selected is marked so.
#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

class SameNamedAudio : public VideoFixture {
 protected:
  // Collects the isSelected flags in the order the reply lists the choices, so a flag belongs to a
  // choice by place alone. The first cell of the reply has to hold a list, as the result of listIf
  // is dereferenced.
  std::vector<bool> marked(int64_t id) {
    Value reply = call(id, "getAudioTracks");
    std::vector<bool> out;
    for (const auto& v : *reply[0].listIf())
      out.push_back(pigeon::as<FVPMediaSelectionAudioTrackData>(v)->isSelected);
    return out;
  }
};

TEST_F(SameNamedAudio, OnlyTheSelectedOfTwoChoicesNamedAlikeIsMarked) {
  struct Case {
    const char* label;
    std::vector<media::AudioOptionInfo> options;
    size_t selected;
    std::vector<bool> marked;
  };
  // Within a row the options are equal in every field, so a comparison of their contents would
  // mark them all; only the selected index tells them apart.
  const Case cases[] = {
      {"the same name, the second selected",
       {{"Stereo", "en", std::nullopt}, {"Stereo", "en", std::nullopt}},
       1,
       {false, true}},
      {"the same name, the first selected",
       {{"Stereo", "en", std::nullopt}, {"Stereo", "en", std::nullopt}},
       0,
       {true, false}},
      {"the same name and title, three of them",
       {{"Mix", "de", "Main"}, {"Mix", "de", "Main"}, {"Mix", "de", "Main"}},
       2,
       {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto clip = makeClip();
    clip.info.audioOptions = c.options;
    clip.info.selectedAudioOption = c.selected;
    // Added under the same kClip each round and before createView, so that the view opens with
    // this row's options.
    backend->add(kClip, clip);
    int64_t id = createView();
    env.drain();
    EXPECT_EQ(marked(id), c.marked);
    ASSERT_EQ(call(id, "dispose"), Value::list({Value()}));
    env.drain();
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
