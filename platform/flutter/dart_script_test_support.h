// A script runner on a fresh engine whose printed lines and exit codes the test keeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flutter/dart_script.h"
#include "platform/foundation/json.h"
#include "testing/scoped_env.h"

namespace platform::flutter {

class DartScriptRunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override { engine = FlutterEngine::initWithName("razivozev"); }

  // The runner attached to the engine, printing into `lines` and quitting into `exits`.
  std::shared_ptr<DartScriptRunner> runner(std::string_view script, double timeout = 30,
                                           DartScriptFormat format = DartScriptFormat::JsonLines) {
    DartScriptOptions options;
    options.output = [this](const std::string& line) { lines.push_back(line); };
    options.quit = [this](int code) { exits.push_back(code); };
    options.replyTimeout = timeout;
    options.format = format;
    auto r = DartScriptRunner::parse(script, engine, options);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().description);
    engine->attachDartEndpoint(*r);
    return *r;
  }

  std::vector<Value> parsedLines() {
    std::vector<Value> out;
    for (const auto& l : lines) out.push_back(*json::parse(l));
    return out;
  }

  // The code of the last quit, if the script quit at all.
  std::optional<int> exitCode() const {
    return exits.empty() ? std::nullopt : std::optional<int>(exits.back());
  }

  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  std::vector<std::string> lines;
  std::vector<int> exits;
};

}  // namespace platform::flutter
