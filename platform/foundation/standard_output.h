// The run's output on stdout. Each write is flushed at once, and the first one that fails is
// kept, so that a run whose output was lost (a full device, a closed stream) can end with an
// error instead of reporting success.
#pragma once

#include <string_view>

namespace platform {

// Writes `text` to stdout and flushes it; false when not all of it got there.
bool writeStandardOutput(std::string_view text);

// The error number of the first write to stdout that failed; 0 while none has.
int standardOutputError();

}  // namespace platform
