// Raw channel messages between the host and the Dart side.
#pragma once

#include <functional>
#include <string>

#include "platform/foundation/value.h"

namespace platform::flutter {

// A reply with no data means "no handler" (or "not implemented" on a method channel).
using FlutterBinaryReply = std::function<void(const Bytes& reply)>;
// `reply` answers the message; calling it more than once has no effect, and a handler that
// drops it without calling it answers with no data.
using FlutterBinaryMessageHandler =
    std::function<void(const Bytes& message, FlutterBinaryReply reply)>;

class FlutterBinaryMessenger {
 public:
  virtual ~FlutterBinaryMessenger() = default;
  // Host to Dart. The callback, when given, runs once on the main queue with the reply.
  virtual void sendOnChannel(const std::string& channel, const Bytes& message,
                             FlutterBinaryReply callback = nullptr) = 0;
  // Installs, replaces or (with a null handler) removes the channel's handler. A call that is
  // running keeps the handler it started with.
  virtual void setMessageHandlerOnChannel(const std::string& channel,
                                          FlutterBinaryMessageHandler handler) = 0;
};

}  // namespace platform::flutter
