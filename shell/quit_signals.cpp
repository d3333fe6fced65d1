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
      platform::Env::current().mainQueue()->async(
          [] { platform::appkit::Application::sharedApplication()->terminate(0); });
    }
  }).detach();
}

}  // namespace shell
