// The signals a desktop application quits on (interrupt, terminate, hang-up) end the
// application the way its Quit does, on the main queue, instead of killing the process; the
// exit status is the shell's for that signal (128 and its number).
#pragma once

namespace shell {

// Call first thing in main, before any thread starts, so that every thread leaves the signals
// to the one that waits for them.
void installQuitSignalHandlers();

}  // namespace shell
