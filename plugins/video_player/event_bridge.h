// What a player reports, and the bridge that turns each report into an event on the player's
// own event channel, keeping events that come before the Dart side listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/flutter/channels.h"
#include "platform/media/core_media.h"

namespace plugins::video_player {

class FVPVideoEventListener {
 public:
  virtual ~FVPVideoEventListener() = default;
  virtual void videoPlayerDidInitializeWithDuration(int64_t duration,
                                                    platform::media::CGSize size) = 0;
  virtual void videoPlayerDidErrorWithMessage(const std::string& message) = 0;
  virtual void videoPlayerDidComplete() = 0;
  virtual void videoPlayerDidStartBuffering() = 0;
  virtual void videoPlayerDidEndBuffering() = 0;
  // One [start, duration] pair of milliseconds per loaded range.
  virtual void videoPlayerDidUpdateBufferRegions(const platform::List& regions) = 0;
  virtual void videoPlayerDidSetPlaying(bool playing) = 0;
  virtual void videoPlayerWasDisposed() = 0;
};

class FVPEventBridge : public platform::flutter::FlutterStreamHandler,
                       public FVPVideoEventListener,
                       public std::enable_shared_from_this<FVPEventBridge> {
 public:
  // Events kept while nobody listens; past this the oldest are dropped and counted, except
  // "initialized" and errors, which are always kept (a player sends one "initialized" and an
  // error per failure, so they stay few).
  static constexpr size_t kMaxQueuedEvents = 256;

  static std::shared_ptr<FVPEventBridge> initWithMessenger(
      const std::shared_ptr<platform::flutter::FlutterBinaryMessenger>& messenger,
      const std::string& channelName);

  std::optional<platform::flutter::FlutterError> onListenWithArguments(
      const platform::Value& arguments, platform::flutter::FlutterEventSink events) override;
  std::optional<platform::flutter::FlutterError> onCancelWithArguments(
      const platform::Value& arguments) override;

  void videoPlayerDidInitializeWithDuration(int64_t duration,
                                            platform::media::CGSize size) override;
  void videoPlayerDidErrorWithMessage(const std::string& message) override;
  void videoPlayerDidComplete() override;
  void videoPlayerDidStartBuffering() override;
  void videoPlayerDidEndBuffering() override;
  void videoPlayerDidUpdateBufferRegions(const platform::List& regions) override;
  void videoPlayerDidSetPlaying(bool playing) override;
  void videoPlayerWasDisposed() override;

  const std::shared_ptr<platform::flutter::FlutterEventChannel>& eventChannel() const {
    return eventChannel_;
  }
  size_t queuedEventCount() const { return queuedEvents_ ? queuedEvents_->size() : 0; }
  // Events dropped because the queue was full.
  size_t droppedEventCount() const { return dropped_; }

 private:
  FVPEventBridge() = default;
  // Sends at once while listened to, else queues; always from the main queue.
  void sendOrQueue(platform::flutter::FlutterEvent event);

  platform::QueuePtr main_;
  std::shared_ptr<platform::flutter::FlutterEventChannel> eventChannel_;
  platform::flutter::FlutterEventSink eventSink_;
  // None once a cancel has dropped it.
  std::optional<std::deque<platform::flutter::FlutterEvent>> queuedEvents_;
  size_t dropped_ = 0;
};

}  // namespace plugins::video_player
