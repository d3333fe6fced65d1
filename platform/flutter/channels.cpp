/*
 * Carries method calls, event streams and plain messages over a binary messenger, using a codec to
 * turn values into bytes and back. Incoming bytes are decoded, passed to the host's handler and
 * answered through the messenger's reply function; outgoing calls and messages are encoded first
 * and not sent when that fails. The installed closures copy the codec and the name and do not
 * refer to the channel object, so they can outlive it. Empty bytes have a meaning of their own: no
 * implementation in a method reply, end of stream in an event.
 */
#include "platform/flutter/channels.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/log/log.h"

namespace platform::flutter {

namespace {

const log::Logger& logger() {
  static const log::Logger l("io.flutter", "channels");
  return l;
}

// The method and event channel constructors pass their codec through here, which is why later code
// uses codec_ without a null check.
std::shared_ptr<const FlutterMethodCodec> orStandard(std::shared_ptr<const FlutterMethodCodec> c) {
  return c ? std::move(c) : FlutterStandardMethodCodec::sharedInstance();
}

// A reply the codec cannot write becomes empty bytes and a log line, so the caller on the other
// side still gets an answer and is not left waiting.
Bytes encodeOrEmpty(const Result<Bytes>& encoded, const std::string& channel) {
  if (encoded.ok()) return *encoded;
  logger().write(log::Type::Error, "Failed to encode a reply on channel " + channel + ": " +
                                       encoded.error().description);
  return {};
}

// Turns an escaping exception into an error the Dart side can see.
FlutterError errorFromException(std::exception_ptr e) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. Exception is tried before
    // std::exception so that its name is kept as the error code; the other branches share the code
    // "error".
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    return FlutterError::errorWithCode(ex.name(), ex.reason());
  } catch (const std::exception& ex) {
    return FlutterError::errorWithCode("error", ex.what());
  } catch (...) {
    return FlutterError::errorWithCode("error", "Unknown exception");
  }
}

}  // namespace

const Value& FlutterMethodResult::value() const {
  // An error or not-implemented result holds no Value, so the shared null value is returned in its
  // place.
  if (const Value* v = std::get_if<Value>(&v_)) return *v;
  return nullValue();
}

// ---- method channel

FlutterMethodChannel::FlutterMethodChannel(std::string name,
                                           std::shared_ptr<FlutterBinaryMessenger> messenger,
                                           std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)),
      messenger_(std::move(messenger)),
      codec_(orStandard(std::move(codec))) {}

std::shared_ptr<FlutterMethodChannel> FlutterMethodChannel::methodChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterMethodChannel>(std::move(name), std::move(messenger),
                                                std::move(codec));
}

void FlutterMethodChannel::setMethodCallHandler(FlutterMethodCallHandler handler) {
  if (!messenger_) return;
  // Null has to be passed on as null: wrapped in the closure below it would count as an installed
  // handler, and the channel would not be cleared.
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  // Local copies keep this out of the closure, which may run after the channel object is
  // destroyed.
  auto codec = codec_;
  std::string name = name_;
  messenger_->setMessageHandlerOnChannel(
      name_,
      [handler = std::move(handler), codec, name](const Bytes& message, FlutterBinaryReply reply) {
        auto call = codec->decodeMethodCall(message);
        // An unreadable call never reaches the handler, but it is still answered, with the codec's
        // description of what was wrong.
        if (!call.ok()) {
          reply(encodeOrEmpty(codec->encodeErrorEnvelope(FlutterError::errorWithCode(
                                  "invalid_call", call.error().description)),
                              name));
          return;
        }
        // Copies of the result function share this flag through the pointer, so one answer counts
        // however often the function was copied and whichever thread calls it.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        FlutterResult result = [reply, codec, name, answered](FlutterMethodResult r) {
          // exchange() sets the flag and returns its old value in one step: the first caller gets
          // false and goes on, a second gets true and is only logged.
          if (answered->exchange(true)) {
            logger().write(log::Type::Error, "A result was sent twice on channel " + name);
            return;
          }
          if (r.isNotImplemented()) {
            reply(Bytes{});
          } else if (r.isError()) {
            reply(encodeOrEmpty(codec->encodeErrorEnvelope(r.error()), name));
          } else {
            reply(encodeOrEmpty(codec->encodeSuccessEnvelope(r.value()), name));
          }
        };
        try {
          // The handler may keep result and answer later. If it answers and then throws, the error
          // made below meets the flag already set and is logged as a second result.
          handler(*call, result);
        } catch (...) {
          result(errorFromException(std::current_exception()));
        }
      });
}

void FlutterMethodChannel::invokeMethod(const std::string& method, const Value& arguments,
                                        FlutterResult callback) {
  if (!messenger_) return;
  auto encoded = codec_->encodeMethodCall({method, arguments});
  if (!encoded.ok()) {
    logger().write(log::Type::Error, "Failed to encode a call of " + method + " on channel " +
                                         name_ + ": " + encoded.error().description);
    // Runs before invokeMethod returns, unlike a reply from the Dart side, so a caller must be
    // ready for its callback at this point.
    if (callback) callback(FlutterError::errorWithCode("encoding", encoded.error().description));
    return;
  }
  if (!callback) {
    messenger_->sendOnChannel(name_, *encoded);
    return;
  }
  auto codec = codec_;
  messenger_->sendOnChannel(name_, *encoded, [codec, callback](const Bytes& reply) {
    // Empty bytes are not an envelope, so they must be caught before decoding; otherwise a missing
    // handler could not be told from a damaged reply.
    if (reply.empty()) {
      callback(FlutterMethodNotImplemented);
      return;
    }
    auto envelope = codec->decodeEnvelope(reply);
    // An envelope that cannot be read gets the code invalid_reply, made here on the host. An error
    // envelope that can be read passes on the Dart side's own error.
    if (!envelope.ok()) {
      callback(FlutterError::errorWithCode("invalid_reply", envelope.error().description));
    } else if (envelope->success) {
      callback(envelope->result);
    } else {
      callback(envelope->error);
    }
  });
}

// ---- event channel

FlutterEventChannel::FlutterEventChannel(std::string name,
                                         std::shared_ptr<FlutterBinaryMessenger> messenger,
                                         std::shared_ptr<const FlutterMethodCodec> codec)
    : name_(std::move(name)),
      messenger_(std::move(messenger)),
      codec_(orStandard(std::move(codec))) {}

std::shared_ptr<FlutterEventChannel> FlutterEventChannel::eventChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMethodCodec> codec) {
  return std::make_shared<FlutterEventChannel>(std::move(name), std::move(messenger),
                                               std::move(codec));
}

namespace {

// The stream's state, shared by the channel's message handler and the sinks it hands out.
struct StreamState {
  // Guards both fields below. It is released before a handler or the messenger is called, so a
  // handler may send events from inside its listen callback without a deadlock.
  std::mutex mutex;
  uint64_t generation = 0;  // bumped on every listen and cancel; a sink of an older one is dead
  bool active = false;
};

}  // namespace

void FlutterEventChannel::setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler) {
  if (!messenger_) return;
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  // A fresh state for each handler set, so a new handler starts with no open stream whatever the
  // former one had.
  auto state = std::make_shared<StreamState>();
  auto codec = codec_;
  std::string name = name_;
  // The messenger holds the closure installed below, so a strong reference in it would make the
  // messenger keep itself alive.
  std::weak_ptr<FlutterBinaryMessenger> weakMessenger = messenger_;
  messenger_->setMessageHandlerOnChannel(
      name_,
      [handler, state, codec, name, weakMessenger](const Bytes& message, FlutterBinaryReply reply) {
        auto call = codec->decodeMethodCall(message);
        if (!call.ok()) {
          reply(encodeOrEmpty(codec->encodeErrorEnvelope(FlutterError::errorWithCode(
                                  "invalid_call", call.error().description)),
                              name));
          return;
        }
        // A thrown exception becomes an error value, so the code below treats a handler that
        // throws like one that returns an error.
        auto callSafely = [&](auto&& f) -> std::optional<FlutterError> {
          try {
            return f();
          } catch (...) {
            return errorFromException(std::current_exception());
          }
        };
        if (call->method == "listen") {
          bool wasActive;
          uint64_t generation;
          {
            // The stream is opened before the handler runs, so its sink already works inside
            // onListenWithArguments. Sinks from before go dead at the same moment: the first
            // listen gets generation 1, a second gets 2, and the sink holding 1 no longer matches.
            std::lock_guard lock(state->mutex);
            wasActive = state->active;
            state->active = true;
            generation = ++state->generation;
          }
          // A listen on an open stream restarts it.
          if (wasActive) callSafely([&] { return handler->onCancelWithArguments(Value()); });
          FlutterEventSink sink = [state, generation, codec, name,
                                   weakMessenger](const FlutterEvent& e) {
            {
              std::lock_guard lock(state->mutex);
              // Both tests are needed. A cancel or a newer listen changes the generation, but a
              // listen that failed leaves it as it was and only clears active.
              if (!state->active || state->generation != generation) return;
            }
            auto messenger = weakMessenger.lock();
            if (!messenger) return;
            if (e.isEnd()) {
              // The end of the stream is sent as empty bytes, without an envelope.
              messenger->sendOnChannel(name, Bytes{});
            } else if (e.isError()) {
              messenger->sendOnChannel(name,
                                       encodeOrEmpty(codec->encodeErrorEnvelope(e.error()), name));
            } else {
              messenger->sendOnChannel(
                  name, encodeOrEmpty(codec->encodeSuccessEnvelope(e.value()), name));
            }
          };
          auto error =
              callSafely([&] { return handler->onListenWithArguments(call->arguments, sink); });
          if (error) {
            std::lock_guard lock(state->mutex);
            // Another listen may have come in while the handler ran. If listen 1 fails when the
            // generation is already 2, the open stream belongs to the newer listen and must stay
            // active.
            if (state->generation == generation) state->active = false;
          }
          // Events sent from inside the listen callback reach the messenger before this answer
          // does.
          reply(encodeOrEmpty(
              error ? codec->encodeErrorEnvelope(*error) : codec->encodeSuccessEnvelope(Value()),
              name));
        } else if (call->method == "cancel") {
          bool wasActive;
          {
            // The stream is closed before the handler hears of it, so an event sent during
            // onCancelWithArguments is dropped.
            std::lock_guard lock(state->mutex);
            wasActive = state->active;
            state->active = false;
            ++state->generation;
          }
          // A cancel without a stream, such as the second of two in a row, gets an error and the
          // handler is not called.
          if (!wasActive) {
            reply(encodeOrEmpty(codec->encodeErrorEnvelope(FlutterError::errorWithCode(
                                    "error", "No active stream to cancel")),
                                name));
            return;
          }
          // An error here is reported to the Dart side, but the stream stays closed.
          auto error = callSafely([&] { return handler->onCancelWithArguments(call->arguments); });
          reply(encodeOrEmpty(
              error ? codec->encodeErrorEnvelope(*error) : codec->encodeSuccessEnvelope(Value()),
              name));
        } else {
          // A method other than listen and cancel is answered as not implemented.
          reply(Bytes{});
        }
      });
}

// ---- basic message channel

FlutterBasicMessageChannel::FlutterBasicMessageChannel(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMessageCodec> codec)
    : name_(std::move(name)),
      messenger_(std::move(messenger)),
      codec_(codec ? std::move(codec) : FlutterStandardMessageCodec::sharedInstance()) {}

std::shared_ptr<FlutterBasicMessageChannel> FlutterBasicMessageChannel::messageChannelWithName(
    std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
    std::shared_ptr<const FlutterMessageCodec> codec) {
  return std::make_shared<FlutterBasicMessageChannel>(std::move(name), std::move(messenger),
                                                      std::move(codec));
}

void FlutterBasicMessageChannel::sendMessage(const Value& message, FlutterReply callback) {
  if (!messenger_) return;
  auto encoded = codec_->encode(message);
  if (!encoded.ok()) {
    logger().write(log::Type::Error, "Failed to encode a message on channel " + name_ + ": " +
                                         encoded.error().description);
    // A basic message has no error form, so failure is reported as a null value, which the caller
    // cannot tell from a real null answer.
    if (callback) callback(Value());
    return;
  }
  if (!callback) {
    messenger_->sendOnChannel(name_, *encoded);
    return;
  }
  auto codec = codec_;
  messenger_->sendOnChannel(name_, *encoded, [codec, callback](const Bytes& reply) {
    auto decoded = codec->decode(reply);
    // A reply that cannot be decoded also becomes null, and it is not logged.
    callback(decoded.ok() ? *decoded : Value());
  });
}

void FlutterBasicMessageChannel::setMessageHandler(FlutterMessageHandler handler) {
  if (!messenger_) return;
  // As on the method channel, null must reach the messenger unwrapped in order to remove the
  // handler.
  if (!handler) {
    messenger_->setMessageHandlerOnChannel(name_, nullptr);
    return;
  }
  auto codec = codec_;
  std::string name = name_;
  messenger_->setMessageHandlerOnChannel(
      name_,
      [handler = std::move(handler), codec, name](const Bytes& message, FlutterBinaryReply reply) {
        auto decoded = codec->decode(message);
        if (!decoded.ok()) {
          logger().write(log::Type::Error, "Dropped an undecodable message on channel " + name +
                                               ": " + decoded.error().description);
          // The sender still gets an answer, though an empty one, and the handler is not run.
          reply(Bytes{});
          return;
        }
        try {
          // The handler may keep the reply function and answer later. No flag guards against a
          // second answer here; that rests on the messenger's rule that later calls of a reply
          // have no effect.
          handler(*decoded, [reply, codec, name](const Value& answer) {
            reply(encodeOrEmpty(codec->encode(answer), name));
          });
        } catch (const std::exception& e) {
          logger().write(log::Type::Error,
                         "A message handler threw on channel " + name + ": " + e.what());
          reply(Bytes{});
        } catch (...) {
          logger().write(log::Type::Error, "A message handler threw on channel " + name);
          reply(Bytes{});
        }
      });
}

}  // namespace platform::flutter
