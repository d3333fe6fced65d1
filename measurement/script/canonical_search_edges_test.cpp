// Searches over texts whose characters are composed: an empty pattern is never found, and a
// pattern that matches only part of a character is no match.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

TEST(ScriptCanonicalSearch, EmptyPatternsAndPartsOfCharactersInComposedTexts) {
  const char* composed = "caf\xC3\xA9";     // é as one character
  const char* decomposed = "cafe\xCC\x81";  // e and a combining acute accent
  struct Case {
    const char* what;
    ValuePtr statement;
    std::string text;
  } cases[] = {
      {"an empty pattern from the start", Method(composed, "indexOf", ""), "-1"},
      {"an empty pattern from the end", Method(composed, "lastIndexOf", ""), "-1"},
      {"an empty pattern in a decomposed text", Method(decomposed, "lastIndexOf", ""), "-1"},
      {"a letter that is only part of the last character", Method(composed, "lastIndexOf", "e"),
       "-1"},
      {"the same letter forward", Method(composed, "indexOf", "e"), "-1"},
      {"the whole character in its other form", Method(decomposed, "lastIndexOf", "\xC3\xA9"), "3"},
      {"a plain letter before it", Method(composed, "lastIndexOf", "f"), "2"},
      // An empty search text of a replacement matches at the start, whatever the text.
      {"an empty search text replaced", Method(composed, "replace", "", "<"), "<caf\xC3\xA9"},
      {"an empty search text replaced in a decomposed text", Method(decomposed, "replace", "", "<"),
       "<cafe\xCC\x81"},
      // Even where the text opens with a mark, which starts no character of its own.
      {"an empty search text replaced before an opening mark",
       Method("\xCC\x81"
              "abc",
              "replace", "", "<"),
       "<\xCC\x81"
       "abc"},
      {"an empty search text replaced in a text of marks alone",
       Method("\xCC\x81\xCC\x81", "replace", "", "<"), "<\xCC\x81\xCC\x81"},
      {"a pattern longer, once composed, than the text before the start",
       Method("x\xC3\xA9", "lastIndexOf", "\xC3\xA9", 0), "-1"},
      {"a split at every character", Method(Method(composed, "split", ""), "join", "|"),
       "c|a|f|\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run({c.statement}).text(), c.text);
  }
}

}  // namespace
