/*
 * Follows a log call through the monitor to its two ends, a console line and a single sample kept
 * in the preferences and later sent as text. A call queues work; the level then decides whether
 * the message goes to the logger, into the sample, or to both, and a dispatch renders the sample
 * and empties it. Tests on the MonitorTest fixture must drain after logging and move the clock on
 * themselves, because neither the queued work nor the period advances alone. The rendering and
 * level tests call static functions and need no environment. One fixture runs on real queues to
 * check that messages logged from several threads all reach the saved sample.
 */
#include "measurement/base/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/errors.h"
#include "measurement/base/test_support.h"
#include "platform/defaults/defaults.h"
#include "platform/foundation/files.h"
#include "utilities/logger.h"

namespace {

// The arguments of one logMessage call. The texts are owned copies, since the string_views passed
// in need not outlive the call.
struct SinkLine {
  std::string message;
  std::string tag;
  int64_t code;
  int64_t level;
};

// Replaces the writing logger, so what it receives is recorded here and does not reach the unified
// log. The mutex guards the lines against a call that arrives while a test reads them.
class RecordingLogger : public APMASLLogger {
 public:
  void logMessage(std::string_view message, std::string_view tag, int64_t code,
                  int64_t level) override {
    std::lock_guard lock(mutex);
    lines.push_back({std::string(message), std::string(tag), code, level});
  }
  // Returns a copy and leaves the lines in place, so a test can call it repeatedly and find the
  // same entries at the same index.
  std::vector<SinkLine> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<SinkLine> lines;
};

class MonitorTest : public apmtest::MeasurementTest {
 protected:
  // Level 6 is the base the switch tests return to, and 130001 appears in every key such a monitor
  // builds. The drain matters: start work is queued by the init, and until it has run the launch
  // arguments and stored switches have no effect.
  std::shared_ptr<APMMonitor> makeMonitor(std::vector<std::string> arguments = {"tests"}) {
    auto monitor = APMMonitor::initWithLogLevel(6, sink, 130001, std::move(arguments));
    env().drain();
    return monitor;
  }
  // Reads the application's own domain, which holds the debug and verbose switches and, before
  // migration, the sample.
  platform::Value sharedDefault(const std::string& key) {
    return env().defaults().get(env().bundle().bundleIdentifier(), key);
  }
  // Reads the monitor's separate suite, where the sample and the migration state are kept.
  platform::Value monitorSuite(const std::string& key) {
    return env().defaults().get(APMMonitor::kMonitorSuiteName, key);
  }
  // Shared by all monitors a test makes, so lines from a restarted monitor are added after those
  // of the first.
  std::shared_ptr<RecordingLogger> sink = std::make_shared<RecordingLogger>();
};

TEST(MonitorLevels, TablesAnswerEveryLevel) {
  struct Case {
    int64_t level;
    const char* description;  // null: none
    long dvu;
    bool silent;
    bool monitorable;
  };
  // Errors and warnings each take three levels: the first goes to the console only, the second to
  // console and sample, the third to the sample only. So 3 prints, 4 does both and 5 is silent.
  // Levels on either side of 0 to 8 have no description but count as silent and monitorable, with
  // logger level 4.
  const Case cases[] = {
      {-1, nullptr, 4, true, true},    {0, "ERROR", 3, false, false},
      {1, "ERROR", 3, false, true},    {2, "ERROR", 3, true, true},
      {3, "WARNING", 4, false, false}, {4, "WARNING", 4, false, true},
      {5, "WARNING", 4, true, true},   {6, "NOTICE", 5, false, false},
      {7, "DEBUG", 7, false, false},   {8, nullptr, 7, false, false},
      {9, nullptr, 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto description = APMMonitor::logLevelDescriptionFromLogLevel(c.level);
    if (c.description) {
      EXPECT_EQ(description, std::optional<std::string>(c.description));
    } else {
      EXPECT_FALSE(description.has_value());
    }
    EXPECT_EQ(APMASLLogger::DVULoggerLevelFromLogLevel(c.level), c.dvu);
    EXPECT_EQ(APMMonitor::isSilentLevel(c.level), c.silent);
    EXPECT_EQ(APMMonitor::isMonitorableLevel(c.level), c.monitorable);
  }
}

TEST(MonitorRendering, EncodesContextObjects) {
  struct Case {
    APMLogContext context;
    const char* encoded;
  };
  // Free text becomes "-", so nothing a user typed is sent. Numbers are cut to whole ones, and up
  // to two digits stay as they are: 99.9 gives "99". From three digits on only the decade is
  // given: 250 gives "100...999". Negative ranges run from low to high, so -1234 gives
  // "-9999...-1000". INT64_MIN is included because its negation does not fit an int64_t.
  const Case cases[] = {
      {APMLogContext(), ""},
      {APMLogContext("user@example.com"), "-"},
      {APMLogContext(42), "42"},
      {APMLogContext(-99), "-99"},
      {APMLogContext(99.9), "99"},
      {APMLogContext(100), "100...999"},
      {APMLogContext(250), "100...999"},
      {APMLogContext(1234), "1000...9999"},
      {APMLogContext(-1234), "-9999...-1000"},
      {APMLogContext(INT64_MIN), "-9999999999999999999...-1000000000000000000"},
      {APMLogContext(INT64_MAX), "1000000000000000000...9999999999999999999"},
      {APMLogContext(std::nan("")), "?"},
      {APMLogContext(HUGE_VAL), "?"},
      {APMLogContext(platform::Error("com.example.domain", 3)), "com.example.domain"},
      {APMLogContext(platform::Error("", 3)), "-"},
      {APMLogContext::exception("NSRangeException", "out of range"), "-"},
      {APMLogContext::exception(
           "E", "r",
           {"0 a 0x1 main + 1", "1 a 0x2 start + 2", "2 App 0x3 -[APMSqliteStore execute:] + 52"}),
       "-[APMSqliteStore execute:]"},
      {APMLogContext::object("NSSet", "{(1)}"), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded);
  }
  // A nil context encodes as nothing but keeps its separator, so the contexts after it do not
  // change position. The flag only chooses between ", " and ",": console text uses the first form
  // and the dispatched sample the second.
  APMLogContexts three{APMLogContext("a"), APMLogContext(7), APMLogContext()};
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(three, true), "-, 7, ");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(three, false), "-,7,");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

TEST(MonitorRendering, FindsTheLastEngineFrame) {
  struct Case {
    std::vector<std::string> stack;
    const char* symbol;
  };
  const Case cases[] = {
      {{}, "Boom"},
      {{"0 a 0x1 f + 1", "1 a 0x2 -[APMX y] + 2"}, "Boom"},  // fewer than three lines
      {{"0 a 0x1 f + 1", "1 a 0x2 g + 2", "2 App 0x3 apmHelper + 4"}, "apmHelper"},
      {{"0 a", "1 b", "2 App 0x3 -[APMEvent copy] + 4", "3 App 0x4 -[APMValue x] + 1"},
       "-[APMEvent copy]"},
      {{"0 a", "1 b", "2 short line", "3 App 0x3 main + 4"}, "Boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(
        APMMonitor::lastAPMSymbolFromException(APMLogContext::exception("Boom", "r", c.stack)),
        c.symbol);
  }
}

TEST(MonitorRendering, ConsoleTextShowsContexts) {
  // Three lines are needed before a frame is looked for at all, hence the two fillers ahead of the
  // one that matches.
  APMLogContext withFrame = APMLogContext::exception(
      "NSGenericException", "bad state",
      {"0 a 0x1 f + 1", "1 a 0x2 g + 2", "2 App 0x3 -[APMScheduler run] + 8"});
  struct Case {
    std::optional<std::string> message;
    APMLogContexts contexts;
    bool encode;
    const char* text;
  };
  // Unencoded, a nil context shows as "(nil)", and so does a null pointer; booleans show as 1 and
  // 0. An exception shows its reason, preceded by the engine frame when one is found. An object
  // without a description falls back to class name and address.
  const Case cases[] = {
      {std::nullopt, {}, false, "(Message was nil)"},
      {std::string(), {}, false, "(Message was empty)"},
      {std::string("Plain"), {}, false, "Plain"},
      {std::string("Ctx"),
       {APMLogContext("abc"), APMLogContext(), APMLogContext(5)},
       false,
       "Ctx: abc, (nil), 5"},
      {std::string("Ctx"),
       {APMLogContext(nullptr), APMLogContext(true), APMLogContext(false)},
       false,
       "Ctx: (nil), 1, 0"},
      {std::string("Ctx"),
       {APMLogContext("abc"), APMLogContext(42), APMLogContext(250)},
       true,
       "Ctx: -, 42, 100...999"},
      {std::string("Ex"), {withFrame}, false, "Ex: -[APMScheduler run]: bad state"},
      {std::string("Ex"),
       {APMLogContext::exception("N", "plain reason")},
       false,
       "Ex: plain reason"},
      {std::string("Obj"),
       {APMLogContext::object("NSObject", "", nullptr)},
       false,
       "Obj: <NSObject 0x0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(APMMonitor::stringWithLogMessage(c.message, 1, c.contexts, c.encode), c.text);
  }
}

// The leading 1 is not the level: level 5 also starts with it, giving "1W_7:Slow". Only the letter
// comes from the level, and a level outside the classes gets "?".
TEST(MonitorRendering, MonitoringKeyCarriesLevelLetterAndVersion) {
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Disk full", 1, 130001),
            "1E_130001:Disk full");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Slow", 5, 7), "1W_7:Slow");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Odd", 9, 7), "1?_7:Odd");
}

TEST_F(MonitorTest, LevelsReachConsoleOrSampleAsTheirClassSays) {
  auto monitor = makeMonitor();
  monitor->logWithLevel(0, 1, "console error");
  monitor->logWithLevel(2, 2, "silent error");
  monitor->logWithLevel(3, 3, "console warning");
  monitor->logWithLevel(5, 4, "silent warning");
  monitor->logWithLevel(8, 5, "verbose only");
  monitor->logWithLevel(7, 6, "debug, shared logger at notice");
  env().drain();
  std::vector<int64_t> codes;
  for (const auto& l : sink->taken()) codes.push_back(l.code);
  // Codes 2 and 4 are silent and go to the sample only. Code 5 has level 8, which needs verbose
  // logging, and code 6 has level 7, above the monitor's level 6.
  EXPECT_EQ(codes, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(sink->taken()[0].tag, "<DezAzizeduruvi>");
  // Both silent ones were sampled: the population counts them.
  env().clock().advance(100);
  // The arguments are the sample period in seconds and the time of the last dispatch. The text
  // starts with the population, here the two silent messages.
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(10, 0);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->substr(0, 2), "2:");
}

TEST_F(MonitorTest, VerboseLoggingLetsLevelEightThrough) {
  auto monitor = makeMonitor({"tests", "-APMAnalyticsVerboseLoggingEnabled"});
  EXPECT_TRUE(monitor->isVerboseLoggingEnabled());
  monitor->logWithLevel(8, 9, "verbose");
  env().drain();
  ASSERT_EQ(sink->taken().size(), 1u);
  EXPECT_EQ(sink->taken()[0].message, "verbose");
}

// Debug mode opens the shared logger to debug lines, yet level 8 stays quiet without verbose
// logging, and is never sampled.
TEST_F(MonitorTest, DebugModeWithoutVerboseLoggingKeepsLevelEightQuiet) {
  auto monitor = makeMonitor({"tests", "-APMAnalyticsDebugEnabled"});
  ASSERT_TRUE(monitor->isDebugModeEnabled());
  ASSERT_FALSE(monitor->isVerboseLoggingEnabled());
  monitor->logWithLevel(8, 9, "verbose");
  monitor->logWithLevel(7, 10, "debug");
  env().drain();
  std::vector<std::string> printed;
  for (const auto& line : sink->taken()) printed.push_back(line.message);
  EXPECT_EQ(printed, (std::vector<std::string>{"debug"}));
  // The clock is moved beyond the period of 10, so the empty answer means that neither line was
  // sampled and not that it is too early.
  env().clock().advance(11);
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0).has_value());
}

TEST_F(MonitorTest, ConsoleLineUsesTheTagCurrentWhenWritten) {
  auto monitor = makeMonitor();
  // The message is still queued when the tag changes, because nothing is drained between the two
  // calls.
  monitor->logWithLevel(0, 24001, "tagged");
  monitor->setLogTag("<Custom>");
  env().drain();
  ASSERT_EQ(sink->taken().size(), 1u);
  EXPECT_EQ(sink->taken()[0].tag, "<Custom>");
}

TEST_F(MonitorTest, SinkWritesTheUnifiedLogLine) {
  APMASLLogger logger;
  // The code is padded to six digits, so 23001 prints as I-ACS023001. The percent sign must come
  // out unchanged, which it would not if the message were used as a format string.
  logger.logMessage("100% done", "<DezAzizeduruvi>", 23001, 0);
  env().drain();
  EXPECT_TRUE(env().log().contains("<DezAzizeduruvi>[I-ACS023001] 100% done"));
  auto entries = env().log().entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().subsystem, kAPMLogSubsystem);
}

// Below the shared logger's level only the monitor's debug lines are forced out.
TEST_F(MonitorTest, SinkForcesOutOnlyDebugLines) {
  DVUSetLoggerLevel(5);
  struct Case {
    int64_t level;
    bool written;
  };
  // With the shared level at 5, level 6 passes by itself since it maps to 5. Levels 7 and 8 both
  // map to 7, which is above it, yet 7 is written and 8 is not, so the decision rests on the
  // monitor's level and not on the mapped one.
  const Case cases[] = {{6, true}, {7, true}, {8, false}};
  APMASLLogger logger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Every case logs the same text, so without this the line written for level 7 would still be
    // found when level 8 is checked.
    env().log().clear();
    logger.logMessage("step reached", "<DezAzizeduruvi>", 23002, c.level);
    env().drain();
    EXPECT_EQ(env().log().contains("[I-ACS023002] step reached"), c.written);
  }
}

TEST_F(MonitorTest, SampleKeepsPopulationAndDispatchesOncePerPeriod) {
  auto monitor = makeMonitor();
  // Only one of the two messages is kept, and which one depends on a random draw, so the checks
  // below accept either. The population is 2 in both cases.
  monitor->logWithLevel(1, 100, "First failure", APMLogContext("secret"), APMLogContext(250));
  monitor->logWithLevel(4, 101, "Second warning");
  env().drain();
  // Within the period nothing is sent.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0).has_value());
  env().clock().advance(3601);
  auto data = monitor->monitoringDataForDispatchWithSamplePeriod(3600, 0);
  ASSERT_TRUE(data.has_value());
  // The layout is population, key, then the encoded contexts joined by commas. "secret" turns into
  // "-" and 250 into its decade. A message without contexts ends after the key, with no colon
  // behind it.
  bool first = *data == "2:1E_130001:First failure:-,100...999";
  bool second = *data == "2:1W_130001:Second warning";
  EXPECT_TRUE(first || second) << *data;
  // The entry is gone; one period after the last dispatch an empty period reports "0:".
  double lastDispatch = env().clock().now();
  // With the sample gone, the period runs from the last dispatch: no time has passed here, so
  // there is nothing to send. An empty sample gives "0:" only when there was an earlier dispatch;
  // with a last dispatch of 0 it gives no value at all, as other tests here rely on.
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(3600, lastDispatch));
  env().clock().advance(3601);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(3600, lastDispatch),
            std::optional<std::string>("0:"));
}

// The random source answers these words in turn, then the largest word. A draw below n takes
// the word modulo n, refusing the few lowest words that would favour some answers.
class ScriptedDraws : public platform::RandomSource {
 public:
  explicit ScriptedDraws(std::vector<uint32_t> draws) : draws_(std::move(draws)) {}
  // Each call uses up one word, whatever the size asked for. The buffer is zeroed first so that a
  // request longer than four bytes holds no leftovers, and the copy is capped so that a shorter
  // one is not overrun.
  void fill(uint8_t* out, size_t n) override {
    uint32_t v = next_ < draws_.size() ? draws_[next_++] : UINT32_MAX;
    std::memset(out, 0, n);
    std::memcpy(out, &v, std::min(n, sizeof v));
  }

 private:
  std::vector<uint32_t> draws_;
  size_t next_ = 0;
};

// The n-th message of a period replaces the kept one when a draw below n answers 0, so that
// every message is kept with the same chance; the population counts them all.
TEST_F(MonitorTest, EachMessageOfAPeriodReplacesTheKeptOneWhenItsDrawIsZero) {
  struct Case {
    std::vector<uint32_t> draws;  // for the second and the third message
    const char* kept;
  };
  // Traced for {1, 3}: the second message draws 1 % 2 = 1 and "First" stays, the third draws 3 % 3
  // = 0 and replaces it. For {2, 2}, 2 % 2 = 0 keeps "Second" and 2 % 3 = 2 leaves it there. A
  // zero for the third draw is scripted as 3 or 6 and not as 0, because 2^32 leaves 1 when divided
  // by 3 and the word 0 is therefore refused.
  const Case cases[] = {
      {{1, 1}, "First"}, {{0, 1}, "Second"}, {{2, 2}, "Second"},
      {{1, 3}, "Third"}, {{0, 6}, "Third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // A new script for each case, so that its words are answered from the first one on.
    env().env().random = std::make_shared<ScriptedDraws>(c.draws);
    auto monitor = makeMonitor();
    // The cases share one set of defaults, so a sample left over from the case before could
    // otherwise load and add to the population.
    monitor->clearMonitoringData();
    for (const char* message : {"First", "Second", "Third"}) monitor->logWithLevel(1, 1, message);
    env().drain();
    env().clock().advance(11);
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0),
              std::optional<std::string>(std::string("3:1E_130001:") + c.kept));
  }
}

TEST_F(MonitorTest, ErrorContextsAddTheirMonitorContext) {
  auto monitor = makeMonitor();
  // The error is sent as its domain, and its third argument follows as a further context. That
  // argument is sent as written, unlike ordinary text, which becomes "-"; the code 7 and the text
  // "disk" do not appear.
  monitor->logWithLevel(1, 100, "Store failed",
                        APMLogContext(apm_errorWithCode(7, "disk", "sqlite:13")));
  env().drain();
  env().clock().advance(11);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(10, 0),
            std::optional<std::string>(
                "1:1E_130001:Store failed:com.davazi.dmp.measurement.ErrorDomain,sqlite:13"));
}

TEST_F(MonitorTest, SampleSurvivesARestartAndBadStoredSamplesAreIgnored) {
  {
    // This monitor is released at the end of the block, so the next one can know the message only
    // from the defaults.
    auto monitor = makeMonitor();
    monitor->logWithLevel(2, 100, "Kept");
    env().drain();
  }
  auto restarted = makeMonitor();
  env().clock().advance(11);
  EXPECT_EQ(restarted->monitoringDataForDispatchWithSamplePeriod(10, 0),
            std::optional<std::string>("1:1E_130001:Kept"));

  // A valid sample is a list of context, population, key and start date. These fail in turn by a
  // missing date, a population given as text, a population beyond 32 bits, and a value that is no
  // list.
  const platform::Value bad[] = {
      platform::Value::list({"ctx", 1, "key"}),
      platform::Value::list({"ctx", "1", "key", platform::Date{1}}),
      platform::Value::list({"ctx", int64_t{1} << 40, "key", platform::Date{1}}),
      platform::Value("not a list"),
  };
  for (const auto& stored : bad) {
    SCOPED_TRACE(stored.description());
    ASSERT_TRUE(
        env().defaults().set(APMMonitor::kMonitorSuiteName, APMMonitor::kHealthMonitorKey, stored));
    auto monitor = makeMonitor();
    // With a period of 0 a loaded sample would be due at once, so an empty answer shows that none
    // was loaded.
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(0, 0).has_value());
  }
}

// The population of the stored sample, or -1 when nothing is stored.
int64_t storedPopulation(const platform::Value& stored) {
  const auto* list = stored.listIf();
  // A stored value of the wrong shape also answers -1, which no counted population can equal.
  return list && list->size() == 4 ? (*list)[1].asInt(-1) : -1;
}

TEST_F(MonitorTest, ABurstOfMessagesCostsOneSaveOfTheLatestSample) {
  auto monitor = makeMonitor();
  auto& scheduler = env().scheduler();
  const size_t burst = 200;
  // Silent level: no console lines, only the sample's work is queued.
  for (size_t i = 0; i < burst; ++i) monitor->logWithLevel(2, 100, "Burst");
  // One task for each message and nothing else: the start work was already drained by makeMonitor.
  EXPECT_EQ(scheduler.pending(), burst);
  EXPECT_EQ(scheduler.runAtMost(burst), burst);
  // Every message is in the sample, nothing is written yet, and one save waits.
  EXPECT_EQ(storedPopulation(monitorSuite(APMMonitor::kHealthMonitorKey)), -1);
  EXPECT_EQ(scheduler.pending(), 1u);
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  EXPECT_EQ(storedPopulation(monitorSuite(APMMonitor::kHealthMonitorKey)),
            static_cast<int64_t>(burst));

  // Messages queued ahead of a waiting save go into it; those after it get a save of their
  // own, so the last state is always written.
  for (int i = 0; i < 3; ++i) monitor->logWithLevel(5, 101, "Before the save");
  // Running one message puts a save behind the two that still wait, so both of those are in the
  // sample by the time it is written.
  EXPECT_EQ(scheduler.runAtMost(1), 1u);
  for (int i = 0; i < 2; ++i) monitor->logWithLevel(5, 102, "After the save");
  EXPECT_EQ(scheduler.pending(), 5u);  // two, the save, two
  // Five tasks are waiting, and the first message after the save queues one more save, which makes
  // six. The second of those messages finds that save waiting and adds none.
  EXPECT_EQ(scheduler.runUntilIdle(), 6u);
  EXPECT_EQ(storedPopulation(monitorSuite(APMMonitor::kHealthMonitorKey)),
            static_cast<int64_t>(burst + 5));
  auto restarted = makeMonitor();
  env().clock().advance(11);
  auto data = restarted->monitoringDataForDispatchWithSamplePeriod(10, 0);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->substr(0, 4), "205:");
}

TEST_F(MonitorTest, AFailingSaveReportsOnceInsteadOfQueueingSavesForever) {
  // The file locations log through the shared monitor, which is the fixture's.
  auto& scheduler = env().scheduler();
  // Counts how often a code was logged, so that a repeated report shows up as a number above one.
  auto count = [&](int64_t code) {
    auto codes = logged().codes();
    return std::count(codes.begin(), codes.end(), code);
  };
  const auto home = env().env().roots.home;
  // Without a home root the Library lookup fails and logs code 19000. That report is itself
  // sampled, and if it asked for a save in turn, that save would fail and report again without
  // end.
  env().env().roots.home.clear();
  monitor().logWithLevel(1, 100, "Store failed");
  // Bounded on purpose: a drain would not return if saves kept queueing one another.
  scheduler.runAtMost(1000);
  const size_t left = scheduler.pending();
  // A monitor that keeps queueing saves winds down once the root is back, instead of hanging
  // the dispatch below or the teardown's drain.
  if (left != 0) env().env().roots.home = home;
  ASSERT_EQ(left, 0u);
  EXPECT_EQ(count(19000), 1);

  env().clock().advance(11);
  auto data = monitor().monitoringDataForDispatchWithSamplePeriod(10, 0);
  const size_t leftAfterDispatch = scheduler.pending();
  // The root goes back before the next ASSERT, which returns from the test on failure and would
  // otherwise leave the teardown without a home.
  env().env().roots.home = home;
  // The failure is kept beside the message whose save failed.
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->substr(0, 2), "2:");
  // The dispatch's own save fails too: reported, kept, and nothing queued for it.
  EXPECT_EQ(count(19000), 2);
  EXPECT_EQ(leftAfterDispatch, 0u);
  env().clock().advance(11);
  // The earlier dispatch emptied the sample before its own save failed, so the only message left
  // is the report of that failure, with a population of 1.
  EXPECT_EQ(monitor().monitoringDataForDispatchWithSamplePeriod(10, 0),
            std::optional<std::string>("1:1E_130001:NSSearchPath for Library directory is empty"));
}

// The same environment on real queues. The options come from a static function because they are
// needed for the base constructor, before the fixture itself exists.
class ThreadedMonitorTest : public apmtest::MeasurementTest {
 protected:
  ThreadedMonitorTest() : MeasurementTest(realQueues()) {}
  static testkit::ScopedEnvOptions realQueues() {
    testkit::ScopedEnvOptions options;
    options.realQueues = true;
    return options;
  }
};

TEST_F(ThreadedMonitorTest, MessagesFromSeveralThreadsAreAllInTheSavedSample) {
  // No logger is given, since level 5 is silent and writes no console line.
  auto monitor = APMMonitor::initWithLogLevel(6, nullptr, 130001, {"tests"});
  const int threads = 4, each = 500;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    // Each thread only queues its messages. A lost update of the population would show as a total
    // below 4 * 500 = 2000.
    loggers.emplace_back([&] {
      for (int i = 0; i < each; ++i) monitor->logWithLevel(5, 100, "From a thread");
    });
  }
  for (auto& logger : loggers) logger.join();
  // The first waits for every message; the second for the save the last of them let in.
  monitor->monitorQueue()->sync([] {});
  monitor->monitorQueue()->sync([] {});
  EXPECT_EQ(storedPopulation(
                env().defaults().get(APMMonitor::kMonitorSuiteName, APMMonitor::kHealthMonitorKey)),
            threads * each);
}

TEST_F(MonitorTest, MigrationMovesTheSampleIntoTheMonitorSuite) {
  platform::Value old = platform::Value::list({"", 3, "1E_1:old", platform::Date{1000}});
  // As a process from before the monitor had a suite of its own left it.
  ASSERT_TRUE(env().defaults().removeDomain(APMMonitor::kMonitorSuiteName));
  ASSERT_TRUE(
      env().defaults().set(env().bundle().bundleIdentifier(), APMMonitor::kHealthMonitorKey, old));
  auto monitor = makeMonitor();
  EXPECT_TRUE(sharedDefault(APMMonitor::kHealthMonitorKey).isNull());
  // The stored state marks the migration as done, and the old entry is gone from the application's
  // domain.
  EXPECT_EQ(monitorSuite(APMMonitor::kMigrationStateKey), platform::Value(2));
  // The sample moves as it is: population 3 and version 1 in the key, not the 130001 of the
  // monitor that now sends it.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0),
            std::optional<std::string>("3:1E_1:old"));
}

TEST_F(MonitorTest, ClearingForgetsSampleAndDebugSwitch) {
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->logWithLevel(1, 100, "to forget");
  env().drain();
  // Clearing reaches both domains: the debug switch in the application's and the sample in the
  // monitor's suite.
  monitor->clearMonitoringData();
  EXPECT_TRUE(sharedDefault(APMMonitor::kDebugModeKey).isNull());
  EXPECT_TRUE(monitorSuite(APMMonitor::kHealthMonitorKey).isNull());
  env().clock().advance(100);
  EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(1, 0).has_value());
}

TEST_F(MonitorTest, SwitchesSetLevelsAndPersistedKeys) {
  struct Case {
    const char* name;
    void (*apply)(APMMonitor&);
    int64_t level;
    long sharedLevel;
    bool debug;
    bool verbose;
    bool debugKey;
    bool verboseKey;
  };
  // Verbose outranks debug: it sets level 8, and when it is turned off the level falls back to 7
  // if debug is still on and to 6 if not. The shared logger has only 7 for both modes and 5 for
  // neither. The SST switch turns debug mode on without storing a key, so it does not last beyond
  // the process.
  const Case cases[] = {
      {"debug on", [](APMMonitor& m) { m.setDebugModeEnabled(true); }, 7, 7, true, false, true,
       false},
      {"debug off",
       [](APMMonitor& m) { m.setDebugModeEnabled(true), m.setDebugModeEnabled(false); }, 6, 5,
       false, false, false, false},
      {"verbose on", [](APMMonitor& m) { m.setVerboseLoggingEnabled(true); }, 8, 7, false, true,
       false, true},
      {"verbose off with debug on",
       [](APMMonitor& m) {
         m.setDebugModeEnabled(true), m.setVerboseLoggingEnabled(true),
             m.setVerboseLoggingEnabled(false);
       },
       7, 7, true, false, true, false},
      {"verbose off with debug off",
       [](APMMonitor& m) { m.setVerboseLoggingEnabled(true), m.setVerboseLoggingEnabled(false); },
       6, 5, false, false, false, false},
      {"SST on", [](APMMonitor& m) { m.setSSTDebugModeEnabled(true); }, 7, 7, true, false, false,
       false},
      {"SST off", [](APMMonitor& m) { m.setSSTDebugModeEnabled(false); }, 6, 5, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared level and the stored keys outlive a monitor, so without these resets the next one
    // would start in the mode the last case left behind.
    DVULoggerResetForTesting();
    (void)env().defaults().remove(env().bundle().bundleIdentifier(), APMMonitor::kDebugModeKey);
    (void)env().defaults().remove(env().bundle().bundleIdentifier(),
                                  APMMonitor::kVerboseLoggingKey);
    auto monitor = makeMonitor();
    c.apply(*monitor);
    EXPECT_EQ(monitor->logLevel(), c.level);
    EXPECT_EQ(DVUGetLoggerLevel(), c.sharedLevel);
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(sharedDefault(APMMonitor::kDebugModeKey).asBool(), c.debugKey);
    EXPECT_EQ(sharedDefault(APMMonitor::kVerboseLoggingKey).asBool(), c.verboseKey);
  }
}

TEST_F(MonitorTest, SSTSwitchLogsItsState) {
  auto monitor = makeMonitor();
  apmtest::LogRecorder recorder;
  // Attached only after the monitor has started, so lines logged during the start are not among
  // the codes.
  recorder.attach(*monitor);
  monitor->setSSTDebugModeEnabled(true);
  monitor->setSSTDebugModeEnabled(false);
  EXPECT_EQ(recorder.codes(), (std::vector<int64_t>{24006, 24007}));
}

TEST_F(MonitorTest, LaunchArgumentsAndStoredSwitchesPickTheMode) {
  struct Case {
    std::vector<std::string> arguments;
    bool storedDebug;
    bool storedVerbose;
    bool debug;
    bool verbose;
  };
  // A disabling argument beats an enabling one in either order and under either prefix, and
  // arguments beat the stored switch. So "-RZRDebugDisabled" before "-RZRDebugEnabled" leaves
  // debug off, and "-noRZRAnalyticsDebugEnabled" overrules a stored debug switch.
  const Case cases[] = {
      {{}, false, false, false, false},
      {{"-APMAnalyticsDebugEnabled"}, false, false, true, false},
      {{"-RZRAnalyticsDebugEnabled"}, false, false, true, false},
      {{"-RZRDebugEnabled"}, false, false, true, false},
      {{"-APMAnalyticsDebugEnabled", "-noAPMAnalyticsDebugEnabled"}, false, false, false, false},
      {{"-RZRDebugDisabled", "-RZRDebugEnabled"}, false, false, false, false},
      {{}, true, false, true, false},
      {{"-noRZRAnalyticsDebugEnabled"}, true, false, false, false},
      {{"-APMAnalyticsVerboseLoggingEnabled"}, false, false, false, true},
      {{"-RZRAnalyticsVerboseLoggingEnabled"}, false, false, false, true},
      {{}, false, true, false, true},
      {{"-APMAnalyticsVerboseLoggingDisabled"}, false, true, false, false},
      {{"-RZRAnalyticsVerboseLoggingDisabled", "-APMAnalyticsVerboseLoggingEnabled"},
       false,
       false,
       false,
       false},
  };
  const std::string domain = env().bundle().bundleIdentifier();
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.arguments) trace += a + " ";
    SCOPED_TRACE(trace + (c.storedDebug ? "stored debug " : "") +
                 (c.storedVerbose ? "stored verbose" : ""));
    (void)env().defaults().set(domain, APMMonitor::kDebugModeKey,
                               c.storedDebug ? platform::Value(true) : platform::Value());
    (void)env().defaults().set(domain, APMMonitor::kVerboseLoggingKey,
                               c.storedVerbose ? platform::Value(true) : platform::Value());
    std::vector<std::string> arguments{"tests"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto monitor = makeMonitor(arguments);
    EXPECT_TRUE(monitor->isDebugModeAllowed());
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
  }
}

TEST_F(MonitorTest, CoreConfigurationOwnsTheSharedLoggerLevel) {
  // The class has to exist before the monitor starts. The monitor then leaves the shared logger's
  // level alone but still keeps its own debug flag.
  env().runtime().defineClass("RZRConfiguration");
  // None of the switches sets 4, as they use 5 and 7, so a write to the shared level by any call
  // below would show at the end.
  DVUSetLoggerLevel(4);
  auto monitor = makeMonitor({"tests", "-RZRDebugEnabled"});
  EXPECT_TRUE(monitor->deferToRZRLogger());
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  monitor->setVerboseLoggingEnabled(true);
  monitor->setDebugModeEnabled(false);
  monitor->setSSTDebugModeEnabled(true);
  EXPECT_EQ(DVUGetLoggerLevel(), 4);
}

TEST_F(MonitorTest, IsNotAllowedDebugModeBeforeStartHasRun) {
  // Created directly and not through makeMonitor, whose drain would already have run the start.
  auto monitor = APMMonitor::initWithLogLevel(6, sink, 1, {"tests", "-APMAnalyticsDebugEnabled"});
  EXPECT_FALSE(monitor->isDebugModeAllowed());
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  env().drain();
  EXPECT_TRUE(monitor->isDebugModeEnabled());
}

TEST_F(MonitorTest, FlagsAreSafeToUseFromSeveralThreads) {
  auto monitor = makeMonitor();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        monitor->setEncodeContexts(i % 2 == 0);
        monitor->setLogTag(t % 2 ? "<A>" : "<B>");
        monitor->setLogLevel(i % 9);
        (void)monitor->isDebugModeEnabled();
        (void)monitor->logTag();
        (void)monitor->encodeContexts();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string tag = monitor->logTag();
  // Two threads write each tag, so the last write decides which one remains; a mixture of the two
  // would mean that writes overlapped.
  EXPECT_TRUE(tag == "<A>" || tag == "<B>");
}

TEST_F(MonitorTest, SwitchesFromSeveralThreadsLeaveOneConsistentMode) {
  auto monitor = makeMonitor();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Neighbouring threads switch in opposite phase and end differently: at i = 49, t = 0
        // turns debug off and t = 1 turns it on. The final mode is therefore open, and the checks
        // only ask that level, flag and key agree with each other.
        for (int i = 0; i < 50; ++i) monitor->setDebugModeEnabled((i + t) % 2 == 0);
      });
    }
    for (auto& th : threads) th.join();
    // Whichever call came last decided level, flag and persisted key together.
    bool debug = monitor->isDebugModeEnabled();
    EXPECT_EQ(monitor->logLevel(), debug ? 7 : 6);
    EXPECT_EQ(DVUGetLoggerLevel(), debug ? 7 : 5);
    EXPECT_EQ(sharedDefault(APMMonitor::kDebugModeKey).asBool(), debug);
  }
}

TEST(MonitorShared, FollowsTheInstalledEnvironment) {
  // Drops whatever shared monitor an earlier test left, so that the first one is made inside the
  // environment below.
  APMMonitor::resetForTesting();
  std::shared_ptr<APMMonitor> first;
  {
    testkit::ScopedEnv env;
    first = APMMonitor::shared();
    EXPECT_EQ(APMMonitor::shared(), first);
    EXPECT_EQ(first->monitorQueue()->label(), "APMMonitorQueue");
  }
  {
    testkit::ScopedEnv env;
    auto second = APMMonitor::shared();
    // The first monitor is still held here, so the second cannot have been given its address and
    // the pointers differ only if a new one was made.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->libraryVersion(), 130001);
    // A monitor a test installs stays until it is reset.
    APMMonitor::resetForTesting(first);
    EXPECT_EQ(APMMonitor::shared(), first);
    // Otherwise the installed monitor would stay shared for the tests that follow, though its
    // environment is gone.
    APMMonitor::resetForTesting();
  }
}

class AppStoreMonitorTest : public MonitorTest {};

TEST_F(AppStoreMonitorTest, AppStoreInstallsNeverEnterDebugMode) {
  auto appDir = env().bundle().bundlePath();
  std::filesystem::create_directories(appDir);
  // A file of this name in the bundle marks an App Store install. It must be there before the
  // monitor starts, and the temporary stream closes, and so writes it, at the end of this
  // statement.
  std::ofstream(appDir / "SC_Info") << "x";
  const std::string domain = env().bundle().bundleIdentifier();
  ASSERT_TRUE(env().defaults().set(domain, APMMonitor::kDebugModeKey, true));
  auto monitor =
      makeMonitor({"tests", "-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"});
  EXPECT_FALSE(monitor->isDebugModeAllowed());
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  // The third way in: the stored key and the launch argument have already been refused, and the
  // setter must be refused too.
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  // With encoding on, the console line hides contexts just as the sample does: the text becomes
  // "-", 42 stays and 250 becomes its decade.
  monitor->setEncodeContexts(true);
  monitor->logWithLevel(0, 1, "Value", APMLogContext("private"), APMLogContext(42),
                        APMLogContext(250));
  env().drain();
  ASSERT_EQ(sink->taken().size(), 1u);
  EXPECT_EQ(sink->taken()[0].message, "Value: -, 42, 100...999");
}

}  // namespace
