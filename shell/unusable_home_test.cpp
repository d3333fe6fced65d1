// A home whose data folders or databases cannot be written is refused before anything runs,
// with the place and the reason, rather than run a launch that could store nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

// Every path where the application keeps a store, and every kind of thing that is no file,
// there: the start ends before anything is answered, with the place and what stands there. A
// FIFO would otherwise block the start or a worker for good, and a folder or a device would
// take events the run cannot keep while answering them with success.
// Launches the application on a home with a script that logs one event and quits.
std::function<testsupport::AppOutput(const fs::path& home)> launcherLoggingOneEvent(
    const fs::path& dir) {
  const fs::path script = dir / "log.json";
  std::ofstream(script) << R"({"steps": [
    {"message": "dev.flutter.pigeon.rozororu_analytics_platform_interface.RozororuAnalyticsHostApi.logEvent",
     "value": [{"eventName": "level_complete", "parameters": {"score": 42}}]},
    {"quit": true}]})";
  return [script](const fs::path& home) {
    // A bound for a run that hangs, far past what a start takes.
    return testsupport::runForJsonLines("RAZIVOZEV_HOME='" + home.string() +
                                        "' RAZIVOZEV_DART_SCRIPT='" + script.string() +
                                        "' timeout -s KILL 60 '" RAZIVOZEV_EXECUTABLE "'");
  };
}

TEST(UnusableHome, AStorePathHoldingNoFileEndsTheStartWithThePlace) {
  const fs::path preferences = "Library/Preferences";
  const fs::path stores[] = {
      kMeasurement / "com.davazi.dmp.measurement.plist",
      preferences / "com.razivozev.app.plist",
      preferences / "APMAnalyticsSuiteName.plist",
      preferences / "com.rozororu.RZRInstallations.plist",
      kMeasurement / "davazi-app-measurement.sql",
      kMeasurement / "davazi-app-measurement.sql-shm",
      kMeasurement / "davazi-app-measurement.sql-reserve",
      kMeasurement / "davazi_experimentation_database.sql",
      "Library/Keychains/login.db",
      "Library/Application Support/davazi-heartbeat-storage/heartbeats-1_1234567890_macos_0",
  };
  struct Kind {
    const char* label;
    std::function<void(const fs::path& at)> make;
    const char* said;
  };
  const Kind kinds[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "a folder"},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); },
       "a device"},
  };
  testkit::TempDir dir("store-no-file");
  const auto launch = launcherLoggingOneEvent(dir.path());
  int homes = 0;
  for (const auto& store : stores) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(store.string() + " holding " + kind.label);
      const fs::path home = dir / ("home-" + std::to_string(homes++));
      fs::create_directories((home / store).parent_path());
      kind.make(home / store);
      const std::string expected = (home / store).string() + " is " + kind.said + ", not a file";
      EXPECT_EQ(homeDataProblem(platform::Roots{home}), expected);

      const testsupport::AppOutput run = launch(home);
      EXPECT_EQ(run.status, kExitDataFolder) << run.log;
      EXPECT_TRUE(run.lines.empty()) << "nothing answered, logEvent least of all";
      EXPECT_NE(run.log.find("razivozev: cannot keep data in " + home.string() +
                             " (RAZIVOZEV_HOME): " + expected),
                std::string::npos)
          << run.log;
    }
  }

  // The same launch on a home whose stores are files, or not made yet, runs and answers.
  const fs::path home = dir / "home-with-files";
  fs::create_directories(home / kMeasurement);
  std::ofstream(dir / "elsewhere.plist") << "";
  fs::create_symlink(dir / "elsewhere.plist", home / kMeasurement / stores[0].filename());
  EXPECT_EQ(homeDataProblem(platform::Roots{home}), "");
  const testsupport::AppOutput run = launch(home);
  EXPECT_EQ(run.status, 0) << run.log;
  const auto logged = std::find_if(run.lines.begin(), run.lines.end(), [](const auto& line) {
    return line["step"] == platform::Value(0);
  });
  ASSERT_NE(logged, run.lines.end()) << run.log;
  EXPECT_EQ((*logged)["reply"], platform::Value::list({platform::Value()}));
}

// SQLite opens a database's journals without following links, and the application its upload
// reserve: a link there, to a file or to nothing, would refuse every write of the run, leaving
// analytics off or uploads waiting for good while every call is answered. The start refuses it
// with the place. The journals SQLite looks for are those beside the file a database's link
// leads to.
TEST(UnusableHome, ALinkWhereAFileIsOpenedWithoutFollowingLinksEndsTheStartWithThePlace) {
  const fs::path database = kMeasurement / "davazi-app-measurement.sql";
  struct Place {
    const char* label;
    std::function<fs::path(const fs::path& home)> make;  // the place, with what leads to it
  };
  const Place places[] = {
      {"the database's log",
       [&](const fs::path& home) { return home / (database.string() + "-wal"); }},
      {"the database's log index",
       [&](const fs::path& home) { return home / (database.string() + "-shm"); }},
      {"the database's rollback journal",
       [&](const fs::path& home) { return home / (database.string() + "-journal"); }},
      {"the experiments database's log",
       [](const fs::path& home) {
         return home / kMeasurement / "davazi_experimentation_database.sql-wal";
       }},
      {"the keychain file's journal",
       [](const fs::path& home) { return home / "Library/Keychains/login.db-journal"; }},
      {"the upload reserve",
       [&](const fs::path& home) { return home / (database.string() + "-reserve"); }},
      {"the log beside the file the database's link leads to",
       [&](const fs::path& home) {
         fs::create_directories(home / "elsewhere");
         std::ofstream(home / "elsewhere/measurement.sql") << "";
         fs::create_symlink(home / "elsewhere/measurement.sql", home / database);
         return home / "elsewhere/measurement.sql-wal";
       }},
  };
  struct Kind {
    const char* label;
    std::function<void(const fs::path& home, const fs::path& at)> make;
  };
  const Kind kinds[] = {
      {"a link to a file in the home",
       [](const fs::path& home, const fs::path& at) {
         std::ofstream(home / "Library/target") << "";
         fs::create_symlink(home / "Library/target", at);
       }},
      {"a link to a file out of the home",
       [](const fs::path& home, const fs::path& at) {
         std::ofstream(home.parent_path() / "outside") << "";
         fs::create_symlink(home.parent_path() / "outside", at);
       }},
      {"a link to nothing",
       [](const fs::path&, const fs::path& at) { fs::create_symlink("no-such-file", at); }},
  };
  testkit::TempDir dir("linked-store");
  const auto launch = launcherLoggingOneEvent(dir.path());
  int homes = 0;
  for (const auto& place : places) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(place.label) + " holding " + kind.label);
      const fs::path home = dir / ("home-" + std::to_string(homes++)) / "home";
      fs::create_directories(home / kMeasurement);
      fs::create_directories(home / "Library/Keychains");
      const fs::path at = place.make(home);
      kind.make(home, at);
      const std::string expected = at.string() + " is a link, not a file";
      EXPECT_EQ(homeDataProblem(platform::Roots{home}), expected);

      const testsupport::AppOutput run = launch(home);
      EXPECT_EQ(run.status, kExitDataFolder) << run.log;
      EXPECT_TRUE(run.lines.empty()) << "nothing answered, logEvent least of all";
      EXPECT_NE(run.log.find("razivozev: cannot keep data in " + home.string() +
                             " (RAZIVOZEV_HOME): " + expected),
                std::string::npos)
          << run.log;
    }
  }

  // A database reached through a link runs, with its journals beside the file it leads to; a
  // link beside the database's own link is no journal of it.
  const fs::path home = dir / "home-through-a-link" / "home";
  fs::create_directories(home / kMeasurement);
  fs::create_directories(home / "elsewhere");
  const fs::path target = home / "elsewhere/measurement.sql";
  auto tables = [&] {
    sqlite3* db = nullptr;
    int64_t found = -1;
    if (sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* count = nullptr;
      sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name = 'raw_events'", -1,
                         &count, nullptr);
      if (count && sqlite3_step(count) == SQLITE_ROW) found = sqlite3_column_int64(count, 0);
      sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return found;
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (what TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(tables(), 0);
  fs::create_symlink(target, home / database);
  fs::create_symlink("no-such-file", home / (database.string() + "-wal"));
  EXPECT_EQ(homeDataProblem(platform::Roots{home}), "");
  const testsupport::AppOutput run = launch(home);
  EXPECT_EQ(run.status, 0) << run.log;
  ASSERT_EQ(run.lines.size(), 1u) << run.log;
  EXPECT_EQ(run.lines[0]["reply"], platform::Value::list({platform::Value()}));
  EXPECT_EQ(tables(), 1) << "the database went on in the file the link leads to";
  EXPECT_EQ(run.log.find("Failed to start Analytics"), std::string::npos) << run.log;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A home whose device filled up after an earlier launch stored its data: the launch is refused
// at start and says why, the stored database is left as it was (nothing set aside), and once
// space returns the next launch runs on it. The device is a small memory file system mounted
// in a mount namespace of the launch's own, so nothing outside the test sees it.
TEST(UnusableHome, AHomeOnAFullDeviceIsRefusedAtStartAndItsDataKeptForWhenSpaceReturns) {
  testkit::TempDir dir("full-home");
  const fs::path home = dir / "home";
  const fs::path seed = dir / "seed";
  fs::create_directories(home);
  fs::create_directories(seed / kMeasurement);
  const fs::path stored = kMeasurement / "davazi-app-measurement.sql";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((seed / stored).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (what TEXT); INSERT INTO kept VALUES ('rows')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = contents(seed / stored);
  const fs::path script = dir / "quit.json";
  std::ofstream(script) << R"({"steps": [{"quit": true}]})";

  const std::string launch = "RAZIVOZEV_HOME='" + home.string() + "' RAZIVOZEV_DART_SCRIPT='" +
                             script.string() + "' timeout 60 '" RAZIVOZEV_EXECUTABLE "'";
  const std::string shell =
      "mount -t tmpfs -o size=" + std::to_string(2 * kLaunchRoom / 1024) + "k,mode=0700 tmpfs '" +
      home.string() + "' || exit 99; " + "cp -a '" + seed.string() + "/.' '" + home.string() +
      "/' || exit 98; " + "head -c " + std::to_string(4 * kLaunchRoom / 1024) + "k /dev/zero > '" +
      home.string() + "/filler' 2>/dev/null; " + launch + " 2>'" + (dir / "full.txt").string() +
      "'; echo $? > '" + (dir / "full-status").string() + "'; " + "cp '" +
      (home / stored).string() + "' '" + (dir / "after.sql").string() + "'; " + "ls -a '" +
      (home / kMeasurement).string() + "' > '" + (dir / "listed").string() + "'; " + "rm '" +
      home.string() + "/filler'; " + launch + " 2>'" + (dir / "spaced.txt").string() +
      "' >/dev/null; echo $? > '" + (dir / "spaced-status").string() + "'";
  const fs::path wrapper = dir / "full-home.sh";
  std::ofstream(wrapper) << shell << "\n";
  const int wrapped =
      std::system(("unshare -m sh '" + wrapper.string() + "' >/dev/null 2>&1").c_str());
  if (!WIFEXITED(wrapped) || WEXITSTATUS(wrapped) == 99 || !fs::exists(dir / "full-status")) {
    GTEST_SKIP() << "no mount namespace with a memory file system here";
  }

  EXPECT_EQ(contents(dir / "full-status"), std::to_string(kExitDataFolder) + "\n");
  const std::string said = contents(dir / "full.txt");
  EXPECT_NE(said.find("razivozev: cannot keep data in " + home.string() + " (RAZIVOZEV_HOME): "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("no space left on the device"), std::string::npos) << said;
  EXPECT_EQ(contents(dir / "after.sql"), before);
  EXPECT_EQ(contents(dir / "listed").find(".damaged"), std::string::npos)
      << contents(dir / "listed");

  EXPECT_EQ(contents(dir / "spaced-status"), "0\n") << contents(dir / "spaced.txt");
}

}  // namespace
}  // namespace shell
