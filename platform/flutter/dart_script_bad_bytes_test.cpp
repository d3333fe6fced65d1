// Bytes a script cannot read, in replies to its steps and in what the host sends it, are
// printed as such and the script goes on to its end.
#include <gtest/gtest.h>

#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

class DartScriptBadBytes : public ::testing::Test {
 protected:
  void SetUp() override { engine = FlutterEngine::initWithName("razivozev"); }

  void run(std::string_view script) {
    DartScriptOptions options;
    options.output = [this](const std::string& line) { lines.push_back(line); };
    options.quit = [this](int code) { exitCode = code; };
    auto r = DartScriptRunner::parse(script, engine, options);
    ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    engine->attachDartEndpoint(*r);
    engine->runWithEntrypoint();
    env.drain();
  }
  // Replies `bytes` to whatever reaches `channel`.
  void answer(const std::string& channel, Bytes bytes) {
    engine->binaryMessenger()->setMessageHandlerOnChannel(
        channel, [bytes](const Bytes&, FlutterBinaryReply reply) { reply(bytes); });
  }
  static Bytes standard(const Value& v) {
    return *FlutterStandardMessageCodec::sharedInstance()->encode(v);
  }
  // The printed line whose `key` is `value` (null when there is none).
  std::optional<Value> lineWith(const std::string& key, const Value& value) {
    for (const auto& l : lines) {
      auto parsed = json::parse(l);
      if (parsed.ok() && (*parsed)[key].identical(value)) return *parsed;
    }
    return std::nullopt;
  }

  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  std::vector<std::string> lines;
  std::optional<int> exitCode;
};

TEST_F(DartScriptBadBytes, RepliesThatCannotBeReadArePrintedAsSuchAndTheStepsGoOn) {
  answer("raw/message", {0xff});
  answer("raw/method", {0x05});
  answer("dev.flutter.pigeon.shop.Api.noMessage", standard(Value::list({"E", 7, Value()})));
  answer("dev.flutter.pigeon.shop.Api.noCode", standard(Value::list({5, "m", Value()})));
  answer("plain/three", standard(Value::list({"E", "m", Value()})));
  answer("raw/fine", standard("fine"));
  // Text that is not UTF-8, which JSON cannot carry.
  answer("raw/latin",
         *FlutterStandardMethodCodec::sharedInstance()->encodeSuccessEnvelope(Value("\xe9t\xe9")));
  run(R"({"steps": [
      {"invoke": "raw/latin", "method": "m"},
      {"message": "raw/message", "value": 1},
      {"invoke": "raw/method", "method": "m"},
      {"message": "dev.flutter.pigeon.shop.Api.noMessage", "value": 1},
      {"message": "dev.flutter.pigeon.shop.Api.noCode", "value": 1},
      {"message": "plain/three", "value": 1},
      {"message": "raw/fine", "value": 1}]})");
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);

  struct Case {
    const char* key;
    const char* channel;
    bool undecodable;
    std::optional<Value> error;  // the error the line names, when it names one
  };
  const Case cases[] = {
      {"invoke", "raw/latin", true, std::nullopt},
      {"message", "raw/message", true, std::nullopt},
      {"invoke", "raw/method", true, std::nullopt},
      // A pigeon error whose message is no text keeps its code and details.
      {"message", "dev.flutter.pigeon.shop.Api.noMessage", false,
       Value({{"code", "E"}, {"message", Value()}, {"details", Value()}})},
      // Three elements are an error only with a code first, and only on a pigeon channel.
      {"message", "dev.flutter.pigeon.shop.Api.noCode", false, std::nullopt},
      {"message", "plain/three", false, std::nullopt},
      {"message", "raw/fine", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    auto line = lineWith(c.key, Value(c.channel));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->contains("undecodable"), c.undecodable);
    if (c.undecodable) {
      EXPECT_FALSE((*line)["undecodable"].asString().empty());
    }
    EXPECT_EQ(line->contains("error"), c.error.has_value());
    if (c.error) {
      EXPECT_TRUE((*line)["error"].identical(*c.error)) << (*line)["error"].description();
    }
  }
  EXPECT_TRUE(lineWith("message", Value("raw/fine")).value()["reply"].identical(Value("fine")));
  // The unreadable text's line still shows its bytes and its method.
  const Value latin = lineWith("invoke", Value("raw/latin")).value();
  EXPECT_EQ(latin["hex"].asString(), "000703e974e9");
  EXPECT_EQ(latin["method"].asString(), "m");
  EXPECT_EQ(latin["step"], Value(0));
}

TEST_F(DartScriptBadBytes, WhatTheHostSendsIsPrintedWhateverItHoldsAndAnsweredWithNothing) {
  const auto methods = FlutterStandardMethodCodec::sharedInstance();
  std::vector<Bytes> hostReplies;
  auto messenger = engine->binaryMessenger();
  // Once the script listens, the host sends on the event channel and on one nobody listens to.
  messenger->setMessageHandlerOnChannel(
      "shop/events", [&, messenger](const Bytes&, FlutterBinaryReply reply) {
        auto keep = [&](const Bytes& r) { hostReplies.push_back(r); };
        messenger->sendOnChannel("shop/events", *methods->encodeSuccessEnvelope("sold"), keep);
        messenger->sendOnChannel("shop/events", {0xff, 0x01}, keep);
        messenger->sendOnChannel(
            "shop/events", *methods->encodeErrorEnvelope(FlutterError::errorWithCode("E", "gone")),
            keep);
        messenger->sendOnChannel("shop/events", {}, keep);
        messenger->sendOnChannel("shop/other", {0xff, 0xff}, keep);
        messenger->sendOnChannel("shop/other", standard("hello"), keep);
        messenger->sendOnChannel("shop/other", standard("\xff\xfe"), keep);
        reply(*methods->encodeSuccessEnvelope(Value()));
      });
  run(R"({"steps": [{"listen": "shop/events"}, {"wait": 0}]})");
  EXPECT_EQ(exitCode, 0);

  struct Case {
    const char* name;
    const char* key;
    const char* channel;
    const char* hex;
    const char* field;  // what the line says of the bytes
    Value value;
  };
  const Case cases[] = {
      {"an event", "event", "shop/events", "000704736f6c64", "value", Value("sold")},
      {"garbage on the event channel", "event", "shop/events", "ff01", "undecodable", Value()},
      {"an error event", "event", "shop/events", nullptr, "error", Value()},
      {"the end of the events", "event", "shop/events", "", "end", Value(true)},
      {"garbage elsewhere", "received", "shop/other", "ffff", "undecodable", Value()},
      {"a message elsewhere", "received", "shop/other", nullptr, "value", Value("hello")},
      {"text that is not UTF-8", "received", "shop/other", "0702fffe", "undecodable", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Value> found;
    for (const auto& l : lines) {
      auto line = json::parse(l);
      if (!line.ok() || !(*line)[c.key].identical(Value(c.channel)) || !line->contains(c.field)) {
        continue;
      }
      if (c.hex && (*line)["hex"].asString() != c.hex) continue;
      found = *line;
    }
    ASSERT_TRUE(found) << ::testing::PrintToString(lines);
    if (!c.value.isNull()) {
      EXPECT_TRUE((*found)[c.field].identical(c.value)) << (*found)[c.field].description();
    }
    if (std::string(c.field) == "undecodable") {
      EXPECT_FALSE((*found)["undecodable"].asString().empty());
    }
    if (std::string(c.field) == "error") {
      EXPECT_EQ((*found)["error"]["code"].asString(), "E");
    }
  }
  // The script takes every message without answering it.
  ASSERT_EQ(hostReplies.size(), 7u);
  for (const auto& r : hostReplies) EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace platform::flutter
