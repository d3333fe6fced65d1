// Text helpers the script commands share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/error.h"
#include "measurement/script/memory_resource.h"

namespace script {

// The default string order of comparisons and sorting: case-sensitive, independent of locale,
// canonically equivalent texts equal, otherwise by code point. Answers -1, 0 or 1; past what
// the statement may still do, 0 with code 18.
int compareStrings(std::u16string_view a, std::u16string_view b, ErrorSlot& error);

// Literal search for one pattern, in time linear in the text and the pattern whatever they
// hold (the standard library's searchers build their tables in time quadratic in the pattern,
// and a plain find compares text by pattern).
class TextSearcher {
 public:
  static constexpr size_t npos = std::u16string_view::npos;
  // The pattern must outlive the searcher.
  explicit TextSearcher(std::u16string_view pattern);
  // The first occurrence at or after `from`, or npos. An empty pattern is found at `from`.
  size_t find(std::u16string_view text, size_t from = 0) const;
  // The last occurrence that ends at or before `end`, or npos.
  size_t findLast(std::u16string_view text, size_t end) const;

 private:
  std::u16string_view pattern_;
  // For each prefix, the length of its longest proper prefix that is also its suffix, forward
  // and for the reversed pattern; each made when first needed. Patterns are far shorter than
  // 2^32 code units (the runtime's text limit).
  mutable List<uint32_t> forward_;
  mutable List<uint32_t> backward_;
};

// The default string matching of indexOf, lastIndexOf, replace and split: canonically
// equivalent texts match ("e" with a combining acute matches a precomposed "é"), and a match
// covers whole characters with all their marks. Positions are the receiver's code units.
class CanonicalSearcher {
 public:
  static constexpr size_t npos = std::u16string_view::npos;
  // Both must outlive the searcher.
  CanonicalSearcher(std::u16string_view text, std::u16string_view pattern);
  // The first match starting at or after `from`, or npos; `end` is where it ends. An empty
  // pattern matches at `from` itself.
  size_t find(size_t from, size_t& end) const;
  // The last match that ends at or before `limit`, or npos.
  size_t findLast(size_t limit, size_t& end) const;

 private:
  // Builds the whole text's canonical form, for a search backwards.
  void makeWholeForm() const;
  // A forward search that decomposes the text a piece at a time from `from`: its working
  // memory is a piece and the pattern, whatever the text's length.
  size_t findStreaming(size_t from, size_t& end) const;

  std::u16string_view text_;
  std::u16string_view pattern_;
  bool canonical_ = false;
  // The canonical forms, with the receiver's position each unit came from and where whole
  // characters start (one more entry than units). Several times the text's own size, so held
  // in the runtime's counted memory, and made only for a search backwards.
  mutable bool whole_ = false;
  mutable Text textUnits_;
  Text patternUnits_;
  mutable List<uint32_t> origins_;
  mutable List<char> boundaries_;
};

}  // namespace script
