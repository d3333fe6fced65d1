/*
 * Checks the bundle lookups against bundles built in a temporary directory and against a
 * substituted environment. The resource and identifier checks pass their bundles in directly,
 * while the URL scheme check goes through ScopedEnv, because relevantURLSchemes takes no bundle
 * argument. Identifier trimming needs neither and runs from a table.
 */
#include "core/bundle_util.h"

#include <gtest/gtest.h>

#include "testing/bundle_builder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

TEST(BundleUtilTest, FindsResourcesAndIdentifiersInTheGivenBundles) {
  testkit::TempDir dir("bundle-util");
  auto first =
      testkit::BundleBuilder(dir / "First").info("CFBundleIdentifier", "com.example.first").build();
  // Only this bundle gets the plist, so the search has to pass over the first one to find it.
  auto second = testkit::BundleBuilder(dir / "Second")
                    .info("CFBundleIdentifier", "com.example.second")
                    .plistResource("DavaziService-Info.plist", platform::Value{{"A", 1}})
                    .build();
  auto path = RZRBundleUtil::optionsDictionaryPathWithResourceName("DavaziService-Info", "plist",
                                                                   {first, second});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), second->resourcePath());
  EXPECT_FALSE(
      RZRBundleUtil::optionsDictionaryPathWithResourceName("Missing", "plist", {first, second}));
  EXPECT_TRUE(RZRBundleUtil::hasBundleIdentifierPrefix("com.example.second", {first, second}));
  EXPECT_FALSE(RZRBundleUtil::hasBundleIdentifierPrefix("com.example", {first, second}));
}

TEST(BundleUtilTest, RemovesTheLastPartOfAnIdentifier) {
  // The last two rows hold no dot, so the input comes back whole, the empty text included.
  const std::pair<std::string, std::string> cases[] = {
      {"com.example.app.extension", "com.example.app"},
      {"com.example", "com"},
      {"single", "single"},
      {"", ""},
  };
  for (const auto& [identifier, expected] : cases) {
    EXPECT_EQ(RZRBundleUtil::bundleIdentifierByRemovingLastPartFrom(identifier), expected);
  }
}

TEST(BundleUtilTest, ListsTheURLSchemesOfTheMainBundle) {
  testkit::ScopedEnvOptions options;
  // The second item has no scheme list and the third mixes text with a number, so both skips are
  // exercised without losing the order of the rest.
  options.info.set(
      "CFBundleURLTypes",
      platform::Value::list(
          {platform::Value{{"CFBundleURLSchemes", platform::Value::list({"one", "two"})}},
           platform::Value{{"CFBundleURLName", "no schemes"}},
           platform::Value{{"CFBundleURLSchemes", platform::Value::list({"three", 4})}}}));
  testkit::ScopedEnv env(options);
  EXPECT_EQ(RZRBundleUtil::relevantURLSchemes(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(RZRBundleUtil::relevantBundles().size(), 1u);
}

}  // namespace
