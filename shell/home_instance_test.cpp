#include "shell/home_instance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

const fs::path kMeasurement = "Library/Application Support/Davazi/Measurement";
const fs::path kExperiments = kMeasurement / "davazi_experimentation_database.sql";

// Whether SQLite itself can make and write a database at `path`.
bool sqliteCanWrite(const fs::path& path) {
  sqlite3* db = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const bool ok = opened == SQLITE_OK &&
                  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  fs::remove(path);
  return ok;
}

// A home path of exactly `length` characters below `base`, made of folders short enough for
// the file system.
fs::path homeOfLength(const fs::path& base, size_t length) {
  fs::path home = base;
  // Each folder takes its name and a separator: none may leave a single character to fill.
  for (size_t left = length - home.string().size(); left > 1;) {
    size_t name = std::min<size_t>(left - 1, 200);
    if (left - name - 1 == 1) --name;
    home /= std::string(name, 'h');
    left -= name + 1;
  }
  return home;
}

TEST(HomeData, AHomeIsRefusedExactlyWhenItsLongestDatabasePathIsTooLongForSQLite) {
  testkit::TempDir dir{"home-length"};
  // The experiments database has the longest path of the application's databases.
  const size_t suffix = 1 + kExperiments.string().size();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  const size_t limit = static_cast<size_t>(vfs->mxPathname);
  // Around the limit less the longest suffix of the files SQLite keeps beside a database.
  for (size_t databasePath : {limit - 10, limit - 9, limit - 8, limit - 7, limit, limit + 80}) {
    SCOPED_TRACE(databasePath);
    platform::Roots roots{homeOfLength(dir.path(), databasePath - suffix)};
    ASSERT_EQ((roots.home / kExperiments).string().size(), databasePath);
    const std::string problem = homeDataProblem(roots);
    const bool writable = sqliteCanWrite(roots.home / kExperiments);
    EXPECT_EQ(problem.empty(), writable) << problem;
    if (!writable) {
      EXPECT_NE(problem.find("is longer than a database may have"), std::string::npos) << problem;
    }
  }
  // A short home reached through a link is no long path.
  fs::create_directories(dir / "real-home");
  fs::create_directory_symlink(dir / "real-home", dir / "linked-home");
  EXPECT_EQ(homeDataProblem(platform::Roots{dir / "linked-home"}), "");
  // The 440-character home of a deep profile folder is among the refused ones.
  EXPECT_NE(homeDataProblem(platform::Roots{homeOfLength(dir.path(), 440)}), "");
}

TEST(HomeData, WhatInterruptedWritesLeftBesideTheApplicationsFilesIsRemovedAndNothingElse) {
  testkit::TempDir home{"home-leftovers"};
  const fs::path heartbeats = "Library/Application Support/davazi-heartbeat-storage";
  const fs::path uploads = "Library/Application Support/DVU/Network/DVUNetworkTemporaryDirectory";
  struct Case {
    fs::path file;
    bool removed;
  };
  const Case cases[] = {
      {"Library/Preferences/.com.example.game.plist.a1B2c3", true},
      {kMeasurement / ".com.example.state.plist.Zz09Yy", true},
      {heartbeats / ".heartbeats-app_1_ios_abc.Q7w8E9", true},
      {uploads / ".DVUUpload_temp_8F2A.x0x0x0", true},
      // The files themselves, and what the application did not write.
      {"Library/Preferences/com.example.game.plist", false},
      {heartbeats / "heartbeats-app_1_ios_abc", false},
      {kMeasurement / ".davazi-app-measurement.sql.a1B2c3", false},
      {"Library/Preferences/.notes.txt.a1B2c3", false},
      {heartbeats / ".other-file.a1B2c3", false},
      {"Library/Keychains/.login.db.a1B2c3", false},
      {"Library/Caches/.media.plist.a1B2c3", false},
      {".com.example.game.plist.a1B2c3", false},
  };
  for (const auto& c : cases) {
    fs::create_directories((home / c.file).parent_path());
    std::ofstream(home / c.file) << "partial";
  }
  removeInterruptedWrites(platform::Roots{home.path()});
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(home / c.file), !c.removed) << c.file;
  }
}

}  // namespace
}  // namespace shell
