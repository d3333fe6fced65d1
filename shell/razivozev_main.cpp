// The process entry: help and version answers; a refused data folder; a hand-over to the
// instance already running on the home; else the application main loop with the process
// arguments.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "shell/app_delegate.h"
#include "shell/command_line.h"
#include "shell/home_instance.h"
#include "shell/quit_signals.h"
#include "shell/standard_streams.h"

int main(int argc, char** argv) {
  // Before anything opens a file: a closed stream's number would make that file our output.
  shell::openClosedStandardStreams();
  // Before anything that starts a thread or stores something: a quit signal from the first
  // moment ends the run in order, not by the signal itself.
  shell::installQuitSignalHandlers();
  // Before anything runs a program: its exit status is the answer some calls give.
  shell::resetChildSignal();
  shell::declareLaunchSwitches();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto status = shell::answerCommandLine(arguments)) return shell::withOutputChecked(*status);
  if (auto status = shell::answerDataFolder(arguments)) return *status;
  // Held until the main loop has ended, so that no later launch is taken and then dropped.
  std::unique_ptr<platform::appkit::InstanceOwner> instance;
  if (auto status = shell::claimHome(arguments, &instance)) return *status;
  return shell::withOutputChecked(
      platform::appkit::ApplicationMain(argc, argv, [] { return shell::AppDelegate::make(); }));
}
