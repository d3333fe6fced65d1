// Remote streams whose server tells no length and ends the body by closing the connection are
// read as they arrive, whether or not a download folder can be made, and play to their end
// once. Their duration is the one their container declares (an MP3's frame count); a stream
// that declares none, as a transport stream, has an indefinite one until its whole body came,
// and then the one its times measure.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class StreamsWithoutLength : public testing::GstMediaFixture {};

TEST_F(StreamsWithoutLength, AStreamReadAsItArrivesIsTimedOnlyOnceWholeAndPlaysToItsEndOnce) {
  struct Case {
    ClipFormat format;
    const char* name;
    const char* type;
    std::vector<std::string> elements;
    std::optional<double> seconds;  // none: indefinite until the whole body came
  };
  testkit::FakeServices server;
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a file where the caches folder goes" : "a caches folder");
    makeCachesFolder(blocked);
    for (const auto& c : std::vector<Case>{
             {ClipFormat::MpegTs, "stream.ts", "video/mp2t", {"souphttpsrc", "tsdemux"}, {}},
             {ClipFormat::Mp3,
              "stream.mp3",
              "audio/mpeg",
              {"souphttpsrc", "mpegaudioparse"},
              1.0}}) {
      SCOPED_TRACE(c.name);
      if (!gstHasElements(c.elements)) {
        std::cerr << "skipped " << c.name << ": an element is missing\n";
        continue;
      }
      // A second of picture and sound, or of sound alone.
      ClipPlan plan;
      plan.frames = 25;
      plan.audioLanguages = {""};
      std::string error;
      if (!makeClipAs(path(c.name), plan, c.format, &error)) {
        std::cerr << "skipped " << c.name << ": " << error << "\n";
        continue;
      }
      std::ifstream in(path(c.name), std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), {});
      const std::string head =
          std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + c.type + "\r\n\r\n";
      testkit::ScriptedReply reply;
      reply.raw.assign(head.begin(), head.end());
      reply.raw.insert(reply.raw.end(), body.begin(), body.end());
      const std::string at = std::string("/live/") + c.name;
      server.route("GET", at, reply);
      auto player = open(server.url(at));
      ASSERT_TRUE(waitReady(player));
      auto item = player->currentItem();
      if (c.seconds) {
        EXPECT_NEAR(CMTimeGetSeconds(item->duration()), *c.seconds, 0.1);
        EXPECT_NEAR(CMTimeGetSeconds(item->asset()->duration()), *c.seconds, 0.1);
      } else {
        // Measured once the whole body came, before it plays.
        EXPECT_TRUE(waitFor([&] { return !item->duration().isIndefinite(); }));
        EXPECT_NEAR(CMTimeGetSeconds(item->duration()), 1.0, 0.1);
      }
      EXPECT_EQ(playToTheEnd(player), 1);
      EXPECT_NEAR(CMTimeGetSeconds(item->duration()), 1.0, 0.1);
      EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
      EXPECT_GE(CMTimeGetSeconds(player->currentTime()), 0.9);
      player->replaceCurrentItemWithPlayerItem(nullptr);
    }
  }
}

}  // namespace
}  // namespace platform::media
