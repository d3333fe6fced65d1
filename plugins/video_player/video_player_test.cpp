/*
 * Checks the video player's visible behaviour from a clip's load through playback, seeks and
 * speeds to disposal. Tests script a clip in the fake backend, create a player over the plugin's
 * Dart channel or directly with makePlayer, then drain the main queue or move the fake clock.
 * Results are read on two sides: the replies, events and reports that came out, and the rate,
 * seeks, volume and transform that reached the fake pipeline. Order matters: a changed clip has to
 * be added before its player is created, and a load ends only once the main queue gets to run.
 */
#include "plugins/video_player/video_player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plugins/video_player/video_test_support.h"

namespace plugins::video_player::testing {
namespace {

using media::CMTimeMake;

class PlayerCore : public VideoFixture {
 protected:
  // Fresh for each test, as gtest builds a new fixture object per test, so reports do not carry
  // over.
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<media::AVPlayerItem> itemOf(int64_t id) {
    return playerFor(id)->player()->currentItem();
  }
  // Pipelines are indexed in order of creation, so 0 belongs to the test's first player. This is
  // the rate that reached the backend, which can differ from the speed asked for.
  double rateOf(size_t pipeline = 0) { return backend->pipelines().at(pipeline).rate; }
};

TEST_F(PlayerCore, MillisecondsTruncateSaturateAndMarkIndefiniteTimes) {
  struct Case {
    media::CMTime time;
    int64_t ms;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Fractions drop toward zero on both sides: -1/3 s is -333 ms, where flooring would give -334.
  // In the last row value * 1000 overflows 64 bits although the answer, 9223372036854 ms, fits. A
  // zero time scale gives 0 instead of a division, and the indefinite time lands one above the
  // minimum, apart from a time that saturates there.
  for (const auto& c : std::vector<Case>{
           {CMTimeMake(1999, 1000), 1999},
           {CMTimeMake(1, 3), 333},
           {CMTimeMake(-1, 3), -333},
           {CMTimeMake(600, 60), 10000},
           {CMTimeMake(5, 0), 0},
           {media::kCMTimeIndefinite, std::numeric_limits<int64_t>::min() + 1},
           {CMTimeMake(kMax, 1), kMax},
           {CMTimeMake(std::numeric_limits<int64_t>::min(), 1),
            std::numeric_limits<int64_t>::min()},
           {CMTimeMake(kMax, 1000000000), kMax / 1000000},
       }) {
    EXPECT_EQ(millisecondsFromTime(c.time), c.ms) << c.time.value << "/" << c.time.timescale;
  }
}

TEST_F(PlayerCore, NumbersForTheDartSideSaturateAndNoNumberIsZero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double value;
    int64_t expected;
  };
  // Converting a double outside the int64_t range is undefined in C++, so NaN and the limits have
  // to be handled ahead of the cast. Values in range lose their fraction toward zero.
  for (const auto& c : std::vector<Case>{
           {std::nan(""), 0},
           {1920.9, 1920},
           {-2.5, -2},
           {1e300, kMax},
           {std::numeric_limits<double>::infinity(), kMax},
           {-1e300, kMin},
           {-std::numeric_limits<double>::infinity(), kMin},
       }) {
    EXPECT_EQ(saturatingInt64(c.value), c.expected) << c.value;
  }
}

TEST_F(PlayerCore, AReadyOrFailedItemIsReportedWhenTheListenerIsSet) {
  auto player = makePlayer();
  media::FakeMedia broken = makeClip();
  broken.playError = platform::Error(media::kMediaErrorDomain, media::kMediaErrorCannotDecode,
                                     "The media could not be decoded");
  backend->add("https://media.example.test/broken.mp4", broken);
  auto failing = makePlayer("https://media.example.test/broken.mp4");
  // Both items reach their final state with no listener present, so the reports below can come
  // only from setEventListener looking at the item's current status.
  env.drain();
  player->setEventListener(listener);
  auto failed = std::make_shared<RecordingListener>();
  failing->setEventListener(failed);
  EXPECT_EQ(listener->reports, (std::vector<std::string>{"initialized 10000 1920x1080"}));
  EXPECT_EQ(
      failed->reports,
      (std::vector<std::string>{"error Failed to load video: The media could not be decoded"}));
}

TEST_F(PlayerCore, AListenerSetTwiceIsRegisteredOnceAndWithNoneNothingIsReportedOrBroken) {
  auto player = makePlayer();
  env.drain();
  player->setEventListener(listener);
  player->setEventListener(listener);
  // Taken after the second registration: a listener added twice would show the initialized report
  // twice here. The later comparison with this copy shows that nothing arrived afterwards.
  const std::vector<std::string> first = listener->reports;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "initialized 10000 1920x1080");
  EXPECT_EQ(std::count(first.begin(), first.end(), "initialized 10000 1920x1080"), 1);
  // Taken away: playing, a seek without a completion and the end reach no one.
  player->setEventListener(nullptr);
  FVPError e;
  player->playWithError(e);
  // From 9 s of a 10 s clip, two seconds of playback run past the end, so completion also meets an
  // absent listener.
  player->seekTo(9000, nullptr);
  advance(2);
  EXPECT_EQ(listener->reports, first);
  // Reaching the end does not drop the rate, so it still reads 1 a second later.
  EXPECT_EQ(rateOf(), 1);
  ASSERT_FALSE(backend->pipelines()[0].seeks.empty());
  EXPECT_EQ(millisecondsFromTime(backend->pipelines()[0].seeks.back().target), 9000);
}

TEST_F(PlayerCore, EventsWaitForTheDartSideToListen) {
  auto ids = createTexture();
  env.drain();
  // The player is ready by now and has something to tell, but holds it back until the channel has
  // a listener, then delivers it in order.
  EXPECT_TRUE(peer->events(events(ids.playerId)).empty());
  listen(ids.playerId);
  EXPECT_EQ(eventTexts(ids.playerId), (std::vector<std::string>{"initialized", "bufferingEnd"}));
  auto init = eventValues(ids.playerId)[0];
  EXPECT_EQ(init["duration"], Value(10000));
  EXPECT_EQ(init["width"], Value(1920.0));
}

TEST_F(PlayerCore, PlayBeforeReadyWaitsForTheInitializedReport) {
  auto held = makeClip();
  // Keeps the item from becoming ready until releasePipeline. Adding this clip under kClip
  // replaces the one from SetUp, which has to happen before createTexture opens it.
  held.holdPipeline = true;
  backend->add(kClip, held);
  auto ids = createTexture();
  listen(ids.playerId);
  // A successful void call answers a list holding a single null. Playing is accepted here, but the
  // rate stays 0 until the item is ready.
  EXPECT_EQ(call(ids.playerId, "play"), Value::list({Value()}));
  EXPECT_EQ(rateOf(), 0);
  EXPECT_TRUE(eventTexts(ids.playerId).empty());
  EXPECT_FALSE(playerFor(ids.playerId)->isInitialized());
  backend->releasePipeline(kClip);
  env.drain();
  EXPECT_TRUE(playerFor(ids.playerId)->isInitialized());
  // The remembered play takes effect without a second call. Its state update follows the
  // initialized event, so the Dart side has the duration and size before it hears that the video
  // plays.
  EXPECT_EQ(rateOf(), 1);
  EXPECT_EQ(eventTexts(ids.playerId),
            (std::vector<std::string>{"initialized", "isPlayingStateUpdate:true", "bufferingEnd"}));
}

TEST_F(PlayerCore, PositionFollowsPlaybackAndSeeks) {
  auto ids = createTexture();
  env.drain();
  call(ids.playerId, "play");
  advance(1.5);
  EXPECT_EQ(call(ids.playerId, "getPosition"), Value::list({1500}));
  call(ids.playerId, "pause");
  EXPECT_EQ(call(ids.playerId, "seekTo", {4000}), Value::list({Value()}));
  // A second of clock time while paused: with playback still running, the position would read
  // 5000.
  advance(1);
  EXPECT_EQ(call(ids.playerId, "getPosition"), Value::list({4000}));
}

TEST_F(PlayerCore, QuarterTurnedTracksGetACompositionWithTheirSizeTurned) {
  struct Case {
    media::CGAffineTransform transform;
    std::optional<media::CGSize> renderSize;  // none: no composition
    media::CGAffineTransform standardized;
  };
  // With x' = a*x + c*y + tx, the first turn sends the 1920x1080 frame to x from -1080 to 0, so tx
  // becomes 1080 to bring it back to the origin, and the result is 1080 wide and 1920 high. The
  // half turn keeps the size and shifts by both sides. The last row has no turn: its offset of 5
  // is dropped and no composition is made.
  for (const auto& c : std::vector<Case>{
           {{0, 1, -1, 0, 0, 0}, media::CGSize{1080, 1920}, {0, 1, -1, 0, 1080, 0}},
           {{0, -1, 1, 0, 0, 0}, media::CGSize{1080, 1920}, {0, -1, 1, 0, 0, 1920}},
           {{-1, 0, 0, -1, 0, 0}, media::CGSize{1920, 1080}, {-1, 0, 0, -1, 1920, 1080}},
           {{1, 0, 0, 1, 5, 5}, std::nullopt, {1, 0, 0, 1, 0, 0}},
       }) {
    // b * 10 + a gives 10, -10, -1 and 1 for the four rows, so each clip has its own URL while the
    // earlier players live on.
    const std::string url = "https://media.example.test/turned" +
                            std::to_string(static_cast<int>(c.transform.b * 10 + c.transform.a));
    backend->add(url, makeClip(10000, 1000, c.transform));
    int64_t id = createView(url);
    env.drain();
    auto player = playerFor(id);
    EXPECT_EQ(player->preferredTransform(), c.standardized) << url;
    auto composition = player->player()->currentItem()->videoComposition();
    ASSERT_EQ(composition.has_value(), c.renderSize.has_value()) << url;
    if (!composition) continue;
    EXPECT_EQ(composition->renderSize, *c.renderSize) << url;
    // Track 1 is the video track of makeClip, and its minimum frame duration of 1/30 s becomes the
    // composition's.
    EXPECT_EQ(composition->sourceTrackIDForFrameTiming, 1);
    EXPECT_EQ(composition->instructions.at(0).layerInstructions.at(0).transform, c.standardized);
    EXPECT_EQ(composition->frameDuration.value, 1);
    EXPECT_EQ(composition->frameDuration.timescale, 30);
    // The pipeline turns its frames the same way.
    EXPECT_EQ(backend->pipelines().back().transform, c.standardized);
  }
}

TEST_F(PlayerCore, TheInitializedSizeIsTheSizeShownAfterTheTurn) {
  struct Case {
    media::CGAffineTransform transform;
    const char* size;
  };
  // Whichever comes first, the pipeline's readiness or the asset's load, the report waits for
  // the track step's composition.
  for (bool assetFirst : {true, false}) {
    for (const auto& c : std::vector<Case>{{{0, 1, -1, 0, 0, 0}, "1080x1920"},
                                           {{0, -1, 1, 0, 0, 0}, "1080x1920"},
                                           {{-1, 0, 0, -1, 0, 0}, "1920x1080"},
                                           {{1, 0, 0, 1, 0, 0}, "1920x1080"}}) {
      auto clip = makeClip(10000, 1000, c.transform);
      // One side is held at a time: the first drain completes the other, and the release lets the
      // held one finish last.
      clip.holdInfo = !assetFirst;
      clip.holdPipeline = assetFirst;
      backend->add(kClip, clip);
      auto player = makePlayer();
      auto recorded = std::make_shared<RecordingListener>();
      // Set before the drain, so reports[0] is the very first thing this player had to say.
      player->setEventListener(recorded);
      env.drain();
      if (assetFirst) {
        backend->releasePipeline(kClip);
      } else {
        backend->releaseInfo(kClip);
      }
      env.drain();
      ASSERT_FALSE(recorded->reports.empty()) << c.size;
      // The clip's own presentation size stays 1920x1080 whatever its transform, so 1080x1920
      // shows that the turn was applied before the first report and not corrected by a later one.
      EXPECT_EQ(recorded->reports[0], std::string("initialized 10000 ") + c.size)
          << "asset first: " << assetFirst;
      // Ends this player before the next case puts another clip under the same URL.
      FVPError ignored;
      player->disposeWithError(ignored);
    }
  }
}

TEST_F(PlayerCore, AnInvalidMinimumFrameDurationFallsBackToAThirtiethWithOneWarning) {
  // A quarter turn is needed, since an unturned track gets no composition and so has no frame
  // duration to check.
  auto clip = makeClip(10000, 1000, {0, 1, -1, 0, 0, 0});
  clip.info.tracks[0].minFrameDuration = media::kCMTimeInvalid;
  backend->add(kClip, clip);
  int64_t id = createView();
  env.drain();
  auto composition = playerFor(id)->player()->currentItem()->videoComposition();
  ASSERT_TRUE(composition);
  EXPECT_EQ(composition->frameDuration.value, 1);
  EXPECT_EQ(composition->frameDuration.timescale, 30);
  size_t warnings = 0;
  for (const auto& t : env.log().texts()) {
    // Comparing find with 0 matches only texts that begin with the warning; the bool then adds 0
    // or 1 to the count.
    warnings += t.find("Warning: videoTrack.minFrameDuration for input video is invalid") == 0;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(PlayerCore, ASeekToTheDurationsOwnCountAllowsAMillisecondEitherWay) {
  struct Case {
    int64_t value;
    int32_t timescale;
    int64_t seek;
    int64_t toleranceMs;
  };
  // The seek is compared with the duration's count in its own time scale: 600/60 is ten
  // seconds, yet only a seek to 600 ms matches it.
  for (const auto& c : std::vector<Case>{{10000, 1000, 10000, 1},
                                         {600, 60, 10000, 0},
                                         {600, 60, 600, 1},
                                         {10000, 1000, 5000, 0},
                                         {2023000000, 1000000000, 2023, 0}}) {
    const std::string url = "https://media.example.test/seek" + std::to_string(c.timescale);
    backend->add(url, makeClip(c.value, c.timescale));
    int64_t id = createView(url);
    env.drain();
    EXPECT_EQ(call(id, "seekTo", {c.seek}), Value::list({Value()}));
    auto seeks = backend->pipelines().back().seeks;
    // The player is new, so its pipeline is the last one and has seen no other seek.
    ASSERT_EQ(seeks.size(), 1u);
    // millisecondsFromTime truncates, so a target even slightly short of 2.023 s would read 2022
    // in the last row.
    EXPECT_EQ(millisecondsFromTime(seeks[0].target), c.seek);
    // The last row's clip lasts 2023 ms, but its count is 2023000000, so even a seek to its very
    // end gets no tolerance.
    EXPECT_EQ(millisecondsFromTime(seeks[0].toleranceBefore), c.toleranceMs) << c.seek;
    EXPECT_EQ(millisecondsFromTime(seeks[0].toleranceAfter), c.toleranceMs) << c.seek;
    // Rows with the same time scale share a URL, so the player goes before a clip is added there
    // again.
    call(id, "dispose");
  }
}

TEST_F(PlayerCore, DurationsThatAreIndefiniteOrWithoutScaleAreReportedAsSuch) {
  auto live = makeClip();
  live.info.duration = media::kCMTimeIndefinite;
  backend->add("https://media.example.test/live", live);
  auto noScale = makeClip(5, 0);
  backend->add("https://media.example.test/noscale", noScale);
  // The indefinite duration reaches Dart as the int64 minimum plus one and 5/0 as 0, the same
  // values millisecondsFromTime gives. Neither holds back the first event.
  for (const auto& [url, expected] : std::vector<std::pair<std::string, int64_t>>{
           {"https://media.example.test/live", -9223372036854775807LL},
           {"https://media.example.test/noscale", 0}}) {
    int64_t id = createView(url);
    listen(id);
    ASSERT_FALSE(eventValues(id).empty()) << url;
    EXPECT_EQ(eventValues(id)[0]["duration"], Value(expected)) << url;
  }
}

TEST_F(PlayerCore, SpeedsAreCappedByWhatTheItemCanDoAndNonFiniteOnesNeverReachThePipeline) {
  auto limited = makeClip();
  // With both flags off, speeds above 2.0 are capped at 2.0 and speeds below 1.0 are raised to
  // 1.0, while 1.5 and 2.0 pass untouched. Creation order makes this clip's player pipeline 0 and
  // the unrestricted one pipeline 1.
  limited.info.canPlayFastForward = false;
  limited.info.canPlaySlowForward = false;
  backend->add(kClip, limited);
  backend->add("https://media.example.test/any_speed", makeClip());
  auto ids = createTexture();
  auto free = createTexture("https://media.example.test/any_speed");
  env.drain();
  call(ids.playerId, "play");
  call(free.playerId, "play");
  struct Case {
    double speed;
    double rate;      // on an item that can play neither fast nor slow forward
    double freeRate;  // on one that can do both
  };
  // Zero and below are rates too: the pipeline holds still.
  for (const auto& c : std::vector<Case>{{3.0, 2.0, 3.0},
                                         {0.5, 1.0, 0.5},
                                         {1.5, 1.5, 1.5},
                                         {0.0, 1.0, 0.0},
                                         {-1.0, 1.0, -1.0},
                                         {2.0, 2.0, 2.0}}) {
    EXPECT_EQ(call(ids.playerId, "setPlaybackSpeed", {c.speed}), Value::list({Value()}));
    EXPECT_EQ(call(free.playerId, "setPlaybackSpeed", {c.speed}), Value::list({Value()}));
    EXPECT_EQ(rateOf(0), c.rate) << c.speed;
    EXPECT_EQ(rateOf(1), c.freeRate) << c.speed;
  }
  // The call succeeds and the speed is kept as asked; a rate no player can take leaves the
  // rate as it was, unless the item's limits turn it into one.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Both pipelines stand at 2.0 from the last row above, and NaN leaves them there. Plus infinity
  // is cut to the limited item's cap of 2.0 and minus infinity raised to its floor of 1.0; the
  // free item has no limit that would make either finite, so it stays at 2.0.
  for (const auto& c : std::vector<Case>{{std::numeric_limits<double>::quiet_NaN(), 2.0, 2.0},
                                         {kInf, 2.0, 2.0},
                                         {-kInf, 1.0, 2.0}}) {
    EXPECT_EQ(call(ids.playerId, "setPlaybackSpeed", {c.speed}), Value::list({Value()}));
    EXPECT_EQ(call(free.playerId, "setPlaybackSpeed", {c.speed}), Value::list({Value()}));
    EXPECT_EQ(rateOf(0), c.rate) << c.speed;
    EXPECT_EQ(rateOf(1), c.freeRate) << c.speed;
    for (const auto& p : {playerFor(ids.playerId), playerFor(free.playerId)}) {
      ASSERT_TRUE(p->targetPlaybackSpeed());
      // NaN never equals itself, so it needs its own check beside the plain comparison.
      EXPECT_TRUE(*p->targetPlaybackSpeed() == c.speed ||
                  (std::isnan(c.speed) && std::isnan(*p->targetPlaybackSpeed())))
          << c.speed;
      EXPECT_TRUE(std::isfinite(p->player()->rate())) << c.speed;
    }
  }
}

TEST_F(PlayerCore, VolumeIsClampedToTheUnitRange) {
  auto ids = createTexture();
  // NaN becomes silence, and the row after it shows that a normal volume still takes effect. 0.25
  // and 0.75 are exact as float and as double, which allows a direct comparison.
  for (const auto& [asked, got] :
       std::vector<std::pair<double, float>>{{1.5, 1.0f},
                                             {-0.2, 0.0f},
                                             {0.25, 0.25f},
                                             {std::numeric_limits<double>::quiet_NaN(), 0.0f},
                                             {0.75, 0.75f}}) {
    call(ids.playerId, "setVolume", {asked});
    EXPECT_EQ(playerFor(ids.playerId)->player()->volume(), got) << asked;
    EXPECT_EQ(backend->pipelines()[0].volume, got);
  }
}

TEST_F(PlayerCore, TheEndRestartsALoopingPlayerAndCompletesAnotherOne) {
  backend->add(kClip, makeClip(2000, 1000));
  auto looping = createTexture();
  auto once = createTexture();
  env.drain();
  listen(looping.playerId);
  listen(once.playerId);
  call(looping.playerId, "setLooping", {true});
  call(looping.playerId, "play");
  call(once.playerId, "play");
  // The clip lasts 2 s, so the looping player seeks to the start at the 2 s mark and plays on for
  // half a second: position 500, one seek. That holds only if the end is handled while the clock
  // moves, not once it has stopped at 2.5 s.
  advance(2.5);
  auto texts = eventTexts(looping.playerId);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "completed"), 0);
  EXPECT_EQ(backend->pipelines()[0].seeks.size(), 1u);
  EXPECT_EQ(call(looping.playerId, "getPosition"), Value::list({500}));
  texts = eventTexts(once.playerId);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "completed"), 1);
  EXPECT_TRUE(backend->pipelines()[1].seeks.empty());
}

TEST_F(PlayerCore, DisposingTwiceRunsTheHandlerAndReportOnce) {
  auto player = makePlayer();
  int handled = 0;
  player->setOnDisposed([&] { ++handled; });
  player->setEventListener(listener);
  FVPError error;
  // The queue has not run yet, so the asset's load is still open during both calls.
  player->disposeWithError(error);
  player->disposeWithError(error);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(std::count(listener->reports.begin(), listener->reports.end(), "disposed"), 1);
  EXPECT_FALSE(player->player()->currentItem());
  EXPECT_FALSE(error);
  // The asset's load still ends, and sets nothing on the disposed player.
  env.drain();
  EXPECT_FALSE(player->player()->currentItem());
}

TEST_F(PlayerCore, ATransformLoadThatEndsAfterDisposalSetsNothing) {
  // The player holds this transform until the track step sets one, so it marks "not set yet"; even
  // the identity differs from it.
  const media::CGAffineTransform zero{0, 0, 0, 0, 0, 0};
  backend->add(kClip, makeClip(10000, 1000, {0, 1, -1, 0, 0, 0}));
  // The blocks the main queue runs before a player left alone has its turn.
  size_t stepsToTransform = 0;
  {
    auto player = makePlayer();
    // Runs one queued block at a time and counts them until the transform appears. If the queue
    // empties first, runAtMost no longer returns 1, the loop ends and the assertion below fails.
    while (player->preferredTransform() == zero && env.scheduler().runAtMost(1) == 1) {
      ++stepsToTransform;
    }
    ASSERT_EQ(player->preferredTransform(), (media::CGAffineTransform{0, 1, -1, 0, 1080, 0}));
    ASSERT_TRUE(player->player()->currentItem()->videoComposition());
    FVPError ignored;
    player->disposeWithError(ignored);
    // Blocks left in the queue would be counted among the next player's steps, so it is emptied
    // here and after each round.
    env.drain();
  }
  // Disposed after each of those steps in turn, the player takes no turn and its item no
  // composition, whichever load was still under way.
  for (size_t steps = 0; steps < stepsToTransform; ++steps) {
    auto player = makePlayer();
    // Held separately, since disposal empties the player's current item. As steps stays below the
    // count, the block that would set the transform has not run when the player is disposed.
    auto item = player->player()->currentItem();
    env.scheduler().runAtMost(steps);
    FVPError ignored;
    player->disposeWithError(ignored);
    env.drain();
    EXPECT_EQ(player->preferredTransform(), zero) << "disposed after " << steps << " steps";
    EXPECT_FALSE(item->videoComposition()) << "disposed after " << steps << " steps";
  }
}

TEST_F(PlayerCore, DisposingAPlayerCancelsTheLoadOfItsAsset) {
  auto clip = makeClip();
  // Keeps the loads of both URLs open, so that cancelling one can be told apart from the other.
  clip.holdInfo = true;
  backend->add(kClip, clip);
  const std::string other = "https://media.example.test/level_two.mp4";
  backend->add(other, clip);
  const int64_t disposed = createView(kClip);
  const int64_t kept = createView(other);
  listen(disposed);
  env.drain();
  // Fetched while the player still has its item; after disposal the asset can no longer be reached
  // through it.
  auto asset = playerFor(disposed)->player()->currentItem()->asset();
  ASSERT_EQ(asset->statusOfValueForKey("tracks"), media::AVKeyValueStatus::Loading);
  EXPECT_EQ(call(disposed, "dispose"), Value::list({Value()}));
  env.drain();
  // Only the disposed player's load ends; its late answer would find nothing to do.
  EXPECT_EQ(backend->cancelledLoads(), std::vector<std::string>{kClip});
  EXPECT_EQ(asset->statusOfValueForKey("tracks"), media::AVKeyValueStatus::Cancelled);
  EXPECT_EQ(eventTexts(disposed), std::vector<std::string>{});
  // This load was not cancelled, so releasing it still leads to an initialized event for the kept
  // player.
  backend->releaseInfo(other);
  env.drain();
  listen(kept);
  EXPECT_EQ(eventTexts(kept).front(), "initialized");

  // An answer already on its way when the player goes is not taken either.
  const std::string answered = "https://media.example.test/level_three.mp4";
  backend->add(answered, makeClip());
  // Nothing is held this time: disposal comes before the queue has run, so the asset has to end as
  // cancelled and without tracks although its media was available.
  auto player = makePlayer(answered);
  auto answeredAsset = player->player()->currentItem()->asset();
  FVPError ignored;
  player->disposeWithError(ignored);
  env.drain();
  EXPECT_EQ(answeredAsset->statusOfValueForKey("tracks"), media::AVKeyValueStatus::Cancelled);
  EXPECT_TRUE(answeredAsset->tracksWithMediaType(media::AVMediaTypeVideo).empty());
}

TEST_F(PlayerCore, AFailedItemSendsNoBufferingEventsAfterItsError) {
  auto ids = createTexture();
  listen(ids.playerId);
  env.drain();
  // Fails an item that was already ready, so the error comes after its other events.
  backend->failPlayback(kClip, platform::Error(media::kMediaErrorDomain,
                                               media::kMediaErrorCannotDecode, "Broken frames"));
  env.drain();
  ASSERT_EQ(eventTexts(ids.playerId).back(),
            "error:VideoError:Failed to load video: Broken frames");
  const size_t before = eventTexts(ids.playerId).size();
  struct Case {
    bool likely;
    std::vector<media::CMTimeRange> loaded;
  };
  // Covers a stall with 2 s loaded, a clip loaded to its full 10 s, and nothing loaded at all.
  for (const auto& c : std::vector<Case>{
           {false, {media::CMTimeRangeMake(CMTimeMake(0, 1), CMTimeMake(2, 1))}},
           {true, {media::CMTimeRangeMake(CMTimeMake(0, 1), CMTimeMake(10, 1))}},
           {false, {}},
       }) {
    backend->setBuffering(kClip, c.likely, c.loaded);
    env.drain();
  }
  EXPECT_EQ(eventTexts(ids.playerId).size(), before)
      << ::testing::PrintToString(eventTexts(ids.playerId));
}

TEST_F(PlayerCore, TheEndCompletesOnceUntilASeekMovesAwayFromIt) {
  backend->add(kClip, makeClip(2000, 1000));
  auto ids = createTexture();
  env.drain();
  listen(ids.playerId);
  call(ids.playerId, "play");
  advance(2.5);
  auto completions = [&] {
    auto texts = eventTexts(ids.playerId);
    return std::count(texts.begin(), texts.end(), "completed");
  };
  ASSERT_EQ(completions(), 1);
  // Speeds, a pause, a play and a seek to where it stands while the item is at its end start
  // nothing.
  struct Step {
    const char* method;
    List args;
  };
  // The item stands at 2 s throughout, so seekTo 2000 moves nothing. The half second after each
  // step gives a repeated completion time to show up. The last speed set is 1.0, which the timing
  // of the final seek relies on.
  for (const auto& s : std::vector<Step>{{"setPlaybackSpeed", {1.5}},
                                         {"setPlaybackSpeed", {2.0}},
                                         {"setPlaybackSpeed", {0.5}},
                                         {"pause", {}},
                                         {"play", {}},
                                         {"seekTo", {2000}},
                                         {"setPlaybackSpeed", {1.0}},
                                         {"seekTo", {2000}}}) {
    EXPECT_EQ(call(ids.playerId, s.method, s.args), Value::list({Value()})) << s.method;
    advance(0.5);
    EXPECT_EQ(completions(), 1) << s.method << " " << Value(s.args).description();
  }
  // A seek back plays to the end again, and that end completes.
  call(ids.playerId, "seekTo", {1000});
  advance(1.5);
  EXPECT_EQ(completions(), 2);
}

TEST_F(PlayerCore, FailureMessagesGatherDistinctTexts) {
  using platform::Error;
  struct Case {
    std::optional<Error> error;
    std::string message;
  };
  // Description and failure reason are equal, so the text appears once in the message.
  Error sameTexts(media::kMediaErrorDomain, 1, "Cannot open",
                  Value(Map{{media::NSLocalizedFailureReasonErrorKey, "Cannot open"}}));
  // The inner error's failure reason repeats the outer one's, so of the inner texts only Forbidden
  // is added.
  Error nested(
      media::kMediaErrorDomain, 1, "Cannot open",
      Value(Map{{media::NSLocalizedFailureReasonErrorKey, "Server said no"},
                {media::NSUnderlyingErrorKey,
                 media::errorValue(Error(
                     "http", 403, "Forbidden",
                     Value(Map{{media::NSLocalizedFailureReasonErrorKey, "Server said no"}})))}}));
  for (const auto& c : std::vector<Case>{
           {sameTexts, "Failed to load video: Cannot open"},
           {nested, "Failed to load video: Cannot open: Server said no: Forbidden"},
       }) {
    auto clip = makeClip();
    // The asset's load and the item's playback fail with the same error, yet a single report is
    // expected.
    clip.loadError = c.error;
    clip.playError = c.error;
    backend->add(kClip, clip);
    auto player = makePlayer();
    env.drain();
    auto recorded = std::make_shared<RecordingListener>();
    player->setEventListener(recorded);
    EXPECT_EQ(recorded->reports, (std::vector<std::string>{"error " + c.message}));
  }
}

TEST_F(PlayerCore, LoadedRangesAndBufferingReachTheListener) {
  auto ids = createTexture();
  listen(ids.playerId);
  // The range starts at 2 s and lasts 3000/1000 s. Dart gets start and length, 2000 and 3000, not
  // an end of 5000. The false, for playback not likely to keep up, brings the bufferingStart that
  // follows.
  backend->setBuffering(kClip, false,
                        {media::CMTimeRangeMake(CMTimeMake(2, 1), CMTimeMake(3000, 1000))});
  env.drain();
  auto values = eventValues(ids.playerId);
  // Guards the size() - 2 index below, which is unsigned and would wrap with fewer events.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values[values.size() - 2],
            Value(Map{{"event", "bufferingUpdate"},
                      {"values", Value::list({Value::list({2000, 3000})})}}));
  EXPECT_EQ(eventTexts(ids.playerId).back(), "bufferingStart");
}

TEST_F(PlayerCore, PlayingStateFollowsTheRate) {
  auto ids = createTexture();
  env.drain();
  listen(ids.playerId);
  call(ids.playerId, "play");
  call(ids.playerId, "pause");
  auto texts = eventTexts(ids.playerId);
  // Events from the item becoming ready come first, so only the last two are compared.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
            (std::vector<std::string>{"isPlayingStateUpdate:true", "isPlayingStateUpdate:false"}));
  call(ids.playerId, "setPreventsDisplaySleepDuringVideoPlayback", {false});
  EXPECT_FALSE(playerFor(ids.playerId)->player()->preventsDisplaySleepDuringVideoPlayback());
}

}  // namespace
}  // namespace plugins::video_player::testing
