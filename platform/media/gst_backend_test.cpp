/*
 * Exercises the GStreamer backend through the public player classes, and on its own the reading of
 * playlist text and the lookup of elements. A playback test opens an asset whose item feeds the
 * fixture's shared output, waits for the item to leave the Unknown status, then reads times,
 * tracks, frames or errors. Waiting also drains the environment's queue, so callbacks and
 * notifications reach the test there. Clips come from the build, from files written on the spot or
 * from a scripted local server, and must be in place before the player opens them.
 */
#include "platform/media/gst_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/media/gst_media_test_support.h"
#include "testing/child_process.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#if defined(__SANITIZE_THREAD__)
// GStreamer and FFmpeg decode on streaming threads in code built without the checker; every
// memory call they make would be checked and matched against the suppressions, which slows
// playback so far that it misses its own clock. Here only our code's accesses are checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace platform::media {
namespace {

using testing::CountingBackend;

// Gives the tests a short suite name. The clips are checked once for the suite, and a missing one
// skips the tests; the environment, backend and output are new for each test.
class GstMedia : public testing::GstMediaFixture {};

// The clip runs at 25 frames a second, so one frame lasts 1 / 25 = 0.04 s, which is the tolerance
// for both durations. The asset and the item report duration and size separately, so both are
// checked.
TEST_F(GstMedia, DurationSizeAndFrameRateAreKnownWithinAFrame) {
  auto player = open(fileUrl("plain.mp4"));
  ASSERT_TRUE(waitReady(player));
  auto asset = player->currentItem()->asset();
  EXPECT_NEAR(CMTimeGetSeconds(asset->duration()), 2.0, 0.04);
  auto videos = asset->tracksWithMediaType(AVMediaTypeVideo);
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]->naturalSize(), (CGSize{320, 240}));
  EXPECT_NEAR(videos[0]->nominalFrameRate(), 25, 0.01);
  EXPECT_EQ(asset->tracksWithMediaType(AVMediaTypeAudio).size(), 1u);
  EXPECT_EQ(player->currentItem()->presentationSize(), (CGSize{320, 240}));
  EXPECT_NEAR(CMTimeGetSeconds(player->currentItem()->duration()), 2.0, 0.04);
}

// Each frame of the clip shows its own number, so a picture can be tied to a time: number =
// seconds * 25.
TEST_F(GstMedia, FramesShowTheirNumbersWhenPausedPlayingAndAfterASeek) {
  auto player = open(fileUrl("silent.mp4"));
  ASSERT_TRUE(waitReady(player));
  EXPECT_EQ(shownNumber(player), 0) << "a paused item shows its first frame";
  player->play();
  ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.8; }));
  player->pause();
  const double at = CMTimeGetSeconds(player->currentTime());
  // Two frames of slack, since the picture taken may lie a little off the clock: paused at 0.84 s,
  // the expected number is 21 and 19 to 23 pass.
  EXPECT_NEAR(shownNumber(player), at * 25, 2);
  // With zero tolerance on both sides the seek has to land on the exact frame: 1.52 * 25 = 38
  // here, and 0.2 * 25 = 5 for the backward seek below.
  ASSERT_TRUE(waitSeek(player, 1.52));
  EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), 1.52, 0.04);
  EXPECT_EQ(shownNumber(player), 38);
  ASSERT_TRUE(waitSeek(player, 0.2));
  EXPECT_EQ(shownNumber(player), 5);
}

TEST_F(GstMedia, TheEndIsAnnouncedOnce) {
  // Played to the end from a little before it, from its last millisecond and from the end
  // itself: a whole file ends, it never fails as one cut short would. The clip with sound runs
  // a little longer than its last frame.
  struct Case {
    const char* clip;
    // How far before the end playback starts. waitSeek counts in thousandths of a second, so 0.001
    // is the smallest step it can express.
    double beforeEnd;  // seconds
  };
  for (const auto& c : std::vector<Case>{{"silent.mp4", 0.2},
                                         {"silent.mp4", 0.001},
                                         {"silent.mp4", 0},
                                         {"plain.mp4", 0.2},
                                         {"plain.mp4", 0}}) {
    auto player = open(fileUrl(c.clip));
    ASSERT_TRUE(waitReady(player));
    const double duration = CMTimeGetSeconds(player->currentItem()->asset()->duration());
    // Counted afresh for each case, and observed before the seek, so an end announced as early as
    // the seek itself is not missed.
    int ended = 0;
    auto token = env.notifications().addObserver(AVPlayerItemDidPlayToEndTimeNotification,
                                                 player->currentItem(), nullptr,
                                                 [&](const Notification&) { ++ended; });
    ASSERT_TRUE(waitSeek(player, duration - c.beforeEnd));
    player->play();
    // A failure ends the wait too; otherwise a failed item would be noticed only when the time
    // limit ran out, and the status check below could not name the cause so plainly.
    ASSERT_TRUE(waitFor([&] {
      return ended > 0 || player->currentItem()->status() == AVPlayerItemStatus::Failed;
    }));
    EXPECT_EQ(player->currentItem()->status(), AVPlayerItemStatus::ReadyToPlay)
        << c.clip << " " << c.beforeEnd;
    EXPECT_NEAR(CMTimeGetSeconds(player->currentTime()), duration, 0.04)
        << c.clip << " " << c.beforeEnd;
    EXPECT_EQ(ended, 1) << c.clip << " " << c.beforeEnd;
  }
}

TEST_F(GstMedia, AnOrientationTagBecomesTheTrackTransformAndTurnsTheFrames) {
  auto player = open(fileUrl("rotated.mp4"));
  ASSERT_TRUE(waitReady(player));
  auto tracks = player->currentItem()->asset()->tracksWithMediaType(AVMediaTypeVideo);
  ASSERT_EQ(tracks.size(), 1u);
  // This matrix sends (x, y) to (-y, x), a quarter turn with no shift. The natural size stays that
  // of the stored frames, 320x240, and is not swapped.
  EXPECT_EQ(tracks[0]->preferredTransform(), (CGAffineTransform{0, 1, -1, 0, 0, 0}));
  EXPECT_EQ(tracks[0]->naturalSize(), (CGSize{320, 240}));
  AVMutableVideoComposition composition;
  AVMutableVideoCompositionInstruction instruction;
  AVMutableVideoCompositionLayerInstruction layer;
  // The turn alone would put the picture at negative x, so it is moved right by 240, the stored
  // height: corner (0, 0) goes to (240, 0) and (320, 240) to (0, 320), which exactly fills the
  // 240x320 render size.
  layer.setTransform({0, 1, -1, 0, 240, 0}, kCMTimeZero);
  instruction.layerInstructions = {layer};
  composition.instructions = {instruction};
  composition.renderSize = {240, 320};
  player->currentItem()->setVideoComposition(composition);
  ASSERT_TRUE(waitSeek(player, 0.4));
  PixelBufferRef frame;
  // Waits for the turned width and not just for a frame, since one made before the composition was
  // set would still be 320 wide.
  ASSERT_TRUE(waitFor([&] {
    frame = output->copyPixelBufferForItemTime(player->currentTime());
    return frame && frame->width == 240;
  }));
  EXPECT_EQ(frame->height, 320);
  EXPECT_EQ(player->currentItem()->presentationSize(), (CGSize{240, 320}));
}

TEST_F(GstMedia, BothAudioTracksAreListedAndSelectable) {
  auto player = open(fileUrl("two_audio.mp4"));
  ASSERT_TRUE(waitReady(player));
  auto item = player->currentItem();
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(AVMediaCharacteristicAudible);
  ASSERT_TRUE(group);
  ASSERT_EQ(group->options().size(), 2u);
  EXPECT_EQ(group->options()[0]->languageCode(), "en");
  EXPECT_EQ(group->options()[1]->languageCode(), "fr");
  // With nothing chosen yet, the first track counts as selected. The new choice below is read back
  // at once, without draining the queue.
  EXPECT_EQ(item->selectedMediaOptionInMediaSelectionGroup(*group), group->options()[0]);
  item->selectMediaOption(group->options()[1], *group);
  EXPECT_EQ(item->selectedMediaOptionInMediaSelectionGroup(*group), group->options()[1]);
  // Playing on to 0.3 s shows that the pipeline carries on with the second track, beyond the
  // choice being recorded.
  player->play();
  ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.3; }));
  EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
}

TEST_F(GstMedia, BrokenOrUnreachableMediaFailsWithAMessage) {
  {
    std::ifstream in(path("silent.mp4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Keeps only the first twentieth of the clip. The stream is a temporary, closed at the end of
    // the statement, so the bytes are on disk before a player opens the file.
    std::ofstream(path("truncated.mp4"), std::ios::binary) << bytes.substr(0, bytes.size() / 20);
    std::ofstream(path("not_media.mp4")) << "checkout_step: this is text, not a movie";
  }
  // Four ways to fail: no file, a file cut short, text under a movie's extension, and an address
  // where no server is expected to answer.
  for (const std::string& url :
       {fileUrl("missing.mp4"), fileUrl("truncated.mp4"), fileUrl("not_media.mp4"),
        std::string("http://127.0.0.1:9/level_complete.mp4")}) {
    auto player = open(url);
    auto item = player->currentItem();
    ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; })) << url;
    EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed) << url;
    ASSERT_TRUE(item->error()) << url;
    EXPECT_FALSE(item->error()->description.empty()) << url;
    EXPECT_EQ(item->error()->domain, kMediaErrorDomain);
    Error assetError;
    // The asset is asked as well as the item, because a caller may look at either; its own load
    // has to end as Failed and fill in an error.
    item->asset()->loadValuesAsynchronouslyForKeys({"tracks"}, nullptr);
    ASSERT_TRUE(waitFor([&] {
      return item->asset()->statusOfValueForKey("tracks", &assetError) == AVKeyValueStatus::Failed;
    })) << url;
    EXPECT_FALSE(assetError.description.empty()) << url;
  }
}

TEST_F(GstMedia, SeeksEndUnfinishedWhenTheItemFailsWhileTheyWaitOrHasFailed) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  testkit::FakeServices server;
  // The 404 is held back by the server until releaseHanging, which gives the test time to seek
  // while the item is still loading.
  auto late = testkit::ScriptedReply::text(404, "no such clip");
  late.hang = true;
  server.route("GET", "/clips/late.mp4", late);
  // The asset's load would fail the item too; here the pipeline's failure is the one seen.
  backend->holdInfo = true;
  auto player = open(server.url("/clips/late.mp4"));
  auto item = player->currentItem();
  // The asset's load never reaches the real backend here, so the request that hangs is the
  // pipeline's own.
  ASSERT_TRUE(server.waitForHanging(1, 30));
  // Tells three states apart: empty while the callback has not run, false for a seek that ended
  // unfinished, true for one that finished.
  std::optional<bool> parked;
  player->seekToTime(CMTimeMake(1, 2), kCMTimeZero, kCMTimeZero, [&](bool f) { parked = f; });
  // Lets a callback that was already queued run, so that an empty value afterwards really means
  // the seek is still waiting. The check below asks whether there is a value at all; even false
  // would fail it.
  env.drain();
  EXPECT_FALSE(parked) << "a seek waits while the item loads";
  server.releaseHanging();
  ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
  EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed);
  // Ended by the time the failure shows, not left waiting for a readiness that never comes.
  EXPECT_EQ(parked, std::optional<bool>(false));
  // A seek on an item that has already failed has nothing to wait for: one drain is enough to
  // deliver its unfinished end.
  std::optional<bool> after;
  player->seekToTime(CMTimeMake(1, 2), kCMTimeZero, kCMTimeZero, [&](bool f) { after = f; });
  env.drain();
  EXPECT_EQ(after, std::optional<bool>(false));
}

TEST_F(GstMedia, TheCallersHeaderReachesTheServer) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  std::ifstream in(path("silent.mp4"), std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  testkit::FakeServices server;
  // Answers by the header alone: the clip with the token, 403 without it. The lambda keeps its own
  // copy of the body for as long as the server may call it.
  server.respond("GET", "/clips/.*", [body](const testkit::RecordedRequest& r) {
    if (r.header("X-Session-Token") != std::optional<std::string>("level_complete")) {
      return testkit::ScriptedReply::text(403, "no token");
    }
    auto reply = testkit::ScriptedReply::text(200, body);
    reply.headers = {{"Content-Type", "video/mp4"}};
    return reply;
  });
  auto withHeader = open(server.url("/clips/a.mp4"),
                         Value(Map{{AVURLAssetHTTPHeaderFieldsKey,
                                    Value(Map{{"X-Session-Token", "level_complete"}})}}));
  EXPECT_TRUE(waitReady(withHeader));
  // Opened after the first player on the same backend, so it also shows that one asset's headers
  // do not carry over to another's requests.
  auto without = open(server.url("/clips/b.mp4"));
  ASSERT_TRUE(
      waitFor([&] { return without->currentItem()->status() != AVPlayerItemStatus::Unknown; }));
  EXPECT_EQ(without->currentItem()->status(), AVPlayerItemStatus::Failed);
  // Without this flag the loop would pass when no request for the clip was recorded. The loop
  // itself checks each request for it, since one open may make several.
  bool sawHeader = false;
  for (const auto& r : server.requests()) {
    if (r.path == "/clips/a.mp4") {
      EXPECT_EQ(r.header("X-Session-Token"), std::optional<std::string>("level_complete"));
      sawHeader = true;
    }
  }
  EXPECT_TRUE(sawHeader);
}

TEST_F(GstMedia, DisposingStopsThePipelineAndFreesIt) {
  auto player = open(fileUrl("plain.mp4"));
  ASSERT_TRUE(waitReady(player));
  player->play();
  ASSERT_TRUE(waitFor([&] { return CMTimeGetSeconds(player->currentTime()) >= 0.2; }));
  player->replaceCurrentItemWithPlayerItem(nullptr);
  // Checked before any drain: the pipeline has to be gone when the replacing call returns, not at
  // some later turn of the queue.
  EXPECT_EQ(backend->alive(), 0u);
  // The output belongs to the fixture and outlives the item; once detached it has no frame to
  // give, even for 0.5 s, a time inside the clip.
  EXPECT_FALSE(output->copyPixelBufferForItemTime(CMTimeMake(1, 2)));
  env.drain();
}

TEST_F(GstMedia, AdaptiveStreamsListTheirVariantsAndFollowTheBitRateCap) {
  if (!gstHasElements({"hlsdemux", "hlssink2", "videoscale", "tsdemux"})) {
    GTEST_SKIP() << "an element for adaptive streams is missing";
  }
  const auto hls = dir()->path() / "hls";
  std::filesystem::create_directories(hls);
  std::string error;
  ClipPlan clip;
  clip.frames = 75;
  ASSERT_TRUE(makeHls(hls, clip, {{320, 240, 600000, 600000}, {160, 120, 150000, 150000}}, &error))
      << error;
  const std::string url = "file://" + (hls / "master.m3u8").string();
  struct Case {
    // Bits per second; 0 means no cap. Under 200000 only the 150000 rendition fits, giving frames
    // 160 wide, while without a cap the 600000 one is taken, 320 wide.
    double cap;
    int width;
  };
  for (const auto& c : std::vector<Case>{{200000, 160}, {0, 320}}) {
    auto asset = AVURLAsset::URLAssetWithURL(*URL::parse(url));
    auto item = AVPlayerItem::playerItemWithAsset(asset);
    // Set before the player is made, so the choice of rendition is capped from the start. This is
    // why the item is built here and not by open(), which returns a player already made.
    item->setPreferredPeakBitRate(c.cap);
    item->addOutput(output);
    auto player = AVPlayer::playerWithPlayerItem(item);
    ASSERT_TRUE(waitReady(player)) << c.cap;
    // The list describes the playlist, so it holds both renditions in the playlist's order
    // whatever the cap.
    auto variants = asset->variants();
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_EQ(variants[0].peakBitRate, 600000);
    EXPECT_EQ(variants[1].peakBitRate, 150000);
    ASSERT_TRUE(variants[1].videoAttributes);
    EXPECT_EQ(variants[1].videoAttributes->presentationSize, (CGSize{160, 120}));
    EXPECT_EQ(variants[1].videoAttributes->codecTypes, (std::vector<uint32_t>{0x61766331}));
    player->play();
    PixelBufferRef frame;
    ASSERT_TRUE(waitFor([&] {
      // Keeps the latest frame when the output has none for this moment. The width checked below
      // is thus from well into playback, not from the first frame alone.
      if (auto f = output->copyPixelBufferForItemTime(player->currentTime())) frame = f;
      return frame && CMTimeGetSeconds(player->currentTime()) > 1.2;
    })) << c.cap;
    EXPECT_EQ(frame->width, c.width) << "cap " << c.cap;
  }
}

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(GstMedia, DamagedMediaDisposedWhileItPlaysNeverAbortsOrHangsTheProcess) {
  struct Case {
    const char* name;
    ClipFormat format;
    // Takes the whole clip's bytes and returns the damaged ones.
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"cut.ogv", ClipFormat::Ogg, [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"changed.webm", ClipFormat::WebM,
       [](std::string b) {
         // Flips bits in 40 bytes from a quarter of the way in, so a file of 4000 bytes changes at
         // 1000 to 1039. The length stays the same, and the second bound keeps a tiny file in
         // range.
         for (size_t i = b.size() / 4; i < b.size() / 4 + 40 && i < b.size(); ++i) b[i] ^= 0x5a;
         return b;
       }},
  };
  ClipPlan plan;
  plan.audioLanguages = {""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made in the test's process and again in its copy, each in its own folder.
    std::string error;
    const auto whole = path(std::string("whole_") + c.name);
    if (!makeClipAs(whole, plan, c.format, &error)) {
      GTEST_SKIP() << c.name << ": " << error;
    }
    std::ofstream(path(c.name), std::ios::binary) << c.damage(readBytes(whole));
    // Runs in a child process because an abort or a hang would take the whole test program with
    // it. Only a normal exit with status 0 passes; death by a signal, including the alarm's, does
    // not.
    testkit::expectInChild(
        [&] {
          // A hang ends here, as a failure.
          ::alarm(300);
          // Repeated because disposal meets the streaming threads at a different point each time.
          // The 40 rounds wait about 40 * 0.3 = 12 s in all, far below the alarm's 300.
          for (int i = 0; i < 40; ++i) {
            auto player = open(fileUrl(c.name));
            player->play();
            // The condition is never true, so this simply plays for 0.3 s while the queue is
            // drained.
            waitFor([] { return false; }, 0.3);
            // Held so that the asset can still be reached once the player has let go of the item.
            auto item = player->currentItem();
            // As the plugin disposes of a player: the item goes, and so does its asset's load.
            player->replaceCurrentItemWithPlayerItem(nullptr);
            item->asset()->cancelLoading();
          }
          env.drain();
          // The backend goes as at the process's end, with whatever it still runs.
          setBackend(nullptr);
          backend.reset();
          // std::exit runs the handlers and static destructors of a normal end but does not
          // destroy locals or the fixture, which is why the queue and the backend are dealt with
          // by hand above.
          std::exit(0);
        },
        [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; });
  }
}

TEST_F(GstMedia, HttpFailuresAreNamedByTheirReason) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  const std::string clip = readBytes(path("plain.mp4"));
  testkit::FakeServices server;
  testkit::ScriptedReply reset;
  reset.reset = true;
  server.route("GET", "/clips/reset.mp4", reset);
  testkit::ScriptedReply shortBody;
  shortBody.body.assign(clip.begin(), clip.end());
  shortBody.headers = {{"Content-Type", "video/mp4"}};
  // Sends the first third of a real clip, so what goes wrong is the missing rest and not the
  // format.
  shortBody.truncateAfter = clip.size() / 3;
  server.route("GET", "/clips/short.mp4", shortBody);
  // Redirects to itself, so following it never reaches a body.
  server.route("GET", "/clips/loop.mp4",
               testkit::ScriptedReply::redirect(302, server.url("/clips/loop.mp4")));
  // A port nothing listens on: taken from the system, then let go.
  int closed = 0;
  {
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // tells which. The socket never listens, so a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  struct Case {
    std::string url;
    const char* text;
    // The further cause given beside the main text; nullopt when the error must carry none.
    std::optional<std::string> reason;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(closed) + "/clips/a.mp4",
            "The server refused the connection", std::nullopt},
           {server.url("/clips/reset.mp4"), "The server closed the connection", std::nullopt},
           {server.url("/clips/short.mp4"), "The media is incomplete",
            "The server ended the body early"},
           {server.url("/clips/loop.mp4"), "Too many redirects", std::nullopt},
       }) {
    auto player = open(c.url);
    auto item = player->currentItem();
    ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; })) << c.url;
    ASSERT_EQ(item->status(), AVPlayerItemStatus::Failed) << c.url;
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->description, c.text) << c.url;
    // The symptom GStreamer saw ("Internal data stream error", the last redirect's status) is
    // not given as the reason of what the server did.
    EXPECT_EQ(failureReason(*item->error()), c.reason) << c.url;
  }
}

TEST(MasterPlaylist, RenditionsCarryTheirRatesSizesAndCodecs) {
  // Covers a comma inside quotes, which must not split the attributes, and both kinds of line
  // ending. The second entry has no BANDWIDTH, so its average rate stands in as the peak: 150000.
  auto variants = parseMasterPlaylist(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=320x240,FRAME-RATE=25,"
      "CODECS=\"avc1.4d401f,mp4a.40.2\"\r\nhigh.m3u8\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=150000,CODECS=\"mp4a.40.2,hvc1.1.6.L93\"\n"
      "audio.m3u8\n");
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0].peakBitRate, 600000);
  ASSERT_TRUE(variants[0].videoAttributes);
  EXPECT_EQ(variants[0].videoAttributes->presentationSize, (CGSize{320, 240}));
  EXPECT_EQ(variants[0].videoAttributes->nominalFrameRate, 25);
  // Only the video codec is kept, as its first four characters in one number: 61 76 63 31 spells
  // avc1. The audio codec mp4a is left out.
  EXPECT_EQ(variants[0].videoAttributes->codecTypes, (std::vector<uint32_t>{0x61766331}));
  EXPECT_EQ(variants[1].peakBitRate, 150000);
  // The entry names a video codec, hvc1, yet has no resolution, and it is the resolution that
  // decides whether there are video attributes.
  EXPECT_FALSE(variants[1].videoAttributes);
  // A media playlist lists segments and no renditions, so the result is empty.
  EXPECT_TRUE(parseMasterPlaylist("#EXTM3U\n#EXTINF:1.0,\nseg0.ts\n").empty());
}

TEST(MasterPlaylist, OddlyWrittenAttributesAreReadAsFarAsTheyGo) {
  struct Case {
    const char* name;
    std::string text;
    // 0 when the entry gives no rate at all, as in the case with the short codecs.
    double peak;
    // It need not be readable: RESOLUTION=wide still yields video attributes, with a size of 0x0.
    bool video;  // a resolution was given
    CGSize size;
    double frameRate;
    std::vector<uint32_t> codecs;
  };
  // Four-character codes, one byte a letter from the highest down: 0x76703039 is 76 70 30 39, or
  // vp09. In the case of "av,vp09.00" the first name has under four characters and is dropped,
  // while the second is kept.
  const uint32_t avc1 = 0x61766331, hvc1 = 0x68766331, vp09 = 0x76703039;
  for (const auto& c : std::vector<Case>{
           {"quoted value first, a space before a codec, no frame rate",
            "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2, hvc1.1.6.L93\",BANDWIDTH=800000,"
            "RESOLUTION=640x360\nmid.m3u8\n",
            800000,
            true,
            {640, 360},
            0,
            {hvc1}},
           {"a quote never closed, a capital X, no last newline",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=320X180,CODECS=\"avc1.4d401f",
            1000,
            true,
            {320, 180},
            0,
            {avc1}},
           {"a resolution without its x",
            "#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=wide\r\n",
            5,
            true,
            {0, 0},
            0,
            {}},
           {"codecs too short to name one",
            "#EXT-X-STREAM-INF:RESOLUTION=2x2,CODECS=\"av,vp09.00\"",
            0,
            true,
            {2, 2},
            0,
            {vp09}},
           {"a name without a value ends the list",
            "#EXT-X-STREAM-INF:BANDWIDTH=9,JUNK\n",
            9,
            false,
            {0, 0},
            0,
            {}},
           {"average rate only, frame rate",
            "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=70,FRAME-RATE=50,RESOLUTION=8x6\n",
            70,
            true,
            {8, 6},
            50,
            {}},
       }) {
    auto variants = parseMasterPlaylist(c.text);
    ASSERT_EQ(variants.size(), 1u) << c.name;
    EXPECT_EQ(variants[0].peakBitRate, c.peak) << c.name;
    // Fatal on a mismatch, because the lines after it read through the optional.
    ASSERT_EQ(variants[0].videoAttributes.has_value(), c.video) << c.name;
    if (!c.video) continue;
    EXPECT_EQ(variants[0].videoAttributes->presentationSize, c.size) << c.name;
    EXPECT_EQ(variants[0].videoAttributes->nominalFrameRate, c.frameRate) << c.name;
    EXPECT_EQ(variants[0].videoAttributes->codecTypes, c.codecs) << c.name;
  }
}

// The answer is true only when the whole list can be made: an empty list passes, and one unknown
// name beside playbin is enough to fail it.
TEST(GstElements, AnElementThisMachineLacksIsReportedMissing) {
  if (!gstAvailable()) GTEST_SKIP() << "GStreamer is missing";
  struct Case {
    std::vector<std::string> names;
    bool present;
  };
  for (const auto& c : std::vector<Case>{{{}, true},
                                         {{"playbin", "appsink"}, true},
                                         {{"playbin", "razivozev_no_such_element"}, false}}) {
    // The leading :: is needed: inside this namespace plain testing means
    // platform::media::testing, not GoogleTest's.
    EXPECT_EQ(gstHasElements(c.names), c.present) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace platform::media
