// A server that stops sending in the middle of a body: a seek that waits on it is answered, and
// the stall becomes the item's failure, at the latest once the time a pipeline is given to open
// has passed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class StalledSource : public testing::GstMediaFixture {};

TEST_F(StalledSource, ASeekWaitingOnAStalledServerIsAnsweredAndTheItemFails) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  std::ifstream in(path("plain.mp4"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  testkit::FakeServices server;
  // A server that serves parts is asked for the part the seek needs; one that does not is read
  // in order, and the seek waits for the download: either way the stall answers it.
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "serves parts" : "serves the whole body only");
    testkit::ScriptedReply reply;
    reply.body.assign(whole.begin(), whole.end());
    reply.ranges = ranges;
    // The index comes first; the stall starts a third into the samples.
    reply.stallAfter = whole.size() / 3;
    const std::string at = ranges ? "/stalled.mp4" : "/stalled-whole.mp4";
    server.route("GET", at, reply);
    auto player = open(server.url(at));
    auto item = player->currentItem();
    ASSERT_TRUE(waitReady(player));
    std::optional<bool> finished;
    player->seekToTime(CMTimeMakeWithSeconds(1.8, 1000), kCMTimeZero, kCMTimeZero,
                       [&](bool f) { finished = f; });
    ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
    EXPECT_FALSE(*finished);
    EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    // The source gives up on its own, or the pipeline does once its bound has passed: either
    // way the failure names what the server did.
    const std::string text = item->error()->description;
    EXPECT_TRUE(text == "The server stopped sending the media" || text == "The media is incomplete")
        << text;
  }
  server.stop();
}

}  // namespace
}  // namespace platform::media
