// The 17 native string methods. Lengths, indexes and positions count UTF-16 code units; only
// "match" and "search" read regular expressions.
#include "measurement/script/string_methods.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"
#include "measurement/script/object_manager.h"
#include "measurement/script/strings.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

using Text = script::Text;

// The string form of a value as a text of the runtime.
Text textOf(const ValuePtr& value, ErrorSlot& error) { return script::textOf(*value, error); }

const ValuePtr& undefined() { return script::undefinedValue(); }
ValuePtr number(double value) { return APMPNumberValue::make(value); }
ValuePtr string(Text text) { return APMPStringValue::make(std::move(text)); }

// A result longer than the runtime's text limit fails instead of growing further.
ValuePtr boundedString(Text text, ErrorSlot& error) {
  if (text.size() > script::kMaxStringLength) {
    error.setCode(script::kErrorLimitExceeded);
    return undefined();
  }
  return string(std::move(text));
}

// The string form of argument `i`; an absent argument is undefined, "undefined".
Text textArgument(Arguments values, size_t i, ErrorSlot& error) {
  if (i >= values.size()) return u"undefined";
  return textOf(values[i], error);
}

double integerForm(const ValuePtr& value, ErrorSlot& error) {
  return APMPToInteger(value->doubleValueOrError(error));
}

double clampTo(double value, double low, double high) {
  return std::min(std::max(value, low), high);
}

ValuePtr CharAt(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 1, error)) return undefined();
  double position = values.empty() ? 0 : integerForm(values[0], error);
  if (error.failed()) return undefined();
  if (position < 0 || position >= static_cast<double>(text.size())) return string(Text());
  return string(Text(1, text[static_cast<size_t>(position)]));
}

ValuePtr Concat(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  Text joined = text;
  for (const auto& value : values) {
    joined += value->stringValueOrError(error);
    if (error.failed()) return undefined();
    if (joined.size() > script::kMaxStringLength) break;
  }
  return boundedString(std::move(joined), error);
}

ValuePtr HasOwnProperty(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 1, error)) return undefined();
  Text key = textOf(values[0], error);
  if (error.failed()) return undefined();
  if (key == APMPLengthPropertyName) return script::booleanValue(true);
  double index = values[0]->doubleValueOrError(error);
  if (error.failed()) return undefined();
  bool has = index == std::round(index) && index >= 0 && index < static_cast<double>(text.size());
  return script::booleanValue(has);
}

ValuePtr IndexOf(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  Text search = textArgument(values, 0, error);
  double start = values.size() < 2 ? 0 : integerForm(values[1], error);
  if (error.failed()) return undefined();
  if (search.empty()) return number(-1);
  size_t from = static_cast<size_t>(clampTo(start, 0, static_cast<double>(text.size())));
  size_t end = 0;
  size_t found = script::CanonicalSearcher(text, search).find(from, end);
  return number(found == Text::npos ? -1 : static_cast<double>(found));
}

ValuePtr LastIndexOf(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  Text search = textArgument(values, 0, error);
  double start = std::numeric_limits<double>::infinity();
  if (values.size() >= 2) {
    double given = values[1]->doubleValueOrError(error);
    if (!std::isnan(given)) start = APMPToInteger(given);
  }
  if (error.failed()) return undefined();
  if (search.empty()) return number(-1);
  double length = static_cast<double>(text.size());
  double end = std::min(clampTo(start, 0, length) + static_cast<double>(search.size()), length);
  if (static_cast<double>(search.size()) > end) return number(-1);
  size_t matchEnd = 0;
  size_t found =
      script::CanonicalSearcher(text, search).findLast(static_cast<size_t>(end), matchEnd);
  return number(found == Text::npos ? -1 : static_cast<double>(found));
}

// Regular expressions: the library's own step count sees only backtracking (a tick for every
// 10,000 states it saves) and the start positions it tries, so the work is counted here from
// what it reports and from what the pattern says it may do between two reports. Compiling costs
// with the pattern's length and most with its sets and property classes, above all when case is
// ignored. Past what the statement or the event may still do, the match stops with code 18.
constexpr size_t kMaxPatternLength = 1024;        // code units
constexpr uint64_t kWorkPerPatternUnit = 4;       // compiling
constexpr uint64_t kWorkPerPropertyClass = 4096;  // compiling a \p{...}, \N{...} or [:...:] set
constexpr uint64_t kWorkPerSet = 2048;            // compiling a [...] set
// Ignoring case, each set and class is closed over case mappings: milliseconds for the widest.
constexpr uint64_t kWorkPerCaseInsensitiveSet = 65'536;
// The library's step unit (its time limit's unit) stands for thousands of backtracking steps:
// about a millisecond of matching for a short pattern.
constexpr uint64_t kWorkPerRegexTick = 2048;
constexpr size_t kStepsPerTickShare = 64;
constexpr int32_t kRegexTimeLimit = 1'000'000;  // only so that steps are counted at all
// With Unicode word boundaries ((?w)), each boundary the match asks about is found by the
// library's word-break rules, which read the whole stretch of text the position lies in (a run
// of ideographs, kana or Thai through its dictionary, far more than linearly) before the match
// gets control back. Stretches up to this length take milliseconds; a text holding a longer one
// is refused before the library sees it. Each start position costs about a plain step more.
constexpr size_t kMaxWordStretchUnits = 16'384;
constexpr size_t kUnitsPerWordBoundaryAttempt = 256;

// A text longer than this is handed to the library in chunks of this size, and moving into a
// chunk is charged as the text it takes a scan through. So whatever the library reads in one
// step (an atomic group, a possessive loop or a lookaround scanning the rest of the text; a word
// boundary looking back over a long run of marks; a back-reference comparing a long capture) is
// seen and paid for as it reads, and past the bound the rest of the text reads as one character,
// so the step ends at once and the next callback stops the match. Up to this length the text is
// handed over whole: no step then reads more than it.
constexpr int64_t kRegexChunkUnits = 256;
// Between two of the library's reports a match runs, at most, the pattern's steps once over
// (counted repeats multiplied out), each reading no further than its chunk; 10,000 such runs
// make a tick. A pattern whose steps between two reports could read more than this is refused
// over the text before the library sees it: nested counted repeats of zero-width steps
// (`(?:(?:\b){10000}){10000}`) run for seconds at one position without a report.
constexpr uint64_t kMaxReadsBetweenReports = 4096;
// Comparing a back-reference ignoring case folds each unit as it goes: slower than a read.
constexpr uint64_t kCaseInsensitiveCompareFactor = 4;

struct RegexWork {
  const script::RuntimeState* state;
  uint64_t perAttempt;  // code units a start position may read
  uint64_t perTick;
  size_t attemptUnits = 0;
  bool exhausted = false;

  // Notes `work`; false once the statement or the event can pay no more.
  bool spend(uint64_t work) {
    // Inside the library's callback: nothing may be thrown through it.
    script::noteWorkQuietly(work);
    if (script::tEvaluating && script::tPendingWork > script::workLeft(*state)) exhausted = true;
    return !exhausted;
  }
};

UBool URegexChargeTick(const void* context, int32_t) {
  auto* work = static_cast<RegexWork*>(const_cast<void*>(context));
  return work->spend(work->perTick);
}

UBool URegexChargeAttempt(const void* context, int64_t) {
  auto* work = static_cast<RegexWork*>(const_cast<void*>(context));
  work->attemptUnits += work->perAttempt;
  uint64_t whole = work->attemptUnits / script::kSearchedCodeUnitsPerWork;
  work->attemptUnits %= script::kSearchedCodeUnitsPerWork;
  return work->spend(whole);
}

// The chunk around `index`, reaching half a chunk either way, so a scan moves into a new one
// only after half a chunk; a surrogate pair is never cut.
UBool URegexTextAccess(UText* ut, int64_t index, UBool forward) {
  auto* work = static_cast<RegexWork*>(const_cast<void*>(ut->p));
  const auto* units = static_cast<const UChar*>(ut->context);
  const int64_t length = ut->a;
  index = std::clamp<int64_t>(index, 0, length);
  if (work->exhausted || !work->spend(kRegexChunkUnits / 2 / script::kSearchedCodeUnitsPerWork)) {
    static const UChar kRest[1] = {0xFFFD};
    ut->chunkContents = kRest;
    ut->chunkLength = 1;
    ut->nativeIndexingLimit = 0;  // the one unit spans the rest: mapped by the functions below
    ut->chunkNativeStart = forward ? index : 0;
    ut->chunkNativeLimit = forward ? length : index;
    ut->chunkOffset = forward ? 0 : 1;
    return forward ? index < length : index > 0;
  }
  int64_t start = std::max<int64_t>(0, index - kRegexChunkUnits / 2);
  int64_t limit = std::min(length, start + kRegexChunkUnits);
  start = std::max<int64_t>(0, std::min(start, limit - kRegexChunkUnits));
  if (start > 0 && U16_IS_TRAIL(units[start]) && U16_IS_LEAD(units[start - 1])) --start;
  if (limit < length && U16_IS_LEAD(units[limit - 1]) && U16_IS_TRAIL(units[limit])) ++limit;
  ut->chunkContents = units + start;
  ut->chunkLength = static_cast<int32_t>(limit - start);
  ut->nativeIndexingLimit = ut->chunkLength;
  ut->chunkNativeStart = start;
  ut->chunkNativeLimit = limit;
  ut->chunkOffset = static_cast<int32_t>(index - start);
  return forward ? index < limit : index > start;
}

UText* URegexTextClone(UText* dest, const UText* source, UBool, UErrorCode* status) {
  dest = utext_setup(dest, 0, status);
  if (U_FAILURE(*status)) return dest;
  void* extra = dest->pExtra;
  int32_t extraSize = dest->extraSize;
  int32_t flags = dest->flags;
  std::memcpy(dest, source, sizeof(UText));
  dest->pExtra = extra;
  dest->extraSize = extraSize;
  dest->flags = flags;
  return dest;
}

int64_t URegexTextLength(UText* ut) { return ut->a; }

int32_t URegexTextExtract(UText* ut, int64_t start, int64_t limit, UChar* dest, int32_t capacity,
                          UErrorCode* status) {
  start = std::clamp<int64_t>(start, 0, ut->a);
  limit = std::clamp<int64_t>(limit, start, ut->a);
  const auto count = static_cast<int32_t>(limit - start);
  std::memcpy(dest, static_cast<const UChar*>(ut->context) + start,
              sizeof(UChar) * static_cast<size_t>(std::min(count, capacity)));
  if (count < capacity) {
    dest[count] = 0;
  } else {
    *status = count == capacity ? U_STRING_NOT_TERMINATED_WARNING : U_BUFFER_OVERFLOW_ERROR;
  }
  return count;
}

int64_t URegexTextOffsetToNative(const UText* ut) {
  return ut->chunkOffset <= ut->nativeIndexingLimit ? ut->chunkNativeStart + ut->chunkOffset
                                                    : ut->chunkNativeLimit;
}

int32_t URegexTextNativeToOffset(const UText* ut, int64_t index) {
  if (ut->nativeIndexingLimit == 0) return index >= ut->chunkNativeLimit ? 1 : 0;
  return static_cast<int32_t>(index - ut->chunkNativeStart);
}

const UTextFuncs kRegexTextFuncs = [] {
  UTextFuncs funcs{};
  funcs.tableSize = sizeof(UTextFuncs);
  funcs.clone = URegexTextClone;
  funcs.nativeLength = URegexTextLength;
  funcs.access = URegexTextAccess;
  funcs.extract = URegexTextExtract;
  funcs.mapOffsetToNative = URegexTextOffsetToNative;
  funcs.mapNativeIndexToUTF16 = URegexTextNativeToOffset;
  return funcs;
}();

// Steps of a pattern, counted repeats multiplied out; saturating, since nested repeats can ask
// for more than 64 bits.
struct Steps {
  uint64_t plain = 0;
  uint64_t boundaryTests = 0;   // \b and \B: each may look back over a run of marks
  uint64_t backReferences = 0;  // each compares up to its capture

  static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  static uint64_t times(uint64_t a, uint64_t n) {
    return n != 0 && a > UINT64_MAX / n ? UINT64_MAX : a * n;
  }
  Steps& operator+=(const Steps& other) {
    plain = add(plain, other.plain);
    boundaryTests = add(boundaryTests, other.boundaryTests);
    backReferences = add(backReferences, other.backReferences);
    return *this;
  }
  Steps repeated(uint64_t n) const {
    return {times(plain, n), times(boundaryTests, n), times(backReferences, n)};
  }
};

// What a pattern holds that makes it costly to compile or to match, read with the library's
// syntax: escapes, sets (nested, with quoted text), quoted text, comments, free spacing and
// counted repeats.
struct PatternShape {
  size_t sets = 0;
  size_t propertyClasses = 0;
  bool ignoresCase = false;   // anywhere: a flag group with i (even one turning it off)
  bool unicodeWords = false;  // anywhere: a flag group with w, likewise
  Steps steps;
  std::vector<size_t> boundaries;  // where the pattern tests \b or \B
};

bool isPatternSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029;
}
bool isLineEnd(char16_t c) {
  return c == u'\n' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == u'\f' ||
         c == u'\v';
}

// The index just past the closing `close` from `from`, or the pattern's end.
size_t pastClosing(const Text& pattern, size_t from, char16_t close) {
  size_t end = pattern.find(close, from);
  return end == Text::npos ? pattern.size() : end + 1;
}

// The index just past the escape at `i` (a backslash) that is not \Q: its braces, hex digits
// or the character it escapes.
size_t pastEscape(const Text& pattern, size_t i) {
  const size_t n = pattern.size();
  if (i + 1 >= n) return n;
  const char16_t e = pattern[i + 1];
  const bool braced = i + 2 < n && pattern[i + 2] == u'{';
  if ((e == u'p' || e == u'P' || e == u'N' || e == u'x') && braced) {
    return pastClosing(pattern, i + 3, u'}');
  }
  if (e == u'k' && i + 2 < n && pattern[i + 2] == u'<') return pastClosing(pattern, i + 3, u'>');
  size_t extra = 0;
  if (e == u'p' || e == u'P' || e == u'c') extra = 1;
  if (e == u'x') extra = 2;
  if (e == u'u') extra = 4;
  if (e == u'U') extra = 8;
  size_t end = i + 2;
  if (U16_IS_LEAD(e) && end < n && U16_IS_TRAIL(pattern[end])) ++end;
  return std::min(n, end + extra);
}

// The index just past the set opening at `i`, counting the sets and classes it holds.
size_t pastSet(const Text& pattern, size_t i, PatternShape& shape) {
  const size_t n = pattern.size();
  int depth = 0;
  size_t k = i;
  while (k < n) {
    const char16_t c = pattern[k];
    if (c == u'[') {
      ++depth;
      ++shape.sets;
      if (k + 1 < n && pattern[k + 1] == u':') ++shape.propertyClasses;
      ++k;
      if (k < n && pattern[k] == u'^') ++k;
      if (k < n && pattern[k] == u']') ++k;  // a leading bracket is literal
    } else if (c == u']') {
      ++k;
      if (--depth == 0) return k;
    } else if (c == u'\\' && k + 1 < n && pattern[k + 1] == u'Q') {
      size_t end = pattern.find(u"\\E", k + 2);
      k = end == Text::npos ? n : end + 2;
    } else if (c == u'\\') {
      const char16_t e = k + 1 < n ? pattern[k + 1] : u'\0';
      if (e == u'p' || e == u'P' || e == u'N') ++shape.propertyClasses;
      k = pastEscape(pattern, k);
    } else {
      ++k;
    }
  }
  return n;
}

PatternShape shapeOf(const Text& pattern) {
  PatternShape shape;
  struct Group {
    Steps total;
    Steps last;  // of the latest atom or group, which a repeat multiplies
    bool freeSpacing = false;
  };
  std::vector<Group> groups(1);
  const size_t n = pattern.size();
  auto atom = [&groups](Steps steps) {
    groups.back().total += steps;
    groups.back().last = steps;
  };
  const Steps plain{1, 0, 0};
  size_t i = 0;
  while (i < n) {
    const char16_t c = pattern[i];
    const char16_t next = i + 1 < n ? pattern[i + 1] : u'\0';
    if (groups.back().freeSpacing && isPatternSpace(c)) {
      ++i;
    } else if (groups.back().freeSpacing && c == u'#') {
      while (i < n && !isLineEnd(pattern[i])) ++i;
    } else if (c == u'\\' && next == u'Q') {
      size_t end = pattern.find(u"\\E", i + 2);
      size_t stop = end == Text::npos ? n : end;
      for (size_t k = i + 2; k < stop; ++k) atom(plain);
      i = end == Text::npos ? n : end + 2;
    } else if (c == u'\\') {
      if (next == u'b' || next == u'B') {
        shape.boundaries.push_back(i);
        atom({1, 1, 0});
      } else if ((next >= u'1' && next <= u'9') || next == u'k') {
        atom({1, 0, 1});
      } else {
        if (next == u'p' || next == u'P' || next == u'N') ++shape.propertyClasses;
        atom(plain);
      }
      i = pastEscape(pattern, i);
    } else if (c == u'[') {
      i = pastSet(pattern, i, shape);
      atom(plain);
    } else if (c == u'(' && next == u'?' && i + 2 < n && pattern[i + 2] == u'#') {
      i = pastClosing(pattern, i + 3, u')');
    } else if (c == u'(') {
      bool freeSpacing = groups.back().freeSpacing;
      size_t k = i + 1;
      if (next == u'?') {
        k = i + 2;
        const char16_t kind = k < n ? pattern[k] : u'\0';
        const char16_t after = k + 1 < n ? pattern[k + 1] : u'\0';
        if (kind == u':' || kind == u'=' || kind == u'!' || kind == u'>') {
          ++k;
        } else if (kind == u'<' && (after == u'=' || after == u'!')) {
          k += 2;
        } else if (kind == u'<') {
          k = pastClosing(pattern, k + 1, u'>');
        } else {
          // Flags, turned on or (after a minus) off, for a group or the rest of this one.
          bool on = true;
          for (; k < n; ++k) {
            const char16_t flag = pattern[k];
            if (flag == u'-') {
              on = false;
            } else if (flag == u'i') {
              shape.ignoresCase = true;
            } else if (flag == u'w') {
              shape.unicodeWords = true;
            } else if (flag == u'x') {
              freeSpacing = on;
            } else if (!((flag >= u'a' && flag <= u'z') || (flag >= u'A' && flag <= u'Z'))) {
              break;
            }
          }
          if (k < n && pattern[k] == u')') {
            groups.back().freeSpacing = freeSpacing;
            i = k + 1;
            continue;
          }
          if (k < n) ++k;  // the colon
        }
      }
      groups.push_back(Group{{}, {}, freeSpacing});
      i = k;
    } else if (c == u')') {
      if (groups.size() > 1) {
        Steps inside = groups.back().total;
        groups.pop_back();
        inside += plain;
        atom(inside);
      }
      ++i;
    } else if (c == u'{') {
      // A counted repeat runs its least count without saving a state: multiplied out.
      size_t k = i + 1;
      uint64_t least = 0;
      bool digits = false;
      while (k < n && pattern[k] >= u'0' && pattern[k] <= u'9') {
        least = std::min<uint64_t>(least * 10 + (pattern[k] - u'0'), uint64_t{1} << 32);
        digits = true;
        ++k;
      }
      if (digits && k < n && (pattern[k] == u'}' || pattern[k] == u',')) {
        Group& group = groups.back();
        if (least > 1) {
          group.total += group.last.repeated(least - 1);
          group.last = group.last.repeated(least);
        }
        i = pastClosing(pattern, k, u'}');
      } else {
        atom(plain);
        ++i;
      }
    } else if (c == u'*' || c == u'+' || c == u'?' || c == u'|') {
      ++i;
    } else {
      atom(plain);
      i += U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(next) ? 2 : 1;
    }
  }
  while (groups.size() > 1) {
    Steps inside = groups.back().total;
    groups.pop_back();
    groups.back().total += inside;
  }
  shape.steps = groups.back().total;
  return shape;
}

uint64_t compileWork(const Text& pattern, const PatternShape& shape) {
  uint64_t work = pattern.size() * kWorkPerPatternUnit;
  if (shape.ignoresCase) {
    return work + (shape.sets + shape.propertyClasses) * kWorkPerCaseInsensitiveSet;
  }
  return work + shape.sets * kWorkPerSet + shape.propertyClasses * kWorkPerPropertyClass;
}

// Whether the library's word-boundary test looks back over this character to the one before:
// marks that extend a character, and format characters.
bool absorbedByBoundaryTest(UChar32 c) {
  if (c < 0x300 && c != 0xAD) return false;
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR;
}

// The longest run of such characters in `text`, up to `most` (a longer run is read across
// chunks, and charged as it is).
size_t longestAbsorbedRun(const Text& text, size_t most) {
  script::noteText(text.size(), script::kSearchedCodeUnitsPerWork);
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  size_t longest = 0, run = 0;
  for (int32_t i = 0; i < length && longest < most;) {
    const int32_t at = i;
    UChar32 c;
    U16_NEXT(units, i, length, c);
    run = absorbedByBoundaryTest(c) ? run + static_cast<size_t>(i - at) : 0;
    longest = std::max(longest, run);
  }
  return std::min(longest, most);
}

// What a match of the pattern over `text` may read unseen.
struct UnseenReads {
  // Between two reports of the library: the pattern's steps once over, a boundary test looking
  // back over the longest run of marks, a back-reference comparing up to the text; each no
  // further than the chunk it stands in.
  uint64_t betweenReports = 0;
  // At one start position, saving no state. The library reports every position it passes, so
  // what boundary tests look back over in all is paid here too: a run of marks ends at one
  // position, which each test of the pattern may look back from.
  uint64_t perAttempt = 0;
};

UnseenReads unseenReads(const PatternShape& shape, const Text& text) {
  const uint64_t reach = std::min<uint64_t>(text.size(), kRegexChunkUnits);
  UnseenReads reads;
  reads.betweenReports = shape.steps.plain;
  reads.perAttempt = shape.steps.plain;
  if (shape.steps.boundaryTests > 0) {
    const size_t run = longestAbsorbedRun(text, static_cast<size_t>(reach));
    reads.betweenReports =
        Steps::add(reads.betweenReports, Steps::times(shape.steps.boundaryTests, run));
  }
  const uint64_t compare = shape.ignoresCase ? reach * kCaseInsensitiveCompareFactor : reach;
  reads.betweenReports =
      Steps::add(reads.betweenReports, Steps::times(shape.steps.backReferences, compare));
  return reads;
}

// The pattern with each \b and \B made to answer at the text's end as it does over a plain
// string. Over chunks the library looks, at the end, at the character before wherever its
// reading last stood; a lookbehind of one character first puts its reading at the end. Any
// character, as a dot: a set of them all would be closed over case mappings when case is
// ignored, milliseconds each.
Text boundariesAnsweredAtTheEnd(const Text& pattern, const std::vector<size_t>& boundaries) {
  Text out;
  out.reserve(pattern.size() + boundaries.size() * 32);
  size_t from = 0;
  for (size_t at : boundaries) {
    out.append(pattern, from, at - from);
    const Text test = pattern.substr(at, 2);
    out += u"(?:(?!\\z)" + test + u"|\\z(?<=(?s:.))" + test + u")";
    from = at + 2;
  }
  out.append(pattern, from, Text::npos);
  return out;
}

// Whether a word may go on across this character, so that the word-break rules read past it:
// letters, digits, marks and joiners, word-joining punctuation, text segmented by dictionary
// (ideographs, kana, Thai and its neighbours, whatever their word-break class), and pictographs.
bool continuesWord(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_LINE_BREAK)) {
    case U_LB_COMPLEX_CONTEXT:
    case U_LB_IDEOGRAPHIC:
    case U_LB_CONDITIONAL_JAPANESE_STARTER:
      return true;
    default:
      break;
  }
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_OTHER:
    case U_WB_CR:
    case U_WB_LF:
    case U_WB_NEWLINE:
    case U_WB_WSEGSPACE:
      return false;
    default:
      return true;
  }
}

// Whether no stretch of `text` between two certain word breaks is longer than
// kMaxWordStretchUnits. A break is certain next to a character no word goes on across, unless
// the character after it is absorbed into what comes before (a mark, a format character, a
// joiner), or the two are spaces, a carriage return and a line feed, or a joiner and a
// pictograph.
bool wordStretchesWithinBound(const Text& text) {
  script::noteText(text.size(), script::kSearchedCodeUnitsPerWork);
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t stretchStart = 0;
  int32_t i = 0;
  bool first = true;
  int32_t previousClass = U_WB_OTHER;  // of the last character not absorbed
  bool previousEnds = false;
  bool afterJoiner = false;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U16_NEXT(units, i, length, c);
    const int32_t wordClass = u_getIntPropertyValue(c, UCHAR_WORD_BREAK);
    const bool absorbed =
        wordClass == U_WB_EXTEND || wordClass == U_WB_FORMAT || wordClass == U_WB_ZWJ;
    const bool ends = !continuesWord(c);
    if (!first && !absorbed) {
      const bool joined = (previousClass == U_WB_WSEGSPACE && wordClass == U_WB_WSEGSPACE) ||
                          (previousClass == U_WB_CR && wordClass == U_WB_LF) || afterJoiner;
      if (!joined && (previousEnds || ends)) stretchStart = at;
    }
    if (i - stretchStart > static_cast<int32_t>(kMaxWordStretchUnits)) return false;
    afterJoiner = wordClass == U_WB_ZWJ;
    if (!absorbed || first) {
      previousClass = wordClass;
      previousEnds = ends && !absorbed;
    }
    first = false;
  }
  return true;
}

// The first match of `pattern` in `text`: its start and length, or start -1. False with the
// error when the pattern is too long or does not compile, or the match passes its bound.
bool firstMatch(const Text& pattern, const Text& text, const ScopePtr& scope, int32_t& start,
                int32_t& length, ErrorSlot& error) {
  if (pattern.size() > kMaxPatternLength) {
    error.setCode(script::kErrorLimitExceeded);
    return false;
  }
  PatternShape shape = shapeOf(pattern);
  uint64_t compiling = compileWork(pattern, shape);
  if (!script::mayWork(compiling, error)) return false;
  script::noteWork(compiling);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::UnicodeString source(false, pattern.data(), static_cast<int32_t>(pattern.size()));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, 0, parseError, status));
  if (U_FAILURE(status)) {
    error.set(platform::Error("ICU", status, u_errorName(status)));
    return false;
  }
  if (shape.unicodeWords && !wordStretchesWithinBound(text)) {
    error.setCode(script::kErrorInstructionBudget);
    return false;
  }
  // Scanning for where a match may start reads the text once.
  script::noteText(text.size(), script::kSearchedCodeUnitsPerWork);
  const UnseenReads reads = unseenReads(shape, text);
  if (reads.betweenReports > kMaxReadsBetweenReports) {
    error.setCode(script::kErrorInstructionBudget);
    return false;
  }
  const uint64_t perAttempt =
      1 + reads.perAttempt + (shape.unicodeWords ? kUnitsPerWordBoundaryAttempt : 0);
  RegexWork work{&scope->state(), perAttempt,
                 kWorkPerRegexTick * (1 + reads.betweenReports / kStepsPerTickShare)};
  icu::UnicodeString input(false, text.data(), static_cast<int32_t>(text.size()));
  // Outlives the matcher, which holds a clone of it; it holds nothing to close.
  UText chunked = UTEXT_INITIALIZER;
  std::unique_ptr<icu::RegexMatcher> matcher;
  if (text.size() > static_cast<size_t>(kRegexChunkUnits)) {
    if (!shape.boundaries.empty()) {
      Text answered = boundariesAnsweredAtTheEnd(pattern, shape.boundaries);
      script::noteWork((answered.size() - pattern.size()) * kWorkPerPatternUnit);
      icu::UnicodeString rewritten(false, answered.data(), static_cast<int32_t>(answered.size()));
      UErrorCode rewriting = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexPattern> recompiled(
          icu::RegexPattern::compile(rewritten, 0, parseError, rewriting));
      if (U_SUCCESS(rewriting)) compiled = std::move(recompiled);
    }
    utext_setup(&chunked, 0, &status);
    chunked.pFuncs = &kRegexTextFuncs;
    chunked.context = text.data();
    chunked.a = static_cast<int64_t>(text.size());
    chunked.p = &work;
    matcher.reset(compiled->matcher(status));
    if (U_SUCCESS(status)) matcher->reset(&chunked);
  } else {
    matcher.reset(compiled->matcher(input, status));
  }
  if (U_SUCCESS(status)) matcher->setTimeLimit(kRegexTimeLimit, status);
  if (U_SUCCESS(status)) matcher->setMatchCallback(URegexChargeTick, &work, status);
  if (U_SUCCESS(status)) matcher->setFindProgressCallback(URegexChargeAttempt, &work, status);
  bool found = U_SUCCESS(status) && work.spend(0) && matcher->find(status);
  // Running out of the library's backtracking stack is a bound passed like the others.
  if (work.exhausted || status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER ||
      status == U_REGEX_STACK_OVERFLOW) {
    error.setCode(script::kErrorInstructionBudget);
    return false;
  }
  if (U_FAILURE(status)) {
    error.set(platform::Error("ICU", status, u_errorName(status)));
    return false;
  }
  start = found ? matcher->start(status) : -1;
  length = found ? matcher->end(status) - start : 0;
  return true;
}

ValuePtr Match(const Text& text, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 1, error)) return undefined();
  Text pattern = values.empty() ? Text() : textOf(values[0], error);
  if (error.failed()) return undefined();
  if (pattern.empty()) {
    return APMPObjectManager::arrayValueWithArray({string(Text())}, scope);
  }
  int32_t start = -1, length = 0;
  if (!firstMatch(pattern, text, scope, start, length, error)) return script::nullValue();
  if (start < 0) return script::nullValue();
  return APMPObjectManager::arrayValueWithArray(
      {string(text.substr(static_cast<size_t>(start), static_cast<size_t>(length)))}, scope);
}

ValuePtr Search(const Text& text, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 1, error)) return undefined();
  Text pattern = textArgument(values, 0, error);
  if (error.failed()) return undefined();
  if (pattern.empty()) return number(0);
  int32_t start = -1, length = 0;
  if (!firstMatch(pattern, text, scope, start, length, error)) return number(0);
  return number(start);
}

ValuePtr Replace(const Text& text, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  Text search = textArgument(values, 0, error);
  if (error.failed()) return undefined();
  size_t matchEnd = 0;
  size_t position = script::CanonicalSearcher(text, search).find(0, matchEnd);
  if (position == Text::npos) return string(text);
  Text replacement = u"undefined";
  if (values.size() >= 2 && values[1]->isFunction()) {
    auto function = std::static_pointer_cast<APMPFunctionValue>(values[1]);
    ValuePtr arguments[] = {string(search), number(static_cast<double>(position)), string(text)};
    ValuePtr result = function->invokeWithArguments(arguments, scope, error);
    if (error.failed()) return undefined();
    replacement = result->stringValueOrError(error);
  } else if (values.size() >= 2) {
    replacement = values[1]->stringValueOrError(error);
  }
  if (error.failed()) return undefined();
  Text replaced = text;
  replaced.replace(position, matchEnd - position, replacement);
  return boundedString(std::move(replaced), error);
}

// The integer form, counted from the end when negative, clamped to 0 ... length.
double relative(const ValuePtr& value, double length, ErrorSlot& error) {
  double index = integerForm(value, error);
  if (index < 0) return std::max(index + length, 0.0);
  return std::min(index, length);
}

ValuePtr Slice(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  double length = static_cast<double>(text.size());
  double start = values.empty() ? 0 : relative(values[0], length, error);
  double end = values.size() < 2 ? length : relative(values[1], length, error);
  if (error.failed()) return undefined();
  if (end <= start) return string(Text());
  return string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

ValuePtr Split(const Text& text, Arguments values, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  if (text.empty() || values.empty()) {
    return APMPObjectManager::arrayValueWithArray({string(text)}, scope);
  }
  Text separator = textOf(values[0], error);
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  if (values.size() >= 2) limit = APMPToUInt32(values[1]->doubleValueOrError(error));
  if (error.failed()) return undefined();
  // Where the pieces cut: each piece ends at a separator or at the text's end. Past the
  // runtime's array limit the pieces are refused before any is made.
  // Each piece ends at a separator's start; the next begins at its end.
  std::vector<size_t> ends, nexts;
  script::CanonicalSearcher searcher(text, separator);
  if (separator.empty()) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(text.size(), limit));
    if (count > script::kMaxArrayLength) {
      error.setCode(script::kErrorArrayLength);
      return undefined();
    }
    if (!script::mayWork(count * script::kWorkPerValue, error)) return undefined();
    ends.resize(count);
    for (size_t i = 0; i < count; ++i) ends[i] = i + 1;
    nexts = ends;
  } else {
    for (size_t from = 0; ends.size() < limit;) {
      if (ends.size() == script::kMaxArrayLength) {
        error.setCode(script::kErrorArrayLength);
        return undefined();
      }
      size_t matchEnd = 0;
      size_t found = searcher.find(from, matchEnd);
      ends.push_back(found == Text::npos ? text.size() : found);
      nexts.push_back(found == Text::npos ? text.size() : matchEnd);
      if (found == Text::npos) break;
      from = matchEnd;
    }
  }
  if (!script::spendWork(ends.size() * script::kWorkPerValue, error)) return undefined();
  script::ValueList pieces;
  pieces.reserve(ends.size());
  size_t from = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    pieces.push_back(string(text.substr(from, ends[i] - from)));
    from = nexts[i];
  }
  return APMPObjectManager::arrayValueWithArray(std::move(pieces), scope);
}

ValuePtr Substring(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(values, 2, error)) return undefined();
  double length = static_cast<double>(text.size());
  double start = values.empty() ? 0 : integerForm(values[0], error);
  double end = values.size() < 2 ? length : integerForm(values[1], error);
  if (error.failed()) return undefined();
  start = clampTo(start, 0, length);
  end = clampTo(end, 0, length);
  if (end < start) std::swap(start, end);
  return string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// The full case mapping under `locale` ("" for none).
ValuePtr mapCase(const Text& text, Arguments values, ErrorSlot& error, bool upper,
                 const char* locale) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  script::noteText(text.size(), script::kMappedCodeUnitsPerWork);
  icu::UnicodeString mapped(text.data(), static_cast<int32_t>(text.size()));
  icu::Locale where(locale);
  if (upper) {
    mapped.toUpper(where);
  } else {
    mapped.toLower(where);
  }
  return boundedString(Text(mapped.getBuffer(), static_cast<size_t>(mapped.length())), error);
}

ValuePtr ToLowerCase(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  return mapCase(text, values, error, false, "");
}
ValuePtr ToUpperCase(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  return mapCase(text, values, error, true, "");
}
ValuePtr ToLocaleLowerCase(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  return mapCase(text, values, error, false, uloc_getDefault());
}
ValuePtr ToLocaleUpperCase(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  return mapCase(text, values, error, true, uloc_getDefault());
}

ValuePtr ToString(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  return string(text);
}

ValuePtr Trim(const Text& text, Arguments values, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(values, 0, error)) return undefined();
  size_t begin = 0, end = text.size();
  while (begin < end && script::isWhitespaceOrNewline(text[begin])) ++begin;
  while (end > begin && script::isWhitespaceOrNewline(text[end - 1])) --end;
  // The scan and the copy are the script's work.
  script::noteText(begin + (text.size() - end) + (end - begin), script::kSearchedCodeUnitsPerWork);
  return string(text.substr(begin, end - begin));
}

}  // namespace

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  static const APMPStringCommandEvaluator instance;
  return instance;
}

APMPStringCommandEvaluator::APMPStringCommandEvaluator()
    : handlers_{
          {APMPStringCommandCharAt, CharAt},
          {APMPStringCommandConcat, Concat},
          {APMPStringCommandHasOwnProperty, HasOwnProperty},
          {APMPStringCommandIndexOf, IndexOf},
          {APMPStringCommandLastIndexOf, LastIndexOf},
          {APMPStringCommandMatch, Match},
          {APMPStringCommandReplace, Replace},
          {APMPStringCommandSearch, Search},
          {APMPStringCommandSlice, Slice},
          {APMPStringCommandSplit, Split},
          {APMPStringCommandSubstring, Substring},
          {APMPStringCommandToLowerCase, ToLowerCase},
          {APMPStringCommandToLocaleLowerCase, ToLocaleLowerCase},
          {APMPStringCommandToString, ToString},
          {APMPStringCommandToUpperCase, ToUpperCase},
          {APMPStringCommandToLocaleUpperCase, ToLocaleUpperCase},
          {APMPStringCommandTrim, Trim},
      } {}

ValuePtr APMPStringCommandEvaluator::evaluateCommand(std::u16string_view name,
                                                     const script::Text& string,
                                                     Arguments arguments, const ScopePtr& scope,
                                                     ErrorSlot& error) const {
  // Method names are short: a longer name is no method, found without hashing it whole.
  auto it = name.size() <= kLongestMethodName ? handlers_.find(name) : handlers_.end();
  if (it == handlers_.end()) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  return it->second(string, values.span(), scope, error);
}
