#include "shell/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/standard_output.h"
#include "shell/command_line.h"

namespace shell {

void openClosedStandardStreams() {
  // The lowest free number is taken first, so each open lands on the stream it is for.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Open the other way round: reading a closed stdin or writing a closed stdout still fails
    // as it did, and is reported, but the number is no longer free for a file of the home.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

int withOutputChecked(int status) {
  const int error = platform::standardOutputError();
  if (error == 0) return status;
  std::fprintf(stderr, "razivozev: cannot write the output: %s\n", std::strerror(error));
  return status == 0 ? kExitOutput : status;
}

}  // namespace shell
