// An item whose backend makes no pipeline fails with the backend's error, and every call on it
// or its player answers as on a failed item, without a pipeline to reach.
#include <gtest/gtest.h>

#include "platform/media/fake_media.h"
#include "platform/media/media.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

TEST(RefusedPipeline, TheItemFailsWithTheBackendsErrorAndEveryCallAnswersWithoutAPipeline) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<RefusingMediaBackend>();
  backend->failLoads = false;
  backend->info.duration = CMTimeMake(3000, 1000);
  backend->info.audioOptions = {AudioOptionInfo{"Narrator", "en", std::nullopt},
                                AudioOptionInfo{"Music", "fr", std::nullopt}};
  ScopedBackend scoped(backend);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/boss_fight.mp4")));
  auto player = AVPlayer::playerWithPlayerItem(item);
  env.drain();
  EXPECT_EQ(backend->asked, 1);
  ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed);
  ASSERT_TRUE(item->error());
  EXPECT_EQ(item->error()->code, kMediaErrorNoBackend);

  // Rate, volume and seeks reach no pipeline; the player keeps what it was told, time stays at
  // its start, and each seek ends unfinished on the main queue.
  player->setRate(1.5);
  player->setVolume(0.25f);
  EXPECT_EQ(player->rate(), 1.5f);
  EXPECT_EQ(player->volume(), 0.25f);
  std::vector<bool> finished;
  for (double seconds : {0.0, 1.0, 3.0}) {
    player->seekToTime(CMTimeMakeWithSeconds(seconds, 1000), kCMTimeZero, kCMTimeZero,
                       [&](bool done) { finished.push_back(done); });
    item->seekToTime(CMTimeMakeWithSeconds(seconds, 1000), nullptr);
  }
  EXPECT_TRUE(finished.empty()) << "never from inside the call";
  env.drain();
  EXPECT_EQ(finished, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(item->itemTimeForHostTime(CACurrentMediaTime() + 1).isValid());
  EXPECT_FALSE(item->frameAt(CMTimeMake(1, 1)).buffer);
  // An output finds no frame to hand out, and leaves the display time it was given alone.
  auto output = AVPlayerItemVideoOutput::initWithOutputSettings(Value::map());
  item->addOutput(output);
  EXPECT_FALSE(output->hasNewPixelBufferForItemTime(CMTimeMake(1, 1)));
  CMTime shown = CMTimeMake(7, 1);
  EXPECT_FALSE(output->copyPixelBufferForItemTime(CMTimeMake(1, 1), &shown));
  EXPECT_EQ(CMTimeCompare(shown, CMTimeMake(7, 1)), 0);
  // An audio choice reaches no pipeline, and a failed item shows no choice as selected.
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(AVMediaCharacteristicAudible);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->options().size(), 2u);
  item->selectMediaOption(group->options()[1], *group);
  EXPECT_FALSE(item->selectedMediaOptionInMediaSelectionGroup(*group));
  EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed);
}

}  // namespace
}  // namespace platform::media
