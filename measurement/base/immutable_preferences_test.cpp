// Preference files that cannot be changed (the immutable flag, which stops even root): the
// migration into the measurement folder fails without losing either copy, and a preferences file
// that cannot be marked for backup exclusion says so and is tried again at the next save.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "testing/scoped_immutable.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSuite = "com.davazi.dmp.measurement";

void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ImmutablePreferencesTest : public apmtest::MeasurementTest {
 protected:
  fs::path oldFile() const { return APMFilePathForPreferencesName(kSuite); }
  fs::path newFile() const { return APMFilePathForPersistentDictionaryName(kSuite); }
};

TEST_F(ImmutablePreferencesTest, AMigrationThatCannotMoveOrDeleteTheOldFileKeepsBothCopies) {
  struct Case {
    const char* label;
    const char* newContents;  // nullptr: no file in the measurement folder yet
  };
  for (const Case& c : {Case{"nothing there yet", nullptr}, Case{"a newer copy there", "new"}}) {
    SCOPED_TRACE(c.label);
    fs::remove(newFile());
    put(oldFile(), "old");
    if (c.newContents) put(newFile(), c.newContents);
    testkit::ScopedImmutable locked(oldFile());
    if (!locked.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    EXPECT_FALSE(APMMigrateUserDefaultsToPersistentDictionary(kSuite));
    EXPECT_EQ(get(oldFile()), "old");
    EXPECT_EQ(fs::exists(newFile()), c.newContents != nullptr);
    if (c.newContents) {
      EXPECT_EQ(get(newFile()), c.newContents);
    }
    // Once the file can be changed again, the migration goes through.
    locked.release();
    EXPECT_TRUE(APMMigrateUserDefaultsToPersistentDictionary(kSuite));
    EXPECT_FALSE(fs::exists(oldFile()));
    EXPECT_EQ(get(newFile()), c.newContents ? c.newContents : "old");
  }
}

TEST_F(ImmutablePreferencesTest, AFileThatCannotBeExcludedFromBackupSaysSoAndIsTriedAgain) {
  env().env().defaults = std::make_shared<platform::PreferenceDomains>(
      env().roots().preferences(), testkit::ScopedEnv::kBundleIdentifier);
  APMUserDefaults defaults{std::string(kSuite)};
  defaults.setObject("kept", "key");
  defaults.synchronize();
  ASSERT_TRUE(fs::exists(oldFile()));
  ASSERT_TRUE(defaults.isPreferenceFileExcluded());
  // As a file written before exclusion was asked for.
  defaults.setIsPreferenceFileExcluded(false);
  ::removexattr(oldFile().c_str(), "user.xdg.robots.backup");

  testkit::ScopedImmutable locked(oldFile());
  if (!locked.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  EXPECT_FALSE(APMExcludeFilePathFromBackup(oldFile().string()).ok());
  env().log().clear();
  defaults.synchronize();
  env().drain();
  EXPECT_TRUE(env().log().contains("[I-ACS041000]"));
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());
  EXPECT_FALSE(APMIsFilePathExcludedFromBackup(oldFile().string()));

  locked.release();
  defaults.synchronize();
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  EXPECT_TRUE(APMIsFilePathExcludedFromBackup(oldFile().string()));
}

}  // namespace
