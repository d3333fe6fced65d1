// The variants of an adaptive stream served over HTTP come from its master playlist, read whole;
// one that runs past a MiB is not read at all, rather than read in part, and one whose server stops
// sending is given up after ten seconds without data, rather than holding the load for ever.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class PlaylistFetch : public testing::GstMediaFixture {};

TEST_F(PlaylistFetch, AServedMasterPlaylistListsItsVariantsUnlessItRunsPastAMiBOrStalls) {
  if (!gstHasElements({"hlsdemux", "hlssink2", "videoscale", "tsdemux", "souphttpsrc"})) {
    GTEST_SKIP() << "an element for adaptive streams is missing";
  }
  const auto hls = dir()->path() / "served_hls";
  std::filesystem::create_directories(hls);
  ClipPlan clip;
  clip.frames = 25;
  std::string error;
  ASSERT_TRUE(makeHls(hls, clip, {{160, 120, 150000, 150000}}, &error)) << error;
  std::ifstream in(hls / "master.m3u8", std::ios::binary);
  const std::string master((std::istreambuf_iterator<char>(in)), {});
  // Comment lines, which a reader skips, make the long one long.
  std::string padding;
  while (padding.size() <= (1u << 20)) padding += "# level_complete bonus_round checkout_step\n";
  testkit::FakeServices server;
  server.respond("GET", "/hls/.*", [&](const testkit::RecordedRequest& r) {
    const std::string name = r.path.substr(5);
    std::string body;
    if (name == "long.m3u8") {
      body = master + padding;
    } else {
      std::ifstream file(hls / (name == "short.m3u8" ? "master.m3u8" : name), std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(file), {});
    }
    testkit::ScriptedReply reply;
    reply.body.assign(body.begin(), body.end());
    return reply;
  });
  // The stream's own reader gets the playlist; the second fetch, for its variants, never
  // answers.
  testkit::ScriptedReply stalled;
  stalled.hang = true;
  server.route("GET", "/hls/stalled.m3u8", stalled);
  testkit::ScriptedReply first;
  first.body.assign(master.begin(), master.end());
  server.enqueue("GET", "/hls/stalled.m3u8", first);
  struct Case {
    const char* playlist;
    size_t variants;
  };
  for (const auto& c :
       std::vector<Case>{{"short.m3u8", 1}, {"long.m3u8", 0}, {"stalled.m3u8", 0}}) {
    SCOPED_TRACE(c.playlist);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(server.url("/hls/") + c.playlist));
    bool loaded = false;
    asset->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    ASSERT_EQ(asset->statusOfValueForKey("tracks"), AVKeyValueStatus::Loaded);
    const auto variants = asset->variants();
    ASSERT_EQ(variants.size(), c.variants);
    if (!variants.empty()) {
      EXPECT_EQ(variants[0].peakBitRate, 150000);
    }
  }
  server.releaseHanging();
}

}  // namespace
}  // namespace platform::media
