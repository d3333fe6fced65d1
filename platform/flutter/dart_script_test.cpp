/*
 * Runs Dart scripts against an engine and compares the printed lines, exit codes and parser
 * errors. A script is parsed into a runner that serves as the engine's Dart endpoint; the entry
 * point starts it, and draining or advancing the scheduler carries it from step to step while the
 * fixture collects its output. Other tests call the parser and the value conversions directly. The
 * last group attaches no runner and leaves the engine to find its script in the bundle or through
 * an environment variable.
 */
#include "platform/flutter/dart_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/appkit/application.h"
#include "platform/flutter/dart_script_test_support.h"
#include "platform/foundation/json.h"
#include "testing/bundle_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform::flutter {
namespace {

using DartScriptTest = DartScriptRunnerFixture;

// A channel without a handler answers with no bytes, and each kind of step reads that in its own
// way: invoke and listen as not implemented, message as a null reply, send as empty hex. None of
// them stops the script.
TEST_F(DartScriptTest, StepsOnChannelsWithoutHandlersGetTheEmptyReplyAndTheScriptEnds) {
  auto r = runner(R"({"steps": [
      {"invoke": "no/such", "method": "m", "arguments": [1]},
      {"message": "no/such/either", "value": {"$record": 129, "fields": [true]}},
      {"send": "raw", "hex": "0c00"},
      {"listen": "no/events"}]})");
  engine->runWithEntrypoint();
  env.drain();
  ASSERT_EQ(exitCode(), 0);
  auto out = parsedLines();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out[0]["notImplemented"].asBool());
  EXPECT_EQ(out[0]["invoke"].asString(), "no/such");
  EXPECT_TRUE(out[1]["reply"].isNull());
  // A null reply has to be printed as a key with null, not left out, so that a reader can tell it
  // from a step without a reply.
  EXPECT_TRUE(out[1].contains("reply"));
  EXPECT_EQ(out[2]["hex"].asString(), "");
  EXPECT_TRUE(out[3]["notImplemented"].asBool());
  for (const auto& line : out) EXPECT_EQ(line["hex"].asString(), "");
}

TEST_F(DartScriptTest, PrintsRepliesCallsAndEventsWithTheirBytes) {
  auto messenger = engine->binaryMessenger();
  auto method = FlutterMethodChannel::methodChannelWithName("m", messenger);
  method->setMethodCallHandler([&](const FlutterMethodCall& call, FlutterResult result) {
    // Sent before the result, so each invoke below yields a call line and then its own line.
    method->invokeMethod("changed", Value::list({1}));
    if (call.method == "fail") return result(FlutterError::errorWithCode("E", "bad"));
    result(call.arguments);
  });
  // This reader and writer carries the values tagged with a marker, which scripts write as $enum
  // and $record, so the handler can send such a value back.
  FlutterBasicMessageChannel records(
      "p", messenger,
      FlutterStandardMessageCodec::codecWithReaderWriter(std::make_shared<GenericReaderWriter>()));
  records.setMessageHandler(
      [](const Value& message, FlutterReply reply) { reply(Value::list({message})); });
  struct Stream : FlutterStreamHandler {
    std::optional<FlutterError> onListenWithArguments(const Value&, FlutterEventSink s) override {
      // The event is sent while the listen call is still being handled, so its line comes before
      // the line of the listen step.
      s("first");
      return std::nullopt;
    }
    std::optional<FlutterError> onCancelWithArguments(const Value&) override { return {}; }
  };
  // The channel object is a temporary; the stream handler stays registered with the messenger
  // after it is gone, and the listen step still reaches it.
  FlutterEventChannel("e", messenger).setStreamHandler(std::make_shared<Stream>());

  runner(R"({"steps": [
      {"invoke": "m", "method": "echo", "arguments": {"b": {"$bytes": "AQI="}, "i": {"$int64": "5000000000"}}},
      {"invoke": "m", "method": "fail"},
      {"message": "p", "value": {"$enum": 130, "value": 2}},
      {"listen": "e"},
      {"cancel": "e"}]})");
  engine->runWithEntrypoint();
  env.drain();
  ASSERT_EQ(exitCode(), 0);
  // The eight lines are two for each of the two invokes, one for the message, one for the event,
  // and one each for listen and cancel.
  auto out = parsedLines();
  // Each invoke also makes the host call back once.
  ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(lines);
  EXPECT_EQ(out[0]["call"].asString(), "m");
  EXPECT_EQ(out[0]["method"].asString(), "changed");
  EXPECT_EQ(out[0]["hex"].asString(), "07076368616e6765640c010301000000");
  // Bytes keep their $bytes tag on the way out because JSON has no type for them. The integer went
  // in as text under $int64 and comes back as a plain number, although 5000000000 does not fit in
  // 32 bits.
  EXPECT_TRUE(out[1]["result"].identical(
      Value({{"b", Value({{"$bytes", "AQI="}})}, {"i", int64_t{5000000000}}})));
  EXPECT_EQ(out[3]["error"]["code"].asString(), "E");
  // The handler wraps what it gets in a list, so the tagged value appears one level down with its
  // marker 130 and value 2 unchanged.
  EXPECT_TRUE(out[4]["reply"].identical(Value::list({Value({{"$enum", 130}, {"value", 2}})})));
  EXPECT_EQ(out[4]["hex"].asString(), "0c01820302000000");
  EXPECT_EQ(out[5]["event"].asString(), "e");
  EXPECT_EQ(out[5]["value"].asString(), "first");
  EXPECT_EQ(out[6]["listen"].asString(), "e");
  EXPECT_EQ(out[7]["cancel"].asString(), "e");
}

// The last argument of runner, 5, is the time allowed for a reply. The wait ends at 2 and the send
// goes out then, so its time runs out at 2 + 5 = 7, which the second advance reaches. The reply is
// kept by the test, so the timeout is what moves the script on to its quit.
TEST_F(DartScriptTest, WaitsAndTimeoutsFollowTheClock) {
  FlutterBinaryReply held;
  engine->binaryMessenger()->setMessageHandlerOnChannel(
      "stuck", [&](const Bytes&, FlutterBinaryReply reply) { held = reply; });
  auto r = runner(R"({"steps": [{"wait": 2}, {"send": "stuck", "hex": ""}, {"quit": true},
                                {"send": "never", "hex": ""}]})",
                  5);
  engine->runWithEntrypoint();
  env.drain();
  EXPECT_FALSE(r->finished());
  env.scheduler().advance(2);
  EXPECT_FALSE(r->finished()) << "the reply is still held";
  env.scheduler().advance(5);
  EXPECT_TRUE(r->finished());
  EXPECT_EQ(exitCode(), 0);
  auto out = parsedLines();
  // The wait and the quit print nothing, and the step after the quit is not sent, which leaves the
  // line of the timeout.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]["timeout"].asBool());
  held({1});  // a late reply is ignored
  env.drain();
  EXPECT_EQ(lines.size(), 1u);
}

TEST(DartScript, MalformedScriptsAreClearErrors) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  // Faults go from the outside inwards: text that is not JSON, a root that is not an object, steps
  // that are not a list, a step that is not an object, then bad parts of single steps. Hex "0" is
  // refused because a byte needs two digits.
  for (const char* script : {
           "",
           "[]",
           R"({"steps": 3})",
           R"({"steps": [7]})",
           R"({"steps": [{"dance": true}]})",
           R"({"steps": [{"invoke": "c"}]})",
           R"({"steps": [{"invoke": "", "method": "m"}]})",
           R"({"steps": [{"send": "c", "hex": "0"}]})",
           R"({"steps": [{"send": "c", "hex": "zz"}]})",
           R"({"steps": [{"wait": -1}]})",
           R"({"steps": [{"wait": "soon"}]})",
           R"({"steps": [{"message": "c", "value": {"$bytes": "!!"}}]})",
           R"({"steps": [{"message": "c", "value": {"$int64": "12x"}}]})",
           R"({"steps": [{"message": "c", "value": {"$record": 12, "fields": []}}]})",
           R"({"steps": [{"message": "c", "value": {"$enum": 129, "value": "a"}}]})",
       }) {
    EXPECT_FALSE(DartScriptRunner::parse(script, engine).ok()) << script;
  }
}

// Pins the whole text of each refusal. A fault deep inside a value, in a list, a map or the fields
// of a record, is still reported with the number of its step and the words for the innermost
// fault.
TEST(DartScript, EachMalformedStepIsNamedExactly) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  const std::string step0 = "Step 0 of the Dart script: ";
  struct Case {
    const char* script;
    std::string description;
  };
  const std::string noBase64 = step0 + "$bytes needs base64 text";
  // A number is refused even if it would fit, since the tag takes text. Text that does not fit is
  // quoted in the error: 99999999999999999999 is above the 64-bit maximum of 9223372036854775807.
  const std::string noInt64 = step0 + "$int64 needs a decimal string";
  // The name is resolved inside the bundle, so an absolute path is refused and so is one that
  // climbs out on the way: a/../../b goes down one level and up two.
  const std::string noAsset = step0 + "$assetUrl needs an asset name inside the bundle";
  // The rows for this try 128 and 256, the nearest values outside the range, and a missing or
  // wrong list of fields.
  const std::string noRecord =
      step0 + "$record needs a marker from 129 to 255 and a list of fields";
  const std::string noEnum = step0 + "$enum needs a marker from 129 to 255 and an integer value";
  // The characters tried sit right beside the valid ranges in ASCII: / comes before 0, : after 9,
  // the backquote before a, and G and g after F and f. A comparison that is off by one would let
  // one of them through.
  const std::string noHex = step0 + "hex holds a character that is not a digit";
  // Both ends of the range are allowed, so 3601 is the first whole number refused. True is not
  // taken as the number 1.
  const std::string noWait = step0 + "wait needs seconds from 0 to 3600";
  const std::string noOpen = step0 + "open needs a URL or a list of URLs";
  // Four numbers are needed and a width of 0 is refused; true does not pass for a number here
  // either.
  const std::string noWindow = step0 + "window needs a content rectangle [x, y, width, height]";
  // Identifiers start at 1: the row with 0 is refused and a script with 1 is read below.
  const std::string noTexture = step0 + "texture needs a texture identifier";
  const Case cases[] = {
      {R"({"steps": [{"message": "c", "value": {"$bytes": 5}}]})", noBase64},
      {R"({"steps": [{"message": "c", "value": [1, {"$bytes": 5}]}]})", noBase64},
      {R"({"steps": [{"message": "c", "value": {"k": {"$bytes": 5}}}]})", noBase64},
      {R"({"steps": [{"message": "c", "value": {"$int64": 5}}]})", noInt64},
      {R"({"steps": [{"message": "c", "value": {"$int64": "99999999999999999999"}}]})",
       noInt64 + ", not \"99999999999999999999\""},
      {R"({"steps": [{"message": "c", "value": {"$assetUrl": ""}}]})", noAsset},
      {R"({"steps": [{"message": "c", "value": {"$assetUrl": "../secret"}}]})", noAsset},
      {R"({"steps": [{"message": "c", "value": {"$assetUrl": "a/../../b"}}]})", noAsset},
      {R"({"steps": [{"message": "c", "value": {"$assetUrl": "/etc/passwd"}}]})", noAsset},
      {R"({"steps": [{"message": "c", "value": {"$assetUrl": 5}}]})", noAsset},
      {R"({"steps": [{"message": "c", "value": {"$record": 128, "fields": []}}]})", noRecord},
      {R"({"steps": [{"message": "c", "value": {"$record": 256, "fields": []}}]})", noRecord},
      {R"({"steps": [{"message": "c", "value": {"$record": 129, "fields": 1}}]})", noRecord},
      {R"({"steps": [{"message": "c", "value": {"$record": 129}}]})", noRecord},
      {R"({"steps": [{"message": "c", "value": {"$record": 129, "fields": [{"$int64": 1}]}}]})",
       noInt64},
      {R"({"steps": [{"message": "c", "value": {"$enum": "x", "value": 1}}]})", noEnum},
      {R"({"steps": [{"message": "c", "value": {"$enum": 129}}]})", noEnum},
      {R"({"steps": [{"invoke": "c"}]})", step0 + "invoke needs a channel and a method"},
      {R"({"steps": [{"invoke": "c", "method": "m", "arguments": {"$bytes": 5}}]})", noBase64},
      {R"({"steps": [{"message": ""}]})", step0 + "message needs a channel"},
      {R"({"steps": [{"send": "c"}]})", step0 + "send needs a channel and hex bytes"},
      {R"({"steps": [{"send": "c", "hex": "0G"}]})", noHex},
      {R"({"steps": [{"send": "c", "hex": "g0"}]})", noHex},
      {R"({"steps": [{"send": "c", "hex": "0:"}]})", noHex},
      {R"({"steps": [{"send": "c", "hex": "/0"}]})", noHex},
      {R"({"steps": [{"send": "c", "hex": "0`"}]})", noHex},
      {R"({"steps": [{"listen": ""}]})", step0 + "listen needs a channel"},
      {R"({"steps": [{"listen": "c", "arguments": {"$bytes": 5}}]})", noBase64},
      {R"({"steps": [{"cancel": ""}]})", step0 + "cancel needs a channel"},
      {R"({"steps": [{"wait": true}]})", noWait},
      {R"({"steps": [{"wait": 3601}]})", noWait},
      {R"({"steps": [{"open": 5}]})", noOpen},
      {R"({"steps": [{"open": []}]})", noOpen},
      {R"({"steps": [{"open": ["a", 1]}]})", noOpen},
      {R"({"steps": [{"window": {"content": [0, 0, 0, 10]}}]})", noWindow},
      {R"({"steps": [{"window": {"content": [0, 0, 10]}}]})", noWindow},
      {R"({"steps": [{"window": {"content": [true, 0, 1, 1]}}]})", noWindow},
      {R"({"steps": [{"window": {}}]})", noWindow},
      {R"({"steps": [{"texture": 0}]})", noTexture},
      {R"({"steps": [{"texture": "t"}]})", noTexture},
      {R"({"steps": [{"quit": true, "expectError": "yes"}]})",
       step0 + "expectError needs true or false"},
      {R"({"steps": [{"quit": true}, 5]})", "Step 1 of the Dart script: not an object"},
      {R"({"steps": [{"dance": 1}]})", step0 + "unknown step"},
      {R"({"steps": [], "strict": "yes"})", "\"strict\" needs true or false"},
      {R"({"steps": {}})", "The Dart script needs {\"steps\": [...]}"},
  };
  for (const auto& c : cases) {
    auto runner = DartScriptRunner::parse(c.script, engine);
    ASSERT_FALSE(runner.ok()) << c.script;
    EXPECT_EQ(runner.error().domain, "DartScript") << c.script;
    EXPECT_EQ(runner.error().description, c.description) << c.script;
  }
  // A map of more than two entries is a plain map, whatever its keys; upper-case hex digits
  // and every well-formed step read.
  EXPECT_TRUE(
      DartScriptRunner::parse(
          R"({"steps": [{"message": "c", "value": {"$record": 1, "fields": 2, "x": 3}}]})", engine)
          .ok());
  EXPECT_TRUE(DartScriptRunner::parse(
                  R"({"steps": [{"send": "c", "hex": "0A"}, {"open": "razivozev://x"},
                      {"window": {"content": [0, 0, 640, 480], "title": "t"}},
                      {"texture": 1}, {"wait": 0}, {"cancel": "c"},
                      {"quit": true, "expectError": false}], "strict": true})",
                  engine)
                  .ok());
}

TEST(DartScript, JsonValuesMapToChannelValuesAndBack) {
  struct Case {
    const char* json;
    Value value;
  };
  // The lowest 64-bit integer shows that the sign is read along with the digits, since
  // 9223372036854775808 without it is one more than the type holds. The last row has a tag inside
  // a map inside a list, so the conversion has to go down through both.
  std::vector<Case> cases = {
      {"1", Value(1)},
      {"1.5", Value(1.5)},
      {R"("s")", Value("s")},
      {R"({"$bytes": "AAE="})", Value(Bytes{0, 1})},
      {R"({"$int64": "-9223372036854775808"})", Value(std::numeric_limits<int64_t>::min())},
      {R"({"$record": 129, "fields": [1, null]})", taggedValue(129, Value::list({1, Value()}))},
      {R"({"$enum": 130, "value": 0})", taggedValue(130, 0)},
      {R"([{"k": {"$enum": 131, "value": 1}}])",
       Value::list({Value({{"k", taggedValue(131, 1)}})})},
  };
  for (const auto& c : cases) {
    auto json = json::parse(c.json);
    ASSERT_TRUE(json.ok()) << c.json;
    auto v = valueFromScriptJson(*json);
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_TRUE(v->identical(c.value)) << c.json;
  }
  // These three have no plain JSON form. NaN is not a JSON number, so it becomes text under
  // $double.
  EXPECT_TRUE(scriptJsonFromValue(Value(std::numeric_limits<double>::quiet_NaN()))
                  .identical(Value({{"$double", "NaN"}})));
  // JSON object keys are text, so a map with the integer key 1 is written as a list of key and
  // value pairs under $map.
  EXPECT_TRUE(scriptJsonFromValue(Value({{1, "a"}}))
                  .identical(Value({{"$map", Value::list({Value::list({1, "a"})})}})));
  // The $int32 tag keeps the element type, which a plain list of numbers would lose.
  EXPECT_TRUE(
      scriptJsonFromValue(Value(Int32List{1})).identical(Value({{"$int32", Value::list({1})}})));
}

}  // namespace
}  // namespace platform::flutter

namespace platform::flutter {
namespace {

// Tests engines that are given no runner, so that starting them makes them look for a script. The
// shared application is reset around each test because the termination handler set here belongs to
// it and would otherwise live on into the next one.
class DefaultScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { appkit::Application::resetForTesting(); }
  void TearDown() override { appkit::Application::resetForTesting(); }

  // The caller builds the environment first, because the bundle and variables in it decide which
  // script the engine finds. The result is empty if the application was not told to terminate by
  // the end of the drain.
  std::optional<int> runEngine(testkit::ScopedEnv& env, bool expectRunning) {
    std::optional<int> exitCode;
    appkit::Application::resetForTesting();
    // The handler refers to a local variable that is gone once this function returns. The reset
    // above drops the handler of an earlier call, which matters to the test that calls this twice.
    appkit::Application::sharedApplication()->setTerminationHandler(
        [&](int code) { exitCode = code; });
    auto engine = FlutterEngine::initWithName("razivozev");
    EXPECT_EQ(engine->runWithEntrypoint(), expectRunning);
    env.drain();
    return exitCode;
  }
};

TEST_F(DefaultScriptTest, RunsTheBundlesScriptWhenNoneIsNamed) {
  testkit::TempDir dir;
  testkit::ScopedEnvOptions options;
  // The script consists of a single quit, so exit code 0 shows that this file was found and run.
  options.bundle = testkit::BundleBuilder(dir.path() / "app")
                       .resource("dart/main.json", R"({"steps": [{"quit": true}]})")
                       .build();
  testkit::ScopedEnv env(options);
  EXPECT_EQ(runEngine(env, true), 0);
}

TEST_F(DefaultScriptTest, AScriptThatCannotLoadEndsTheApplicationWithAnError) {
  testkit::TempDir dir;
  // An output stream does not create directories. Without this the write would fail silently, and
  // broken.json would be just another missing file.
  std::filesystem::create_directories(dir.path());
  std::ofstream(dir.path() / "broken.json") << R"({"steps": [{"dance": 1}]})";
  // One file does not exist; the other is valid JSON with an unknown step, so it fails later, when
  // the steps are read. Both must look the same from outside: the engine reports that it did not
  // start, the application ends with 2, and the log names the path.
  for (auto script : {dir.path() / "missing.json", dir.path() / "broken.json"}) {
    testkit::ScopedEnvOptions options;
    options.environment["RAZIVOZEV_DART_SCRIPT"] = script.string();
    testkit::ScopedEnv env(options);
    EXPECT_EQ(runEngine(env, false), 2) << script;
    EXPECT_TRUE(env.log().contains(script.string())) << script;
  }
}

}  // namespace
}  // namespace platform::flutter
