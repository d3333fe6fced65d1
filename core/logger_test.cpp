/*
 * Checks the logger's debug decision and the shape of the written lines, using a scoped
 * environment whose log, arguments and stored defaults can be set and read back. Because the
 * decision is taken once per process, each case resets the process state before its first log call
 * and again at its end. The log is drained before it is inspected.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_test_fixture.h"

namespace {

TEST(CoreLoggerTest, DebugModeComesFromTheLaunchArgumentsAndTheStoredFlag) {
  struct Case {
    std::vector<std::string> arguments;
    platform::Value stored;
    bool debug;
    platform::Value storedAfter;
  };
  // A null value means that no flag is stored, before or after. The last row gives both arguments
  // and expects the disabling one to win.
  const Case cases[] = {
      {{}, {}, false, {}},
      {{"-RZRDebugEnabled"}, {}, true, true},
      {{}, true, true, true},  // a later plain launch
      {{}, false, false, false},
      {{"-RZRDebugDisabled"}, true, false, {}},
      {{"-RZRDebugEnabled", "-RZRDebugDisabled"}, {}, false, {}},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnvOptions options;
    options.arguments = {"app"};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    testkit::ScopedEnv env(options);
    coretest::resetProcessState();
    // The flag has to be in place before the first log call below, since that call reads it and
    // later calls do not look again.
    if (!c.stored.isNull()) {
      ASSERT_TRUE(env.defaults()
                      .set(testkit::ScopedEnv::kBundleIdentifier, kRZRDebugModeKey, c.stored)
                      .ok());
    }
    RZRLogDebug(kRZRLoggerCore, "I-COR000099", "debug line %@", "text");
    RZRLogInfo(kRZRLoggerCore, "I-COR000098", "info line");
    env.drain();
    const std::string label = c.arguments.empty() ? c.stored.description() : c.arguments[0];
    EXPECT_EQ(env.log().contains("debug line text"), c.debug) << label;
    EXPECT_EQ(env.log().contains("info line"), c.debug) << label;
    EXPECT_EQ(RZRGetLoggerLevel(), c.debug ? 7 : 5) << label;
    EXPECT_EQ(env.defaults().get(testkit::ScopedEnv::kBundleIdentifier, kRZRDebugModeKey),
              c.storedAfter)
        << label;
    coretest::resetProcessState();
    env.drain();
  }
}

TEST(CoreLoggerTest, LinesCarryTheSubsystemCategoryCodeAndVersion) {
  testkit::ScopedEnv env;
  coretest::resetProcessState();
  // Three routes to the log: with arguments, where %ld becomes 42; without arguments, where the
  // percent sign is kept; and the wrapper, which leaves %@ alone.
  RZRLogError(kRZRLoggerInstallations, "I-INS001001", "failed with %ld", 42L);
  RZRLogWarning(kRZRLoggerCore, "I-COR000097", "100% as it stands");
  RZRLoggerWrapper::logWithLevel(3, kRZRLoggerAnalytics, "I-COR000096", "%@ stays");
  env.drain();
  const auto entries = env.log().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].subsystem, "com.davazi.rozororu");
  EXPECT_EQ(entries[0].category, "[RozororuInstallations]");
  EXPECT_EQ(entries[0].text, "13.1.1 - [RozororuInstallations][I-INS001001] failed with 42");
  EXPECT_EQ(entries[1].text, "13.1.1 - [RozororuCore][I-COR000097] 100% as it stands");
  EXPECT_EQ(entries[2].text, "13.1.1 - [RozororuAnalytics][I-COR000096] %@ stays");
  coretest::resetProcessState();
  env.drain();
}

}  // namespace
