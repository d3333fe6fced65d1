// The Dart side of an engine in tests: sends messages and method calls to the host's channels,
// records what the host sends back, and answers host calls when told how.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/engine.h"
#include "platform/flutter/standard_codec.h"

namespace testkit {

class DartPeer : public platform::flutter::DartEndpoint,
                 public std::enable_shared_from_this<DartPeer> {
 public:
  // Attaches a new peer as the engine's Dart side. `pump` runs the main queue's work (the
  // ScopedEnv's drain, say); without one the peer pumps the real main run loop.
  static std::shared_ptr<DartPeer> attach(
      const std::shared_ptr<platform::flutter::FlutterEngine>& engine,
      std::function<void()> pump = nullptr);

  // Sends raw bytes and pumps until the reply comes; none when it never does.
  std::optional<platform::Bytes> send(const std::string& channel, const platform::Bytes& message);

  struct MethodReply {
    bool answered = false;
    bool notImplemented = false;  // an empty reply: no handler, or not implemented
    bool success = false;
    platform::Value result;
    platform::flutter::FlutterError error;
  };
  MethodReply invokeMethod(const std::string& channel, const std::string& method,
                           const platform::Value& arguments = {},
                           const platform::flutter::FlutterMethodCodec& codec =
                               *platform::flutter::FlutterStandardMethodCodec::sharedInstance());
  // A basic message; the reply decoded with the same codec (none when no reply came).
  std::optional<platform::Value> sendMessage(
      const std::string& channel, const platform::Value& message,
      const platform::flutter::FlutterMessageCodec& codec =
          *platform::flutter::FlutterStandardMessageCodec::sharedInstance());
  MethodReply listen(const std::string& channel, const platform::Value& arguments = {});
  MethodReply cancel(const std::string& channel, const platform::Value& arguments = {});

  // What the host sent, in order.
  std::vector<platform::Bytes> received(const std::string& channel) const;
  // Host messages on `channel` read as event envelopes (an empty one ends the stream).
  std::vector<platform::flutter::FlutterEvent> events(const std::string& channel) const;
  // Host messages on `channel` read as method calls.
  std::vector<platform::flutter::FlutterMethodCall> calls(const std::string& channel) const;
  void clearReceived();

  // Answers host messages on `channel`; without a handler the host gets the empty reply.
  void setHandler(const std::string& channel,
                  std::function<platform::Bytes(const platform::Bytes&)> handler);

  void handleHostMessage(const std::string& channel, const platform::Bytes& message,
                         platform::flutter::FlutterBinaryReply reply) override;

 private:
  DartPeer(std::weak_ptr<platform::flutter::FlutterEngine> engine, std::function<void()> pump);
  void pumpUntil(const std::function<bool()>& done);

  std::weak_ptr<platform::flutter::FlutterEngine> engine_;
  std::function<void()> pump_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, platform::Bytes>> received_;
  std::map<std::string, std::function<platform::Bytes(const platform::Bytes&)>> handlers_;
};

}  // namespace testkit
