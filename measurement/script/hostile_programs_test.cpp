// Served programs that once escaped every bound, run event after event through the editing
// engine: native loops over long names and bulk builders stop where their work passes the
// budget, host work between callbacks is charged and looks at the deadline, memory a program
// holds (the event natives map included) goes back when it is swept or dropped, a failed
// allocation ends only the program, and a load is bounded before anything of it runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unicode/regex.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/monitor.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/configuration_size.h"
#include "measurement/script/counting_engine_test_support.h"
#include "measurement/script/event_editing.h"
#include "measurement/script/modules.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"
#include "platform/defaults/defaults.h"
#include "testing/child_process.h"
#include "testing/process_usage.h"
#include "testing/scoped_env.h"
#include "utilities/logger.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::programWith;
using script::program::Registrar;

constexpr size_t kLongName = size_t{1} << 22;  // code units: the string limit

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

platform::Value noParameters() { return platform::Value::map(); }

using Engine = script::testing::CountingEngine;
using script::testing::kLooksPerBudget;

ValuePtr longText(char16_t unit, size_t units = kLongName) {
  return APMPStringValue::make(std::u16string(units, unit));
}

ValuePtr numbers(APMPRuntime& runtime, int count) {
  script::ValueList values;
  for (int i = 0; i < count; ++i) values.push_back(APMPNumberValue::make(i));
  return APMPObjectManager::arrayValueWithArray(std::move(values), runtime.globalScope());
}

ValuePtr names(APMPRuntime& runtime, int count) {
  script::ValueList values;
  for (int i = 0; i < count; ++i) values.push_back(APMPStringValue::make("p" + std::to_string(i)));
  return APMPObjectManager::arrayValueWithArray(std::move(values), runtime.globalScope());
}

// One turn of a loop counted in the global "turns".
ValuePtr turn() { return Assign("turns", Add(Get("turns"), 1)); }

ValuePtr loopOf(int times, const ValuePtr& statement) {
  return ExpressionList(
      Var("i"), Assign("i", 0),
      While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(statement)));
}

TEST(ScriptHostilePrograms, LoopsAndCallsOverLongNamesStopAtTheBudget) {
  // A name of 4,194,304 code units costs what copying, hashing or comparing it costs each turn
  // it is bound or looked up: the loop ends with code 18 after a few turns, every event, instead
  // of running all its turns for seconds.
  struct Case {
    const char* what;
    Nodes setup;
    ValuePtr body;
  } cases[] = {
      {"ForOf bound to a long name", {}, ForOf(Get("nm"), Get("items"), Quote(turn()))},
      {"ForOfLet bound to a long name", {}, ForOfLet(Get("nm"), Get("items"), Quote(turn()))},
      {"ForIn bound to a long name", {}, ForIn(Get("nm"), Get("items"), Quote(turn()))},
      {"ForInConst bound to a long name", {}, ForInConst(Get("nm"), Get("items"), Quote(turn()))},
      {"ForLet copying a long name every turn",
       {},
       ForLet(CreateArray(Get("nm")), LessThan(Get("turns"), 3000), Null(), Quote(turn()))},
      {"forEach calling a function with a long parameter name",
       {},
       Method(Get("items"), "forEach", Fn("f", CreateArray(Get("nm")), turn()))},
      {"a variable read by a computed long name",
       {Var(Get("nm"))},
       loopOf(3000, ExpressionList(Get(Get("nm")), turn()))},
      {"a method called by a computed long name",
       {Var("o"), Assign("o", CreateObject()),
        SetProperty(Get("o"), Get("nm"), Fn("g", CreateArray(), Return(1)))},
       loopOf(3000, ExpressionList(Apply(Get("o"), Get("nm"), CreateArray()), turn()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.define("nm", longText(u'v'));
    e.define("items", numbers(e.editing->runtime(), 3000));
    Nodes setup = c.setup;
    setup.push_back(Var("turns"));
    ASSERT_TRUE(
        e.load(setup, Fn("cb", CreateArray("e"), Assign("turns", 0), c.body, Return(0))).ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(), script::kErrorInstructionBudget) << "event " << event;
      EXPECT_GT(e.global("turns"), 0);
      EXPECT_LT(e.global("turns"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

// ---- Routes through the host: log lines, word-boundary searches, oversized programs, drops ----

// The engine's monitor over preferences stored in files of a temporary home, on the fake
// clock and queues.
class MonitorOnDisk {
 public:
  MonitorOnDisk() {
    platform::Env& env = scoped_.env();
    env.defaults = std::make_shared<platform::PreferenceDomains>(
        env.roots.preferences(), env.bundle->bundleIdentifier(), env.process.arguments);
    DVULoggerResetForTesting();
    APMUserDefaults::resetForTesting();
    monitor_ = APMMonitor::initWithLogLevel(6, nullptr, 130001, env.process.arguments);
    APMMonitor::resetForTesting(monitor_);
    scoped_.drain();
  }
  ~MonitorOnDisk() {
    scoped_.drain();
    APMMonitor::resetForTesting();
    APMUserDefaults::resetForTesting();
    DVULoggerResetForTesting();
  }
  testkit::ScopedEnv& env() { return scoped_; }
  platform::Value sample() {
    return scoped_.defaults().get(APMMonitor::kMonitorSuiteName, APMMonitor::kHealthMonitorKey);
  }

 private:
  testkit::ScopedEnv scoped_;
  std::shared_ptr<APMMonitor> monitor_;
};

TEST(ScriptHostilePrograms, ALoggingLoopWritesTheMonitorsFileABoundedAmount) {
  // Every line a program logs may rewrite the monitor's stored sample, whose key holds the
  // message: a loop logging long texts makes the host write a few kilobytes an event, not
  // megabytes. Lines are cut to 256 units and a run logs 16 of them, then one warning that keeps
  // nothing; ordinary lines are kept as they are. Lines of 1,048,576 units spend the budget
  // first.
  const std::string cut = std::string(APMPMaxLogTextLength, 'w') + "...";
  const int64_t most = 3 * int64_t{APMPMaxLogLinesPerRun};
  struct Case {
    const char* what;
    size_t units;
    int lines;
    int code;
    std::string keptMessage;  // the message the sample keeps
    int64_t population;       // after three events; 0: at most three runs' lines
    bool dropped;             // whether the run passed its lines
  } cases[] = {
      {"three ordinary lines an event", 10, 3, 0, std::string(10, 'w'), 9, false},
      {"a line at the length limit", APMPMaxLogTextLength, 1, 0,
       std::string(APMPMaxLogTextLength, 'w'), 3, false},
      {"1,000 lines of 1,024 units an event", 1024, 1000, 0, cut, most, true},
      {"1,000 lines of 1,048,576 units an event", size_t{1} << 20, 1000,
       script::kErrorInstructionBudget, cut, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorOnDisk disk;
    Engine e;
    e.define("big", longText(u'w', c.units));
    auto logger = std::make_shared<APMPixieLogger>();
    e.editing->setModuleCreator(
        [logger]() -> ValuePtr { return std::make_shared<APMPMessageLogger>(logger); },
        APMPEModuleLogger);
    Nodes setup = {Var("lg"), Assign("lg", Call("require", {"internal.logger"}))};
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"),
                                 loopOf(c.lines, Method(Get("lg"), "log", 6, Get("big"), Get("big"),
                                                        Get("big"), Get("big"))),
                                 Return(0)))
                    .ok());
    for (int event = 0; event < 3; ++event) {
      long long before = testkit::bytesWritten();
      EXPECT_EQ(e.handle(), c.code);
      disk.env().drain();
      EXPECT_LT(testkit::bytesWritten() - before, 64 << 10) << "event " << event;
    }
    platform::Value sample = disk.sample();
    ASSERT_TRUE(sample.isList() && sample.listIf()->size() == 4);
    EXPECT_EQ((*sample.listIf())[0], platform::Value("-,-,-"));
    if (c.population > 0) {
      EXPECT_EQ((*sample.listIf())[1], platform::Value(c.population));
    } else {
      EXPECT_LE((*sample.listIf())[1].asInt(), most);
    }
    EXPECT_EQ((*sample.listIf())[2], platform::Value("1E_130001:" + c.keptMessage));
    if (c.code == 0) {
      EXPECT_EQ(disk.env().log().contains("[I-ACS024008]"), c.dropped);
    }
  }
}

// The answer of one unbounded search of the library: the first match's start, or -1.
int32_t unboundedSearch(const std::u16string& text, const std::u16string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::UnicodeString source(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, 0, parseError, status));
  icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status)) return -1;
  return matcher->start(status);
}

// `units` ideographs, never two alike in a row.
std::u16string ideographs(size_t units) {
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(0x4E00 + (i * 7) % 2000);
  return text;
}

TEST(ScriptHostilePrograms, AWordBoundarySearchNeverHandsTheLibraryALongStretch) {
  // With Unicode word boundaries, the library reads the whole stretch a position lies in (a run
  // of ideographs through its dictionary) before the search gets control back: seconds for
  // 4,194,304 units. A text holding a stretch past 16,384 units is refused before the library
  // sees it; up to the bound, and across a stretch's end, the answers are the library's own.
  const size_t bound = 16'384;
  std::u16string spaced = ideographs(kLongName);
  for (size_t i = 999; i < spaced.size(); i += 1000) spaced[i] = u' ';
  spaced[2000] = u'x';
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string pattern;
    int code;
  } cases[] = {
      {"4,194,304 ideographs in one stretch", ideographs(kLongName), u"(?w)\\b.\\b", 18},
      {"one stretch a unit past the bound", ideographs(bound + 1) + u" abc", u"(?w)\\babc\\b", 18},
      {"a word after a stretch at the bound", ideographs(bound) + u" abc", u"(?w)\\babc\\b", 0},
      {"a match across the end of a stretch at the bound", ideographs(bound) + u" abc",
       u"(?w)\\p{Han}\\b abc", 0},
      {"no match after a stretch at the bound", ideographs(bound) + u" abc", u"(?w)\\babd\\b", 0},
      {"a word early in 4,194,304 units of stretches of 999", spaced, u"(?w)\\bx", 0},
      {"words of one script", u"the quick brown fox", u"(?w)\\bbrown\\b", 0},
      {"a stretch past the bound, searched without Unicode words", ideographs(bound * 4) + u" a",
       u"\\ba", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.define("t", APMPStringValue::make(c.text));
    e.define("p", APMPStringValue::make(c.pattern));
    Nodes setup = {Var("found")};
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), Assign("found", -2),
                                 Assign("found", Method(Get("t"), "search", Get("p"))), Return(0)))
                    .ok());
    for (int event = 0; event < 2; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(), c.code) << "event " << event;
      if (c.code == 0) {
        EXPECT_EQ(e.global("found"), unboundedSearch(c.text, c.pattern));
      }
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

TEST(ScriptHostilePrograms, AScanThatDropsItsSavedStatesIsChargedForTheTextItReads) {
  // Inside an atomic group, a possessive loop or a lookaround, the library scans the rest of the
  // text in one step, saving nothing, at every start position: quadratic work that neither of
  // its callbacks sees. The text it moves through is charged, so over a long text each event,
  // and a load running the same search, ends with code 18 within a budget's looks at the clock;
  // where the work fits the budget, or a match is found at once, the answer is the library's.
  const size_t n = 65'536;
  const std::u16string ascii(n, u'x');
  const std::u16string ideographs(n, u'\u4E2D');
  std::u16string zeroWidth;
  for (int i = 0; i < 12; ++i) zeroWidth += u"(?:|)";
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string pattern;
    int code;
  } cases[] = {
      {"an atomic group of dots over ASCII", ascii, u"(?>.*)y", 18},
      {"an atomic group of a negated set over ideographs", ideographs, u"(?>[^y]*)y", 18},
      {"an atomic group of letters over ideographs", ideographs, u"(?>\\p{L}*)7", 18},
      {"an atomic group and a lookbehind over ASCII", ascii, u"(?>.*)(?<=y)", 18},
      {"an atomic group ignoring case over ideographs", ideographs, u"(?i)(?>[^y]*)y", 18},
      {"a possessive loop over ideographs", ideographs, u"[^y]*+y", 18},
      {"a lookahead at every start over ASCII", ascii, u"(?=.*)xxy", 18},
      {"zero-width alternatives before an atomic group", ascii, zeroWidth + u"(?>[^y]*)z", 18},
      {"an atomic group over a text the budget pays for", std::u16string(4096, u'x'), u"(?>.*)y",
       0},
      {"an atomic group matching at once", ascii + u"y", u"(?>x*)y", 0},
      {"an atomic group of ideographs matching at once", ideographs + u"y", u"(?>[^y]*)y", 0},
      {"a lookbehind over ideographs", u"\u4E2D\u4E2D\u4E2Dx", u"(?<=\u4E2D)x", 0},
      {"a lookahead across a surrogate pair", u"ab\U0001F600c", u"b(?=\U0001F600)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Engine e;
      e.define("t", APMPStringValue::make(c.text));
      e.define("p", APMPStringValue::make(c.pattern));
      Nodes setup = {Var("found")};
      ASSERT_TRUE(
          e.load(setup, Fn("cb", CreateArray("e"), Assign("found", -2),
                           Assign("found", Method(Get("t"), "search", Get("p"))), Return(0)))
              .ok());
      for (int event = 0; event < 2; ++event) {
        *e.counting.reads = 0;
        EXPECT_EQ(e.handle(), c.code) << "event " << event;
        if (c.code == 0) {
          EXPECT_EQ(e.global("found"), unboundedSearch(c.text, c.pattern));
        }
        EXPECT_LT(*e.counting.reads, kLooksPerBudget);
      }
    }
    Engine atLoad;
    atLoad.define("t", APMPStringValue::make(c.text));
    atLoad.define("p", APMPStringValue::make(c.pattern));
    *atLoad.counting.reads = 0;
    auto loaded =
        atLoad.load({Method(Get("t"), "search", Get("p"))}, Fn("cb", CreateArray("e"), Return(0)));
    EXPECT_EQ(loaded.ok() ? 0 : static_cast<int>(loaded.error().code), c.code) << "at load";
    EXPECT_LT(*atLoad.counting.reads, kLooksPerBudget);
  }
}

TEST(ScriptHostilePrograms, AProgramLargerThanAConfigurationIsRefusedBeforeItIsConverted) {
  // No configuration the engine takes is larger than 4 MiB: a program past that is refused with
  // code 19 before any of it is converted or run, through the engine and through the
  // configuration's loader. One just within it loads and runs.
  struct Case {
    const char* what;
    size_t literalBytes;
    int code;
  } cases[] = {
      {"within the cap", kAPMConfigMaximumBytes - (64 << 10), 0},
      {"past the cap", kAPMConfigMaximumBytes, script::kErrorLimitExceeded},
      {"three times the cap", 3 * kAPMConfigMaximumBytes, script::kErrorLimitExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Nodes statements = {Call("require", {"test.probe"}),
                        Node(std::string_view(std::string(c.literalBytes, 'l'))),
                        Registrar("r", Fn("cb", CreateArray("e"),
                                          Method(Get("e"), "setEventName", "edited"), Return(0)))};
    auto program = programWith(statements, {{"r", {CreateObject("type", "edit")}}});
    Engine e;
    auto made = std::make_shared<bool>(false);
    e.editing->setModuleCreator(
        [made] {
          *made = true;
          return std::make_shared<APMPNativeFunctionValue>(u"test.probe");
        },
        u"test.probe");
    size_t before = e.editing->runtime().liveBytes();
    auto loaded = e.editing->loadProgram(*program);
    EXPECT_EQ(loaded.ok() ? 0 : static_cast<int>(loaded.error().code), c.code);
    EXPECT_EQ(*made, c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(e.editing->runtime().liveBytes(), before);
    }
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(),
              c.code == 0 ? "edited" : "level_complete");

    // The loader's engine runs on the real clock; under a sanitizer converting 4 MB can take
    // past the load's deadline (18), but never meets the size's refusal.
    auto fromLoader = APMPEventEditingLoader().loadProgram(*program, {});
    int code = fromLoader.ok() ? 0 : static_cast<int>(fromLoader.error().code);
    if (kSanitized && c.code == 0 && code == script::kErrorInstructionBudget) continue;
    EXPECT_EQ(code, c.code);
  }
}

TEST(ScriptHostilePrograms, AProgramDroppedAtTheCapGivesItsPagesBackToTheSystem) {
  // A program that fills the runtime's cap with texts of 32 KB is dropped; the process's resident
  // memory then comes back to within a fixed margin of what it was before the program ran,
  // instead of the allocator keeping the pages for the process's life.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory for themselves";
#endif
  testkit::expectInChild(
      [] {
        Engine e;
        // Texts of 32 KB: each comes from the allocator's heap, not a mapping of its own.
        e.define("piece", longText(u'q', 16'384));
        Nodes setup = {Var("kept"), Assign("kept", CreateArray()), Var("n"), Assign("n", 0)};
        ValuePtr fill = Fn("cb", CreateArray("e"),
                           loopOf(256, Method(Get("kept"), "push",
                                              Add(Get("piece"), Assign("n", Add(Get("n"), 1))))),
                           Return(0));
        if (!e.load(setup, fill).ok()) _exit(2);
        const size_t before = testkit::residentBytes();
        int code = 0, events = 0;
        for (; events < 200 && code == 0; ++events) code = e.handle();
        const size_t after = testkit::residentBytes();
        std::fprintf(stderr, "code %d after %d events; resident %zu MB before, %zu MB after\n",
                     code, events, before >> 20, after >> 20);
        _exit(code == script::kErrorLimitExceeded && after < before + (size_t{32} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0));
}

TEST(ScriptHostilePrograms, OneStatementMakingManyNamesStaysWithinTheBudget) {
  // Every name a bulk builder makes passes the check point and costs the same at any size, so
  // one statement making 100,000 of them is done within one event's budget, reading the clock
  // no more than a budget's work would, as ten names of the same kinds are.
  for (int count : {10, 100'000}) {
    Nodes pairs, declared;
    for (int i = 0; i < count; ++i) {
      pairs.push_back(Node("k" + std::to_string(i)));
      pairs.push_back(Node(i));
      declared.push_back(Node("v" + std::to_string(i)));
    }
    struct Case {
      const char* what;
      ValuePtr body;
    } cases[] = {
        {"an object literal", Statement(APMPCommandCreateObject, pairs)},
        {"a Var of many names", Statement(APMPCommandVar, declared)},
        {"a call binding many parameters", Call("g", {})},
        {"a ForLet over many names", ForLet(Get("names"), false, Null(), Quote())},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(count));
      Engine e;
      e.define("names", names(e.editing->runtime(), count));
      Nodes setup = {Var("g"), Assign("g", Fn("g", Get("names"), Return(1)))};
      ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), c.body, Return(0))).ok());
      for (int event = 0; event < 3; ++event) {
        *e.counting.reads = 0;
        EXPECT_EQ(e.handle(), 0);
        EXPECT_LT(*e.counting.reads, kLooksPerBudget);
      }
    }
  }
}

TEST(ScriptHostilePrograms, CopiesOfLargeStatementListsSpendTheBudget) {
  // Quoting 120,000 statements, or making a function of them, copies them all each time: a loop
  // of it ends with code 18 after a few turns.
  Nodes many;
  for (int i = 0; i < 120'000; ++i) many.push_back(Node(1));
  Nodes fnArguments = {Node("f"), CreateArray()};
  fnArguments.insert(fnArguments.end(), many.begin(), many.end());
  struct Case {
    const char* what;
    ValuePtr made;
  } cases[] = {
      {"Quote of 120,000 literals", Statement(APMPCommandQuote, many)},
      {"a function of 120,000 statements", Statement(APMPCommandFn, fnArguments)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    Nodes setup = {Var("turns"), Var("made"), Assign("made", Fn("m", CreateArray(), c.made))};
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), Assign("turns", 0),
                                 loopOf(3000, ExpressionList(Call("made", {}), turn())), Return(0)))
                    .ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(), script::kErrorInstructionBudget);
      EXPECT_LT(e.global("turns"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

// The rule function "r": registers 1,000 edit callbacks, `first`, then 999 of `rest`.
ValuePtr registerThousand(const ValuePtr& first, const ValuePtr& rest) {
  return DefineFunction(
      "r", CreateArray("options"), Var("register"),
      Assign("register", Call("require", {"internal.registerCallback"})),
      Call("register", {"u", first, CreateObject("type", "edit", "priority", 1)}),
      loopOf(999, Call("register", {"u", rest, CreateObject("type", "edit", "priority", 2)})));
}

platform::Status loadThousand(Engine& e, const Nodes& setup, const ValuePtr& first,
                              const ValuePtr& rest) {
  Nodes statements = setup;
  statements.push_back(Var("ran"));
  statements.push_back(registerThousand(first, rest));
  return e.editing->loadProgram(*programWith(statements, {{"r", {CreateObject("type", "edit")}}}));
}

TEST(ScriptHostilePrograms, HostWorkBetweenCallbacksIsCharged) {
  // Each edit callback runs on a kept copy of the event, and the first change after a copy
  // copies every parameter: with large parameters or a large name, that work between callbacks
  // spends the budget, and the event ends with code 18 long before its thousandth callback.
  ValuePtr counted = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)),
                        Method(Get("e"), "setParamValue", "small", Get("ran")), Return(0));
  ValuePtr setsFive = Fn("c", CreateArray("e"), Assign("ran", 1),
                         Method(Get("e"), "setParamValue", "p1", Get("long")),
                         Method(Get("e"), "setParamValue", "p2", Get("long")),
                         Method(Get("e"), "setParamValue", "p3", Get("long")),
                         Method(Get("e"), "setParamValue", "p4", Get("long")),
                         Method(Get("e"), "setParamValue", "p5", Get("long")), Return(0));
  ValuePtr empty = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)), Return(0));
  ValuePtr first = Fn("c", CreateArray("e"), Assign("ran", 1), Return(0));
  struct Case {
    const char* what;
    ValuePtr first;
    ValuePtr rest;
    std::string eventName;
  } cases[] = {
      {"five parameters of 4,194,304 units, then small edits", setsFive, counted, "level_up"},
      {"empty callbacks after a 12 MB event name", first, empty, std::string(12 << 20, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.define("long", longText(u'w'));
    ASSERT_TRUE(loadThousand(e, {}, c.first, c.rest).ok());
    for (int event = 0; event < 3; ++event) {
      *e.counting.reads = 0;
      EXPECT_EQ(e.handle(APMPEvent(c.eventName, 1, noParameters())),
                script::kErrorInstructionBudget);
      EXPECT_GE(e.global("ran"), 1);
      EXPECT_LT(e.global("ran"), 100);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

// A native that moves the test's clock on, as a callback busy for that long would.
class Pause final : public APMPNativeFunctionValue {
 public:
  Pause(std::shared_ptr<double> clock, double seconds)
      : APMPNativeFunctionValue(u"test.pause"), clock_(std::move(clock)), seconds_(seconds) {}
  ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                               script::ErrorSlot&) override {
    *clock_ += seconds_;
    return script::undefinedValue();
  }

 private:
  std::shared_ptr<double> clock_;
  double seconds_;
};

TEST(ScriptHostilePrograms, HostWorkBetweenCallbacksLooksAtTheDeadline) {
  // The first callback is busy for 0.6 s; the others do nothing, but each runs on a copy of an
  // event with a 48 KB name. On a clock paced by the work charged (a whole budget in 0.6 s) the
  // copies take the event past its deadline: it ends with code 18 before its thousandth
  // callback. With a short name the same callbacks all run.
  for (size_t nameBytes : {size_t{8}, size_t{48} << 10}) {
    SCOPED_TRACE(nameBytes);
    Engine e;
    auto paused = std::make_shared<double>(0);
    APMPRuntime& runtime = e.editing->runtime();
    runtime.setClockForTesting([paused, &runtime] {
      double units = runtime.getInstructionCount() +
                     static_cast<double>(script::tPendingWork) / script::kWorkPerInstruction;
      return *paused + units * 0.6 / APMPInstructionCountHardLimit;
    });
    e.editing->setModuleCreator([paused] { return std::make_shared<Pause>(paused, 0.6); },
                                u"test.pause");
    ValuePtr first = Fn("c", CreateArray("e"), Assign("ran", 1), Var("p"),
                        Assign("p", Call("require", {"test.pause"})), Call("p", {}), Return(0));
    ValuePtr empty = Fn("c", CreateArray("e"), Assign("ran", Add(Get("ran"), 1)), Return(0));
    ASSERT_TRUE(loadThousand(e, {}, first, empty).ok());
    for (int event = 0; event < 2; ++event) {
      *paused = 0;
      int code = e.handle(APMPEvent(std::string(nameBytes, 'n'), 1, noParameters()));
      if (nameBytes < 1024) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(e.global("ran"), 1000);
      } else {
        EXPECT_EQ(code, script::kErrorInstructionBudget);
        EXPECT_GT(e.global("ran"), 1);
        EXPECT_LT(e.global("ran"), 1000);
      }
    }
  }
}

TEST(ScriptHostilePrograms, ARunLeavesTheTimeItsCollectionWillTake) {
  // After each run the runtime walks and frees what it holds, block by block; a run's deadline
  // comes that much earlier, so the run and its collection end within the event's time. "fill"
  // events keep 20,000 numbers each; then a callback busy for 0.5 s goes on with 3,000 plain
  // steps: it completes while what is held takes 0.2 s to collect, and ends with code 18 at its
  // next look at the clock once that is 0.35 s.
  for (double collection : {0.2, 0.35}) {
    SCOPED_TRACE(collection);
    Engine e;
    auto paused = std::make_shared<double>(0);
    APMPRuntime& runtime = e.editing->runtime();
    runtime.setClockForTesting([paused] { return *paused; });
    e.editing->setModuleCreator([paused] { return std::make_shared<Pause>(paused, 0.5); },
                                u"test.pause");
    ValuePtr fill = Quote(loopOf(20000, Method(Get("kept"), "push", Add(Get("i"), 0.5))));
    ValuePtr busy = Quote(Var("p"), Assign("p", Call("require", {"test.pause"})), Call("p", {}),
                          loopOf(3000, turn()));
    ASSERT_TRUE(
        e.load({Var("kept"), Assign("kept", CreateArray()), Var("turns"), Assign("turns", 0)},
               Fn("cb", CreateArray("e"),
                  If(Equals(Method(Get("e"), "getEventName"), "fill"), fill, busy), Return(0)))
            .ok());
    auto held = [&] {
      return static_cast<double>(runtime.initialScope()->state().memory->liveBlocks()) *
             script::kCollectionSecondsPerBlock;
    };
    while (held() < collection) {
      ASSERT_EQ(e.handle(APMPEvent("fill", 1, noParameters())), 0);
    }
    ASSERT_LT(held(), collection + 0.05);
    *paused = 0;
    int code = e.handle();
    if (collection < 0.3) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(e.global("turns"), 3000);
    } else {
      EXPECT_EQ(code, script::kErrorInstructionBudget);
      EXPECT_LT(e.global("turns"), 3000);
    }
  }
}

TEST(ScriptHostilePrograms, SmallValuesPastWhatACollectionCanWalkDropTheProgram) {
  // Numbers kept 20,000 an event reach the most blocks a collection may walk long before the
  // bytes' cap: that event ends with code 19, the program is dropped, all of it goes back, and
  // later events go on unedited.
  Engine e;
  ASSERT_TRUE(e.load({Var("kept"), Assign("kept", CreateArray())},
                     Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
                        loopOf(20000, Method(Get("kept"), "push", Add(Get("i"), 0.5))), Return(0)))
                  .ok());
  int code = 0, events = 0;
  for (; events < 100 && code == 0; ++events) code = e.handle();
  EXPECT_EQ(code, script::kErrorLimitExceeded);
  EXPECT_GE(events, static_cast<int>(script::kMaxLiveBlocks / 20000));
  EXPECT_LT(e.editing->runtime().peakBytes(), script::kMaxLiveBytes / 2);
  EXPECT_EQ(e.editing->runtime().liveBytes(), 0u);
  EXPECT_EQ(e.handle(), 0);
  EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete");
}

// The callback keeps the event natives map in itself together with a text of 1,048,576 units
// made this event.
ValuePtr selfHolding() {
  return Fn("cb", CreateArray("e"), SetProperty(Get("e"), "self", Get("e")),
            SetProperty(Get("e"), "big", Add(Get("big"), Get("n"))), Assign("n", Add(Get("n"), 1)),
            Return(0));
}
Nodes selfHoldingSetup() {
  Nodes setup = script::program::doubled("big", "b", 20);
  setup.push_back(Var("n"));
  setup.push_back(Assign("n", 0));
  return setup;
}

TEST(ScriptHostilePrograms, TheEventNativesMapIsSweptWhateverItHolds) {
  // Each event's natives map holds itself and 2 MB: the collector frees it at the event's end,
  // so the runtime's count stays flat event after event instead of climbing to the cap.
  Engine e;
  ASSERT_TRUE(e.load(selfHoldingSetup(), selfHolding()).ok());
  ASSERT_EQ(e.handle(), 0);
  size_t afterFirst = e.editing->runtime().liveBytes();
  for (int event = 1; event < 100; ++event) {
    ASSERT_EQ(e.handle(), 0) << "event " << event;
    EXPECT_LE(e.editing->runtime().liveBytes(), afterFirst + (size_t{64} << 10))
        << "event " << event;
  }
}

TEST(ScriptHostilePrograms, AProgramDroppedForMemoryGivesAllOfItBack) {
  // Programs that keep more every event until the cap drops them, some through cycles of the
  // natives map and of modules: once dropped, the runtime's count is what it was before the
  // program loaded.
  struct Case {
    const char* what;
    ValuePtr keep;
  } cases[] = {
      {"in a global", Method(Get("kept"), "push", Add(Get("big"), Get("n")))},
      {"in the natives map holding itself",
       ExpressionList(SetProperty(Get("e"), "self", Get("e")),
                      SetProperty(Get("e"), "kept", Get("kept")),
                      Method(Get("kept"), "push", Add(Get("big"), Get("n"))))},
      {"in a module holding itself",
       ExpressionList(Var("m"), Assign("m", Call("require", {"internal.platform"})),
                      SetProperty(Get("m"), "self", Get("m")),
                      SetProperty(Get("m"), "kept", Get("kept")),
                      Method(Get("kept"), "push", Add(Get("big"), Get("n"))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(size_t{48} << 20);
    size_t before = e.editing->runtime().liveBytes();
    Nodes setup = selfHoldingSetup();
    setup.push_back(Var("kept"));
    setup.push_back(Assign("kept", CreateArray()));
    ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), SetProperty(Get("e"), "own", Get("e")),
                                 c.keep, Assign("n", Add(Get("n"), 1)), Return(0)))
                    .ok());
    int code = 0;
    for (int event = 0; event < 100 && code == 0; ++event) code = e.handle();
    EXPECT_EQ(code, script::kErrorLimitExceeded);
    EXPECT_EQ(e.editing->runtime().liveBytes(), before);
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(), "level_complete");
  }
}

// Sanitizers reserve far more address space for themselves than any limit here would leave, so
// under them the process runs without one.
constexpr bool kAddressSpaceLimited = !kSanitized;

// The child's side: runs `body` within 4 GB of address space (or `limit` more than the process
// maps now) and ends with 0 when it answered `expected`; the answer goes to stderr.
[[noreturn]] void answerWithinLimit(const std::function<std::string()>& body,
                                    const std::string& expected, size_t headroom) {
  if (kAddressSpaceLimited) {
    rlim_t bytes = rlim_t{4} << 30;
    if (headroom > 0) bytes = testkit::mappedBytes() + headroom;
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::string out = body();
  std::fprintf(stderr, "answered: %s\n", out.c_str());
  std::fflush(stderr);
  _exit(out == expected ? 0 : 1);
}

TEST(ScriptHostilePrograms, ReloadingASelfHoldingProgramKeepsProcessMemoryFlat) {
  // A hundred configurations in turn load the program whose natives map holds itself and run
  // 32 events each: the process, limited to 4 GB, lives, and its memory stays where it was
  // after the tenth.
  testkit::expectInChild(
      [] {
        answerWithinLimit(
            [] {
              size_t atTenth = 0;
              for (int reload = 0; reload < 100; ++reload) {
                Engine e;
                if (!e.load(selfHoldingSetup(), selfHolding()).ok()) return std::string("load");
                for (int event = 0; event < 32; ++event) {
                  if (e.handle() != 0) return "event failed at reload " + std::to_string(reload);
                }
                if (reload == 9) atTenth = testkit::residentBytes();
              }
              size_t grown =
                  testkit::residentBytes() > atTenth ? testkit::residentBytes() - atTenth : 0;
              return grown < (size_t{256} << 20) ? std::string("flat")
                                                 : "grew " + std::to_string(grown >> 20) + " MB";
            },
            "flat", 0);
      },
      ::testing::ExitedWithCode(0));
}

TEST(ScriptHostilePrograms, AnAllocationTheProcessCannotMakeEndsOnlyTheProgram) {
  // Far below the runtime's cap, the process itself runs out of memory (its address space is
  // limited to 64 MB more than it maps): the statement ends with code 19, the program is
  // dropped, and later events go on unedited.
  if (!kAddressSpaceLimited) {
    GTEST_SKIP() << "under a sanitizer the address space is not limited, so no allocation fails "
                    "below the runtime's cap";
  }
  testkit::expectInChild(
      [] {
        Engine e;
        e.define("big", longText(u'q', kLongName / 2));
        Nodes setup = {Var("kept"), Assign("kept", CreateArray()), Var("n"), Assign("n", 0)};
        ValuePtr keep =
            Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
               loopOf(64, Method(Get("kept"), "push", Add(Get("big"), Get("n")))), Return(0));
        if (!e.load(setup, keep).ok()) _exit(2);
        answerWithinLimit(
            [&] {
              std::string out;
              int code = 0;
              for (int event = 0; event < 10 && code == 0; ++event) code = e.handle();
              out += "code " + std::to_string(code) + ";";
              for (int event = 0; event < 2; ++event) {
                int later = e.handle();
                if (later != 0 ||
                    e.editing->eventContext().outputEvent().name() != "level_complete") {
                  out += "later event " + std::to_string(later) + " " +
                         e.editing->eventContext().outputEvent().name() + ";";
                }
              }
              return out;
            },
            "code 19;", size_t{64} << 20);
      },
      ::testing::ExitedWithCode(0));
}

// A module whose making is seen by the test: a program whose first statement asks for it has
// begun to run.
void probe(APMPEventEditing& editing, std::shared_ptr<bool> made) {
  editing.setModuleCreator(
      [made] {
        *made = true;
        return std::make_shared<APMPNativeFunctionValue>(u"test.probe");
      },
      u"test.probe");
}

TEST(ScriptHostilePrograms, ALoadIsBoundedBeforeAnythingOfItRuns) {
  // A program of 100,000 literals after a first statement that asks for a module: its
  // conversion counts its memory and looks at the deadline, so under a small cap, or on a
  // clock past the deadline, the load fails with its code and nothing of the program runs.
  // Within both, the same program loads and runs.
  Nodes statements = {Call("require", {"test.probe"})};
  for (int i = 0; i < 100'000; ++i) statements.push_back(Node(0.5));
  statements.push_back(Registrar(
      "r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"), Return(0))));
  auto program = programWith(statements, {{"r", {CreateObject("type", "edit")}}});
  struct Case {
    const char* what;
    size_t cap;
    double clockAfterStart;
    int code;
  } cases[] = {
      {"within both", script::kMaxLiveBytes, 0, 0},
      {"past a 4 MB cap", size_t{4} << 20, 0, script::kErrorLimitExceeded},
      {"past the deadline", script::kMaxLiveBytes, 100, script::kErrorInstructionBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(c.cap);
    // Read once as it is set and once as the load starts; later, by the conversion's looks.
    auto reads = std::make_shared<int>(0);
    e.editing->runtime().setClockForTesting(
        [reads, later = c.clockAfterStart] { return (*reads)++ < 2 ? 0.0 : later; });
    auto made = std::make_shared<bool>(false);
    probe(*e.editing, made);
    auto loaded = e.editing->loadProgram(*program);
    EXPECT_EQ(loaded.ok() ? 0 : static_cast<int>(loaded.error().code), c.code);
    EXPECT_EQ(*made, c.code == 0);
    e.editing->runtime().setClockForTesting(script::testing::frozenClock);
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.editing->eventContext().outputEvent().name(),
              c.code == 0 ? "edited" : "level_complete");
  }
}

TEST(ScriptHostilePrograms, ACanonicalSearchOfALongTextNeedsNoCopyOfIt) {
  // 4,194,304 Hangul syllables, each decomposing into two or three code points, are searched
  // a piece at a time: a match near the start is found at once, and a search of the whole
  // text ends with the budget's code 18, every event, instead of a whole canonical copy
  // passing the cap and dropping the program.
  Engine e;
  std::u16string text(kLongName, u'\uAC00');
  text[1000] = u'x';
  e.define("t", APMPStringValue::make(text));
  Nodes setup = {Var("found")};
  ASSERT_TRUE(e.load(setup, Fn("cb", CreateArray("e"), Assign("found", -2),
                               Assign("found", Method(Get("t"), "indexOf", "x")),
                               Method(Get("t"), "indexOf", "y"), Return(0)))
                  .ok());
  for (int event = 0; event < 3; ++event) {
    EXPECT_EQ(e.handle(), script::kErrorInstructionBudget) << "event " << event;
    EXPECT_EQ(e.global("found"), 1000);
  }
}

// The longest name a function can have: a text of the largest size a program's node decodes.
constexpr size_t kLongFunctionName = size_t{1} << 20;

// Globals "f", a function named by a text of 1,048,576 units, and "fs", an array of `count`
// references to it; and the modules whose natives turn it into text for the host.
void defineLongNamedFunction(Engine& e, int count) {
  APMPRuntime& runtime = e.editing->runtime();
  auto f = APMPObjectManager::functionValueWithFunctionName(script::Text(kLongFunctionName, u'f'),
                                                            {}, {}, runtime.globalScope());
  e.define("f", f);
  e.define("fs", APMPObjectManager::arrayValueWithArray(script::ValueList(count, f),
                                                        runtime.globalScope()));
  e.editing->setModuleCreator(
      [] { return std::make_shared<APMPMessageLogger>(std::make_shared<APMPixieLogger>()); },
      APMPEModuleLogger);
  e.editing->setModuleCreator(
      [] {
        return std::make_shared<APMPKeyValueStore>(
            u"test.settings", [](const std::string&) { return std::optional<std::string>(); });
      },
      u"test.settings");
}

// A callback running `statement` up to 3,000 times, counting the turns in the global "turns".
ValuePtr turnsOf(const ValuePtr& statement) {
  return Fn("cb", CreateArray("e"), Assign("turns", 0),
            loopOf(3000, ExpressionList(statement, turn())), Return(0));
}

ValuePtr module(const char* name) { return Call("require", {name}); }

TEST(ScriptHostilePrograms, AFunctionNamedByALongTextIsChargedWhereverItBecomesText) {
  // Each native that turns a function into text copies its 1,048,576-unit name: the copy is
  // made in the runtime's memory and charged, so a loop of it ends with code 18 after a few
  // turns, every event, instead of running its 3,000 turns for seconds.
  ValuePtr e = Get("e");
  struct Case {
    const char* what;
    ValuePtr statement;
  } cases[] = {
      {"toString", Method(Get("f"), "toString")},
      {"== with a text", Equals(Get("f"), "x")},
      {"a string method's argument", Method("abc", "indexOf", Get("f"))},
      {"concat", Method("abc", "concat", Get("f"))},
      {"+ with a text", Add(Get("f"), "")},
      {"a property by its name", GetProperty(Get("e"), Get("f"))},
      {"require", module("")},
      {"getParamValue", Method(e, "getParamValue", Get("f"))},
      {"setEventName", Method(e, "setEventName", Get("f"))},
      {"setParamValue", Method(e, "setParamValue", "p", Get("f"))},
      {"setParamValue of 1,000 references", Method(e, "setParamValue", "p", Get("fs"))},
      {"log with four texts",
       Method(module("internal.logger"), "log", 2, Get("f"), Get("f"), Get("f"), Get("f"))},
      {"getValue", Method(module("test.settings"), "getValue", Get("f"), 0)},
      {"an event logged with it", Call("lg", {"created", 1, CreateObject("p", Get("f"))})},
      {"an event logged with 40 of it",
       Call("lg", {"created", 1,
                   Statement(APMPCommandCreateObject,
                             [] {
                               Nodes pairs;
                               for (int i = 0; i < 40; ++i) {
                                 pairs.push_back(Node("p" + std::to_string(i)));
                                 pairs.push_back(Get("f"));
                               }
                               return pairs;
                             }())})},
  };
  // "require" of the name itself.
  cases[6].statement = Call("require", {Get("f")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine en;
    defineLongNamedFunction(en, 1000);
    Nodes setup = {Var("turns"), Var("lg"), Assign("lg", module("internal.eventLogger"))};
    ASSERT_TRUE(en.load(setup, turnsOf(c.statement)).ok());
    for (int event = 0; event < 3; ++event) {
      *en.counting.reads = 0;
      EXPECT_EQ(en.handle(), script::kErrorInstructionBudget) << "event " << event;
      EXPECT_LT(en.global("turns"), 100) << "event " << event;
      EXPECT_LT(*en.counting.reads, kLooksPerBudget);
      // Whatever was made on the way was counted, and the edits went back.
      APMPRuntime& runtime = en.editing->runtime();
      EXPECT_LE(runtime.peakBytes(), script::kMaxLiveBytes);
      EXPECT_LT(en.editing->eventContext().outputEvent().bytes(), size_t{1} << 20);
    }
  }
}

// A native that takes `units` code units of the runtime's memory and gives them back, noting
// no work of its own: what it costs is charged only where the memory is taken.
class Take final : public APMPNativeFunctionValue {
 public:
  explicit Take(size_t units) : APMPNativeFunctionValue(u"test.take"), units_(units) {}
  ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                               script::ErrorSlot&) override {
    script::Text taken(units_, u't');
    return script::undefinedValue();
  }

 private:
  size_t units_;
};

TEST(ScriptHostilePrograms, MemoryTakenIsChargedWhateverTakesIt) {
  // A loop taking 4 MB each turn ends with code 18 after a few turns; taking 16 bytes, it runs
  // all its turns.
  for (size_t units : {size_t{8}, size_t{2} << 20}) {
    SCOPED_TRACE(units);
    Engine e;
    e.editing->setModuleCreator([units] { return std::make_shared<Take>(units); }, u"test.take");
    Nodes setup = {Var("turns"), Var("take"), Assign("take", module("test.take"))};
    ASSERT_TRUE(e.load(setup, turnsOf(Call("take"))).ok());
    *e.counting.reads = 0;
    int code = e.handle();
    if (units < 1024) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(e.global("turns"), 3000);
    } else {
      EXPECT_EQ(code, script::kErrorInstructionBudget);
      EXPECT_LT(e.global("turns"), 1000);
      EXPECT_LT(*e.counting.reads, kLooksPerBudget);
    }
  }
}

TEST(ScriptHostilePrograms, WhatTheHostGetsIsBoundedByTheCap) {
  // Under a 16 MB cap, texts and values made for the host count against it while they are
  // made and for as long as the host holds them: an edit or created events past the cap end
  // with code 19 and the program is dropped, and at no point did the runtime's memory and the
  // host's copies together pass the cap. Below it, the same programs run.
  constexpr size_t kCap = size_t{16} << 20;
  struct Case {
    const char* what;
    int count;  // of 1,048,576-unit texts or references
    ValuePtr callback;
    int code;
  } cases[] = {
      {"a parameter of 30 references to a long-named function", 30,
       Fn("cb", CreateArray("e"), Method(Get("e"), "setParamValue", "p", Get("fs")), Return(0)),
       script::kErrorLimitExceeded},
      {"30 parameters of a long text", 30,
       Fn("cb", CreateArray("e"),
          ForOf("k", Get("keys"), Quote(Method(Get("e"), "setParamValue", Get("k"), Get("text")))),
          Return(0)),
       script::kErrorLimitExceeded},
      {"30 created events with a long text", 30,
       Fn("cb", CreateArray("e"),
          ForOf("k", Get("keys"), Quote(Call("lg", {Get("k"), 1, CreateObject("p", Get("text"))}))),
          Return(0)),
       script::kErrorLimitExceeded},
      {"a parameter of 4 references", 4,
       Fn("cb", CreateArray("e"), Method(Get("e"), "setParamValue", "p", Get("fs")), Return(0)), 0},
      {"4 parameters of a long text", 4,
       Fn("cb", CreateArray("e"),
          ForOf("k", Get("keys"), Quote(Method(Get("e"), "setParamValue", Get("k"), Get("text")))),
          Return(0)),
       0},
      {"4 created events with a long text", 4,
       Fn("cb", CreateArray("e"),
          ForOf("k", Get("keys"), Quote(Call("lg", {Get("k"), 1, CreateObject("p", Get("text"))}))),
          Return(0)),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(kCap);
    defineLongNamedFunction(e, c.count);
    e.define("text", longText(u'h', kLongFunctionName));
    e.define("keys", names(e.editing->runtime(), c.count));
    Nodes setup = {Var("lg"), Assign("lg", module("internal.eventLogger"))};
    ASSERT_TRUE(e.load(setup, c.callback).ok());
    APMPRuntime& runtime = e.editing->runtime();
    EXPECT_EQ(e.handle(), c.code);
    const APMPEventContext& context = e.editing->eventContext();
    size_t handedOut = context.outputEvent().bytes() - context.inputEvent().bytes();
    for (const auto& created : context.eventsToLog()) handedOut += created.bytes();
    EXPECT_LE(runtime.peakBytes(), kCap);
    EXPECT_LE(handedOut, kCap);
    if (c.code == 0) {
      // What the host got is in the count, and the run did hand it over.
      EXPECT_GE(handedOut, size_t{4} << 20);
      EXPECT_EQ(context.heldBytes(), handedOut);
    }
  }
}

TEST(ScriptHostilePrograms, ALongLogLineIsCutBeforeItIsMadeForTheHost) {
  // A text of 4,194,304 CJK units is 8 MB in the runtime and would be 12 MB of UTF-8 for the
  // monitor: the line is cut to its bound before the host's copy is made, so it is logged under
  // a cap that the whole copy would pass.
  for (size_t cap : {size_t{12} << 20, size_t{24} << 20}) {
    SCOPED_TRACE(cap);
    Engine e(cap);
    defineLongNamedFunction(e, 1);
    e.define("wide", longText(u'\u4e00'));
    ASSERT_TRUE(e.load({}, Fn("cb", CreateArray("e"),
                              Method(module("internal.logger"), "log", 2, Get("wide")), Return(0)))
                    .ok());
    EXPECT_EQ(e.handle(), 0);
  }
}

TEST(ScriptHostilePrograms, NamesMadeOneByOneCostTheSameAtAnySize) {
  // An object given 40,000 names one statement at a time: each insertion costs what it does at
  // any size, so they all fit in one event's budget, and a map's growth is charged only by
  // what it moves.
  Engine e;
  Nodes setup = {Var("o"), Var("turns")};
  ASSERT_TRUE(
      e.load(setup, Fn("cb", CreateArray("e"), Assign("o", CreateObject()), Assign("turns", 0),
                       loopOf(40000, ExpressionList(SetProperty(Get("o"), Get("i"), 1), turn())),
                       Return(0)))
          .ok());
  for (int event = 0; event < 2; ++event) {
    EXPECT_EQ(e.handle(), 0);
    EXPECT_EQ(e.global("turns"), 40000);
  }
}

}  // namespace
