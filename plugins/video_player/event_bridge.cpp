/*
 * Turns a player's reports into channel events and sends them through one function, sendOrQueue,
 * which first moves to the main queue. There an event goes straight to the sink while the Dart
 * side listens, or waits in a bounded queue until the first listen delivers it in order. A cancel
 * removes both sink and queue, so events are then lost until the next listen.
 */
#include "plugins/video_player/event_bridge.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace plugins::video_player {

using platform::Map;
using platform::Value;
using platform::flutter::FlutterError;
using platform::flutter::FlutterEvent;

namespace {

// The Dart side waits for "initialized" before it does anything else, and an error is the only
// word it gets of a failure: neither is ever dropped from the waiting queue.
bool mustBeKept(const FlutterEvent& event) {
  // Errors are tested first because they carry no value map to look a name up in.
  if (event.isError()) return true;
  if (!event.isValue()) return false;
  const std::string* name = event.value()["event"].stringIf();
  return name && *name == "initialized";
}

}  // namespace

std::shared_ptr<FVPEventBridge> FVPEventBridge::initWithMessenger(
    const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
    const std::string& channelName) {
  // The constructor is private, which rules out make_shared; the bridge must still be owned by a
  // shared_ptr for weak_from_this to work in sendOrQueue.
  std::shared_ptr<FVPEventBridge> bridge(new FVPEventBridge());
  bridge->main_ = platform::Env::current().mainQueue();
  // An engaged but empty queue means "keep events"; a disengaged one means "discard them".
  bridge->queuedEvents_.emplace();
  bridge->eventChannel_ =
      platform::flutter::FlutterEventChannel::eventChannelWithName(channelName, messenger);
  bridge->eventChannel_->setStreamHandler(bridge);
  return bridge;
}

std::optional<FlutterError> FVPEventBridge::onListenWithArguments(
    const Value&, platform::flutter::FlutterEventSink events) {
  eventSink_ = std::move(events);
  if (dropped_ > 0) {
    platform::log::Logger("video_player", "events")
        .write(platform::log::Type::Info,
               std::to_string(dropped_) + " player events were dropped before the first listener");
  }
  if (queuedEvents_) {
    // Taken first: a sink may report again while the queue is delivered.
    auto queued = std::move(*queuedEvents_);
    // A moved-from deque has no specified content, so it is emptied explicitly.
    queuedEvents_->clear();
    for (const auto& e : queued) {
      // Checked for each event, as a cancel during delivery clears the sink.
      if (eventSink_) eventSink_(e);
    }
  }
  return std::nullopt;
}

std::optional<FlutterError> FVPEventBridge::onCancelWithArguments(const Value&) {
  eventSink_ = nullptr;
  queuedEvents_.reset();
  return std::nullopt;
}

void FVPEventBridge::sendOrQueue(FlutterEvent event) {
  if (main_ && !main_->isCurrent()) {
    // Weak, so a waiting report doesn't prolong the bridge's life; if the bridge is gone by then,
    // the report is discarded.
    std::weak_ptr<FVPEventBridge> weak = weak_from_this();
    main_->async([weak, event = std::move(event)]() mutable {
      if (auto self = weak.lock()) self->sendOrQueue(std::move(event));
    });
    return;
  }
  if (eventSink_) {
    eventSink_(event);
    return;
  }
  if (!queuedEvents_) return;
  auto& queue = *queuedEvents_;
  if (queue.size() >= kMaxQueuedEvents) {
    // The oldest event that can go goes; without one, a new one that can go is not kept.
    auto victim = std::find_if(queue.begin(), queue.end(),
                               [](const FlutterEvent& e) { return !mustBeKept(e); });
    // With "initialized" at the front of 256 events, the victim is the second one. If nothing can
    // go and the new event must be kept, the queue grows to 257.
    if (victim != queue.end()) {
      queue.erase(victim);
      ++dropped_;
    } else if (!mustBeKept(event)) {
      ++dropped_;
      return;
    }
  }
  queue.push_back(std::move(event));
}

void FVPEventBridge::videoPlayerDidInitializeWithDuration(int64_t duration,
                                                          platform::media::CGSize size) {
  // The duration travels as an integer, the width and height as doubles.
  sendOrQueue(Value(Map{{"event", "initialized"},
                        {"duration", duration},
                        {"width", size.width},
                        {"height", size.height}}));
}

void FVPEventBridge::videoPlayerDidErrorWithMessage(const std::string& message) {
  sendOrQueue(FlutterError::errorWithCode("VideoError", message));
}

void FVPEventBridge::videoPlayerDidComplete() { sendOrQueue(Value(Map{{"event", "completed"}})); }

void FVPEventBridge::videoPlayerDidStartBuffering() {
  sendOrQueue(Value(Map{{"event", "bufferingStart"}}));
}

void FVPEventBridge::videoPlayerDidEndBuffering() {
  sendOrQueue(Value(Map{{"event", "bufferingEnd"}}));
}

void FVPEventBridge::videoPlayerDidUpdateBufferRegions(const platform::List& regions) {
  sendOrQueue(Value(Map{{"event", "bufferingUpdate"}, {"values", Value(regions)}}));
}

void FVPEventBridge::videoPlayerDidSetPlaying(bool playing) {
  sendOrQueue(Value(Map{{"event", "isPlayingStateUpdate"}, {"isPlaying", playing}}));
}

// Detaches the bridge from its channel without sending an event; a later listen on the channel
// fails.
void FVPEventBridge::videoPlayerWasDisposed() { eventChannel_->setStreamHandler(nullptr); }

}  // namespace plugins::video_player
