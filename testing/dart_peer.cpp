/*
 * Plays the Dart end of a FlutterEngine for tests. Traffic towards the host goes through send,
 * which hands bytes to the engine and pumps until the reply callback fills a shared slot; method
 * calls and basic messages are codec layers over it. Traffic from the host lands in
 * handleHostMessage, which logs it and answers through a handler if one is set, and received,
 * events and calls read that log back. mutex_ guards both the log and the handlers.
 */
#include "testing/dart_peer.h"

#include <chrono>

#include "platform/dispatch/dispatch.h"
#include "testing/wait.h"

namespace testkit {

using platform::Bytes;
using platform::Value;
using namespace platform::flutter;

// The constructor is private and the engine is given a shared_ptr, so registration happens here,
// once the peer is already owned.
std::shared_ptr<DartPeer> DartPeer::attach(const std::shared_ptr<FlutterEngine>& engine,
                                           std::function<void()> pump) {
  std::shared_ptr<DartPeer> peer(new DartPeer(engine, std::move(pump)));
  engine->attachDartEndpoint(peer);
  return peer;
}

DartPeer::DartPeer(std::weak_ptr<FlutterEngine> engine, std::function<void()> pump)
    : engine_(std::move(engine)), pump_(std::move(pump)) {}

void DartPeer::pumpUntil(const std::function<bool()>& done) {
  // A manual pump runs everything runnable at once; a real run loop gets a generous bound.
  if (pump_) {
    // done is not consulted here: a reply that this one pump does not deliver counts as no reply.
    pump_();
    return;
  }
  const auto deadline = hangDeadline();
  while (!done() && std::chrono::steady_clock::now() < deadline) platform::RunLoop::runFor(0.01);
}

std::optional<Bytes> DartPeer::send(const std::string& channel, const Bytes& message) {
  auto engine = engine_.lock();
  // engine_ is weak, so the peer does not keep the engine alive; once it is gone the result is
  // none, without any pumping.
  if (!engine) return std::nullopt;
  // The callback shares ownership of the slot, since a reply may still arrive after send has given
  // up and returned.
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<Bytes>>>();
  engine->dispatchFromDart(channel, message, [slot](const Bytes& reply) {
    std::lock_guard lock(slot->first);
    slot->second = reply;
  });
  auto answered = [slot] {
    std::lock_guard lock(slot->first);
    return slot->second.has_value();
  };
  pumpUntil(answered);
  std::lock_guard lock(slot->first);
  return slot->second;
}

namespace {

// No reply leaves every flag false, an empty one sets answered and notImplemented, and bytes the
// codec cannot decode set answered with an "undecodable" error. Only a decoded envelope can set
// success.
DartPeer::MethodReply readReply(const std::optional<Bytes>& reply,
                                const FlutterMethodCodec& codec) {
  DartPeer::MethodReply out;
  if (!reply) return out;
  out.answered = true;
  if (reply->empty()) {
    out.notImplemented = true;
    return out;
  }
  auto envelope = codec.decodeEnvelope(*reply);
  if (!envelope.ok()) {
    out.error = FlutterError::errorWithCode("undecodable", envelope.error().description);
    return out;
  }
  out.success = envelope->success;
  out.result = envelope->result;
  out.error = envelope->error;
  return out;
}

}  // namespace

DartPeer::MethodReply DartPeer::invokeMethod(const std::string& channel, const std::string& method,
                                             const Value& arguments,
                                             const FlutterMethodCodec& codec) {
  auto encoded = codec.encodeMethodCall({method, arguments});
  // A call that cannot be encoded is never sent and looks the same as one without a reply:
  // answered stays false.
  if (!encoded.ok()) return {};
  return readReply(send(channel, *encoded), codec);
}

std::optional<Value> DartPeer::sendMessage(const std::string& channel, const Value& message,
                                           const FlutterMessageCodec& codec) {
  auto encoded = codec.encode(message);
  if (!encoded.ok()) return std::nullopt;
  auto reply = send(channel, *encoded);
  if (!reply) return std::nullopt;
  auto decoded = codec.decode(*reply);
  // None therefore covers a failed encode, a missing reply and an undecodable reply alike.
  if (!decoded.ok()) return std::nullopt;
  return *decoded;
}

DartPeer::MethodReply DartPeer::listen(const std::string& channel, const Value& arguments) {
  return invokeMethod(channel, "listen", arguments);
}

DartPeer::MethodReply DartPeer::cancel(const std::string& channel, const Value& arguments) {
  return invokeMethod(channel, "cancel", arguments);
}

std::vector<Bytes> DartPeer::received(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const auto& [c, b] : received_) {
    if (c == channel) out.push_back(b);
  }
  return out;
}

std::vector<FlutterEvent> DartPeer::events(const std::string& channel) const {
  std::vector<FlutterEvent> out;
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  for (const auto& b : received(channel)) {
    if (b.empty()) {
      out.emplace_back(FlutterEndOfEventStream);
      continue;
    }
    auto envelope = codec->decodeEnvelope(b);
    if (!envelope.ok()) {
      out.emplace_back(FlutterError::errorWithCode("undecodable", envelope.error().description));
    } else if (envelope->success) {
      out.emplace_back(envelope->result);
    } else {
      out.emplace_back(envelope->error);
    }
  }
  return out;
}

std::vector<FlutterMethodCall> DartPeer::calls(const std::string& channel) const {
  std::vector<FlutterMethodCall> out;
  auto codec = FlutterStandardMethodCodec::sharedInstance();
  for (const auto& b : received(channel)) {
    auto call = codec->decodeMethodCall(b);
    // Bytes that do not decode as a method call are skipped, so indexes here can differ from those
    // in received.
    if (call.ok()) out.push_back(*call);
  }
  return out;
}

void DartPeer::clearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

void DartPeer::setHandler(const std::string& channel, std::function<Bytes(const Bytes&)> handler) {
  std::lock_guard lock(mutex_);
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void DartPeer::handleHostMessage(const std::string& channel, const Bytes& message,
                                 FlutterBinaryReply reply) {
  // The handler is copied under the lock and called after its release, so it may itself call
  // setHandler or received; with the non-recursive mutex_ still held, that would deadlock.
  std::function<Bytes(const Bytes&)> handler;
  {
    std::lock_guard lock(mutex_);
    received_.emplace_back(channel, message);
    auto it = handlers_.find(channel);
    if (it != handlers_.end()) handler = it->second;
  }
  if (reply) reply(handler ? handler(message) : Bytes{});
}

}  // namespace testkit
