/*
 * Runs small script programs built as trees and compares the text of the last value, or the error
 * code, with what each loop form must leave. Many programs append to a script variable as they
 * run, so one string shows which turns ran and in what order. Table cases share one checker, while
 * closures, a return through a loop and the budget have programs of their own. Two helpers wrap a
 * loop in a recursive function for the budget test.
 */
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

// Results and failures share one string form, so a table can mix "1" with "<error 10>".
struct Example {
  Nodes program;
  const char* expected;  // the last value's string form, or "<error N>"
};

// A mismatch does not end the table: the remaining cases still run, and the zero-based index names
// the one that failed.
void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run(cases[i].program).text(), cases[i].expected) << "case " << i;
  }
}

// Needs the "log" variable that withLog declares. The inner Add joins the value to the log's text
// first, so a number is appended as digits and not summed.
ValuePtr Log(Node value) { return Assign("log", Add(Add(Get("log"), value), " ")); }
// Works on its own copy of the program. The declaration must come first, and the read of "log"
// last, because only the last value is compared.
Nodes withLog(Nodes program) {
  program.insert(program.begin(), {Var("log"), Assign("log", "")});
  program.push_back(Get("log"));
  return program;
}

// The arguments are condition, update, run-first flag and body. A run-first turn comes before any
// test of the condition and is not followed by the update. The error cases show a body that is no
// list (10), a missing argument (9) and a condition with no truth form (3).
TEST(ScriptWhile, ConditionUpdateAndRunFirst) {
  expectCases({
      {withLog({Var("i"), Assign("i", 0),
                While(LessThan(Get("i"), 3), Assign("i", Add(Get("i"), 1)), false,
                      Quote(Log(Get("i"))))}),
       "0 1 2 "},
      {withLog({While(false, Null(), true, Quote(Log("once")))}), "once "},
      {withLog({While(false, Null(), false, Quote(Log("never")))}), ""},
      // Continue skips the rest of the body but not the update.
      {withLog({Var("i"), Assign("i", 0),
                While(LessThan(Get("i"), 4), Assign("i", Add(Get("i"), 1)), false,
                      Quote(If(Equals(Get("i"), 1), Quote(Continue())), Log(Get("i"))))}),
       "0 2 3 "},
      // Break ends only the innermost loop.
      {withLog({Var("i", "j"), Assign("i", 0),
                While(LessThan(Get("i"), 2), Assign("i", Add(Get("i"), 1)), false,
                      Quote(Assign("j", 0),
                            While(true, Assign("j", Add(Get("j"), 1)), false,
                                  Quote(If(Equals(Get("j"), 2), Quote(Break())), Log(Get("j")))),
                            Log("outer")))}),
       "0 1 outer 0 1 outer "},
      {{While(true, Null(), false, "not a list")}, "<error 10>"},
      {{While(true, Null(), false)}, "<error 9>"},
      {{While(Break(), Null(), false, Quote())}, "<error 3>"},
  });
}

// The loop must hand the return marker itself up to the function. If it answered undefined, as it
// does for a break, the next statement would run and give "not found".
TEST(ScriptWhile, AReturnInsideABodyReachesTheFunction) {
  auto outcome = run({DefineFunction("find", CreateArray(), Var("i"), Assign("i", 0),
                                     While(true, Assign("i", Add(Get("i"), 1)), false,
                                           Quote(If(Equals(Get("i"), 5), Quote(Return(Get("i")))))),
                                     Return("not found")),
                      Call("find")});
  EXPECT_EQ(outcome.text(), "5");
}

TEST(ScriptForLet, EachIterationHasItsOwnBindings) {
  // for (let i = 0; i < 3; i++) fns[i] = () => i; then call each.
  auto outcome = run(
      {Var("fns", "i", "out"), Assign("fns", CreateArray()), Assign("i", 100),
       ForLet(CreateArray("i"), LessThan(Get("i"), 3), Assign("i", Add(Get("i"), 1)),
              Quote(SetProperty(Get("fns"), Get("i"), Fn("f", CreateArray(), Return(Get("i")))))),
       Assign("out", ""), ForOf("f", Get("fns"), Quote(Assign("out", Add(Get("out"), Call("f"))))),
       Add(Get("out"), Add("/", Get("i")))});
  // The loop's copy starts from the enclosing value.
  EXPECT_EQ(outcome.text(), "/100");

  // Each turn's function keeps the scope of its own turn. The variables are copied before the
  // update runs, so the update changes only the new copy and the functions answer 0, 1 and 2;
  // updating before copying would give "123". The enclosing i is never written and stays 0.
  auto counting = run(
      {Var("fns", "i", "out"), Assign("fns", CreateArray()), Assign("i", 0),
       ForLet(CreateArray("i"), LessThan(Get("i"), 3), Assign("i", Add(Get("i"), 1)),
              Quote(SetProperty(Get("fns"), Get("i"), Fn("f", CreateArray(), Return(Get("i")))))),
       Assign("out", ""), ForOf("f", Get("fns"), Quote(Assign("out", Add(Get("out"), Call("f"))))),
       Add(Get("out"), Add("/", Get("i")))});
  EXPECT_EQ(counting.text(), "012/0");
}

// The names repeat, yet none is merged: every copy is charged for the full length of the list
// before its child scope is made. The empty body and null update leave the copying as the loop's
// main cost.
TEST(ScriptForLet, CopyingALongListOfNamesEveryTurnSpendsTheBudget) {
  // for (let <100,000 names>; true;) {}: each turn copies every name.
  auto outcome =
      run({ForLet(Method(Node(std::string(100000, 'n')), "split", ""), true, Null(), Quote())});
  EXPECT_EQ(outcome.text(), "<error 18>");
}

// An empty name list is accepted, so the second case fails on its body alone. Break and return
// both read the turn's copy of i, which the update has advanced.
TEST(ScriptForLet, ChecksItsListsAndStopsOnBreakAndReturn) {
  expectCases({
      {{ForLet("i", true, Null(), Quote())}, "<error 10>"},
      {{ForLet(CreateArray(), true, Null(), "body")}, "<error 10>"},
      {{ForLet(CreateArray(), true, Null())}, "<error 9>"},
      {withLog({Var("i"), Assign("i", 0),
                ForLet(CreateArray("i"), true, Assign("i", Add(Get("i"), 1)),
                       Quote(If(Equals(Get("i"), 2), Quote(Break())), Log(Get("i"))))}),
       "0 1 "},
      {{DefineFunction("f", CreateArray(), Var("i"), Assign("i", 0),
                       ForLet(CreateArray("i"), true, Assign("i", Add(Get("i"), 1)),
                              Quote(If(Equals(Get("i"), 4), Quote(Return("four")))))),
        Call("f")},
       "four"},
  });
}

// "label" is set last but visited first, because property names precede indexes, and index 1 is a
// hole. Even an empty array gets its body checked. Assigning to the const key changes nothing and
// raises no error, so the log still shows 0.
TEST(ScriptForIn, VisitsNamesThenIndexesSkippingHoles) {
  expectCases({
      {withLog({Var("a", "k"), Assign("a", CreateArray()), SetProperty(Get("a"), 0, "x"),
                SetProperty(Get("a"), 2, "z"), SetProperty(Get("a"), "label", "y"),
                ForIn("k", Get("a"), Quote(Log(Add(Typeof(Get("k")), Get("k")))))}),
       "stringlabel string0 string2 "},
      {withLog({Var("k"), ForIn("k", CreateObject("b", 1, "a", 2), Quote(Log(Get("k"))))}), "b a "},
      {withLog({Var("k"), ForIn("k", "hey", Quote(Log(Get("k"))))}), "0 1 2 "},
      {withLog({ForIn("k", 5, Quote(Log(Get("k")))), ForIn("k", Null(), Quote(Log("x")))}), ""},
      {{ForIn("k", CreateArray(), "body")}, "<error 10>"},
      {{ForIn("k", CreateArray())}, "<error 9>"},
      // The plain form writes the enclosing binding; let and const make their own.
      {{Var("k"), ForIn("k", CreateArray(7, 8), Quote()), Get("k")}, "1"},
      {{Var("k"), Assign("k", "kept"), ForInLet("k", CreateArray(7, 8), Quote()), Get("k")},
       "kept"},
      {withLog({ForInConst("k", CreateArray(7), Quote(Assign("k", "changed"), Log(Get("k"))))}),
       "0 "},
  });
}

// U+1F600 is two code units, so two turns each add a length of 1. Unlike for-in, which walks
// nothing for a number, for-of refuses numbers and objects with code 16.
TEST(ScriptForOf, VisitsValuesOfArraysAndCodeUnitsOfStrings) {
  expectCases({
      {withLog({Var("v"), ForOf("v", CreateArray(1, "b"), Quote(Log(Get("v"))))}), "1 b "},
      {withLog({Var("a"), Assign("a", CreateArray(1)), SetProperty(Get("a"), 2, 3),
                ForOfLet("v", Get("a"), Quote(Log(Typeof(Get("v")))))}),
       "number undefined number "},
      {{Var("n"), Assign("n", 0),
        ForOfLet("v", u"\U0001F600",
                 Quote(Assign("n", Add(Get("n"), GetProperty(Get("v"), "length"))))),
        Get("n")},
       "2"},
      // The values are taken when the loop begins.
      {withLog({Var("a"), Assign("a", CreateArray(1, 2)),
                ForOfLet("v", Get("a"),
                         Quote(SetProperty(Get("a"), GetProperty(Get("a"), "length"), 9),
                               Log(Get("v"))))}),
       "1 2 "},
      {withLog({Var("v"), ForOf("v", "ab", Quote(Log(Get("v"))))}), "a b "},
      // The let form binds each value afresh and leaves the enclosing binding alone.
      {{Var("v"), Assign("v", "kept"), ForOfLet("v", CreateArray(1), Quote()), Get("v")}, "kept"},
      {{ForOf("v", CreateObject("a", 1), Quote())}, "<error 16>"},
      {{ForOf("v", 5, Quote())}, "<error 16>"},
      {withLog({ForOfConst("v", CreateArray(1), Quote(Assign("v", 2), Log(Get("v"))))}), "1 "},
  });
}

// Every loop form, and recursion that fans out instead of going deep, ends with the budget error.
ValuePtr fanOut(ValuePtr loop) {
  // The loop runs only while n is above 0, so the depth stays small while the calls multiply: with
  // ten turns a level, walk(9) would need 1 + 10 + ... + 10^9 calls, over a billion.
  return DefineFunction("walk", CreateArray("n"), If(GreaterThan(Get("n"), 0), Quote(loop)));
}
ValuePtr walkDeeper() { return Quote(Call("walk", {Subtract(Get("n"), 1)})); }

TEST(ScriptBudget, EveryLoopAndRecursionFormStopsWithCode18) {
  ValuePtr ten = CreateArray(0, 1, 2, 3, 4, 5, 6, 7, 8, 9);
  // In the second program the first loop ends after its run-first turn, since continue goes on to
  // the false condition; the loop after it is the endless one. The plain forms declare v because
  // they write an enclosing variable. fib(40) would take over 300 million calls at a depth of no
  // more than 40.
  Nodes forever[] = {
      {While(true, Null(), false, Quote())},
      {While(false, Null(), true, Quote(Continue())), While(1, Null(), true, Quote(Continue()))},
      {Var("i"), Assign("i", 0),
       ForLet(CreateArray("i"), true, Assign("i", Add(Get("i"), 1)), Quote())},
      {Var("v"), fanOut(ForIn("v", ten, walkDeeper())), Call("walk", {9})},
      {fanOut(ForInLet("v", ten, walkDeeper())), Call("walk", {9})},
      {fanOut(ForInConst("v", ten, walkDeeper())), Call("walk", {9})},
      {Var("v"), fanOut(ForOf("v", ten, walkDeeper())), Call("walk", {9})},
      {fanOut(ForOfLet("v", ten, walkDeeper())), Call("walk", {9})},
      {fanOut(ForOfConst("v", ten, walkDeeper())), Call("walk", {9})},
      {DefineFunction(
           "fib", CreateArray("n"), If(LessThan(Get("n"), 2), Quote(Return(Get("n")))),
           Return(Add(Call("fib", {Subtract(Get("n"), 1)}), Call("fib", {Subtract(Get("n"), 2)})))),
       Call("fib", {40})},
  };
  for (size_t i = 0; i < std::size(forever); ++i) {
    EXPECT_EQ(run(forever[i]).code, 18) << i;
  }
}

}  // namespace
