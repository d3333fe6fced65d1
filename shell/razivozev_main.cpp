// The process entry: help and version answers, else the application main loop with the
// process arguments.
#include <string>
#include <vector>

#include "platform/appkit/application.h"
#include "shell/app_delegate.h"
#include "shell/command_line.h"
#include "shell/quit_signals.h"

int main(int argc, char** argv) {
  if (auto status = shell::answerCommandLine(std::vector<std::string>(argv, argv + argc))) {
    return *status;
  }
  shell::installQuitSignalHandlers();
  return platform::appkit::ApplicationMain(argc, argv, [] { return shell::AppDelegate::make(); });
}
