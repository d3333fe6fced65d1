/*
 * Runs the file location functions against real files below the test environment's roots. The path
 * tests compare strings, while the migration and deletion tests first lay out files or folders,
 * make the call and then look at what is left on disk. Both the answer and the surviving contents
 * are checked, since a refused migration must not lose the old file. Tests that need extended
 * attributes skip themselves where the file system has none.
 */
#include "measurement/base/file_locations.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"

namespace {

namespace fs = std::filesystem;

// Spells the folders out by hand instead of calling the functions under test, so a changed
// subfolder or extension shows up as a failure.
class FileLocationsTest : public apmtest::MeasurementTest {
 protected:
  fs::path measurementFolder() const {
    return env().roots().applicationSupport() / "Davazi" / "Measurement";
  }
  fs::path preferencesFile(const std::string& suite) const {
    return env().roots().preferences() / (suite + ".plist");
  }
};

void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the contents are written before
  // the next call looks at the file.
  std::ofstream(path, std::ios::binary) << contents;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file also reads as "", so the migration table checks existence separately.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileLocationsTest, PathsUnderTheHomeRoot) {
  const fs::path support = measurementFolder();
  const fs::path preferences = env().roots().preferences();
  struct Case {
    std::string got;
    std::string expected;
  };
  // The two dictionary rows expect the same path: the extension is added to the first name and not
  // doubled on the second.
  const std::vector<Case> cases = {
      {APMFilePathForDatabaseName("measurement.sql"), (support / "measurement.sql").string()},
      {APMFilePathForPersistentDictionaryName("com.davazi.dmp.measurement"),
       (support / "com.davazi.dmp.measurement.plist").string()},
      {APMFilePathForPersistentDictionaryName("com.davazi.dmp.measurement.plist"),
       (support / "com.davazi.dmp.measurement.plist").string()},
      {APMFilePathForPreferencesName("APMExperimentSuiteName"),
       (preferences / "APMExperimentSuiteName.plist").string()},
      {APMFilePathForDatabaseName(""), ""},
      {APMFilePathForPersistentDictionaryName(""), ""},
      {APMFilePathForPreferencesName(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(FileLocationsTest, NoHomeRootGivesEmptyPathsAndLogs) {
  // Only the home root is emptied; that alone must stop all three path functions.
  env().env().roots.home.clear();
  EXPECT_EQ(APMFilePathForDatabaseName("measurement.sql"), "");
  EXPECT_TRUE(logged().has(19001));
  EXPECT_EQ(APMFilePathForPersistentDictionaryName("x"), "");
  EXPECT_EQ(APMFilePathForPreferencesName("x"), "");
  EXPECT_TRUE(logged().has(19000));
  // Migration needs both paths, so it refuses before touching any file.
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary("x"));
}

TEST_F(FileLocationsTest, MigrationOfAnOldPreferencesFile) {
  const std::string suite = "com.davazi.dmp.measurement";
  struct Case {
    const char* name;
    const char* oldFile;  // nullptr: absent
    const char* newFile;  // nullptr: absent
    bool result;
    const char* newAfter;  // nullptr: absent
    bool oldRemains;
  };
  // Different contents, "old" and "new", show which file survived. When both exist the new one
  // keeps its text and the old one is gone.
  const std::vector<Case> cases = {
      {"nothing to move", nullptr, nullptr, true, nullptr, false},
      {"moved into a new folder", "old", nullptr, true, "old", false},
      {"the file already there wins", "old", "new", true, "new", false},
      {"only the new file", nullptr, "new", true, "new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left, so that a nullptr really means an absent file.
    fs::remove_all(env().roots().library());
    if (c.oldFile) put(preferencesFile(suite), c.oldFile);
    if (c.newFile) put(measurementFolder() / (suite + ".plist"), c.newFile);
    EXPECT_EQ(APMMigrateUserDefaultsToPersistentDictionary(suite), c.result);
    fs::path moved = measurementFolder() / (suite + ".plist");
    EXPECT_EQ(fs::exists(moved), c.newAfter != nullptr);
    if (c.newAfter) {
      EXPECT_EQ(get(moved), c.newAfter);
    }
    // No row keeps the old file, because all of them succeed; the refusals are tested separately
    // below.
    EXPECT_EQ(fs::exists(preferencesFile(suite)), c.oldRemains);
  }
}

TEST_F(FileLocationsTest, MigrationRefusesFoldersInTheWay) {
  const std::string suite = "s";
  // A folder named like the preferences file exists but cannot be migrated as a file.
  fs::create_directories(preferencesFile(suite));
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(suite));
  // The folder has to go before a file of the same name can be written.
  fs::remove_all(preferencesFile(suite));

  put(preferencesFile(suite), "old");
  // Now the folder stands at the destination. The old file must keep its contents, as the refusal
  // comes before any delete.
  fs::create_directories(measurementFolder() / "s.plist");
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(suite));
  EXPECT_EQ(get(preferencesFile(suite)), "old");
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(""));
}

TEST_F(FileLocationsTest, DeleteFileAndExcludeFromBackup) {
  platform::Status empty = APMDeleteFile("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 1);
  EXPECT_EQ(empty.error().description, "Received empty path for deleting file");

  // A file two levels down shows that the folder goes with all its contents.
  const fs::path folder = env().roots().home / "folder";
  put(folder / "inner" / "file", "x");
  EXPECT_TRUE(APMDeleteFile(folder.string()).ok());
  EXPECT_FALSE(fs::exists(folder));
  // The second delete finds nothing and must fail instead of passing silently.
  EXPECT_FALSE(APMDeleteFile(folder.string()).ok());

  // A missing file fails with a different code from the unsupported one, so it is reported as an
  // error.
  EXPECT_FALSE(APMExcludeFilePathFromBackup((env().roots().home / "missing").string()).ok());
  const fs::path file = env().roots().home / "kept";
  put(file, "x");
  EXPECT_FALSE(APMIsFilePathExcludedFromBackup(file.string()));
  // This holds with or without attribute support, since an unsupported file system also answers
  // success. Only reading the mark back tells the two apart, which is why the skip comes after it.
  EXPECT_TRUE(APMExcludeFilePathFromBackup(file.string()).ok());
  if (!APMIsFilePathExcludedFromBackup(file.string())) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
}

// A measurement folder that cannot be made (a file in its place) leaves the old preferences
// file where it was, to be moved at a later start.
TEST_F(FileLocationsTest, MigrationWithoutAFolderToMoveIntoKeepsTheOldFile) {
  const std::string suite = "com.davazi.dmp.measurement";
  put(preferencesFile(suite), "old");
  // Puts a plain file where the parent "Davazi" folder belongs, so "Measurement" cannot be created
  // below it.
  put(measurementFolder().parent_path(), "a file where the folder goes");
  EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(suite));
  // The folder is made before the move starts, so a failure there leaves the old text untouched.
  EXPECT_EQ(get(preferencesFile(suite)), "old");
}

// Only the attribute's value "false" marks a file as excluded from backup, and an empty path is
// refused.
TEST_F(FileLocationsTest, OnlyTheValueFalseExcludesFromBackup) {
  platform::Status empty = APMExcludeFilePathFromBackup("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 1);
  EXPECT_EQ(empty.error().description, "Received empty path for excluding from backup");

  const fs::path file = env().roots().home / "marked";
  put(file, "x");
  struct Case {
    std::string value;
    bool excluded;
  };
  // "falsey" and "fals" have six and four characters, so they fail on length; "true" and the empty
  // value show that having the attribute is not enough.
  for (const Case& c : std::vector<Case>{
           {"false", true}, {"true", false}, {"falsey", false}, {"fals", false}, {"", false}}) {
    SCOPED_TRACE(c.value);
    // Sets the attribute directly, because the function under test can only write "false". Each
    // pass replaces the value of the one before on the same file.
    if (::setxattr(file.c_str(), "user.xdg.robots.backup", c.value.data(), c.value.size(), 0) !=
        0) {
      GTEST_SKIP() << "this file system keeps no extended attributes";
    }
    EXPECT_EQ(APMIsFilePathExcludedFromBackup(file.string()), c.excluded);
  }
}

}  // namespace
