// The process entry: the application main loop with the process arguments.
#include "platform/appkit/application.h"
#include "shell/app_delegate.h"

int main(int argc, char** argv) {
  return platform::appkit::ApplicationMain(argc, argv, [] { return shell::AppDelegate::make(); });
}
