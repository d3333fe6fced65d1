/*
 * Builds small script programs as statement trees, runs them and checks the text of the last
 * statement's value, which pins down how array methods treat holes, bad arguments and arrays
 * changed in mid-call. Apart from the last test, each test is one table handed to a shared
 * checker; a failed run shows up there as an error text, so results and failures sit in the same
 * column. A helper puts a holed array in front of programs that need one. The last test looks at
 * the error code itself instead of the text.
 */
#include "measurement/script/array_methods.h"

#include <gtest/gtest.h>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

// Only the last statement's value is compared, so a program that tests a side effect has to end by
// reading it, as the counting cases do with a final Get("n").
struct Example {
  Nodes program;
  const char* expected;  // the last value's string form, or "<error N>"
};

void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // EXPECT_EQ lets the remaining rows run after a mismatch. The reported number is the row's
    // position from 0, so a row inserted in the middle renumbers those after it.
    EXPECT_EQ(run(cases[i].program).text(), cases[i].expected) << "case " << i;
  }
}

// `a` holds 1, a hole and 3.
Nodes withHoledArray(Nodes program) {
  // The setup goes in front so that the caller's last statement still supplies the result. Index 1
  // is never written: the array starts with one element and the write to index 2 raises the length
  // to 3. `log` is set here because Logger's callback reads it before it writes it.
  program.insert(program.begin(), {Var("a", "log"), Assign("log", ""), Assign("a", CreateArray(1)),
                                   SetProperty(Get("a"), 2, 3)});
  return program;
}

ValuePtr Logger() {
  // Joining the index with ":" and the value with " " first makes both sides text, so they are
  // never summed as numbers: index 2 and value 3 append "2:3 ". Recording the index shows that a
  // hole was skipped and that later elements kept their places.
  return Fn("log", CreateArray("v", "i"),
            Assign("log", Add(Get("log"), Add(Add(Get("i"), ":"), Add(Get("v"), " ")))));
}

TEST(ScriptArrayMethods, CallbackWalksSkipHolesAndTakeTheLengthOnce) {
  // In the push case the walk keeps the starting length 2, so n ends at 2. In the pop case the
  // first call removes 3 and the second removes 2, so index 2 is gone when its turn comes and n is
  // 2 again. A mapped hole stays a hole, but a hole at the end is not counted: length 3 with two
  // elements maps to length 2.
  expectCases({
      {withHoledArray({Method(Get("a"), "forEach", Logger()), Get("log")}), "0:1 2:3 "},
      {{Method(CreateArray(1), "forEach", Logger(), 2)}, "<error 9>"},
      {{Method(CreateArray(1), "forEach", "not a function")}, "<error 10>"},
      // Elements pushed during the walk are not visited; popped ones are skipped.
      {{Var("a", "n"), Assign("a", CreateArray(1, 2)), Assign("n", 0),
        Method(
            Get("a"), "forEach",
            Fn("f", CreateArray("v"), Method(Get("a"), "push", 9), Assign("n", Add(Get("n"), 1)))),
        Get("n")},
       "2"},
      {{Var("a", "n"), Assign("a", CreateArray(1, 2, 3)), Assign("n", 0),
        Method(Get("a"), "forEach",
               Fn("f", CreateArray("v"), Method(Get("a"), "pop"), Assign("n", Add(Get("n"), 1)))),
        Get("n")},
       "2"},
      {withHoledArray(
           {Var("m"),
            Assign("m", Method(Get("a"), "map",
                               Fn("f", CreateArray("v"), Return(Multiply(Get("v"), 10))))),
            Add(Add(Get("m"), "|"), Method(Get("m"), "hasOwnProperty", 1))}),
       "10,,30|false"},
      {{Var("a"), Assign("a", CreateArray(1, 2)), SetProperty(Get("a"), "length", 3),
        GetProperty(Method(Get("a"), "map", Fn("f", CreateArray("v"), Return(Get("v")))),
                    "length")},
       "2"},
      {{Method(CreateArray(1, 2, 3, 4), "filter",
               Fn("f", CreateArray("v"), Return(Modulus(Get("v"), 2))))},
       "1,3"},
      {{Method(CreateArray(), "every", Fn("f", CreateArray(), Return(false)))}, "true"},
      {{Method(CreateArray(1, 0), "every", Fn("f", CreateArray("v"), Return(Get("v"))))}, "false"},
      {{Method(CreateArray(), "some", Fn("f", CreateArray(), Return(true)))}, "false"},
      {{Method(CreateArray(0, 2), "some", Fn("f", CreateArray("v"), Return(Get("v"))))}, "true"},
      {{Method(CreateArray(1), "some", Fn("f", CreateArray(), Return(Break())))}, "<error 3>"},
      // Both stop at the first answer that decides them.
      {{Var("n"), Assign("n", 0),
        Method(CreateArray(1, 0, 1), "every",
               Fn("f", CreateArray("v"), Assign("n", Add(Get("n"), 1)), Return(Get("v")))),
        Get("n")},
       "2"},
      {{Var("n"), Assign("n", 0),
        Method(CreateArray(0, 1, 0), "some",
               Fn("f", CreateArray("v"), Assign("n", Add(Get("n"), 1)), Return(Get("v")))),
        Get("n")},
       "2"},
  });
}

TEST(ScriptArrayMethods, Reductions) {
  // The value and index are added before the accumulator, which matters for numbers: reducing the
  // holed array from the right starts with 3, skips the hole, then adds 1 + 0 and gives 4.
  ValuePtr concatenate =
      Fn("f", CreateArray("acc", "v", "i"), Return(Add(Get("acc"), Add(Get("v"), Get("i")))));
  // Without a start value the first element present becomes the accumulator, so "a", "b", "c" give
  // "ab1c2" with no "a0". An element set to undefined is present, unlike a hole: it becomes the
  // accumulator and turns the sum into NaN. An empty array fails with error 8 unless a start value
  // is passed, and then the callback does not run.
  expectCases({
      {{Method(CreateArray(), "reduce", concatenate)}, "<error 8>"},
      {withHoledArray(
           {SetProperty(Get("a"), 0, Undefined()), Method(Get("a"), "reduce", concatenate)}),
       "NaN"},
      {{Method(CreateArray(), "reduce", Fn("f", CreateArray(), Assign("undeclared", 1)), "start")},
       "start"},
      {{Method(CreateArray("a", "b", "c"), "reduce", concatenate, ">")}, ">a0b1c2"},
      {{Method(CreateArray("a"), "reduce", concatenate, ">", "extra")}, "<error 9>"},
      {{Method(CreateArray("a", "b", "c"), "reduceRight", concatenate, ">")}, ">c2b1a0"},
      {{Method(CreateArray("a", "b", "c"), "reduce", concatenate)}, "ab1c2"},
      {withHoledArray({Method(Get("a"), "reduceRight", concatenate)}), "4"},
      {{Method(CreateArray(1), "reduce", "f")}, "<error 10>"},
      {{Method(CreateArray(1), "reduce", concatenate, Break())}, "<error 10>"},
      {{Method(CreateArray(1), "reduce")}, "<error 9>"},
  });
}

TEST(ScriptArrayMethods, SortingByTextOrComparator) {
  // The first array is 1, a hole, 3, undefined, 10, 9. Text order puts 10 before 3, undefined
  // follows the other values and the hole goes last, so index 5 is not an own property. The
  // argument 42 is refused only when there are two elements to compare.
  expectCases({
      {withHoledArray({Method(Get("a"), "push", Undefined(), 10, 9), Method(Get("a"), "sort"),
                       Add(Add(Get("a"), "|"), Method(Get("a"), "hasOwnProperty", 5))}),
       "1,10,3,9,,|false"},
      {{Method(CreateArray(3, 1, 2), "sort",
               Fn("f", CreateArray("x", "y"), Return(Subtract(Get("y"), Get("x")))))},
       "3,2,1"},
      {{Method(CreateArray(5), "sort", 42)}, "5"},
      {{Method(CreateArray(2, 1), "sort", 42)}, "<error 10>"},
      {{Method(CreateArray(2, 1), "sort", Fn("f", CreateArray(), Return(Break())))}, "<error 4>"},
      // A comparator that changes the array while it sorts cannot break the sort.
      {{Var("a"), Assign("a", CreateArray(3, 1, 2)),
        Method(Get("a"), "sort",
               Fn("f", CreateArray("x", "y"), Method(Get("a"), "push", 7),
                  Return(Subtract(Get("x"), Get("y"))))),
        Get("a")},
       "1,2,3"},
      // An inconsistent comparator still ends with every element kept.
      {{Var("a"), Assign("a", CreateArray(5, 4, 3, 2, 1)),
        Method(Get("a"), "sort", Fn("f", CreateArray(), Return(1))),
        GetProperty(Get("a"), "length")},
       "5"},
  });
}

TEST(ScriptArrayMethods, SlicesSplicesAndSearches) {
  // Negative positions count from the end: splice at -2 of five elements starts at index 3 and,
  // with no count given, removes the rest. A start past the end is cut to the length, and a
  // negative count removes nothing. For lastIndexOf on three elements, -2 starts at index 1 and
  // finds index 0, while -4 falls before the start and gives -1.
  expectCases({
      {{Var("a", "r"), Assign("a", CreateArray(1, 2, 3, 4, 5)),
        Assign("r", Method(Get("a"), "splice", -2)), Add(Add(Get("r"), "|"), Get("a"))},
       "4,5|1,2,3"},
      {{Var("a"), Assign("a", CreateArray(1, 2)), Method(Get("a"), "splice", 10, 0, "x", "y"),
        Get("a")},
       "1,2,x,y"},
      {{Var("a"), Assign("a", CreateArray(1, 2, 3)), Method(Get("a"), "splice", 1, 1, "x"),
        Get("a")},
       "1,x,3"},
      {{Method(CreateArray(1, 2), "splice")}, ""},
      {{Var("a"), Assign("a", CreateArray(1, 2, 3)), Method(Get("a"), "splice", 1, -1, "x"),
        Get("a")},
       "1,x,2,3"},
      {{Method(CreateArray(1, 2, 3, 4), "slice", -2)}, "3,4"},
      {{Method(CreateArray(1, 2, 3, 4), "slice", 3, 1)}, ""},
      {{Method(CreateArray(1, 2, 3, 4), "slice", 1, -1)}, "2,3"},
      {{Method(CreateArray(Divide(0, 0)), "indexOf", Divide(0, 0))}, "-1"},
      {{Method(CreateArray("1"), "indexOf", 1)}, "-1"},
      {{Method(CreateArray(1, 2), "indexOf", 1, 2)}, "-1"},
      {{Method(CreateArray(1, 2, 1), "indexOf", 1, -1)}, "2"},
      {{Method(CreateArray(1, 2, 1), "lastIndexOf", 1, Divide(0, 0))}, "2"},
      {{Method(CreateArray(1, 2, 1), "lastIndexOf", 1, 1)}, "0"},
      {{Method(CreateArray(1, 2, 1), "lastIndexOf", 1, -4)}, "-1"},
      {{Method(CreateArray(1, 2, 1), "lastIndexOf", 1, -2)}, "0"},
      {{Method(CreateArray(1, 2, 1), "lastIndexOf", 1, 10)}, "2"},
      {withHoledArray({Add(Method(Get("a"), "hasOwnProperty", 1),
                           Method(Get("a"), "hasOwnProperty", "length"))}),
       "1"},
  });
}

TEST(ScriptArrayMethods, JoiningAndChangingEnds) {
  // A missing separator means a comma, but an explicit undefined or null joins with nothing. Rows
  // that add a method's result to the array show both at once: "30,1,2" is the new length 3
  // followed by "0,1,2", and "31,2" is the popped 3 followed by "1,2".
  expectCases({
      {{Method(CreateArray(1, 2), "join", Undefined())}, "12"},
      {{Method(CreateArray(1, 2), "join", Null())}, "12"},
      {{Method(CreateArray(1, 2), "join")}, "1,2"},
      {{Method(CreateArray(1, 2), "join", " & ")}, "1 & 2"},
      {{Method(CreateArray(1, 2), "toString")}, "1,2"},
      {{Method(CreateArray("a", CreateArray(2, 3)), "toString")}, "a,2,3"},
      {{Method(CreateArray(), "toString")}, ""},
      {{Method(CreateArray(1, 2), "toString", 1)}, "<error 9>"},
      {{
           Var("a"),
           Assign("a", CreateArray(1)),
           Method(Get("a"), "concat", CreateArray(2, 3), 4),
       },
       "1,2,3,4"},
      {{Method(CreateArray(1), "concat", Break())}, "<error 10>"},
      {{Var("a"), Assign("a", CreateArray(2)), Add(Method(Get("a"), "unshift", 0, 1), Get("a"))},
       "30,1,2"},
      {{Var("a"), Assign("a", CreateArray(1)), SetProperty(Get("a"), 2, 3), Method(Get("a"), "pop"),
        Typeof(Method(Get("a"), "pop"))},
       "undefined"},
      {{Typeof(Method(CreateArray(), "shift"))}, "undefined"},
      {{Var("a"), Assign("a", CreateArray(1, 2, 3)), Add(Method(Get("a"), "pop"), Get("a"))},
       "31,2"},
      {{Var("a"), Assign("a", CreateArray(1, 2, 3)), Add(Method(Get("a"), "shift"), Get("a"))},
       "12,3"},
      {{Var("a"), Assign("a", CreateArray(1)), Add(Method(Get("a"), "push", 2, 3), Get("a"))},
       "31,2,3"},
      {{Method(CreateArray(1, 2, 3), "reverse")}, "3,2,1"},
      {{Method(CreateArray(), "pop", 1)}, "<error 9>"},
  });
}

TEST(ScriptArrayMethods, GrowthIsBounded) {
  // Doubling an array by concatenating it with itself stops at the length limit, long before
  // the budget would.
  auto outcome =
      run({Var("a"), Assign("a", CreateArray(1)),
           While(true, Null(), false, Quote(Assign("a", Method(Get("a"), "concat", Get("a")))))});
  // The loop has a constant condition and no break, so an error has to end it. The length doubles
  // on each turn, passing a million after 20 turns, and comparing the code proves that the length
  // limit stopped it and not some other error.
  EXPECT_EQ(outcome.code, script::kErrorArrayLength);
}

}  // namespace
