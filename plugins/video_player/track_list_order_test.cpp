// A track record holding several tracks keeps them in their order: read back from what is sent
// it is the same, printed it lists each once between commas, and the same tracks in another
// order are another record, in equality and hash alike.
#include <gtest/gtest.h>

#include "plugins/video_player/messages.h"

namespace plugins::video_player {
namespace {

using platform::Value;

TEST(TrackListOrder, SeveralTracksAreSentReadAndPrintedInTheirOrder) {
  FVPAssetVideoTrackData main{1, "main", Value(1920), Value(1080), Value(30.0), "avc1", true};
  FVPAssetVideoTrackData dub{2, "dub", Value(640), Value(360), Value(25.0), std::nullopt, false};
  FVPMediaSelectionVideoTrackData low{0,          "low",   Value(500000), Value(640),
                                      Value(360), Value(), std::nullopt,  false};
  FVPMediaSelectionVideoTrackData high{1,           "high",      Value(4000000), Value(1920),
                                       Value(1080), Value(60.0), "hvc1",         true};
  struct Case {
    const char* label;
    FVPNativeVideoTrackData data;
    std::string assets;    // the asset tracks as printed
    std::string variants;  // the variants as printed
  };
  const Case cases[] = {
      {"in order",
       {std::vector{main, dub}, std::vector{low, high}},
       "(" + main.description() + ", " + dub.description() + ")",
       "(" + low.description() + ", " + high.description() + ")"},
      {"reversed",
       {std::vector{dub, main}, std::vector{high, low}},
       "(" + dub.description() + ", " + main.description() + ")",
       "(" + high.description() + ", " + low.description() + ")"},
      {"three, one twice",
       {std::vector{main, dub, main}, std::vector{low, low, high}},
       "(" + main.description() + ", " + dub.description() + ", " + main.description() + ")",
       "(" + low.description() + ", " + low.description() + ", " + high.description() + ")"},
  };
  for (const auto& a : cases) {
    SCOPED_TRACE(a.label);
    EXPECT_EQ(a.data.description(), "FVPNativeVideoTrackData(assetTracks: " + a.assets +
                                        ", mediaSelectionTracks: " + a.variants + ")");
    auto back = FVPNativeVideoTrackData::fromList(a.data.toList());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a.data);
    EXPECT_EQ(back->hash(), a.data.hash());
    for (const auto& b : cases) {
      if (&a == &b) continue;
      EXPECT_FALSE(a.data == b.data) << b.label;
      EXPECT_NE(a.data.hash(), b.data.hash()) << b.label;
    }
  }
}

}  // namespace
}  // namespace plugins::video_player
