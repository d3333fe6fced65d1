/*
 * Runs the method, event and basic message channels against a FakeMessenger, mostly on the paths
 * where something is missing, malformed or throws. Calls toward the host go through fromDart,
 * which returns the handler's reply bytes, or no value when nothing answered. Calls toward Dart
 * are recorded in sent, and dartAnswer supplies their reply. The tests keep two outcomes apart: a
 * reply that is absent and a reply that is present but empty. Cases that must leave a trace in the
 * log read it through ScopedEnv.
 */
#include "platform/flutter/channels.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/flutter/fake_messenger_test_support.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

const FlutterStandardMethodCodec& methodCodec() {
  return *FlutterStandardMethodCodec::sharedInstance();
}

// The encoding result is dereferenced unchecked, so pass only arguments the standard codec can
// carry. The tests that need a value it refuses hand a Date to the channel instead.
Bytes call(const std::string& method, const Value& arguments = {}) {
  return *methodCodec().encodeMethodCall({method, arguments});
}

// Fails the test when the reply is absent or unreadable, yet still returns an envelope so the
// caller's later checks can run. EXPECT is used because the ASSERT macros need a function
// returning void.
FlutterEnvelope envelope(const std::optional<Bytes>& reply) {
  EXPECT_TRUE(reply.has_value());
  auto e = methodCodec().decodeEnvelope(reply.value_or(Bytes{}));
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().description);
  return e.ok() ? *e : FlutterEnvelope{};
}

// A null messenger is a supported state: handlers can be set and removed, and outgoing calls are
// dropped without reporting an error. An encoding failure differs, because that one does run the
// callback.
TEST(Channels, WithoutAMessengerNothingIsSentAndNoCallbackRuns) {
  bool called = false;
  FlutterMethodChannel method("m", nullptr);
  method.setMethodCallHandler([](const FlutterMethodCall&, FlutterResult) {});
  method.setMethodCallHandler(nullptr);
  method.invokeMethod("x", 1, [&](FlutterMethodResult) { called = true; });
  FlutterEventChannel events("e", nullptr);
  events.setStreamHandler(nullptr);
  FlutterBasicMessageChannel basic("b", nullptr);
  basic.setMessageHandler([](const Value&, FlutterReply) {});
  basic.setMessageHandler(nullptr);
  basic.sendMessage(1, [&](const Value&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Channels, RemovingAHandlerLeavesTheChannelUnanswered) {
  auto messenger = std::make_shared<FakeMessenger>();
  FlutterMethodChannel method("m", messenger);
  method.setMethodCallHandler([](const FlutterMethodCall&, FlutterResult r) { r(1); });
  method.setMethodCallHandler(nullptr);
  FlutterBasicMessageChannel basic("b", messenger);
  basic.setMessageHandler([](const Value&, FlutterReply r) { r(1); });
  basic.setMessageHandler(nullptr);
  FlutterEventChannel events("e", messenger);
  events.setStreamHandler(nullptr);
  // Setting null has to erase the entry in the messenger rather than store an empty function. That
  // is why the call below gets no value at all instead of an empty reply.
  EXPECT_TRUE(messenger->handlers.empty());
  EXPECT_FALSE(messenger->fromDart("m", call("x")).has_value());
}

TEST(MethodChannel, WhatAHandlerThrowsOrAnswersBadlyReachesTheDartSideAsAnError) {
  struct Case {
    const char* name;
    std::function<void(FlutterResult)> handler;
    bool success;
    std::string code;
    std::optional<std::string> message;
  };
  // The code and message columns count only where success is false. A platform exception keeps its
  // own name as the code, while other throws share the code "error", with the text of what() or a
  // fixed text when there is none.
  const Case cases[] = {
      {"platform exception",
       [](FlutterResult) { throw Exception(kInvalidArgumentException, "bad argument"); }, false,
       kInvalidArgumentException, "bad argument"},
      {"standard exception", [](FlutterResult) { throw std::runtime_error("boom"); }, false,
       "error", "boom"},
      {"anything else", [](FlutterResult) { throw 7; }, false, "error", "Unknown exception"},
      {"answered twice: the first answer holds",
       [](FlutterResult r) {
         // The reply is sent by the first call, so the envelope must carry a success with 1. The
         // error that follows must neither replace it nor reach the messenger as a second reply.
         r(1);
         r(FlutterError::errorWithCode("late"));
       },
       true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto messenger = std::make_shared<FakeMessenger>();
    FlutterMethodChannel channel("m", messenger);
    channel.setMethodCallHandler([&](const FlutterMethodCall&, FlutterResult r) { c.handler(r); });
    auto e = envelope(messenger->fromDart("m", call("x")));
    EXPECT_EQ(e.success, c.success) << c.name;
    if (!c.success) {
      EXPECT_EQ(e.error.code, c.code) << c.name;
      EXPECT_EQ(e.error.message, c.message) << c.name;
    } else {
      EXPECT_TRUE(e.result.identical(Value(1))) << c.name;
    }
  }
}

// Date is a type the standard codec refuses. The Dart side is still released, with a reply that is
// present but holds no bytes, and the log names the channel.
TEST(MethodChannel, AnAnswerTheCodecCannotCarryIsAnEmptyReplyAndALogLine) {
  testkit::ScopedEnv env;
  auto messenger = std::make_shared<FakeMessenger>();
  FlutterMethodChannel channel("m", messenger);
  channel.setMethodCallHandler([](const FlutterMethodCall&, FlutterResult r) { r(Date{1}); });
  auto reply = messenger->fromDart("m", call("x"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(env.log().contains("Failed to encode a reply on channel m"));
}

TEST(MethodChannel, ACallTheCodecCannotCarryIsNeverSent) {
  testkit::ScopedEnv env;
  auto messenger = std::make_shared<FakeMessenger>();
  FlutterMethodChannel channel("m", messenger);
  std::optional<FlutterMethodResult> answer;
  // With a callback the failure comes back as an "encoding" error before invokeMethod returns. The
  // second call has no callback, so it shows that a null one is tolerated on this path.
  channel.invokeMethod("x", Value(Date{1}), [&](FlutterMethodResult r) { answer = r; });
  channel.invokeMethod("y", Value(Date{1}));
  EXPECT_TRUE(messenger->sent.empty());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->isError());
  EXPECT_EQ(answer->error().code, "encoding");
  // value() may be asked of an error result and then gives a null Value. The matching error()
  // reads the variant directly and would throw std::bad_variant_access on a value.
  EXPECT_TRUE(answer->value().isNull());
  EXPECT_TRUE(env.log().contains("Failed to encode a call of x on channel m"));

  // A reply the codec cannot read is an error of its own.
  messenger->dartAnswer = [](const Bytes&) { return Bytes{0x07}; };
  // This call can be encoded and is sent, so the failure lies in the answer alone. The callback
  // overwrites the earlier "encoding" result in the same variable.
  channel.invokeMethod("z", 1, [&](FlutterMethodResult r) { answer = r; });
  ASSERT_TRUE(answer->isError());
  EXPECT_EQ(answer->error().code, "invalid_reply");
}

// Keeps the sink where the tests can reach it, so they can push events at moments a stream handler
// normally would not: after a failed listen, after a cancel, or after the messenger is gone.
class ScriptedStream : public FlutterStreamHandler {
 public:
  std::optional<FlutterError> onListenWithArguments(const Value&, FlutterEventSink s) override {
    // The sink is stored before the throw, otherwise the test of a failed listen would have no
    // sink to push into.
    sink = std::move(s);
    if (throwOnListen) throw std::runtime_error("cannot listen");
    return std::nullopt;
  }
  std::optional<FlutterError> onCancelWithArguments(const Value&) override {
    if (throwOnCancel) throw Exception("StreamException", "cannot cancel");
    return std::nullopt;
  }
  FlutterEventSink sink;
  bool throwOnListen = false;
  bool throwOnCancel = false;
};

// The steps build on one another with a single stream object. No event is pushed while the stream
// is open, so sent has to stay empty from start to end.
TEST(EventChannel, MalformedUnknownAndThrowingCallsAreAnswered) {
  auto messenger = std::make_shared<FakeMessenger>();
  FlutterEventChannel channel("e", messenger);
  auto stream = std::make_shared<ScriptedStream>();
  channel.setStreamHandler(stream);

  auto malformed = envelope(messenger->fromDart("e", Bytes{0x07, 0x05}));
  EXPECT_FALSE(malformed.success);
  EXPECT_EQ(malformed.error.code, "invalid_call");

  // A readable call with a method other than listen or cancel gets the empty reply, whereas
  // unreadable bytes get an error envelope.
  auto unknown = messenger->fromDart("e", call("pause"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());

  stream->throwOnListen = true;
  auto listen = envelope(messenger->fromDart("e", call("listen")));
  EXPECT_FALSE(listen.success);
  EXPECT_EQ(listen.error.code, "error");
  EXPECT_EQ(listen.error.message, "cannot listen");
  stream->sink(1);
  EXPECT_TRUE(messenger->sent.empty()) << "a failed listen opens no stream";

  stream->throwOnListen = false;
  EXPECT_TRUE(envelope(messenger->fromDart("e", call("listen"))).success);
  stream->throwOnCancel = true;
  auto cancel = envelope(messenger->fromDart("e", call("cancel")));
  EXPECT_FALSE(cancel.success);
  EXPECT_EQ(cancel.error.code, "StreamException");
  EXPECT_EQ(cancel.error.message, "cannot cancel");
  // The sink came from the successful listen above. The handler's exception is reported to Dart,
  // but the channel closes the stream regardless, so 2 goes nowhere.
  stream->sink(2);
  EXPECT_TRUE(messenger->sent.empty()) << "the stream is closed even so";
}

// The stream outlives the inner scope, and with it the sink. The event 1 proves the sink worked
// while the messenger lived, so the silence afterwards comes from the messenger's end.
TEST(EventChannel, ASinkOutlivingItsMessengerSendsNothing) {
  auto stream = std::make_shared<ScriptedStream>();
  {
    auto messenger = std::make_shared<FakeMessenger>();
    FlutterEventChannel channel("e", messenger);
    channel.setStreamHandler(stream);
    ASSERT_TRUE(envelope(messenger->fromDart("e", call("listen"))).success);
    stream->sink(1);
    ASSERT_EQ(messenger->sent.size(), 1u);
    messenger->handlers.clear();  // the handler holds the stream, not the messenger
  }
  stream->sink(2);  // nowhere to go, and no crash
}

TEST(BasicMessageChannel, SendsToTheDartSideAndReadsItsReply) {
  testkit::ScopedEnv env;
  auto messenger = std::make_shared<FakeMessenger>();
  auto channel = FlutterBasicMessageChannel::messageChannelWithName("b", messenger, nullptr);
  const auto& codec = *FlutterStandardMessageCodec::sharedInstance();
  struct Case {
    const char* name;
    Value message;
    std::function<Bytes(const Bytes&)> dart;
    bool sent;
    Value reply;
  };
  // The callback runs in all four cases. An empty answer, an unreadable one and a message that was
  // never sent all arrive as a null Value, so the caller cannot tell them apart.
  const Case cases[] = {
      {"echoed", Value::list({1, "a"}), [](const Bytes& m) { return m; }, true,
       Value::list({1, "a"})},
      {"answered with nothing", 5, [](const Bytes&) { return Bytes{}; }, true, Value()},
      {"answered with garbage", 5, [](const Bytes&) { return Bytes{0x42}; }, true, Value()},
      {"a message the codec cannot carry", Value(Date{1}), nullptr, false, Value()},
  };
  for (const auto& c : cases) {
    messenger->sent.clear();
    messenger->dartAnswer = c.dart;
    std::optional<Value> reply;
    channel->sendMessage(c.message, [&](const Value& r) { reply = r; });
    ASSERT_EQ(messenger->sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(messenger->sent[0].channel, "b");
      EXPECT_EQ(messenger->sent[0].message, *codec.encode(c.message)) << c.name;
    }
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_TRUE(reply->identical(c.reply)) << c.name;
  }
  EXPECT_TRUE(env.log().contains("Failed to encode a message on channel b"));

  // Without a callback the message must still go out with the same encoding.
  messenger->sent.clear();
  channel->sendMessage("no reply wanted");
  ASSERT_EQ(messenger->sent.size(), 1u);
  EXPECT_EQ(messenger->sent[0].message, *codec.encode("no reply wanted"));
}

// A basic message has no error envelope, so the exception text can only go to the log while the
// sender gets an empty reply.
TEST(BasicMessageChannel, AThrowingHandlerAnswersWithNothingAndIsLogged) {
  testkit::ScopedEnv env;
  auto messenger = std::make_shared<FakeMessenger>();
  FlutterBasicMessageChannel channel("b", messenger);
  channel.setMessageHandler(
      [](const Value&, FlutterReply) { throw Exception("HandlerException", "no such record"); });
  auto reply = messenger->fromDart("b", *FlutterStandardMessageCodec::sharedInstance()->encode(1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(env.log().contains("A message handler threw on channel b: no such record"));
}

}  // namespace
}  // namespace platform::flutter
