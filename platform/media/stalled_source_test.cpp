// A server that stops sending in the middle of a body, whatever kind of server it is (one that
// serves parts, one that serves the whole body only, one that sends it in chunks) and whether the
// media opened before it or not: the stall is named as such, and a seek made during it is
// answered, both within the time a remote item is given to open. A server that keeps sending,
// however slowly, has not stalled.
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
  ClipPlan plan;
  plan.frames = 75;
  std::string error;
  ASSERT_TRUE(makeClipAs(path("index_last.mp4"), plan, ClipFormat::Mp4IndexLast, &error)) << error;
  const auto bytesOf = [&](const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string indexFirst = bytesOf("plain.mp4");
  const std::string indexLast = bytesOf("index_last.mp4");
  // Each server stalls at `fraction` of what it sends.
  const auto withLength = [](const std::string& body, double fraction, bool ranges) {
    testkit::ScriptedReply reply;
    reply.body.assign(body.begin(), body.end());
    reply.ranges = ranges;
    reply.stallAfter = static_cast<size_t>(static_cast<double>(body.size()) * fraction);
    return reply;
  };
  const auto chunked = [](const std::string& body, double fraction) {
    const std::string out = testing::chunkedHttpReply(body, "video/mp4");
    testkit::ScriptedReply reply;
    reply.raw.assign(out.begin(), out.end());
    reply.stallAfter = static_cast<size_t>(static_cast<double>(out.size()) * fraction);
    return reply;
  };
  struct Server {
    const char* name;
    testkit::ScriptedReply reply;
    // Whether the media opens before the stall: only then is a seek asked of it.
    bool opens = true;
    const char* named = "The server stopped sending the media";
  };
  // Bytes keep coming, too slowly for the index to arrive in time: no stall.
  testkit::ScriptedReply slow = withLength(indexLast, 1, false);
  slow.stallAfter.reset();
  slow.bytesPerSecond = static_cast<double>(indexLast.size()) / 60;
  const std::vector<Server> servers = {
      // The index comes first; the stall a third into the samples.
      {"serves parts", withLength(indexFirst, 1 / 3.0, true)},
      {"serves the whole body only", withLength(indexFirst, 1 / 3.0, false)},
      {"sends chunks", chunked(indexFirst, 1 / 3.0)},
      // The index comes last, after the stall: the media never opens.
      {"serves parts, index last", withLength(indexLast, 0.5, true), false},
      {"serves the whole body only, index last", withLength(indexLast, 0.5, false), false},
      {"sends chunks, index last", chunked(indexLast, 0.5), false},
      {"sends slowly, index last", slow, false, "The media took too long to open"}};
  struct Play {
    std::string name;
    std::shared_ptr<AVPlayer> player;
    bool seeks;
    bool opens;
    std::string named;
    std::chrono::steady_clock::time_point asked = {};
    std::optional<bool> finished = std::nullopt;
    double answeredAfter = -1;
    double failedAfter = -1;
  };
  // A server of its own for each play: a stalled reply holds one of a server's few handlers
  // until its client goes, and a play makes several requests.
  std::vector<std::unique_ptr<testkit::FakeServices>> services;
  // All at once: each waits out its stall while the others do.
  std::vector<Play> plays;
  for (const auto& s : servers) {
    for (const bool seeks : {false, true}) {
      if (seeks && !s.opens) continue;
      auto& server = *services.emplace_back(std::make_unique<testkit::FakeServices>());
      server.route("GET", "/stalled.mp4", s.reply);
      plays.push_back({std::string(s.name) + (seeks ? ", a seek" : ", playing"),
                       open(server.url("/stalled.mp4")), seeks, s.opens, s.named});
    }
  }
  for (auto& p : plays) {
    if (p.opens) continue;
    p.asked = std::chrono::steady_clock::now();
    p.player->play();
  }
  for (auto& p : plays) {
    if (!p.opens) continue;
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
    EXPECT_EQ(item->error()->description, p.named);
    EXPECT_LT(p.failedAfter, kOpenBound);
    if (p.seeks) {
      EXPECT_FALSE(*p.finished);
      EXPECT_LT(p.answeredAfter, kOpenBound);
    }
  }
  for (auto& server : services) server->stop();
}

}  // namespace
}  // namespace platform::media
