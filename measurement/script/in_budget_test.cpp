// Programs the budget lets complete are never ended by the deadline: the deadlines sit above the
// time a whole budget of the slowest charged work takes, so only a machine far slower than an
// ordinary one (or a program whose work goes uncharged) ever meets them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/event_editing.h"
#include "measurement/script/native_work.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::doubled;
using script::program::programWith;
using script::program::Registrar;

// An ordinary machine, loaded: a whole budget of the slowest work the budget pays for (copying
// and searching texts at the string limit, slicing, making values, compiling sets) in 0.6 s.
// The limits bench, with its clocks standing still, measured at most about a quarter second
// for such a budget with the machine loaded to three times its cores.
constexpr double kSecondsPerBudget = 0.6;

// Time on that machine: in proportion to the budget spent in the run so far, and to the native
// work not yet charged to it. It never depends on how fast the test itself runs.
std::function<double()> pacedClock(APMPRuntime& runtime) {
  return [&runtime] {
    double units = runtime.getInstructionCount() +
                   static_cast<double>(script::tPendingWork) / script::kWorkPerInstruction;
    return units * kSecondsPerBudget / APMPInstructionCountHardLimit;
  };
}

std::u16string repeated(std::string_view piece, size_t times) {
  std::u16string out;
  for (size_t i = 0; i < times; ++i) out += script::toUtf16(piece);
  return out;
}

Nodes with(Nodes setup, std::initializer_list<Node> more) {
  for (const auto& node : more) setup.push_back(node);
  return setup;
}

// An engine whose program sets up `setup` and registers a callback that renames the event,
// runs `body` and keeps its edits.
std::unique_ptr<APMPEventEditing> engineWith(const Nodes& setup, const ValuePtr& body,
                                             std::function<double()> (*clockFor)(APMPRuntime&)) {
  auto editing = std::make_unique<APMPEventEditing>();
  editing->runtime().setClockForTesting(clockFor(editing->runtime()));
  Nodes statements = with(setup, {Var("n"), Assign("n", 0)});
  statements.push_back(Registrar(
      "r",
      Fn("cb", CreateArray("e"), Method(Get("e"), "setEventName", "edited"), body, Return(0))));
  EXPECT_TRUE(
      editing->loadProgram(*programWith(statements, {{"r", {CreateObject("type", "edit")}}})).ok());
  return editing;
}

std::function<double()> stillClock(APMPRuntime&) { return script::testing::frozenClock; }

// How many times an event can run `statement` before the budget ends it, the clock standing
// still.
double fitsInABudget(const Nodes& setup, const ValuePtr& statement) {
  ValuePtr counted = ExpressionList(statement, Assign("n", Add(Get("n"), 1)));
  auto measuring = engineWith(setup, While(true, Null(), false, Quote(counted)), stillClock);
  auto ended = measuring->handleEvent(APMPEvent("level_complete", 1, platform::Value::map()));
  EXPECT_FALSE(ended.ok());
  if (!ended.ok()) {
    EXPECT_EQ(ended.error().code, script::kErrorInstructionBudget);
  }
  measuring->runtime().resetInstructionCount();
  return script::testing::runOn(measuring->runtime(), {Get("n")}).number();
}

TEST(ScriptInBudget, TheHeaviestProgramsTheBudgetLetsCompleteAreNotEndedByTheDeadline) {
  // Each row's statement is repeated as often as the budget allows (counted once with the
  // clock standing still, where only the budget ends the loop), then nine tenths of that as an
  // event on the paced clock: it completes and edits the event, having spent most of the
  // budget.
  struct Case {
    const char* what;
    Nodes setup;
    ValuePtr statement;
  } cases[] = {
      {"replacing in a text at the string limit",
       with(doubled("text", "a", 22), {Var("pattern"), Assign("pattern", "ab")}),
       Method(Get("text"), "replace", Get("pattern"), "x")},
      {"splitting a long text into values", doubled("text", "a", 17),
       Method(Get("text"), "split", "")},
      {"slicing a large array",
       with(doubled("text", "a", 18),
            {Var("big"), Assign("big", Method(Get("text"), "split", ""))}),
       Method(Get("big"), "slice")},
      {"a closure over many parameter names",
       with(doubled("text", "a", 16),
            {Var("names"), Assign("names", Method(Get("text"), "split", ""))}),
       Fn("f", Get("names"))},
      {"compiling case-insensitive full-range sets",
       {},
       Method("abc", "search", Node(script::toUtf8(repeated("(?i)[\\x{0}-\\x{10FFFE}]", 4))))},
      {"a back-reference over a long run", doubled("text", "a", 9),
       Method(Get("text"), "search", "(a*)\\1b")},
      {"sorting texts",
       with(doubled("text", "ab", 10),
            {Var("letters"), Assign("letters", Method(Get("text"), "split", ""))}),
       Method(Method(Get("letters"), "slice"), "sort")},
      {"plain steps", {}, Add(Get("n"), 1)},
  };
  for (const auto& c : cases) {
    double fits = fitsInABudget(c.setup, c.statement);
    ASSERT_GE(fits, 1) << c.what;

    int times = static_cast<int>(std::floor(fits * 0.9));
    if (times < 1) times = 1;
    ValuePtr body = ExpressionList(
        Var("i"), Assign("i", 0),
        While(LessThan(Get("i"), times), Assign("i", Add(Get("i"), 1)), false, Quote(c.statement)));
    auto paced = engineWith(c.setup, body, pacedClock);
    auto handled = paced->handleEvent(APMPEvent("level_complete", 1, platform::Value::map()));
    ASSERT_TRUE(handled.ok()) << c.what << ": " << handled.error().code;
    EXPECT_EQ(paced->eventContext().outputEvent().name(), "edited") << c.what;
    if (fits >= 10) {
      EXPECT_GT(paced->runtime().getInstructionCount(), APMPInstructionCountHardLimit / 2)
          << c.what;
    }
  }
}

TEST(ScriptInBudget, PatternsSpendTheBudgetAsTheyCostToCompileAndMatch) {
  // Sets cost to compile, ignoring case most of all (each is closed over case mappings), and a
  // back-reference step compares a whole capture: a budget buys few of them, as it buys few
  // seconds. Ordinary patterns stay cheap.
  struct Case {
    const char* what;
    Nodes setup;
    std::u16string pattern;
    double atLeast;
    double atMost;
  } cases[] = {
      {"46 case-insensitive full-range sets, refused before compiling",
       {},
       repeated("(?i)[\\x{0}-\\x{10FFFE}]", 46),
       0,
       0},
      {"20 case-insensitive full-range sets", {}, repeated("(?i)[\\x{0}-\\x{10FFFE}]", 20), 1, 2},
      {"113 sets of class escapes", {}, repeated("[\\w\\W\\d]", 113), 1, 16},
      {"a back-reference over 1,024 units", doubled("text", "a", 10), u"(a*)\\1b", 0, 4},
      {"a case-insensitive back-reference over 1,024 units", doubled("text", "a", 10),
       u"(?i)(a*)\\1b", 0, 0},
      {"an ordinary pattern over 1,024 units", doubled("text", "a", 10), u"a+$", 100, 1e9},
      {"a short case-insensitive set", doubled("text", "a", 10), u"(?i)[a-z]+$", 10, 1e9},
  };
  for (const auto& c : cases) {
    ValuePtr search = Method(c.setup.empty() ? Node("abc") : Get("text"), "search",
                             Node(script::toUtf8(c.pattern)));
    double fits = fitsInABudget(c.setup, search);
    EXPECT_GE(fits, c.atLeast) << c.what;
    EXPECT_LE(fits, c.atMost) << c.what;
  }
}

TEST(ScriptInBudget, NamesMadeFromAListCostWhatValuesCost) {
  // A function's parameters and a loop's variables are each made as a value is, so a budget
  // buys as few lists of them as of the same count of values.
  Nodes setup = with(doubled("text", "a", 16),
                     {Var("names"), Assign("names", Method(Get("text"), "split", ""))});
  struct Case {
    const char* what;
    ValuePtr statement;
  } cases[] = {
      {"a function over 65,536 parameter names", Fn("f", Get("names"))},
      {"a loop over 65,536 variable names", ForLet(Get("names"), false, Null(), Quote())},
  };
  double values = fitsInABudget(setup, Method(Get("text"), "split", ""));
  ASSERT_GE(values, 1);
  for (const auto& c : cases) {
    double fits = fitsInABudget(setup, c.statement);
    EXPECT_GE(fits, 1) << c.what;
    EXPECT_LE(fits, values * 1.5) << c.what << " against " << values << " lists of values";
  }
}

}  // namespace
