/*
 * Runs short script programs through the variable, property and literal commands and compares the
 * text of each outcome with the expected one. Most tests pass a table of programs to one shared
 * helper, so a new behaviour usually needs just one more row. Failures are part of the tables,
 * written with their error code: 2 for assigning an undeclared name, 6 for writing to null or
 * undefined, 9 for a wrong argument count, 10 for a name that is not a string. One test keeps a
 * runtime of its own, because it looks into the global scope after the program has failed.
 */
#include <gtest/gtest.h>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

struct Example {
  // Statements run in order and the last one gives the outcome, so a case about a side effect has
  // to end by reading the changed variable or property back.
  Nodes program;
  const char* expected;  // the last value's string form, or "<error N>"
};

// Uses EXPECT, so a failing row does not hide the ones after it. The printed case number counts
// from 0 within the table, and a row put in the middle shifts the numbers that follow.
void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run(cases[i].program).text(), cases[i].expected) << "case " << i;
  }
}

// The constant cases come in pairs on purpose: one shows that Assign yields the offered 2, the
// next that the constant still reads 1. Const("a", 1, "b") gives 9 because the count is checked
// first; Const("a", 1, 2, 3) has an even count and gets as far as the bad name, hence 10.
TEST(ScriptVariables, DeclarationAssignmentAndConstants) {
  expectCases({
      {{Var("x"), Assign("x", 1), Var("x"), Typeof(Get("x"))}, "undefined"},
      {{Typeof(Get("undeclared"))}, "undefined"},
      {{Assign("undeclared", 1)}, "<error 2>"},
      {{Const("fixed", 1), Assign("fixed", 2)}, "2"},
      {{Const("fixed", 1), Assign("fixed", 2), Get("fixed")}, "1"},
      {{Const("fixed", 1), Var("fixed"), Const("fixed", 3), Get("fixed")}, "1"},
      {{Const("a", 1, "b")}, "<error 9>"},
      {{Const("a", 1, 2, 3), Get("a")}, "<error 10>"},
      {{Var("a", 1, "b")}, "<error 10>"},
      {{Var(true)}, "<error 10>"},
      {{Var(Null())}, "<error 10>"},
      // Names computed at run time take the general road rather than the literal-name one.
      {{Var("ab"), Assign(Add("a", "b"), 3)}, "3"},
      {{Var("ab"), Assign(Add("a", "b"), 3), Get(Add("a", "b"))}, "3"},
      {{Assign(Add("un", "declared"), 1)}, "<error 2>"},
      {{Var(), Const()}, "undefined"},
      {{Get()}, "<error 9>"},
      {{Get(1)}, "<error 10>"},
      {{Assign(1, 2)}, "<error 10>"},
      {{Assign("x")}, "<error 9>"},
      // An assignment inside a block updates the enclosing binding and makes none of its own.
      {{Var("outer"), Assign("outer", 1), Block(Assign("outer", 2)), Get("outer")}, "2"},
  });
}

// Var handles its names one by one: "first" is added, the number 2 stops the loop with code 10,
// and "third" is not reached.
TEST(ScriptVariables, AFailingDeclarationKeepsTheNamesBeforeIt) {
  APMPRuntime runtime;
  auto outcome = script::testing::runOn(runtime, {Var("first", 2, "third")});
  EXPECT_EQ(outcome.code, 10);
  // The scope is read directly, since the program has ended with an error and has no value to show
  // what was declared.
  EXPECT_TRUE(runtime.globalScope()->contents().hasName(u"first"));
  EXPECT_FALSE(runtime.globalScope()->contents().hasName(u"third"));
}

// The emoji text has length 5 because U+1F600 takes two UTF-16 units: 2 before it, 2 for it and 1
// after. The index cases cover both sides of the range check on "abc": 1 is inside, 3 is the first
// index past the end. Cases that expect undefined go through Typeof, which tells the undefined
// value from a string.
TEST(ScriptProperties, ReadsOnStringsArraysObjectsAndNothing) {
  expectCases({
      {{GetProperty("level", "length")}, "5"},
      {{GetProperty(u"le\U0001F600l", "length")}, "5"},
      {{GetProperty("abc", 1)}, "b"},
      {{GetProperty("abc", "1")}, "b"},
      {{GetIndex("abc", 1)}, "b"},
      {{Typeof(GetProperty("abc", 3))}, "undefined"},
      {{Typeof(GetProperty("abc", -1))}, "undefined"},
      {{Typeof(GetProperty("abc", 1.5))}, "undefined"},
      {{Typeof(GetProperty(Null(), "x"))}, "undefined"},
      {{Typeof(GetProperty(Undefined(), "x"))}, "undefined"},
      {{Typeof(GetProperty(5, "x"))}, "undefined"},
      {{GetProperty(CreateArray("a", "b"), 1)}, "b"},
      {{GetProperty(CreateArray("a", "b"), "length")}, "2"},
      {{GetProperty(CreateObject("step", "checkout_step"), "step")}, "checkout_step"},
      {{Typeof(GetProperty(CreateObject("step", 1), "other"))}, "undefined"},
      {{GetProperty(CreateObject("1", "one"), 1)}, "one"},
      {{GetProperty(CreateObject(), Break())}, "<error 5>"},
      {{GetProperty(CreateObject())}, "<error 9>"},
  });
}

// Writing index 3 of an empty array makes its length 4, and the three empty places print as
// nothing between commas, hence ",,,x". Setting "length" to 1 cuts 1, 2, 3 down to 1. The index
// 4e9 is refused although it is below 2^32 (4,294,967,296). Writes to a number or a string expect
// the written value back, not an error.
TEST(ScriptProperties, WritesOnArraysObjectsFunctionsAndNothing) {
  expectCases({
      {{SetProperty(Null(), "x", 1)}, "<error 6>"},
      {{SetProperty(Undefined(), "x", 1)}, "<error 6>"},
      {{SetProperty(5, "x", 1)}, "1"},
      {{SetProperty("abc", 0, "z")}, "z"},
      {{Var("o"), Assign("o", CreateObject("a", 1)), SetProperty(Get("o"), "a", 2),
        GetProperty(Get("o"), "a")},
       "2"},
      {{Var("a"), Assign("a", CreateArray()), SetProperty(Get("a"), 3, "x"), Get("a")}, ",,,x"},
      {{Var("a"), Assign("a", CreateArray(1, 2, 3)), SetProperty(Get("a"), "length", 1), Get("a")},
       "1"},
      {{SetProperty(CreateArray(), "length", -1)}, "<error 11>"},
      {{SetProperty(CreateArray(), 4e9, 1)}, "<error 11>"},
      {{DefineFunction("f", CreateArray()), SetProperty(Get("f"), "tag", "level_complete"),
        GetProperty(Get("f"), "tag")},
       "level_complete"},
      {{SetProperty(CreateObject(), "x")}, "<error 9>"},
  });
}

// An empty array's string form is empty text, so the first expectation is a real result and not a
// gap. Null, arrays and objects share the type name "object", as in JavaScript.
TEST(ScriptLiterals, ArraysObjectsTypesAndEmptyValues) {
  expectCases({
      {{CreateArray()}, ""},
      {{CreateArray(1, "a", true)}, "1,a,true"},
      {{CreateObject("a", 1, "a", 2)}, "[object Object]"},
      {{GetProperty(CreateObject("a", 1, "a", 2), "a")}, "2"},
      {{CreateObject("a", 1, "b")}, "<error 9>"},
      {{Typeof(Null())}, "object"},
      {{Typeof(CreateArray())}, "object"},
      {{Typeof(CreateObject())}, "object"},
      {{Typeof(Undefined())}, "undefined"},
      {{Typeof(true)}, "boolean"},
      {{Typeof(1)}, "number"},
      {{Typeof("x")}, "string"},
      {{Typeof(Get("require"))}, "function"},
      {{Typeof()}, "<error 9>"},
      {{Null(1, 2)}, "null"},
      {{Typeof(Undefined(1))}, "undefined"},
      // The arguments of Null and Undefined still run.
      {{Var("x"), Null(Assign("x", "ran")), Get("x")}, "ran"},
      {{Null(Assign("undeclared", 1))}, "<error 2>"},
  });
}

}  // namespace
