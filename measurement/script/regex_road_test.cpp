// Regular expressions of "search" and "match": every answer is the library's first match over
// the plain string, whatever road the text takes (whole, or in charged chunks), and every search
// whose steps read or repeat without end stops at the budget, through the editing engine, at
// load and in every event.
#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "measurement/script/counting_engine_test_support.h"
#include "measurement/script/event_editing.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::programWith;
using script::program::Registrar;

// The library's own answer over the plain string, with no bound: the first match's start and
// text, or start -1.
struct LibraryMatch {
  int32_t start = -1;
  std::u16string text;
  bool compiled = false;
  UErrorCode failure = U_ZERO_ERROR;  // of the match, as the library ends it
};

// Matches that take the library past `ticks` of its steps end with its time-out.
LibraryMatch libraryFirstMatch(const std::u16string& text, const std::u16string& pattern,
                               int32_t ticks = 0) {
  LibraryMatch answer;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::UnicodeString source(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, 0, parseError, status));
  if (U_FAILURE(status)) return answer;
  answer.compiled = true;
  icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
  if (U_SUCCESS(status) && ticks > 0) matcher->setTimeLimit(ticks, status);
  bool found = U_SUCCESS(status) && matcher->find(status);
  answer.failure = U_FAILURE(status) ? status : U_ZERO_ERROR;
  if (!found) return answer;
  answer.start = matcher->start(status);
  int32_t end = matcher->end(status);
  answer.text =
      text.substr(static_cast<size_t>(answer.start), static_cast<size_t>(end - answer.start));
  return answer;
}

// Search and match of one pattern in one text through a runtime on a clock that stands still.
class Runner {
 public:
  struct Answer {
    int searchCode = 0;
    double start = 0;
    int matchCode = 0;
    std::string matched;  // the string form of the answer: the match, or "null"
  };
  Answer answer(const std::u16string& text, const std::u16string& pattern) {
    runtime_.globalScope()->addValue(APMPStringValue::make(text), u"t");
    runtime_.globalScope()->addValue(APMPStringValue::make(pattern), u"p");
    Answer answer;
    runtime_.resetInstructionCount();
    auto searched = script::testing::runOn(runtime_, {Method(Get("t"), "search", Get("p"))});
    answer.searchCode = searched.code;
    answer.start = searched.number();
    runtime_.resetInstructionCount();
    auto matched = script::testing::runOn(runtime_, {Method(Get("t"), "match", Get("p"))});
    answer.matchCode = matched.code;
    answer.matched = matched.text();
    return answer;
  }

 private:
  script::testing::FrozenClockRuntime runtime_;
};

void expectLibraryAnswer(Runner& runner, const std::u16string& text,
                         const std::u16string& pattern) {
  SCOPED_TRACE("pattern " + script::toUtf8(pattern) + " over " + std::to_string(text.size()) +
               " units");
  // Ordinary work: at most a fifth of what a budget pays for at the cheapest.
  LibraryMatch expected = libraryFirstMatch(text, pattern, 200);
  ASSERT_TRUE(expected.compiled);
  if (expected.failure == U_REGEX_TIME_OUT) return;  // the bound's to answer, not the library's
  Runner::Answer got = runner.answer(text, pattern);
  if (expected.failure == U_REGEX_STACK_OVERFLOW) {
    // The library's stack, past its limit: the runtime's bound, passed.
    EXPECT_EQ(got.searchCode, script::kErrorInstructionBudget);
    EXPECT_EQ(got.matchCode, script::kErrorInstructionBudget);
    return;
  }
  ASSERT_EQ(expected.failure, U_ZERO_ERROR);
  EXPECT_EQ(got.searchCode, 0);
  EXPECT_EQ(got.start, expected.start);
  EXPECT_EQ(got.matchCode, 0);
  EXPECT_EQ(got.matched, expected.start < 0 ? "null" : script::toUtf8(expected.text));
}

std::u16string times(std::u16string_view piece, size_t count) {
  std::u16string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ScriptRegexRoad, WordBoundariesAtTheTextsEndAnswerAsOverThePlainString) {
  // Read in chunks, the library answers a word-boundary test at the text's end by looking at
  // the character before wherever its reading last stood. Short texts and the same texts made
  // longer than a chunk (each pattern's answer then lies near the end) give the library's
  // answer over the string.
  struct Case {
    std::u16string text;
    std::u16string pattern;
  } cases[] = {
      {u" abc", u"(?s)(?=.).*\\b$"},
      {u"abc", u"\\X*+(?=\\B)"},
      {u"abc", u"\\X++\\b"},
      {u"ab ", u"(?s)(?=.)(?:.*)\\B$"},
      {u"-ab", u"(?s)(?=-).*\\B"},
      {u"ab\u0301\u0301", u"(?s)(?=.).*\\b$"},
      {u"ab\u200B", u"(?s)(?=a).*\\B$"},
      {u"a \u0301", u"(?=a).*\\b\\z"},
      {u"x\U0001F600", u"(?=x)\\X+\\B"},
      {u"tail word", u"(?x) (?= w) \\w+ \\b"},
      {u"tail word", u"(?>\\w+)\\b$"},
  };
  Runner runner;
  for (const auto& c : cases) {
    expectLibraryAnswer(runner, c.text, c.pattern);
    expectLibraryAnswer(runner, times(u"-.", 600) + c.text, c.pattern);
    expectLibraryAnswer(runner, times(u"w", 1201) + c.text, c.pattern);
  }
}

// A deterministic source of choices: the same cases on every machine.
class Choices {
 public:
  explicit Choices(uint64_t seed) : state_(seed) {}
  size_t below(size_t n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state_ >> 33) % n);
  }
  bool oneIn(size_t n) { return below(n) == 0; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// Patterns of atoms that read (letters, classes, sets, marks, clusters) and test (word
// boundaries, anchors), in groups, lookarounds and atomic groups, under greedy, lazy,
// possessive and counted repeats, some in free spacing with comments.
class PatternMaker {
 public:
  explicit PatternMaker(Choices& choices) : c_(choices) {}

  std::u16string pattern() {
    std::u16string flags;
    freeSpacing_ = c_.oneIn(5);
    if (freeSpacing_) flags += u"(?x)";
    if (c_.oneIn(3)) flags += u"(?s)";
    if (c_.oneIn(6)) flags += u"(?i)";
    if (c_.oneIn(8)) flags += u"(?m)";
    return flags + sequence(0);
  }

 private:
  std::u16string space() {
    if (!freeSpacing_) return u"";
    if (c_.oneIn(4)) return u" # note [ \\b\n";
    return c_.oneIn(2) ? u" " : u"";
  }

  std::u16string sequence(int depth) {
    std::u16string out;
    size_t parts = 1 + c_.below(3);
    for (size_t i = 0; i < parts; ++i) out += space() + repeated(depth) + space();
    if (depth < 2 && c_.oneIn(4)) out += u"|" + sequence(depth + 1);
    return out;
  }

  std::u16string repeated(int depth) {
    static const char16_t* const kRepeats[] = {u"",   u"",    u"",      u"*",     u"+",
                                               u"?",  u"*?",  u"+?",    u"*+",    u"++",
                                               u"?+", u"{2}", u"{1,3}", u"{0,2}+"};
    std::u16string item = atom(depth);
    bool zeroWidth =
        item == u"\\b" || item == u"\\B" || item == u"^" || item == u"$" || item == u"\\z";
    if (zeroWidth) return item;  // the library takes no repeat of these alone
    return item + c_.pick(kRepeats);
  }

  std::u16string atom(int depth) {
    static const char16_t* const kReading[] = {
        u"a",        u"b",         u" ",     u"-",          u".",          u"\\w",
        u"\\W",      u"\\s",       u"\\X",   u"[ab]",       u"[^a]",       u"\\p{Mn}",
        u"\\x{301}", u"\\x{200B}", u"[\\b]", u"\\Q-\\b\\E", u"\\x{1F600}", u"[a\\p{Cf}]"};
    static const char16_t* const kTesting[] = {u"\\b", u"\\B", u"\\b", u"\\B", u"^", u"$", u"\\z"};
    if (depth < 2) {
      switch (c_.below(9)) {
        case 0:
          return u"(?:" + sequence(depth + 1) + u")";
        case 1:
          return u"(" + sequence(depth + 1) + u")";
        case 2:
          return u"(?=" + sequence(depth + 1) + u")";
        case 3:
          return u"(?!" + sequence(depth + 1) + u")";
        case 4:
          return u"(?>" + sequence(depth + 1) + u")";
        case 5:
          return (c_.oneIn(2) ? u"(?<=" : u"(?<!") + bounded() + u")";
        default:
          break;
      }
    }
    return c_.oneIn(3) ? c_.pick(kTesting) : c_.pick(kReading);
  }

  // A lookbehind's body: of bounded length.
  std::u16string bounded() {
    static const char16_t* const kItems[] = {
        u"a", u"b", u" ", u".", u"\\w", u"\\W", u"[ab]", u"\\b", u"\\B", u"\\x{301}", u"\\p{Cf}"};
    std::u16string out;
    size_t parts = 1 + c_.below(3);
    for (size_t i = 0; i < parts; ++i) {
      std::u16string item = c_.pick(kItems);
      out += item;
      if (item != u"\\b" && item != u"\\B" && c_.oneIn(3)) out += u"?";
    }
    return out;
  }

  Choices& c_;
  bool freeSpacing_ = false;
};

// Texts of letters, spaces, dashes, marks, format characters, pairs and lone surrogates, with
// line ends: short ones, and ones longer than a chunk whose pieces straddle chunk boundaries.
std::u16string makeText(Choices& c, size_t length) {
  static const char16_t* const kPieces[] = {
      u"a",       u"b",       u"ab",         u" ",      u"-",      u"\u0301", u"\u0301\u0301",
      u"\u200B",  u"\u00AD",  u"\U0001F600", u"\xD800", u"\xDC00", u"\n",     u"\u00E9",
      u"a\u0301", u"\u200Db", u"x"};
  std::u16string text;
  while (text.size() < length) text += c.pick(kPieces);
  return text;
}

TEST(ScriptRegexRoad, GeneratedPatternsOverGeneratedTextsGiveTheLibrarysAnswers) {
  // Whole texts and texts read in chunks alike: search and match answer the library's first
  // match over the plain string.
  Choices choices(0x5EED95);
  PatternMaker maker(choices);
  Runner runner;
  static const size_t kLengths[] = {0, 1, 3, 8, 17, 255, 256, 257, 300, 520, 700};
  for (int round = 0; round < 400; ++round) {
    std::u16string pattern = maker.pattern();
    if (!libraryFirstMatch(u"", pattern).compiled) continue;  // the maker's odd mistake
    for (int i = 0; i < 4; ++i) {
      std::u16string text = makeText(choices, choices.pick(kLengths));
      expectLibraryAnswer(runner, text, pattern);
    }
    if (::testing::Test::HasFailure()) break;  // one pattern's trace is enough to read
  }
}

// ---- Searches that read or repeat without end, through the editing engine ----

using Engine = script::testing::CountingEngine;
using script::testing::codeOf;
using script::testing::kLooksPerBudget;

using script::program::prose;

TEST(ScriptRegexRoad, StepsThatReadOrRepeatWithoutEndStopAtTheBudget) {
  // A word boundary after a long run of marks or format characters looks back over all of it,
  // and a back-reference compares its whole capture, in one step of the library; counted
  // repeats of steps that read nothing run at one position with no report at all. Each is
  // charged as it reads, or refused before it runs: every event, and a load running the same
  // search, ends with code 18 within a budget's looks at a clock that stands still. Ordinary
  // searches of long texts answer as the library does.
  const size_t marks = 4'194'000;
  const std::u16string afterMarks = u"x" + std::u16string(marks, u'\u0301') + u" zzzz";
  const std::u16string afterFormats = u"x" + std::u16string(marks, u'\u200B') + u" zzzz";
  const std::u16string megaMarks = u"x" + std::u16string(size_t{1} << 20, u'\u0301') + u" zzzz";
  const std::u16string as(100'000, u'a');
  const std::u16string manyAs(2'000'000, u'a');
  std::u16string runs;
  while (runs.size() < (size_t{4} << 20) - 257)
    runs += u"x" + std::u16string(255, u'\u0301') + u" ";
  std::u16string alternatives;
  for (int i = 0; i < 13; ++i) alternatives += u"(?:|)";
  struct Case {
    const char* what;
    std::u16string text;
    std::u16string pattern;
    int code;
  } cases[] = {
      {"a thousand boundary tests after 4,194,000 marks", afterMarks, u"x\\p{Mn}*(?:\\b){1000}!",
       18},
      {"a hundred boundary tests after 4,194,000 marks", afterMarks, u"x\\p{Mn}*(?:\\b){100}!", 18},
      {"a hundred boundary tests after format characters", afterFormats, u"x.*(?:\\b){100}!", 18},
      {"non-boundary tests after format characters", afterFormats, u"x.*(?:\\B){100}z", 18},
      {"a hundred boundary tests after 1,048,576 marks, one saved state each", megaMarks,
       u"x\\x{301}*(?:\\b){100}!", 18},
      {"back-references ignoring case over a 100,001-unit capture", as + u"b\n" + as + u"a",
       u"(?i)^(.*)\\n" + alternatives + u"\\1", 18},
      {"back-references over a 2,000,001-unit capture", manyAs + u"b\n" + manyAs + u"a",
       u"^(.*)\\n" + alternatives + u"\\1", 18},
      {"fifteen boundary tests after each of 16,000 runs of 255 marks", runs,
       u"x\\p{Mn}*+(?:\\b){15}!", 18},
      {"nested counted repeats of a boundary test", u"abc", u"c(?:(?:\\b){10000}){10000}", 18},
      {"nested counted repeats of nothing", u"abc", u"c(?:(?:){10000}){10000}", 18},
      {"a counted repeat of a lookahead", u"abc", u"(?:(?=a)){10000000}", 18},
      // The library alone takes about half a second over this text.
      {"1,250 compares of a 250-unit capture at each start", std::u16string(3'000, u'a'),
       u"(a{250})(?:(?=\\1)){1250}b", 18},
      {"a repeated word over 20,000 units of prose without one", prose(20'000), u"(\\w+)\\s+\\1",
       0},
      {"a repeated word, ignoring case, over 20,000 units of prose", prose(20'000) + u"Zz zz",
       u"(?i)\\b(\\w+)\\s+\\1\\b", 0},
      {"a word after 1,048,576 marks", megaMarks, u"\\bzzzz\\b", 0},
      {"a word at the end of 1,048,576 format characters",
       u"x" + std::u16string(size_t{1} << 20, u'\u200B') + u" zzzz", u"z+\\b$", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t expected = c.code == 0 ? libraryFirstMatch(c.text, c.pattern).start : 0;
    {
      Engine e;
      e.define("t", APMPStringValue::make(c.text));
      e.define("p", APMPStringValue::make(c.pattern));
      ASSERT_TRUE(e.load({Var("found")},
                         Fn("cb", CreateArray("e"), Assign("found", -2),
                            Assign("found", Method(Get("t"), "search", Get("p"))), Return(0)))
                      .ok());
      for (int event = 0; event < 2; ++event) {
        *e.counting.reads = 0;
        EXPECT_EQ(e.handle(), c.code) << "event " << event;
        if (c.code == 0) {
          EXPECT_EQ(e.global("found"), expected);
        }
        EXPECT_LT(*e.counting.reads, kLooksPerBudget);
      }
    }
    Engine atLoad;
    atLoad.define("t", APMPStringValue::make(c.text));
    atLoad.define("p", APMPStringValue::make(c.pattern));
    EXPECT_EQ(
        codeOf(atLoad.load({Method(Get("t"), "search", Get("p"))}, Fn("cb", CreateArray("e")))),
        c.code)
        << "at load";
    EXPECT_LT(*atLoad.counting.reads, kLooksPerBudget);
  }
}

}  // namespace
