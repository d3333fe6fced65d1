#include "measurement/script/strings.h"

#include <unicode/stringoptions.h>
#include <unicode/unorm2.h>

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

int compareStrings(std::u16string_view a, std::u16string_view b) {
  noteText(a.size() + b.size());
  if (isPlain(a) && isPlain(b)) {
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  // As the code point order of both texts' decomposed forms, decomposing only where the texts
  // need it instead of building both forms whole.
  noteText(a.size() + b.size(), kMappedCodeUnitsPerWork);
  UErrorCode status = U_ZERO_ERROR;
  int32_t r = unorm_compare(a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), U_COMPARE_CODE_POINT_ORDER, &status);
  if (U_FAILURE(status)) {
    // Should ICU fail (no memory for a decomposition), the plain order.
    int plain = a.compare(b);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
  }
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

// Failure links of the pattern as `at(i)` reads it.
template <class At>
std::vector<uint32_t> failureLinks(size_t length, At at) {
  std::vector<uint32_t> links(length, 0);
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
size_t scan(size_t count, size_t from, size_t length, const std::vector<uint32_t>& links, Text text,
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

}  // namespace script
