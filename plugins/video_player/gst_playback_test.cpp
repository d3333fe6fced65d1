// The plugin over GStreamer with clips made at build time: what the Dart side sees of turned
// clips, failed items and loading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/media/clip_maker.h"
#include "platform/media/gst_backend.h"
#include "platform/media/media_test_support.h"
#include "plugins/video_player/video_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

#if defined(__SANITIZE_THREAD__)
// GStreamer and FFmpeg decode on streaming threads in code built without the checker; checking
// their every memory call slows playback past its own clock. Only our code's accesses are
// checked here.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace plugins::video_player::testing {
namespace {

namespace mediatest = platform::media::testing;

std::string fileUrl(const std::filesystem::path& path) { return "file://" + path.string(); }

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A loopback port that nothing listens on: taken from the system, then let go.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Holds every asset's load until a pipeline has prerolled, so the track's turn always reaches
// a paused pipeline whose first frame is already made, unturned.
class PrerollFirstBackend : public media::MediaBackend,
                            public std::enable_shared_from_this<PrerollFirstBackend> {
 public:
  explicit PrerollFirstBackend(std::shared_ptr<media::MediaBackend> inner)
      : inner_(std::move(inner)) {}

  media::LoadCancel loadInfo(
      const media::MediaRequest& request,
      std::function<void(platform::Result<media::MediaInfo>)> done) override {
    std::weak_ptr<PrerollFirstBackend> weak = weak_from_this();
    return inner_->loadInfo(request, [weak, done](platform::Result<media::MediaInfo> info) {
      auto self = weak.lock();
      if (!self) return done(std::move(info));
      std::unique_lock lock(self->mutex_);
      if (!self->prerolled_) {
        self->held_.push_back([done, info] { done(info); });
        return;
      }
      lock.unlock();
      done(std::move(info));
    });
  }

  std::shared_ptr<media::Pipeline> makePipeline(
      const media::MediaRequest& request,
      std::weak_ptr<media::PipelineListener> listener) override {
    auto relay = std::make_shared<Relay>(std::move(listener), weak_from_this());
    {
      std::lock_guard lock(mutex_);
      relays_.push_back(relay);
    }
    return inner_->makePipeline(request, relay);
  }

 private:
  // Tells the item first, then lets the held loads go: both hop to the main queue in order.
  class Relay : public media::PipelineListener {
   public:
    Relay(std::weak_ptr<media::PipelineListener> to, std::weak_ptr<PrerollFirstBackend> backend)
        : to_(std::move(to)), backend_(std::move(backend)) {}
    void pipelineReady(const media::MediaInfo& info) override {
      if (auto l = to_.lock()) l->pipelineReady(info);
      release();
    }
    void pipelineFailed(const platform::Error& error) override {
      if (auto l = to_.lock()) l->pipelineFailed(error);
      release();
    }
    void pipelineBuffering(bool likely, std::vector<media::CMTimeRange> loaded) override {
      if (auto l = to_.lock()) l->pipelineBuffering(likely, std::move(loaded));
    }
    void pipelineEnded() override {
      if (auto l = to_.lock()) l->pipelineEnded();
    }
    void pipelineDurationChanged(media::CMTime duration) override {
      if (auto l = to_.lock()) l->pipelineDurationChanged(duration);
    }

   private:
    void release() {
      if (auto b = backend_.lock()) b->release();
    }
    std::weak_ptr<media::PipelineListener> to_;
    std::weak_ptr<PrerollFirstBackend> backend_;
  };

  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      prerolled_ = true;
      held.swap(held_);
    }
    for (auto& f : held) f();
  }

  std::shared_ptr<media::MediaBackend> inner_;
  std::mutex mutex_;
  bool prerolled_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<std::shared_ptr<Relay>> relays_;
};

class GstPlayback : public VideoFixture {
 protected:
  void SetUp() override {
    if (!media::gstHasElements(media::clipElements())) {
      GTEST_SKIP() << "GStreamer or one of its elements for the test clips is missing";
    }
    for (const char* name : {"plain.mp4", "rotated.mp4"}) {
      if (mediatest::testClip(name).empty()) GTEST_SKIP() << name << " could not be made";
    }
    // A file's ten seconds to open are real time, which a loaded machine can spend on five HD
    // clips opening at once: the player would fail though nothing is wrong with the clip. None
    // of these tests is about that bound, so a file gets as long as a hang takes.
    media::GstPipelineTestHooks hooks;
    hooks.localOpenBound = std::chrono::seconds(static_cast<int>(testkit::kHangSeconds));
    media::setGstPipelineTestHooks(hooks);
    VideoFixture::SetUp();
  }
  void TearDown() override {
    // Pipelines stop before the environment they report to goes.
    if (plugin) host("initialize");
    media::setGstPipelineTestHooks({});
  }

  // Pumps the main queue until `done` holds; the bound is generous for a loaded machine.
  bool waitFor(const std::function<bool()>& done, double seconds = testkit::kHangSeconds) {
    return mediatest::waitFor([this] { env.drain(); }, done, seconds);
  }
  // Waits for the first event `match` accepts and answers it (null when none came).
  std::optional<platform::flutter::FlutterEvent> waitForEvent(
      int64_t id, const std::function<bool(const platform::flutter::FlutterEvent&)>& match) {
    std::optional<platform::flutter::FlutterEvent> found;
    waitFor([&] {
      for (const auto& e : peer->events(events(id))) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // A per-player call sent as the Dart side sends it, whose reply may come from another
  // thread's work: the decoded reply, or none when it did not come within `seconds`.
  std::optional<Value> callAndWait(int64_t id, const std::string& method, List args,
                                   double seconds) {
    auto reply = std::make_shared<std::optional<platform::Bytes>>();
    const auto codec = FVPGetVideoPlayerInstanceMessagesCodec();
    engine->dispatchFromDart(FVPVideoPlayerInstanceChannelName(method, std::to_string(id)),
                             *codec->encode(Value(std::move(args))),
                             [reply](const platform::Bytes& bytes) { *reply = bytes; });
    if (!waitFor([&] { return reply->has_value(); }, seconds)) return std::nullopt;
    auto decoded = codec->decode(**reply);
    return decoded.ok() ? std::optional<Value>(*decoded) : std::nullopt;
  }
  static bool named(const platform::flutter::FlutterEvent& e, const char* name) {
    return e.isValue() && e.value()["event"] == Value(name);
  }
  std::vector<Value> bufferingUpdates(int64_t id) const {
    std::vector<Value> out;
    for (const auto& v : eventValues(id)) {
      if (v["event"] == Value("bufferingUpdate")) out.push_back(v["values"]);
    }
    return out;
  }

  // The frame the texture shows now, once it is one `accept` takes (null when none came).
  platform::flutter::PixelBufferRef shownFrame(
      int64_t textureId, const std::function<bool(const platform::flutter::PixelBuffer&)>& accept) {
    platform::flutter::PixelBufferRef shown;
    waitFor([&] {
      advance(1.0 / 60);
      auto latest = engine->textureFrames(textureId).latest;
      if (latest && accept(*latest)) shown = latest;
      return shown != nullptr;
    });
    return shown;
  }

  std::shared_ptr<media::MediaBackend> gst = media::makeGstBackend();
  media::ScopedBackend scopedGst{gst};
};

TEST_F(GstPlayback, AQuarterTurnedClipReportsItsTurnedSizeAndShowsATurnedFirstFrame) {
  // The turn comes after the paused pipeline has made its first frame, every time.
  auto gated = std::make_shared<PrerollFirstBackend>(gst);
  media::ScopedBackend scopedGated{gated};
  auto ids = createTexture(fileUrl(mediatest::testClip("rotated.mp4")));
  ASSERT_GT(ids.playerId, 0);
  listen(ids.playerId);
  auto init = waitForEvent(ids.playerId, [](const auto& e) { return named(e, "initialized"); });
  ASSERT_TRUE(init) << "events: " << ::testing::PrintToString(eventTexts(ids.playerId));
  // The track is 320 by 240 and shown a quarter turned.
  EXPECT_EQ(init->value()["width"], Value(240.0));
  EXPECT_EQ(init->value()["height"], Value(320.0));
  EXPECT_NEAR(static_cast<double>(init->value()["duration"].asInt()), 2000, 40);

  // Paused, the texture gets one frame: the first, already turned.
  platform::flutter::PixelBufferRef first;
  ASSERT_TRUE(waitFor([&] {
    advance(1.0 / 60);
    first = engine->textureFrames(ids.textureId).latest;
    return first != nullptr;
  }));
  EXPECT_EQ(first->width, 240);
  EXPECT_EQ(first->height, 320);

  // Frame 1 lights only the rightmost of its eight bars; turned clockwise, that is the bottom.
  ASSERT_EQ(callAndWait(ids.playerId, "seekTo", {40}, testkit::kHangSeconds),
            Value::list({Value()}));
  platform::flutter::PixelBufferRef second;
  ASSERT_TRUE(waitFor([&] {
    advance(1.0 / 60);
    auto latest = engine->textureFrames(ids.textureId).latest;
    if (latest != first) second = latest;
    return second != nullptr;
  }));
  ASSERT_EQ(second->width, 240);
  auto brightness = [&](int x, int y) {
    const uint8_t* p = second->pixels.data() + static_cast<size_t>(y) * second->bytesPerRow +
                       static_cast<size_t>(x) * 4;
    return (p[0] + p[1] + p[2]) / 3;
  };
  EXPECT_GT(brightness(120, 310), 128) << "bottom";
  EXPECT_LT(brightness(120, 10), 128) << "top";
}

TEST_F(GstPlayback, ASeekOnAFailedPlayerIsAnsweredAtOnce) {
  const auto dir = testkit::TempDir("razivozev-failed-media");
  const std::string clip = readAll(mediatest::testClip("plain.mp4"));
  std::ofstream(dir.path() / "garbage.mp4") << "checkout_step: this is text, not a movie";
  // The index comes first in these clips: a cut inside it leaves a file without one.
  std::ofstream(dir.path() / "truncated.mp4", std::ios::binary) << clip.substr(0, 600);
  testkit::FakeServices server;
  struct Case {
    const char* kind;
    std::string url;
  };
  std::vector<Case> cases = {
      {"missing file", fileUrl(dir.path() / "missing.mp4")},
      {"garbage file", fileUrl(dir.path() / "garbage.mp4")},
      {"truncated file", fileUrl(dir.path() / "truncated.mp4")},
  };
  if (media::gstHasElements({"souphttpsrc"})) {
    cases.push_back({"HTTP 404", server.url("/clips/level_complete.mp4")});
    cases.push_back(
        {"closed port", "http://127.0.0.1:" + std::to_string(closedPort()) + "/level.mp4"});
  }
  for (const auto& c : cases) {
    const int64_t id = createView(c.url);
    ASSERT_GT(id, 0) << c.kind;
    listen(id);
    auto error = waitForEvent(id, [](const auto& e) { return e.isError(); });
    ASSERT_TRUE(error) << c.kind << ": " << ::testing::PrintToString(eventTexts(id));
    EXPECT_EQ(error->error().code, "VideoError") << c.kind;
    // The answer needs no more than the main queue; it is waited for a second at most.
    EXPECT_EQ(callAndWait(id, "seekTo", {500}, 1), Value::list({Value()})) << c.kind;
    // Every other call answers too.
    EXPECT_EQ(call(id, "getPosition"), Value::list({0})) << c.kind;
    EXPECT_EQ(call(id, "play"), Value::list({Value()})) << c.kind;
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()})) << c.kind;
  }
}

TEST_F(GstPlayback, DisposedHdTexturePlayersLeaveNoFrameHeld) {
  if (mediatest::testClip("hd.mp4").empty()) GTEST_SKIP() << "hd.mp4 could not be made";
  const std::string url = fileUrl(mediatest::testClip("hd.mp4"));
  std::vector<std::weak_ptr<const platform::flutter::PixelBuffer>> frames;
  std::vector<std::weak_ptr<FVPVideoPlayer>> players;
  // Five at a time, each shown a frame, then all five disposed: fifty in all.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<TexturePlayerIds> alive;
    for (int i = 0; i < 5; ++i) {
      alive.push_back(createTexture(url));
      ASSERT_GT(alive.back().playerId, 0) << batch;
      listen(alive.back().playerId);
    }
    for (const auto& ids : alive) {
      // A player that fails says so at once, rather than leaving the wait for its frame to run
      // to the bound.
      auto opened = waitForEvent(
          ids.playerId, [](const auto& e) { return e.isError() || named(e, "initialized"); });
      ASSERT_TRUE(opened && !opened->isError())
          << ::testing::PrintToString(eventTexts(ids.playerId));
      auto shown = shownFrame(ids.textureId, [](const auto&) { return true; });
      ASSERT_TRUE(shown) << ::testing::PrintToString(eventTexts(ids.playerId));
      ASSERT_EQ(shown->width, 1920);
      frames.push_back(shown);
      players.push_back(playerFor(ids.playerId));
    }
    EXPECT_EQ(engine->heldFrameCount(), 5u) << "batch " << batch;
    for (const auto& ids : alive) {
      ASSERT_EQ(call(ids.playerId, "dispose"), Value::list({Value()})) << batch;
    }
    settle();
    EXPECT_EQ(engine->heldFrameCount(), 0u) << "after batch " << batch;
  }
  // Nothing else holds a frame or a player either: not the player, its pipeline or a queue,
  // once the pipelines' own threads have torn them down.
  settle();
  waitFor([&] {
    return std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f.expired(); }) &&
           std::all_of(players.begin(), players.end(), [](const auto& p) { return p.expired(); });
  });
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].expired()) << "frame of player " << i;
    EXPECT_TRUE(players[i].expired()) << "player " << i;
  }
}

TEST_F(GstPlayback, ASeekToTheEndOrAMillisecondShortLandsThere) {
  auto ids = createTexture(fileUrl(mediatest::testClip("plain.mp4")));
  ASSERT_GT(ids.playerId, 0);
  listen(ids.playerId);
  auto init = waitForEvent(ids.playerId, [](const auto& e) { return named(e, "initialized"); });
  ASSERT_TRUE(init) << ::testing::PrintToString(eventTexts(ids.playerId));
  const int64_t duration = init->value()["duration"].asInt();
  ASSERT_GT(duration, 1500);
  // 25 frames a second with a keyframe every second: the last frame is 49, at 1960 ms.
  const int lastFrame = 49;
  struct Case {
    int64_t to;
    int frame;
  };
  for (const auto& c : std::vector<Case>{
           {duration, lastFrame}, {duration - 1, lastFrame}, {1020, 25}, {duration, lastFrame}}) {
    ASSERT_EQ(callAndWait(ids.playerId, "seekTo", {c.to}, testkit::kHangSeconds),
              Value::list({Value()}))
        << c.to;
    EXPECT_EQ(call(ids.playerId, "getPosition"), Value::list({c.to}));
    auto shown = shownFrame(ids.textureId, [&](const platform::flutter::PixelBuffer& b) {
      return media::readFrameNumber(b) == c.frame;
    });
    const auto latest = engine->textureFrames(ids.textureId).latest;
    EXPECT_TRUE(shown) << "seek to " << c.to << " shows frame "
                       << (latest ? media::readFrameNumber(*latest) : -1);
  }
}

TEST_F(GstPlayback, AFileCutInsideItsIndexFailsWithinASecondOfItsAsset) {
  const auto dir = testkit::TempDir("razivozev-cut-media");
  const std::string clip = readAll(mediatest::testClip("plain.mp4"));
  // The index comes first in these clips: this cut leaves part of it.
  const std::string cut = clip.substr(0, 600);
  std::ofstream(dir.path() / "cut.mp4", std::ios::binary) << cut;
  testkit::FakeServices server;
  server.respond("GET", "/clips/.*", [cut](const testkit::RecordedRequest&) {
    testkit::ScriptedReply reply;
    reply.body.assign(cut.begin(), cut.end());
    reply.headers = {{"Content-Type", "video/mp4"}};
    return reply;
  });
  std::vector<std::pair<const char*, std::string>> sources = {
      {"file", fileUrl(dir.path() / "cut.mp4")}};
  if (media::gstHasElements({"souphttpsrc"})) {
    sources.emplace_back("HTTP", server.url("/clips/cut.mp4"));
  }
  using Clock = std::chrono::steady_clock;
  for (const auto& [kind, url] : sources) {
    for (int run = 0; run < 20; ++run) {
      const int64_t id = createView(url);
      ASSERT_GT(id, 0) << kind << " " << run;
      auto asset = playerFor(id)->player()->currentItem()->asset();
      listen(id);
      // A seek sent while the item loads waits for it, as the Dart side's initialize() does.
      auto seekReply = std::make_shared<std::optional<platform::Bytes>>();
      engine->dispatchFromDart(
          FVPVideoPlayerInstanceChannelName("seekTo", std::to_string(id)),
          *FVPGetVideoPlayerInstanceMessagesCodec()->encode(Value::list({500})),
          [seekReply](const platform::Bytes& bytes) { *seekReply = bytes; });
      std::optional<Clock::time_point> assetFailed, answered;
      auto failed = [&] {
        for (const auto& e : peer->events(events(id))) {
          if (e.isError()) return true;
        }
        return false;
      };
      // Done once both are seen, or a second after an answer that came before the asset's own
      // failure (its examination may itself stall on such a file).
      ASSERT_TRUE(waitFor([&] {
        if (!assetFailed &&
            asset->statusOfValueForKey("tracks") == media::AVKeyValueStatus::Failed) {
          assetFailed = Clock::now();
        }
        if (!answered && failed() && seekReply->has_value()) answered = Clock::now();
        return answered && (assetFailed || Clock::now() - *answered > std::chrono::seconds(1));
      })) << kind
          << " run " << run << ": " << ::testing::PrintToString(eventTexts(id));
      if (assetFailed) {
        EXPECT_LT(std::chrono::duration<double>(*answered - *assetFailed).count(), 1.0)
            << kind << " run " << run;
      }
      EXPECT_EQ(call(id, "dispose"), Value::list({Value()})) << kind << " run " << run;
    }
  }
}

TEST_F(GstPlayback, StalledSourcesHoldUpNoOtherPlayerAndTheirDisposalDropsTheirConnections) {
  if (!media::gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "no HTTP source";
  testkit::FakeServices server;
  // The server takes each request and never answers it.
  server.respond("GET", "/stalled/.*", [](const testkit::RecordedRequest&) {
    testkit::ScriptedReply reply;
    reply.hang = true;
    return reply;
  });
  std::vector<int64_t> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(createView(server.url("/stalled/level_" + std::to_string(i) + ".mp4")));
    ASSERT_GT(stalled.back(), 0);
    listen(stalled.back());
  }
  ASSERT_TRUE(server.waitForRequests(3, 20)) << "every stalled player asks the server";

  using Clock = std::chrono::steady_clock;
  const auto created = Clock::now();
  const int64_t clip = createView(fileUrl(mediatest::testClip("plain.mp4")));
  listen(clip);
  auto init = waitForEvent(clip, [](const auto& e) { return named(e, "initialized"); });
  ASSERT_TRUE(init) << ::testing::PrintToString(eventTexts(clip));
  // A local clip starts in a fraction of a second; the bound is for a loaded machine and stays
  // below the time one stalled source takes to give up.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - created).count(), 10.0);
  for (int64_t id : stalled) {
    EXPECT_TRUE(eventTexts(id).empty()) << ::testing::PrintToString(eventTexts(id));
  }

  // Disposed, the stalled players leave no request waiting on the server: not their pipelines'
  // and not their assets' examinations.
  for (int64_t id : stalled) EXPECT_EQ(call(id, "dispose"), Value::list({Value()}));
  EXPECT_TRUE(server.waitForHanging(0, 5));
}

TEST_F(GstPlayback, AClipCutShortOfItsDurationFailsWhenPlaybackReachesTheCut) {
  const auto dir = testkit::TempDir("razivozev-short-media");
  testkit::FakeServices server;
  struct Case {
    const char* clip;
    int percent;  // of the file's bytes kept; the index, first, stays whole
  };
  struct Source {
    std::string kind;
    std::string url;
    double cutSeconds;  // at most: the share of the duration the bytes kept would carry
  };
  std::vector<Source> sources;
  for (const auto& c : std::vector<Case>{
           {"plain.mp4", 10}, {"plain.mp4", 50}, {"plain.mp4", 99}, {"silent.mp4", 99}}) {
    const std::string clip = readAll(mediatest::testClip(c.clip));
    const std::string cut = clip.substr(0, clip.size() * c.percent / 100);
    const std::string name = std::to_string(c.percent) + "_" + c.clip;
    std::ofstream(dir.path() / name, std::ios::binary) << cut;
    server.route("GET", "/clips/" + name, [&] {
      testkit::ScriptedReply reply;
      reply.body.assign(cut.begin(), cut.end());
      reply.headers = {{"Content-Type", "video/mp4"}};
      return reply;
    }());
    const double seconds = 2.0 * c.percent / 100;
    sources.push_back({std::string("file ") + name, fileUrl(dir.path() / name), seconds});
    if (media::gstHasElements({"souphttpsrc"})) {
      sources.push_back({std::string("HTTP ") + name, server.url("/clips/" + name), seconds});
    }
  }
  using Clock = std::chrono::steady_clock;
  for (const auto& source : sources) {
    const int64_t id = createView(source.url);
    ASSERT_GT(id, 0) << source.kind;
    listen(id);
    // The index promises the whole clip.
    auto init = waitForEvent(id, [](const auto& e) { return named(e, "initialized"); });
    ASSERT_TRUE(init) << source.kind << ": " << ::testing::PrintToString(eventTexts(id));
    EXPECT_NEAR(static_cast<double>(init->value()["duration"].asInt()), 2000, 40) << source.kind;
    const auto played = Clock::now();
    call(id, "play");
    auto end = waitForEvent(id, [](const auto& e) { return e.isError() || named(e, "completed"); });
    const double elapsed = std::chrono::duration<double>(Clock::now() - played).count();
    ASSERT_TRUE(end) << source.kind << ": " << ::testing::PrintToString(eventTexts(id));
    ASSERT_TRUE(end->isError()) << source.kind << ": " << ::testing::PrintToString(eventTexts(id));
    EXPECT_EQ(end->error().code, "VideoError");
    // Over HTTP the server sent all it announced: the file is cut, the server not to blame.
    EXPECT_EQ(end->error().message,
              "Failed to load video: The media is incomplete: It ends before the duration it "
              "declares")
        << source.kind;
    // Within a second of playing up to where the data stops.
    EXPECT_LT(elapsed, source.cutSeconds + 1.0) << source.kind;
    // The position stays where playback stopped, short of the duration the index declares.
    const int64_t position = call(id, "getPosition")[0].asInt();
    EXPECT_LT(position, init->value()["duration"].asInt()) << source.kind;
    EXPECT_LE(position, static_cast<int64_t>(source.cutSeconds * 1000) + 100) << source.kind;
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()})) << source.kind;
  }
}

// Every container this machine can make, whole, with sound where it carries any: the clips
// made at build time (MP4 with its index first) and the rest made here.
std::vector<std::pair<std::string, std::string>> wholeClips(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> out = {
      {"index_first.mp4", fileUrl(mediatest::testClip("plain.mp4"))},
      {"silent.mp4", fileUrl(mediatest::testClip("silent.mp4"))}};
  media::ClipPlan plan;
  plan.audioLanguages = {""};
  for (const auto& f : media::clipFormats()) {
    if (media::makeClipAs(dir / f.name, plan, f.format)) {
      out.emplace_back(f.name, fileUrl(dir / f.name));
    }
  }
  return out;
}

TEST_F(GstPlayback, WholeClipsOfEveryContainerCompleteOneAtATimeAndTwelveAtOnce) {
  const auto dir = testkit::TempDir("razivozev-whole-media");
  const auto clips = wholeClips(dir.path());
  // The two made at build time and at least a few others.
  ASSERT_GT(clips.size(), 4u);
  // Plays each to its end; every one completes and none fails.
  auto playAll = [&](const std::vector<std::pair<std::string, std::string>>& batch) {
    std::vector<int64_t> ids;
    for (const auto& [name, url] : batch) {
      ids.push_back(ids.size() % 2 ? createView(url) : createTexture(url).playerId);
      ASSERT_GT(ids.back(), 0) << name;
      listen(ids.back());
      call(ids.back(), "play");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      auto end =
          waitForEvent(ids[i], [](const auto& e) { return e.isError() || named(e, "completed"); });
      ASSERT_TRUE(end) << batch[i].first << ": " << ::testing::PrintToString(eventTexts(ids[i]));
      EXPECT_FALSE(end->isError())
          << batch[i].first << ": " << ::testing::PrintToString(eventTexts(ids[i]));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      for (const auto& e : peer->events(events(ids[i]))) {
        EXPECT_FALSE(e.isError()) << batch[i].first << ": "
                                  << ::testing::PrintToString(eventTexts(ids[i]));
      }
      EXPECT_EQ(call(ids[i], "dispose"), Value::list({Value()})) << batch[i].first;
    }
  };
  for (const auto& clip : clips) playAll({clip});
  std::vector<std::pair<std::string, std::string>> twelve;
  for (size_t i = 0; i < 12; ++i) twelve.push_back(clips[i % clips.size()]);
  playAll(twelve);
}

TEST_F(GstPlayback, AWavFileCutShortFailsAtItsCut) {
  const auto dir = testkit::TempDir("razivozev-cut-wav");
  media::ClipPlan plan;
  plan.audioLanguages = {""};
  std::string error;
  if (!media::makeClipAs(dir.path() / "whole.wav", plan, media::ClipFormat::Wav, &error)) {
    GTEST_SKIP() << error;
  }
  const std::string whole = readAll(dir.path() / "whole.wav");
  for (const int percent : {30, 90}) {
    const auto name = std::to_string(percent) + ".wav";
    std::ofstream(dir.path() / name, std::ios::binary)
        << whole.substr(0, whole.size() * percent / 100);
    const int64_t id = createView(fileUrl(dir.path() / name));
    listen(id);
    call(id, "play");
    auto end = waitForEvent(id, [](const auto& e) { return e.isError() || named(e, "completed"); });
    ASSERT_TRUE(end) << percent << ": " << ::testing::PrintToString(eventTexts(id));
    ASSERT_TRUE(end->isError()) << percent << ": " << ::testing::PrintToString(eventTexts(id));
    EXPECT_EQ(end->error().message,
              "Failed to load video: The media is incomplete: It ends before the duration it "
              "declares")
        << percent;
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()})) << percent;
  }
}

TEST_F(GstPlayback, ALocalFileIsLoadedWhole) {
  const int64_t id = createView(fileUrl(mediatest::testClip("plain.mp4")));
  listen(id);
  auto init = waitForEvent(id, [](const auto& e) { return named(e, "initialized"); });
  ASSERT_TRUE(init);
  ASSERT_TRUE(waitForEvent(id, [](const auto& e) { return named(e, "bufferingUpdate"); }));
  const Value whole = Value::list({Value::list({0, init->value()["duration"]})});
  EXPECT_EQ(bufferingUpdates(id), std::vector<Value>{whole});
  // Playing on loads nothing new, so nothing more is sent.
  call(id, "play");
  ASSERT_TRUE(waitFor([&] { return call(id, "getPosition")[0].asInt() >= 500; }));
  EXPECT_EQ(bufferingUpdates(id), std::vector<Value>{whole});
}

TEST_F(GstPlayback, AProgressiveHttpFileReportsWhatItHasLoadedAsItChanges) {
  if (!media::gstHasElements({"souphttpsrc", "queue2"})) GTEST_SKIP() << "no HTTP source";
  const std::string clip = readAll(mediatest::testClip("plain.mp4"));
  testkit::FakeServices server;
  server.respond("GET", "/clips/.*", [clip](const testkit::RecordedRequest&) {
    testkit::ScriptedReply reply;
    reply.body.assign(clip.begin(), clip.end());
    reply.headers = {{"Content-Type", "video/mp4"}};
    // Seconds to load, so the loaded part is seen growing even when the machine is busy and the
    // pipeline is slow to start.
    reply.bytesPerSecond = 5000;
    return reply;
  });
  const int64_t id = createView(server.url("/clips/level_complete.mp4"));
  listen(id);
  auto init = waitForEvent(id, [](const auto& e) { return named(e, "initialized"); });
  ASSERT_TRUE(init) << ::testing::PrintToString(eventTexts(id));
  const Value duration = init->value()["duration"];
  const Value whole = Value::list({Value::list({0, duration})});
  ASSERT_TRUE(waitFor([&] {
    auto updates = bufferingUpdates(id);
    return !updates.empty() && updates.back() == whole;
  })) << ::testing::PrintToString(bufferingUpdates(id).empty() ? Value()
                                                               : bufferingUpdates(id).back());
  // Each update is a change: the loaded part only grows, from the start of the clip.
  auto updates = bufferingUpdates(id);
  EXPECT_GE(updates.size(), 2u) << "the part loaded before the whole";
  for (size_t i = 0; i < updates.size(); ++i) {
    ASSERT_EQ(updates[i].listIf() ? updates[i].listIf()->size() : 0, 1u) << i;
    EXPECT_EQ(updates[i][0][0], Value(0)) << i;
    if (i > 0) {
      EXPECT_GT(updates[i][0][1].asInt(), updates[i - 1][0][1].asInt()) << i;
    }
  }
}

}  // namespace
}  // namespace plugins::video_player::testing
