// An audio choice's language as the file names it: in two letters where the language has them,
// in the file's three where it has none.
#include <gtest/gtest.h>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

class AudioLanguages : public testing::GstMediaFixture {};

TEST_F(AudioLanguages, EachChoiceIsNamedInTwoLettersWhereTheLanguageHasThem) {
  ClipPlan plan;
  plan.frames = 10;
  plan.audioLanguages = {"de", "haw"};
  std::string error;
  ASSERT_TRUE(makeClip(path("languages.mp4"), plan, &error)) << error;
  auto player = open(fileUrl("languages.mp4"));
  ASSERT_TRUE(waitReady(player));
  auto group = player->currentItem()->asset()->mediaSelectionGroupForMediaCharacteristic(
      AVMediaCharacteristicAudible);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->options().size(), 2u);
  EXPECT_EQ(group->options()[0]->languageCode(), "de");
  EXPECT_EQ(group->options()[1]->languageCode(), "haw");
}

}  // namespace
}  // namespace platform::media
