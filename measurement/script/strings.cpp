#include "measurement/script/strings.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "measurement/script/native_work.h"

namespace script {

namespace {

// Below U+00C0 no character has a canonical decomposition, so such texts are already in
// normal form.
bool isPlain(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0xC0; });
}

icu::UnicodeString normalized(std::u16string_view text) {
  icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return alias;
  if (nfd->isNormalized(alias, status) && U_SUCCESS(status)) return alias;
  status = U_ZERO_ERROR;
  icu::UnicodeString result = nfd->normalize(alias, status);
  return U_SUCCESS(status) ? result : alias;
}

}  // namespace

int compareStrings(std::u16string_view a, std::u16string_view b) {
  noteText(a.size() + b.size());
  if (isPlain(a) && isPlain(b)) {
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  noteText(a.size() + b.size(), kMappedCodeUnitsPerWork);
  int8_t r = normalized(a).compareCodePointOrder(normalized(b));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

// Failure links of the pattern as `at(i)` reads it.
template <class At>
std::vector<size_t> failureLinks(size_t length, At at) {
  std::vector<size_t> links(length, 0);
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && at(i) != at(k)) k = links[k - 1];
    if (at(i) == at(k)) ++k;
    links[i] = k;
  }
  return links;
}

// The first `i` in [from, count) where the pattern starts, reading text and pattern through
// `text(i)` and `pattern(i)`; `count` if none.
template <class Text, class Pattern>
size_t scan(size_t count, size_t from, size_t length, const std::vector<size_t>& links, Text text,
            Pattern pattern) {
  for (size_t i = from, k = 0; i < count; ++i) {
    while (k > 0 && text(i) != pattern(k)) k = links[k - 1];
    if (text(i) == pattern(k)) ++k;
    if (k == length) return i + 1 - length;
  }
  return count;
}

}  // namespace

TextSearcher::TextSearcher(std::u16string_view pattern)
    : pattern_(pattern),
      forward_(failureLinks(pattern.size(), [pattern](size_t i) { return pattern[i]; })) {}

size_t TextSearcher::find(std::u16string_view text, size_t from) const {
  size_t length = pattern_.size();
  if (from > text.size()) return npos;
  if (length == 0) return from;
  if (text.size() - from < length) return npos;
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
