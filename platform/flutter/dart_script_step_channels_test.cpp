// The channel a step names: text that is not empty, or the step is refused in its own words.
#include <gtest/gtest.h>

#include <string>

#include "platform/flutter/dart_script.h"
#include "testing/scoped_env.h"

namespace platform::flutter {
namespace {

using Kind = DartScriptRunner::Step::Kind;

TEST(DartScriptStepChannels, AChannelThatIsNotTextOrIsEmptyIsRefusedInTheStepsOwnWords) {
  testkit::ScopedEnv env;
  auto engine = FlutterEngine::initWithName("razivozev");
  struct Step {
    const char* key;
    const char* rest;  // what else the step needs, well formed
    Kind kind;
    const char* refusal;
  };
  const Step steps[] = {
      {"invoke", R"(, "method": "m")", Kind::Invoke, "invoke needs a channel and a method"},
      {"message", R"(, "value": 1)", Kind::Message, "message needs a channel"},
      {"send", R"(, "hex": "00")", Kind::Send, "send needs a channel and hex bytes"},
      {"listen", "", Kind::Listen, "listen needs a channel"},
      {"cancel", "", Kind::Cancel, "cancel needs a channel"},
  };
  const char* badChannels[] = {"5",  "1.5",      "null", "true",        "false",
                               "[]", R"(["c"])", "{}",   R"({"c": 1})", R"("")"};
  for (const auto& step : steps) {
    for (const char* channel : badChannels) {
      // A good step first: the refusal names the step at fault by its place.
      const std::string script = std::string(R"({"steps": [{"wait": 0}, {")") + step.key +
                                 R"(": )" + channel + step.rest + "}]}";
      SCOPED_TRACE(script);
      auto runner = DartScriptRunner::parse(script, engine);
      ASSERT_FALSE(runner.ok());
      EXPECT_EQ(runner.error().domain, "DartScript");
      EXPECT_EQ(runner.error().description,
                std::string("Step 1 of the Dart script: ") + step.refusal);
    }
    // The same step on a channel of text is read, on that channel.
    const std::string script =
        std::string(R"({"steps": [{")") + step.key + R"(": "a.b/c d")" + step.rest + "}]}";
    SCOPED_TRACE(script);
    auto runner = DartScriptRunner::parse(script, engine);
    ASSERT_TRUE(runner.ok()) << runner.error().description;
    ASSERT_EQ((*runner)->steps().size(), 1u);
    EXPECT_EQ((*runner)->steps()[0].kind, step.kind);
    EXPECT_EQ((*runner)->steps()[0].channel, "a.b/c d");
  }
}

}  // namespace
}  // namespace platform::flutter
