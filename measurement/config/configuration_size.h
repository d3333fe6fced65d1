// The largest measurement configuration the engine takes, its event-editing programs included;
// a larger one, or a larger program, is refused before it is decoded, as one that does not parse.
#pragma once

#include <cstdint>

inline constexpr uint64_t kAPMConfigMaximumBytes = 4 << 20;
