// A server that stops sending in the middle of a body, whatever kind of server it is (one that
// serves parts, one that serves the whole body only, one that sends it in chunks): the stall is
// named as such, and a seek made during it is answered, both within the time a remote item is
// given to open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

class StalledSource : public testing::GstMediaFixture {};

// The time a remote item is given to open.
constexpr double kOpenBound = 30;

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(StalledSource, AStallIsNamedAndASeekMadeDuringItAnsweredOnEveryKindOfServer) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  std::ifstream in(path("plain.mp4"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  // The index comes first; every server stalls a third into the samples.
  const auto withLength = [&](bool ranges) {
    testkit::ScriptedReply reply;
    reply.body.assign(whole.begin(), whole.end());
    reply.ranges = ranges;
    reply.stallAfter = whole.size() / 3;
    return reply;
  };
  const auto chunked = [&] {
    const std::string out = testing::chunkedHttpReply(whole, "video/mp4");
    testkit::ScriptedReply reply;
    reply.raw.assign(out.begin(), out.end());
    reply.stallAfter = out.size() / 3;
    return reply;
  };
  struct Server {
    const char* name;
    testkit::ScriptedReply reply;
  };
  const std::vector<Server> servers = {{"serves parts", withLength(true)},
                                       {"serves the whole body only", withLength(false)},
                                       {"sends chunks", chunked()}};
  struct Play {
    std::string name;
    std::shared_ptr<AVPlayer> player;
    bool seeks;
    std::chrono::steady_clock::time_point asked = {};
    std::optional<bool> finished = std::nullopt;
    double answeredAfter = -1;
    double failedAfter = -1;
  };
  testkit::FakeServices server;
  // All at once: each waits out its stall while the others do.
  std::vector<Play> plays;
  for (const auto& s : servers) {
    for (const bool seeks : {false, true}) {
      const std::string at = "/stalled/" + std::to_string(plays.size()) + ".mp4";
      server.route("GET", at, s.reply);
      plays.push_back(
          {std::string(s.name) + (seeks ? ", a seek" : ", playing"), open(server.url(at)), seeks});
    }
  }
  for (auto& p : plays) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(waitReady(p.player));
    p.asked = std::chrono::steady_clock::now();
    if (!p.seeks) {
      p.player->play();
      continue;
    }
    p.player->seekToTime(
        CMTimeMakeWithSeconds(1.8, 1000), kCMTimeZero, kCMTimeZero, [&p](bool finished) {
          p.finished = finished;
          p.answeredAfter = secondsSince(p.asked);
        });
  }
  // Each failure and each answer is timed as it comes.
  ASSERT_TRUE(waitFor([&] {
    bool all = true;
    for (auto& p : plays) {
      if (p.failedAfter < 0 && p.player->currentItem()->status() == AVPlayerItemStatus::Failed) {
        p.failedAfter = secondsSince(p.asked);
      }
      all = all && p.failedAfter >= 0 && (!p.seeks || p.finished);
    }
    return all;
  }));
  for (const auto& p : plays) {
    SCOPED_TRACE(p.name);
    auto item = p.player->currentItem();
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->description, "The server stopped sending the media");
    EXPECT_LT(p.failedAfter, kOpenBound);
    if (p.seeks) {
      EXPECT_FALSE(*p.finished);
      EXPECT_LT(p.answeredAfter, kOpenBound);
    }
  }
  server.stop();
}

}  // namespace
}  // namespace platform::media
