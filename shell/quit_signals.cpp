#include "shell/quit_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/appkit/application.h"
#include "platform/env/env.h"

namespace shell {

void installQuitSignalHandlers() {
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGHUP);
  // Threads started later inherit the mask, so only the waiter below ever takes them.
  if (pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr) != 0) return;
  std::thread([quitSignals] {
    for (;;) {
      int received = 0;
      if (sigwait(&quitSignals, &received) != 0) return;
      // A program ended by a signal answers 128 and the signal's number, as the shell expects
      // of one that quit on it (130 for an interrupt, 143 for a terminate).
      platform::Env::current().mainQueue()->async([received] {
        platform::appkit::Application::sharedApplication()->terminate(128 + received);
      });
    }
  }).detach();
}

}  // namespace shell
