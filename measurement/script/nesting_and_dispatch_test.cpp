// How deep a served program may nest its statements, and how statements reach the command
// evaluators.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ErrorSlot;
using script::ValuePtr;
using script::testing::run;

// `inner` inside `levels` additions of zero.
ValuePtr wrapped(const ValuePtr& inner, int levels) {
  // Each pass makes the tree so far the first operand of a new addition, so `inner` ends up
  // `levels` deep. Adding zero keeps a number as it is: 7 under 999 additions still reads "7", and
  // a changed text would mean that `inner` itself went wrong.
  ValuePtr tree = inner;
  for (int i = 0; i < levels; ++i) tree = Add(tree, 0);
  return tree;
}

// Each kind runs twice, at its deepest working level and one addition deeper, so the limit is
// pinned from both sides: a limit one higher or one lower fails the test.
TEST(ScriptNestingLimit, EveryKindOfInnermostStatementFailsOneLevelPastTheLimit) {
  // Reads and writes of a literal name and quoted branches take roads of their own past the
  // general one; each meets the same nesting limit.
  struct Case {
    const char* what;
    ValuePtr inner;
    // The quoted kinds allow one addition fewer, 998 against 999, because the branch inside the If
    // or the Case takes up a level of its own.
    int deepestWorking;  // additions around `inner` that still run
    std::string text;
  } cases[] = {
      {"a read of a name", Get("x"), 999, "7"},
      {"a write to a name", Assign("x", 5), 999, "5"},
      {"a quoted branch", If(true, Quote(7)), 998, "7"},
      {"a quoted case", script::tree::Case(Quote(7)), 998, "7"},
      {"any other statement", Negate(-7), 999, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // x holds 7 before the nested statement runs, so the read answers "7", while the write answers
    // the 5 it has just stored.
    auto within = run({Var("x"), Assign("x", 7), wrapped(c.inner, c.deepestWorking)});
    EXPECT_EQ(within.code, 0);
    EXPECT_EQ(within.text(), c.text);
    auto past = run({Var("x"), Assign("x", 7), wrapped(c.inner, c.deepestWorking + 1)});
    EXPECT_EQ(past.code, script::kErrorLimitExceeded);
  }
}

// One runtime serves both programs: the first fails on its depth, with the write under 1000
// additions where 999 is the most that works, and the second reads what x was left holding.
TEST(ScriptNestingLimit, AWriteRefusedForItsDepthLeavesTheVariableAlone) {
  APMPRuntime runtime;
  // With the clock standing still the run's deadline cannot pass, so a slow machine cannot turn
  // the expected code into the budget's.
  runtime.setClockForTesting(script::testing::frozenClock);
  auto outcome =
      script::testing::runOn(runtime, {Var("x"), Assign("x", 7), wrapped(Assign("x", 5), 1000)});
  EXPECT_EQ(outcome.code, script::kErrorLimitExceeded);
  // "7" comes from the first assignment; "5" would mean that the write took effect before its
  // depth was checked.
  EXPECT_EQ(script::testing::runOn(runtime, {Get("x")}).text(), "7");
}

// The error is looked at first, so a failed evaluation is never mistaken for one that answers
// undefined, and its value is not read.
std::string described(const ValuePtr& value, const ErrorSlot& error) {
  if (error.failed()) return "<error " + std::to_string(error.code()) + ">";
  return script::testing::text(value);
}

// The evaluators are called directly, with no registrar in between. A command that is not the
// evaluator's own answers undefined without an error, whereas a known command with bad arguments
// fails with a code.
TEST(ScriptCommandEvaluators, AnEvaluatorRunsOnlyItsOwnOpcodesSpelledExactly) {
  APMPMathCommandEvaluator math;
  APMPComparisonCommandEvaluator comparison;
  APMPControlCommandEvaluator control;
  // Held as a string object so that `u"0" + add` below joins two texts.
  const std::u16string add = APMPCommandAdd;
  struct Case {
    const char* what;
    const APMPCommandEvaluator* evaluator;
    std::u16string command;
    Nodes arguments;
    std::string expected;  // string form, or "<error N>"
  } cases[] = {
      {"its own opcode", &math, add, {40, 2}, "42"},
      {"arguments evaluated first", &math, add, {Add(40, 1), 1}, "42"},
      {"a leading zero", &math, u"0" + add, {40, 2}, "undefined"},
      {"no name", &math, u"", {40, 2}, "undefined"},
      {"past the last opcode", &math, u"99", {40, 2}, "undefined"},
      {"three digits", &math, u"100", {40, 2}, "undefined"},
      {"not a number", &math, u"a", {40, 2}, "undefined"},
      {"a sign", &math, u"-1", {40, 2}, "undefined"},
      {"another evaluator's opcode", &comparison, add, {40, 2}, "undefined"},
      {"a comparison of two", &comparison, APMPCommandLessThan, {1, 2}, "true"},
      {"a comparison of three", &comparison, APMPCommandLessThan, {1, 2, 3}, "<error 9>"},
      {"a failing argument", &math, add, {SetProperty(Null(), "x", 1), 1}, "<error 6>"},
      {"arguments as they stand",
       &control,
       APMPCommandIf,
       {true, "chosen", Negate(Null())},
       "chosen"},
  };
  APMPRuntime runtime;
  runtime.setClockForTesting(script::testing::frozenClock);
  auto scope = runtime.getRunScope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script::ValueList arguments;
    // The nodes are handed over unevaluated. The evaluator does that work itself: Add(40, 1)
    // becomes 41 there, and adding 1 gives 42.
    for (const auto& node : c.arguments) arguments.push_back(node.value);
    // A slot keeps its first failure, so each case needs a fresh one.
    ErrorSlot error;
    ValuePtr value = c.evaluator->evaluateCommand(c.command, arguments, scope, error);
    EXPECT_EQ(described(value, error), c.expected);
  }
  // Literal arguments still cost their units: with the budget spent the command does not run.
  scope->state().instructionCount = APMPInstructionCountHardLimit;
  const ValuePtr literals[] = {APMPNumberValue::make(40), APMPNumberValue::make(2)};
  ErrorSlot error;
  math.evaluateCommand(add, literals, scope, error);
  EXPECT_EQ(error.code(), script::kErrorInstructionBudget);
}

TEST(ScriptCommandEvaluators, ARegistrarDispatchesByOpcodeAndCallsFunctionsByName) {
  APMPRuntime runtime;
  runtime.setClockForTesting(script::testing::frozenClock);
  // The function is defined by a program of its own, on the runtime whose scope the cases use. The
  // "twice" case depends on it, so a failure here ends the test.
  ASSERT_EQ(script::testing::runOn(runtime, {DefineFunction("twice", CreateArray("n"),
                                                            Return(Add(Get("n"), Get("n"))))})
                .code,
            0);
  auto scope = runtime.getRunScope();
  APMPCommandRegistrar registrar;
  struct Case {
    const char* what;
    ValuePtr statement;
    std::string expected;
  } cases[] = {
      {"a literal", APMPStringValue::make(std::string_view("as is")), "as is"},
      {"a registered opcode", Add(40, 2), "42"},
      {"an opcode of another evaluator", LessThan(1, 2), "true"},
      {"a function of the scope", Call("twice", {21}), "42"},
      {"an unknown function", Call("missing", {1}), "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorSlot error;
    // One entry point takes every kind of statement: a literal answers itself, an opcode goes to
    // its evaluator, and any other name is looked up as a function, so twice(21) gives 21 + 21 =
    // 42.
    ValuePtr value = registrar.evaluateStatement(c.statement, scope, error);
    EXPECT_EQ(described(value, error), c.expected);
  }
  // A spent budget ends the statement before it runs, a literal's included.
  scope->state().instructionCount = APMPInstructionCountHardLimit;
  for (const ValuePtr& statement : {Add(1, 2), APMPStringValue::make(std::string_view("as is"))}) {
    ErrorSlot error;
    ValuePtr value = registrar.evaluateStatement(statement, scope, error);
    EXPECT_EQ(error.code(), script::kErrorInstructionBudget);
    // Even a refused statement answers an undefined value rather than a null pointer, so it can be
    // dereferenced here.
    EXPECT_TRUE(value->isUndefined());
  }
}

TEST(ScriptCommandEvaluators, LongArgumentListsStopAtTheFirstFailingArgument) {
  // Lists of up to four values are held in place, longer ones apart: both stop at a failure and
  // leave what follows it unevaluated.
  struct Case {
    const char* what;
    ValuePtr statement;
    std::string text;
  } cases[] = {
      {"four, all working", CreateArray(Get("n"), 2, 3, 4), "1,2,3,4"},
      {"four, the third failing",
       CreateArray(Get("n"), 2, SetProperty(Null(), "x", 1), Method(Get("log"), "push", 9)),
       "<error 6>"},
      {"six, all working", CreateArray(Get("n"), 2, 3, 4, 5, 6), "1,2,3,4,5,6"},
      {"six, the fifth failing",
       CreateArray(Get("n"), 2, 3, 4, SetProperty(Null(), "x", 1), Method(Get("log"), "push", 9)),
       "<error 6>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new runtime for each case, so that neither `log` nor the instruction count carries over
    // from the one before.
    APMPRuntime runtime;
    runtime.setClockForTesting(script::testing::frozenClock);
    auto outcome = script::testing::runOn(
        runtime, {Var("n", "log"), Assign("n", 1), Assign("log", CreateArray()), c.statement});
    EXPECT_EQ(outcome.text(), c.text);
    // In the failing rows a push to `log` follows the bad argument. Had it been evaluated, the
    // length would be 1.
    EXPECT_EQ(script::testing::runOn(runtime, {GetProperty(Get("log"), "length")}).text(), "0");
  }
}

TEST(ScriptErrorSlot, TheFirstFailureIsTheOneReported) {
  const platform::Error editing(APMPErrorDomain, 42);
  struct Case {
    const char* what;
    // The two flags choose how each failure is reported, as a bare code or as an error object,
    // which covers all four orders.
    bool firstIsCode;
    bool secondIsCode;
    int expected;
  } cases[] = {
      {"a code, then an error", true, false, script::kErrorNoStringForm},
      {"an error, then a code", false, true, 42},
      {"an error, then another", false, false, 42},
      {"a code, then another", true, true, script::kErrorNoStringForm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorSlot slot;
    if (c.firstIsCode) {
      slot.setCode(script::kErrorNoStringForm);
    } else {
      slot.set(editing);
    }
    if (c.secondIsCode) {
      slot.setCode(script::kErrorArgumentKind);
    } else {
      // 7 differs from the 42 of the first error, so the code read back tells which of the two the
      // slot kept.
      slot.set(platform::Error(APMPErrorDomain, 7));
    }
    EXPECT_EQ(slot.code(), c.expected);
  }
}

}  // namespace
