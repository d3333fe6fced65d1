/*
 * Checks APMUserDefaults against the test environment's preference store: which domain a suite
 * name selects, which kinds of value are stored, how far a clear reaches, and what becomes of
 * changes that cannot reach the disk. Several tests look past the wrapper, into the store or a
 * second store opened on the same folder, so a pass does not rest on the wrapper agreeing with
 * itself. Tests that need files swap the environment's store before they build an APMUserDefaults.
 * Log codes tell a refused or failed write from a good one.
 */
#include "measurement/base/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "platform/defaults/defaults.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class APMUserDefaultsTest : public apmtest::MeasurementTest {
 protected:
  // Preference files on disk under the test's home root.
  void usePreferenceFiles() {
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        env().roots().preferences(), testkit::ScopedEnv::kBundleIdentifier);
  }
};

TEST_F(APMUserDefaultsTest, NoSuiteMeansTheApplicationsOwnPreferences) {
  // An absent name and an empty one must both lead to the bundle identifier's domain.
  for (const auto& suite : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    APMUserDefaults defaults(suite);
    defaults.setObject("on", "k");
    EXPECT_EQ(env().defaults().get(testkit::ScopedEnv::kBundleIdentifier, "k"), Value("on"));
    defaults.removeObjectForKey("k");
    EXPECT_TRUE(env().defaults().get(testkit::ScopedEnv::kBundleIdentifier, "k").isNull());
  }
  APMUserDefaults suite(std::string("APMAnalyticsSuiteName"));
  suite.setInteger(4, "k");
  EXPECT_EQ(env().defaults().get("APMAnalyticsSuiteName", "k"), Value(4));
}

TEST_F(APMUserDefaultsTest, ValuesByKind) {
  APMUserDefaults defaults(std::string("suite"));
  struct Case {
    const char* name;
    Value value;
    bool stored;
  };
  // The last two rows are refused; the nested one shows that a container's elements count, not
  // just its outer kind.
  const std::vector<Case> cases = {
      {"string", Value("s"), true},
      {"number", Value(2.5), true},
      {"date", Value(platform::Date{1700000000}), true},
      {"data", Value(platform::Bytes{1, 2}), true},
      {"array", Value::list({Value("a")}), true},
      {"dictionary", Value{{"a", 1}}, true},
      {"typed list", Value(platform::Float64List{1.0}), false},
      {"array holding a typed list", Value::list({Value(platform::Int32List{1})}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so a refusal logged by an earlier case cannot satisfy this one.
    env().log().clear();
    defaults.setObject(c.value, c.name);
    // The case name doubles as the key, which lets the getter checks below reuse the stored
    // values.
    EXPECT_EQ(defaults.objectForKey(c.name), c.stored ? c.value : Value());
    EXPECT_EQ(loggedLine("I-ACS041003"), !c.stored);
  }
  // A getter of another kind gives its empty answer instead of converting: the number 2.5 is not
  // returned as text.
  EXPECT_EQ(defaults.integerForKey("string"), 0);
  EXPECT_EQ(defaults.doubleForKey("number"), 2.5);
  EXPECT_EQ(defaults.stringForKey("number"), std::nullopt);
  EXPECT_TRUE(defaults.numberForKey("string").isNull());
  EXPECT_TRUE(defaults.arrayForKey("array").isList());
  EXPECT_TRUE(defaults.dictionaryForKey("array").isNull());

  env().log().clear();
  // An empty key is refused with one code on writing and another on reading.
  defaults.setObject("x", "");
  EXPECT_TRUE(loggedLine("I-ACS041002"));
  EXPECT_TRUE(defaults.objectForKey("").isNull());
  EXPECT_TRUE(loggedLine("I-ACS041001"));
}

TEST_F(APMUserDefaultsTest, ClearAllDataRemovesEveryKeyOfTheSuiteOnly) {
  APMUserDefaults suite(std::string("suite"));
  APMUserDefaults other(std::string("other"));
  suite.setBool(true, "a");
  suite.setDouble(1, "b");
  // Both suites use the key "a", so a clear that reached too far would show.
  other.setBool(true, "a");
  suite.clearAllData();
  EXPECT_TRUE(env().defaults().keys("suite").empty());
  EXPECT_TRUE(other.boolForKey("a"));
}

TEST_F(APMUserDefaultsTest, SuiteFileIsExcludedFromBackupOnceItExists) {
  usePreferenceFiles();
  APMUserDefaults defaults(std::string("com.davazi.dmp.measurement.monitor"));
  std::string path = APMFilePathForPreferencesName("com.davazi.dmp.measurement.monitor");
  // No file exists yet, so this synchronize has nothing to mark and the flag must stay false.
  defaults.synchronize();
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());

  defaults.setInteger(1, "k");
  ASSERT_TRUE(fs::exists(path));
  defaults.synchronize();
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  if (!APMIsFilePathExcludedFromBackup(path)) {
    GTEST_SKIP() << "this file system keeps no extended attributes";
  }
}

TEST_F(APMUserDefaultsTest, ChangesThatCannotBeSavedAreKeptInMemoryAndReportedOnce) {
  using apmtest::UnwritableFolder;
  const struct {
    const char* name;
    UnwritableFolder how;
  } cases[] = {{"read-only folder", UnwritableFolder::ReadOnly},
               {"a file in the folder's place", UnwritableFolder::FileInPlace}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder per case keeps one case's files out of the next.
    const fs::path folder = env().roots().home / ("Preferences-" + std::to_string(n++));
    if (!apmtest::makeUnwritable(folder, c.how)) continue;  // root writes a read-only folder
    env().env().defaults = std::make_shared<platform::PreferenceDomains>(
        folder, testkit::ScopedEnv::kBundleIdentifier);
    env().log().clear();
    APMUserDefaults defaults(std::string("APMExperimentSuiteName"));
    // The last of the fifty values is 1000 + 49 = 1049; all these failures together may log just
    // one line.
    for (int i = 0; i < 50; ++i) defaults.setDouble(1000 + i, "fetched");
    defaults.setObject("gold", "tier");
    defaults.setObject("soon gone", "note");
    defaults.removeObjectForKey("note");

    EXPECT_EQ(defaults.doubleForKey("fetched"), 1049);
    EXPECT_EQ(defaults.stringForKey("tier"), "gold");
    EXPECT_TRUE(defaults.objectForKey("note").isNull());
    env().drain();
    size_t lines = 0;
    for (const auto& text : env().log().texts()) {
      if (text.find("[I-ACS041005]") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(text.find(folder.string()), std::string::npos) << text;
    }
    EXPECT_EQ(lines, 1u);

    // Once the folder can be written, the next synchronize saves what was kept.
    apmtest::makeWritable(folder);
    defaults.synchronize();
    // A new object on the same folder shows what was written, not what the first one holds in
    // memory.
    platform::PreferenceDomains reread(folder, testkit::ScopedEnv::kBundleIdentifier);
    EXPECT_EQ(reread.get("APMExperimentSuiteName", "fetched"), Value(1049.0));
    EXPECT_EQ(reread.get("APMExperimentSuiteName", "tier"), Value("gold"));
    EXPECT_TRUE(reread.get("APMExperimentSuiteName", "note").isNull());
  }
}

TEST_F(APMUserDefaultsTest, SharedInstanceNeverExcludesAFile) {
  auto shared = APMUserDefaults::sharedUserDefaults();
  EXPECT_EQ(shared, APMUserDefaults::sharedUserDefaults());
  EXPECT_FALSE(shared->suiteName().has_value());
  // True although nothing was synchronized here: without a suite name there is no suite file to
  // mark.
  EXPECT_TRUE(shared->isPreferenceFileExcluded());
}

}  // namespace
