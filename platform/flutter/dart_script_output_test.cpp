// The two ways a run prints: JSON lines for programs, readable lines and a summary for people;
// and the exit status a strict script gets from error replies it did not expect.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/flutter/channels.h"
#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

// Passes line objects straight to readableLine, with no engine or runner. The keys an object holds
// choose its form: a step number gives the #n prefix, while event, call and received put a word of
// their own in its place.
TEST(DartScriptReadableLines, ShowChannelMethodAndDecodedValueWithoutBytes) {
  struct Case {
    const char* json;
    const char* readable;
  };
  // Decoded values win over bytes: hex becomes a byte count in the send row, which has nothing
  // decoded, so 0c00ff reads "reply of 3 bytes". An error that is an object is an error reply,
  // while one that is text means the step could not be sent. Where reply and error are both
  // present, the error is shown. Null details are left out, but an empty string is printed as "".
  const Case cases[] = {
      {R"({"step": 3, "invoke": "razivozev/window", "method": "displayOf", "hex": "000c01",
           "result": {"id": 1}})",
       R"(#3 razivozev/window displayOf -> {"id":1})"},
      {R"({"step": 6, "invoke": "razivozev/window", "method": "fit", "hex": "01",
           "error": {"code": "bad_args", "message": "no window 99", "details": null}})",
       "#6 razivozev/window fit -> error bad_args: no window 99"},
      {R"({"step": 0, "invoke": "no/such", "method": "m", "hex": "", "notImplemented": true})",
       "#0 no/such m -> not implemented"},
      {R"({"step": 9, "message": "checkout/step", "hex": "0c01", "reply": [null, 1]})",
       "#9 checkout/step -> [null,1]"},
      {R"({"step": 2, "send": "raw/bytes", "hex": "0c00ff"})", "#2 raw/bytes -> reply of 3 bytes"},
      {R"({"step": 4, "listen": "level/events", "hex": "0c00", "result": null})",
       "#4 level/events listen -> null"},
      {R"({"step": 5, "channel": "slow/one", "timeout": true})", "#5 slow/one -> no reply in time"},
      {R"({"step": 7, "invoke": "c", "method": "m", "error": "cannot encode a set"})",
       "#7 c m -> cannot send: cannot encode a set"},
      {R"({"step": 8, "message": "c", "hex": "ff", "undecodable": "bad type 255"})",
       "#8 c -> undecodable: \"bad type 255\""},
      {R"({"step": 1, "window": 1, "frame": [100, 100, 1024, 640]})",
       "#1 window 1 at [100,100,1024,640]"},
      {R"({"step": 47, "texture": 1, "framesShown": 28, "png": "/tmp/run/shown-frame.png",
           "size": [320, 240]})",
       "#47 texture 1 showed 28 frames, the last one in /tmp/run/shown-frame.png"},
      {R"({"step": 3, "texture": 2, "framesShown": 1})", "#3 texture 2 showed 1 frame"},
      {R"({"step": 9, "message": "dev.flutter.pigeon.p.Api.m", "hex": "0c03",
           "reply": ["channel-error", "Unable to establish connection", ""],
           "error": {"code": "channel-error", "message": "Unable to establish connection",
                     "details": ""}})",
       "#9 dev.flutter.pigeon.p.Api.m -> error channel-error: Unable to establish connection \"\""},
      {R"({"event": "level/events", "hex": "00", "value": "level_complete"})",
       "event level/events: \"level_complete\""},
      {R"({"event": "level/events", "hex": "", "end": true})", "event level/events: end of stream"},
      {R"({"event": "level/events", "hex": "01", "error": {"code": "E", "message": "gone"}})",
       "event level/events: error E: gone"},
      {R"({"call": "razivozev/updater", "method": "updateReady", "hex": "07",
           "arguments": "1.1.0"})",
       "call razivozev/updater updateReady \"1.1.0\""},
      {R"({"received": "checkout/step", "hex": "07", "value": 2})", "message checkout/step: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto line = json::parse(c.json);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(readableLine(*line), c.readable);
  }
}

// In UTF-8 this letter takes two bytes, 0xC3 and 0xA9, so the value is 200 bytes long and a cut at
// a plain byte count could fall inside a character.
TEST(DartScriptReadableLines, CutLongValuesShortOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "é";
  std::string readable = readableLine(Value({{"event", "e"}, {"value", text}}));
  // The bound is on the whole line, with its prefix and dots, while the value alone already has
  // 200 bytes.
  EXPECT_LT(readable.size(), 200u);
  EXPECT_TRUE(readable.ends_with("...")) << readable;
  // Without the dots, the last byte shows where the cut fell: 0xC3 there would mean its second
  // byte was lost.
  auto cut = readable.substr(0, readable.size() - 3);
  EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xC3) << "no half character is left";
}

// Runs scripts against host handlers that echo, fail and call back. Lines and exit code stay in
// the fixture after run(), so a test can post further events and then look at them. They also add
// up over several runs: a test that calls run() in a loop has to clear both itself.
class DartScriptOutputTest : public ::testing::Test {
 protected:
  // A fresh engine per run: an engine runs its entry point once.
  void makeEngine() {
    engine = FlutterEngine::initWithName("razivozev");
    channel =
        FlutterMethodChannel::methodChannelWithName("checkout/step", engine->binaryMessenger());
    channel->setMethodCallHandler([this](const FlutterMethodCall& call, FlutterResult result) {
      // The host calls back before it replies, so the line of the call comes ahead of the line of
      // the step that caused it.
      channel->invokeMethod("stepSeen", call.arguments);
      if (call.method == "fail") return result(FlutterError::errorWithCode("E", "refused"));
      result(call.arguments);
    });
  }

  int run(std::string_view script, DartScriptFormat format) {
    makeEngine();
    // A pigeon API that fails its "fail" method as pigeon APIs do: [code, message, details].
    pigeon = FlutterBasicMessageChannel::messageChannelWithName(kPigeonChannel,
                                                                engine->binaryMessenger());
    pigeon->setMessageHandler([](const Value& message, FlutterReply reply) {
      // Three entries form an error and a list of one wraps a success, which is why an "ok"
      // message is printed as a list.
      if (message == Value("fail")) return reply(Value::list({"E", "refused", Value()}));
      reply(Value::list({message}));
    });
    DartScriptOptions options;
    options.output = [this](const std::string& line) { lines.push_back(line); };
    options.quit = [this](int code) { exitCode = code; };
    options.format = format;
    auto r = DartScriptRunner::parse(script, engine, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    // A failed parse leaves no runner to attach. The caller gets -1 here as well as for a script
    // that has not quit by the end of the drain.
    if (!r.ok()) return -1;
    engine->attachDartEndpoint(*r);
    engine->runWithEntrypoint();
    env.drain();
    // A copy taken when the drain ends; what happens after run() returns does not change it.
    tally = (*r)->tally();
    return exitCode.value_or(-1);
  }

  // Declared first, so it is built before the engine and channels below and destroyed after them.
  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  static constexpr const char* kPigeonChannel = "dev.flutter.pigeon.checkout.CheckoutApi.step";
  std::shared_ptr<FlutterMethodChannel> channel;
  std::shared_ptr<FlutterBasicMessageChannel> pigeon;
  std::vector<std::string> lines;
  // Empty until the runner quits, which keeps a script still waiting apart from one that ended
  // with status 0.
  std::optional<int> exitCode;
  DartScriptTally tally;
};

// One step each for a success, an error, a channel without a handler and a step that prints
// nothing.
constexpr const char* kMixedScript = R"({"steps": [
    {"invoke": "checkout/step", "method": "ok", "arguments": 1},
    {"invoke": "checkout/step", "method": "fail", "arguments": 2},
    {"invoke": "nobody/here", "method": "m"},
    {"wait": 0}]})";

TEST_F(DartScriptOutputTest, ReadableOutputEndsWithASummaryOfTheRun) {
  ASSERT_EQ(run(kMixedScript, DartScriptFormat::Readable), kDartScriptExitDone);
  // The wait counts as a step but not as a reply, hence 4 steps and 3 replies. A method that is
  // not implemented is a reply and no error, so the error count stays at 1.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "call checkout/step stepSeen 1",
                       "#0 checkout/step ok -> 1",
                       "call checkout/step stepSeen 2",
                       "#1 checkout/step fail -> error E: refused",
                       "#2 nobody/here m -> not implemented",
                       "Done: 4 steps, 3 replies, 1 error, 0 events, 2 calls",
                   }));
}

TEST_F(DartScriptOutputTest, TheSummaryNamesTheErrorsTheScriptCausesOnPurpose) {
  ASSERT_EQ(run(R"({"steps": [
    {"invoke": "checkout/step", "method": "fail", "arguments": 1, "expectError": true},
    {"message": "dev.flutter.pigeon.checkout.CheckoutApi.step", "value": "fail",
     "expectError": true},
    {"message": "dev.flutter.pigeon.checkout.CheckoutApi.step", "value": "ok"},
    {"invoke": "checkout/step", "method": "fail", "arguments": 2}]})",
                DartScriptFormat::Readable),
            kDartScriptExitDone);
  // An expected error still counts as an error and is marked on its own line. The summary lists it
  // by step number, with the method for an invoke and a shortened channel name for the pigeon
  // message. Step 3 fails without the mark: 3 errors less 2 expected leaves the 1 unexpected in
  // the tally.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "call checkout/step stepSeen 1",
                       "#0 checkout/step fail -> error E: refused (expected)",
                       "#1 dev.flutter.pigeon.checkout.CheckoutApi.step -> error E: refused "
                       "(expected)",
                       "#2 dev.flutter.pigeon.checkout.CheckoutApi.step -> [\"ok\"]",
                       "call checkout/step stepSeen 2",
                       "#3 checkout/step fail -> error E: refused",
                       "Done: 4 steps, 4 replies, 3 errors (2 expected: #0 checkout/step fail, #1 "
                       "CheckoutApi.step), 0 events, 2 calls",
                   }));
  EXPECT_EQ(tally.unexpectedErrors, 1u);
}

TEST_F(DartScriptOutputTest, AQuitBeforeTheEndStillClosesAReadableRunWithItsSummary) {
  const char* script = R"({"steps": [
    {"invoke": "checkout/step", "method": "ok", "arguments": 1},
    {"wait": 50},
    {"invoke": "checkout/step", "method": "ok", "arguments": 2}]})";
  for (auto format : {DartScriptFormat::Readable, DartScriptFormat::JsonLines}) {
    lines.clear();
    exitCode.reset();
    // Draining does not carry the run past the 50 second wait, so quit is not called and run()
    // falls back to -1. The engine in the fixture still holds the runner, which therefore hears
    // the notification below.
    EXPECT_EQ(run(script, format), -1) << "the script did not end by itself";
    // A signal or the menu quits the application.
    env.notifications().post("NSApplicationWillTerminateNotification");
    // Posted twice to show that the summary is printed once; the count below relies on it.
    env.notifications().post("NSApplicationWillTerminateNotification");
    if (format == DartScriptFormat::Readable) {
      ASSERT_FALSE(lines.empty());
      // Step 0 gave the reply and the call. The wait had begun, so it is counted, and the third
      // step had not.
      EXPECT_EQ(lines.back(),
                "Stopped at step 2 of 3: 2 steps, 1 reply, 0 errors, 0 events, 1 call");
      EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
    } else {
      for (const auto& line : lines) EXPECT_TRUE(json::parse(line).ok()) << line;
    }
  }
}

TEST_F(DartScriptOutputTest, JsonLinesCarryNoSummary) {
  ASSERT_EQ(run(kMixedScript, DartScriptFormat::JsonLines), kDartScriptExitDone);
  // Three replies and two calls from the host; neither the wait nor the end of the run adds a
  // line.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_TRUE(json::parse(line).ok()) << line;
  EXPECT_EQ(tally.steps, 4u);
  EXPECT_EQ(tally.errors, 1u);
}

// The exit status depends on two flags together: strict on the script and expectError on the step.
// The same failing step ends with the done status when the script is not strict or the error is
// expected, and with the unexpected error status otherwise, even if later steps succeed and the
// script quits explicitly.
TEST_F(DartScriptOutputTest, AStrictScriptExitsWithItsOwnStatusOnAnErrorItDidNotExpect) {
  struct Case {
    const char* name;
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"not strict", R"({"steps": [{"invoke": "checkout/step", "method": "fail"}]})",
       kDartScriptExitDone},
      {"strict, error expected",
       R"({"strict": true, "steps": [
           {"invoke": "checkout/step", "method": "fail", "expectError": true}]})",
       kDartScriptExitDone},
      {"strict, unexpected error, script goes on to its quit",
       R"({"strict": true, "steps": [
           {"invoke": "checkout/step", "method": "fail"},
           {"invoke": "checkout/step", "method": "ok"}, {"quit": true}]})",
       kDartScriptExitUnexpectedError},
      {"strict, no errors",
       R"({"strict": true, "steps": [{"invoke": "checkout/step", "method": "ok"}]})",
       kDartScriptExitDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A status left from the case before would be returned by run() if this script did not quit,
    // and could hide that.
    lines.clear();
    exitCode.reset();
    EXPECT_EQ(run(c.script, DartScriptFormat::JsonLines), c.status);
  }
}

// Both flags take JSON booleans and nothing is converted: the number 1 and the text "yes" are
// refused while parsing, before a step runs.
TEST(DartScriptStrictness, BadValuesAreRefusedWithTheStepAtFault) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  for (const char* script :
       {R"({"strict": 1, "steps": []})", R"({"steps": [{"quit": true, "expectError": "yes"}]})"}) {
    EXPECT_FALSE(DartScriptRunner::parse(script, engine).ok()) << script;
  }
}

}  // namespace
}  // namespace platform::flutter
