#include "shell/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/appkit/application.h"
#include "platform/env/env.h"

namespace shell {

namespace {

std::atomic<bool> quitAtOnce{false};
// The last quit signal taken, 0 before any.
std::atomic<int> quitSignal{0};

// A program ended by a signal answers 128 and the signal's number, as the shell expects of one
// that quit on it (130 for an interrupt, 143 for a terminate).
[[noreturn]] void endAtOnce(int signal) { ::_exit(128 + signal); }

bool inheritedAsIgnored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installQuitSignalHandlers() {
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  // A blocked signal is kept for sigwait even when its action is to ignore it: one the parent
  // set aside (nohup, a background job) is left unblocked, so that it stays ignored.
  bool any = false;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (inheritedAsIgnored(signal)) continue;
    sigaddset(&quitSignals, signal);
    any = true;
  }
  if (!any) return;
  // Threads started later inherit the mask, so only the waiter below ever takes them.
  if (pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr) != 0) return;
  std::thread([quitSignals] {
    for (;;) {
      int received = 0;
      if (sigwait(&quitSignals, &received) != 0) return;
      quitSignal = received;
      if (quitAtOnce) endAtOnce(received);
      platform::Env::current().mainQueue()->async([received] {
        platform::appkit::Application::sharedApplication()->terminate(128 + received);
      });
    }
  }).detach();
}

void resetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // No SA_NOCLDWAIT either: that too leaves nothing to wait for.
  ::sigaction(SIGCHLD, &action, nullptr);
}

QuitAtOnce::QuitAtOnce() {
  quitAtOnce = true;
  if (const int received = quitSignal) endAtOnce(received);
}

QuitAtOnce::~QuitAtOnce() { quitAtOnce = false; }

}  // namespace shell
