/*
 * Checks the string methods by building script statements as syntax trees, running them and
 * comparing the text form of the result, where a failure reads as an error with its code. Several
 * tests are tables of such rows passed to one shared helper. Ordering and literal search are also
 * tested directly on UTF-16 text, without running a script. The last tests use long or
 * backtracking input to check that a search finishes or ends with an error.
 */
#include "measurement/script/string_methods.h"

#include <gtest/gtest.h>

#include "measurement/script/strings.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

struct Example {
  ValuePtr statement;
  const char* expected;  // the value's string form, or "<error N>"
};

// A mismatch doesn't stop the loop, so one run reports each failing row by its zero-based position
// in the table.
void expectCases(const std::vector<Example>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run({cases[i].statement}).text(), cases[i].expected) << "case " << i;
  }
}

TEST(ScriptTextOrder, TextsCompareByTheCodePointsOfTheirCanonicalDecompositions) {
  struct Case {
    std::u16string a, b;
    int order;
  } cases[] = {
      {u"e\u0301", u"\u00E9", 0},               // composed and decomposed
      {u"a\u0301\u0323", u"a\u0323\u0301", 0},  // marks in canonical order
      {u"\uAC00", u"\u1100\u1161", 0},          // a syllable and its letters
      {u"\u00E4", u"b", -1},                    // a, then its mark
      {u"e\u0301\u0301", u"\u00E9", 1},
      {u"Z", u"a", -1},
      {u"\uFFFF", u"\U00010000", -1},  // code points, not code units
      {u"\u00E9x", u"\u00E9", 1},
      {u"", u"\u0301", -1},
      {u"x\u00E9\u0323", u"x\u00E9\u0301", 1},  // shared text up to a mark
      {u"xa\u0323\u0301", u"xa\u0301\u0323", 0},
      {u"ab\U00010000", u"ab\U00010001", -1},
  };
  for (const auto& c : cases) {
    script::ErrorSlot error;
    EXPECT_EQ(script::compareStrings(c.a, c.b, error), c.order) << script::toUtf8(c.a);
    // Swapping the operands must negate the order, and equal texts must give 0 both ways.
    EXPECT_EQ(script::compareStrings(c.b, c.a, error), -c.order) << script::toUtf8(c.a);
    EXPECT_FALSE(error.failed());
  }
}

// A missing index reads as 0, and a missing search text as "undefined". An empty search text gives
// -1 here, not a position. For lastIndexOf the number limits where a match may start: "b." starts
// at 2 in "a.b.c", so limit 1 misses it and 2 finds it. A NaN limit, made by 0/0, searches the
// whole text. charAt on an emoji returns half of its surrogate pair, hence length 1.
TEST(ScriptStringMethods, PositionsAndSearchesCountCodeUnits) {
  expectCases({
      {Method("level", "charAt", 1), "e"},
      {Method("level", "charAt"), "l"},
      {Method("level", "charAt", -1), ""},
      {Method("level", "charAt", 5), ""},
      {GetProperty(Method(u"\U0001F600", "charAt", 0), "length"), "1"},
      {Method("checkout", "indexOf", ""), "-1"},
      {Method("checkout", "lastIndexOf", ""), "-1"},
      {Method("checkout", "indexOf", "o", 9), "-1"},
      {Method("checkout", "indexOf", "o", -5), "5"},
      {Method("checkout", "indexOf", "o", 6), "-1"},
      {Method("checkout", "lastIndexOf", "o"), "5"},
      {Method("checkout", "lastIndexOf", "c", 2), "0"},
      {Method("checkout", "lastIndexOf", "c", Divide(0, 0)), "3"},
      {Method("a.b.c", "lastIndexOf", "b.", 1), "-1"},
      {Method("a.b.c", "lastIndexOf", "b.", 2), "2"},
      {Method("undefined value", "indexOf"), "0"},
      {Method("abc", "hasOwnProperty", "2"), "true"},
      {Method("abc", "hasOwnProperty", 2.5), "false"},
      {Method("abc", "hasOwnProperty", 3), "false"},
      {Method("abc", "hasOwnProperty", "length"), "true"},
      {Method("abc", "hasOwnProperty"), "<error 9>"},
  });
}

// Negative slice bounds count from the end, so -3 on five units starts at 2. substring clamps its
// bounds to the text and swaps them when reversed: (4, 1) reads units 1 to 3. A split array prints
// joined by commas, which can look just like the input, so the piece count is checked through
// length. split without an argument keeps the text whole, while an explicit undefined separates at
// the word "undefined".
TEST(ScriptStringMethods, PiecesOfText) {
  expectCases({
      {Method("hello", "slice", -3), "llo"},
      {Method("hello", "slice", 1, -1), "ell"},
      {Method("hello", "slice", 3, 1), ""},
      {Method("hello", "substring", 4, 1), "ell"},
      {Method("hello", "substring", -2, 99), "hello"},
      {Method("a,b,,c", "split", ","), "a,b,,c"},
      {GetProperty(Method("a,b,,c", "split", ","), "length"), "4"},
      {GetProperty(Method(",a,", "split", ","), "length"), "3"},
      {Method("a,b,c", "split", ",", 2), "a,b"},
      {GetProperty(Method("a,b,c", "split", ",", 0), "length"), "0"},
      {GetProperty(Method("", "split", "x"), "length"), "1"},
      {Method("a b", "split"), "a b"},
      {GetProperty(Method("abc", "split", ""), "length"), "3"},
      {Method("abc", "split", "", 2), "a,b"},
      {Method("xundefinedy", "split", Undefined()), "x,y"},
      {Method("level", "concat", 1, true, Null()), "level1truenull"},
      {Method(" \t level\n\u00a0", "trim"), "level"},
      {Method("Level_Complete", "toUpperCase"), "LEVEL_COMPLETE"},
      {Method("Level_Complete", "toLowerCase"), "level_complete"},
      {Method(u"stra\u00dfe", "toUpperCase"), "STRASSE"},
      {Method("Step", "toLocaleLowerCase"), "step"},
      {Method("Step", "toLocaleUpperCase"), "STEP"},
      {Method("Step", "toUpperCase", 1), "<error 9>"},
      {Method("Step", "toLocaleLowerCase", "tr"), "<error 9>"},
      {Method("step", "toString"), "step"},
      {Method("step", "toString", 1), "<error 9>"},
      {Method("step", "Trim"), "<error 17>"},
  });
}

// A replacement function receives the match, its position and the whole text: for "abcb" it
// returns "b" + 1 + "abcb", which lands between "a" and "cb". Dollar sequences are inserted as
// they stand, and an empty search text matches at position 0.
TEST(ScriptStringMethods, ReplaceFindsLiteralTextOnce) {
  expectCases({
      {Method("a.b.c", "replace", ".", "-"), "a-b.c"},
      {Method("abc", "replace", "x", "-"), "abc"},
      {Method("abc", "replace", "", "-"), "-abc"},
      {Method("abc", "replace", "b"), "aundefinedc"},
      {Method("abc", "replace", "b", "$&$1"), "a$&$1c"},
      {Method("abcb", "replace", "b",
              Fn("f", CreateArray("found", "at", "whole"),
                 Return(Add(Add(Get("found"), Get("at")), Get("whole"))))),
       "ab1abcbcb"},
      {Method("abc", "replace", "b", Fn("f", CreateArray(), Return(Break()))), "<error 5>"},
      {Method("abc", "replace", "a", "b", "c"), "<error 9>"},
  });
}

// A replaced match covers all units of the receiver's spelling, so both e and its accent give way
// to "E". The expected bytes are split into two literals because a hex escape would otherwise take
// the following "b" as another digit.
TEST(ScriptStringMethods, SearchesMatchCanonicallyEquivalentTextOverWholeCharacters) {
  // "cafe" with a combining acute, "café" precomposed, and marks of two classes in either
  // order: each search finds the other spelling, positions count the receiver's own units, and
  // a match never stops inside a character or starts at one's mark.
  expectCases({
      {Method(u"cafe\u0301", "indexOf", u"\u00e9"), "3"},
      {Method(u"caf\u00e9!", "indexOf", u"e\u0301"), "3"},
      {Method(u"caf\u00e9", "indexOf", "e"), "-1"},
      {Method(u"cafe\u0301", "indexOf", "cafe"), "-1"},
      {Method(u"a\u0301\u0323b", "indexOf", u"a\u0323\u0301b"), "0"},
      {Method(u"\u00e9x\u00e9", "lastIndexOf", u"e\u0301"), "2"},
      {Method(u"\u00e9x\u00e9", "lastIndexOf", u"e\u0301", 0), "0"},
      {Method(u"cafe\u0301 ok", "replace", u"\u00e9", "E"), "cafE ok"},
      {Method(Method(u"x\u00e9y\u00e9z", "split", u"e\u0301"), "join", "|"), "x|y|z"},
      {Method(Method(u"ae\u0301b", "split", "e"), "join", "|"),
       "ae\xCC\x81"
       "b"},
      {Method("plain text", "indexOf", "text"), "6"},
  });
}

// match returns just the whole match, so two groups still give length 1, and no match gives null,
// whose typeof is "object". Without an argument search looks for "undefined", whereas match still
// succeeds on "checkout". A caret matches at the start of the text, not after a newline.
TEST(ScriptStringMethods, RegularExpressionsMatchAndSearch) {
  expectCases({
      {Method("checkout_step_2", "match", "[a-z]+"), "checkout"},
      {GetProperty(Method("checkout_step_2", "match", "([a-z]+)_(step)"), "length"), "1"},
      {Typeof(Method("checkout", "match", "[0-9]")), "object"},
      {Equals(Method("checkout", "match", "[0-9]"), Null()), "true"},
      {GetProperty(Method("checkout", "match"), "length"), "1"},
      {Method("checkout", "match", ""), ""},
      {Method("checkout", "match", "x", "y"), "<error 9>"},
      {Method("an undefined name", "search"), "3"},
      {Method("checkout", "search", ""), "0"},
      {Method("checkout", "search", "o+u"), "5"},
      {Method("checkout", "search", "z"), "-1"},
      {Method("line\nnext", "search", "^next"), "-1"},
  });
  // A pattern that does not compile fails with the expression library's own error.
  for (const char* method : {"match", "search"}) {
    APMPRuntime runtime;
    auto result = runtime.executeStatements({Method("checkout", method, "(")});
    // Leaves the test on an unexpected success, so error() is read only from a failed result.
    ASSERT_FALSE(result.ok()) << method;
    EXPECT_EQ(result.error().domain, "ICU") << method;
  }
}

TEST(ScriptTextSearch, FindsTheFirstAndTheLastOccurrence) {
  constexpr size_t npos = script::TextSearcher::npos;
  struct Case {
    const char16_t* text;
    const char16_t* pattern;
    // Lowest position at which find may start a match; a value past the text finds nothing.
    size_t from;
    size_t first;
    // Exclusive bound on where a findLast match ends: "abc" in "abcabc" is found at 3 with end 6,
    // but at 0 with end 5. A bound past the text acts as its length.
    size_t end;
    size_t last;
  } cases[] = {
      {u"abcabc", u"abc", 0, 0, 6, 3},
      {u"abcabc", u"abc", 1, 3, 5, 0},
      {u"abcabc", u"abc", 4, npos, 2, npos},
      {u"aaaa", u"aa", 1, 1, 4, 2},
      {u"aabaabaaab", u"aaab", 0, 6, 9, npos},
      {u"abababx", u"ababx", 0, 2, 7, 2},
      {u"short", u"longer pattern", 0, npos, 5, npos},
      {u"abc", u"", 2, 2, 1, 1},
      {u"abc", u"x", 0, npos, 3, npos},
      {u"abc", u"c", 7, npos, 99, 2},
  };
  for (const auto& c : cases) {
    // One searcher serves both directions, so find must leave it usable for findLast.
    script::TextSearcher searcher(c.pattern);
    EXPECT_EQ(searcher.find(c.text, c.from), c.first) << script::toUtf8(c.text);
    EXPECT_EQ(searcher.findLast(c.text, c.end), c.last) << script::toUtf8(c.text);
  }
}

TEST(ScriptStringMethods, LiteralSearchesOfLongRepetitiveTextsFindTheirPlace) {
  // Half a text of one letter searched for the other half plus one more letter: a search
  // that compares the pattern at every position never ends here.
  const std::u16string half(size_t{1} << 20, u'a');
  script::testing::FrozenClockRuntime runtime;
  runtime.globalScope()->addValue(APMPStringValue::make(half + half + u"b" + half), u"text");
  runtime.globalScope()->addValue(APMPStringValue::make(half + u"b"), u"pattern");
  // The text holds 2 * 2^20 letters before its "b" and the pattern 2^20 before its own, so the
  // only match starts at 2^20, the size of one half.
  const std::string at = std::to_string(half.size());
  struct Case {
    ValuePtr statement;
    std::string expected;
  } cases[] = {
      {Method(Get("text"), "indexOf", Get("pattern")), at},
      {Method(Get("text"), "lastIndexOf", Get("pattern")), at},
      {Method(Get("text"), "lastIndexOf", Get("pattern"), static_cast<double>(half.size() - 1)),
       "-1"},
      {GetProperty(Method(Get("text"), "split", Get("pattern")), "length"), "2"},
      {Method(Method(Get("text"), "replace", Get("pattern"), "|"), "indexOf", "|"), at},
  };
  for (const auto& c : cases) {
    // The cases share one runtime, so the count is reset to keep one case's work from being
    // charged to the next.
    runtime.resetInstructionCount();
    EXPECT_EQ(script::testing::runOn(runtime, {c.statement}).text(), c.expected);
  }
}

TEST(ScriptStringMethods, ABacktrackingPatternEndsWithTheBudgetError) {
  // Parentheses matter: braces would build a two-character string from the values 40 and 'a'.
  std::string text(40, 'a');
  // The "!" keeps the end anchor from matching, so the nested repetition tries the exponentially
  // many ways to divide the 40 letters until the budget runs out.
  text += "!";
  auto outcome = run({Method(text.c_str(), "match", "(a+)+$")});
  EXPECT_EQ(outcome.code, 18);
}

}  // namespace
