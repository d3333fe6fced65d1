// A home whose data folders or databases cannot be written is refused before anything runs,
// with the place and the reason, rather than run a launch that could store nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/app_process_test_support.h"
#include "shell/command_line.h"
#include "shell/home_instance.h"
#include "testing/temp_dir.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

const fs::path kMeasurement = "Library/Application Support/Davazi/Measurement";

// Places no user may write, root included: directories of the kernel's settings refuse every
// write, and a setting of mode 0444 refuses its owner's too.
const fs::path kUnwritableFolder = "/proc/sys/kernel";
const fs::path kUnwritableFile = "/proc/sys/kernel/osrelease";

TEST(UnusableHome, AHomeWhoseDataCannotBeWrittenIsRefusedWithThePlaceAndTheReason) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& home)> spoil;
    std::function<std::string(const fs::path& home)> problem;  // what the launch says
  };
  const Case cases[] = {
      {"a file where the caches folder goes",
       [](const fs::path& home) {
         fs::create_directories(home / "Library");
         std::ofstream(home / "Library/Caches") << "in the way";
       },
       [](const fs::path& home) { return (home / "Library/Caches").string(); }},
      {"a caches folder no one may write in",
       [](const fs::path& home) {
         fs::create_directories(home / "Library");
         fs::create_directory_symlink(kUnwritableFolder, home / "Library/Caches");
       },
       [](const fs::path& home) {
         return "cannot write in " + (home / "Library/Caches").string() + ": Permission denied";
       }},
      {"a measurement database no one may write",
       [](const fs::path& home) {
         fs::create_directories(home / kMeasurement);
         fs::create_symlink(kUnwritableFile, home / kMeasurement / "davazi-app-measurement.sql");
       },
       [](const fs::path& home) {
         return "cannot write " + (home / kMeasurement / "davazi-app-measurement.sql").string() +
                ": Permission denied";
       }},
  };
  ASSERT_TRUE(fs::is_directory(kUnwritableFolder));
  ASSERT_TRUE(fs::is_regular_file(kUnwritableFile));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::TempDir dir("unusable-home");
    const fs::path home = dir / "home";
    c.spoil(home);
    const std::string expected = c.problem(home);
    const std::string problem = homeDataProblem(platform::Roots{home});
    EXPECT_NE(problem.find(expected), std::string::npos) << problem;

    // The application says so on stderr, with the home it was given, and exits with the
    // status of a data folder it cannot use; it wrote no preferences.
    const fs::path errors = dir / "stderr.txt";
    testsupport::AppOutput run = testsupport::runForJsonLines(
        "RAZIVOZEV_HOME='" + home.string() + "' timeout 60 '" RAZIVOZEV_EXECUTABLE "' 2>'" +
        errors.string() + "'");
    EXPECT_EQ(run.status, kExitDataFolder);
    EXPECT_TRUE(run.lines.empty());
    std::ifstream in(errors);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(
        said.rfind("razivozev: cannot keep data in " + home.string() + " (RAZIVOZEV_HOME): ", 0),
        0u)
        << said;
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(home / "Library/Preferences/com.razivozev.app.plist"));
  }
}

}  // namespace
}  // namespace shell
