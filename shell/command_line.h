// What the executable does with its command line before the application starts: the help
// and version answers of a command-line program, and the refusal of options it does not know.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shell {

// The exit status for a command line that is not understood.
inline constexpr int kExitUsage = 64;
// The exit status when the data folder cannot hold the data (a file stands in its place, or
// it cannot be written or locked).
inline constexpr int kExitDataFolder = 73;
// The exit status when the output (stdout) could not be written.
inline constexpr int kExitOutput = 74;

struct CommandLine {
  enum class Action { Run, Help, Version, Usage };
  Action action = Action::Run;
  std::string problem;  // for Usage: what was not understood
};

// The debug switches the application reads from its command line: each takes no value, so a
// link after one ("-RZRAnalyticsDebugEnabled razivozev://x") is still a link.
const std::set<std::string, std::less<>>& launchSwitches();
// Tells the platform's reading of launch arguments about them; call first thing in main.
void declareLaunchSwitches();

// "-h"/"--help" and "--version" answer and exit; any other "--" option is not understood.
// Everything else (URLs, "-key value" launch arguments) goes to the application.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The help text, with the environment variables and exit statuses.
std::string helpText();

// "razivozev 1.0.0 (1)" from the Info.plist of the bundle at `bundle`, "razivozev (version
// unknown: ...)" when it cannot be read.
std::string versionText(const std::filesystem::path& bundle);

// Answers help, version and usage errors on stdout and stderr; the exit status when the
// application should not start.
std::optional<int> answerCommandLine(const std::vector<std::string>& arguments);

// Why `home` cannot be the data folder: it, or the nearest part of its path that exists, is
// not a folder. Empty when it can be (it may not exist yet).
std::string dataFolderProblem(const std::filesystem::path& home);

// Refuses, on stderr, a data folder that cannot be one, naming RAZIVOZEV_HOME when that chose
// it; the exit status when the application should not start.
std::optional<int> answerDataFolder(const std::vector<std::string>& arguments);

}  // namespace shell
