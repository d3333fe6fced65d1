// The longest single statements a script can run: each works on values as large as the runtime
// allows (texts of the string limit, arrays of the array limit) and ends, done or with its
// error, within a fixed bound. The baseline of the same run is a whole event's budget spent on
// plain steps; a last row spends a whole budget on the heaviest statement in a loop. Rows for
// regular expressions, long runs of combining marks and names of one unkeyed hash follow, and
// a first row runs a program that keeps more every event until the memory cap ends it. Prints
// a table of each statement's time, its outcome and its ratio to one second (goal: below 1).
// Last, hostile programs run event after event through the editing engine (the rows of known
// escapes, deep recursion, hostile comparators, nested containers, huge builds): their load and
// slowest event must stay under one second, and the process's peak memory is printed. Among
// them, the programs that once escaped every bound (searches whose atomic groups scan a long
// text at every start, each event and at load, long names in loops and calls, statements making
// many names, copies of long statement lists, host work between 1,000 callbacks, a canonical
// search of a long text, a load of many literals, a function named by a 1 MiB text turned into
// text by each native, a fill of the cap and its drop, names made one statement each); and a
// hundred reloads of a program whose natives map holds itself, whose process memory must stay
// flat. Each hostile row also prints the most the runtime held at once, what the host held for
// it included, against its cap.
// With --budget_only the clocks stand still, so only the budget ends work: each row then shows
// how long the budget alone lets that kind of work run, which the deadlines must stay above.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/base/monitor.h"
#include "measurement/script/evaluator.h"
#include "measurement/script/event_editing.h"
#include "measurement/script/modules.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/runtime.h"
#include "measurement/script/tree_builder.h"
#include "measurement/script/unkeyed_hash_collisions.h"
#include "testing/process_usage.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::doubled;

constexpr size_t kStringLimit = script::kMaxStringLength;
constexpr size_t kArrayLimit = script::kMaxArrayLength;

std::u16string repeated(std::u16string_view piece, size_t times) {
  std::u16string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Whether the deadlines are out of play (--budget_only).
bool budgetOnly = false;

void stillClockIfBudgetOnly(APMPRuntime& runtime) {
  if (budgetOnly) runtime.setClockForTesting([] { return 0.0; });
}

// One runtime whose globals hold the large values, built once.
APMPRuntime& runtime() {
  static APMPRuntime* instance = [] {
    auto* r = new APMPRuntime();
    stillClockIfBudgetOnly(*r);
    const auto& global = r->globalScope();
    auto define = [&](const char* name, ValuePtr value) {
      global->addValue(std::move(value), script::toUtf16(name));
    };
    const std::u16string half(kStringLimit / 2, u'a');
    define("text", APMPStringValue::make(half + half));
    define("pattern", APMPStringValue::make(half + u"b"));
    define("reversedPattern", APMPStringValue::make(u"b" + half));
    define("accented", APMPStringValue::make(std::u16string(kStringLimit, u'\u00e9')));
    define("limitText", APMPStringValue::make(std::u16string(kArrayLimit, u'a')));
    script::ValueList numbers, words;
    for (size_t i = 0; i < kArrayLimit; ++i) {
      numbers.push_back(APMPNumberValue::make(static_cast<double>((i * 7919) % kArrayLimit)));
      words.push_back(APMPStringValue::make("item_" + std::to_string((i * 7919) % kArrayLimit)));
    }
    define("words30k", APMPObjectManager::arrayValueWithArray(
                           script::ValueList(words.begin(), words.begin() + 30'000), global));
    define("words60k", APMPObjectManager::arrayValueWithArray(
                           script::ValueList(words.begin(), words.begin() + 60'000), global));
    define("numbers", APMPObjectManager::arrayValueWithArray(std::move(numbers), global));
    define("words", APMPObjectManager::arrayValueWithArray(std::move(words), global));
    // Regular expressions, texts of long mark runs and names of one unkeyed hash.
    define("a18", APMPStringValue::make(std::u16string(size_t{1} << 18, u'a')));
    define("a13", APMPStringValue::make(std::u16string(size_t{1} << 13, u'a')));
    define("literal999", APMPStringValue::make(std::u16string(999, u'a') + u"b"));
    define("literal400", APMPStringValue::make(std::u16string(400, u'a') + u"b"));
    define("literalHalf", APMPStringValue::make(std::u16string(size_t{1} << 17, u'a') + u"b"));
    define("classes", APMPStringValue::make(repeated(u"\\p{L}", 204)));
    define("classesPast", APMPStringValue::make(repeated(u"\\p{L}", 40'000)));
    define("repeats", APMPStringValue::make(repeated(u"a{1,1000}", 113)));
    define("repeatsPast", APMPStringValue::make(repeated(u"a{1,1000}", 40'000)));
    define("marks", APMPStringValue::make(u"a" + repeated(u"\u0301\u0323", 32768)));
    define("marksSwapped", APMPStringValue::make(u"a" + repeated(u"\u0323\u0301", 32768)));
    script::ValueList markTexts;
    for (int i = 0; i < 64; ++i) {
      markTexts.push_back(APMPStringValue::make(
          u"a" + repeated(i % 2 ? u"\u0301\u0323" : u"\u0323\u0301", 16384) + u"\u0301"));
    }
    define("markTexts", APMPObjectManager::arrayValueWithArray(std::move(markTexts), global));
    auto colliding = APMPObjectManager::mapValueWithScope(global);
    std::vector<std::u16string> names = script::testing::unkeyedHashCollisions(14);
    for (const auto& name : names) colliding->setValue(APMPNumberValue::make(1), name);
    define("colliding", colliding);
    define("lastName", APMPStringValue::make(names.back()));
    return r;
  }();
  return *instance;
}

// Outcome (error code, 0 when done) of each statement's last run, by label.
std::map<std::string, int> codes;

// Runs `statement` from a full budget in a fresh run scope, as one event's callback would.
void runStatement(benchmark::State& state, const std::string& label, const ValuePtr& statement) {
  APMPRuntime& r = runtime();
  for (auto _ : state) {
    r.resetInstructionCount();
    script::ErrorSlot error;
    ValuePtr result = APMPEvaluator::evaluateStatement(statement, r.getRunScope(), error);
    benchmark::DoNotOptimize(result);
    codes[label] = error.code();
    state.PauseTiming();
    result.reset();
    r.collectGarbage();
    state.ResumeTiming();
  }
}

// `statement` in a loop that never ends on its own: the budget ends it.
ValuePtr untilTheBudgetEnds(const ValuePtr& statement) {
  return While(true, Null(), false, Quote(statement));
}

const char* const kBaseline = "a whole budget of plain steps (baseline)";
// A text on which the expression (a+)+$ backtracks for ever.
const char* const kRunaway = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!";

std::vector<std::pair<std::string, ValuePtr>> statements() {
  return {
      {kBaseline, untilTheBudgetEnds(Null())},
      {"text.indexOf(pattern), both at the string limit",
       Method(Get("text"), "indexOf", Get("pattern"))},
      {"text.lastIndexOf(reversedPattern)",
       Method(Get("text"), "lastIndexOf", Get("reversedPattern"))},
      {"text.replace(pattern, x)", Method(Get("text"), "replace", Get("pattern"), "x")},
      {"text.split(pattern)", Method(Get("text"), "split", Get("pattern"))},
      {"split(\"\") of a text at the string limit", Method(Get("text"), "split", "")},
      {"split(\"\") of a text of the array limit", Method(Get("limitText"), "split", "")},
      {"sort of the largest array of numbers", Method(Get("numbers"), "sort")},
      {"sort of the largest array of strings", Method(Get("words"), "sort")},
      {"sort of 30,000 strings", Method(Get("words30k"), "sort")},
      {"sort of 60,000 strings, cut short by the bound", Method(Get("words60k"), "sort")},
      {"sort of the largest array, with a comparator",
       Method(Get("numbers"), "sort",
              Fn("order", CreateArray("a", "b"), Return(Subtract(Get("a"), Get("b")))))},
      {"indexOf over the largest array", Method(Get("numbers"), "indexOf", -1)},
      {"join of the largest array", Method(Get("words"), "join")},
      {"for-in over a text at the string limit", ForIn("key", Get("text"), Quote())},
      {"for-of over the largest array", ForOf("item", Get("words"), Quote())},
      {"toUpperCase at the string limit", Method(Get("accented"), "toUpperCase")},
      {"comparison of two accented texts at the limit", LessThan(Get("accented"), Get("accented"))},
      {"a backtracking expression over a long text", Method(Get("limitText"), "match", "(a+)+$")},
      {"one backtracking expression", Method(kRunaway, "match", "(a+)+$")},
      {"a whole budget of making arrays", untilTheBudgetEnds(Quote(Quote(Null())))},
      {"a whole budget of indexOf over the largest array",
       untilTheBudgetEnds(Method(Get("numbers"), "indexOf", -1))},
      {"a whole budget of copying a text at the string limit",
       untilTheBudgetEnds(Add(Get("text"), ""))},
      {"a whole budget of slicing the largest array",
       untilTheBudgetEnds(Method(Get("numbers"), "slice"))},
      {"a whole budget of for-in over 65,536 units",
       untilTheBudgetEnds(ForIn("key", Method(Get("text"), "slice", 0, 65536), Quote()))},
      {"a whole budget of sorting 4,096 strings",
       untilTheBudgetEnds(Method(Method(Get("words"), "slice", 0, 4096), "sort"))},
      {"a whole budget of backtracking expressions",
       untilTheBudgetEnds(Method(kRunaway, "match", "(a+)+$"))},
      {"search of a 1,000-unit literal in 2^18 units",
       Method(Get("a18"), "search", Get("literal999"))},
      {"search of a 2^17-unit literal (past the pattern limit)",
       Method(Get("a18"), "search", Get("literalHalf"))},
      {"compiling 204 property classes", Method("x", "search", Get("classes"))},
      {"compiling 40,000 property classes (past the limit)",
       Method("x", "search", Get("classesPast"))},
      {"compiling 113 counted repeats", Method("x", "search", Get("repeats"))},
      {"compiling 40,000 counted repeats (past the limit)",
       Method("x", "search", Get("repeatsPast"))},
      {"a whole budget of matches of a 401-unit literal",
       untilTheBudgetEnds(Method(Get("a13"), "search", Get("literal400")))},
      {"comparison of two 65,537-unit mark runs", LessThan(Get("marks"), Get("marksSwapped"))},
      {"sort of 64 texts of 32,769 units of marks", Method(Get("markTexts"), "sort")},
      {"a whole budget of lookups among 16,384 names of one unkeyed hash",
       untilTheBudgetEnds(GetIndex(Get("colliding"), Get("lastName")))},
  };
}

const char* const kKeeper = "events keeping a 500,000-slot slice each, to the cap";

// A program that keeps a large slice of an array every event, run event after event until the
// runtime's memory cap ends it: prints how many events that took and the most its values held.
void keepSlicesUntilTheCap(benchmark::State& state) {
  using script::program::programWith;
  using script::program::Registrar;
  for (auto _ : state) {
    APMPEventEditing editing;
    auto keep = Fn("cb", CreateArray("e"),
                   Method(Get("kept"), "push", Method(Get("big"), "slice", 0)), Return(0));
    auto loaded = editing.loadProgram(*programWith(
        {Var("big"), Assign("big", CreateArray()), SetProperty(Get("big"), "length", 500000),
         Var("kept"), Assign("kept", CreateArray()), Registrar("r", keep)},
        {{"r", {CreateObject("type", "edit")}}}));
    if (!loaded.ok()) state.SkipWithError("the program did not load");
    size_t peak = 0;
    int events = 0, code = 0;
    for (; events < 1000 && code == 0; ++events) {
      auto handled = editing.handleEvent(APMPEvent("level_complete", 1, platform::Value::map()));
      if (!handled.ok()) code = static_cast<int>(handled.error().code);
      peak = std::max(peak, editing.runtime().liveBytes());
    }
    codes[kKeeper] = code;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "%s: ended after %d events with code %d; most held between events %.1f MB "
        "(cap %.0f MB); process peak RSS %.0f MB\n",
        kKeeper, events, code, static_cast<double>(peak) / 1e6,
        static_cast<double>(script::kMaxLiveBytes) / 1e6,
        static_cast<double>(usage.ru_maxrss) / 1e3);
  }
}

// ---- Routes through the host: log lines, a fill to the cap and its drop ----

const char* const kHostRoutes = "routes through the host";

// A callback logging 1,000 lines of 1,048,576 units an event through the process's monitor
// (its preferences in a temporary home): prints the slowest event and the most the process
// wrote for one event, its console lines included. Then a program filling the runtime's cap
// with texts of 32 KB until it is dropped: prints the slowest event, the drop's event and the
// process's resident memory before the program ran and after the drop.
void hostRoutes(benchmark::State& state) {
  using script::program::programWith;
  using script::program::Registrar;
  auto secondsSince = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    {
      APMPEventEditing editing;
      stillClockIfBudgetOnly(editing.runtime());
      editing.runtime().globalScope()->addValue(
          APMPStringValue::make(std::u16string(size_t{1} << 20, u'w')), u"big");
      auto logger = std::make_shared<APMPixieLogger>();
      editing.setModuleCreator(
          [logger]() -> ValuePtr { return std::make_shared<APMPMessageLogger>(logger); },
          APMPEModuleLogger);
      auto loaded = editing.loadProgram(*programWith(
          {Var("lg"), Assign("lg", Call("require", {"internal.logger"})),
           Registrar("r",
                     Fn("cb", CreateArray("e"),
                        ExpressionList(
                            Var("i"), Assign("i", 0),
                            While(LessThan(Get("i"), 1000), Assign("i", Add(Get("i"), 1)), false,
                                  Quote(Method(Get("lg"), "log", 6, Get("big"), Get("big"),
                                               Get("big"), Get("big"))))),
                        Return(0)))},
          {{"r", {CreateObject("type", "edit")}}}));
      if (!loaded.ok()) state.SkipWithError("the logging program did not load");
      double slowest = 0;
      long long most = 0;
      int outcome = 0;
      for (int event = 0; event < 3; ++event) {
        long long before = testkit::bytesWritten();
        auto start = std::chrono::steady_clock::now();
        auto handled = editing.handleEvent(APMPEvent("level_complete", 1, platform::Value::map()));
        slowest = std::max(slowest, secondsSince(start));
        if (!handled.ok()) outcome = static_cast<int>(handled.error().code);
        APMMonitor::shared()->flush();
        most = std::max(most, testkit::bytesWritten() - before);
      }
      std::printf(
          "a logging loop of 1,000 lines of 1,048,576 units an event: code %d; slowest event "
          "%.3f s; written for one event at most %lld bytes%s\n",
          outcome, slowest, most, slowest < 1 ? "" : "  OVER 1 s");
    }
    {
      APMPEventEditing editing;
      stillClockIfBudgetOnly(editing.runtime());
      editing.runtime().globalScope()->addValue(APMPStringValue::make(std::u16string(16'384, u'q')),
                                                u"piece");
      auto loaded = editing.loadProgram(*programWith(
          {Var("kept"), Assign("kept", CreateArray()), Var("n"), Assign("n", 0),
           Registrar("r",
                     Fn("cb", CreateArray("e"),
                        ExpressionList(
                            Var("i"), Assign("i", 0),
                            While(LessThan(Get("i"), 256), Assign("i", Add(Get("i"), 1)), false,
                                  Quote(Method(Get("kept"), "push",
                                               Add(Get("piece"), Assign("n", Add(Get("n"), 1))))))),
                        Return(0)))},
          {{"r", {CreateObject("type", "edit")}}}));
      if (!loaded.ok()) state.SkipWithError("the filling program did not load");
      const size_t before = testkit::residentBytes();
      double slowest = 0, drop = 0;
      int events = 0, code = 0;
      for (; events < 200 && code == 0; ++events) {
        auto start = std::chrono::steady_clock::now();
        auto handled = editing.handleEvent(APMPEvent("level_complete", 1, platform::Value::map()));
        double took = secondsSince(start);
        slowest = std::max(slowest, took);
        if (!handled.ok()) {
          code = static_cast<int>(handled.error().code);
          drop = took;
        }
      }
      std::printf(
          "a fill of 32 KB texts to the cap: dropped with code %d after %d events; slowest "
          "event %.3f s, the drop's %.3f s; resident %zu MB before, %zu MB after the drop%s\n",
          code, events, slowest, drop, before >> 20, testkit::residentBytes() >> 20,
          slowest < 1 ? "" : "  OVER 1 s");
    }
  }
}

// ---- Hostile programs, event after event ----

std::string ascii(std::u16string_view text) { return script::toUtf8(text); }

ValuePtr loopOf(int times, const ValuePtr& statement) {
  return ExpressionList(
      Var("i"), Assign("i", 0),
      While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(statement)));
}

struct HostileProgram {
  std::string label;
  Nodes setup;
  ValuePtr perEvent;
  // When set, the rule function "r" in place of the one registering a single callback.
  ValuePtr rule = nullptr;
  std::string eventName = "level_complete";
  // Globals made natively before the load, so that its budget goes to what is measured.
  std::function<void(APMPRuntime&)> natives = nullptr;
};

// A global "names" of 100,000 distinct names, made natively.
void hundredThousandNames(APMPRuntime& runtime) {
  script::ValueList names;
  for (int i = 0; i < 100000; ++i) names.push_back(APMPStringValue::make("p" + std::to_string(i)));
  runtime.globalScope()->addValue(
      APMPObjectManager::arrayValueWithArray(std::move(names), runtime.globalScope()), u"names");
}

// Top-level statements making `name` an array of `count` numbers.
Nodes itemsOf(const char* name, int count) {
  return {Var(name), Assign(name, CreateArray()), Var("j"), Assign("j", 0),
          While(LessThan(Get("j"), count), Assign("j", Add(Get("j"), 1)), false,
                Quote(Method(Get(name), "push", Get("j"))))};
}

// A statement of `opcode` over `count` literal names, each followed by a value when `paired`.
ValuePtr manyNames(const char16_t* opcode, int count, bool paired) {
  Nodes arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(Node("n" + std::to_string(i)));
    if (paired) arguments.push_back(Node(i));
  }
  return Statement(opcode, arguments);
}

// The rule function "r": registers `first`, then 999 of `rest`, all edit callbacks.
ValuePtr thousandCallbacks(const ValuePtr& first, const ValuePtr& rest) {
  return DefineFunction(
      "r", CreateArray("options"), Var("register"),
      Assign("register", Call("require", {"internal.registerCallback"})),
      Call("register", {"u", first, CreateObject("type", "edit", "priority", 1)}), Var("k"),
      Assign("k", 0),
      While(LessThan(Get("k"), 999), Assign("k", Add(Get("k"), 1)), false,
            Quote(Call("register", {"u", rest, CreateObject("type", "edit", "priority", 2)}))));
}

// Rows of routes through the host: word-boundary searches over long stretches, and a program
// larger than any configuration.
std::vector<HostileProgram> hostRoutePrograms() {
  auto ideographs = [](bool spaced) {
    return [spaced](APMPRuntime& runtime) {
      std::u16string text(size_t{1} << 22, u'\0');
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = spaced && i % 1000 == 999 ? u' ' : static_cast<char16_t>(0x4E00 + (i * 7) % 2000);
      }
      runtime.globalScope()->addValue(APMPStringValue::make(std::move(text)), u"t");
    };
  };
  return {
      {"(?w)\\b.\\b search of 4,194,304 ideographs",
       {},
       Method(Get("t"), "search", "(?w)\\b.\\b"),
       nullptr,
       "level_complete",
       ideographs(false)},
      {"(?w)\\b.\\bx search of 4,194,304 units in stretches of 999",
       {},
       Method(Get("t"), "search", "(?w)\\b.\\bx"),
       nullptr,
       "level_complete",
       ideographs(true)},
      {"loading a 12,700,000-byte program (past the cap)",
       {Node(std::string_view(std::string(12'700'000, 'l')))},
       Null()},
  };
}

// Globals "f", a function named by a text of 1,048,576 units, "fs" and "fs300", arrays of
// 1,000 and 300 references to it; and the logger module.
void longNamedFunction(APMPRuntime& runtime) {
  const auto& global = runtime.globalScope();
  auto f = APMPObjectManager::functionValueWithFunctionName(script::Text(size_t{1} << 20, u'f'), {},
                                                            {}, global);
  global->addValue(f, u"f");
  global->addValue(APMPObjectManager::arrayValueWithArray(script::ValueList(1000, f), global),
                   u"fs");
  global->addValue(APMPObjectManager::arrayValueWithArray(script::ValueList(300, f), global),
                   u"fs300");
  runtime.setModuleCreator(
      [] { return std::make_shared<APMPMessageLogger>(std::make_shared<APMPixieLogger>()); },
      APMPEModuleLogger);
}

ValuePtr module(const char* name) { return Call("require", {name}); }

// `statement` up to 3,000 times.
ValuePtr turns(const ValuePtr& statement) { return loopOf(3000, statement); }

// Rows of served programs that once escaped every bound.
std::vector<HostileProgram> escapedPrograms() {
  ValuePtr e = Get("e");
  Nodes fortyPairs;
  for (int i = 0; i < 40; ++i) {
    fortyPairs.push_back(Node("p" + std::to_string(i)));
    fortyPairs.push_back(Get("f"));
  }
  ValuePtr fortyOfF = Statement(APMPCommandCreateObject, fortyPairs);
  auto with = [](Nodes setup, std::initializer_list<Node> more) {
    for (const auto& node : more) setup.push_back(node);
    return setup;
  };
  Nodes longName = with(doubled("nm", "v", 22), {});
  Nodes longNameItems = with(longName, {});
  for (const auto& node : itemsOf("items", 3000)) longNameItems.push_back(node);
  Nodes manyLiterals;
  for (int i = 0; i < 600'000; ++i) manyLiterals.push_back(Node(1));
  Nodes fnArguments = {Node("f"), CreateArray()};
  fnArguments.insert(fnArguments.end(), manyLiterals.begin(), manyLiterals.end());
  Nodes hangul = doubled("t", "\xEA\xB0\x80", 22);  // U+AC00
  Nodes literals;
  for (int i = 0; i < 650'000; ++i) literals.push_back(Node(0.5));
  ValuePtr setsFive = Fn("c", CreateArray("e"), Method(Get("e"), "setParamValue", "p1", Get("nm")),
                         Method(Get("e"), "setParamValue", "p2", Get("nm")),
                         Method(Get("e"), "setParamValue", "p3", Get("nm")),
                         Method(Get("e"), "setParamValue", "p4", Get("nm")),
                         Method(Get("e"), "setParamValue", "p5", Get("nm")), Return(0));
  ValuePtr small =
      Fn("c", CreateArray("e"), Method(Get("e"), "setParamValue", "small", 1), Return(0));
  ValuePtr empty = Fn("c", CreateArray("e"), Return(0));
  return {
      {"ForOf bound to a 4,194,304-unit name over 3,000 items", longNameItems,
       ForOf(Get("nm"), Get("items"), Quote())},
      {"ForLet copying a 4,194,304-unit name, 3,000 turns", longName,
       ExpressionList(Var("c"), Assign("c", 0),
                      ForLet(CreateArray(Get("nm")), LessThan(Get("c"), 3000), Null(),
                             Quote(Assign("c", Add(Get("c"), 1)))))},
      {"ForIn bound to a 4,194,304-unit name over 3,000 items", longNameItems,
       ForIn(Get("nm"), Get("items"), Quote())},
      {"forEach of a function with a 4,194,304-unit parameter name", longNameItems,
       Method(Get("items"), "forEach", Fn("f", CreateArray(Get("nm"))))},
      {"Get(Get(nm)) of a 4,194,304-unit name, 3,000 times", with(longName, {Var(Get("nm"))}),
       loopOf(3000, Get(Get("nm")))},
      {"o[nm]() by a 4,194,304-unit name, 3,000 times",
       with(longName, {Var("o"), Assign("o", CreateObject()),
                       SetProperty(Get("o"), Get("nm"), Fn("g", CreateArray(), Return(1)))}),
       loopOf(3000, Apply(Get("o"), Get("nm"), CreateArray()))},
      {"an object literal of 100,000 names", {}, manyNames(APMPCommandCreateObject, 100000, true)},
      {"a Var of 100,000 names", {}, manyNames(APMPCommandVar, 100000, false)},
      {"a call binding 100,000 parameters",
       {Var("g"), Assign("g", Fn("g", Get("names"), Return(1)))},
       Call("g", {}),
       nullptr,
       "level_complete",
       hundredThousandNames},
      {"a ForLet over 100,000 names",
       {},
       ForLet(Get("names"), false, Null(), Quote()),
       nullptr,
       "level_complete",
       hundredThousandNames},
      {"Quote of 600,000 literals, in a loop",
       {Var("made"),
        Assign("made", Fn("m", CreateArray(), Statement(APMPCommandQuote, manyLiterals)))},
       loopOf(3000, Call("made", {}))},
      {"a function of 600,000 statements made in a loop",
       {Var("made"), Assign("made", Fn("m", CreateArray(), Statement(APMPCommandFn, fnArguments)))},
       loopOf(3000, Call("made", {}))},
      {"1,000 callbacks: five 4,194,304-unit parameters, then small edits", longName, nullptr,
       thousandCallbacks(setsFive, small)},
      {"1,000 empty callbacks after a 12 MB event name",
       {},
       nullptr,
       thousandCallbacks(empty, empty),
       std::string(size_t{12} << 20, 'n')},
      {"indexOf absent over 4,194,304 Hangul units", hangul, Method(Get("t"), "indexOf", "x")},
      {"loading 650,000 literals", literals, Null()},
      // A function named by a 1 MiB text, turned into text by each native in a loop.
      {"setParamValue of [f x 1,000], f named by 1 MiB",
       {},
       turns(Method(e, "setParamValue", "p", Get("fs"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"setParamValue of [f x 300]",
       {},
       turns(Method(e, "setParamValue", "p", Get("fs300"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"log(2, f, f, f, f) in a loop",
       {},
       turns(Method(module("internal.logger"), "log", 2, Get("f"), Get("f"), Get("f"), Get("f"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"getParamValue(f) in a loop",
       {},
       turns(Method(e, "getParamValue", Get("f"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"setEventName(f) in a loop",
       {},
       turns(Method(e, "setEventName", Get("f"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"require(f) in a loop",
       {},
       turns(Call("require", {Get("f")})),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"f == \"x\" in a loop",
       {},
       turns(Equals(Get("f"), "x")),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"\"abc\".indexOf(f) in a loop",
       {},
       turns(Method("abc", "indexOf", Get("f"))),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"f + \"\" in a loop",
       {},
       turns(Add(Get("f"), "")),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"created events with 40 parameters f, in a loop",
       {Var("lg"), Assign("lg", module("internal.eventLogger"))},
       turns(Call("lg", {"created", 1, fortyOfF})),
       nullptr,
       "level_complete",
       longNamedFunction},
      {"filling the cap with 2,048-unit texts, then the drop",
       with(doubled("piece", "p", 11), {Var("kept"), Assign("kept", CreateArray())}),
       loopOf(20000, Method(Get("kept"), "push", Add(Get("piece"), Get("i"))))},
      {"filling the cap with arrays of 8 numbers, then the drop",
       {Var("kept"), Assign("kept", CreateArray())},
       loopOf(60000, Method(Get("kept"), "push", CreateArray(1, 2, 3, 4, 5, 6, 7, 8)))},
      {"filling the cap with pairs of empty arrays, then the drop",
       {Var("kept"), Assign("kept", CreateArray())},
       loopOf(1000000, Method(Get("kept"), "push", CreateArray(CreateArray(), CreateArray())))},
      {"100,000 names made one statement each",
       {Var("o")},
       ExpressionList(Assign("o", CreateObject()),
                      loopOf(100000, SetProperty(Get("o"), Get("i"), 1)))},
  };
}

// Searches whose atomic group or possessive loop scans the rest of a text at every start, each
// event and at load: the global "t" holds `units` of `unit`.
std::vector<HostileProgram> droppedStateSearches() {
  auto text = [](char16_t unit, size_t units) {
    return [unit, units](APMPRuntime& runtime) {
      runtime.globalScope()->addValue(APMPStringValue::make(std::u16string(units, unit)), u"t");
    };
  };
  auto row = [](std::string label, const char* pattern, std::function<void(APMPRuntime&)> natives,
                bool atLoad = false) {
    ValuePtr search = Method(Get("t"), "search", pattern);
    return HostileProgram{std::move(label),         atLoad ? Nodes{search} : Nodes{},
                          atLoad ? Null() : search, nullptr,
                          "level_complete",         std::move(natives)};
  };
  const size_t m = size_t{1} << 22;
  return {
      row("(?>.*)y search of 4,194,304 units", "(?>.*)y", text(u'x', m)),
      row("(?>[^y]*)y search of 4,194,304 ideographs", "(?>[^y]*)y", text(u'\u4E2D', m)),
      row("(?>\\p{L}*)7 search of 4,194,304 ideographs", "(?>\\p{L}*)7", text(u'\u4E2D', m)),
      row("(?>.*)(?<=y) search of 4,194,304 units", "(?>.*)(?<=y)", text(u'x', m)),
      row("(?i)(?>[^y]*)y search of 4,194,304 ideographs", "(?i)(?>[^y]*)y", text(u'\u4E2D', m)),
      row("(?>.*)y search of 1,048,576 units", "(?>.*)y", text(u'x', m / 4)),
      row("[^y]*+y search of 4,194,304 ideographs", "[^y]*+y", text(u'\u4E2D', m)),
      row("(?>.*)y search of 4,194,304 units at load", "(?>.*)y", text(u'x', m), true),
  };
}

// Searches with one step of the library that reads far, or repeats without a report: word
// boundaries after long runs of marks or format characters, back-references comparing long
// captures, nested counted repeats of zero-width steps; each event and at load.
std::vector<HostileProgram> longStepSearches() {
  auto text = [](std::u16string made) {
    return [made = std::move(made)](APMPRuntime& runtime) {
      runtime.globalScope()->addValue(APMPStringValue::make(made), u"t");
    };
  };
  auto row = [](std::string label, const char16_t* pattern,
                std::function<void(APMPRuntime&)> natives, bool atLoad = false) {
    ValuePtr search = Method(Get("t"), "search", Node(pattern));
    return HostileProgram{std::move(label),         atLoad ? Nodes{search} : Nodes{},
                          atLoad ? Null() : search, nullptr,
                          "level_complete",         std::move(natives)};
  };
  const std::u16string marks = u"x" + std::u16string(4'194'000, u'\u0301') + u" zzzz";
  const std::u16string formats = u"x" + std::u16string(4'194'000, u'\u200B') + u" zzzz";
  const std::u16string as(100'000, u'a');
  const std::u16string halfAs(2'000'000, u'a');
  // The text made by the program itself while loading, doubling a piece with concat.
  auto builtRow = [](std::string label, const char16_t* pattern, Nodes building) {
    ValuePtr search = Method(Get("t"), "search", Node(pattern));
    return HostileProgram{std::move(label), std::move(building), search};
  };
  Nodes marksByDoubling = doubled("m", "\xCC\x81", 21);  // U+0301
  marksByDoubling.push_back(Var("t"));
  marksByDoubling.push_back(Assign("t", Add(Add("x", Get("m")), " zzzz")));
  Nodes lineTwice = doubled("m", "a", 17);
  lineTwice.push_back(Var("t"));
  lineTwice.push_back(Assign("t", Add(Add(Get("m"), "\n"), Get("m"))));
  return {
      row("x\\p{Mn}*(?:\\b){1000}! over 4,194,000 marks", u"x\\p{Mn}*(?:\\b){1000}!", text(marks)),
      row("x\\p{Mn}*(?:\\b){100}! over 4,194,000 marks at load", u"x\\p{Mn}*(?:\\b){100}!",
          text(marks), true),
      row("x.*(?:\\b){100}! over 4,194,000 format characters", u"x.*(?:\\b){100}!", text(formats)),
      row("(?i)^(.*)\\n(?:|){13}\\1 over 200,003 units",
          u"(?i)^(.*)\\n(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)\\1",
          text(as + u"b\n" + as + u"a")),
      row("^(.*)\\n(?:|){13}\\1 over 4,000,003 units",
          u"^(.*)\\n(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)\\1",
          text(halfAs + u"b\n" + halfAs + u"a")),
      row("c(?:(?:\\b){10000}){10000} over 3 units", u"c(?:(?:\\b){10000}){10000}", text(u"abc")),
      builtRow("x\\p{Mn}*(?:\\b){100}! over 2,097,158 units built by concat",
               u"x\\p{Mn}*(?:\\b){100}!", marksByDoubling),
      builtRow("^(.*)\\n(?:|){13}\\1 over 262,145 units built by concat",
               u"^(.*)\\n(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)(?:|)\\1",
               lineTwice),
  };
}

std::vector<HostileProgram> hostilePrograms() {
  auto with = [](Nodes setup, std::initializer_list<Node> more) {
    for (const auto& node : more) setup.push_back(node);
    return setup;
  };
  std::u16string sets;
  for (int i = 0; i < 46; ++i) sets += u"(?i)[\\x{0}-\\x{10FFFE}]";
  std::u16string classSets;
  for (int i = 0; i < 113; ++i) classSets += u"[\\w\\W\\d]";
  return {
      {"(a*)\\1b over 4,096 units, a budget of them", doubled("t", "a", 12),
       While(true, Null(), false, Quote(Method(Get("t"), "search", "(a*)\\1b")))},
      {"(?i)(a*)\\1b over 4,096 units, a budget of them", doubled("t", "a", 12),
       While(true, Null(), false, Quote(Method(Get("t"), "search", "(?i)(a*)\\1b")))},
      {"compiling 46 case-insensitive full-range sets, a budget",
       {},
       While(true, Null(), false, Quote(Method("abc", "search", Node(ascii(sets)))))},
      {"compiling [\\w\\W\\d] x113, a budget",
       {},
       While(true, Null(), false, Quote(Method("abc", "search", Node(ascii(classSets)))))},
      {"trim of 4,194,304 blanks, a budget", doubled("t", " ", 22),
       While(true, Null(), false, Quote(Method(Get("t"), "trim")))},
      {"trim of 2^18 blanks, a budget", doubled("t", " ", 18),
       While(true, Null(), false, Quote(Method(Get("t"), "trim")))},
      {"closures deepening the scope chain every call",
       {Var("body"), Assign("body", Quote(Return(Fn("F", CreateArray(), If(true, Get("body")))))),
        Var("f"), Assign("f", Fn("F", CreateArray(), If(true, Get("body"))))},
       loopOf(20000, Assign("f", Call("f")))},
      {"return markers kept in a global",
       {Var("chain"), Assign("chain", 0)},
       loopOf(60000, Typeof(Assign("chain", Return(Get("chain")))))},
      {"functions copying 2,000 names of 1,000 units",
       with(doubled("piece", "n", 10),
            {Var("names"), Assign("names", CreateArray()),
             loopOf(2000, Method(Get("names"), "push", Add(Get("piece"), Get("i")))), Var("kept"),
             Assign("kept", CreateArray())}),
       loopOf(200, Method(Get("kept"), "push", Fn("f", Get("names"), Return(Get("i")))))},
      {"a closure with 1,000,000 parameter names",
       {Var("big"), Assign("big", CreateArray()), SetProperty(Get("big"), "length", 1000000),
        Var("kept"), Assign("kept", CreateArray())},
       Method(Get("kept"), "push", Fn("f", Get("big")))},
      {"Fn over 600 references to a 4,194,304-unit text",
       with(doubled("long", "a", 22), {Var("refs"), Assign("refs", CreateArray()),
                                       loopOf(600, Method(Get("refs"), "push", Get("long")))}),
       Fn("f", Get("refs"))},
      {"ForLet over 600 references to a 4,194,304-unit text",
       with(doubled("long", "a", 22), {Var("refs"), Assign("refs", CreateArray()),
                                       loopOf(600, Method(Get("refs"), "push", Get("long")))}),
       ForLet(Get("refs"), false, Null(), Quote())},
      // Our own.
      {"recursion to the nesting limit, a budget",
       {DefineFunction("down", CreateArray("n"), Return(Call("down", {Add(Get("n"), 1)})))},
       While(true, Null(), false, Quote(Call("down", {0})))},
      {"a comparator that allocates and reorders its array",
       {Var("a"), Assign("a", CreateArray()), Var("j"), Assign("j", 0),
        While(LessThan(Get("j"), 30000),
              ExpressionList(Method(Get("a"), "push", Get("j")), Assign("j", Add(Get("j"), 1))),
              false, Quote())},
       Method(Get("a"), "sort",
              Fn("c", CreateArray("x", "y"), Method(Get("a"), "reverse"),
                 Method(Get("a"), "push", CreateArray(Get("x"), Get("y"))),
                 Return(Subtract(Get("y"), Get("x")))))},
      {"arrays nested 250 deep, kept every event",
       {Var("kept"), Assign("kept", CreateArray())},
       ExpressionList(Var("n"), Assign("n", CreateArray()),
                      loopOf(250, Assign("n", CreateArray(Get("n"), Get("n")))),
                      Method(Get("kept"), "push", Get("n")))},
      {"huge builds: doubling texts and arrays to their limits, kept",
       {Var("kept"), Assign("kept", CreateArray())},
       ExpressionList(Var("s"), Assign("s", "x"), Var("a"), Assign("a", CreateArray(1)),
                      loopOf(40, ExpressionList(Assign("s", Method(Get("s"), "concat", Get("s"))),
                                                Assign("a", Method(Get("a"), "concat", Get("a"))))),
                      Method(Get("kept"), "push", Get("s")),
                      Method(Get("kept"), "push", Get("a")))},
  };
}

// Seconds of the slowest event and the slowest statement-sized step, by label.
struct HostileResult {
  double loadSeconds = 0;
  double slowestEvent = 0;
  int events = 0;
  std::string codes;
  size_t peakBytes = 0;  // of the runtime's count, the host's copies included
};
std::map<std::string, HostileResult> hostileResults;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void runHostile(benchmark::State& state, const HostileProgram& program) {
  using script::program::programWith;
  using script::program::Registrar;
  for (auto _ : state) {
    HostileResult result;
    APMPEventEditing editing;
    stillClockIfBudgetOnly(editing.runtime());
    Nodes statements = program.setup;
    statements.push_back(
        program.rule
            ? program.rule
            : Registrar("r", Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"),
                                program.perEvent, Return(0))));
    if (program.natives) program.natives(editing.runtime());
    // The served program as the configuration would hand it over, made before the clock starts.
    auto served = programWith(statements, {{"r", {CreateObject("type", "edit")}}});
    auto start = std::chrono::steady_clock::now();
    auto loaded = editing.loadProgram(*served);
    result.loadSeconds = secondsSince(start);
    if (!loaded.ok()) result.codes = "load " + std::to_string(loaded.error().code) + " ";
    for (int event = 0; event < (budgetOnly ? 2 : 8); ++event) {
      auto eventStart = std::chrono::steady_clock::now();
      auto handled = editing.handleEvent(APMPEvent(program.eventName, 1, platform::Value::map()));
      result.slowestEvent = std::max(result.slowestEvent, secondsSince(eventStart));
      ++result.events;
      result.codes += handled.ok() ? (*handled ? "e" : "-") : std::to_string(handled.error().code);
      result.codes += " ";
    }
    result.peakBytes = editing.runtime().peakBytes();
    hostileResults[program.label] = result;
  }
}

void printHostile(const std::vector<std::string>& labels) {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\n%-58s %8s %8s %8s  %s\n", "hostile program", "load s", "event s", "peak MB",
              "outcome of each event (e edited, - unedited, N code)");
  for (const auto& label : labels) {
    auto found = hostileResults.find(label);
    if (found == hostileResults.end()) continue;
    const HostileResult& r = found->second;
    std::printf("%-58s %8.3f %8.3f %8.1f  %s%s\n", label.c_str(), r.loadSeconds, r.slowestEvent,
                static_cast<double>(r.peakBytes) / 1e6, r.codes.c_str(),
                r.slowestEvent < 1 && r.loadSeconds < 1 ? "" : "  OVER 1 s");
  }
  std::printf("process peak RSS %.0f MB; the runtime's cap %.0f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1e3,
              static_cast<double>(script::kMaxLiveBytes) / 1e6);
}

const char* const kReloads = "100 reloads of a program whose natives map holds itself";

// A hundred configurations in turn load a program whose callback keeps the event natives map
// in itself with a text of 1,048,576 units, and run 32 events each: prints the process's
// memory along the way, which must stay flat.
void reloadSelfHolding(benchmark::State& state) {
  using script::program::programWith;
  using script::program::Registrar;
  for (auto _ : state) {
    Nodes statements = doubled("big", "b", 20);
    statements.push_back(Var("n"));
    statements.push_back(Assign("n", 0));
    statements.push_back(
        Registrar("r", Fn("cb", CreateArray("e"), SetProperty(Get("e"), "self", Get("e")),
                          SetProperty(Get("e"), "big", Add(Get("big"), Get("n"))),
                          Assign("n", Add(Get("n"), 1)), Return(0))));
    auto program = programWith(statements, {{"r", {CreateObject("type", "edit")}}});
    std::string line;
    int failures = 0;
    for (int reload = 1; reload <= 100; ++reload) {
      APMPEventEditing editing;
      if (!editing.loadProgram(*program).ok()) ++failures;
      for (int event = 0; event < 32; ++event) {
        if (!editing.handleEvent(APMPEvent("level_complete", 1, platform::Value::map())).ok())
          ++failures;
      }
      if (reload == 1 || reload == 10 || reload == 50 || reload == 100) {
        line += " after " + std::to_string(reload) + ": " +
                std::to_string(testkit::residentBytes() >> 20) + " MB;";
      }
    }
    std::printf("%s: resident%s failed events %d\n", kReloads, line.c_str(), failures);
  }
}

// Keeps each label's time and prints the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printTable(const std::vector<std::string>& labels) const {
    auto baseline = seconds_.find(kBaseline);
    std::printf("\n%-52s %10s %6s %10s %12s\n", "statement", "seconds", "code", "/ 1 s",
                "/ baseline");
    for (const auto& label : labels) {
      auto found = seconds_.find(label);
      if (found == seconds_.end()) continue;
      double ratio = baseline == seconds_.end() || baseline->second <= 0
                         ? 0
                         : found->second / baseline->second;
      auto code = codes.find(label);
      std::printf("%-52s %10.3f %6d %9.3fx %11.2fx\n", label.c_str(), found->second,
                  code == codes.end() ? -1 : code->second, found->second, ratio);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // The monitor's preferences go to a home of this run's own.
  char home[] = "/tmp/script-limits-home-XXXXXX";
  if (!std::getenv("RAZIVOZEV_HOME") && mkdtemp(home)) setenv("RAZIVOZEV_HOME", home, 1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--budget_only") continue;
    budgetOnly = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> labels;
  // First, so that the process's peak is this program's.
  labels.push_back(kKeeper);
  benchmark::RegisterBenchmark(kKeeper, keepSlicesUntilTheCap)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  runtime();
  for (auto& [label, statement] : statements()) {
    labels.push_back(label);
    benchmark::RegisterBenchmark(label.c_str(),
                                 [label = label, statement = statement](benchmark::State& state) {
                                   runStatement(state, label, statement);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  std::vector<std::string> hostileLabels;
  std::vector<HostileProgram> programs = hostilePrograms();
  for (auto& program : droppedStateSearches()) programs.push_back(std::move(program));
  for (auto& program : longStepSearches()) programs.push_back(std::move(program));
  for (auto& program : hostRoutePrograms()) programs.push_back(std::move(program));
  for (auto& program : escapedPrograms()) programs.push_back(std::move(program));
  for (const auto& program : programs) {
    hostileLabels.push_back(program.label);
    benchmark::RegisterBenchmark(("hostile: " + program.label).c_str(),
                                 [program](benchmark::State& state) { runHostile(state, program); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(kHostRoutes, hostRoutes)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark(kReloads, reloadSelfHolding)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(labels);
  printHostile(hostileLabels);
  benchmark::Shutdown();
  return 0;
}
