/*
 * Checks the value conversions and argument helpers by calling them directly, and the dispatch of
 * statements by building small program trees and running them. A test reads back the outcome's
 * text, value or error code, and often the instruction count, which shows whether an argument or
 * branch was evaluated at all. Where the count or a variable matters, the test holds its own
 * runtime, since both carry over from one runOn call to the next.
 */
#include "measurement/script/evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ErrorSlot;
using script::ValuePtr;
using script::testing::run;
using script::testing::runOn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ValuePtr num(double v) { return APMPNumberValue::make(v); }
ValuePtr str(const char* v) { return APMPStringValue::make(std::string_view(v)); }

// The fraction is dropped toward zero first, then the result is reduced modulo 2^32, and the
// signed form subtracts 2^32 from anything at or above 2^31. So 1e10 less twice 4294967296 gives
// 1410065408 in both forms, while 3e9 stays as it is unsigned and becomes -1294967296 signed. NaN
// and the infinities give 0, and so does 1e300, which is a multiple of 2^32. A plain C++ cast is
// undefined for values outside the target range, so it cannot replace these helpers.
TEST(ScriptIntegerConversion, ToInt32AndToUInt32WrapModulo2To32) {
  struct Case {
    double value;
    int32_t signedResult;
    uint32_t unsignedResult;
  } cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, 4294967294u},
      {1e10, 1410065408, 1410065408u},
      {3e9, -1294967296, 3000000000u},
      {-1, -1, 4294967295u},
      {4294967297.0, 1, 1},
      {2147483648.0, -2147483648, 2147483648u},
      {2147483647.0, 2147483647, 2147483647u},
      {-2147483649.0, 2147483647, 2147483647u},
      {-4294967296.0, 0, 0},
      {kNaN, 0, 0},
      {kInf, 0, 0},
      {-kInf, 0, 0},
      {-0.0, 0, 0},
      {1e300, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPToInt32(c.value), c.signedResult) << c.value;
    EXPECT_EQ(APMPToUInt32(c.value), c.unsignedResult) << c.value;
  }
}

TEST(ScriptIntegerConversion, ToIntegerTruncatesAndKeepsInfinities) {
  EXPECT_EQ(APMPToInteger(kNaN), 0);
  EXPECT_EQ(APMPToInteger(kInf), kInf);
  EXPECT_EQ(APMPToInteger(-kInf), -kInf);
  EXPECT_EQ(APMPToInteger(-2.7), -2);
  EXPECT_EQ(APMPToInteger(2.7), 2);
  // Negative zero compares equal to 0, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(APMPToInteger(-0.0)));
}

// Strings count by the number they convert to, with surrounding spaces ignored and the empty
// string taken as 0. Booleans, null and arrays are refused by kind, even where a script conversion
// would give them a usable number, as with true or a one-element array.
TEST(ScriptHelpers, ZeroOrPositiveIntegers) {
  struct Case {
    ValuePtr value;
    bool expected;
  } cases[] = {
      {num(0), true},
      {num(-0.0), true},
      {num(3), true},
      {str("3"), true},
      {str(" 3 "), true},
      {num(2.5), false},
      {num(-1), false},
      {num(kNaN), false},
      {num(kInf), false},
      {str("abc"), false},
      {str(""), true},
      {script::booleanValue(true), false},
      {script::nullValue(), false},
      {std::make_shared<APMPArrayValue>(script::ValueList{num(1)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPIsZeroOrPositiveInteger(*c.value), c.expected) << script::testing::text(c.value);
  }
}

// Numbers, strings and booleans compare by content, so a freshly made true equals the one from
// booleanValue. Maps compare by identity: mapA and mapB are both empty and still differ. A
// mismatch of kinds is a plain false and must leave the error slot unset.
TEST(ScriptHelpers, StrictEqualityNeedsTheSameClass) {
  auto mapA = std::make_shared<APMPMapValue>();
  auto mapB = std::make_shared<APMPMapValue>();
  struct Case {
    ValuePtr a, b;
    bool expected;
  } cases[] = {
      {num(1), str("1"), false},
      {num(kNaN), num(kNaN), false},
      {num(0), num(-0.0), true},
      {script::booleanValue(true), std::make_shared<APMPBooleanValue>(true), true},
      {script::booleanValue(true), num(1), false},
      {str("level_complete"), str("level_complete"), true},
      {mapA, mapB, false},
      {mapA, mapA, true},
      {script::nullValue(), script::nullValue(), true},
      {script::nullValue(), script::undefinedValue(), false},
  };
  for (const auto& c : cases) {
    ErrorSlot error;
    EXPECT_EQ(APMPStrictEqualityCompare(*c.a, *c.b, error), c.expected)
        << script::testing::text(c.a) << " vs " << script::testing::text(c.b);
    EXPECT_FALSE(error.failed());
  }
}

// The checks write to the slot only when they fail, so one slot serves all the passing calls and
// the failing call has to come last.
TEST(ScriptHelpers, ArgumentCountChecksFailWithCode9) {
  ValuePtr two[] = {num(1), num(2)};
  ErrorSlot error;
  EXPECT_TRUE(APMPHasExpectedArgumentLength(two, 2, error));
  EXPECT_TRUE(APMPAssertArgumentsAtLeast(two, 2, error));
  EXPECT_TRUE(APMPAssertArgumentsAtMost(two, 2, error));
  EXPECT_FALSE(error.failed());
  EXPECT_FALSE(APMPAssertArgumentsAtMost(two, 1, error));
  EXPECT_EQ(error.code(), 9);
}

TEST(ScriptInstructionSet, SixtyTwoOpcodesAcrossSevenEvaluators) {
  std::unique_ptr<APMPCommandEvaluator> evaluators[] = {
      std::make_unique<APMPBitwiseCommandEvaluator>(),
      std::make_unique<APMPComparisonCommandEvaluator>(),
      std::make_unique<APMPControlCommandEvaluator>(),
      std::make_unique<APMPLogicalCommandEvaluator>(),
      std::make_unique<APMPLoopCommandEvaluator>(),
      std::make_unique<APMPMathCommandEvaluator>(),
      std::make_unique<APMPVariableCommandEvaluator>(),
  };
  // Expected counts in the order of the evaluators above; they add up to 62, which is the 67
  // opcodes less the five unassigned ones listed below.
  size_t sizes[] = {7, 8, 14, 3, 8, 10, 12};
  std::set<std::u16string> all;
  for (size_t i = 0; i < 7; ++i) {
    auto commands = evaluators[i]->allSupportedCommands();
    EXPECT_EQ(commands.size(), sizes[i]) << i;
    // A failed insert means that two evaluators claim the same opcode.
    for (const auto& c : commands) EXPECT_TRUE(all.insert(c).second) << script::toUtf8(c);
  }
  EXPECT_EQ(all.size(), 62u);
  for (const char16_t* unassigned : {u"11", u"14", u"31", u"48", u"49"}) {
    EXPECT_EQ(all.count(unassigned), 0u);
  }
}

TEST(ScriptDispatch, LiteralsCostOneUnitAndEvaluateToThemselves) {
  APMPRuntime runtime;
  ValuePtr literal = num(42);
  auto outcome = runOn(runtime, {literal});
  // Compares pointers: a literal is answered as the same object, not as a copy.
  EXPECT_EQ(outcome.value, literal);
  EXPECT_EQ(runtime.getInstructionCount(), 1u);
}

// Each statement and each literal reached costs one unit, whichever shortcut the evaluator takes.
// For the literal name write, Var and its name cost 2, Assign and its name 2, and Add with two
// operands 3, giving 7. A branch not taken costs nothing: If, false, the second Quote and its two
// literals make 5, and the first Quote is never counted. The long list has five arguments, one
// more than ArgumentValues holds inline.
TEST(ScriptDispatch, EveryEvaluationCostsOneUnitWhicheverRoadItTakes) {
  struct Road {
    const char* name;
    Nodes program;
    const char* text;
    uint32_t units;
  } cases[] = {
      {"literal name read", {Var("x"), Get("x")}, "undefined", 4},
      {"literal name write", {Var("x"), Assign("x", Add(1, 2))}, "3", 7},
      {"computed name write", {Var("xy"), Assign(Add("x", "y"), 5)}, "5", 7},
      {"quoted branch taken", {If(true, Quote(1, 2))}, "2", 5},
      {"quoted branch not taken", {If(false, Quote(1), Quote(2, 3))}, "3", 5},
      {"unquoted branch", {If(true, 1)}, "1", 3},
      {"quoted case", {Case(Quote(1, 2, 3))}, "3", 5},
      {"nested values", {Add(Add(1, 2), Add(3, 4))}, "10", 7},
      {"long argument list", {CreateArray(Add(1, 1), 2, 3, Add(2, 2), 5)}, "2,2,3,4,5", 10},
      {"call and return",
       {DefineFunction("twice", CreateArray("v"), Return(Multiply(Get("v"), 2))),
        Call("twice", {Add(1, 2)})},
       "6",
       12},
  };
  for (const auto& c : cases) {
    APMPRuntime runtime;
    runtime.resetInstructionCount();
    auto outcome = runOn(runtime, c.program);
    EXPECT_EQ(outcome.text(), c.text) << c.name;
    EXPECT_EQ(runtime.getInstructionCount(), c.units) << c.name;
  }
}

// The figures put the limit at 1,000,000 units, and each statement runs out before its effect. For
// the write, Assign takes the count from 999,998 to 999,999 and its name to 1,000,000, so the
// value 1 is refused and nothing is stored. For the quoted branch, If and true use the last two
// units and the Quote is refused.
TEST(ScriptDispatch, TheBudgetStopsEveryRoadAtTheSameUnit) {
  // Units spent before the statement, which then fails at the limit with nothing done.
  struct Road {
    const char* name;
    uint32_t spent;
    ValuePtr statement;
  } cases[] = {
      {"literal name read", 999'999, Get("x")},
      {"literal name write", 999'998, Assign("x", 1)},
      {"quoted branch", 999'998, If(true, Quote(Assign("x", 1)))},
      {"quoted case", 999'999, Case(Quote(Assign("x", 1)))},
      {"argument values", 999'998, Add(Add(1, 2), 3)},
  };
  for (const auto& c : cases) {
    // Only the budget may end it: top-level steps look at the deadline too.
    script::testing::FrozenClockRuntime runtime;
    // Declared before the count is reset, so that x exists for the statements under test and its
    // declaration is not part of the units spent.
    ASSERT_EQ(runOn(runtime, {Var("x")}).code, 0);
    runtime.resetInstructionCount();
    // Each number literal costs exactly one unit, so this many of them bring the count to the
    // wanted figure.
    ASSERT_EQ(runOn(runtime, Nodes(c.spent, Node(num(1)))).code, 0);
    EXPECT_EQ(runOn(runtime, {c.statement}).code, script::kErrorInstructionBudget) << c.name;
    // The budget is tested before the count is raised, so a refused step leaves it at the limit
    // and not one above.
    EXPECT_EQ(runtime.getInstructionCount(), APMPInstructionCountHardLimit) << c.name;
    EXPECT_TRUE(runtime.globalScope()->valueForName(u"x")->isUndefined()) << c.name;
  }
}

// "67" is past the last opcode and "07" has a leading zero, so neither parses as an opcode; like
// the unassigned "11" and "14", they are looked up as function names. With no such function the
// arguments are never touched: the count stays at the single unit of the call itself.
TEST(ScriptDispatch, UnknownNamesAndUnassignedOpcodesAnswerUndefinedWithoutEvaluating) {
  for (const char* name : {"14", "11", "67", "07", "no_such_function"}) {
    APMPRuntime runtime;
    auto outcome = runOn(runtime, {Call(name, {Assign("undeclared", 1)})});
    EXPECT_EQ(outcome.code, 0) << name;
    EXPECT_TRUE(outcome.value->isUndefined()) << name;
    EXPECT_EQ(runtime.getInstructionCount(), 1u) << name;
  }
}

TEST(ScriptDispatch, AFunctionNamedLikeAnUnassignedOpcodeIsCalled) {
  auto outcome = run(
      {DefineFunction("14", CreateArray("x"), Return(Multiply(Get("x"), 2))), Call("14", {21})});
  EXPECT_EQ(outcome.text(), "42");
}

// The variable local exists only inside caller, so pick can receive its value only if the
// arguments are evaluated before the callee's scope is entered. The third argument has no
// parameter and does no harm.
TEST(ScriptDispatch, ArgumentsOfAUserFunctionAreEvaluatedInTheCallingScope) {
  auto outcome =
      run({DefineFunction("pick", CreateArray("a", "b"), Return(Get("b"))),
           DefineFunction("caller", CreateArray(), Var("local"), Assign("local", "checkout_step"),
                          Return(Call("pick", {1, Get("local"), 3}))),
           Call("caller")});
  EXPECT_EQ(outcome.text(), "checkout_step");
}

TEST(ScriptDispatch, StatementListsStopAtTheFirstMarker) {
  APMPRuntime runtime;
  ErrorSlot error;
  auto scope = runtime.getRunScope();
  ValuePtr list[] = {Var("x"), Break(), Assign("x", 1)};
  ValuePtr result = APMPEvaluator::executeStatements(list, scope, error);
  // The marker itself is the answer, so an enclosing loop can recognise it; the assignment after
  // it must not run.
  EXPECT_EQ(result, APMPControlValue::breakValue());
  EXPECT_TRUE(scope->valueForName(u"x")->isUndefined());
}

// The function has no end condition. Expecting this code rather than the budget code means that
// the nesting limit must be reached before the instructions run out.
TEST(ScriptDispatch, DeepRecursionFailsWithAClearError) {
  auto outcome = run(
      {DefineFunction("down", CreateArray("n"), Return(Add(1, Call("down", {Add(Get("n"), 1)})))),
       Call("down", {0})});
  EXPECT_EQ(outcome.code, script::kErrorLimitExceeded);
}

// Fully evaluated, this tree would cost 400,001 units: two for each of the 200,000 additions and
// one for the innermost literal. That is within the budget, so only a limit on depth can stop it.
TEST(ScriptDispatch, ADeeplyNestedStatementTreeFailsWithAClearError) {
  ValuePtr tree = num(1);
  for (int i = 0; i < 200'000; ++i) tree = Add(tree, 1);
  auto outcome = run({tree});
  EXPECT_EQ(outcome.code, script::kErrorLimitExceeded);
}

// Errors appear in the outcome's text as their code. Undefined and null receivers fail with 7
// whatever the method name; other kinds give 17 when the name leads to nothing callable, including
// a map property that holds a number, and 9 when hasOwnProperty lacks its argument. A function
// stored in a map is called with the given arguments, so twice of 21 gives 42.
TEST(ScriptMethodRouting, ReceiversRouteByKind) {
  struct Case {
    ValuePtr statement;
    const char* expected;
  } cases[] = {
      {Method(Undefined(), "toString"), "<error 7>"},
      {Method(Null(), "anything"), "<error 7>"},
      {Method(2.5, "toString"), "2.5"},
      {Method(true, "toString"), "true"},
      {Method(2.5, "toFixed"), "<error 17>"},
      {Method(CreateObject("a", 1), "hasOwnProperty", "a"), "true"},
      {Method(CreateObject("a", 1), "hasOwnProperty", "b"), "false"},
      {Method(CreateObject("a", 1), "hasOwnProperty"), "<error 9>"},
      {Method(CreateObject("a", 1), "toString"), "[object Object]"},
      {Method(CreateObject("a", 1), "a"), "<error 17>"},
      {Method(CreateObject("twice", Fn("twice", CreateArray("x"), Return(Multiply(Get("x"), 2)))),
              "twice", 21),
       "42"},
      {Method(CreateArray(1, 2), "noSuchMethod"), "<error 17>"},
      {Method("level_complete", "Match"), "<error 17>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({c.statement}).text(), c.expected) << c.expected;
  }
}

// A function stored on the array under a method's name is found before the built-in one, and the
// returned text shows which of the two ran.
TEST(ScriptMethodRouting, AnArraysOwnFunctionPropertyWinsOverItsMethods) {
  auto outcome =
      run({Var("a"), Assign("a", CreateArray(1, 2)),
           SetProperty(Get("a"), "push", Fn("push", CreateArray("x"), Return("own push"))),
           Method(Get("a"), "push", 3)});
  EXPECT_EQ(outcome.text(), "own push");
}

}  // namespace
