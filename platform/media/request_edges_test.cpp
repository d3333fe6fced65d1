// Requests the pipeline meets less often: a local file opened with HTTP headers (which only a
// server can take), a remote stream whose pipeline cannot tell its length, one whose server
// tells none, and a remote file whose download folder cannot be made.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class RequestEdges : public testing::GstMediaFixture {};

TEST_F(RequestEdges, ALocalFileOpenedWithHeadersPlaysAsWithout) {
  for (const bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "with headers" : "without");
    const Value options = headers ? Value(Map{{AVURLAssetHTTPHeaderFieldsKey,
                                               Value(Map{{"X-Session-Token", "level_complete"}})}})
                                  : Value();
    auto player = open(fileUrl("silent.mp4"), options);
    ASSERT_TRUE(waitReady(player));
    EXPECT_NEAR(CMTimeGetSeconds(player->currentItem()->duration()), 2.0, 0.04);
    ASSERT_TRUE(waitSeek(player, 0.4));
    EXPECT_EQ(shownNumber(player), 10);
  }
}

TEST_F(RequestEdges, ARemoteStreamWithoutALengthThePipelineKnowsPlaysToItsEndOnce) {
  if (!gstHasElements({"souphttpsrc", "tsdemux"})) GTEST_SKIP() << "no HTTP source or demuxer";
  ClipPlan plan;
  plan.frames = 25;
  plan.audioLanguages = {""};
  std::string error;
  if (!makeClipAs(path("stream.ts"), plan, ClipFormat::MpegTs, &error)) GTEST_SKIP() << error;
  std::ifstream in(path("stream.ts"), std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  testkit::FakeServices server;
  testkit::ScriptedReply reply;
  reply.body.assign(body.begin(), body.end());
  reply.headers = {{"Content-Type", "video/mp2t"}};
  // A path shorter than any playlist's name.
  server.route("GET", "/t", reply);
  auto player = open(server.url("/t"));
  ASSERT_TRUE(waitReady(player));
  auto item = player->currentItem();
  // The asset's examination knows the length; the playing pipeline may not, and then says so
  // rather than naming a wrong one.
  EXPECT_NEAR(CMTimeGetSeconds(item->asset()->duration()), 1.0, 0.05);
  const CMTime duration = item->duration();
  if (!duration.isIndefinite()) {
    EXPECT_NEAR(CMTimeGetSeconds(duration), 1.0, 0.05);
  }
  // A seek is not held to a length the pipeline does not know.
  ASSERT_TRUE(waitSeek(player, 0.4));
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 0.4, 0.05);
  EXPECT_EQ(playToTheEnd(player), 1);
  EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  EXPECT_GE(CMTimeGetSeconds(player->currentTime()), 0.9);
  // What is told loaded never reaches past what there is.
  for (const auto& r : item->loadedTimeRanges()) {
    EXPECT_LE(CMTimeGetSeconds(r.start) + CMTimeGetSeconds(r.duration), 1.3);
  }
}

TEST_F(RequestEdges, ARemoteFilePlaysWhetherOrNotItsDownloadFolderCanBeMade) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "no HTTP source";
  std::ifstream in(path("silent.mp4"), std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  testkit::FakeServices server;
  testkit::ScriptedReply reply;
  reply.body.assign(body.begin(), body.end());
  reply.headers = {{"Content-Type", "video/mp4"}};
  server.route("GET", "/clips/intro.mp4", reply);
  const auto caches = env.roots().caches();
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a file where the caches folder goes" : "a caches folder");
    makeCachesFolder(blocked);
    auto player = open(server.url("/clips/intro.mp4"));
    ASSERT_TRUE(waitReady(player));
    EXPECT_EQ(shownNumber(player), 0);
    player->play();
    ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.4; }));
    EXPECT_EQ(player->currentItem()->status(), AVPlayerItemStatus::ReadyToPlay);
    EXPECT_EQ(std::filesystem::is_directory(caches / "media"), !blocked);
    player->replaceCurrentItemWithPlayerItem(nullptr);
  }
}

// A transport stream declares no duration: one served without a length is timed only by the
// times its packets carry once its whole body came, and has none before.
TEST_F(RequestEdges, AnAssetWhoseServerTellsNoLengthIsTimedOnlyOnceItsWholeBodyCame) {
  if (!gstHasElements({"souphttpsrc", "tsdemux"})) GTEST_SKIP() << "no HTTP source or demuxer";
  ClipPlan plan;
  plan.frames = 25;
  std::string error;
  if (!makeClipAs(path("live.ts"), plan, ClipFormat::MpegTs, &error)) GTEST_SKIP() << error;
  std::ifstream in(path("live.ts"), std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  testkit::FakeServices server;
  struct Case {
    const char* name;
    bool length;
  };
  for (const auto& c :
       std::vector<Case>{{"a length", true}, {"none, the body ended by closing", false}}) {
    SCOPED_TRACE(c.name);
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n";
    if (c.length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    testkit::ScriptedReply reply;
    reply.raw.assign(head.begin(), head.end());
    reply.raw.insert(reply.raw.end(), {'\r', '\n'});
    reply.raw.insert(reply.raw.end(), body.begin(), body.end());
    const std::string at = std::string("/live/") + (c.length ? "a" : "b");
    server.route("GET", at, reply);
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(server.url(at)));
    bool loaded = false;
    asset->loadValuesAsynchronouslyForKeys({"duration", "tracks"}, [&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    ASSERT_EQ(asset->statusOfValueForKey("duration"), AVKeyValueStatus::Loaded);
    if (c.length || !asset->duration().isIndefinite()) {
      EXPECT_NEAR(CMTimeGetSeconds(asset->duration()), 1.0, 0.05);
    }
    EXPECT_EQ(asset->tracksWithMediaType(AVMediaTypeVideo).size(), 1u);
  }
}

}  // namespace
}  // namespace platform::media
