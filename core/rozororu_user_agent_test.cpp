/*
 * Checks the agent text by splitting it back into items and looking for, ordering or counting
 * them. The fixture supplies fixed toolchain entries through its environment options, and counts
 * are compared with a fresh environmentComponents() call, so the tests need not know how many
 * facts the environment yields. The last test goes through RZRApp's shared registry instead of a
 * local object.
 */
#include "core/rozororu_user_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_test_fixture.h"
#include "platform/foundation/url.h"
#include "utilities/app_environment_util.h"

namespace {

// Stream extraction splits on any whitespace, so a blank left unencoded inside a name or version
// would show up as an extra item.
std::vector<std::string> items(const std::string& agent) {
  std::vector<std::string> out;
  std::istringstream stream(agent);
  for (std::string item; stream >> item;) out.push_back(item);
  return out;
}

class UserAgentTest : public coretest::CoreTest {
 protected:
  // Static because it runs as an argument to the base constructor, before the fixture itself
  // exists.
  static testkit::ScopedEnvOptions withToolchain() {
    testkit::ScopedEnvOptions options;
    options.info.set("DTSDKBuild", "23A334");
    options.info.set("DTXcodeBuild", "15A240d");
    return options;
  }
  UserAgentTest() : CoreTest(withToolchain()) {}
};

TEST_F(UserAgentTest, EnvironmentEntriesDescribeThePlatform) {
  auto components = RZRRozororuUserAgent::environmentComponents();
  EXPECT_EQ(components["apple-platform"], "macos");
  EXPECT_EQ(components["apple-sdk"], "23A334");
  EXPECT_EQ(components["appstore"], "false");
  EXPECT_EQ(components["deploy"], "swiftpm");
  EXPECT_EQ(components["os-version"], "14.0");
  EXPECT_EQ(components["xcode"], "15A240d");
  EXPECT_FALSE(components["device"].empty());
}

TEST_F(UserAgentTest, RendersSortedItemsIgnoringCase) {
  RZRRozororuUserAgent agent;
  agent.setValue(std::string("13.0.1"), "rzr-analytics");
  agent.setValue(std::string("13.1.1"), "rzr-ios");
  agent.setValue(std::string("1"), "Zeta");
  agent.setValue(std::string("2"), "beta");
  const auto rendered = items(agent.rozororuUserAgent());
  // Gives the index of an item, or rendered.size() when it is absent. An absent item on the left
  // of a "less than" check therefore fails it.
  auto position = [&](const std::string& item) {
    return std::find(rendered.begin(), rendered.end(), item) - rendered.begin();
  };
  EXPECT_LT(position("apple-platform/macos"), position("beta/2"));
  EXPECT_LT(position("beta/2"), position("rzr-analytics/13.0.1"));
  EXPECT_LT(position("rzr-analytics/13.0.1"), position("rzr-ios/13.1.1"));
  EXPECT_LT(position("rzr-ios/13.1.1"), position("xcode/15A240d"));
  // A plain byte sort would put "Zeta" ahead of the lower-case names, since "Z" is 0x5A and "a" is
  // 0x61; ignoring case moves it to the end.
  EXPECT_LT(position("xcode/15A240d"), position("Zeta/1"));
  // Being last also proves that the item is present: a missing one would have position size(), not
  // size() - 1.
  EXPECT_EQ(static_cast<size_t>(position("Zeta/1")), rendered.size() - 1);
}

TEST_F(UserAgentTest, EnvironmentEntriesHideLibrariesOfTheirNameAndSurviveReset) {
  RZRRozororuUserAgent agent;
  agent.setValue(std::string("9.9"), "device");
  agent.setValue(std::string("1.0"), "lib");
  auto rendered = agent.rozororuUserAgent();
  EXPECT_EQ(rendered.find("device/9.9"), std::string::npos);
  EXPECT_NE(rendered.find("lib/1.0"), std::string::npos);
  agent.setValue(std::nullopt, "lib");
  EXPECT_EQ(agent.rozororuUserAgent().find("lib/"), std::string::npos);
  // The library is recorded again so that reset has something to remove; the size check then shows
  // that the environment entries stayed.
  agent.setValue(std::string("2.0"), "lib");
  agent.reset();
  EXPECT_EQ(items(agent.rozororuUserAgent()).size(),
            RZRRozororuUserAgent::environmentComponents().size());
}

// A machine's product name may hold blanks; every item of the agent stays one "name/version"
// token all the same, and reads back to the model.
TEST_F(UserAgentTest, ADeviceModelWithBlanksStaysOneItem) {
  struct Case {
    const char* model;
    const char* item;
  } cases[] = {
      {"MacBookPro18,3", "device/MacBookPro18,3"},
      {"Desk Pro 5", "device/Desk%20Pro%205"},
      {"Standard PC (Q35 + ICH9, 2009)", "device/Standard%20PC%20(Q35%20+%20ICH9,%202009)"},
      {"Board/Rev 2", "device/Board%2FRev%202"},
      {"Tower\t100%", "device/Tower%09100%25"},
      {"P\xC3\xB6yt\xC3\xA4kone 3", "device/P\xC3\xB6yt\xC3\xA4kone%203"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // The override has to be in place before the agent is constructed, because the constructor
    // copies the environment entries and a later change of model would not reach it.
    DVUAppEnvironmentUtil::resetForTesting();
    DVUAppEnvironmentUtil::setDeviceModelForTesting(c.model);
    RZRRozororuUserAgent agent;
    agent.setValue(std::string("13.0.1"), "rzr-analytics");
    const auto rendered = items(agent.rozororuUserAgent());
    // The extra one is the registered library. A model split at its blanks would raise the count
    // further.
    EXPECT_EQ(rendered.size(), RZRRozororuUserAgent::environmentComponents().size() + 1);
    EXPECT_NE(std::find(rendered.begin(), rendered.end(), c.item), rendered.end());
    // The separator has to be the one raw slash of an item; "Board/Rev 2" would give two if its
    // own slash were not encoded.
    for (const auto& item : rendered) EXPECT_EQ(std::count(item.begin(), item.end(), '/'), 1);
    // Skips the seven characters of "device/" and decodes the rest, which must restore the model
    // exactly, its own percent sign included.
    EXPECT_EQ(platform::percentDecode(std::string(c.item).substr(7)), c.model);
  }
}

TEST_F(UserAgentTest, TheAppRegistryStartsWithTheCoreAndResetsToTheEnvironment) {
  auto rendered = items(RZRApp::rozororuUserAgent());
  EXPECT_NE(std::find(rendered.begin(), rendered.end(), "rzr-ios/13.1.1"), rendered.end());
  RZRApp::registerLibrary("rzr-analytics", "13.0.1");
  rendered = items(RZRApp::rozororuUserAgent());
  EXPECT_NE(std::find(rendered.begin(), rendered.end(), "rzr-analytics/13.0.1"), rendered.end());
  RZRApp::resetApps();
  // The core's own "rzr-ios" entry goes too: after resetApps the count matches the environment
  // alone.
  EXPECT_EQ(items(RZRApp::rozororuUserAgent()).size(),
            RZRRozororuUserAgent::environmentComponents().size());
}

}  // namespace
