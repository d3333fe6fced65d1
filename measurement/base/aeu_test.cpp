/*
 * Runs the environment probes against a scoped test environment with a real bundle folder, adding
 * marker files, clock offsets, language settings or a registered legacy class and reading the
 * answers back. Most tests share a fixture whose options can be replaced by a derived one, because
 * Info.plist contents must be fixed before the environment is built. Several tests change the same
 * environment step by step, so the order of their statements matters.
 */
#include "measurement/base/aeu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "measurement/base/test_support.h"
#include "platform/foundation/plist.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"
#include "utilities/app_environment_util.h"

namespace {

class EnvironmentProbesTest : public apmtest::MeasurementTest {
 protected:
  // The options pass through to the base fixture, which lets a derived fixture supply its own
  // Info.plist values.
  explicit EnvironmentProbesTest(testkit::ScopedEnvOptions o = {})
      : MeasurementTest(std::move(o)) {}
  std::filesystem::path appDir() {
    auto dir = env().bundle().bundlePath();
    std::filesystem::create_directories(dir);
    return dir;
  }
  void touch(const std::filesystem::path& path) {
    // Parent folders are created first because an ofstream does not make them, and the file would
    // silently not appear.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
};

TEST_F(EnvironmentProbesTest, InstallationProbes) {
  EXPECT_FALSE(APMAEU::isFAS());
  EXPECT_FALSE(APMAEU::isASRS());
  EXPECT_FALSE(APMAEU::isAEX());
  // The receipt alone flips the sandbox answer, since appStoreRURL prefers this file whenever it
  // exists.
  touch(appDir() / "_MASReceipt" / "sandboxReceipt");
  EXPECT_TRUE(APMAEU::isASRS());
  touch(appDir() / "SC_Info");
  EXPECT_FALSE(APMAEU::isFAS());  // a sandbox receipt is never the store
  // With the receipt gone, the SC_Info file left from the step above is enough for a store
  // install, with no encrypted image set up here.
  std::filesystem::remove(appDir() / "_MASReceipt" / "sandboxReceipt");
  EXPECT_TRUE(APMAEU::isFAS());
}

// An application extension is told by its bundle folder's extension alone.
TEST(ExtensionProbeTest, AnExtensionIsToldByItsBundleFolder) {
  struct Case {
    const char* folder;
    bool extension;
  };
  const Case cases[] = {{"Widget.appex", true},
                        {"Razivozev.app", false},
                        {"Widget.appex.old", false},
                        {"appex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Declared before the scoped environment and so destroyed after it: the folder outlasts the
    // bundle that points into it.
    testkit::TempDir dir;
    testkit::ScopedEnvOptions options;
    options.bundle = testkit::BundleBuilder(dir / c.folder).build();
    testkit::ScopedEnv scoped(std::move(options));
    EXPECT_EQ(APMAEU::isAEX(), c.extension);
  }
}

class ReceiptCheckOffTest : public EnvironmentProbesTest {
 protected:
  static testkit::ScopedEnvOptions options() {
    testkit::ScopedEnvOptions o;
    // A boolean false counts as a number here, which is what the switch requires to turn the check
    // off.
    o.info = platform::Value{{"RozororuAppStoreReceiptURLCheckEnabled", false}};
    return o;
  }
  ReceiptCheckOffTest() : EnvironmentProbesTest(options()) {}
};

TEST_F(ReceiptCheckOffTest, NoReceiptURLMeansNoSandbox) {
  // The receipt is really on disk, so the negative answers below come from the switch and not from
  // a missing file.
  touch(appDir() / "_MASReceipt" / "sandboxReceipt");
  EXPECT_FALSE(APMAEU::appStoreRURL().has_value());
  EXPECT_FALSE(APMAEU::isASRS());
}

TEST_F(EnvironmentProbesTest, TimeZoneOffsetInWholeMinutes) {
  struct Case {
    int64_t seconds;
    int32_t minutes;
  };
  // Covers both signs and the rounding: -59 seconds becomes 0 rather than -1, and 3659 seconds
  // becomes 60 because the 59 left over are dropped.
  const Case cases[] = {{0, 0}, {-12600, -210}, {19800, 330}, {-59, 0}, {3659, 60}};
  for (const auto& c : cases) {
    // The shared instance keeps no offset, so each new zone shows in the next call.
    env().clock().setTimeZone(c.seconds, "Test");
    EXPECT_EQ(APMEnvironmentInfo::sharedInstance().timeZoneOffsetMinutes(), c.minutes);
  }
}

TEST_F(EnvironmentProbesTest, PreferredLanguageIsLowerCased) {
  // The probe itself only lower-cases, so the dash and the dropped encoding suffix in the expected
  // "de-at" come from the platform's language list.
  env().env().process.environment["LANG"] = "de_AT.UTF-8";
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance().userDefaultLanguage(),
            std::optional<std::string>("de-at"));
}

TEST_F(EnvironmentProbesTest, ServiceFileReader) {
  EXPECT_FALSE(APMDavaziServiceFileUtil::davaziServiceInfoPlistPath().has_value());
  EXPECT_FALSE(APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist().has_value());
  auto path = appDir() / "DavaziService-Info.plist";
  {
    std::ofstream out(path);
    out << "not a property list";
  }
  // Finding the file and reading it are separate: the path is returned although the content cannot
  // be parsed.
  EXPECT_EQ(APMDavaziServiceFileUtil::davaziServiceInfoPlistPath(), std::optional(path));
  EXPECT_FALSE(APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist().has_value());
  // Replaces the whole file at each call. A failed ASSERT in here leaves only this lambda, not the
  // test.
  auto write = [&](const platform::Value& root) {
    auto bytes = platform::plist::serialize(root);
    ASSERT_TRUE(bytes.ok());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<long>(bytes->size()));
  };
  // A property list that holds no dictionary is no service file.
  write(platform::Value::list({platform::Value("DAVAZI_APP_ID"), platform::Value("1:2:ios:3")}));
  EXPECT_FALSE(APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist().has_value());
  write(platform::Value{{"DAVAZI_APP_ID", "1:2:ios:3"}});
  auto dictionary = APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist();
  ASSERT_TRUE(dictionary.has_value());
  EXPECT_EQ((*dictionary)["DAVAZI_APP_ID"], platform::Value("1:2:ios:3"));
}

TEST_F(EnvironmentProbesTest, LegacyMeasurementIsSwitchedOff) {
  // Nothing is registered yet, so there is nothing to switch off.
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableGMRMeasurement());
  auto cls = env().runtime().defineClass("GMRMeasurement");
  // Starts without a value, so a switch that was never called can be told from one called with
  // false.
  std::optional<bool> enabled;
  cls->addMethod("setIsEnabled:",
                 [&](platform::runtime::Object&, const platform::runtime::Args& a) {
                   enabled = a.at(0).value().asBool();
                   return platform::runtime::Arg();
                 });
  auto shared = cls->make();
  cls->addClassMethod("sharedInstance",
                      [&](platform::runtime::Class&, const platform::runtime::Args&) {
                        return platform::runtime::Arg(shared);
                      });
  // Needs both methods registered above; the instance method records the argument it was sent.
  EXPECT_TRUE(APMBackwardCompatibilityUtil::disableGMRMeasurement());
  EXPECT_EQ(enabled, std::optional<bool>(false));
}

// The operating-system version the engine reports is the environment facts' own, in the
// "major.minor" form with ".patch" only when the patch is not 0.
TEST_F(EnvironmentProbesTest, SystemVersionIsTheEnvironmentsInItsNumberForm) {
  const std::string version = APMAEU::systemVersion();
  EXPECT_EQ(version, DVUAppEnvironmentUtil::systemVersion());
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance().deviceOSVersion(), version);
  // The whole text must match: "17.2" and "17.2.1" pass, while "17.2.0" fails because a third part
  // may not begin with 0.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+(\.[1-9]\d*)?)"))) << version;
}

}  // namespace
