/*
 * Builds small syntax trees by hand, runs them and compares the text form of the last statement's
 * value, which pins down how branches, switches, blocks, functions and the break, continue and
 * return markers behave. Tables of Example rows go through expectCases. A failed run shows up as
 * "<error N>", with N from the script error codes, so refusals and results sit side by side in one
 * table. Effects that the last value would hide are recorded in script variables such as "log" or
 * "seen" and read back by the final statement.
 */
#include <gtest/gtest.h>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

struct Example {
  Nodes program;
  const char* expected;  // the last value's string form, or "<error N>"
};

void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // The case index is the one clue to which row failed, since a row carries no name; EXPECT lets
    // the later rows run all the same.
    EXPECT_EQ(run(cases[i].program).text(), cases[i].expected) << "case " << i;
  }
}

// Appends a mark to the global "log" text.
ValuePtr Log(const char* mark) { return Assign("log", Add(Get("log"), mark)); }

// The labels 1 and 2 pair with the first two bodies by position, and the Default is a third body
// without a label. firstBodyEnd is put after the first mark, so a Break there shows whether the
// later bodies are still reached; without one a harmless Null fills the place.
Nodes switchProgram(Node discriminant, bool withDefault, ValuePtr firstBodyEnd = nullptr) {
  ValuePtr bodies = withDefault
                        ? Quote(Case(Quote(Log("b1"), firstBodyEnd ? firstBodyEnd : Null())),
                                Case(Quote(Log("b2"))), Default(Quote(Log("d"))))
                        : Quote(Case(Quote(Log("b1"), firstBodyEnd ? firstBodyEnd : Null())),
                                Case(Quote(Log("b2"))));
  // Both names are declared first because assigning to an undeclared name fails with code 2. The
  // last statement joins the marks with the type of the switch's own answer: discriminant 1 with a
  // Default gives "b1", "b2", "d" and then "undefined".
  return {Var("log", "answer"), Assign("log", ""),
          Assign("answer", Switch(discriminant, Quote(1, 2), bodies)),
          Add(Get("log"), Typeof(Get("answer")))};
}

TEST(ScriptSwitch, MatchesByIdentityAndFallsThrough) {
  expectCases({
      {switchProgram(1, true), "b1b2dundefined"},
      {switchProgram(2, true), "b2dundefined"},
      {switchProgram("1", true), "dundefined"},
      {switchProgram(3, true), "dundefined"},
      {switchProgram(1, false), "b1b2undefined"},
      {switchProgram(3, false), "undefined"},
      {switchProgram(1, true, Break()), "b1undefined"},
  });
}

TEST(ScriptSwitch, AnswersOnlyContinueAndReturnMarkers) {
  // The Return marker has to leave the Case and the Switch unchanged for the call to give 10. Were
  // it dropped like a plain value, "pick" would not answer 10.
  auto returned = run({DefineFunction("pick", CreateArray("x"),
                                      Switch(Get("x"), Quote(1),
                                             Quote(Case(Quote(Return(10))), Default(Quote(7))))),
                       Call("pick", {1})});
  EXPECT_EQ(returned.text(), "10");
  // A body's plain last value, here 42, is not the switch's answer.
  auto plain = run({Switch(1, Quote(1), Quote(Case(Quote(42))))});
  EXPECT_TRUE(plain.value->isUndefined());
  // Code 9 is expected here although three arguments are present: the labels are a bare 2 instead
  // of a quoted list, and the list of bodies is empty.
  EXPECT_EQ(run({Switch(1, 2, Quote())}).text(), "<error 9>");
  EXPECT_EQ(run({Switch(1, Quote())}).text(), "<error 9>");
}

// A chosen quoted list is run and gives its last value, so Quote(1, 2) yields 2. A missing branch
// gives undefined, and a marker used as the condition has no truth value, hence code 3. In the
// loop, i is raised after each turn, so the Break at 3 leaves it at 3.
TEST(ScriptIf, ChoosesRunsListsAndPassesMarkersUp) {
  expectCases({
      {{If(true)}, "undefined"},
      {{If(false)}, "undefined"},
      {{If(true, "yes", "no")}, "yes"},
      {{If(0, "yes", "no")}, "no"},
      {{If("", "yes")}, "undefined"},
      {{If(true, Quote(1, 2))}, "2"},
      {{If(Break(), 1)}, "<error 3>"},
      {{If()}, "<error 9>"},
      {{If(1, 2, 3, 4)}, "<error 9>"},
      // A break inside the chosen branch stops the loop around it.
      {{Var("i"), Assign("i", 0),
        While(true, Assign("i", Add(Get("i"), 1)), false,
              Quote(If(Equals(Get("i"), 3), Quote(Break())))),
        Get("i")},
       "3"},
  });
}

TEST(ScriptControl, ReturnTernaryExpressionListAndBlocks) {
  auto bare = run({Return()});
  // ASSERT ends the test here, because the next line casts the value to a control value and must
  // not run on another kind.
  ASSERT_TRUE(bare.value->isControl());
  EXPECT_TRUE(script::as<APMPControlValue>(bare.value)->data()->isUndefined());
  // Unlike If, Ternary hands back a chosen quoted list as the value "1,2" without running it.
  // Block keeps its declarations to itself, while Case leaves "caseLocal" readable afterwards.
  // Typeof of a quoted assignment to the undeclared "never" gives "object", so the assignment did
  // not run.
  expectCases({
      {{Var("x"), Return(Assign("x", 1), Assign("x", 2)), Get("x")}, "<error 9>"},
      {{Ternary(1, "a", "b")}, "a"},
      {{Ternary(0, "a", Quote(1, 2))}, "1,2"},
      {{Ternary(1, "a")}, "<error 9>"},
      {{ExpressionList(1, 2, 3)}, "3"},
      {{ExpressionList()}, "<error 9>"},
      {{Var("x"), Assign("x", 0), ExpressionList(Assign("x", 1), Break(), Assign("x", 2)),
        Get("x")},
       "<error 10>"},
      {{Block(Var("inner"), Assign("inner", 5)), Typeof(Get("inner"))}, "undefined"},
      {{Block()}, "undefined"},
      {{Block(1, 2)}, "2"},
      {{Var("log"), Assign("log", "x"), Case(Quote(Var("caseLocal"), Assign("caseLocal", 1))),
        Get("caseLocal")},
       "1"},
      {{Case(5)}, "<error 10>"},
      {{Break(1)}, "<error 9>"},
      {{Continue(1)}, "<error 9>"},
      {{Typeof(Quote(Assign("never", 1)))}, "object"},
  });
}

// Missing arguments read as undefined and surplus ones are ignored. A body without a Return
// answers its last value, or undefined when empty. The counter starts at 10 and its two calls give
// 11 and 12, which needs both calls to share one "start".
TEST(ScriptFunctions, DefinitionsParametersAndClosures) {
  expectCases({
      {{DefineFunction("pair", CreateArray("a", "b"), Return(Add(Add(Get("a"), "/"), Get("b")))),
        Call("pair", {1})},
       "1/undefined"},
      {{DefineFunction("pair", CreateArray("a", "b"), Return(Add(Add(Get("a"), "/"), Get("b")))),
        Call("pair", {1, 2, 3})},
       "1/2"},
      {{DefineFunction("last", CreateArray(), 1, 2), Call("last")}, "2"},
      {{DefineFunction("empty", CreateArray()), Typeof(Call("empty"))}, "undefined"},
      {{Fn("f", "not a list")}, "<error 10>"},
      {{Fn("f")}, "<error 9>"},
      {{Fn(Quote(), CreateArray())}, "<error 5>"},
      {{Typeof(Fn("f", CreateArray()))}, "function"},
      {{Var("f"), DefineFunction("f", CreateArray(), Return(1)), Call("f")}, "1"},
      // A closure keeps reading the call's parameter after the call ended.
      {{DefineFunction("counter", CreateArray("start"),
                       Return(Fn("next", CreateArray(), Assign("start", Add(Get("start"), 1)),
                                 Return(Get("start"))))),
        Var("next"), Assign("next", Call("counter", {10})), Call("next"), Call("next")},
       "12"},
  });
}

TEST(ScriptApply, CallsMethodsAndChecksItsArguments) {
  expectCases({
      {{Apply(2.5, "toString", CreateArray())}, "2.5"},
      {{Apply(2.5, 1, CreateArray())}, "<error 10>"},
      {{Apply(2.5, "toString", "x")}, "<error 10>"},
      {{Apply(2.5, "toString")}, "<error 9>"},
      {{Apply(Null(), "toString", CreateArray())}, "<error 7>"},
  });
}

TEST(ScriptScopes, QuotedIfBranchesAndFunctionDeclarationsBindWhereTheyStand) {
  expectCases({
      // The chosen quoted branch runs in the If's own scope: its declarations stay.
      {{If(true, Quote(Var("kept"), Assign("kept", 5))), Get("kept")}, "5"},
      {{If(false, 1, Quote(Var("kept"), Assign("kept", 6))), Get("kept")}, "6"},
      // A declaration inside a block updates the binding an enclosing scope holds.
      {{Var("f"), Assign("f", 1), Block(DefineFunction("f", CreateArray(), Return(7))), Call("f")},
       "7"},
      // Without an enclosing binding the declaration stays in the block.
      {{Block(DefineFunction("inner", CreateArray(), Return(7))), Typeof(Get("inner"))},
       "undefined"},
  });
}

// The second case also relies on the loop's step running after a Continue: i goes from 3 to 4 and
// the condition ends the loop. Without that step i would stay at 3 and the loop would spin until a
// limit stopped it.
TEST(ScriptFunctions, ABodyEndedByBreakOrContinueHandsTheMarkerToTheLoop) {
  // A call that breaks ends the loop at 3; a call that continues skips the rest of that turn's
  // body, so "seen" misses 3.
  expectCases({
      {{Var("i"), Assign("i", 0), DefineFunction("stop", CreateArray(), Break()),
        While(true, Assign("i", Add(Get("i"), 1)), false,
              Quote(If(Equals(Get("i"), 3), Quote(Call("stop"))))),
        Get("i")},
       "3"},
      {{Var("i", "seen"), Assign("i", 0), Assign("seen", ""),
        DefineFunction("skip", CreateArray(), Continue()),
        While(LessThan(Get("i"), 4), Assign("i", Add(Get("i"), 1)), false,
              Quote(If(Equals(Get("i"), 3), Quote(Call("skip"))),
                    Assign("seen", Add(Get("seen"), Get("i"))))),
        Get("seen")},
       "012"},
  });
}

}  // namespace
