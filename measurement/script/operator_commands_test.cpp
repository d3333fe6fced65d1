/*
 * Pins down what the operator commands answer for mixed types, edge numbers and wrong arguments.
 * Most tests are tables: each case is a single statement that is run, and its result or error is
 * compared as text. The operands that fail on purpose, such as Break() or an assignment to an
 * undeclared name, show which operands get evaluated and which error code comes back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Example {
  ValuePtr statement;
  // Text hides the type: "0" matches the number 0 as well as the string, so a case here shows the
  // value but not its kind.
  const char* expected;  // the value's string form, or "<error N>"
};

void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // EXPECT lets the remaining cases run after a mismatch, and the index tells which row of the
    // table failed.
    EXPECT_EQ(run({cases[i].statement}).text(), cases[i].expected) << "case " << i;
  }
}

TEST(ScriptComparison, LooseEqualityByTypeRank) {
  // Arrays show the conversions best: [1, 2] equals "1,2" through its text form and [7] equals 7,
  // yet two arrays with the same contents differ, since containers are compared by identity. Null
  // equals undefined but not 0.
  expectCases({
      {Equals(1, "1"), "true"},
      {Equals(true, 1), "true"},
      {Equals(true, "1"), "true"},
      {Equals("0", false), "true"},
      {Equals(Null(), Undefined()), "true"},
      {Equals(Null(), 0), "false"},
      {Equals(Undefined(), Undefined()), "true"},
      {Equals(CreateArray(1, 2), "1,2"), "true"},
      {Equals(CreateArray(1, 2), CreateArray(1, 2)), "false"},
      {Equals(CreateArray(7), 7), "true"},
      {Equals(kNaN, kNaN), "false"},
      {Equals(0, Negate(0)), "true"},
      {Equals("abc", "abc"), "true"},
      {Equals("", 0), "true"},
      {Equals(Quote(), Break()), "false"},
      {Equals(1, Break()), "<error 4>"},
      {NotEquals(1, "2"), "true"},
      {NotEquals(1, Break()), "<error 4>"},
      {Equals(1), "<error 9>"},
  });
}

TEST(ScriptComparison, EqualsCountsItsArgumentsBeforeEvaluatingThem) {
  auto outcome = run({
      Var("x"),
      Assign("x", "before"),
      Equals(Assign("x", "after")),
  });
  EXPECT_EQ(outcome.code, 9);
  // The outcome above gives the code but not the variables, so the program runs again on a runtime
  // whose globals can be read. Finding "before" there proves that the assignment inside Equals
  // never ran.
  APMPRuntime runtime;
  script::testing::runOn(runtime, {Var("x"), Assign("x", "before"), Equals(Assign("x", "after"))});
  EXPECT_EQ(script::testing::text(runtime.globalScope()->valueForName(u"x")), "before");
}

TEST(ScriptComparison, StrictEquality) {
  // No conversion takes place, so 1 and "1" differ. Each CreateObject() makes a new object, and
  // NaN is unequal even to itself.
  expectCases({
      {IdentityEquals(1, "1"), "false"},
      {IdentityEquals("level", "level"), "true"},
      {IdentityEquals(kNaN, kNaN), "false"},
      {IdentityEquals(Null(), Null()), "true"},
      {IdentityEquals(CreateObject(), CreateObject()), "false"},
      {IdentityNotEquals(1, "1"), "true"},
  });
}

// Two texts compare as text, so "10" comes before "9"; with a number on either side both become
// numbers, and 10 < 9 is false. An array next to a text counts as text: "1,2" < "1,3". Null acts
// as 0 and undefined as NaN.
TEST(ScriptComparison, RelationalOrderByTextOrNumber) {
  // NaN makes all four operators false, so `<=` cannot be worked out as the opposite of `>`. The
  // composed and decomposed forms of the same accented letter are both `<=` and `>=` each other,
  // so they rank as equal.
  expectCases({
      {LessThan("10", "9"), "true"},
      {LessThan(10, "9"), "false"},
      {LessThan(1, 2), "true"},
      {LessThanEquals(2, 2), "true"},
      {GreaterThan(3, 2), "true"},
      {GreaterThanEquals(2, 3), "false"},
      {LessThan(kNaN, 1), "false"},
      {LessThanEquals(kNaN, 1), "false"},
      {GreaterThan(kNaN, 1), "false"},
      {GreaterThanEquals(kNaN, 1), "false"},
      {LessThan(1, kNaN), "false"},
      {LessThan("B", "a"), "true"},
      {LessThanEquals(u"\u00e9", u"e\u0301"), "true"},
      {GreaterThanEquals(u"\u00e9", u"e\u0301"), "true"},
      {LessThan(CreateArray(1, 2), "1,3"), "true"},
      {LessThan(Null(), 1), "true"},
      {LessThan(Undefined(), 1), "false"},
      {LessThan(true, 2), "true"},
      {LessThan(Break(), 1), "<error 4>"},
  });
}

TEST(ScriptLogic, ShortCircuitsAndAnswersOperands) {
  // And and Or answer one of their operands, not a boolean. Assigning to an undeclared name fails
  // with code 2 when it is evaluated, so the rows without that error prove that the second operand
  // was skipped.
  expectCases({
      {And(0, "anything"), "0"},
      {And(1, "second"), "second"},
      {And("", Assign("undeclared", 1)), ""},
      {Or("", "fallback"), "fallback"},
      {Or("first", Assign("undeclared", 1)), "first"},
      {Or(0, Assign("undeclared", 1)), "<error 2>"},
      {Not(0), "true"},
      {Not("x"), "false"},
      {Not(Break()), "<error 3>"},
      {And(1), "<error 9>"},
      {Not(1, 2), "<error 9>"},
  });
}

TEST(ScriptBitwise, ThirtyTwoBitOperators) {
  // Shift counts are taken modulo 32: 33 acts as 1 and -1 as 31. The unsigned shift reads -8 as
  // 4294967288, which moved 31 places leaves 1. Operands wrap to 32 bits, so 4294967297 becomes 1,
  // and NaN becomes 0.
  expectCases({
      {BitwiseLeftShift(1, 31), "-2147483648"},
      {BitwiseLeftShift(1, 32), "1"},
      {BitwiseLeftShift(1, 33), "2"},
      {BitwiseLeftShift(1, -1), "-2147483648"},
      {BitwiseRightShift(-8, 1), "-4"},
      {BitwiseRightShift(-8, 32), "-8"},
      {BitwiseRightShift(-1, 31), "-1"},
      {BitwiseUnsignedRightShift(-1, 0), "4294967295"},
      {BitwiseUnsignedRightShift(-1, 31), "1"},
      {BitwiseUnsignedRightShift(-8, -1), "1"},
      {BitwiseAnd(12, 10), "8"},
      {BitwiseOr(12, 10), "14"},
      {BitwiseXor(12, 10), "6"},
      {BitwiseNot(0), "-1"},
      {BitwiseOr(4294967297.0, 0), "1"},
      {BitwiseOr("3", kNaN), "3"},
      {BitwiseNot(1, 2), "<error 9>"},
      {BitwiseAnd(1), "<error 9>"},
      {BitwiseAnd(1, Break()), "<error 4>"},
  });
}

TEST(ScriptArithmetic, AddJoinsAsSoonAsEitherSideIsTextOrContainer) {
  // The left side decides the error for a bad right side: 4 after a number, 5 after a text.
  expectCases({
      {Add(1, "2"), "12"},
      {Add("2", 1), "21"},
      {Add(1, true), "2"},
      {Add(Null(), 1), "1"},
      {Add(Undefined(), 1), "NaN"},
      {Add(CreateArray(1), 1), "11"},
      {Add(CreateObject(), "!"), "[object Object]!"},
      {Add("2", "3"), "23"},
      {Add(0.1, 0.2), "0.30000000000000004"},
      {Add(1, Break()), "<error 4>"},
      {Add("a", Break()), "<error 5>"},
      {Add(1), "<error 9>"},
  });
}

TEST(ScriptArithmetic, AJoinMayReachTheStringLimitButNotPassIt) {
  // One short of the limit, so adding one letter lands exactly on it and adding two passes it by
  // one. The letters are ASCII, so the size in bytes equals the length.
  const std::string nearlyFull(script::kMaxStringLength - 1, 'a');
  auto atLimit = run({Add(std::string_view(nearlyFull), "b")});
  ASSERT_EQ(atLimit.code, 0);
  EXPECT_EQ(atLimit.text().size(), script::kMaxStringLength);
  EXPECT_EQ(run({Add(std::string_view(nearlyFull), "bc")}).code, script::kErrorLimitExceeded);
}

TEST(ScriptArithmetic, OtherOperatorsUseNumberForms) {
  // The remainder takes the sign of the left side, so -7 by 2 gives -1. Dividing 1 by Negate(0)
  // gives -Infinity, which shows that the zero keeps its sign; an equality test could not tell.
  expectCases({
      {Subtract("5", "2"), "3"},
      {Multiply("4", 2.5), "10"},
      {Divide(1, 0), "Infinity"},
      {Divide(-1, 0), "-Infinity"},
      {Divide(0, 0), "NaN"},
      {Modulus(-7, 2), "-1"},
      {Modulus(7, 0), "NaN"},
      {Modulus(5.5, 2), "1.5"},
      {Modulus(5, std::numeric_limits<double>::infinity()), "5"},
      {Negate("3"), "-3"},
      {Divide(1, Negate(0)), "-Infinity"},
      {Subtract(1), "<error 9>"},
      {Multiply("x", 2), "NaN"},
  });
}

TEST(ScriptArithmetic, ChangeOpcodesPassTheirValueThrough) {
  // These commands do no arithmetic: the post forms answer the first of two arguments, the pre
  // forms their only one. The change itself is a separate assignment in the tree.
  expectCases({
      {PostIncrement(5, 6), "5"},
      {PostDecrement(5, 6), "5"},
      {PreIncrement(6), "6"},
      {PreDecrement(6), "6"},
      {PreIncrement(6, 7), "<error 9>"},
      {PostIncrement(5), "<error 9>"},
  });
  // i++ as the tree spells it: the old value, then the assignment.
  auto outcome = run({Var("i"), Assign("i", 1), Var("old"),
                      Assign("old", PostIncrement(Get("i"), Assign("i", Add(Get("i"), 1)))),
                      Add(Multiply(Get("old"), 10), Get("i"))});
  // `old` takes 1 before `i` becomes 2, so 1 * 10 + 2 is 12. Had the new value been passed on,
  // this would be 22.
  EXPECT_EQ(outcome.text(), "12");
}

}  // namespace
