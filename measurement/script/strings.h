// Text helpers the script commands share.
#pragma once

#include <string_view>

namespace script {

// The default string order of comparisons and sorting: case-sensitive, independent of locale,
// canonically equivalent texts equal, otherwise by code point. Answers -1, 0 or 1.
int compareStrings(std::u16string_view a, std::u16string_view b);

}  // namespace script
