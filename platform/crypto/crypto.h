// Digests, secure random bytes and base64 over OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform::crypto {

Bytes md5(const uint8_t* data, size_t size);
Bytes sha1(const uint8_t* data, size_t size);
Bytes sha256(const uint8_t* data, size_t size);
Bytes sha384(const uint8_t* data, size_t size);

inline Bytes md5(const Bytes& data) { return md5(data.data(), data.size()); }
inline Bytes sha1(const Bytes& data) { return sha1(data.data(), data.size()); }
inline Bytes sha256(const Bytes& data) { return sha256(data.data(), data.size()); }
inline Bytes sha384(const Bytes& data) { return sha384(data.data(), data.size()); }
// Digests of a text's UTF-8 bytes.
Bytes md5(std::string_view text);
Bytes sha1(std::string_view text);
Bytes sha256(std::string_view text);
Bytes sha384(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex(const uint8_t* data, size_t size);
inline std::string hex(const Bytes& data) { return hex(data.data(), data.size()); }

// Fills `out` from the operating system's cryptographic generator. The process aborts
// rather than hand out predictable bytes when no generator answers.
void secureRandomBytes(uint8_t* out, size_t size);
Bytes secureRandomBytes(size_t size);

enum class Base64Alphabet {
  Standard,  // "+" and "/"
  UrlSafe,   // "-" and "_"
};

std::string base64Encode(const uint8_t* data, size_t size,
                         Base64Alphabet alphabet = Base64Alphabet::Standard, bool padding = true);
inline std::string base64Encode(const Bytes& data,
                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                bool padding = true) {
  return base64Encode(data.data(), data.size(), alphabet, padding);
}
// Accepts the text with or without its "=" padding. Characters outside the alphabet
// (whitespace included), misplaced or surplus padding and impossible lengths give nullopt.
std::optional<Bytes> base64Decode(std::string_view text,
                                  Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace platform::crypto
