// Track records at their edges: an index too large for an integer reads as none, and an empty
// list of tracks is told apart from no list, in equality, hash and text alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugins/video_player/messages.h"

namespace plugins::video_player {
namespace {

using platform::Value;

// A double outside the int64_t range, or a NaN, has no defined result when cast to an integer in
// C++, so it has to be caught before the cast. Here it must read as 0 with the record still
// decoding ok, in all three record types that carry an index.
TEST(RecordEdges, AnIndexNoIntegerCanHoldReadsAsZero) {
  struct Case {
    const char* label;
    Value index;
    int64_t read;
  };
  // The largest int64_t is about 9.22e18, so 9.1e18 fits and 1e19 does not. 9.1e18 is also exact
  // as a double, so the plain integer compare needs no tolerance.
  const Case cases[] = {
      {"a large whole number", Value(9.1e18), int64_t{9100000000000000000}},
      {"a negative one", Value(-9.1e18), int64_t{-9100000000000000000}},
      {"past the largest integer", Value(1e19), 0},
      {"past the smallest", Value(-1e19), 0},
      {"far past", Value(1e300), 0},
      {"not a number", Value(std::nan("")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto audio = FVPMediaSelectionAudioTrackData::fromList({c.index, Value(), Value(), false});
    ASSERT_TRUE(audio.ok());
    EXPECT_EQ(audio->index, c.read);
    // One cell is enough here: the cells left out do not make the decoding fail.
    auto variant = FVPMediaSelectionVideoTrackData::fromList({c.index});
    ASSERT_TRUE(variant.ok());
    EXPECT_EQ(variant->variantIndex, c.read);
    auto asset = FVPAssetVideoTrackData::fromList({c.index});
    ASSERT_TRUE(asset.ok());
    EXPECT_EQ(asset->trackId, c.read);
  }
}

// An empty list prints as () and an absent one as (null), and the difference has to survive toList
// and fromList.
TEST(RecordEdges, AnEmptyTrackListIsNotTheSameAsNone) {
  auto hashOf = [](const FVPNativeVideoTrackData& r) { return r.hash(); };
  using Assets = std::vector<FVPAssetVideoTrackData>;
  using Variants = std::vector<FVPMediaSelectionVideoTrackData>;
  struct Case {
    const char* label;
    FVPNativeVideoTrackData data;
    std::string text;
  };
  const Case cases[] = {
      {"none of either",
       {std::nullopt, std::nullopt},
       "FVPNativeVideoTrackData(assetTracks: (null), mediaSelectionTracks: (null))"},
      {"no asset tracks",
       {Assets{}, std::nullopt},
       "FVPNativeVideoTrackData(assetTracks: (), mediaSelectionTracks: (null))"},
      {"no variants",
       {std::nullopt, Variants{}},
       "FVPNativeVideoTrackData(assetTracks: (null), mediaSelectionTracks: ())"},
      {"empty both",
       {Assets{}, Variants{}},
       "FVPNativeVideoTrackData(assetTracks: (), mediaSelectionTracks: ())"},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(a.label);
    EXPECT_EQ(a.data.description(), a.text);
    // Read back from what is sent, it is the same record.
    auto back = FVPNativeVideoTrackData::fromList(a.data.toList());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a.data);
    EXPECT_EQ(hashOf(*back), hashOf(a.data));
    // Four cases make twelve ordered pairs, so equality is tried from both sides. Distinct hashes
    // are more than a hash has to promise, but these four records are held to it.
    for (const auto& b : cases) {
      if (&a == &b) continue;
      EXPECT_FALSE(a.data == b.data) << b.label;
      EXPECT_NE(hashOf(a.data), hashOf(b.data)) << b.label;
    }
  }
}

}  // namespace
}  // namespace plugins::video_player
