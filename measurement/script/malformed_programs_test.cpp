// Served programs that are wrong rather than hostile: too few or too many arguments, arguments
// of the wrong kind, values with no number, text or truth form, and arguments whose own
// evaluation fails. Each ends its program with the code the runtime has for it, the first
// failure winning, and nothing after the failure runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;

// An argument whose evaluation fails with code 6: a property set on null.
ValuePtr failing() { return SetProperty(Null(), "x", 1); }

struct Example {
  Nodes program;
  const char* expected;  // the last value's string form, or "<error N>"
};

// Runs every program in a runtime of its own; the global "seen" is declared first and must still
// be "no" once the program ends, so that any step a failure should have skipped shows.
void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    script::testing::FrozenClockRuntime runtime;
    Nodes program = {Var("seen"), Assign("seen", "no")};
    program.insert(program.end(), cases[i].program.begin(), cases[i].program.end());
    EXPECT_EQ(script::testing::runOn(runtime, program).text(), cases[i].expected) << "case " << i;
    EXPECT_EQ(script::testing::text(runtime.globalScope()->valueForName(u"seen")), "no")
        << "case " << i;
  }
}

// A step that must never run.
ValuePtr seen() { return Assign("seen", "yes"); }

TEST(ScriptMalformedPrograms, ComparisonsOfValuesWithoutAFormFail) {
  expectCases({
      // Texts compared: either side's text form.
      {{LessThan(CreateArray(Break()), "a")}, "<error 5>"},
      {{LessThan("a", CreateArray(Break()))}, "<error 5>"},
      // Numbers compared: either side's number form.
      {{LessThan(Break(), 1)}, "<error 4>"},
      {{LessThan(1, Break())}, "<error 4>"},
      {{LessThanEquals(1, Break())}, "<error 4>"},
      {{GreaterThan(1, Break())}, "<error 4>"},
      {{GreaterThanEquals(1, Break())}, "<error 4>"},
      {{GreaterThanEquals(Break(), 1)}, "<error 4>"},
      {{LessThan(1, 2, 3)}, "<error 9>"},
      // Strict equality needs no form at all.
      {{IdentityEquals(Break(), Break())}, "true"},
      {{IdentityNotEquals(Break(), Continue())}, "true"},
      {{LessThan(failing(), seen())}, "<error 6>"},
  });
}

TEST(ScriptMalformedPrograms, LogicalOperatorsFailOnTheOperandTheyReach) {
  expectCases({
      {{And(failing(), seen())}, "<error 6>"},
      {{And(true, failing())}, "<error 6>"},
      {{And(Break(), seen())}, "<error 3>"},
      {{And(false, failing())}, "false"},
      {{And(1)}, "<error 9>"},
      {{Or(failing(), seen())}, "<error 6>"},
      {{Or(false, failing())}, "<error 6>"},
      {{Or(Continue(), seen())}, "<error 3>"},
      {{Or(true, failing())}, "true"},
      {{Or(1)}, "<error 9>"},
      {{Or(1, 2, 3)}, "<error 9>"},
      {{Not(failing())}, "<error 6>"},
      {{Not(Break())}, "<error 3>"},
      {{Not()}, "<error 9>"},
  });
}

TEST(ScriptMalformedPrograms, ArithmeticAndBitwiseOperandsNeedANumberForm) {
  expectCases({
      {{BitwiseAnd(1, Break())}, "<error 4>"},
      {{BitwiseOr(Break(), 1)}, "<error 4>"},
      {{BitwiseXor(1, Break())}, "<error 4>"},
      {{BitwiseNot(Break())}, "<error 4>"},
      {{BitwiseLeftShift(1, Break())}, "<error 4>"},
      {{BitwiseRightShift(1, Break())}, "<error 4>"},
      {{BitwiseUnsignedRightShift(Break(), 1)}, "<error 4>"},
      {{BitwiseAnd(1)}, "<error 9>"},
      {{BitwiseOr(1, 2, 3)}, "<error 9>"},
      {{BitwiseXor(1)}, "<error 9>"},
      {{BitwiseNot(1, 2)}, "<error 9>"},
      {{BitwiseLeftShift(1)}, "<error 9>"},
      {{BitwiseRightShift(1)}, "<error 9>"},
      {{BitwiseUnsignedRightShift(1)}, "<error 9>"},
      {{BitwiseAnd(failing(), seen())}, "<error 6>"},
      {{Subtract(1, Break())}, "<error 4>"},
      {{Multiply(Break(), 2)}, "<error 4>"},
      {{Divide(1, Break())}, "<error 4>"},
      {{Modulus(1, Break())}, "<error 4>"},
      {{Negate(Break())}, "<error 4>"},
      {{Subtract(1)}, "<error 9>"},
      {{Multiply(1, 2, 3)}, "<error 9>"},
      {{Divide(1)}, "<error 9>"},
      {{Modulus(1)}, "<error 9>"},
      {{Negate(1, 2)}, "<error 9>"},
      // Joining texts needs both text forms.
      {{Add("a", Break())}, "<error 5>"},
      {{Add(Break(), "a")}, "<error 5>"},
      {{Add(1, Break())}, "<error 4>"},
      {{Add(failing(), seen())}, "<error 6>"},
  });
}

TEST(ScriptMalformedPrograms, ControlCommandsCheckTheirShape) {
  expectCases({
      // Case runs a list: a quoted one, or a value that is an array.
      {{Case()}, "<error 9>"},
      {{Case(Quote(1), Quote(2))}, "<error 9>"},
      {{Case(failing())}, "<error 6>"},
      {{Case(5)}, "<error 10>"},
      {{Case(CreateArray(7))}, "7"},
      // A function's parameters are names: each needs a text form.
      {{Fn("f", CreateArray(Break()))}, "<error 5>"},
      {{Fn("f", CreateArray("a", Break()), seen())}, "<error 5>"},
      {{Fn(Break(), CreateArray())}, "<error 5>"},
      {{Fn("f", failing())}, "<error 6>"},
      {{DefineFunction("f", 1), Get("f")}, "<error 10>"},
      {{DefineFunction("f")}, "<error 9>"},
      // If: the chosen branch's own failure.
      {{If(true, failing())}, "<error 6>"},
      {{If(false, 1, failing())}, "<error 6>"},
      {{If(failing(), seen())}, "<error 6>"},
      {{If(Break(), seen())}, "<error 3>"},
      {{If()}, "<error 9>"},
      {{If(true, 1, 2, 3)}, "<error 9>"},
      {{Return(1, 2)}, "<error 9>"},
      {{Return(failing())}, "<error 6>"},
      // Ternary: the condition's value, its truth, the chosen value.
      {{Ternary(failing(), seen(), seen())}, "<error 6>"},
      {{Ternary(Break(), seen(), seen())}, "<error 3>"},
      {{Ternary(true, failing(), seen())}, "<error 6>"},
      {{Ternary(false, seen(), failing())}, "<error 6>"},
      {{Ternary(true, 1)}, "<error 9>"},
      {{ExpressionList()}, "<error 9>"},
      {{ExpressionList(1, failing(), seen())}, "<error 6>"},
      {{Break(1)}, "<error 9>"},
      {{Continue(1)}, "<error 9>"},
  });
}

TEST(ScriptMalformedPrograms, SwitchFailsOnItsListsTestsAndBodies) {
  expectCases({
      {{Switch(failing(), Quote(), Quote(seen()))}, "<error 6>"},
      {{Switch(1, failing(), Quote())}, "<error 6>"},
      // Tests and bodies must both be lists: code 9, as for a wrong count.
      {{Switch(1, 2, Quote())}, "<error 9>"},
      {{Switch(1, Quote(1), 2)}, "<error 9>"},
      // A test that fails to evaluate ends the switch before any body.
      {{Switch(1, Quote(failing()), Quote(Case(Quote(seen()))))}, "<error 6>"},
      {{Switch(2, Quote(1, failing()), Quote(Case(Quote(seen())), Case(Quote(seen()))))},
       "<error 6>"},
      // A body that fails ends it, and the bodies after it do not run.
      {{Switch(1, Quote(1), Quote(Case(Quote(failing())), Default(Quote(seen()))))}, "<error 6>"},
      {{Switch(1, Quote(2), Quote(Case(Quote(seen())), Default(Quote(failing()))))}, "<error 6>"},
      // A default that breaks answers undefined; one that returns hands the marker up.
      {{Typeof(Switch(3, Quote(1), Quote(Case(Quote(seen())), Default(Quote(Break())))))},
       "undefined"},
      {{DefineFunction("pick", CreateArray(),
                       Switch(3, Quote(1), Quote(Case(Quote(seen())), Default(Quote(Return(9)))))),
        Call("pick")},
       "9"},
      // A matching test with no body of its own ends the switch.
      {{Typeof(Switch(2, Quote(1, 2), Quote(Case(Quote(seen())))))}, "undefined"},
  });
}

TEST(ScriptMalformedPrograms, LoopsCheckTheirPartsBeforeTheFirstTurn) {
  expectCases({
      // The conditional loop: its run-first flag and its body list.
      {{While(false, Null(), failing(), Quote(seen()))}, "<error 6>"},
      {{While(false, Null(), Break(), Quote(seen()))}, "<error 3>"},
      {{While(false, Null(), false, failing())}, "<error 6>"},
      {{While(false, Null(), false, 5)}, "<error 10>"},
      {{While(false, Null(), false)}, "<error 9>"},
      // A first turn run before the condition that stops the loop.
      {{Typeof(While(seen(), Null(), true, Quote(Break())))}, "undefined"},
      {{DefineFunction("once", CreateArray(), While(seen(), Null(), true, Quote(Return(4)))),
        Call("once")},
       "4"},
      {{While(seen(), Null(), true, Quote(failing()))}, "<error 6>"},
      // The counting loop: its names and body.
      {{ForLet(failing(), seen(), Null(), Quote())}, "<error 6>"},
      {{ForLet(5, seen(), Null(), Quote())}, "<error 10>"},
      {{ForLet(CreateArray(), seen(), Null(), failing())}, "<error 6>"},
      {{ForLet(CreateArray(), seen(), Null(), 5)}, "<error 10>"},
      {{ForLet(CreateArray(Break()), seen(), Null(), Quote())}, "<error 5>"},
      {{ForLet(CreateArray(), false, Null())}, "<error 9>"},
      // Key and value loops: count, each part's evaluation, the name, what is walked, the body.
      {{ForIn("k", CreateArray(1))}, "<error 9>"},
      {{ForOfLet("k", CreateArray(1), Quote(seen()), 4)}, "<error 9>"},
      {{ForIn(failing(), CreateArray(1), Quote(seen()))}, "<error 6>"},
      {{ForOf("k", failing(), Quote(seen()))}, "<error 6>"},
      {{ForInLet("k", CreateArray(1), failing())}, "<error 6>"},
      {{ForIn(Break(), CreateArray(1), Quote(seen()))}, "<error 5>"},
      {{ForOf("k", 5, Quote(seen()))}, "<error 16>"},
      {{ForOfConst("k", CreateObject(), Quote(seen()))}, "<error 16>"},
      {{ForIn("k", CreateArray(1), 5)}, "<error 10>"},
      {{ForInConst("k", CreateArray(1), Quote(Break(), seen()))}, "undefined"},
      // A key loop over what holds no keys walks nothing.
      {{Var("n"), Assign("n", 0), ForIn("k", 5, Quote(seen())), ForIn("k", Null(), Quote(seen())),
        Get("n")},
       "0"},
  });
}

TEST(ScriptMalformedPrograms, PropertyReadsNeedAKeyWithATextForm) {
  expectCases({
      {{GetProperty("abc", Break())}, "<error 5>"},
      {{GetProperty("abc", failing())}, "<error 6>"},
      {{GetProperty("abc", 1)}, "b"},
  });
}

// An array literal held in the global "a" before the statement runs.
Nodes withArray(const ValuePtr& array, const ValuePtr& statement) {
  return {Var("a"), Assign("a", array), statement};
}

TEST(ScriptMalformedPrograms, ArrayMethodsCheckArgumentsAndCallbacks) {
  const ValuePtr three = CreateArray(3, 1, 2);
  const ValuePtr callback = Fn("f", CreateArray("x"), Return(Get("x")));
  const ValuePtr fails = Fn("f", CreateArray("x"), failing());
  const ValuePtr answersBreak = Fn("f", CreateArray("x"), Return(Break()));
  auto on = [&](const char* method, auto... arguments) {
    return withArray(three, Method(Get("a"), method, arguments...));
  };
  expectCases({
      {on("nosuchmethod"), "<error 17>"},
      {on("aMethodNameLongerThanAnyMethodHas"), "<error 17>"},
      {on("push", failing(), seen()), "<error 6>"},
      // Callbacks: what they answer, how they fail, and whether they are functions.
      {on("map", fails), "<error 6>"},
      {on("filter", fails), "<error 6>"},
      {on("filter", answersBreak), "<error 3>"},
      {on("every", answersBreak), "<error 3>"},
      {on("some", answersBreak), "<error 3>"},
      {on("forEach", 5), "<error 10>"},
      {on("forEach"), "<error 9>"},
      {on("forEach", callback, 1), "<error 9>"},
      {on("reduce"), "<error 9>"},
      {on("reduce", callback, 0, 1), "<error 9>"},
      {on("reduceRight", 5), "<error 10>"},
      {on("reduce", callback, Break()), "<error 10>"},
      {on("reduce", fails), "<error 6>"},
      {on("reduceRight", fails, 0), "<error 6>"},
      {withArray(CreateArray(), Method(Get("a"), "reduceRight", callback)), "<error 8>"},
      // Sort: one comparator, a function, that does not fail.
      {on("sort", callback, 1), "<error 9>"},
      {on("sort", 5), "<error 10>"},
      {on("sort", Fn("f", CreateArray("x", "y"), failing())), "<error 6>"},
      {on("sort", Fn("f", CreateArray("x", "y"), Return(Break()))), "<error 4>"},
      // Indexes need a number form.
      {on("splice", Break()), "<error 4>"},
      {on("splice", 0, Break()), "<error 4>"},
      {on("slice", 0, 1, 2), "<error 9>"},
      {on("slice", -10), "3,1,2"},
      {on("slice", Break()), "<error 4>"},
      {on("slice", 0, Break()), "<error 4>"},
      {on("indexOf", 1, 0, 0), "<error 9>"},
      {on("indexOf", 1, Break()), "<error 4>"},
      {on("lastIndexOf", 1, 0, 0), "<error 9>"},
      {on("lastIndexOf", 1, Break()), "<error 4>"},
      // Searches compare strictly: an element with no form is only unequal.
      {withArray(CreateArray(Break()), Method(Get("a"), "indexOf", 1)), "-1"},
      {withArray(CreateArray(Break()), Method(Get("a"), "lastIndexOf", 1)), "-1"},
      // An absent search value looks for undefined.
      {withArray(CreateArray(1, Undefined()), Method(Get("a"), "indexOf")), "1"},
      {withArray(CreateArray(Undefined(), 1), Method(Get("a"), "lastIndexOf")), "0"},
      {on("hasOwnProperty"), "<error 9>"},
      {on("hasOwnProperty", Break()), "<error 5>"},
      {on("join", ",", ","), "<error 9>"},
      {on("join", Break()), "<error 5>"},
      {withArray(CreateArray(1, Break()), Method(Get("a"), "join")), "<error 5>"},
      {withArray(CreateArray(1, Break()), Method(Get("a"), "toString")), "<error 5>"},
      {on("toString", 1), "<error 9>"},
      {on("pop", 1), "<error 9>"},
      {on("shift", 1), "<error 9>"},
      {on("reverse", 1), "<error 9>"},
  });
}

TEST(ScriptMalformedPrograms, StringMethodsCheckArguments) {
  auto on = [&](const char* method, auto... arguments) {
    return Nodes{Method("abc", method, arguments...)};
  };
  expectCases({
      {on("nosuchmethod"), "<error 17>"},
      {on("aMethodNameLongerThanAnyMethodHas"), "<error 17>"},
      {on("concat", failing(), seen()), "<error 6>"},
      {on("charAt", 1, 2), "<error 9>"},
      {on("charAt", Break()), "<error 4>"},
      {on("charAt"), "a"},
      {on("concat", "d", Break()), "<error 5>"},
      {on("hasOwnProperty"), "<error 9>"},
      {on("hasOwnProperty", Break()), "<error 5>"},
      {on("hasOwnProperty", 1), "true"},
      {on("hasOwnProperty", 1.5), "false"},
      {on("hasOwnProperty", -1), "false"},
      {on("hasOwnProperty", 3), "false"},
      {on("indexOf", "a", 0, 0), "<error 9>"},
      {on("indexOf", Break()), "<error 5>"},
      {on("indexOf", "a", Break()), "<error 4>"},
      {on("lastIndexOf", "a", 0, 0), "<error 9>"},
      {on("lastIndexOf", "a", Break()), "<error 4>"},
      // A search longer than what it may end within.
      {on("lastIndexOf", "abcd"), "-1"},
      {on("match", Break()), "<error 5>"},
      {on("match", "b", "c"), "<error 9>"},
      {on("search", "b", "c"), "<error 9>"},
      {on("search", Break()), "<error 5>"},
      {on("replace", "b", "c", "d"), "<error 9>"},
      {on("replace", Break()), "<error 5>"},
      {on("replace", "b", Break()), "<error 5>"},
      {on("replace", "b", Fn("f", CreateArray(), failing())), "<error 6>"},
      {on("replace", "b", Fn("f", CreateArray(), Return(Break()))), "<error 5>"},
      // No replacement given: its text is "undefined".
      {on("replace", "b"), "aundefinedc"},
      {on("slice", 0, 1, 2), "<error 9>"},
      {on("slice"), "abc"},
      {on("slice", Break()), "<error 4>"},
      {on("split", ",", 1, 2), "<error 9>"},
      {on("split", Break()), "<error 5>"},
      {on("split", "b", Break()), "<error 4>"},
      {on("substring", 0, 1, 2), "<error 9>"},
      {on("substring"), "abc"},
      {on("substring", Break()), "<error 4>"},
      {on("substring", 1, Break()), "<error 4>"},
      {on("toString", 1), "<error 9>"},
      {on("trim", 1), "<error 9>"},
      {on("toUpperCase", 1), "<error 9>"},
  });
}

TEST(ScriptMalformedPrograms, PatternsThatDoNotCompileFailWithTheLibrarysError) {
  for (const char* pattern : {"(", "[a", "a{2,1}", "\\k<missing>"}) {
    for (const char* method : {"search", "match"}) {
      script::testing::FrozenClockRuntime runtime;
      script::ValueList statements = {Method("abc", method, pattern)};
      auto result = runtime.executeStatements(statements);
      ASSERT_FALSE(result.ok()) << method << " " << pattern;
      EXPECT_EQ(result.error().domain, "ICU") << method << " " << pattern;
    }
  }
}

TEST(ScriptMalformedPrograms, PatternsWithClassesReferencesAndFlagsMatchAsWritten) {
  struct Case {
    const char* text;
    const char* pattern;
    double found;
  } cases[] = {
      {"ab1", "\\p{Nd}", 2},
      {"1ab", "\\P{Nd}", 1},
      {"a\u00e9", "\\N{LATIN SMALL LETTER E WITH ACUTE}", 1},
      {"xaa", "(a)\\1", 1},
      {"xbb", "(?<c>b)\\k<c>", 1},
      {"x1", "[[:digit:]]", 1},
      {"xAb", "(?i)b", 2},
      {"xB", "(?-i)B", 1},
      {"xB", "(?i-m:b)", 1},
      {"x_B", "(?i)_b", 1},
      {"xB", "(?:B)", 1},
      {"xy", "(?i)Z", -1},
  };
  for (const auto& c : cases) {
    script::testing::FrozenClockRuntime runtime;
    auto outcome = script::testing::runOn(runtime, {Method(c.text, "search", c.pattern)});
    EXPECT_EQ(outcome.code, 0) << c.pattern;
    EXPECT_EQ(outcome.number(), c.found) << c.pattern;
  }
}

TEST(ScriptMalformedPrograms, SearchesMatchWholeCharactersOfCanonicallyEquivalentTexts) {
  const std::u16string marked = u"e\u0301";  // e and a combining acute: the same as U+00E9
  const std::u16string longPrefix(4095, u'a');
  struct Case {
    std::u16string text;
    const char* method;
    std::u16string search;
    int from;  // -1: none given
    double found;
  } cases[] = {
      {u"abc", "indexOf", u"\u00e9", -1, -1},
      {u"x" + marked, "indexOf", u"\u00e9", -1, 1},
      {u"x\u00e9", "indexOf", marked, -1, 1},
      // A match must start and end on whole characters.
      {marked, "indexOf", u"e", -1, -1},
      {marked, "indexOf", u"\u0301", -1, -1},
      {u"aa\u00e9", "indexOf", u"a" + marked, -1, 1},
      // A start inside a character looks from that character's start.
      {marked + marked, "indexOf", marked, 1, 2},
      {u"\U0001F600\u00e9", "indexOf", u"\u00e9", 1, 2},
      // A character split across the pieces a long text is read in.
      {longPrefix + marked, "indexOf", u"\u00e9", -1, 4095},
      {u"ee\u0301", "lastIndexOf", u"e", -1, 0},
      {u"e\u0301 e", "lastIndexOf", u"e", -1, 3},
      {u"\u00e9", "lastIndexOf", u"\u00e9x", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(script::toUtf8(c.text) + " " + c.method + " " + script::toUtf8(c.search));
    script::testing::FrozenClockRuntime runtime;
    ValuePtr search = APMPStringValue::make(c.search);
    ValuePtr statement = c.from < 0
                             ? Method(APMPStringValue::make(c.text), c.method, search)
                             : Method(APMPStringValue::make(c.text), c.method, search, c.from);
    auto outcome = script::testing::runOn(runtime, {statement});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.number(), c.found);
  }
}

TEST(ScriptMalformedPrograms, ComparingTextsOrdersCanonicalFormsAndRefusesWhatIsTooLong) {
  struct Case {
    std::u16string left, right;
    const char* less;
  } cases[] = {
      {u"x\U0001F600", u"x\U0001F601", "true"},
      {u"\u00e9", u"e\u0301", "false"},
      {u"e\u0301", u"\u00e9", "false"},
      {u"\u00e9a", u"e\u0301b", "true"},
  };
  for (const auto& c : cases) {
    script::testing::FrozenClockRuntime runtime;
    ValuePtr left = APMPStringValue::make(c.left), right = APMPStringValue::make(c.right);
    EXPECT_EQ(script::testing::runOn(runtime, {LessThan(left, right)}).text(), c.less)
        << script::toUtf8(c.left) << " < " << script::toUtf8(c.right);
  }
  // Each decomposed whole: more than one statement may do, refused before any is made.
  script::testing::FrozenClockRuntime runtime;
  const auto& global = runtime.globalScope();
  global->addValue(APMPStringValue::make(std::u16string(600'000, u'\u00e9')), u"left");
  global->addValue(APMPStringValue::make(std::u16string(600'000, u'\u00e8')), u"right");
  EXPECT_EQ(script::testing::runOn(runtime, {LessThan(Get("left"), Get("right"))}).code,
            script::kErrorInstructionBudget);
}

}  // namespace
