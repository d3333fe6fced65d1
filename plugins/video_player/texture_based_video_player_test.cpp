/*
 * Checks when the texture player asks for frames, which frame it gets, and when its display link
 * runs. The pacing tests build a player by hand on a link and a registry that only record, so each
 * copy, refresh and clock step is the test's own. Those through the engine let real links and the
 * raster thread do the work and count the frames that arrive. The last tests use the link and the
 * frame updater without a player. Queued work runs only when a test drains the queue or advances
 * the clock, and several tests rely on what is still waiting.
 */
#include "plugins/video_player/texture_based_video_player.h"

#include <algorithm>

#include "platform/appkit/application.h"
#include "platform/appkit/screen.h"
#include "platform/appkit/view.h"
#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

// Records texture marks instead of pulling frames.
class MarkingRegistry : public platform::flutter::FlutterTextureRegistry {
 public:
  int64_t registerTexture(std::shared_ptr<platform::flutter::FlutterTexture>) override { return 1; }
  void textureFrameAvailable(int64_t id) override { marks.push_back(id); }
  void unregisterTexture(int64_t) override {}
  std::vector<int64_t> marks;
};

// A link moved by hand.
class ManualLink : public FVPDisplayLink {
 public:
  bool running() const override { return running_; }
  void setRunning(bool running) override { running_ = running; }
  double duration() const override { return duration_; }
  bool running_ = false;
  double duration_ = 1.0 / 60;
};

class TexturePacing : public VideoFixture {
 protected:
  // Also called by the tests themselves, to begin a round with a new player and updater. The link,
  // registry and listener are made once per test and carry their state from round to round.
  void SetUp() override {
    VideoFixture::SetUp();
    auto clip = makeClip();
    // At 60 frames a second a frame number is the position in seconds times 60.
    clip.frameRate = 60;
    backend->add(kClip, clip);
    auto factory = std::make_shared<FVPDefaultAVFactory>();
    auto item = factory->playerItemWithAsset(
        factory->URLAssetWithURL(*platform::URL::parse(kClip), Value()));
    updater = FVPFrameUpdater::initWithRegistry(registry);
    player = FVPTextureBasedVideoPlayer::initWithPlayerItem(item, updater, link, factory, nullptr);
    player->setEventListener(listener);
    player->setTextureIdentifier(1);
    env.drain();
    // The fire hands the link's period to the updater, where copyPixelBuffer reads it, and leaves
    // the first mark in the registry.
    updater->displayLinkFired();
  }
  // No buffer gives -1, as 0 is a real frame number.
  int64_t frameNumber(const platform::flutter::PixelBufferRef& b) {
    return b ? media::fakeFrameNumber(*b) : -1;
  }
  size_t warnings() {
    size_t n = 0;
    for (const auto& t : env.log().texts()) {
      n += t.find("Warning: measured average duration between frames is unexpectedly short") == 0;
    }
    return n;
  }

  std::shared_ptr<MarkingRegistry> registry = std::make_shared<MarkingRegistry>();
  std::shared_ptr<ManualLink> link = std::make_shared<ManualLink>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<FVPFrameUpdater> updater;
  std::shared_ptr<FVPTextureBasedVideoPlayer> player;
};

TEST_F(TexturePacing, APausedPlayerShowsItsFirstFrameAndTheLinkStops) {
  EXPECT_TRUE(player->waitingForFrame());
  EXPECT_TRUE(link->running());
  EXPECT_EQ(registry->marks, (std::vector<int64_t>{1}));
  // The player is paused, so the item time stays at 0 although the target lies a period ahead. The
  // copy ends the wait and, with nothing playing, stops the link.
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 0);
  EXPECT_FALSE(player->waitingForFrame());
  EXPECT_FALSE(link->running());
  // Nothing new: the same buffer, no copy.
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 0);
}

TEST_F(TexturePacing, PausingStopsTheLinkUnlessAFrameIsStillAwaited) {
  struct Case {
    bool frameCopiedBeforePause;
    bool runningAfterPause;
  };
  // With the frame copied first, nothing is awaited and the pause stops the link. Without it, the
  // wait keeps the link on until the copy after the pause.
  for (const auto& c : std::vector<Case>{{true, false}, {false, true}}) {
    SetUp();
    FVPError e;
    player->playWithError(e);
    ASSERT_TRUE(link->running());
    if (c.frameCopiedBeforePause) {
      player->copyPixelBuffer();
      ASSERT_FALSE(player->waitingForFrame());
      ASSERT_TRUE(link->running()) << "a playing player keeps its link";
    }
    player->pauseWithError(e);
    EXPECT_EQ(link->running(), c.runningAfterPause) << c.frameCopiedBeforePause;
    // The awaited frame, once copied, stops it either way.
    player->copyPixelBuffer();
    EXPECT_FALSE(link->running()) << c.frameCopiedBeforePause;
  }
}

TEST_F(TexturePacing, PlayingRestartsTheLinkThatTheFirstFrameStopped) {
  player->copyPixelBuffer();
  ASSERT_FALSE(player->waitingForFrame());
  ASSERT_FALSE(link->running()) << "a paused player's link stops once its first frame is shown";
  FVPError e;
  player->playWithError(e);
  EXPECT_TRUE(link->running());
  player->pauseWithError(e);
  EXPECT_FALSE(link->running());
}

TEST_F(TexturePacing, FramesAreAskedForOneRefreshAhead) {
  FVPError e;
  player->playWithError(e);
  EXPECT_TRUE(link->running());
  advance(1.0);
  // Position 1 s; the frame asked for is the one of the next refresh.
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 61);
  advance(1.0 / 60);
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 62);
  // A target far from now is reset to now plus one period.
  advance(0.5);
  // The position is now 91/60 s and the old target 62/60 s, far more than half a period behind.
  // The target becomes 92/60 s, which is frame 92.
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 62 + 30);
}

TEST_F(TexturePacing, CopiesFasterThanTheDisplaySwitchSelfRefreshOffOnce) {
  FVPError e;
  player->playWithError(e);
  // The clock stands still, so the average is 0. The first copy starts the count and the eleventh
  // finds it at 10 and judges.
  for (int i = 0; i < 11; ++i) player->copyPixelBuffer();
  EXPECT_FALSE(player->selfRefresh());
  EXPECT_EQ(warnings(), 1u);
  // Taken while the eleven posted marks still wait in the queue. The eleventh copy posts its mark
  // too, although it is the one that switches self-refresh off.
  const size_t marks = registry->marks.size();
  for (int i = 0; i < 30; ++i) player->copyPixelBuffer();
  env.drain();
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(registry->marks.size(), marks + 11) << "only the copies before the switch re-mark";
}

TEST_F(TexturePacing, CopiesAPeriodApartKeepSelfRefresh) {
  FVPError e;
  player->playWithError(e);
  // Forty copies complete three measurements, at the 11th, 21st and 31st, each averaging a full
  // period, twice the limit.
  for (int i = 0; i < 40; ++i) {
    player->copyPixelBuffer();
    env.scheduler().advance(1.0 / 60);
  }
  EXPECT_TRUE(player->selfRefresh());
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(TexturePacing, ARefreshPeriodChangeOfOnePercentRestartsTheMeasurement) {
  FVPError e;
  player->playWithError(e);
  struct Case {
    double factor;
    bool selfRefreshAfter;
  };
  // Five copies leave the count at 5. A period 2% longer restarts it, so six more reach only 6 and
  // nothing is judged; at 0.5% it runs on, and the eleventh copy finds 10 with the clock unmoved.
  for (const auto& c : std::vector<Case>{{1.02, true}, {1.005, false}}) {
    SetUp();
    player->playWithError(e);
    // The link is shared by both rounds, so the period changed by the one before is set back and
    // fired to the updater again.
    link->duration_ = 1.0 / 60;
    updater->displayLinkFired();
    for (int i = 0; i < 5; ++i) player->copyPixelBuffer();
    link->duration_ = c.factor / 60;
    updater->displayLinkFired();
    for (int i = 0; i < 6; ++i) player->copyPixelBuffer();
    EXPECT_EQ(player->selfRefresh(), c.selfRefreshAfter) << c.factor;
  }
}

TEST_F(TexturePacing, OnlyASeekThatMovesTheTimeWaitsForAFrame) {
  player->copyPixelBuffer();
  ASSERT_FALSE(player->waitingForFrame());
  player->seekTo(0, nullptr);
  env.drain();
  EXPECT_FALSE(player->waitingForFrame());
  EXPECT_FALSE(link->running());
  // Empty means not answered yet; a held error that tests false means answered without failure.
  std::optional<FVPError> done;
  player->seekTo(5000, [&](FVPError e) { done = e; });
  env.drain();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(player->waitingForFrame());
  EXPECT_TRUE(link->running());
  // Paused at 5 s, the item time does not run ahead with the target, so the frame is 5 times 60,
  // 300 and not 301.
  EXPECT_EQ(frameNumber(player->copyPixelBuffer()), 300);
}

TEST_F(TexturePacing, DisposalStopsTheLinkFreesTheFrameAndLaterCopiesTouchNothing) {
  std::weak_ptr<const platform::flutter::PixelBuffer> first = player->copyPixelBuffer();
  ASSERT_FALSE(first.expired()) << "the player keeps the frame it copied";
  FVPError e;
  player->playWithError(e);
  player->disposeWithError(e);
  EXPECT_FALSE(link->running());
  EXPECT_FALSE(player->displayLink());
  // The fixture still holds the player here, so it was disposal that let the frame go and not the
  // destructor.
  EXPECT_TRUE(first.expired()) << "the disposed player still holds its frame";
  const size_t marks = registry->marks.size();
  EXPECT_FALSE(player->copyPixelBuffer());
  env.drain();
  EXPECT_EQ(registry->marks.size(), marks);
}

TEST_F(TexturePacing, ASeekThatEndsAfterDisposalAnswersAndStartsNothing) {
  player->copyPixelBuffer();
  ASSERT_FALSE(link->running());
  std::optional<FVPError> done;
  player->seekTo(5000, [&](FVPError e) { done = e; });
  FVPError e;
  // Disposed before the queue is drained, so the completion meets a disposed player: it skips
  // expectFrame but still passes its result on.
  player->disposeWithError(e);
  env.drain();
  ASSERT_TRUE(done) << "the Dart side's call is answered";
  EXPECT_FALSE(*done);
  EXPECT_FALSE(player->waitingForFrame());
  EXPECT_FALSE(link->running());
}

TEST_F(TexturePacing, DisposalHappensOnceHoweverItIsAskedFor) {
  struct Case {
    const char* name;
    std::function<void()> again;
  };
  for (const auto& c : std::vector<Case>{
           {"disposed twice",
            [&] {
              FVPError e;
              player->disposeWithError(e);
            }},
           {"texture unregistered after disposal", [&] { player->onTextureUnregistered(nullptr); }},
       }) {
    SetUp();
    listener->reports.clear();
    FVPError e;
    player->disposeWithError(e);
    c.again();
    env.drain();
    EXPECT_EQ(std::count(listener->reports.begin(), listener->reports.end(), "disposed"), 1)
        << c.name;
  }
  // A player freed before the unregistration reaches the main queue is simply gone.
  SetUp();
  listener->reports.clear();
  player->onTextureUnregistered(nullptr);
  std::weak_ptr<FVPTextureBasedVideoPlayer> weak = player;
  // The queued task holds only a weak reference, so this frees the player; the task then finds
  // nothing and no disposal is reported.
  player.reset();
  env.drain();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(listener->reports.empty());
}

// Hands out the view it was given, or none as a headless engine does.
class FixedViewProvider : public FVPViewProvider {
 public:
  explicit FixedViewProvider(std::shared_ptr<platform::appkit::View> view)
      : view_(std::move(view)) {}
  std::shared_ptr<platform::appkit::View> view() override { return view_; }

 private:
  std::shared_ptr<platform::appkit::View> view_;
};

TEST_F(TexturePacing, ThePlayerLayerJoinsTheEnginesViewWhenThereIsOneAndLeavesItOnDisposal) {
  struct Case {
    const char* name;
    std::shared_ptr<FVPViewProvider> provider;
    bool placed;
  };
  // A missing provider and a provider without a view must both leave the layer unplaced, and
  // disposal has to work on such a layer too.
  for (const auto& c : std::vector<Case>{
           {"no provider", nullptr, false},
           {"headless", std::make_shared<FixedViewProvider>(nullptr), false},
           {"with a view",
            std::make_shared<FixedViewProvider>(std::make_shared<platform::appkit::View>()), true},
       }) {
    auto factory = std::make_shared<FVPDefaultAVFactory>();
    auto item = factory->playerItemWithAsset(
        factory->URLAssetWithURL(*platform::URL::parse(kClip), Value()));
    auto shown = FVPTextureBasedVideoPlayer::initWithPlayerItem(
        item, FVPFrameUpdater::initWithRegistry(registry), std::make_shared<ManualLink>(), factory,
        c.provider);
    ASSERT_TRUE(shown->playerLayer()) << c.name;
    EXPECT_EQ(shown->playerLayer()->player(), shown->player()) << c.name;
    EXPECT_EQ(shown->playerLayer()->inSuperlayer(), c.placed) << c.name;
    FVPError e;
    shown->disposeWithError(e);
    EXPECT_FALSE(shown->playerLayer()->inSuperlayer()) << c.name;
  }
}

using TextureThroughEngine = VideoFixture;

TEST_F(TextureThroughEngine, ThePausedFirstFrameReachesTheEngineAndTheLinkStops) {
  auto ids = createTexture();
  advance(0.1);
  auto frames = engine->textureFrames(ids.textureId);
  ASSERT_GE(frames.copied, 1u);
  EXPECT_EQ(media::fakeFrameNumber(*frames.latest), 0);
  auto player = std::dynamic_pointer_cast<FVPTextureBasedVideoPlayer>(playerFor(ids.playerId));
  EXPECT_FALSE(player->displayLink()->running());
  const size_t copied = frames.copied;
  // A whole second brings no further copy: the link stopped after the first frame, so nothing
  // marks the texture.
  advance(1);
  EXPECT_EQ(engine->textureFrames(ids.textureId).copied, copied) << "a paused player costs nothing";
}

TEST_F(TextureThroughEngine, PlayingFramesFollowTheClockAndDisposeWhileRunningIsSafe) {
  auto ids = createTexture();
  env.drain();
  call(ids.playerId, "play");
  for (int i = 0; i < 60; ++i) advance(1.0 / 60);
  auto frames = engine->textureFrames(ids.textureId);
  EXPECT_GE(frames.copied, 30u);
  // One second of playing reaches about frame 30 of this clip, which is not the 60 a second clip
  // of the pacing tests. One frame either way is allowed, as frames are asked for ahead.
  EXPECT_NEAR(media::fakeFrameNumber(*frames.latest), 30, 1);
  call(ids.playerId, "dispose");
  advance(0.5);
  EXPECT_EQ(backend->livePipelines(), 0u);
}

TEST_F(TextureThroughEngine, TheDisplayLinkRefreshesAtTheMainScreensRate) {
  platform::appkit::Screen::Description fast;
  fast.number = 1;
  fast.frame = platform::appkit::makeRect(0, 0, 2560, 1440);
  fast.visibleFrame = fast.frame;
  fast.refreshRate = 120;
  auto app = platform::appkit::Application::sharedApplication();
  // Set before the texture is created, so that the link finds only the 120 Hz screen.
  app->setScreens({std::make_shared<const platform::appkit::Screen>(fast)});
  auto ids = createTexture();
  env.drain();
  auto player = std::dynamic_pointer_cast<FVPTextureBasedVideoPlayer>(playerFor(ids.playerId));
  ASSERT_TRUE(player->displayLink());
  EXPECT_DOUBLE_EQ(player->displayLink()->duration(), 1.0 / 120);
  // The application is shared, so the made-up screen must not stay for later tests.
  app->reloadScreens();
}

TEST_F(TextureThroughEngine, WithoutAScreenTheLinkKeepsSixtyAFrameAndMarksOncePerRefresh) {
  auto app = platform::appkit::Application::sharedApplication();
  app->setScreens({});
  int fired = 0;
  FVPCoreVideoDisplayLink link(nullptr, [&] { ++fired; });
  link.setRunning(true);
  // Starting a running link must not begin a second series of refreshes, or the count below would
  // be 60.
  link.setRunning(true);
  EXPECT_TRUE(link.running());
  EXPECT_DOUBLE_EQ(link.duration(), 1.0 / 60);
  // Thirty periods of 1/60 s make 0.5 s; the extra nanosecond keeps rounding from losing the last
  // one.
  advance(0.5 + 1e-9);
  EXPECT_EQ(fired, 30);
  link.setRunning(false);
  advance(0.5);
  EXPECT_EQ(fired, 30);
  app->reloadScreens();
}

TEST_F(TextureThroughEngine, ALinkFreedWhileItsRefreshWaitsForTheMainQueueCallsNothing) {
  int fired = 0;
  auto link = std::make_shared<FVPCoreVideoDisplayLink>(nullptr, [&] { ++fired; });
  link->setRunning(true);
  // The refresh is due and fires on the link's queue; its run on the main queue waits.
  env.scheduler().clock()->advance(link->duration() + 1e-9);
  env.scheduler().runAtMost(1);
  link.reset();
  settle();
  EXPECT_EQ(fired, 0);
  // A link without a callback runs and calls nothing.
  FVPCoreVideoDisplayLink silent(nullptr, nullptr);
  silent.setRunning(true);
  advance(0.1);
  EXPECT_TRUE(silent.running());
}

TEST(FrameUpdater, KeepsTheLastRefreshPeriodAndMarksNothingOnceItsLinkOrRegistryIsGone) {
  auto registry = std::make_shared<MarkingRegistry>();
  auto link = std::make_shared<ManualLink>();
  link->duration_ = 1.0 / 120;
  auto updater = FVPFrameUpdater::initWithRegistry(registry);
  updater->setTextureIdentifier(9);
  updater->setDisplayLink(link);
  updater->displayLinkFired();
  EXPECT_DOUBLE_EQ(updater->frameDuration(), 1.0 / 120);
  EXPECT_EQ(registry->marks, std::vector<int64_t>{9});
  link.reset();
  // The updater keeps the last period it was given: with the test's link dropped, a fire leaves it
  // at 1/120 s and marks texture 9 again.
  updater->displayLinkFired();
  EXPECT_DOUBLE_EQ(updater->frameDuration(), 1.0 / 120);
  EXPECT_EQ(registry->marks, (std::vector<int64_t>{9, 9}));
  std::weak_ptr<MarkingRegistry> gone = registry;
  registry.reset();
  // The updater holds the registry weakly, or it would still be alive here; the next fire then has
  // nothing to mark.
  ASSERT_TRUE(gone.expired());
  updater->displayLinkFired();
  EXPECT_FALSE(updater->registry());
}

}  // namespace
}  // namespace plugins::video_player::testing
