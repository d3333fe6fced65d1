// UTF-8 checks shared by the parsers and writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool isValid(std::string_view text);
// Appends `codePoint` encoded; invalid code points become U+FFFD.
void append(std::string& out, uint32_t codePoint);

}  // namespace platform::utf8
