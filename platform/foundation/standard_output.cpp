/*
 * Writes and flushes text to stdout, remembering the first failure in one process-wide atomic.
 */
#include "platform/foundation/standard_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

std::atomic<int>& firstError() {
  static std::atomic<int> error{0};
  return error;
}

}  // namespace

bool writeStandardOutput(std::string_view text) {
  errno = 0;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  if (!written) {
    int expected = 0;
    // The exchange succeeds only while 0 is stored, so later failures never replace the first.
    firstError().compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  return written;
}

int standardOutputError() { return firstError().load(); }

}  // namespace platform
