// The process's standard streams at its edges: numbers 0 to 2 always taken, so that no file the
// application opens becomes its output, and an output that could not be written ends the run
// with an error.
#pragma once

namespace shell {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call first thing in main,
// before anything opens a file.
void openClosedStandardStreams();

// The exit status of a run that would end with `status`, once its output is checked: when a
// write to stdout failed, the failure is said on stderr (if it can be) and a run that would
// end with 0 ends with kExitOutput; any other status stands.
int withOutputChecked(int status);

}  // namespace shell
