/*
 * Implements the shared conversions between bytes, UTF-8 text, scalar values and URL queries. One
 * strict UTF-8 decoder stands behind the length, prefix, bit and UTF-32 helpers, so they agree on
 * where a character ends. Helpers that need real scalars refuse bad text as a whole, while those
 * that only measure or cut step over a bad byte as one unit. The query parser and the query
 * builder both work on dictionary values and share no state.
 */
#include "measurement/base/extensions.h"

#include <vector>

#include "platform/appkit/application.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/url.h"

namespace {

// Decodes one scalar value at `i`; nullopt (and one byte consumed) for invalid UTF-8.
std::optional<char32_t> decodeOne(std::string_view s, size_t& i) {
  // The caller must pass an `i` inside the text, since this reads without a bounds check.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t n = 0;
  char32_t cp = 0;
  // The smallest value that needs this many bytes; anything below it is an overlong form. C0 AF
  // decodes to 0x2F, which is under 0x80 and so is refused.
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // The last continuation byte would be at i + n. For "a" followed by C3, i is 1 and n is 1, so
  // index 2 is past the end of the two bytes.
  if (i + n >= s.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded on its own
      // next: C3 followed by "a" counts as two.
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += n + 1;
  return cp;
}

}  // namespace

platform::Bytes apm_MD5Data(const platform::Bytes& data) { return platform::crypto::md5(data); }

uint64_t apm_64LeastSignificantBits(const platform::Bytes& data) {
  // Ten bytes start at index 2; eight or fewer start at 0, which also keeps the subtraction from
  // wrapping.
  size_t start = data.size() > 8 ? data.size() - 8 : 0;
  uint64_t v = 0;
  for (size_t i = start; i < data.size(); ++i) v = (v << 8) | data[i];
  return v;
}

uint64_t apm_64LSBMD5(const platform::Bytes& data) {
  return apm_64LeastSignificantBits(apm_MD5Data(data));
}

std::string APMNetworkURLEncode(const platform::Value& object) {
  return platform::percentEncode(object.description(), platform::URLCharacterSet::queryAllowed());
}

std::string apm_queryString(const platform::Value& dictionary) {
  std::string out;
  const platform::Map* map = dictionary.mapIf();
  if (!map) return out;
  for (const auto& [key, value] : *map) {
    // After the first pair `out` holds at least "=", so even an empty key and value are followed
    // by a separator.
    if (!out.empty()) out += '&';
    out += APMNetworkURLEncode(key);
    out += '=';
    out += APMNetworkURLEncode(value);
  }
  return out;
}

platform::Value apm_dictionaryWithHttpArgumentsString(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t amp = text.find('&', start);
    pieces.push_back(text.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  platform::Value out = platform::Value::map();
  // Goes from the last piece to the first, so an earlier pair overwrites a later one: "a=1&b&a=2"
  // sets a to 2, then b, then a to 1.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    if (piece.empty()) continue;
    // Only the first "=" splits, so "t=a=b" gives the key t and the value "a=b"; a piece without
    // one is a key with an empty value.
    size_t eq = piece.find('=');
    std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string k = apm_stringByUnescapingFromURLArgument(key).value_or("");
    std::string v = apm_stringByUnescapingFromURLArgument(value).value_or("");
    out.set(k, v);
  }
  return out;
}

bool isBitEnabledAtIndex(std::string_view bits, int64_t index) {
  // This length counts an astral character as two, so it can exceed the number of scalars; the
  // second range check below covers that gap before indexing.
  if (index < 0 || static_cast<uint64_t>(index) >= apm_UTF16Length(bits)) return false;
  // The bit strings the engine receives are ASCII; a non-ASCII text is read by scalar value.
  auto scalars = apm_UTF32String(bits);
  if (!scalars) return false;
  if (static_cast<uint64_t>(index) >= scalars->size()) return false;
  return (*scalars)[static_cast<size_t>(index)] == U'1';
}

std::optional<std::string> apm_MD5String(std::string_view text) {
  // The decoded text is dropped; the hash is taken over the UTF-8 bytes themselves.
  if (!apm_UTF32String(text)) return std::nullopt;
  return platform::crypto::hex(platform::crypto::md5(text));
}

std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    // Must come before the percent decoding, or a "+" that was sent as %2B would turn into a space
    // as well.
    if (c == '+') c = ' ';
  }
  return platform::percentDecode(plus);
}

size_t apm_UTF32Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, without the full decode
      ++i;
    } else {
      (void)decodeOne(text, i);
    }
    ++count;
  }
  return count;
}

size_t apm_UTF16Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    auto cp = decodeOne(text, i);
    // Scalars from U+10000 up take a surrogate pair; a bad byte counts as one unit.
    count += (cp && *cp >= 0x10000) ? 2 : 1;
  }
  return count;
}

std::string apm_UTF32Prefix(std::string_view text, size_t count) {
  size_t i = 0;
  // Bad bytes use up one of the count each and are copied unchanged, so the cut never falls inside
  // a valid character.
  for (size_t n = 0; n < count && i < text.size(); ++n) (void)decodeOne(text, i);
  return std::string(text.substr(0, i));
}

std::optional<std::u32string> apm_UTF32String(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto cp = decodeOne(text, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

bool apm_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes) {
  auto scalars = apm_UTF32String(text);
  // Everything is checked before the first write, so a refused call leaves the buffer as it was. A
  // null buffer passes only for an empty text.
  if (!scalars || scalars->size() * 4 > maxBytes || (!buffer && !scalars->empty())) return false;
  size_t o = 0;
  for (char32_t c : *scalars) {
    // Lowest byte first: U+1F600 is written as 00 F6 01 00.
    for (int k = 0; k < 4; ++k) buffer[o++] = static_cast<uint8_t>((c >> (8 * k)) & 0xFF);
  }
  return true;
}

const char* APMApplicationDidBecomeActiveNotification() {
  return platform::appkit::NSApplicationDidBecomeActiveNotification;
}
const char* APMApplicationDidFinishLaunchingNotification() {
  return platform::appkit::NSApplicationDidFinishLaunchingNotification;
}
const char* APMApplicationWillResignActiveNotification() {
  return platform::appkit::NSApplicationWillResignActiveNotification;
}
const char* APMApplicationWindowDidResignKeyNotification() {
  return "NSWindowDidResignKeyNotification";
}
