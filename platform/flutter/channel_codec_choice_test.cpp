// A method or event channel speaks the codec it was given, and the standard one when given
// none: a package's own values cross only a channel made with a codec that knows them. A
// message no codec can carry is never sent, whether a reply is awaited or not.
#include <gtest/gtest.h>

#include "platform/flutter/channels.h"
#include "platform/flutter/fake_messenger_test_support.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// A value of a package's own type: marker 130 around a payload.
Value crate() { return taggedValue(130, Value::list({"crate", 7})); }

// Used for the Dart side in every case, and for the channel itself only where the case says so.
std::shared_ptr<const FlutterMethodCodec> genericCodec() {
  return FlutterStandardMethodCodec::codecWithReaderWriter(std::make_shared<GenericReaderWriter>());
}

// Records what a listen delivered and keeps the sink, so a test can send events after
// onListenWithArguments has returned. An empty listenedWith shows that the handler was never
// reached.
class Relay : public FlutterStreamHandler {
 public:
  std::optional<FlutterError> onListenWithArguments(const Value& arguments,
                                                    FlutterEventSink events) override {
    listenedWith = arguments;
    sink = std::move(events);
    return std::nullopt;
  }
  std::optional<FlutterError> onCancelWithArguments(const Value&) override { return std::nullopt; }
  std::optional<Value> listenedWith;
  FlutterEventSink sink;
};

// Each case sends a crate in both directions over a method channel and then over an event channel.
// The channel with the generic codec must pass it unchanged, while the others must refuse it with
// an error and not crash or send damaged data.
TEST(ChannelCodecChoice, AChannelGivenACodecSpeaksItAndOneGivenNoneTheStandardOne) {
  const auto generic = genericCodec();
  const auto standard = FlutterStandardMethodCodec::sharedInstance();
  struct Case {
    const char* name;
    std::shared_ptr<const FlutterMethodCodec> given;
    bool carriesCrates;  // what the channel's codec is: generic (true) or standard
  };
  // Passing no codec and passing the standard one must give the same results, which pins down the
  // fallback in the channels' constructors.
  const Case cases[] = {
      {"given the generic codec", generic, true},
      {"given none", nullptr, false},
      {"given the standard codec", standard, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto messenger = std::make_shared<FakeMessenger>();
    // Answers are read with the codec the channel is expected to use, while requests are written
    // with the generic one, so a channel that chose wrongly shows up in the checks below.
    const FlutterMethodCodec& speaks = c.carriesCrates ? *generic : *standard;

    // The Dart side calls the host with a crate; the host echoes what it was given.
    FlutterMethodChannel method("m", messenger, c.given);
    method.setMethodCallHandler(
        [](const FlutterMethodCall& call, FlutterResult result) { result(call.arguments); });
    // Since the crate is always written with the generic codec, a standard channel meets marker
    // byte 130, which it cannot read.
    auto reply = messenger->fromDart("m", *generic->encodeMethodCall({"echo", crate()}));
    ASSERT_TRUE(reply.has_value());
    auto answer = speaks.decodeEnvelope(*reply);
    ASSERT_TRUE(answer.ok());
    if (c.carriesCrates) {
      ASSERT_TRUE(answer->success);
      EXPECT_TRUE(answer->result.identical(crate())) << answer->result.description();
    } else {
      // Decoding fails before the handler runs, so no echo happens. The channel answers with its
      // own invalid_call code and the codec's description as the message.
      ASSERT_FALSE(answer->success);
      EXPECT_EQ(answer->error.code, "invalid_call");
      EXPECT_EQ(answer->error.message, "Unknown type byte 130");
    }

    // The host calls the Dart side with a crate.
    messenger->sent.clear();
    std::optional<FlutterMethodResult> outcome;
    // When encoding fails, the callback runs before invokeMethod returns, so outcome can be
    // checked straight away without a reply from the messenger.
    method.invokeMethod("show", crate(), [&](FlutterMethodResult r) { outcome = r; });
    if (c.carriesCrates) {
      ASSERT_EQ(messenger->sent.size(), 1u);
      auto sent = generic->decodeMethodCall(messenger->sent[0].message);
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(sent->method, "show");
      EXPECT_TRUE(sent->arguments.identical(crate()));
    } else {
      EXPECT_TRUE(messenger->sent.empty());
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(outcome->isError());
      EXPECT_EQ(outcome->error().code, "encoding");
    }

    // The Dart side listens with a crate and the stream sends one.
    messenger->sent.clear();
    auto relay = std::make_shared<Relay>();
    FlutterEventChannel events("e", messenger, c.given);
    events.setStreamHandler(relay);
    // The listen call carries the crate as its arguments, so a standard channel fails on the whole
    // call and never learns that it was a listen.
    auto listened = messenger->fromDart("e", *generic->encodeMethodCall({"listen", crate()}));
    ASSERT_TRUE(listened.has_value());
    auto listenAnswer = speaks.decodeEnvelope(*listened);
    ASSERT_TRUE(listenAnswer.ok());
    EXPECT_EQ(listenAnswer->success, c.carriesCrates);
    if (c.carriesCrates) {
      ASSERT_TRUE(relay->listenedWith.has_value());
      EXPECT_TRUE(relay->listenedWith->identical(crate()));
      // The stream is still open after the accepted listen, so the sink sends at once. The event
      // travels as a success envelope, which is why it is read with decodeEnvelope.
      relay->sink(crate());
      ASSERT_EQ(messenger->sent.size(), 1u);
      auto event = generic->decodeEnvelope(messenger->sent[0].message);
      ASSERT_TRUE(event.ok());
      ASSERT_TRUE(event->success);
      EXPECT_TRUE(event->result.identical(crate()));
    } else {
      EXPECT_FALSE(relay->listenedWith.has_value()) << "a call it cannot read opens no stream";
      EXPECT_FALSE(relay->sink);
    }
  }
}

// Both kinds of channel are made without a codec and given a bare Date, which the standard codecs
// do not write. The failure must be logged and, where a callback was given, reported to it.
TEST(ChannelCodecChoice, AMessageNoCodecCanCarryIsNeverSentWithOrWithoutAReplyAwaited) {
  testkit::ScopedEnv env;
  struct Case {
    const char* name;
    bool awaitsReply;
    // The second parameter is what a case's reply callback calls; the cases that await no reply
    // ignore it.
    std::function<void(const std::shared_ptr<FakeMessenger>&, std::function<void()>)> send;
    const char* logged;
  };
  const Case cases[] = {
      {"a basic message, no reply awaited", false,
       [](const auto& m, auto) { FlutterBasicMessageChannel("b", m).sendMessage(Value(Date{1})); },
       "Failed to encode a message on channel b"},
      {"a basic message, a reply awaited", true,
       [](const auto& m, auto replied) {
         FlutterBasicMessageChannel("b", m).sendMessage(Value(Date{1}),
                                                        [replied](const Value&) { replied(); });
       },
       "Failed to encode a message on channel b"},
      {"a method call, no reply awaited", false,
       [](const auto& m, auto) { FlutterMethodChannel("m", m).invokeMethod("at", Date{1}); },
       "Failed to encode a call of at on channel m"},
      {"a method call, a reply awaited", true,
       [](const auto& m, auto replied) {
         FlutterMethodChannel("m", m).invokeMethod("at", Date{1},
                                                   [replied](FlutterMethodResult) { replied(); });
       },
       "Failed to encode a call of at on channel m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto messenger = std::make_shared<FakeMessenger>();
    int replies = 0;
    // Two cases in a row expect the same text, so a line left by the first could make the second
    // pass.
    env.log().clear();
    c.send(messenger, [&] { ++replies; });
    EXPECT_TRUE(messenger->sent.empty());
    // The callback has run by the time send returns, because an encoding failure is reported
    // synchronously. The count also catches a callback that runs twice.
    EXPECT_EQ(replies, c.awaitsReply ? 1 : 0);
    EXPECT_TRUE(env.log().contains(c.logged));
  }
}

}  // namespace
}  // namespace platform::flutter
