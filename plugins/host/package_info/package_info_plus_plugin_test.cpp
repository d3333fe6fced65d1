/*
 * Checks the answer to "getAll" and the conversion of dates to text. Most tests build a bundle in
 * a temporary folder, give that folder a known modification time and ask through a Dart peer
 * inside a scoped environment. That environment also supplies the home folder and the process
 * variables, which decide whether the plugin takes itself to be in the sandbox.
 */
#include "plugins/host/package_info/package_info_plus_plugin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/foundation/files.h"
#include "testing/bundle_builder.h"
#include "testing/dart_peer.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plugins::host::package_info {
namespace {

using platform::Date;
using platform::Value;
using platform::flutter::FlutterEngine;

constexpr const char* kChannel = "dev.hostcommunity.plus/package_info";

// Sets the access and modification times alike; the second entry is the one the plugin's update
// time comes from. A failed assertion leaves this helper but not the test that called it.
void setModified(const std::filesystem::path& path, int64_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The default environment is empty, so it lacks the sandbox variable and the plugin acts as it
// does outside the sandbox.
testkit::ScopedEnvOptions withBundle(std::shared_ptr<platform::Bundle> bundle,
                                     std::map<std::string, std::string> environment = {}) {
  testkit::ScopedEnvOptions options;
  options.bundle = std::move(bundle);
  options.environment = std::move(environment);
  return options;
}

// An engine with the plugin registered and a Dart peer on it, over `options`.
struct Harness {
  // `env` is the first member, so it exists before the engine is made and outlasts it. The peer's
  // callback captures `this`, so a harness must stay where it was built.
  explicit Harness(testkit::ScopedEnvOptions options) : env(std::move(options)) {
    engine = FlutterEngine::initWithName("razivozev");
    peer = testkit::DartPeer::attach(engine, [this] { env.drain(); });
    engine->runWithEntrypoint();
    FPPPackageInfoPlusPlugin::registerWithRegistrar(
        engine->registrarForPlugin("FPPPackageInfoPlusPlugin"));
  }
  Value getAll() {
    auto reply = peer->invokeMethod(kChannel, "getAll");
    EXPECT_TRUE(reply.success);
    return reply.result;
  }
  testkit::ScopedEnv env;
  std::shared_ptr<FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
};

TEST(PackageInfo, TimeStringsAreTruncatedMillisecondsAsPlainIntegers) {
  struct Case {
    std::optional<Date> date;
    std::optional<std::string> text;
  };
  // The edge cases are -0.0004 seconds, which is -0.4 milliseconds and truncates to 0 without a
  // minus sign, and 1e17 seconds, which is 1e20 milliseconds and beyond the roughly 9.2e18 that a
  // signed 64-bit integer holds.
  for (const auto& c : std::vector<Case>{
           {Date{1700000000.1239}, "1700000000123"},
           {Date{0}, "0"},
           {Date{-1.5}, "-1500"},
           {Date{-0.0004}, "0"},
           {Date{1e17}, std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(FPPPackageInfoPlusPlugin::getTimeMillisStringFromDate(c.date), c.text)
        << (c.date ? c.date->secondsSince1970 : -1);
  }
}

TEST(PackageInfo, AnswersTheBundlesFactsAndItsModificationTimeOutsideTheSandbox) {
  testkit::TempDir dir("package-info");
  auto bundle = testkit::BundleBuilder(dir / "Tovarine.app")
                    .info("CFBundleIdentifier", "com.tervamond.razivozev")
                    .info("CFBundleDisplayName", "Tovarine Razivozev")
                    .info("CFBundleName", "Razivozev")
                    .info("CFBundleShortVersionString", "2.4.1")
                    .info("CFBundleVersion", "241")
                    .build();
  // Done after the build, because adding entries to a folder renews its modification time. The
  // nanoseconds show truncation: .987654321 seconds becomes 987 milliseconds, where rounding would
  // give 988.
  setModified(bundle->bundlePath(), 1700000000, 987654321);
  Harness h(withBundle(bundle));
  // Outside the sandbox the home's documents folder says nothing about the install.
  std::filesystem::create_directories(h.env.roots().home / "Documents");

  // The display name wins over CFBundleName, and the install time repeats the update time because
  // there is no install date outside the sandbox.
  EXPECT_EQ(h.getAll(), Value({{"appName", "Tovarine Razivozev"},
                               {"packageName", "com.tervamond.razivozev"},
                               {"version", "2.4.1"},
                               {"buildNumber", "241"},
                               {"installerStore", Value()},
                               {"installTime", "1700000000987"},
                               {"updateTime", "1700000000987"}}));
}

TEST(PackageInfo, MissingNamesAndVersionsAreNull) {
  struct Case {
    Value info;
    Value appName;
  };
  for (const auto& c : std::vector<Case>{
           {Value({{"CFBundleName", "Razivozev"}}), "Razivozev"},
           {Value({{"CFBundleDisplayName", "Shown"}}), "Shown"},
           {Value::map(), Value()},
           // A name of the wrong type counts as absent.
           {Value({{"CFBundleDisplayName", 7}, {"CFBundleName", "Razivozev"}}), "Razivozev"},
       }) {
    // Each case gets its own folder and harness, so nothing carries over from the case before.
    testkit::TempDir dir("package-info");
    auto bundle = testkit::BundleBuilder(dir / "App").infoDictionary(c.info).build();
    Harness h(withBundle(bundle));
    Value all = h.getAll();
    EXPECT_EQ(all["appName"], c.appName) << c.info.description();
    EXPECT_TRUE(all["packageName"].isNull());
    EXPECT_TRUE(all["version"].isNull());
    EXPECT_TRUE(all["buildNumber"].isNull());
    // Absent facts still have their keys, so the count stays at seven.
    EXPECT_EQ(all.size(), 7u);
  }
}

TEST(PackageInfo, ABundleWithoutAFolderHasNoTimes) {
  Harness h(withBundle(platform::Bundle::inMemory(Value({{"CFBundleName", "Razivozev"}}))));
  Value all = h.getAll();
  EXPECT_TRUE(all["installTime"].isNull());
  EXPECT_TRUE(all["updateTime"].isNull());
  // Reading null does not tell a key that holds null from a key that is missing, hence the
  // separate check.
  EXPECT_TRUE(all.contains("updateTime"));
}

TEST(PackageInfo, InTheSandboxTheInstallTimeIsTheDocumentsFoldersCreation) {
  testkit::TempDir dir("package-info");
  auto bundle = testkit::BundleBuilder(dir / "App").info("CFBundleName", "Razivozev").build();
  setModified(bundle->bundlePath(), 1600000000, 0);
  // Only the presence of this variable matters to the plugin; the value is just a plausible one.
  Harness h(withBundle(bundle, {{"APP_SANDBOX_CONTAINER_ID", "com.tervamond.razivozev"}}));
  // Without the documents folder there is no install time, and the update time stands in.
  EXPECT_EQ(h.getAll()["installTime"], "1600000000000");

  auto documents = h.env.roots().home / "Documents";
  std::filesystem::create_directories(documents);
  // utimensat can't set a creation time, so the test reads the real one back and converts it with
  // the plugin's own function.
  auto created = platform::files::stat(documents);
  ASSERT_TRUE(created.ok());
  Value all = h.getAll();
  EXPECT_EQ(all["installTime"],
            *FPPPackageInfoPlusPlugin::getTimeMillisStringFromDate(created->created));
  // Creating the documents folder changes the install time alone; the update time still comes from
  // the bundle's folder.
  EXPECT_EQ(all["updateTime"], "1600000000000");
}

TEST(PackageInfo, OtherMethodsAreNotImplemented) {
  Harness h(testkit::ScopedEnvOptions{});
  // The name must match whole and in the same case: a longer name that begins with getAll, a
  // capitalised one and an empty one are all turned down.
  for (const char* method : {"getAllInfo", "GETALL", ""}) {
    EXPECT_TRUE(h.peer->invokeMethod(kChannel, method).notImplemented) << method;
  }
}

}  // namespace
}  // namespace plugins::host::package_info
