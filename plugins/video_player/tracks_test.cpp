/*
 * Exercises the listing and selection of audio and video tracks from the channel call down to the
 * fake backend. A test describes a clip, registers it with the backend, creates a view and drains
 * the environment before it asks for tracks. It then checks both the reply and what reached the
 * first pipeline, because a selection can be answered as a success without having had any effect.
 * The cases cover normal lists, out-of-range indexes, missing attributes, a failed load and calls
 * made after disposal.
 */
#include <functional>
#include <limits>

#include "plugins/video_player/video_player.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

class Tracks : public VideoFixture {
 protected:
  // Unwraps the first element of the reply. A null there becomes nullopt, which keeps "no data at
  // all" distinct from data that holds an empty list.
  std::optional<FVPNativeVideoTrackData> videoTracks(int64_t id) {
    Value reply = call(id, "getVideoTracks");
    if (reply[0].isNull()) return std::nullopt;
    return *pigeon::as<FVPNativeVideoTrackData>(reply[0]);
  }
};

TEST_F(Tracks, AudioOptionsAreListedWithTheSelectedOneMarked) {
  auto clip = makeClip();
  clip.info.audioOptions = {{"English", "en", "Main mix"}, {"Français", "fr", std::nullopt}};
  // The second option is the selected one, so a listing that simply marked index 0 would fail.
  clip.info.selectedAudioOption = 1;
  backend->add(kClip, clip);
  int64_t id = createView();
  env.drain();
  EXPECT_EQ(audioTracks(id), (std::vector{FVPMediaSelectionAudioTrackData::makeWithIndex(
                                              0, "English", "en", false, "Main mix"),
                                          FVPMediaSelectionAudioTrackData::makeWithIndex(
                                              1, "Français", "fr", true, std::nullopt)}));
  // Out of range does nothing and succeeds; in range selects.
  for (int64_t bad : {int64_t{-1}, int64_t{2}, std::numeric_limits<int64_t>::max()}) {
    // With two options the valid indexes are 0 and 1. The value 2 is the first one past the end,
    // and the largest 64-bit value checks that the bounds test does not wrap.
    EXPECT_EQ(call(id, "selectAudioTrack", {bad}), Value::list({Value()}));
  }
  EXPECT_EQ(backend->pipelines()[0].audioOption, 0u) << "never asked";
  EXPECT_EQ(call(id, "selectAudioTrack", {0}), Value::list({Value()}));
  EXPECT_TRUE(audioTracks(id)[0].isSelected);
  EXPECT_FALSE(audioTracks(id)[1].isSelected);
  EXPECT_EQ(backend->pipelines()[0].audioOption, 0u);
  call(id, "selectAudioTrack", {1});
  EXPECT_EQ(backend->pipelines()[0].audioOption, 1u);
}

TEST_F(Tracks, AnItemWithoutAudioChoicesListsNone) {
  int64_t id = createView();
  env.drain();
  EXPECT_TRUE(audioTracks(id).empty());
  EXPECT_EQ(call(id, "selectAudioTrack", {0}), Value::list({Value()}));
}

TEST_F(Tracks, AudioCallsWithoutAnItemAreAWiringError) {
  auto clip = makeClip();
  clip.info.audioOptions = {{"English", "en", std::nullopt}, {"Français", "fr", std::nullopt}};
  backend->add(kClip, clip);
  int64_t id = createView();
  env.drain();
  // Fetched before disposal, because the direct calls below need the object after its channels
  // have gone.
  auto player = playerFor(id);
  ASSERT_EQ(call(id, "dispose"), Value::list({Value()}));
  // Disposal took the item and the channels with it, so only a direct call gets here.
  EXPECT_TRUE(call(id, "getAudioTracks").isNull());
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"getAudioTracks",
       [&] {
         FVPError error;
         player->getAudioTracks(error);
       }},
      {"selectAudioTrack",
       [&] {
         // Index 1 would be valid for this clip, so the missing item is the sole reason for the
         // call to fail. The last check, that the pipeline still has option 0, shows that nothing
         // was selected on the way.
         FVPError error;
         player->selectAudioTrackAtIndex(1, error);
       }},
  };
  for (const auto& [name, run] : calls) {
    try {
      run();
      ADD_FAILURE() << name << " answered without an item";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), platform::kInternalInconsistencyException) << name;
      EXPECT_NE(e.reason().find("currentItem should not be nil"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(backend->pipelines()[0].audioOption, 0u);
}

TEST_F(Tracks, VariantsBecomeRecordsAndThePreferredRateMarksTheNearOnes) {
  auto clip = makeClip();
  // With p at 2,000,000 the first two peaks are 2,200,000 and 1,800,000. Both lie 200,000 away,
  // but the limits are a tenth of each peak, 220,000 and 180,000, so only the first counts as
  // near.
  const double p = 2000000;
  clip.info.variants = {
      {1.1 * p, media::AVAssetVariantVideoAttributes{{1280, 720}, 30, {0x61766331}}},
      {0.9 * p, media::AVAssetVariantVideoAttributes{{960, 540}, 25, {0x68766331}}},
      {5000000.7, media::AVAssetVariantVideoAttributes{{1920, 1080}, 29.97, {0x76703039}}},
      {0, std::nullopt},
      {1e30, media::AVAssetVariantVideoAttributes{{3840, 2160}, 60, {0x61763031}}},
      {300000, media::AVAssetVariantVideoAttributes{{640, 360}, 24, {}}},
  };
  backend->add(kClip, clip);
  int64_t id = createView();
  env.drain();
  // No rate has been asked for yet, so no variant may be marked, whatever its peak.
  auto unselected = videoTracks(id);
  ASSERT_TRUE(unselected && unselected->mediaSelectionTracks);
  for (const auto& t : *unselected->mediaSelectionTracks) EXPECT_FALSE(t.isSelected);
  EXPECT_FALSE(unselected->assetTracks);

  EXPECT_EQ(call(id, "selectVideoTrack", {static_cast<int64_t>(p)}), Value::list({Value()}));
  EXPECT_EQ(backend->pipelines()[0].peakBitRate, p);
  auto tracks = videoTracks(id)->mediaSelectionTracks.value();
  ASSERT_EQ(tracks.size(), 6u);
  EXPECT_TRUE(tracks[0].isSelected) << "1.1p is within a tenth of its own peak";
  EXPECT_FALSE(tracks[1].isSelected) << "0.9p is not";
  EXPECT_EQ(tracks[0].label, "720p");
  EXPECT_EQ(tracks[0].codec, "avc1");
  EXPECT_EQ(tracks[1].codec, "hevc");

  const auto& hd = tracks[2];
  EXPECT_EQ(hd.variantIndex, 2);
  // The peak of 5000000.7 loses its fraction; it is truncated, not rounded up to 5000001.
  EXPECT_EQ(hd.bitrate, Value(5000000));
  EXPECT_EQ(hd.width, Value(1920));
  EXPECT_EQ(hd.height, Value(1080));
  EXPECT_EQ(hd.frameRate, Value(29.97));
  EXPECT_EQ(hd.label, "1080p");
  EXPECT_EQ(hd.codec, "vp9");

  // This variant has a peak of 0 and no attributes, and each unknown value must arrive as null
  // instead of as a zero.
  const auto& bare = tracks[3];
  for (const auto* v : {&bare.bitrate, &bare.width, &bare.height, &bare.frameRate}) {
    EXPECT_TRUE(v->isNull());
  }
  EXPECT_FALSE(bare.label);
  EXPECT_FALSE(bare.codec);

  EXPECT_EQ(tracks[4].bitrate, Value(std::numeric_limits<int64_t>::max())) << "saturated";
  EXPECT_FALSE(tracks[4].codec) << "an unknown codec type has no name";
  EXPECT_EQ(tracks[5].label, "360p");
  EXPECT_EQ(tracks[5].width, Value(640));
  EXPECT_FALSE(tracks[5].codec) << "a rendition that names no codec";

  // Exactly a tenth of its own peak away is not near: 1.8e6 and 2.2e6 from 1.98e6.
  EXPECT_EQ(call(id, "selectVideoTrack", {int64_t{1980000}}), Value::list({Value()}));
  auto boundary = videoTracks(id)->mediaSelectionTracks.value();
  // The size is checked first, since the loop would pass without testing anything on an empty
  // list.
  ASSERT_EQ(boundary.size(), 6u);
  for (const auto& t : boundary) EXPECT_FALSE(t.isSelected) << t.variantIndex;
}

// The list itself must be present and empty. A missing list would fail the second assertion.
TEST_F(Tracks, AStreamWithoutVariantsAnswersAnEmptyList) {
  int64_t id = createView();
  env.drain();
  auto tracks = videoTracks(id);
  ASSERT_TRUE(tracks);
  ASSERT_TRUE(tracks->mediaSelectionTracks);
  EXPECT_TRUE(tracks->mediaSelectionTracks->empty());
}

// The item and its asset still exist after a failed load, so the answer is an empty list and not
// null or an error.
TEST_F(Tracks, AFailedLoadStillAnswersWithAnEmptyList) {
  auto clip = makeClip();
  clip.loadError = platform::Error(media::kMediaErrorDomain, 1, "gone");
  backend->add(kClip, clip);
  int64_t id = createView();
  env.drain();
  auto tracks = videoTracks(id);
  ASSERT_TRUE(tracks && tracks->mediaSelectionTracks);
  EXPECT_TRUE(tracks->mediaSelectionTracks->empty());
}

}  // namespace
}  // namespace plugins::video_player::testing
