// A messenger for channel tests, shared by the test files of this folder.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/binary_messenger.h"

namespace platform::flutter {

// A messenger whose Dart side answers at once: what the host sends is recorded, and what the
// Dart side sends reaches the host's handler directly.
class FakeMessenger : public FlutterBinaryMessenger {
 public:
  struct Sent {
    std::string channel;
    Bytes message;
  };
  void sendOnChannel(const std::string& channel, const Bytes& message,
                     FlutterBinaryReply callback) override {
    sent.push_back({channel, message});
    if (callback) callback(dartAnswer ? dartAnswer(message) : Bytes{});
  }
  void setMessageHandlerOnChannel(const std::string& channel,
                                  FlutterBinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }
  // The Dart side sends `message`; nullopt when no handler is installed.
  std::optional<Bytes> fromDart(const std::string& channel, const Bytes& message) {
    auto it = handlers.find(channel);
    if (it == handlers.end()) return std::nullopt;
    std::optional<Bytes> answer;
    it->second(message, [&](const Bytes& reply) { answer = reply; });
    return answer;
  }

  std::vector<Sent> sent;
  std::map<std::string, FlutterBinaryMessageHandler> handlers;
  std::function<Bytes(const Bytes&)> dartAnswer;
};

}  // namespace platform::flutter
