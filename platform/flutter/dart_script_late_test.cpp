// What a script run does when things come late or go early: replies after their step timed out
// or after the runner went, timers after a reply, an engine freed under a running script.
#include <gtest/gtest.h>

#include "platform/flutter/dart_script.h"
#include "platform/flutter/dart_script_test_support.h"

namespace platform::flutter {
namespace {

class DartScriptLate : public DartScriptRunnerFixture {
 protected:
  void SetUp() override {
    DartScriptRunnerFixture::SetUp();
    // A handler that keeps every reply for the test to give later.
    engine->binaryMessenger()->setMessageHandlerOnChannel(
        "held", [this](const Bytes&, FlutterBinaryReply reply) { held.push_back(reply); });
    engine->binaryMessenger()->setMessageHandlerOnChannel(
        "quick", [this](const Bytes&, FlutterBinaryReply reply) {
          ++quickCalls;
          reply(Bytes{0x00});
        });
  }

  // A fresh engine and nothing kept: the next case of a table starts as the first did.
  void restart() {
    lines.clear();
    exits.clear();
    held.clear();
    quickCalls = 0;
    SetUp();
  }

  std::vector<FlutterBinaryReply> held;
  int quickCalls = 0;
};

TEST_F(DartScriptLate, AReplyForAStepThatTimedOutIsDroppedWhileTheNextStepWaits) {
  auto r =
      runner(R"({"steps": [{"send": "held", "hex": "01"}, {"send": "held", "hex": "02"}]})", 5);
  engine->runWithEntrypoint();
  env.drain();
  env.scheduler().advance(5);
  ASSERT_EQ(held.size(), 2u) << "the first step timed out and the second one was sent";
  held[0]({0xAA});  // the first step's reply, now that the second one is awaited
  env.drain();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(exits.empty());
  held[1]({0xBB});
  env.drain();
  auto out = parsedLines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["step"].asInt(), 0);
  EXPECT_TRUE(out[0]["timeout"].asBool());
  EXPECT_EQ(out[1]["step"].asInt(), 1);
  EXPECT_EQ(out[1]["hex"].asString(), "bb");
  EXPECT_EQ(exits, std::vector<int>{kDartScriptExitDone});
  EXPECT_EQ(r->tally().errors, 1u);
}

TEST_F(DartScriptLate, TimersOfAStepAnsweredAndWhatComesToAStoppedRunPrintNothing) {
  struct Case {
    const char* name;
    const char* script;
    bool stop;            // the application quits before the clock moves
    bool replyAfterStop;  // a held reply is given once the run stopped
    std::vector<std::string> lines;
    std::vector<int> exits;
    int quickCalls;  // the messages the host got
  };
  const Case cases[] = {
      {"answered in time, then a longer wait",
       R"({"steps": [{"send": "quick", "hex": ""}, {"wait": 10}, {"send": "quick", "hex": ""}]})",
       false,
       false,
       {R"({"hex":"00","send":"quick","step":0})", R"({"hex":"00","send":"quick","step":2})"},
       {kDartScriptExitDone},
       2},
      {"stopped while a reply is held",
       R"({"steps": [{"send": "held", "hex": ""}]})",
       true,
       false,
       {},
       {},
       0},
      {"stopped while a reply is held, which comes afterwards",
       R"({"steps": [{"send": "held", "hex": ""}, {"send": "quick", "hex": ""}]})",
       true,
       true,
       {},
       {},
       0},
      {"stopped during a wait",
       R"({"steps": [{"wait": 1}, {"send": "quick", "hex": ""}]})",
       true,
       false,
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    auto r = runner(c.script, 5);
    engine->runWithEntrypoint();
    env.drain();
    if (c.stop) env.notifications().post("NSApplicationWillTerminateNotification");
    for (int i = 0; i < 4; ++i) {
      env.scheduler().advance(3);
      env.drain();
    }
    if (c.replyAfterStop) {
      ASSERT_EQ(held.size(), 1u);
      held[0]({0x01});
      env.drain();
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(quickCalls, c.quickCalls);
    EXPECT_EQ(r->tally().errors, 0u);
  }
}

TEST_F(DartScriptLate, ARunnerThatWentIgnoresItsRepliesAndTimers) {
  struct Case {
    const char* name;
    const char* script;
    enum { BeforeStart, AfterAllQueuedWork, AfterFirstLine } goes;
  };
  const Case cases[] = {
      {"gone before its first step", R"({"steps": [{"send": "quick", "hex": ""}]})",
       Case::BeforeStart},
      {"gone with a reply held",
       R"({"steps": [{"send": "held", "hex": ""}, {"send": "quick", "hex": ""}]})",
       Case::AfterAllQueuedWork},
      {"gone during a wait", R"({"steps": [{"wait": 1}, {"send": "quick", "hex": ""}]})",
       Case::AfterAllQueuedWork},
      // A texture step prints its line and queues the next step.
      {"gone between two steps", R"({"steps": [{"texture": 9}, {"send": "quick", "hex": ""}]})",
       Case::AfterFirstLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    {
      auto r = runner(c.script, 5);
      engine->runWithEntrypoint();
      if (c.goes == Case::AfterAllQueuedWork) env.drain();
      while (c.goes == Case::AfterFirstLine && lines.empty()) {
        ASSERT_EQ(env.scheduler().runAtMost(1), 1u);
      }
      engine->attachDartEndpoint(nullptr);
    }
    const size_t printedBefore = c.goes == Case::AfterFirstLine ? 1 : 0;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(printedBefore));
    for (auto& reply : held) reply({0x01});  // the reply of a step whose runner is gone
    env.drain();
    env.scheduler().advance(60);  // and the timers
    env.drain();
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(quickCalls, 0);
  }
}

TEST_F(DartScriptLate, AScriptWhoseEngineWentSendsNothingMoreAndNeverQuits) {
  struct Case {
    const char* name;
    const char* script;
    bool startsFirst;  // the engine goes after the first step ran, not before the start
    size_t steps;      // the steps counted: those begun before the engine went, and the one after
  };
  const Case cases[] = {
      {"gone before the start", R"({"steps": [{"send": "quick", "hex": ""}]})", false, 0},
      {"gone during a wait", R"({"steps": [{"wait": 1}, {"send": "quick", "hex": ""}]})", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    auto r = runner(c.script, 5);
    if (c.startsFirst) {
      engine->runWithEntrypoint();
      env.drain();
    }
    engine->attachDartEndpoint(nullptr);
    engine.reset();
    if (!c.startsFirst) r->start();
    env.drain();
    env.scheduler().advance(60);
    env.drain();
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(r->finished());
    EXPECT_EQ(r->tally().steps, c.steps);
  }
}

TEST_F(DartScriptLate, TheSummaryNamesEachExpectedErrorByTheLastTwoPartsOfItsChannel) {
  const char* channels[] = {"plain", ".lead", "one.two", "a.b.c", "x.y.z.w"};
  std::string steps;
  for (const char* channel : channels) {
    // A reply no codec reads: an error the step says it expects.
    engine->binaryMessenger()->setMessageHandlerOnChannel(
        channel, [](const Bytes&, FlutterBinaryReply reply) { reply(Bytes{0xFF}); });
    steps += std::string(steps.empty() ? "" : ", ") + R"({"message": ")" + channel +
             R"(", "value": 1, "expectError": true})";
  }
  runner(R"({"steps": [)" + steps + "]}", 5, DartScriptFormat::Readable);
  engine->runWithEntrypoint();
  env.drain();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Done: 5 steps, 5 replies, 5 errors (5 expected: #0 plain, #1 .lead, #2 one.two, "
            "#3 b.c, #4 z.w), 0 events, 0 calls");
  EXPECT_EQ(exits, std::vector<int>{kDartScriptExitDone});
}

}  // namespace
}  // namespace platform::flutter
