// The signals a desktop application quits on (interrupt, terminate, hang-up) end the
// application the way its Quit does, on the main queue, instead of killing the process; the
// exit status is the shell's for that signal (128 and its number). One the process inherits
// as ignored (a hang-up under nohup, an interrupt in a background job) stays ignored.
#pragma once

namespace shell {

// Call first thing in main, before any thread starts, so that every thread leaves the signals
// to the one that waits for them.
void installQuitSignalHandlers();

// Sets SIGCHLD back to its default when the process inherited it ignored (as some launchers and
// services start programs): ignored, the kernel reaps each child at once and no exit status of
// a program we run (the URL opener) can be read. Call first thing in main.
void resetChildSignal();

// While one lives, a quit signal ends the process at once with its status: for a launch that
// only waits for the running instance to take it, which has nothing to finish and no main loop
// yet. A quit signal that came before is answered the same way when it is made.
class QuitAtOnce {
 public:
  QuitAtOnce();
  ~QuitAtOnce();
  QuitAtOnce(const QuitAtOnce&) = delete;
  QuitAtOnce& operator=(const QuitAtOnce&) = delete;
};

}  // namespace shell
