// Method, event and basic message channels over a binary messenger.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/standard_codec.h"

namespace platform::flutter {

struct FlutterMethodNotImplementedType {};
inline constexpr FlutterMethodNotImplementedType FlutterMethodNotImplemented{};

// What a method call's result block takes: a value, an error, or "not implemented".
class FlutterMethodResult {
 public:
  FlutterMethodResult() = default;
  FlutterMethodResult(FlutterError error) : v_(std::move(error)) {}
  FlutterMethodResult(FlutterMethodNotImplementedType) : v_(FlutterMethodNotImplemented) {}
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::decay_t<T>, FlutterMethodResult>)FlutterMethodResult(T&& value)
      : v_(Value(std::forward<T>(value))) {}

  bool isValue() const { return v_.index() == 0; }
  bool isError() const { return v_.index() == 1; }
  bool isNotImplemented() const { return v_.index() == 2; }
  const Value& value() const;
  const FlutterError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Value, FlutterError, FlutterMethodNotImplementedType> v_;
};

// Called once per call; later calls are ignored.
using FlutterResult = std::function<void(FlutterMethodResult)>;
using FlutterMethodCallHandler = std::function<void(const FlutterMethodCall& call, FlutterResult)>;

class FlutterMethodChannel {
 public:
  FlutterMethodChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                       std::shared_ptr<const FlutterMethodCodec> codec = nullptr);
  static std::shared_ptr<FlutterMethodChannel> methodChannelWithName(
      std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMethodCodec> codec = nullptr);

  const std::string& name() const { return name_; }
  // A null handler removes it. A handler that throws answers with an error.
  void setMethodCallHandler(FlutterMethodCallHandler handler);
  // Host to Dart; with a callback the Dart side's answer comes back through it.
  void invokeMethod(const std::string& method, const Value& arguments = {},
                    FlutterResult callback = nullptr);

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMethodCodec> codec_;
};

struct FlutterEndOfEventStreamType {};
inline constexpr FlutterEndOfEventStreamType FlutterEndOfEventStream{};

// One event: a value, an error, or the end of the stream.
class FlutterEvent {
 public:
  FlutterEvent(FlutterError error) : v_(std::move(error)) {}
  FlutterEvent(FlutterEndOfEventStreamType) : v_(FlutterEndOfEventStream) {}
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::decay_t<T>, FlutterEvent>)FlutterEvent(T&& value)
      : v_(Value(std::forward<T>(value))) {}

  bool isValue() const { return v_.index() == 0; }
  bool isError() const { return v_.index() == 1; }
  bool isEnd() const { return v_.index() == 2; }
  const Value& value() const { return std::get<0>(v_); }
  const FlutterError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Value, FlutterError, FlutterEndOfEventStreamType> v_;
};

// A sink stops delivering once its stream is cancelled or listened to again.
using FlutterEventSink = std::function<void(const FlutterEvent&)>;

class FlutterStreamHandler {
 public:
  virtual ~FlutterStreamHandler() = default;
  virtual std::optional<FlutterError> onListenWithArguments(const Value& arguments,
                                                            FlutterEventSink events) = 0;
  virtual std::optional<FlutterError> onCancelWithArguments(const Value& arguments) = 0;
};

class FlutterEventChannel {
 public:
  FlutterEventChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                      std::shared_ptr<const FlutterMethodCodec> codec = nullptr);
  static std::shared_ptr<FlutterEventChannel> eventChannelWithName(
      std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMethodCodec> codec = nullptr);

  const std::string& name() const { return name_; }
  // The channel holds the handler strongly; null removes it.
  void setStreamHandler(std::shared_ptr<FlutterStreamHandler> handler);

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMethodCodec> codec_;
};

using FlutterReply = std::function<void(const Value& reply)>;
using FlutterMessageHandler = std::function<void(const Value& message, FlutterReply reply)>;

class FlutterBasicMessageChannel {
 public:
  FlutterBasicMessageChannel(std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
                             std::shared_ptr<const FlutterMessageCodec> codec = nullptr);
  static std::shared_ptr<FlutterBasicMessageChannel> messageChannelWithName(
      std::string name, std::shared_ptr<FlutterBinaryMessenger> messenger,
      std::shared_ptr<const FlutterMessageCodec> codec = nullptr);

  const std::string& name() const { return name_; }
  void sendMessage(const Value& message, FlutterReply callback = nullptr);
  // A null handler removes it. A message that cannot be decoded is answered with no data.
  void setMessageHandler(FlutterMessageHandler handler);

 private:
  std::string name_;
  std::shared_ptr<FlutterBinaryMessenger> messenger_;
  std::shared_ptr<const FlutterMessageCodec> codec_;
};

}  // namespace platform::flutter
