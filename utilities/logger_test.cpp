/*
 * Checks the logger's level filter, line text, type mapping, handle cache and queue choice by
 * reading back what reached the log of a scoped test environment. Lines are queued first and
 * written when the environment is drained, so a test logs, drains and then compares. The logger
 * and the App Store check keep process-wide state, which the fixture resets around each test.
 * Tests that loop over levels also clear the captured log between rounds.
 */
#include "utilities/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "testing/scoped_env.h"
#include "utilities/app_environment_util.h"

namespace {

using platform::log::Type;
using ::testing::ElementsAre;

// A 64-bit Mach-O executable whose encryption command has crypt identifier `cryptId`.
platform::Bytes encryptedExecutable(uint32_t cryptId) {
  std::vector<uint32_t> words = {0xFEEDFACF, 7,  3,      2,      1,       20,
                                 0,          0,  // header, one command
                                 0x2C,       24, 0x4000, 0x1000, cryptId, 0};
  // Four bytes to a word: the 14 words become 56 bytes in the byte order of the host.
  platform::Bytes bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DVUAppEnvironmentUtil::resetForTesting();
    DVULoggerResetForTesting();
  }
  // Runs before the env member is destroyed, so the logger lets go of its queue while the
  // environment that made it still exists.
  void TearDown() override {
    DVULoggerResetForTesting();
    DVUAppEnvironmentUtil::resetForTesting();
  }
  std::vector<std::string> lines() {
    // Without the drain the queued lines would not be in the log yet.
    env.drain();
    return env.log().texts();
  }
  void asAppStoreBuild() {
    utilities::setLoadedImagesForTesting({encryptedExecutable(1)});
    // A failed ASSERT leaves only this helper and the calling test goes on; the check shows that
    // the image with crypt identifier 1 is taken for an App Store build.
    ASSERT_TRUE(DVUAppEnvironmentUtil::isFromAppStore());
  }

  testkit::ScopedEnv env;
};

TEST_F(LoggerTest, LevelRulesDecideWhichLinesPass) {
  struct Case {
    const char* name;
    long maximum;  // 0: leave the initial level
    bool debugMode;
    long level;
    bool force;
    bool written;
  };
  std::vector<Case> cases = {
      {"notice passes the initial level", 0, false, 5, false, true},
      {"error passes the initial level", 0, false, 3, false, true},
      {"info is dropped at the initial level", 0, false, 6, false, false},
      {"debug is dropped at the initial level", 0, false, 7, false, false},
      {"a forced debug line passes", 0, false, 7, true, true},
      {"warning is dropped at level 3", 3, false, 4, false, false},
      {"debug passes at level 7", 7, false, 7, false, true},
      {"debug mode lets debug through after the level fell to 3", 3, true, 7, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row, because nothing but the reset turns debug mode off again.
    DVULoggerResetForTesting();
    env.log().clear();
    // Must precede the level: it also sets the maximum to 7. In the reverse order the last row
    // would pass by its level alone and prove nothing about debug mode.
    if (c.debugMode) DVULoggerForceDebug();
    if (c.maximum) DVUSetLoggerLevel(c.maximum);
    DVUOSLogBasic(c.level, "sub", "[Cat]", c.force, "I-TST000001", "line");
    EXPECT_EQ(lines().size(), c.written ? 1u : 0u);
    // DVUIsLoggableLevel knows nothing of force: for the forced debug row it answers false
    // although the line is written.
    if (!c.force) {
      EXPECT_EQ(DVUIsLoggableLevel(c.level), c.written);
    }
  }
}

TEST_F(LoggerTest, BadLevelIsReportedWithAForcedLineAndChangesNothing) {
  // 4 rather than the initial 5, so a bad level that reset the maximum would be noticed.
  DVUSetLoggerLevel(4);
  for (long level : {8L, 2L, -1L}) {
    SCOPED_TRACE(level);
    env.log().clear();
    DVUSetLoggerLevel(level);
    // The comma operator drains first and then yields the entries.
    auto entries = (env.drain(), env.log().entries());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, Type::Error);
    EXPECT_EQ(entries[0].subsystem, "com.davazi.utilities.logger");
    EXPECT_EQ(entries[0].category, "[DVULogger]");
    EXPECT_EQ(entries[0].text,
              " - [DVULogger][I-COR000023] Invalid logger level, " + std::to_string(level));
    EXPECT_EQ(DVUGetLoggerLevel(), 4);
  }
}

TEST_F(LoggerTest, AppStoreBuildsCanOnlyGetQuieter) {
  asAppStoreBuild();
  DVUSetLoggerLevel(7);
  EXPECT_EQ(DVUGetLoggerLevel(), 5);
  // Refused before debug mode is set, so level 7 stays above the maximum of 5.
  DVULoggerForceDebug();
  EXPECT_FALSE(DVUIsLoggableLevel(7));
  DVUSetLoggerLevel(4);
  EXPECT_EQ(DVUGetLoggerLevel(), 4);
  // Even the initial level is refused here, since for an App Store build 5 already counts as
  // raising.
  DVUSetLoggerLevel(5);
  EXPECT_EQ(DVUGetLoggerLevel(), 4);
}

TEST_F(LoggerTest, LineCarriesVersionCategoryAndCodeAndKeepsPercentSigns) {
  DVULoggerRegisterVersion("11.2.0");
  // The conversions in this text have no arguments and must come out unchanged, "%%" included.
  DVUOSLogBasic(5, "sub", "[Cat]", false, "I-TST000002", "100% done, %@ and %% stay");
  DVUOSLogWarning("sub", "[Cat]", false, "I-TST000003", "50% off");
  // Arguments are given, so this text is a format: "%ld%% of %@" with 7 and "x" becomes "7% of x".
  DVUOSLogWarning("sub", "[Cat]", false, "I-TST000004", "%ld%% of %@", 7L, "x");
  DVULoggerWrapper::logWithLevel(4, "[Service]", "I-TST000005", "a%sb");
  EXPECT_THAT(lines(), ElementsAre("11.2.0 - [Cat][I-TST000002] 100% done, %@ and %% stay",
                                   "11.2.0 - [Cat][I-TST000003] 50% off",
                                   "11.2.0 - [Cat][I-TST000004] 7% of x",
                                   "11.2.0 - [Service][I-TST000005] a%sb"));
  EXPECT_EQ(env.log().entries()[3].subsystem, kDVULogSubsystem);
}

TEST_F(LoggerTest, WrapperLinesAreFilteredByTheLevel) {
  for (long level : {5L, 6L, 7L}) {
    // Five arguments pick the overload with a subsystem; the four below pick the one that uses the
    // service as category.
    DVULoggerWrapper::logWithLevel(level, "sub", "[Cat]", "I-TST000009", std::to_string(level));
    DVULoggerWrapper::logWithLevel(level, "[Service]", "I-TST000010", std::to_string(level));
  }
  EXPECT_THAT(lines(), ElementsAre(" - [Cat][I-TST000009] 5", " - [Service][I-TST000010] 5"));
}

TEST_F(LoggerTest, LinesAreWrittenLaterInOrderOnTheClientQueue) {
  for (int i = 0; i < 3; ++i) DVUOSLogError("sub", "[Cat]", false, "I-TST000006", "%d", i);
  // Nothing is written at the time of the call; the lines wait on the queue until lines() drains
  // it.
  EXPECT_TRUE(env.log().entries().empty());
  EXPECT_THAT(lines(), ElementsAre(" - [Cat][I-TST000006] 0", " - [Cat][I-TST000006] 1",
                                   " - [Cat][I-TST000006] 2"));
}

TEST_F(LoggerTest, LevelsMapToLogTypes) {
  DVUSetLoggerLevel(7);
  // Level 2 cannot be set as a maximum, yet a line may carry it: it lies below 7, passes the
  // filter and falls into the mapping's default, Error.
  std::vector<std::pair<long, Type>> cases = {{3, Type::Error},   {4, Type::Default},
                                              {5, Type::Default}, {6, Type::Info},
                                              {7, Type::Debug},   {2, Type::Error}};
  for (auto [level, type] : cases) {
    env.log().clear();
    DVUOSLogBasic(level, "sub", "[Cat]", false, "I-TST000007", "x");
    env.drain();
    ASSERT_EQ(env.log().entries().size(), 1u) << level;
    EXPECT_EQ(env.log().entries()[0].type, type) << level;
  }
  env.log().clear();
  DVULoggerForceDebug();  // so a level above 7 is not dropped
  DVULoggerWrapper::logWithLevel(8, "sub", "[Cat]", "I-TST000008", "x");
  env.drain();
  ASSERT_EQ(env.log().entries().size(), 1u);
  EXPECT_EQ(env.log().entries()[0].type, Type::Error);
}

TEST_F(LoggerTest, OneHandlePerSubsystemAndCategory) {
  // The second and third rounds must find the handles of the first: nine lines, but three handles.
  // The same category under another subsystem counts separately.
  for (int i = 0; i < 3; ++i) {
    DVUOSLogError("sub", "[One]", false, "I-TST000009", "x");
    DVUOSLogError("sub", "[Two]", false, "I-TST000009", "x");
    DVUOSLogError("other", "[One]", false, "I-TST000009", "x");
  }
  env.drain();
  EXPECT_EQ(DVULoggerHandleCountForTesting(), 3u);
  auto entries = env.log().entries();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[1].category, "[Two]");
  EXPECT_EQ(entries[2].subsystem, "other");
}

TEST_F(LoggerTest, ANewEnvironmentGetsItsOwnClientQueue) {
  DVUOSLogError("sub", "[Cat]", false, "I-TST000010", "outer");
  {
    // Brings its own queue factory, so the next line gets a new queue and does not join "outer" on
    // the old one.
    testkit::ScopedEnv inner;
    DVUOSLogError("sub", "[Cat]", false, "I-TST000010", "inner");
    inner.drain();
    EXPECT_THAT(inner.log().texts(), ElementsAre(" - [Cat][I-TST000010] inner"));
  }
  // The factory remembered is now the inner one, so the queue is replaced once more. The line
  // queued first still has to appear, ahead of this one.
  DVUOSLogError("sub", "[Cat]", false, "I-TST000010", "outer again");
  EXPECT_THAT(lines(),
              ElementsAre(" - [Cat][I-TST000010] outer", " - [Cat][I-TST000010] outer again"));
}

}  // namespace
