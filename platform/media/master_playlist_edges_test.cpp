// Master playlists a server may send written at the edges of their grammar: blank lines, a name
// with nothing after its "=", a quoted value followed by something else than a comma, codecs of
// spaces alone. Each variant is read as far as its text goes, never past it.
#include <gtest/gtest.h>

#include "platform/media/gst_backend.h"

namespace platform::media {
namespace {

TEST(MasterPlaylistEdges, EachVariantIsReadAsFarAsItsTextGoes) {
  struct Case {
    const char* name;
    std::string text;
    size_t variants;
    double peak;  // of the first variant
    CGSize size;  // of the first variant
    std::vector<uint32_t> codecs;
  };
  const uint32_t avc1 = 0x61766331;
  const Case cases[] = {
      {"blank lines between and around",
       "\n#EXTM3U\n\n\r\n#EXT-X-STREAM-INF:BANDWIDTH=400,RESOLUTION=4x2\na.m3u8\n\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=800,RESOLUTION=8x4\nb.m3u8\n",
       2,
       400,
       {4, 2},
       {}},
      {"a rate with nothing after its sign",
       "#EXT-X-STREAM-INF:RESOLUTION=4x2,BANDWIDTH=",
       1,
       0,
       {4, 2},
       {}},
      {"a quoted value run into the next name",
       "#EXT-X-STREAM-INF:RESOLUTION=4x2,CODECS=\"avc1.64001f\"X,BANDWIDTH=300\n",
       1,
       0,
       {4, 2},
       {avc1}},
      {"codecs of spaces alone before a real one",
       "#EXT-X-STREAM-INF:RESOLUTION=4x2,BANDWIDTH=7,CODECS=\"  ,avc1.4d401f\"\n",
       1,
       7,
       {4, 2},
       {avc1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto variants = parseMasterPlaylist(c.text);
    ASSERT_EQ(variants.size(), c.variants);
    EXPECT_EQ(variants[0].peakBitRate, c.peak);
    ASSERT_TRUE(variants[0].videoAttributes.has_value());
    EXPECT_EQ(variants[0].videoAttributes->presentationSize, c.size);
    EXPECT_EQ(variants[0].videoAttributes->codecTypes, c.codecs);
  }
}

}  // namespace
}  // namespace platform::media
