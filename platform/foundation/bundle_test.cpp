/*
 * Checks Bundle against real folders in a temporary directory and against a dictionary held in
 * memory. A test writes its fixture with BundleBuilder, writePlist or a plain file stream, opens
 * it through build(), Bundle::atPath or Bundle::inMemory, and compares the answers for info keys,
 * resource paths and errors. The fixture has to be on disk before the bundle is opened. The tests
 * share no state: those that touch the disk each make their own TempDir.
 */
#include "platform/foundation/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(BundleTest, ReadsInfoPlistAndVersions) {
  testkit::TempDir dir;
  auto bundle = testkit::BundleBuilder(dir / "Razivozev.app")
                    .info("CFBundleIdentifier", "com.razivozev.app")
                    .info("CFBundleName", "Razivozev")
                    .info("CFBundleShortVersionString", "1.4.2")
                    .info("CFBundleVersion", "142")
                    .info("RozororuAppDelegateProxyEnabled", false)
                    .info("CFBundleURLTypes",
                          Value::list({Value{{"CFBundleURLSchemes", Value::list({"rzv"})}}}))
                    .build();

  EXPECT_EQ(bundle->bundlePath(), dir / "Razivozev.app");
  EXPECT_EQ(bundle->bundleIdentifier(), "com.razivozev.app");
  EXPECT_EQ(bundle->name(), "Razivozev");
  EXPECT_EQ(bundle->shortVersionString(), "1.4.2");
  EXPECT_EQ(bundle->bundleVersion(), "142");
  const Value& proxy = bundle->objectForInfoDictionaryKey("RozororuAppDelegateProxyEnabled");
  EXPECT_TRUE(proxy.isBool());
  // The default passed here is the opposite of the stored false, so a lookup that fell back to its
  // default would fail the test.
  EXPECT_FALSE(proxy.asBool(true));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleURLTypes").at(0)["CFBundleURLSchemes"],
            Value::list({"rzv"}));
  EXPECT_TRUE(bundle->objectForInfoDictionaryKey("Missing").isNull());
  // The fixture holds no receipt, so this checks how the path is put together and not that a file
  // is there.
  EXPECT_EQ(bundle->appStoreReceiptPath(), dir / "Razivozev.app" / "_MASReceipt" / "receipt");
}

TEST(BundleTest, FindsResourcesInsideTheBundleOnly) {
  testkit::TempDir dir;
  fs::path root = dir / "App";
  testkit::BundleBuilder(root)
      .info("CFBundleIdentifier", "com.razivozev.app")
      .plistResource("DavaziService-Info.plist", Value{{"API_KEY", "k"}})
      .resource("Resources/embedded.mobileprovision", "x")
      .resource("dart/main.json", "{}")
      .build();
  // A real file beside the bundle. The escaping names in the table lead to it, so finding nothing
  // means the name was refused, not that the target is missing.
  testkit::BundleBuilder(dir / "Outside").resource("secret.txt", "s").build();
  auto bundle = Bundle::atPath(root);
  ASSERT_TRUE(bundle.ok());

  struct Case {
    std::string name;
    std::string type;
    std::optional<fs::path> found;
  };
  // The type may come with or without its dot, or already be part of the name. "embedded" is found
  // although its Resources folder is not given, and a folder such as "dart" counts as a resource.
  const std::vector<Case> cases = {
      {"DavaziService-Info", "plist", root / "DavaziService-Info.plist"},
      {"DavaziService-Info.plist", "", root / "DavaziService-Info.plist"},
      {"DavaziService-Info", ".plist", root / "DavaziService-Info.plist"},
      {"embedded", "mobileprovision", root / "Resources" / "embedded.mobileprovision"},
      {"dart/main", "json", root / "dart" / "main.json"},
      {"dart", "", root / "dart"},
      {"Info", "plist", root / "Info.plist"},
      {"missing", "plist", std::nullopt},
      {"", "plist", std::nullopt},
      {"../Outside/secret", "txt", std::nullopt},
      {"dart/../../Outside/secret", "txt", std::nullopt},
      {(dir / "Outside" / "secret").string(), "txt", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*bundle)->pathForResource(c.name, c.type), c.found) << c.name << " " << c.type;
  }
}

TEST(BundleTest, BadFoldersAndInfoFilesAreErrors) {
  testkit::TempDir dir;
  EXPECT_FALSE(Bundle::atPath(dir / "absent").ok());

  // ofstream does not create folders, so the parent is made first. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before atPath reads it.
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  write(dir / "Garbage.app" / "Info.plist", "bplist00 truncated garbage");
  auto garbage = Bundle::atPath(dir / "Garbage.app");
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().description.find("Info.plist"), std::string::npos);

  // This file is a well-formed property list whose root is a list, so the refusal comes from the
  // root's type and not from parsing.
  testkit::writePlist(dir / "List.app" / "Info.plist", Value::list({1, 2}));
  EXPECT_FALSE(Bundle::atPath(dir / "List.app").ok());

  write(dir / "NotAFolder", "file");
  EXPECT_FALSE(Bundle::atPath(dir / "NotAFolder").ok());

  auto bare = testkit::BundleBuilder(dir / "Bare.app").withoutInfoPlist().build();
  EXPECT_TRUE(bare->infoDictionary().isMap());
  EXPECT_TRUE(bare->infoDictionary().empty());
  EXPECT_EQ(bare->bundleIdentifier(), "");
}

TEST(BundleTest, InMemoryBundlesAnswerFromTheirDictionary) {
  auto bundle = Bundle::inMemory(
      Value{{"CFBundleIdentifier", "com.razivozev.tests"}, {"CFBundleVersion", 7}});
  EXPECT_EQ(bundle->bundleIdentifier(), "com.razivozev.tests");
  EXPECT_EQ(bundle->bundleVersion(), "") << "a number is not a version string";
  EXPECT_FALSE(bundle->pathForResource("Info", "plist"));
  // An info value that is not a map is replaced by one, which keeps infoDictionary() a map for its
  // callers.
  EXPECT_TRUE(Bundle::inMemory(Value("not a map"))->infoDictionary().isMap());
}

}  // namespace
}  // namespace platform
