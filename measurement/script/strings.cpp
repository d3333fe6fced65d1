#include "measurement/script/strings.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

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
  if (isPlain(a) && isPlain(b)) {
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  int8_t r = normalized(a).compareCodePointOrder(normalized(b));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace script
