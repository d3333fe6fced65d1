// The process entry: help and version answers, a refused data folder, else the application
// main loop with the process arguments.
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "shell/app_delegate.h"
#include "shell/command_line.h"
#include "shell/quit_signals.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto status = shell::answerCommandLine(arguments)) return *status;
  if (auto status = shell::answerDataFolder(arguments)) return *status;
  shell::installQuitSignalHandlers();
  return platform::appkit::ApplicationMain(argc, argv, [] { return shell::AppDelegate::make(); });
}
