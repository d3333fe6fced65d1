/*
 * Drives the bridge from both ends: reports go in as a player would make them, and a DartPeer
 * listens, cancels and records what arrives on the channel. onMain runs reports on the main queue,
 * while a direct call stands for a report from another thread and needs a drain before it is
 * delivered. The tests cover order, value types, cancelling, disposal and the limits of the
 * waiting queue.
 */
#include "plugins/video_player/event_bridge.h"

#include <gtest/gtest.h>

#include "testing/dart_peer.h"
#include "testing/scoped_env.h"

namespace plugins::video_player {
namespace {

using platform::Map;
using platform::Value;

constexpr const char* kChannel = "razivozev/videoPlayer/videoEvents4";

class EventBridge : public ::testing::Test {
 protected:
  // The peer gets a callback that drains the environment, so the tests can check events right
  // after peer->listen() without draining themselves.
  void SetUp() override {
    engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    bridge = FVPEventBridge::initWithMessenger(engine->binaryMessenger(), kChannel);
  }
  // Reports as the player makes them: on the main queue.
  void onMain(std::function<void()> f) {
    // The main queue must be the current one when the report is made, or sendOrQueue would post it
    // a second time.
    env.env().mainQueue()->async(std::move(f));
    env.drain();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : peer->events(kChannel)) {
      if (e.isError()) {
        // An error is flattened to "code:message", so one list of strings can show the order of
        // errors and values together.
        out.push_back(e.error().code + ":" + e.error().message.value_or(""));
      } else {
        out.push_back(*e.value()["event"].stringIf());
      }
    }
    return out;
  }

  // Declared first and so destroyed last: members go in reverse order, and the environment
  // outlasts the bridge, peer and engine that use it.
  testkit::ScopedEnv env;
  std::shared_ptr<platform::flutter::FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
  std::shared_ptr<FVPEventBridge> bridge;
};

// The first two events wait in the queue and the third goes straight to the sink, so the order
// also shows that the queue was emptied on listen.
TEST_F(EventBridge, EventsBeforeTheFirstListenArriveInOrderWhenItComes) {
  onMain([&] {
    bridge->videoPlayerDidInitializeWithDuration(4000, {1920, 1080});
    bridge->videoPlayerDidStartBuffering();
  });
  EXPECT_TRUE(peer->events(kChannel).empty());
  peer->listen(kChannel);
  onMain([&] { bridge->videoPlayerDidSetPlaying(true); });
  EXPECT_EQ(names(),
            (std::vector<std::string>{"initialized", "bufferingStart", "isPlayingStateUpdate"}));
}

TEST_F(EventBridge, EventValuesCarryTheirTypes) {
  peer->listen(kChannel);
  onMain([&] {
    bridge->videoPlayerDidInitializeWithDuration(4000, {1920, 1080});
    bridge->videoPlayerDidUpdateBufferRegions({Value::list({2000, 3000})});
    bridge->videoPlayerDidSetPlaying(false);
    bridge->videoPlayerDidComplete();
    bridge->videoPlayerDidEndBuffering();
  });
  auto events = peer->events(kChannel);
  ASSERT_EQ(events.size(), 5u);
  const Value& init = events[0].value();
  // The typed accessors are checked because 4000 and 4000.0 are different types on the channel:
  // the duration must be an integer, the sizes doubles.
  ASSERT_TRUE(init["duration"].intIf());
  EXPECT_EQ(*init["duration"].intIf(), 4000);
  ASSERT_TRUE(init["width"].doubleIf() && init["height"].doubleIf());
  EXPECT_EQ(*init["width"].doubleIf(), 1920.0);
  EXPECT_EQ(*init["height"].doubleIf(), 1080.0);
  EXPECT_EQ(events[1].value(), Value(Map{{"event", "bufferingUpdate"},
                                         {"values", Value::list({Value::list({2000, 3000})})}}));
  EXPECT_EQ(events[2].value(), Value(Map{{"event", "isPlayingStateUpdate"}, {"isPlaying", false}}));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"initialized", "bufferingUpdate", "isPlayingStateUpdate",
                                      "completed", "bufferingEnd"}));
}

TEST_F(EventBridge, AnErrorIsAnErrorEventAndTheStreamGoesOn) {
  peer->listen(kChannel);
  onMain([&] {
    bridge->videoPlayerDidErrorWithMessage("Failed to load video: gone");
    bridge->videoPlayerDidComplete();
  });
  EXPECT_EQ(names(),
            (std::vector<std::string>{"VideoError:Failed to load video: gone", "completed"}));
}

TEST_F(EventBridge, AfterACancelEventsAreLostUntilTheNextListen) {
  peer->listen(kChannel);
  peer->cancel(kChannel);
  // Neither sent nor queued: the cancel removed the sink and the queue alike, so the second listen
  // brings just the later "bufferingEnd".
  onMain([&] { bridge->videoPlayerDidStartBuffering(); });
  EXPECT_EQ(bridge->queuedEventCount(), 0u) << "nothing waits after a cancel";
  peer->listen(kChannel);
  onMain([&] { bridge->videoPlayerDidEndBuffering(); });
  EXPECT_EQ(names(), (std::vector<std::string>{"bufferingEnd"}));
}

TEST_F(EventBridge, ReportsFromAnotherThreadReachTheDartSideOnTheMainQueue) {
  peer->listen(kChannel);
  // Called outside the main queue: nothing is sent until the main queue runs.
  bridge->videoPlayerDidComplete();
  EXPECT_TRUE(peer->events(kChannel).empty());
  env.drain();
  EXPECT_EQ(names(), (std::vector<std::string>{"completed"}));
}

TEST_F(EventBridge, AReportFromAnotherThreadForABridgeDisposedMeanwhileSendsNothing) {
  peer->listen(kChannel);
  std::weak_ptr<FVPEventBridge> weak = bridge;
  bridge->videoPlayerDidComplete();
  // The player is disposed before the main queue gets to the report.
  bridge->videoPlayerWasDisposed();
  // The report is still waiting on the main queue here. Its weak reference doesn't keep the
  // bridge, so the drain below finds nothing to send through.
  bridge.reset();
  EXPECT_TRUE(weak.expired()) << "the queued report does not keep the bridge";
  env.drain();
  EXPECT_TRUE(peer->events(kChannel).empty());
}

TEST_F(EventBridge, TheWaitingQueueIsBoundedAndDropsTheOldest) {
  onMain([&] {
    // 261 updates, numbered 0 to 260, for 256 places: 0 to 4 are dropped, and the first to arrive
    // is number 5.
    for (size_t i = 0; i < FVPEventBridge::kMaxQueuedEvents + 5; ++i) {
      bridge->videoPlayerDidUpdateBufferRegions({Value::list({static_cast<int64_t>(i), 1})});
    }
  });
  EXPECT_EQ(bridge->queuedEventCount(), FVPEventBridge::kMaxQueuedEvents);
  EXPECT_EQ(bridge->droppedEventCount(), 5u);
  peer->listen(kChannel);
  auto events = peer->events(kChannel);
  ASSERT_EQ(events.size(), FVPEventBridge::kMaxQueuedEvents);
  EXPECT_EQ(events.front().value()["values"], Value::list({Value::list({5, 1})}));
}

TEST_F(EventBridge, AFullQueueNeverDropsTheInitializedReportOrAnError) {
  constexpr size_t kCap = FVPEventBridge::kMaxQueuedEvents;
  auto updates = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      bridge->videoPlayerDidUpdateBufferRegions({Value::list({static_cast<int64_t>(i), 1})});
    }
  };
  onMain([&] {
    bridge->videoPlayerDidInitializeWithDuration(4000, {1920, 1080});
    // The initialized report takes one place, so 255 updates fit and 11 of these 266 are dropped.
    // The error pushes out one more and the last 20 updates another 20, 32 in total.
    updates(0, kCap + 10);
    bridge->videoPlayerDidErrorWithMessage("Failed to load video: gone");
    updates(kCap + 10, 20);
  });
  EXPECT_EQ(bridge->queuedEventCount(), kCap);
  peer->listen(kChannel);
  auto events = peer->events(kChannel);
  ASSERT_EQ(events.size(), kCap);
  // The report and the error in their places; the oldest updates made room.
  EXPECT_EQ(names().front(), "initialized");
  // The 20 updates sent after the error are the newest and all stay, so with 256 places the error
  // sits at index 235.
  const size_t error = kCap - 1 - 20;
  EXPECT_EQ(names()[error], "VideoError:Failed to load video: gone");
  // Updates 0 to 31 made room, so number 32 directly follows the initialized report.
  EXPECT_EQ(events[1].value()["values"], Value::list({Value::list({32, 1})}));
  EXPECT_EQ(events.back().value()["values"],
            Value::list({Value::list({static_cast<int64_t>(kCap + 29), 1})}));
  EXPECT_EQ(bridge->droppedEventCount(), 32u);

  // A queue of nothing but what must be kept lets a new update go instead.
  auto kept = FVPEventBridge::initWithMessenger(engine->binaryMessenger(), "razivozev/kept");
  onMain([&] {
    // Fills the queue with errors alone. "completed" then finds no victim and is itself counted as
    // dropped, while the next error is added beyond the limit, as the 257th event.
    for (size_t i = 0; i < kCap; ++i) kept->videoPlayerDidErrorWithMessage("gone");
    kept->videoPlayerDidComplete();
    kept->videoPlayerDidErrorWithMessage("still gone");
  });
  EXPECT_EQ(kept->queuedEventCount(), kCap + 1);
  EXPECT_EQ(kept->droppedEventCount(), 1u);
}

TEST_F(EventBridge, DisposalSendsNothingAndStopsServingTheChannel) {
  peer->listen(kChannel);
  onMain([&] { bridge->videoPlayerWasDisposed(); });
  EXPECT_TRUE(peer->events(kChannel).empty());
  // With its handler removed, the channel has nobody to answer a listen, so the request itself
  // fails.
  EXPECT_FALSE(peer->listen(kChannel).success);
}

}  // namespace
}  // namespace plugins::video_player
