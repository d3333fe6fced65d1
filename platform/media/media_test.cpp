/*
 * Checks time arithmetic, the display link, key-value observing, assets, player items and frame
 * output on a simulated clock with scripted media. Tests that load media register a clip under its
 * URL in a fake backend, build asset, item and player over that URL, then drain the environment so
 * that queued work runs. Results of loads and seeks are therefore read after the drain, and
 * several tests also check the state before it. The backend's record of requests and pipelines
 * shows what the player objects asked of it.
 */
#include "platform/media/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "platform/media/display_link.h"
#include "platform/media/fake_media.h"
#include "testing/scoped_env.h"

namespace platform::media {
namespace {

// Every pair is compared both ways, so the order must also be antisymmetric. Taken together the
// cases rank times as negative infinity, numbers, indefinite, positive infinity, invalid, with two
// invalid times equal.
TEST(MediaTime, CompareOrdersNumbersExactlyAndSpecialTimesByKind) {
  const CMTime negInf{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
  struct Case {
    CMTime a, b;
    int32_t expected;
  };
  // The first pair needs exact arithmetic: cross-multiplied, 1 * 1000000000 is 1000000000 and
  // 333333333 * 3 is 999999999, so one third is larger by a single unit. The second pair is ten
  // seconds in two time scales. With INT64_MAX over 1 and over 2, the cross product no longer fits
  // in 64 bits.
  for (const auto& c : std::vector<Case>{
           {CMTimeMake(1, 3), CMTimeMake(333333333, 1000000000), 1},
           {CMTimeMake(600, 60), CMTimeMake(10000, 1000), 0},
           {CMTimeMake(-1, 30), kCMTimeZero, -1},
           {CMTimeMake(INT64_MAX, 1), CMTimeMake(INT64_MAX, 2), 1},
           {kCMTimeIndefinite, CMTimeMake(INT64_MAX, 1), 1},
           {kCMTimePositiveInfinity, kCMTimeIndefinite, 1},
           {kCMTimeInvalid, kCMTimePositiveInfinity, 1},
           {kCMTimeInvalid, kCMTimeInvalid, 0},
           {negInf, CMTimeMake(INT64_MIN, 1), -1},
       }) {
    EXPECT_EQ(CMTimeCompare(c.a, c.b), c.expected) << c.a.value << "/" << c.a.timescale;
    EXPECT_EQ(CMTimeCompare(c.b, c.a), -c.expected);
  }
  EXPECT_EQ(CMTimeMakeWithSeconds(1.5, 1000).value, 1500);
  EXPECT_FALSE(CMTimeMakeWithSeconds(std::nan(""), 1000).isValid());
  // 1e300 seconds at scale 1000 is far beyond 64 bits, so the value is clamped. Converting such a
  // double straight to an integer would be undefined behaviour in C++.
  EXPECT_EQ(CMTimeMakeWithSeconds(1e300, 1000).value, INT64_MAX);
}

TEST(DisplayLink, TicksOncePerRefreshOnTheClockWhileRunning) {
  testkit::ScopedEnv env;
  auto link = CVDisplayLink::createWithActiveCGDisplays(60);
  int ticks = 0;
  link->setOutputCallback([&] { ++ticks; });
  // A second passes before start(), so a link that ticked from its creation would already show
  // here.
  env.scheduler().advance(1);
  EXPECT_EQ(ticks, 0);
  link->start();
  // The extra nanosecond absorbs rounding: 1/60 has no exact double, so the sixtieth refresh may
  // fall a hair after 1.0 and would otherwise be missed.
  env.scheduler().advance(1.0 + 1e-9);
  EXPECT_EQ(ticks, 60);
  link->stop();
  env.scheduler().advance(1);
  EXPECT_EQ(ticks, 60);
  EXPECT_DOUBLE_EQ(link->refreshPeriod(), 1.0 / 60);
}

// Covers the times that hold no ordinary number: how they read as seconds, which count as
// indefinite, when making one from seconds is refused, and how zero and negative time scales
// compare.
TEST(MediaTime, SpecialTimesReadAsNoNumberOrInfinityAndOddTimeScalesCompareAsNumbers) {
  const CMTime negInf{0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
  struct Seconds {
    CMTime time;
    double expected;  // NaN: not a number of seconds
  };
  for (const auto& c : std::vector<Seconds>{
           {kCMTimeInvalid, std::nan("")},
           {kCMTimeIndefinite, std::nan("")},
           {kCMTimePositiveInfinity, INFINITY},
           {negInf, -INFINITY},
           {CMTime{5, 0, kCMTimeFlags_Valid, 0}, 0},
           {CMTimeMake(-3, 2), -1.5},
       }) {
    const double got = CMTimeGetSeconds(c.time);
    // NaN is unequal even to itself, so an equality check could never pass for these rows and they
    // need their own test.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.time.flags;
    } else {
      // Exact equality is fine here: -3/2 is exactly -1.5 in binary, and an infinity equals
      // itself. The row 5/0 expects 0, so the zero scale must be caught before any division.
      EXPECT_EQ(got, c.expected) << c.time.flags;
    }
  }
  // Only a valid time is indefinite: the flag on a time that is not valid makes no indefinite one.
  const CMTime flaggedInvalid{0, 0, kCMTimeFlags_Indefinite, 0};
  for (const auto& [time, indefinite] : std::vector<std::pair<CMTime, bool>>{
           {kCMTimeIndefinite, true},
           {flaggedInvalid, false},
           {kCMTimeInvalid, false},
           {kCMTimePositiveInfinity, false},
       }) {
    EXPECT_EQ(time.isIndefinite(), indefinite) << time.flags;
  }
  // No time from seconds that are no number or a time scale that is none.
  for (const auto& [seconds, scale] :
       std::vector<std::pair<double, int32_t>>{{INFINITY, 600}, {1.0, 0}, {1.0, -600}}) {
    EXPECT_FALSE(CMTimeMakeWithSeconds(seconds, scale).isValid()) << seconds << " " << scale;
  }
  // The lower clamp is INT64_MIN + 1, which is -INT64_MAX, the mirror of the upper one. Such a
  // value can be negated without overflow, which INT64_MIN itself cannot.
  EXPECT_EQ(CMTimeMakeWithSeconds(-1e300, 1000).value, INT64_MIN + 1);
  // A negative time scale turns the sign; a zero one reads as zero seconds.
  struct Compare {
    CMTime a, b;
    int32_t expected;
  };
  // -1/-2 equals 1/2, and 1/-2 is minus one half and so lies below zero. 7/0 counts as zero
  // whatever its value, which puts it between -1/1000 and 1/1000.
  for (const auto& c : std::vector<Compare>{
           {CMTime{-1, -2, kCMTimeFlags_Valid, 0}, CMTimeMake(1, 2), 0},
           {CMTime{1, -2, kCMTimeFlags_Valid, 0}, kCMTimeZero, -1},
           {CMTime{7, 0, kCMTimeFlags_Valid, 0}, kCMTimeZero, 0},
           {CMTime{7, 0, kCMTimeFlags_Valid, 0}, CMTimeMake(1, 1000), -1},
           {CMTimeMake(-1, 1000), CMTime{7, 0, kCMTimeFlags_Valid, 0}, -1},
       }) {
    EXPECT_EQ(CMTimeCompare(c.a, c.b), c.expected) << c.a.value << "/" << c.a.timescale;
    EXPECT_EQ(CMTimeCompare(c.b, c.a), -c.expected) << c.a.value << "/" << c.a.timescale;
  }
}

// A rate of zero or below gives no usable period, so creation falls back to 1/60 second and a
// later change to such a rate leaves the period alone.
TEST(DisplayLink, ARateOfNoneRefreshesAtSixtyAndStartingTwiceTicksOnce) {
  testkit::ScopedEnv env;
  for (double rate : {0.0, -30.0}) {
    auto link = CVDisplayLink::createWithActiveCGDisplays(rate);
    EXPECT_DOUBLE_EQ(link->refreshPeriod(), 1.0 / 60) << rate;
    link->setRefreshRate(rate);
    EXPECT_DOUBLE_EQ(link->refreshPeriod(), 1.0 / 60) << "a rate of none is ignored: " << rate;
  }
  auto link = CVDisplayLink::createWithActiveCGDisplays(60);
  int ticks = 0;
  link->setOutputCallback([&] { ++ticks; });
  link->start();
  // The second start() must not set up a second run of ticks: half a second at 60 per second gives
  // 30, where two runs would give 60.
  link->start();
  env.scheduler().advance(0.5 + 1e-9);
  EXPECT_EQ(ticks, 30);
  // Without a callback it keeps its pace and calls nothing.
  link->setOutputCallback(nullptr);
  // The nanosecond added by the first advance is still in the clock, so this step and the next
  // need no slack of their own. The 30 refreshes passing here reach no callback, and the next half
  // second lifts the count from 30 to 60.
  env.scheduler().advance(0.5);
  EXPECT_TRUE(link->isRunning());
  link->setOutputCallback([&] { ++ticks; });
  env.scheduler().advance(0.5);
  EXPECT_EQ(ticks, 60);
}

TEST(DisplayLink, AfterAStallTheMissedRefreshesAreSkippedNotCaughtUp) {
  testkit::ScopedEnv env;
  auto link = CVDisplayLink::createWithActiveCGDisplays(60);
  int ticks = 0;
  link->setOutputCallback([&] { ++ticks; });
  link->start();
  env.scheduler().advance(1.0 / 60 + 1e-9);
  ASSERT_EQ(ticks, 1);
  // Half a second passes with nothing run: one late tick, then the pace again from now.
  env.scheduler().clock()->advance(0.5);
  // The line above moved the clock alone, without running due work, so about 30 refreshes are
  // overdue by now. Running the scheduler must deliver one of them and drop the rest, taking the
  // count from 1 to 2.
  env.scheduler().runUntilIdle();
  EXPECT_EQ(ticks, 2);
  env.scheduler().advance(1.0 / 60 + 1e-9);
  EXPECT_EQ(ticks, 3);
}

TEST(DisplayLink, AFreedLinkNeverCallsBack) {
  testkit::ScopedEnv env;
  int ticks = 0;
  {
    // Leaving this block gives up the test's handle on a link that is still running, with no
    // stop() before it. The counter lives outside the block, so a late tick would be counted.
    auto link = CVDisplayLink::createWithActiveCGDisplays(60);
    link->setOutputCallback([&] { ++ticks; });
    link->start();
  }
  env.scheduler().advance(1);
  EXPECT_EQ(ticks, 0);
}

// Three seconds with an English and a French audio option.
FakeMedia twoLanguageClip() {
  FakeMedia clip;
  clip.info.duration = CMTimeMake(3000, 1000);
  // The order matters: tests refer to options by position, and French at index 1 is the one chosen
  // where a choice other than the first is needed.
  clip.info.audioOptions = {{"English", "en", std::nullopt}, {"French", "fr", std::nullopt}};
  return clip;
}

// Keeps every key path in the order told, repeats included, so a test can check how often a change
// was announced as well as which one.
class Observer : public KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string& keyPath, KeyValueObservable&, void*) override {
    seen.push_back(keyPath);
  }
  std::vector<std::string> seen;
};

// An object whose changes the test announces.
class Announcer : public KeyValueObservable {
 public:
  void changed(const std::string& keyPath) { didChangeValueForKey(keyPath); }
};

// Runs `during` the first time it is told.
class ActingObserver : public KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string& keyPath, KeyValueObservable&, void*) override {
    seen.push_back(keyPath);
    // The action is taken out of the field before it is called, so it runs once even if it causes
    // another change that comes back to this observer.
    if (auto f = std::exchange(during, nullptr)) f();
  }
  std::vector<std::string> seen;
  std::function<void()> during;
};

TEST(KeyValueObserving, OnlyLivingObserversStillRegisteredForTheKeyAreTold) {
  Announcer object;
  auto first = std::make_shared<ActingObserver>();
  auto second = std::make_shared<ActingObserver>();
  auto third = std::make_shared<ActingObserver>();
  // One already gone is never registered.
  object.addObserver(std::weak_ptr<ActingObserver>(), "rate", nullptr);
  EXPECT_EQ(object.observationCount(), 0u);
  // The braced list holds its own copies of the three pointers, but only for the loop. Afterwards
  // the variables are the test's only strong references, which lets the reset of `third` below
  // free it, provided that registration keeps no owner.
  for (const auto& o : {first, second, third}) object.addObserver(o, "rate", nullptr);
  object.addObserver(second, "status", nullptr);
  // Removing another observer's key, or this one's other key, leaves the rest.
  object.removeObserver(third.get(), "status");
  object.removeObserver(first.get(), "volume");
  // Three registrations for "rate" and one for "status" make four. The two removals above name
  // pairs that were never registered, so they take nothing away.
  EXPECT_EQ(object.observationCount(), 4u);
  // The first removes the second while the round runs; the third is freed before it.
  first->during = [&] {
    object.removeObserver(second.get(), "rate");
    third.reset();
  };
  object.changed("rate");
  EXPECT_EQ(first->seen, std::vector<std::string>{"rate"});
  EXPECT_TRUE(second->seen.empty());
  // Removing the second observer's "rate" registration must leave its "status" one in force, so it
  // hears this change and the first observer does not.
  object.changed("status");
  EXPECT_EQ(second->seen, std::vector<std::string>{"status"});
  EXPECT_EQ(first->seen, std::vector<std::string>{"rate"});
}

TEST(Asset, OnlyTextHeadersAreSentAndOnlyTheAudibleGroupIsKnown) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  const FakeMedia clip = twoLanguageClip();
  backend->add("https://clips.invalid/level_complete.mp4", clip);
  // A header is sent only if its name and its value are both text. X-Count has a number as value
  // and the last entry has a number as name, so both are left out and one header remains.
  auto asset = AVURLAsset::URLAssetWithURL(
      *URL::parse("https://clips.invalid/level_complete.mp4"),
      Value(Map{{AVURLAssetHTTPHeaderFieldsKey, Value(Map{{Value("X-Session-Token"), Value("abc")},
                                                          {Value("X-Count"), Value(3)},
                                                          {Value(7), Value("seven")}})}}));
  // No completion handler is passed, and the load must still go ahead. The request is looked for
  // after the drain.
  asset->loadValuesAsynchronouslyForKeys({"tracks"}, nullptr);
  env.drain();
  ASSERT_EQ(backend->infoRequests().size(), 1u);
  EXPECT_EQ(backend->infoRequests()[0].httpHeaders,
            (std::map<std::string, std::string>{{"X-Session-Token", "abc"}}));
  auto audible = asset->mediaSelectionGroupForMediaCharacteristic(AVMediaCharacteristicAudible);
  ASSERT_TRUE(audible);
  EXPECT_EQ(audible->options().size(), 2u);
  EXPECT_FALSE(asset->mediaSelectionGroupForMediaCharacteristic("razivozev.legible"));
}

TEST(Asset, AFailedLoadAnswersItsTracksWithTheErrorAndItsStatusWithOrWithoutAnErrorSlot) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  FakeMedia broken;
  broken.loadError = Error(kMediaErrorDomain, kMediaErrorCannotDecode, "No decoder for this media");
  backend->add("file:///clips/broken.mp4", broken);
  auto asset = AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/broken.mp4"));
  // The outer optional tells whether the handler ran at all, the inner one whether it was given an
  // error. A single optional could not tell "never called" from "called without an error".
  std::optional<std::optional<Error>> answered;
  asset->loadTracksWithMediaType(AVMediaTypeVideo, [&](auto tracks, std::optional<Error> error) {
    EXPECT_TRUE(tracks.empty());
    answered = error;
  });
  env.drain();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->description, "No decoder for this media");
  EXPECT_EQ(asset->statusOfValueForKey("tracks", nullptr), AVKeyValueStatus::Failed);
}

TEST(PlayerItem, ReportsItsStatusAndStopsItsPipelineWhenReplaced) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  FakeMedia clip;
  clip.info.duration = CMTimeMake(3000, 1000);
  backend->add("file:///clips/level_complete.mp4", clip);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/level_complete.mp4")));
  auto observer = std::make_shared<Observer>();
  // The observer is added before a player takes the item, so the change to ready cannot slip past
  // it. Exactly one "status" is expected afterwards.
  item->addObserver(observer, "status", nullptr);
  auto player = AVPlayer::playerWithPlayerItem(item);
  env.drain();
  EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  EXPECT_EQ(observer->seen, (std::vector<std::string>{"status"}));
  EXPECT_EQ(CMTimeCompare(item->duration(), CMTimeMake(3, 1)), 0);
  player->replaceCurrentItemWithPlayerItem(nullptr);
  // There is no drain in between: the pipeline has to be stopped by the time the replacing call
  // returns.
  EXPECT_EQ(backend->livePipelines(), 0u);
  item->removeObserver(observer.get(), "status");
  EXPECT_EQ(item->observationCount(), 0u);
}

TEST(Player, WithoutAnItemASeekEndsUnfinishedOnTheMainQueueAndTimeStaysAtZero) {
  testkit::ScopedEnv env;
  auto player = AVPlayer::playerWithPlayerItem(nullptr);
  std::vector<bool> finished;
  player->seekToTime(CMTimeMake(5, 1), kCMTimeZero, kCMTimeZero,
                     [&](bool done) { finished.push_back(done); });
  // A seek without a completion handler is accepted too. It adds nothing to the list, so one false
  // is expected after the drain and not two.
  player->seekToTime(CMTimeMake(1, 1), kCMTimeZero, kCMTimeZero, nullptr);
  EXPECT_TRUE(finished.empty()) << "never from inside the call";
  env.drain();
  EXPECT_EQ(finished, std::vector<bool>{false});
  // Rate and volume are kept by the player even with no item to apply them to, and a rate of 1
  // does not make the time run.
  player->setRate(1);
  player->setVolume(0.5f);
  EXPECT_EQ(player->rate(), 1.0f);
  EXPECT_EQ(player->volume(), 0.5f);
  EXPECT_EQ(CMTimeCompare(player->currentTime(), kCMTimeZero), 0);
}

TEST(PlayerItem, WithoutAPlayerAnItemAnswersAsAnEmptyOneAndItsSeeksEndUnfinished) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  FakeMedia clip;
  clip.info.duration = CMTimeMake(3000, 1000);
  clip.info.presentationSize = {16, 9};
  backend->add("file:///clips/level_complete.mp4", clip);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/level_complete.mp4")));
  // A null output is accepted, and the later steps must work as if it had not been added.
  item->addOutput(nullptr);
  env.drain();
  // Draining is not enough to make the item ready: until a player takes it no pipeline is made, so
  // it answers with an unknown status, time zero and an indefinite duration.
  EXPECT_EQ(item->status(), AVPlayerItemStatus::Unknown);
  EXPECT_EQ(CMTimeCompare(item->currentTime(), kCMTimeZero), 0);
  EXPECT_EQ(CMTimeCompare(item->duration(), kCMTimeIndefinite), 0);
  EXPECT_FALSE(item->itemTimeForHostTime(CACurrentMediaTime()).isValid());
  EXPECT_FALSE(item->frameAt(kCMTimeZero).buffer);
  EXPECT_FALSE(item->selectedMediaOptionInMediaSelectionGroup(AVMediaSelectionGroup({})));
  std::vector<bool> finished;
  item->seekToTime(CMTimeMake(1, 1), [&](bool done) { finished.push_back(done); });
  EXPECT_TRUE(finished.empty()) << "never from inside the call";
  env.drain();
  EXPECT_EQ(finished, std::vector<bool>{false});
  // A composition given now sets the size shown.
  AVMutableVideoComposition composition;
  composition.renderSize = {9, 16};
  item->setVideoComposition(composition);
  // The composition's 9 by 16 is reported, not the clip's own 16 by 9, and no pipeline is needed
  // for that.
  EXPECT_EQ(item->presentationSize(), (CGSize{9, 16}));
  EXPECT_TRUE(backend->pipelines().empty());

  // Given to a player, it plays; given again, nothing is made anew or stopped.
  auto player = AVPlayer::playerWithPlayerItem(item);
  env.drain();
  EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  // Handing over the item that is already current must be a no-op. Stopping and rebuilding would
  // show as a second entry in the backend's list or as a stopped first one.
  player->replaceCurrentItemWithPlayerItem(item);
  env.drain();
  ASSERT_EQ(backend->pipelines().size(), 1u);
  EXPECT_FALSE(backend->pipelines()[0].stopped);
  EXPECT_EQ(backend->livePipelines(), 1u);
}

TEST(PlayerItem, AudioChoicesOutsideTheGroupAndCompositionsWithoutALayerChangeNothingOrTurnBack) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  const FakeMedia clip = twoLanguageClip();
  backend->add("file:///clips/two_languages.mp4", clip);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/two_languages.mp4")));
  auto player = AVPlayer::playerWithPlayerItem(item);
  env.drain();
  ASSERT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  auto group =
      item->asset()->mediaSelectionGroupForMediaCharacteristic(AVMediaCharacteristicAudible);
  ASSERT_TRUE(group);
  item->selectMediaOption(group->options()[1], *group);
  ASSERT_EQ(backend->pipelines()[0].audioOption, 1u);
  // Nothing, or an option of another group, leaves the choice as it is.
  auto stranger = std::make_shared<AVMediaSelectionOption>(0, AudioOptionInfo{"English", "en", {}});
  item->selectMediaOption(nullptr, *group);
  item->selectMediaOption(stranger, *group);
  EXPECT_EQ(item->selectedMediaOptionInMediaSelectionGroup(*group), group->options()[1]);
  EXPECT_EQ(backend->pipelines()[0].audioOption, 1u);
  // Asked of a group too small to hold the choice: none.
  AVMediaSelectionGroup small({stranger});
  EXPECT_FALSE(item->selectedMediaOptionInMediaSelectionGroup(small));

  // A quarter turn: a point (x, y) goes to (9 - y, x). The shift by 9 brings a 16 by 9 picture
  // back into view, as its corner (16, 9) lands on (0, 16).
  const CGAffineTransform turn{0, 1, -1, 0, 9, 0};
  AVMutableVideoCompositionLayerInstruction layer;
  layer.setTransform(turn, kCMTimeZero);
  AVMutableVideoCompositionInstruction withLayer;
  withLayer.layerInstructions = {layer};
  AVMutableVideoComposition turned;
  turned.instructions = {withLayer};
  AVMutableVideoComposition noInstruction;
  AVMutableVideoComposition noLayer;
  noLayer.instructions = {AVMutableVideoCompositionInstruction{}};
  struct Case {
    const char* name;
    std::optional<AVMutableVideoComposition> composition;
    CGAffineTransform expected;
  };
  // The turned composition is set again before each one that lacks a transform. The identity
  // expected next must then come from a real reset and cannot be left over from the row before.
  for (const auto& c :
       std::vector<Case>{{"turned", turned, turn},
                         {"no instruction", noInstruction, CGAffineTransformIdentity},
                         {"turned again", turned, turn},
                         {"no layer", noLayer, CGAffineTransformIdentity},
                         {"turned once more", turned, turn},
                         {"none", std::nullopt, CGAffineTransformIdentity}}) {
    item->setVideoComposition(c.composition);
    EXPECT_EQ(backend->pipelines()[0].transform, c.expected) << c.name;
  }
}

TEST(MediaErrors, AnUnderlyingErrorIsReadFieldByFieldAndFieldsOfAnotherTypeAreLeftEmpty) {
  struct Case {
    const char* name;
    Value underlying;
    std::optional<Error> expected;
  };
  // Once the underlying value is a map, an error comes back even if no field fits: each field of
  // the wrong type keeps the default of an empty Error. A value that is no map gives no error at
  // all.
  for (const auto& c : std::vector<Case>{
           {"none", Value(), std::nullopt},
           {"not a map", Value("gone"), std::nullopt},
           {"whole",
            Value(Map{{"domain", "razivozev.media"}, {"code", 7}, {"description", "cut short"}}),
            Error("razivozev.media", 7, "cut short")},
           {"fields of other types",
            Value(Map{{"domain", 3}, {"code", "seven"}, {"description", Value::list({})}}),
            Error()},
       }) {
    Error outer(kMediaErrorDomain, kMediaErrorCannotOpen, "could not open",
                c.underlying.isNull() ? Value() : Value(Map{{NSUnderlyingErrorKey, c.underlying}}));
    auto got = underlyingError(outer);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // The check above has already made sure that both sides agree on being absent, so there are no
    // fields to compare in this row.
    if (!got) continue;
    EXPECT_EQ(got->domain, c.expected->domain) << c.name;
    EXPECT_EQ(got->code, c.expected->code) << c.name;
    EXPECT_EQ(got->description, c.expected->description) << c.name;
  }
}

TEST(PlayerItem, AMissingResourceFailsWithAReadableError) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  // No clip was registered under this URL, which is how the fake backend is made to fail with the
  // "cannot open" code.
  auto asset = AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/missing.mp4"));
  auto player = AVPlayer::playerWithPlayerItem(AVPlayerItem::playerItemWithAsset(asset));
  env.drain();
  EXPECT_EQ(player->currentItem()->status(), AVPlayerItemStatus::Failed);
  ASSERT_TRUE(player->currentItem()->error());
  EXPECT_EQ(player->currentItem()->error()->code, kMediaErrorCannotOpen);
}

// An item's status depends on two independent sources, its asset's load and its pipeline. The rows
// hold back one or the other so that the asset's failure arrives with the pipeline stalled, or
// after it is ready.
TEST(PlayerItem, AFailedAssetLoadFailsTheItemWithItsErrorWhateverThePipelineDoes) {
  struct Case {
    const char* name;
    bool pipelineReadyFirst;  // else the pipeline never gets anywhere
  };
  for (const auto& c : std::vector<Case>{{"stalled pipeline", false}, {"ready pipeline", true}}) {
    testkit::ScopedEnv env;
    auto backend = std::make_shared<FakeMediaBackend>();
    ScopedBackend scoped(backend);
    FakeMedia clip;
    clip.info.duration = CMTimeMake(3000, 1000);
    clip.loadError = Error(kMediaErrorDomain, kMediaErrorCannotDecode, "No index in the file");
    clip.holdPipeline = !c.pipelineReadyFirst;
    // In the ready-pipeline row the asset's answer is held until releaseInfo(), so the item can be
    // seen waiting at Unknown although its pipeline has nothing left to do.
    clip.holdInfo = c.pipelineReadyFirst;
    const std::string url = "file:///clips/cut_short.mp4";
    backend->add(url, clip);
    auto item = AVPlayerItem::playerItemWithAsset(AVURLAsset::URLAssetWithURL(*URL::parse(url)));
    auto observer = std::make_shared<Observer>();
    item->addObserver(observer, "status", nullptr);
    auto player = AVPlayer::playerWithPlayerItem(item);
    env.drain();
    if (c.pipelineReadyFirst) {
      EXPECT_EQ(item->status(), AVPlayerItemStatus::Unknown) << c.name << ": waits for its asset";
      backend->releaseInfo(url);
      env.drain();
    }
    EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed) << c.name;
    ASSERT_TRUE(item->error()) << c.name;
    EXPECT_EQ(item->error()->description, "No index in the file") << c.name;
    EXPECT_EQ(observer->seen, (std::vector<std::string>{"status"})) << c.name;
    // Whatever the pipeline says afterwards changes nothing.
    backend->releasePipeline(url);
    // Failed is final: neither a pipeline that becomes ready nor a second, different error may
    // replace the first error or announce the status again.
    backend->failPlayback(url, Error(kMediaErrorDomain, kMediaErrorInternal, "later"));
    env.drain();
    EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed) << c.name;
    EXPECT_EQ(item->error()->description, "No index in the file") << c.name;
    EXPECT_EQ(observer->seen.size(), 1u) << c.name;
    item->removeObserver(observer.get(), "status");
  }
}

TEST(VideoOutput, HandsOutEachFrameOnce) {
  testkit::ScopedEnv env;
  auto backend = std::make_shared<FakeMediaBackend>();
  ScopedBackend scoped(backend);
  FakeMedia clip;
  clip.info.duration = CMTimeMake(3000, 1000);
  clip.frameRate = 10;
  backend->add("file:///clips/checkout_step.mp4", clip);
  auto item = AVPlayerItem::playerItemWithAsset(
      AVURLAsset::URLAssetWithURL(*URL::parse("file:///clips/checkout_step.mp4")));
  auto player = AVPlayer::playerWithPlayerItem(item);
  auto output = AVPlayerItemVideoOutput::initWithOutputSettings(Value::map());
  item->addOutput(output);
  env.drain();
  // At 10 frames per second each frame lasts 100 ms, so 250 ms falls in frame 2, which starts at
  // 200 ms. That start, not the time asked for, is what comes back in `shown`.
  const CMTime t = CMTimeMake(250, 1000);
  ASSERT_TRUE(output->hasNewPixelBufferForItemTime(t));
  CMTime shown;
  auto frame = output->copyPixelBufferForItemTime(t, &shown);
  ASSERT_TRUE(frame);
  EXPECT_EQ(fakeFrameNumber(*frame), 2);
  EXPECT_EQ(CMTimeCompare(shown, CMTimeMake(200, 1000)), 0);
  // 290 ms is still inside frame 2, which has already been handed out, so nothing is new. Frame 3
  // starts at exactly 300 ms and counts as new from that moment.
  EXPECT_FALSE(output->hasNewPixelBufferForItemTime(CMTimeMake(290, 1000)));
  EXPECT_TRUE(output->hasNewPixelBufferForItemTime(CMTimeMake(300, 1000)));
}

}  // namespace
}  // namespace platform::media
