/*
 * Decides, before the application starts, whether a launch ends here with an answer or goes on.
 * answerCommandLine sorts the arguments through parseCommandLine and prints the help, the version
 * or a usage error; answerDataFolder works out the home and has dataFolderProblem look for an
 * obstacle along its path. Both return an exit status when the launch is over and an empty
 * optional when it may continue. The data folder is only inspected here, not created, and the one
 * thing kept between calls is the constant set of switch names.
 */
#include "shell/command_line.h"

#include <cstdio>

#include "platform/env/env.h"
#include "platform/flutter/dart_script.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/launch_arguments.h"
#include "platform/foundation/standard_output.h"
#include "shell/home_instance.h"

namespace shell {

// Built on the first call and kept for the rest of the run, so callers may hold on to the
// reference. The transparent std::less<> allows a lookup by string_view or literal without
// building a std::string.
const std::set<std::string, std::less<>>& launchSwitches() {
  static const std::set<std::string, std::less<>> names = {
      "-RZRDebugEnabled",
      "-RZRDebugDisabled",
      "-RZRAnalyticsDebugEnabled",
      "-APMAnalyticsDebugEnabled",
      "-noRZRAnalyticsDebugEnabled",
      "-noAPMAnalyticsDebugEnabled",
      "-RZRAnalyticsVerboseLoggingEnabled",
      "-RZRAnalyticsVerboseLoggingDisabled",
      "-APMAnalyticsVerboseLoggingEnabled",
      "-APMAnalyticsVerboseLoggingDisabled",
      "-DebugDeferredDeepLink",
      "-DebugOnDeviceConversionMeasurement",
  };
  return names;
}

// Affects only the platform's reading of arguments: parseCommandLine lets these names through
// whether or not this has run, as they begin with a single dash.
void declareLaunchSwitches() { platform::setLaunchSwitches(launchSwitches()); }

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  // Index 0 is the program's own name. An empty list skips the loop and counts as Run.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // The known options have to be matched before the general "--" test below, which would refuse
    // them.
    if (a == "-h" || a == "--help") return {CommandLine::Action::Help, {}};
    if (a == "--version") return {CommandLine::Action::Version, {}};
    // "--" starts no launch argument the platform knows; a typo should not start the demo.
    if (a.size() > 2 && a.starts_with("--")) {
      // A bare "--" has size 2 and passes on to the application; "--versionx" has size 10 and ends
      // up here.
      return {CommandLine::Action::Usage, "unknown option " + a};
    }
  }
  return {};
}

// The values after the text fill its %ld places strictly in order, with the KB limit directly
// after the too-large status it belongs to. A new status needs its line and its argument at the
// same position, cast to long to match %ld.
std::string helpText() {
  return platform::format(
      "Usage: razivozev [URL...] [-key value...]\n"
      "       razivozev --help | --version\n"
      "\n"
      "Starts the application and runs its Dart-side script. Replies, calls and events go to\n"
      "stdout: readable lines and a closing summary on a terminal, one JSON object per line\n"
      "otherwise. Logs go to stderr.\n"
      "\n"
      "  URL           a link handed to the application, such as razivozev://welcome\n"
      "  -key value    a launch argument, read as a preference of that key; the debug\n"
      "                switches (-RZRDebugEnabled, -RZRAnalyticsDebugEnabled...) take no value\n"
      "  -h, --help    show this help and exit\n"
      "  --version     show the version and exit\n"
      "\n"
      "Environment:\n"
      "  RAZIVOZEV_HOME         data and preferences (default $XDG_DATA_HOME/razivozev,\n"
      "                         else ~/.local/share/razivozev)\n"
      "  RAZIVOZEV_BUNDLE       the application bundle (default: app/ beside the executable)\n"
      "  RAZIVOZEV_DART_SCRIPT  the Dart-side script (default: dart/main.json in the bundle)\n"
      "  RAZIVOZEV_SERVICES     one http://127.0.0.1:PORT base for every service address\n"
      "  RAZIVOZEV_SCREENS      a screen description file instead of the kernel's displays\n"
      "  RAZIVOZEV_STOREKIT     a JSON file of the store's products and purchase history\n"
      "  RAZIVOZEV_FRAME_PNG    where a texture step leaves the last frame it showed\n"
      "  RAZIVOZEV_LOG_DEBUG    1 to log debug entries as well\n"
      "\n"
      "The application runs once per RAZIVOZEV_HOME: a launch on a home whose instance is\n"
      "running hands its link to that instance and exits.\n"
      "\n"
      "Exit status:\n"
      "  %ld   the script ran to its end or quit, or the running instance took the launch\n"
      "  %ld   the script could not be read or is malformed\n"
      "  %ld   a step of a script with \"strict\": true got an error reply it was not marked\n"
      "      to expect (\"expectError\": true)\n"
      "  %ld  the command line was not understood\n"
      "  %ld  the launch's arguments are more than the running instance takes (%ld KB)\n"
      "  %ld  the data folder (RAZIVOZEV_HOME) cannot hold the data: it is a file or lies\n"
      "      under one, or it cannot be written or locked, or it was moved or removed\n"
      "      while the application ran\n"
      "  %ld  the output could not be written (a full device, a closed stdout)\n"
      "  %ld  the instance running on the home did not take the launch\n"
      "  128+N  quit by signal N: 130 an interrupt (Ctrl-C), 143 a terminate, 129 a hang-up\n",
      static_cast<long>(platform::flutter::kDartScriptExitDone),
      static_cast<long>(platform::flutter::kDartScriptExitBadScript),
      static_cast<long>(platform::flutter::kDartScriptExitUnexpectedError),
      static_cast<long>(kExitUsage), static_cast<long>(kExitLaunchTooLarge),
      static_cast<long>(platform::appkit::kMaxLaunchMessage / 1024),
      static_cast<long>(kExitDataFolder), static_cast<long>(kExitOutput),
      static_cast<long>(kExitInstanceUnanswered));
}

// A bundle that cannot be opened yields a text naming the path tried, not an error, so the caller
// prints the result either way.
std::string versionText(const std::filesystem::path& path) {
  auto bundle = platform::Bundle::atPath(path);
  if (!bundle.ok()) {
    return "razivozev (version unknown: no bundle at " + path.string() + ")";
  }
  // The build number is optional: with "2.4.1" and "241" the text is "razivozev 2.4.1 (241)", and
  // without a string value here the parentheses are left out.
  const auto& build = (*bundle)->objectForInfoDictionaryKey("CFBundleVersion");
  std::string text = "razivozev " + (*bundle)->shortVersionString();
  if (build.isString()) text += " (" + build.asString() + ")";
  return text;
}

std::optional<int> answerCommandLine(const std::vector<std::string>& arguments) {
  CommandLine command = parseCommandLine(arguments);
  switch (command.action) {
    case CommandLine::Action::Run:
      return std::nullopt;
    case CommandLine::Action::Help:
      platform::writeStandardOutput(helpText());
      return 0;
    case CommandLine::Action::Version:
      // The bundle is looked up only in this case, so the help does not depend on one. The status
      // is 0 even when the version is unknown.
      platform::writeStandardOutput(
          versionText(platform::defaultBundlePath(platform::readProcessInfo(arguments))) + "\n");
      return 0;
    case CommandLine::Action::Usage:
      // Goes to stderr so that stdout stays empty for whoever reads the output.
      std::fprintf(stderr, "razivozev: %s\nTry 'razivozev --help' for more.\n",
                   command.problem.c_str());
      return kExitUsage;
  }
  // Every action returns inside the switch; this line only gives the function a value after it.
  return std::nullopt;
}

// Walks from the home up towards the root. For "/a/regular/home" with a file at "/a/regular", the
// home itself is not found, its parent is, and the answer names that parent. An existing folder
// ends the walk with an empty answer, even if parts below it are still to be made.
std::string dataFolderProblem(const std::filesystem::path& home) {
  std::error_code ec;
  // The first part of the path that exists decides: the rest can still be made below it.
  for (std::filesystem::path part = home; !part.empty(); part = part.parent_path()) {
    // Follows links, so a link to an existing folder counts as a folder, and a dangling one
    // appears as missing until symlink_status looks at the link itself.
    const auto status = std::filesystem::status(part, ec);
    // A link to nothing: a folder made "through" it would land wherever it points.
    if (!std::filesystem::exists(status) &&
        std::filesystem::is_symlink(std::filesystem::symlink_status(part, ec))) {
      const auto target = std::filesystem::read_symlink(part, ec);
      return (part == home ? std::string("it") : part.string()) + " is a link to " +
             target.string() + ", which does not exist";
    }
    if (std::filesystem::exists(status)) {
      if (std::filesystem::is_directory(status)) return {};
      return part == home ? "it is a file, not a folder"
                          : part.string() + " is a file, not a folder";
    }
    // The root is its own parent, so without this the loop would not end there. A relative path
    // ends by running out of parts instead.
    if (part == part.parent_path()) break;
  }
  return {};
}

// Looks only at the kinds of things on the path. Write permission, free space and the databases
// are tested later, by homeDataProblem once claimHome owns the home.
std::optional<int> answerDataFolder(const std::vector<std::string>& arguments) {
  platform::ProcessInfo process = platform::readProcessInfo(arguments);
  const std::filesystem::path home = platform::defaultRoots(process).home;
  const std::string problem = dataFolderProblem(home);
  if (problem.empty()) return std::nullopt;
  // An empty RAZIVOZEV_HOME counts as not set, so the message does not blame the variable.
  const bool chosen = !process.env("RAZIVOZEV_HOME").empty();
  std::fprintf(stderr, "razivozev: cannot keep data in %s%s: %s\n", home.string().c_str(),
               chosen ? " (RAZIVOZEV_HOME)" : "", problem.c_str());
  return kExitDataFolder;
}

}  // namespace shell
