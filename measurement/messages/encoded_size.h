// The length of a message's encoding, counted without writing it: a size check before anything
// of a large message is copied or converted.
#pragma once

#include <cstddef>
#include <optional>

class NANOMessageBase;

namespace apmpb {

// Nothing when the message does not encode.
std::optional<size_t> encodedSize(const NANOMessageBase& message);

}  // namespace apmpb
