#include "measurement/script/strings.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "measurement/script/native_work.h"

namespace script {

namespace {

// Below U+00C0 no character has a canonical decomposition, so such texts are already in
// normal form.
bool isPlain(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0xC0; });
}

}  // namespace

namespace {

// The canonical decomposition of `text` as code points: each character's full decomposition,
// then every run of combining marks put in canonical order. Sorting each run keeps the cost
// near linear, where reordering by insertion (as the library's normaliser does) grows with the
// square of a run's length.
using Points = std::basic_string<char32_t, std::char_traits<char32_t>, Allocator<char32_t>>;

Points decomposed(std::u16string_view text, const icu::Normalizer2& nfd) {
  Points out;
  out.reserve(text.size());
  icu::UnicodeString mapping;
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    if (nfd.isInert(c) || !nfd.getDecomposition(c, mapping)) {
      out.push_back(static_cast<char32_t>(c));
      continue;
    }
    for (int32_t j = 0; j < mapping.length();) {
      UChar32 m = mapping.char32At(j);
      out.push_back(static_cast<char32_t>(m));
      j += U16_LENGTH(m);
    }
  }
  // Each mark's class once; a run sorts as (class, position, code point) keys.
  List<uint8_t> classes(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    classes[i] = u_getCombiningClass(static_cast<UChar32>(out[i]));
  }
  List<uint64_t> keys;
  for (size_t i = 0; i < out.size();) {
    if (classes[i] == 0) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < out.size() && classes[end] != 0) ++end;
    if (end - i > 1) {
      keys.clear();
      for (size_t k = i; k < end; ++k) {
        keys.push_back(uint64_t{classes[k]} << 56 | uint64_t{k - i} << 21 | out[k]);
      }
      std::sort(keys.begin(), keys.end());
      for (size_t k = i; k < end; ++k) out[k] = static_cast<char32_t>(keys[k - i] & 0x1FFFFF);
    }
    i = end;
  }
  return out;
}

}  // namespace

int compareStrings(std::u16string_view a, std::u16string_view b, ErrorSlot& error) {
  noteText(a.size() + b.size());
  if (isPlain(a) && isPlain(b)) {
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !nfd) {
    // Should ICU fail to load its data, the plain order.
    int plain = a.compare(b);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
  }
  // What both texts share up to a normalisation boundary compares equal: only the rest is
  // decomposed.
  size_t shared = static_cast<size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(std::min(a.size(), b.size())),
                    b.begin())
          .first -
      a.begin());
  auto boundaryAt = [nfd](std::u16string_view text, size_t i) {
    if (i >= text.size()) return true;
    if (U16_IS_TRAIL(text[i]) && i > 0 && U16_IS_LEAD(text[i - 1])) return false;
    UChar32 c;
    U16_GET(text.data(), 0, i, text.size(), c);
    return static_cast<bool>(nfd->hasBoundaryBefore(c));
  };
  while (shared > 0 && !(boundaryAt(a, shared) && boundaryAt(b, shared))) --shared;
  a.remove_prefix(shared);
  b.remove_prefix(shared);
  // As the code point order of both texts' canonical decompositions, each built whole.
  uint64_t work = (a.size() + b.size()) * kWorkPerDecomposedCodeUnit;
  if (!mayWork(work, error)) return 0;
  noteWork(work);
  int r = decomposed(a, *nfd).compare(decomposed(b, *nfd));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

// Failure links of the pattern as `at(i)` reads it.
template <class At>
List<uint32_t> failureLinks(size_t length, At at) {
  List<uint32_t> links(length, 0);
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && at(i) != at(k)) k = links[k - 1];
    if (at(i) == at(k)) ++k;
    links[i] = static_cast<uint32_t>(k);
  }
  return links;
}

// The first `i` in [from, count) where the pattern starts, reading text and pattern through
// `text(i)` and `pattern(i)`; `count` if none.
template <class Text, class Pattern>
size_t scan(size_t count, size_t from, size_t length, const List<uint32_t>& links, Text text,
            Pattern pattern) {
  for (size_t i = from, k = 0; i < count; ++i) {
    while (k > 0 && text(i) != pattern(k)) k = links[k - 1];
    if (text(i) == pattern(k)) ++k;
    if (k == length) return i + 1 - length;
  }
  return count;
}

}  // namespace

TextSearcher::TextSearcher(std::u16string_view pattern) : pattern_(pattern) {}

size_t TextSearcher::find(std::u16string_view text, size_t from) const {
  size_t length = pattern_.size();
  if (from > text.size()) return npos;
  if (length == 0) return from;
  if (text.size() - from < length) return npos;
  if (forward_.empty()) {
    forward_ = failureLinks(length, [this](size_t i) { return pattern_[i]; });
  }
  size_t found = scan(
      text.size(), from, length, forward_, [text](size_t i) { return text[i]; },
      [this](size_t i) { return pattern_[i]; });
  return found == text.size() ? npos : found;
}

size_t TextSearcher::findLast(std::u16string_view text, size_t end) const {
  size_t length = pattern_.size();
  end = std::min(end, text.size());
  if (length == 0) return end;
  if (end < length) return npos;
  if (backward_.empty()) {
    backward_ = failureLinks(length, [this, length](size_t i) { return pattern_[length - 1 - i]; });
  }
  // The first match of the reversed pattern in the reversed text before `end`.
  size_t found = scan(
      end, 0, length, backward_, [text, end](size_t i) { return text[end - 1 - i]; },
      [this, length](size_t i) { return pattern_[length - 1 - i]; });
  return found == end ? npos : end - found - length;
}

namespace {

// The canonical form of `text` in code units, with the position in `text` each unit came from
// and whether a whole character starts there (a character with no mark of class zero first).
void canonicalForm(std::u16string_view text, const icu::Normalizer2& nfd, Text& units,
                   List<uint32_t>* origins, List<char>* boundaries) {
  List<char32_t> points;
  List<uint32_t> from;
  List<char> first;
  points.reserve(text.size());
  icu::UnicodeString mapping;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    if (nfd.isInert(c) || !nfd.getDecomposition(c, mapping)) {
      points.push_back(static_cast<char32_t>(c));
      from.push_back(static_cast<uint32_t>(start));
      first.push_back(1);
      continue;
    }
    for (int32_t j = 0; j < mapping.length();) {
      UChar32 m = mapping.char32At(j);
      points.push_back(static_cast<char32_t>(m));
      from.push_back(static_cast<uint32_t>(start));
      first.push_back(j == 0);
      j += U16_LENGTH(m);
    }
  }
  // Marks in canonical order, each run sorted by (class, position).
  List<uint8_t> classes(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    classes[i] = u_getCombiningClass(static_cast<UChar32>(points[i]));
  }
  List<std::pair<uint64_t, size_t>> keys;
  for (size_t i = 0; i < points.size();) {
    if (classes[i] == 0) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < points.size() && classes[end] != 0) ++end;
    if (end - i > 1) {
      keys.clear();
      for (size_t k = i; k < end; ++k) keys.emplace_back(uint64_t{classes[k]} << 32 | (k - i), k);
      std::sort(keys.begin(), keys.end());
      List<char32_t> runPoints;
      List<uint32_t> runFrom;
      for (const auto& key : keys) {
        runPoints.push_back(points[key.second]);
        runFrom.push_back(from[key.second]);
      }
      for (size_t k = i; k < end; ++k) {
        points[k] = runPoints[k - i];
        from[k] = runFrom[k - i];
      }
    }
    i = end;
  }
  units.clear();
  units.reserve(points.size());
  if (origins) origins->clear();
  if (boundaries) boundaries->clear();
  for (size_t i = 0; i < points.size(); ++i) {
    char16_t pair[2];
    size_t count = 0;
    UBool unused = false;
    U16_APPEND(pair, count, 2, static_cast<UChar32>(points[i]), unused);
    (void)unused;
    for (size_t k = 0; k < count; ++k) {
      units.push_back(pair[k]);
      if (origins) origins->push_back(from[i]);
      if (boundaries) boundaries->push_back(k == 0 && classes[i] == 0 && first[i]);
    }
  }
  if (boundaries) boundaries->push_back(1);
}

}  // namespace

CanonicalSearcher::CanonicalSearcher(std::u16string_view text, std::u16string_view pattern)
    : text_(text), pattern_(pattern) {
  if (isPlain(text) && isPlain(pattern)) return;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || !nfd) return;  // without ICU's data, exact matching
  noteWork(pattern.size() * kWorkPerDecomposedCodeUnit);
  canonical_ = true;
  canonicalForm(pattern, *nfd, patternUnits_, nullptr, nullptr);
}

void CanonicalSearcher::makeWholeForm() const {
  if (whole_) return;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  noteWork(text_.size() * kWorkPerDecomposedCodeUnit);
  canonicalForm(text_, *nfd, textUnits_, &origins_, &boundaries_);
  // Marks put in order may come from different characters: positions are kept rising, which
  // leaves every character's start (where a match may begin or end) as it is.
  for (size_t i = 1; i < origins_.size(); ++i) origins_[i] = std::max(origins_[i], origins_[i - 1]);
  whole_ = true;
}

namespace {
// Code units decomposed at a time by a forward search, before the piece is stretched to the
// next place where no mark can reorder across.
constexpr size_t kPieceUnits = 4096;
}  // namespace

size_t CanonicalSearcher::findStreaming(size_t from, size_t& end) const {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // Pieces start and end where the normaliser has a boundary: there no run of marks crosses,
  // so each piece's canonical form is the whole form's part for it, and the piece's end is a
  // character's start.
  auto boundaryAt = [&](size_t i) {
    if (i == 0 || i >= text_.size()) return true;
    if (U16_IS_TRAIL(text_[i]) && U16_IS_LEAD(text_[i - 1])) return false;
    UChar32 c;
    U16_GET(text_.data(), 0, i, text_.size(), c);
    return static_cast<bool>(nfd->hasBoundaryBefore(c));
  };
  from = std::min(from, text_.size());
  size_t start = from;
  while (!boundaryAt(start)) {
    noteWork(1);
    --start;
  }
  const size_t length = patternUnits_.size();
  List<uint32_t> links = failureLinks(length, [this](size_t i) { return patternUnits_[i]; });
  // The units of the piece, after those kept from before (as many as a match may reach back).
  Text units;
  List<uint32_t> origins;
  List<char> boundaries;
  Text pieceUnits;
  List<uint32_t> pieceOrigins;
  List<char> pieceBoundaries;
  uint32_t highest = 0;
  size_t k = 0;
  while (start < text_.size()) {
    size_t stop = std::min(start + kPieceUnits, text_.size());
    while (!boundaryAt(stop)) ++stop;
    noteWork((stop - start) * kWorkPerDecomposedCodeUnit);
    canonicalForm(text_.substr(start, stop - start), *nfd, pieceUnits, &pieceOrigins,
                  &pieceBoundaries);
    // Keep the tail a match ending in this piece may start in.
    size_t keep = std::min(units.size(), length);
    units.erase(0, units.size() - keep);
    origins.erase(origins.begin(), origins.end() - static_cast<ptrdiff_t>(keep));
    boundaries.erase(boundaries.begin(), boundaries.end() - static_cast<ptrdiff_t>(keep));
    size_t first = units.size();
    for (size_t i = 0; i < pieceUnits.size(); ++i) {
      highest = std::max(highest, static_cast<uint32_t>(start + pieceOrigins[i]));
      units.push_back(pieceUnits[i]);
      origins.push_back(highest);
      boundaries.push_back(pieceBoundaries[i]);
    }
    noteText(pieceUnits.size() + length, kSearchedCodeUnitsPerWork);
    for (size_t i = first; i < units.size(); ++i) {
      while (k > 0 && units[i] != patternUnits_[k]) k = links[k - 1];
      if (units[i] == patternUnits_[k]) ++k;
      if (k < length) continue;
      k = links[k - 1];
      size_t at = i + 1 - length;
      size_t after = i + 1;
      // The piece's end is a character's start, as is the text's.
      bool endsWhole = after == units.size() || boundaries[after];
      if (origins[at] >= from && boundaries[at] && endsWhole) {
        end = after == units.size() ? stop : origins[after];
        return origins[at];
      }
    }
    start = stop;
  }
  return npos;
}

size_t CanonicalSearcher::find(size_t from, size_t& end) const {
  // An empty pattern matches where the search starts, with length 0: a replacement's empty
  // search text matches at the text's start, even before a mark that opens the text.
  if (pattern_.empty()) {
    end = std::min(from, text_.size());
    return end;
  }
  if (canonical_) return findStreaming(from, end);
  size_t found = TextSearcher(pattern_).find(text_, from);
  noteText(
      (found == npos ? text_.size() : found) - std::min(from, text_.size()) + 2 * pattern_.size(),
      kSearchedCodeUnitsPerWork);
  end = found == npos ? npos : found + pattern_.size();
  return found;
}

size_t CanonicalSearcher::findLast(size_t limit, size_t& end) const {
  if (canonical_) makeWholeForm();
  if (!canonical_) {
    size_t found = TextSearcher(pattern_).findLast(text_, limit);
    noteText(limit + 2 * pattern_.size(), kSearchedCodeUnitsPerWork);
    end = found == npos ? npos : found + pattern_.size();
    return found;
  }
  // Matches that end at or before `limit`: their canonical end is at most the first unit that
  // came from `limit` or later.
  size_t stopLimit = static_cast<size_t>(
      std::lower_bound(origins_.begin(), origins_.end(), static_cast<uint32_t>(limit)) -
      origins_.begin());
  TextSearcher searcher(patternUnits_);
  while (true) {
    size_t found =
        stopLimit >= patternUnits_.size() ? searcher.findLast(textUnits_, stopLimit) : npos;
    noteText(stopLimit + 2 * patternUnits_.size(), kSearchedCodeUnitsPerWork);
    if (found == npos) return npos;
    size_t stop = found + patternUnits_.size();
    if (boundaries_[found] && boundaries_[stop]) {
      end = stop == textUnits_.size() ? text_.size() : origins_[stop];
      return origins_[found];
    }
    if (stop == 0) return npos;
    stopLimit = stop - 1;
  }
}

}  // namespace script
