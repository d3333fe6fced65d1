// Preference changes that could not be saved are kept in memory and go to disk with the next
// write that succeeds; a clear takes them too; each preferences folder that fails is reported
// once; and without a preferences store every call answers nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "platform/defaults/defaults.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kSuite = "APMExperimentSuiteName";

class UnsavedPreferencesTest : public apmtest::MeasurementTest {
 protected:
  // A preferences folder that cannot be written: a file stands in its place.
  fs::path unwritableFolder(const std::string& name) {
    const fs::path folder = env().roots().home / name;
    EXPECT_TRUE(apmtest::makeUnwritable(folder, apmtest::UnwritableFolder::FileInPlace));
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        folder, testkit::ScopedEnv::kBundleIdentifier);
    return folder;
  }
  static Value onDisk(const fs::path& folder, const std::string& key) {
    platform::PreferenceDomains reread(folder, testkit::ScopedEnv::kBundleIdentifier);
    return reread.get(kSuite, key);
  }
  size_t reports() {
    env().drain();
    size_t lines = 0;
    for (const auto& text : env().log().texts()) lines += text.find("[I-ACS041005]") != text.npos;
    return lines;
  }
};

TEST_F(UnsavedPreferencesTest, KeptChangesGoToDiskWithTheNextWriteThatSucceeds) {
  const fs::path folder = unwritableFolder("Preferences-kept");
  APMUserDefaults defaults{std::string(kSuite)};
  defaults.setObject("gold", "tier");
  defaults.setInteger(3, "count");
  defaults.removeObjectForKey("count");
  EXPECT_EQ(defaults.stringForKey("tier"), "gold");
  EXPECT_TRUE(defaults.objectForKey("count").isNull());

  apmtest::makeWritable(folder);
  // No synchronize: one write that succeeds takes the kept ones along.
  defaults.setObject("blue", "colour");
  EXPECT_EQ(onDisk(folder, "colour"), Value("blue"));
  EXPECT_EQ(onDisk(folder, "tier"), Value("gold"));
  EXPECT_TRUE(onDisk(folder, "count").isNull());
}

TEST_F(UnsavedPreferencesTest, AClearRemovesKeptChangesAsWellAsStoredOnes) {
  const fs::path folder = env().roots().home / "Preferences-clear";
  apmtest::makeWritable(folder);
  env().env().defaults =
      std::make_shared<platform::PreferenceDomains>(folder, testkit::ScopedEnv::kBundleIdentifier);
  APMUserDefaults defaults{std::string(kSuite)};
  defaults.setObject("stored", "old");
  ASSERT_EQ(onDisk(folder, "old"), Value("stored"));

  // The folder breaks: the next change is kept in memory only.
  fs::remove_all(folder);
  ASSERT_TRUE(apmtest::makeUnwritable(folder, apmtest::UnwritableFolder::FileInPlace));
  defaults.setObject("kept", "new");
  ASSERT_EQ(defaults.stringForKey("new"), "kept");

  apmtest::makeWritable(folder);
  defaults.clearAllData();
  EXPECT_TRUE(defaults.objectForKey("new").isNull());
  EXPECT_TRUE(defaults.objectForKey("old").isNull());
  EXPECT_TRUE(onDisk(folder, "new").isNull());
  // A later successful write does not bring the cleared change back.
  defaults.setObject("fresh", "later");
  EXPECT_TRUE(onDisk(folder, "new").isNull());
  EXPECT_EQ(onDisk(folder, "later"), Value("fresh"));
}

TEST_F(UnsavedPreferencesTest, EachFolderThatCannotBeWrittenIsReportedOnce) {
  env().log().clear();
  // All of them alive at once, as when several suites' objects fail side by side.
  std::vector<std::shared_ptr<platform::PreferenceDomains>> alive;
  for (const char* name : {"Preferences-a", "Preferences-b", "Preferences-a"}) {
    SCOPED_TRACE(name);
    unwritableFolder(name);
    alive.push_back(env().env().defaults);
    APMUserDefaults defaults{std::string(kSuite)};
    for (int i = 0; i < 3; ++i) defaults.setInteger(i, "n");
  }
  // Three preferences objects (the third for the first folder again) each report once.
  EXPECT_EQ(reports(), 3u);
}

TEST_F(UnsavedPreferencesTest, ASynchronizeThatCannotReadTheFileSaysSoAndKeepsTheChanges) {
  const fs::path folder = env().roots().home / "Preferences-sync";
  apmtest::makeWritable(folder);
  auto store =
      std::make_shared<platform::PreferenceDomains>(folder, testkit::ScopedEnv::kBundleIdentifier);
  env().env().defaults = store;
  // A folder where the suite's file would be: it can be neither read nor written.
  fs::create_directories(store->domainPath(kSuite));
  APMUserDefaults defaults{std::string(kSuite)};
  defaults.setObject("gold", "tier");
  env().log().clear();
  defaults.synchronize();
  env().drain();
  EXPECT_TRUE(env().log().contains("[I-ACS041004]"));
  EXPECT_EQ(defaults.stringForKey("tier"), "gold");
}

TEST_F(UnsavedPreferencesTest, WithoutAPreferencesStoreEveryCallAnswersNothing) {
  env().env().defaults = nullptr;
  APMUserDefaults defaults{std::string(kSuite)};
  defaults.setObject("gold", "tier");
  EXPECT_TRUE(defaults.objectForKey("tier").isNull());
  defaults.clearAllData();
  defaults.synchronize();
  EXPECT_TRUE(defaults.objectForKey("tier").isNull());
}

}  // namespace
