/*
 * Checks the command-line answers at two levels: by calling the parsing, text and folder functions
 * directly, and by running the built executable to see its real output and exit status. The direct
 * tests go through tables of cases, with SCOPED_TRACE naming the one that failed. Files, links and
 * bundles are made in temporary folders, while the help is also compared with the README in the
 * source tree.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "platform/flutter/dart_script.h"
#include "shell/app_process_test_support.h"
#include "shell/home_instance.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

using Action = CommandLine::Action;

// Covers both sides of the "--" rule: a lone "-" or "--" still runs the application, while a
// longer unknown option, even one that merely extends "--version", is refused.
TEST(CommandLine, HelpAndVersionAnswerAndUnknownOptionsAreRefused) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
  };
  const Case cases[] = {
      {{"razivozev"}, Action::Run},
      {{"razivozev", "razivozev://welcome"}, Action::Run},
      {{"razivozev", "-level_complete", "3"}, Action::Run},
      {{"razivozev", "-"}, Action::Run},
      {{"razivozev", "--"}, Action::Run},
      {{"razivozev", "--help"}, Action::Help},
      {{"razivozev", "-h"}, Action::Help},
      {{"razivozev", "razivozev://x", "--help"}, Action::Help},
      {{"razivozev", "--version"}, Action::Version},
      {{"razivozev", "--verbose"}, Action::Usage},
      {{"razivozev", "--versionx"}, Action::Usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    CommandLine command = parseCommandLine(c.arguments);
    EXPECT_EQ(command.action, c.action);
    if (c.action == Action::Usage) {
      // The problem must quote the option, which is looked for at index 1, so a new Usage case has
      // to put its bad option first.
      EXPECT_NE(command.problem.find(c.arguments[1]), std::string::npos);
    }
  }
}

TEST(CommandLine, HelpDocumentsEveryExitStatusAndVariable) {
  const std::string help = helpText();
  for (int status :
       {platform::flutter::kDartScriptExitDone, platform::flutter::kDartScriptExitBadScript,
        platform::flutter::kDartScriptExitUnexpectedError, kExitUsage, kExitDataFolder, kExitOutput,
        kExitInstanceUnanswered, kExitLaunchTooLarge}) {
    // The spaces on both sides make the status stand alone in its column; without them a one-digit
    // status would be found inside a longer number such as 128.
    EXPECT_NE(help.find("  " + std::to_string(status) + " "), std::string::npos) << status;
  }
  // Every variable the README tells users of is in the help too.
  std::ifstream readme(RAZIVOZEV_SOURCE_DIR "/README.md");
  // Stops here if the file cannot be opened, as an empty text would name no variable to compare.
  ASSERT_TRUE(readme);
  const std::string text(std::istreambuf_iterator<char>(readme), {});
  const std::regex variable("RAZIVOZEV_[A-Z_]+");
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), variable);
       it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  // Guards the loop below, which would pass without checking anything if the pattern matched
  // nothing.
  EXPECT_GE(named.size(), 7u) << "the README's list of variables was not found";
  for (const auto& name : named) EXPECT_NE(help.find(name), std::string::npos) << name;
}

// Uses a version and build unlike the executable's own 1.0.0 (1), so a fixed text could not pass.
// The missing bundle must still give a text.
TEST(CommandLine, TheVersionComesFromTheBundle) {
  testkit::TempDir dir("version");
  testkit::BundleBuilder(dir.path() / "app")
      .info("CFBundleShortVersionString", "2.4.1")
      .info("CFBundleVersion", "241")
      .build();
  EXPECT_EQ(versionText(dir.path() / "app"), "razivozev 2.4.1 (241)");
  EXPECT_NE(versionText(dir.path() / "missing").find("version unknown"), std::string::npos);
}

// Expects the version of the bundle the executable finds by itself, so a new application version
// means changing the table.
TEST(CommandLine, TheExecutableAnswersWithoutStartingTheApplication) {
  struct Case {
    const char* arguments;
    int status;
    const char* firstLine;  // of stdout
  };
  const Case cases[] = {
      {"--help", 0, "Usage: razivozev [URL...] [-key value...]"},
      {"--version", 0, "razivozev 1.0.0 (1)"},
      {"--no-such-option", kExitUsage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // The time limit ends a run that starts the application by mistake, so the test fails on its
    // status and does not hang.
    const auto run = testsupport::runCommand("timeout 20 '" RAZIVOZEV_EXECUTABLE "' " +
                                             std::string(c.arguments));
    EXPECT_EQ(run.status, c.status) << run.log;
    // Without a newline, find gives npos and substr keeps the whole output, so the empty
    // expectation also holds for a refusal that prints nothing on stdout.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.firstLine) << run.log;
  }
}

TEST(CommandLine, ADataFolderThatCannotBeAFolderEndsWithAClearMessage) {
  testkit::TempDir dir("data-folder");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(dir.path() / "regular") << "a file";
  std::filesystem::create_directories(dir.path() / "folder");
  // "gone" is never created, which leaves the link dangling.
  std::filesystem::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    const char* name;
    std::filesystem::path home;
    const char* problem;  // empty when the folder can be used
  };
  const Case cases[] = {
      {"a regular file", dir.path() / "regular", "it is a file, not a folder"},
      {"below a regular file", dir.path() / "regular" / "home", "is a file, not a folder"},
      {"an existing folder", dir.path() / "folder", ""},
      {"a folder still to make", dir.path() / "folder" / "new" / "home", ""},
      {"a link to nothing", dir.path() / "dangling", "it is a link to "},
      {"below a link to nothing", dir.path() / "dangling" / "home", "dangling is a link to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = dataFolderProblem(c.home);
    // An expected problem is matched in part, because the full text holds the temporary folder's
    // path; a usable folder must give exactly the empty string.
    if (*c.problem) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    } else {
      EXPECT_EQ(problem, "");
    }
  }

  // The executable says so on stderr, starts nothing and exits with its own status.
  FILE* out = popen(("RAZIVOZEV_HOME='" + (dir.path() / "regular").string() + "' timeout 20 '" +
                     RAZIVOZEV_EXECUTABLE "' 2>&1")
                        .c_str(),
                    "r");
  // The command is started through a shell with stderr joined to stdout, so the text read below
  // holds both.
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  // Called after reading to the end of the output, so the child is not cut off while writing. It
  // returns a wait status, whose exit code means something only once WIFEXITED holds.
  int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitDataFolder);
  // Exact equality on the joined streams also shows that nothing else was printed.
  EXPECT_EQ(text, "razivozev: cannot keep data in " + (dir.path() / "regular").string() +
                      " (RAZIVOZEV_HOME): it is a file, not a folder\n");
}

}  // namespace
}  // namespace shell
